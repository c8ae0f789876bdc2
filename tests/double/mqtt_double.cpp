/*
 * Answers the MQTTClient_ calls of a program under test from one shared State, with no server
 * involved. A test fills that state through script, script_receive and raise_during. A logged
 * client function builds a line from its arguments and passes it to called, which records it,
 * raises scripted signals and takes the next result from the function's own queue. Some queries go
 * through answered instead, which leaves no line, and a few ask the codec or return fixed values.
 * Call reset before scripting, as it clears the script along with the log.
 */
#include "mqtt_double.h"

#include "codec/codec.h"
#include "codec/uri.h"
#include "mqtt_client.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>

namespace mqtt_double {
namespace {

struct Raise {
    std::string function;
    // Compared with the count kept by called, so 1 is the first logged call since the last reset.
    int call;
    int signal;
};

// Holds script and record together, so that reset can clear both by assigning a fresh object. The
// result queues and call counts are keyed by the bare function name, without the MQTTClient_
// prefix.
struct State {
    std::map<std::string, std::deque<int>> results;
    std::map<std::string, int> call_counts;
    std::deque<Delivery> deliveries;
    std::vector<Raise> raises;
    std::vector<std::string> log;
    bool note_stdout = false;
    bool note_releases = false;
    // Counts receive calls made after the deliveries ran out; MQTTClient_receive uses it to end a
    // loop that will not stop.
    int receives_past_script = 0;
    // Stays -1 until write_log_at_exit sets it; a write to -1 fails, so write_log then gives up at
    // once.
    int log_fd = -1;
};

State& state()
{
    // Built on first use, which also fixes when it is destroyed: write_log_at_exit relies on that
    // order.
    static State s;
    return s;
}

// The handle the double hands out; any other value is a misuse.
int handle_object;
ClientHandle const the_handle = &handle_object;

std::string text(const char* s)
{
    // A null pointer shows as null, without quotes, so the string "null" looks the same in the
    // log. Reading stops at the first zero byte, so payloads go to escape with their length
    // instead.
    return s == nullptr ? "null" : escape(s);
}

const char* set_or_null(const void* p)
{
    return p == nullptr ? "null" : "set";
}

std::string handle_note(ClientHandle handle)
{
    // Adds nothing for the right handle, which keeps ordinary lines short. MQTTClient_destroy sets
    // the caller's handle to null, so a later call with it is logged with handle=bad.
    return handle == the_handle ? "" : " handle=bad";
}

// The next scripted result of a query that has no effect, unlogged.
int answered(const std::string& function, int fallback = 0)
{
    // Indexing creates an empty queue for a name never scripted, which then yields the fallback.
    // No call is counted here, so raise_during has no effect on a function that only comes this
    // way.
    std::deque<int>& queue = state().results[function];
    if (queue.empty())
        return fallback;
    const int result = queue.front();
    queue.pop_front();
    return result;
}

// Logs the call, raises a signal if the script says so, returns the
// scripted result.
int called(const std::string& function, const std::string& line, int fallback = 0)
{
    State& s = state();
    // Logged before any signal is raised, so the line of the interrupted call stands ahead of
    // whatever a signal handler causes to be logged.
    s.log.push_back(line);
    const int count = ++s.call_counts[function];
    // Entries stay in the list after firing, but the count passes each number once between resets.
    // With raise_during("publish", 2, SIGTERM) the first publish passes, and the second raises
    // before its result is taken from the queue.
    for (const Raise& r : s.raises) {
        if (r.function == function && r.call == count)
            std::raise(r.signal);
    }
    std::deque<int>& queue = s.results[function];
    if (queue.empty())
        return fallback;
    const int result = queue.front();
    queue.pop_front();
    return result;
}

std::string tls_text(const TlsOptions* tls)
{
    if (tls == nullptr)
        return "null";
    // The tag is four characters read by length, so it needs no terminator. The capath and alpn
    // fields are read only from version 1 on; a version 0 structure is logged without them.
    return std::string(tls->tag, 4) + "/" + std::to_string(tls->version) + " trust=" + text(tls->trust_store) +
           " keys=" + text(tls->key_store) + " key=" + text(tls->private_key) +
           " keypass=" + text(tls->private_key_password) + " ciphers=" + text(tls->cipher_suites) +
           " verify=" + std::to_string(tls->verify_server) +
           (tls->version >= 1 ? " capath=" + text(tls->ca_path) + " alpn=" + text(tls->alpn) : "");
}

std::string connect_text(const ConnectOptions* o)
{
    if (o == nullptr)
        return "options=null";
    // For the will only its presence is logged, and for the binary password only its length; a
    // change in their contents does not show in the line.
    return std::string(o->tag, 4) + "/" + std::to_string(o->version) + " keepalive=" +
           std::to_string(o->keepalive_interval) + " clean=" + std::to_string(o->clean_session) +
           " inflight=" + std::to_string(o->one_in_flight) + " will=" + set_or_null(o->will) +
           " user=" + text(o->username) + " password=" + text(o->password) +
           " timeout=" + std::to_string(o->connect_timeout) + " retry=" + std::to_string(o->retry_interval) +
           " uris=" + std::to_string(o->server_uri_count) + " proto=" + std::to_string(o->protocol_version) +
           " binpass=" + std::to_string(o->binary_password_len) + " tls=" + tls_text(o->tls);
}

std::string stdout_note()
{
    if (!state().note_stdout)
        return "";
    // The file offset counts only what was flushed, not what sits in the buffer.
    return " stdout=" + std::to_string(lseek(STDOUT_FILENO, 0, SEEK_CUR));
}

void write_log()
{
    State& s = state();
    std::string all;
    for (const std::string& line : s.log)
        all += line + "\n";
    const char* p = all.data();
    size_t left = all.size();
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. An error
    // or a write of nothing ends it and drops the rest.
    while (left > 0) {
        const ssize_t written = write(s.log_fd, p, left);
        if (written <= 0)
            return;
        p += written;
        left -= static_cast<size_t>(written);
    }
}

std::string user_properties_text(int count, const UserProperty* users)
{
    // With a count of 0 the array is not touched, so users may then be null.
    std::string out;
    for (int i = 0; i < count; ++i)
        out += " " + text(users[i].name) + "=" + text(users[i].value);
    return out;
}

} // namespace

void reset()
{
    // The descriptor outlives the reset because an exit handler registered earlier still writes to
    // it.
    const int fd = state().log_fd;
    state() = State{};
    state().log_fd = fd;
}

void script(const std::string& function, std::vector<int> results)
{
    // Replaces what was left of this function's queue but keeps its call count, so raise_during
    // positions still run from the last reset.
    state().results[function].assign(results.begin(), results.end());
}

void script_receive(std::vector<Delivery> deliveries)
{
    state().deliveries.assign(deliveries.begin(), deliveries.end());
}

void raise_during(const std::string& function, int call, int signal)
{
    state().raises.push_back({function, call, signal});
}

void log_line(const std::string& line)
{
    state().log.push_back(line);
}

void note_releases()
{
    state().note_releases = true;
}

void note_stdout_at_waits()
{
    state().note_stdout = true;
}

const std::vector<std::string>& calls()
{
    return state().log;
}

void write_log_at_exit(int fd)
{
    // This first touches the state and only then registers the handler. Exit undoes things in
    // reverse order, so write_log runs while the State still exists; registering first could leave
    // it reading a destroyed object.
    state().log_fd = fd;
    std::atexit(write_log);
}

std::string escape(const std::string& bytes)
{
    std::string out;
    // The unsigned type keeps bytes from 0x80 up positive, so byte 0xff prints as \xff with two
    // digits. That is what lets the five-character buffer hold backslash, x, two digits and the
    // terminator.
    for (unsigned char c : bytes) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            // Doubling the backslash keeps the text unambiguous: a line feed becomes \n, while a
            // real backslash followed by n becomes \\n.
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

} // namespace mqtt_double

using namespace mqtt_double;

extern "C" {

const char* MQTTClient_strerror(int code)
{
    // Static, so the returned pointer outlives the call, but the next call overwrites the text.
    static std::string last;
    last = "status " + std::to_string(code);
    return last.c_str();
}

int MQTTClient_create(ClientHandle* handle, const char* server_uri, const char* client_id, int persistence_type,
                      void* persistence_context)
{
    const int rc = called("create", "create uri=" + text(server_uri) + " clientid=" + text(client_id) +
                                        " persistence=" + std::to_string(persistence_type) +
                                        " context=" + set_or_null(persistence_context));
    // On a scripted failure the caller's handle is left as it was.
    if (rc == 0)
        *handle = the_handle;
    return rc;
}

int MQTTClient_setCallbacks(ClientHandle handle, void* context, ConnectionLostCallback* lost,
                            MessageArrivedCallback* arrived, DeliveryCompleteCallback* complete)
{
    // The callback must read nothing it is given, so nulls are a fair test.
    const std::string answer = arrived == nullptr ? "null" : std::to_string(arrived(nullptr, nullptr, 0, nullptr));
    // The arrived callback has already run by now, so anything it logs stands before this line.
    return called("setCallbacks", "setCallbacks context=" + std::string(set_or_null(context)) +
                                      " lost=" + set_or_null(reinterpret_cast<void*>(lost)) +
                                      " arrived->" + answer +
                                      " complete=" + set_or_null(reinterpret_cast<void*>(complete)) +
                                      handle_note(handle));
}

int MQTTClient_connect(ClientHandle handle, ConnectOptions* options)
{
    return called("connect", "connect " + connect_text(options) + handle_note(handle) + stdout_note());
}

int MQTTClient_setRetainHandling(ClientHandle handle, int handling)
{
    return called("setRetainHandling", "setRetainHandling " + std::to_string(handling) + handle_note(handle));
}

int MQTTClient_subscribe(ClientHandle handle, const char* topic_filter, int qos)
{
    return called("subscribe",
                  "subscribe filter=" + text(topic_filter) + " qos=" + std::to_string(qos) + handle_note(handle));
}

// What the server granted each filter comes from the script of "granted",
// one answer a filter; by default the QoS asked for.
int MQTTClient_subscribeMany(ClientHandle handle, int count, SubscribeFilter* filters)
{
    // Filters a at QoS 1 and b at QoS 2 give the single line "subscribeMany a:1 b:2".
    std::string line = "subscribeMany";
    for (int i = 0; i < count; ++i)
        line += " " + text(filters[i].filter) + ":" + std::to_string(filters[i].qos);
    const int result = called("subscribeMany", line + handle_note(handle));
    // The granted values are written, and their script used up, only when the call as a whole
    // succeeds. For filters asking for 2 and 1 with "granted" scripted as {0}, the first gets 0
    // and the second falls back to its own 1.
    if (result == 0)
        for (int i = 0; i < count; ++i)
            filters[i].granted = answered("granted", filters[i].qos);
    return result;
}

int MQTTClient_publish(ClientHandle handle, const char* topic, int payload_len, const void* payload, int qos,
                       int retained, int* delivery_token)
{
    // A null payload or a length of 0 or less is logged as empty, while len= still shows the
    // number the caller passed.
    const std::string bytes =
        payload == nullptr || payload_len <= 0 ? "" : std::string(static_cast<const char*>(payload), payload_len);
    return called("publish", "publish topic=" + text(topic) + " len=" + std::to_string(payload_len) +
                                 " payload=" + escape(bytes) + " qos=" + std::to_string(qos) +
                                 " retained=" + std::to_string(retained) +
                                 " token=" + set_or_null(delivery_token) + handle_note(handle));
}

void MQTTClient_yield(void)
{
    called("yield", "yield");
}

int MQTTClient_receive(ClientHandle handle, char** topic, int* topic_len, ReceivedMessage** message,
                       unsigned long timeout_ms)
{
    State& s = state();
    // Taken before the outputs are written, so the log shows whether the caller came in with null
    // pointers or with ones left from an earlier message.
    const std::string preset = std::string(" topic=") + set_or_null(*topic) + " message=" + set_or_null(*message);
    // The result of called is dropped: return values come from the deliveries, so
    // script("receive", ...) changes nothing, while raise_during works as usual.
    called("receive", "receive timeout=" + std::to_string(timeout_ms) + preset + handle_note(handle) + stdout_note());
    if (s.deliveries.empty()) {
        // A loop that ignores the stop is cut off rather than left spinning.
        if (++s.receives_past_script > 3) {
            s.log.push_back("receive: no stop after SIGTERM");
            std::exit(99);
        }
        // The first three calls past the script raise SIGTERM and return 0 with the outputs
        // untouched; the fourth exits with 99. std::exit still runs the exit handlers, so a
        // registered log is written.
        std::raise(SIGTERM);
        return 0;
    }
    // A copy, because pop_front destroys the queue's own element.
    const Delivery d = s.deliveries.front();
    s.deliveries.pop_front();
    if (d.has_message) {
        // Exactly sized blocks, so that an over-read shows under ASan.
        *topic = static_cast<char*>(std::malloc(d.topic.size() + 1));
        // Copies the terminator too, while topic_len leaves it out.
        std::memcpy(*topic, d.topic.c_str(), d.topic.size() + 1);
        *topic_len = static_cast<int>(d.topic.size());
        // Zeroed, so fields not set below read as 0 or null. The caller owns this block, its
        // payload and the topic, and gives them back through MQTTClient_freeMessage and
        // MQTTClient_free.
        auto* m = static_cast<ReceivedMessage*>(std::calloc(1, sizeof(ReceivedMessage)));
        std::memcpy(m->tag, "MQTM", 4);
        m->payload_len = static_cast<int>(d.payload.size());
        m->qos = d.qos;
        m->retained = d.retained ? 1 : 0;
        // malloc(0) may return null, so an empty payload still gets a one-byte block and a pointer
        // that is not null.
        m->payload = std::malloc(d.payload.size() == 0 ? 1 : d.payload.size());
        std::memcpy(m->payload, d.payload.data(), d.payload.size());
        *message = m;
    }
    return d.result;
}

void MQTTClient_freeMessage(ReceivedMessage** message)
{
    called("freeMessage", std::string("freeMessage ") + set_or_null(*message));
    // The payload goes first, as its pointer lives in the message. The caller's pointer ends up
    // null, so a repeated call logs "freeMessage null" and frees nothing.
    if (*message != nullptr)
        std::free((*message)->payload);
    std::free(*message);
    *message = nullptr;
}

void MQTTClient_free(void* pointer)
{
    // The text is read before the block is released, so the pointer must be null or a terminated
    // string, such as a topic from MQTTClient_receive.
    called("free", "free " + text(static_cast<const char*>(pointer)));
    std::free(pointer);
}

int MQTTClient_disconnect(ClientHandle handle, int timeout_ms)
{
    return called("disconnect", "disconnect timeout=" + std::to_string(timeout_ms) + handle_note(handle));
}

void MQTTClient_destroy(ClientHandle* handle)
{
    // The note must be made before the handle is cleared, or a right handle would be logged as
    // bad.
    called("destroy", "destroy" + handle_note(*handle));
    *handle = nullptr;
}

int MQTTClient_drain(ClientHandle handle, int timeout_ms)
{
    return called("drain", "drain timeout=" + std::to_string(timeout_ms) + handle_note(handle));
}

int MQTTClient_isConnected(ClientHandle handle)
{
    // Falls back to 1, so a program counts as connected until the script says 0.
    return called("isConnected", "isConnected" + handle_note(handle), 1);
}

int MQTTClient_checkTopic(const char* topic)
{
    return called("checkTopic", "checkTopic " + text(topic));
}

// A scripted failure comes with the reason "scripted reason".
int MQTTClient_checkTls(const TlsOptions* options, char* reason, int size)
{
    const int result = called("checkTls", "checkTls " + tls_text(options));
    // Truncates to size and terminates the text; on success it writes an empty reason over
    // whatever the buffer held.
    if (reason != nullptr && size > 0)
        std::snprintf(reason, static_cast<size_t>(size), "%s", result == 0 ? "" : "scripted reason");
    return result;
}

// A pure answer from the library's own codec, not logged: a program may ask
// it at any time without that being a step of its conversation.
long MQTTClient_maxPayload(const char* topic, int qos)
{
    return static_cast<long>(mqtt::max_publish_payload(std::strlen(topic), qos));
}

int MQTTClient_checkServerUri(const char* uri)
{
    // The codec's own parser decides, not the script. Its return value is passed on, the parsed
    // address is dropped, and nothing is logged.
    mqtt::ServerAddress address;
    return mqtt::parse_server_uri(uri, address);
}

int MQTTClient_setMaxInflight(ClientHandle handle, int most)
{
    return called("setMaxInflight", "setMaxInflight " + std::to_string(most) + handle_note(handle));
}

const char* MQTTClient_storeReport(ClientHandle)
{
    return "";
}

int MQTTClient_enqueue(ClientHandle handle, const char* topic, int payload_len, const void* payload, int qos,
                       int retained)
{
    const std::string bytes =
        payload == nullptr || payload_len <= 0 ? "" : std::string(static_cast<const char*>(payload), payload_len);
    return called("enqueue", "enqueue topic=" + text(topic) + " payload=" + escape(bytes) +
                                 " qos=" + std::to_string(qos) + " retained=" + std::to_string(retained) +
                                 handle_note(handle));
}

int MQTTClient_enqueueMany(ClientHandle handle, int count, const QueuedMessage* messages,
                           const QueuedMessage* unfinished)
{
    int rc = 0;
    // Each message counts as a call of "enqueue" and uses that script. With {0, -1} and three
    // messages, two lines are logged, -1 is returned, and neither the third message nor the
    // unfinished one is reached. The "enqueueMany" script is used only for an unfinished message.
    for (int i = 0; i < count && rc == 0; ++i)
        rc = MQTTClient_enqueue(handle, messages[i].topic, messages[i].payload_len, messages[i].payload,
                                messages[i].qos, messages[i].retained);
    if (unfinished == nullptr || rc != 0)
        return rc;
    const std::string bytes(static_cast<const char*>(unfinished->payload), size_t(unfinished->payload_len));
    return called("enqueueMany", "unfinished payload=" + escape(bytes) + handle_note(handle));
}

int MQTTClient_setQueueLimit(ClientHandle handle, long long bytes)
{
    return called("setQueueLimit", "setQueueLimit " + std::to_string(bytes) + handle_note(handle));
}

long long MQTTClient_queued(ClientHandle, long long* bytes)
{
    // The byte total is 0 whatever count is scripted.
    if (bytes != nullptr)
        *bytes = 0;
    return answered("queued");
}

long long MQTTClient_queueLost(ClientHandle)
{
    return answered("queueLost");
}

int MQTTClient_syncStore(ClientHandle)
{
    return answered("syncStore");
}

int MQTTClient_setFreshStart(ClientHandle handle)
{
    return called("setFreshStart", "setFreshStart" + handle_note(handle));
}

int MQTTClient_quirks(ClientHandle)
{
    return answered("quirks");
}

int MQTTClient_holdAcks(ClientHandle handle, int hold)
{
    // Both paths take from the same "holdAcks" queue, so logging does not change the results. Only
    // the logged path counts calls, so raise_during needs note_releases here and in
    // MQTTClient_release.
    if (!state().note_releases)
        return answered("holdAcks");
    return called("holdAcks", "holdAcks hold=" + std::to_string(hold) + handle_note(handle));
}

int MQTTClient_release(ClientHandle handle, int count)
{
    if (!state().note_releases)
        return answered("release");
    // The offset is added here whether or not note_stdout_at_waits was called.
    return called("release", "release count=" + std::to_string(count) + handle_note(handle) + " stdout=" +
                                 std::to_string(lseek(STDOUT_FILENO, 0, SEEK_CUR)));
}

int MQTTClient_pending(ClientHandle)
{
    return answered("pending");
}

int MQTTClient_refusals(ClientHandle, int* last_reason)
{
    // The reason has its own queue, which advances only when the caller asks for it.
    if (last_reason != nullptr)
        *last_reason = answered("refusalReason");
    return answered("refusals");
}

int MQTTClient_serverDisconnect(ClientHandle, const char** reason_string)
{
    if (reason_string != nullptr)
        *reason_string = nullptr;
    return answered("serverDisconnect", -1);
}

// As many failures as scripted, each naming its place: "server1:1883",
// "cause 1".
int MQTTClient_connectFailures(ClientHandle, const ConnectFailure** failures)
{
    static const ConnectFailure known[] = {
        {"server1:1883", MQTT_ERR_CONNECT, MQTT_FAILURE_ERRNO, 111, "cause 1"},
        {"server2:1883", MQTT_ERR_RESOLVE, MQTT_FAILURE_RESOLVER, -2, "cause 2"},
    };
    // Capped at the two known records, so a script of 5 gives 2. With a count of 0 the caller gets
    // a null pointer; otherwise the static array, which it must not free.
    const int count = std::min(answered("connectFailures"), int(std::size(known)));
    *failures = count > 0 ? known : nullptr;
    return count;
}

const char* MQTTClient_reasonName(int reason_code)
{
    // Looks the code up among the names for a Connack packet, using its low eight bits. An unknown
    // code gives an empty string, so callers need no null check.
    const char* name = mqtt::reason_name(mqtt::PacketType::Connack, uint8_t(reason_code));
    return name ? name : "";
}

int MQTTClient_setConnectProperties(ClientHandle handle, const ConnectProperties* p)
{
    // The version is tested first, so receive_maximum is not read from a version 0 structure. A
    // value of 0 is left out of the line, just as if the field were absent.
    const std::string receive =
        p->version >= 1 && p->receive_maximum != 0 ? " receive=" + std::to_string(p->receive_maximum) : "";
    return called("setConnectProperties", "setConnectProperties expiry=" + std::to_string(p->session_expiry) + receive +
                                              user_properties_text(p->user_property_count, p->user_properties) +
                                              handle_note(handle));
}

int MQTTClient_setPublishProperties(ClientHandle handle, const PublishProperties* p)
{
    return called("setPublishProperties",
                  "setPublishProperties expiry=" + std::to_string(p->message_expiry) + " content_type=" +
                      text(p->content_type) + user_properties_text(p->user_property_count, p->user_properties) +
                      handle_note(handle));
}

int MQTTClient_endSession(ClientHandle handle, int timeout_ms)
{
    return called("endSession", "endSession timeout=" + std::to_string(timeout_ms) + handle_note(handle));
}

} // extern "C"
