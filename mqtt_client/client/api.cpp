// The MQTTClient_ functions: argument checks, then the client object.
#include "client/client.h"
#include "io/tls_context.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Every live client, for MQTTClient_yield, which takes no handle.
std::mutex registry_mu;
std::vector<mqtt::Client*>& registry()
{
    // Never destroyed: a program may exit with clients still alive, and
    // they stay reachable to the end.
    static auto* clients = new std::vector<mqtt::Client*>;
    return *clients;
}

mqtt::Client* client_of(ClientHandle h)
{
    return static_cast<mqtt::Client*>(h);
}

// What the last MQTTClient_create of this thread found in its store.
std::string& last_store_report()
{
    thread_local std::string report;
    return report;
}

}  // namespace

extern "C" {

int MQTTClient_create(ClientHandle* handle, const char* server_uri, const char* client_id,
                      int persistence_type, void* persistence_context)
{
    if (!handle || !server_uri || !client_id)
        return MQTT_ERR_NULL;
    bool directory = persistence_type == MQTT_PERSISTENCE_DIRECTORY;
    if (persistence_type != MQTT_PERSISTENCE_NONE && !(directory && persistence_context))
        return MQTT_ERR_PERSISTENCE;
    size_t id_len = std::strlen(client_id);
    if (id_len > 65535)
        return MQTT_ERR_STRING_LENGTH;
    if (!mqtt::valid_utf8({client_id, id_len}))
        return MQTT_ERR_BAD_UTF8;
    mqtt::ServerAddress address;
    if (int status = mqtt::parse_server_uri(server_uri, address); status != MQTT_OK)
        return status;
    std::unique_ptr<mqtt::store::Store> store;
    std::string report;
    if (directory) {
        int status = mqtt::store::Store::open(static_cast<const char*>(persistence_context), client_id, store, report);
        last_store_report() = report;
        if (status != MQTT_OK)
            return status;
    }
    auto* c = new (std::nothrow) mqtt::Client(server_uri, client_id, mqtt::Tuning{}, std::move(store), report);
    if (!c)
        return MQTT_ERR_NO_MEMORY;
    std::lock_guard lock(registry_mu);
    registry().push_back(c);
    *handle = c;
    return MQTT_OK;
}

const char* MQTTClient_storeReport(ClientHandle handle)
{
    return handle ? client_of(handle)->store_report() : last_store_report().c_str();
}

int MQTTClient_setCallbacks(ClientHandle handle, void* context, ConnectionLostCallback* lost,
                            MessageArrivedCallback* arrived, DeliveryCompleteCallback* complete)
{
    if (!handle)
        return MQTT_ERR_NULL;
    client_of(handle)->set_callbacks(context, lost, arrived, complete);
    return MQTT_OK;
}

int MQTTClient_connect(ClientHandle handle, ConnectOptions* options)
{
    if (!handle || !options)
        return MQTT_ERR_NULL;
    mqtt::Client* c = client_of(handle);
    int status = c->connect(*options);
    if (status == MQTT_OK) {
        options->returned_server_uri = c->server_uri();
        options->returned_protocol_version = c->protocol_level();
        options->returned_session_present = c->session_present() ? 1 : 0;
    }
    return status;
}

int MQTTClient_setFreshStart(ClientHandle handle)
{
    if (!handle)
        return MQTT_ERR_NULL;
    client_of(handle)->set_fresh_start();
    return MQTT_OK;
}

int MQTTClient_subscribe(ClientHandle handle, const char* topic_filter, int qos)
{
    if (!handle)
        return MQTT_ERR_NULL;
    return client_of(handle)->subscribe(topic_filter, qos);
}

int MQTTClient_setRetainHandling(ClientHandle handle, int handling)
{
    return handle ? client_of(handle)->set_retain_handling(handling) : MQTT_ERR_NULL;
}

int MQTTClient_subscribeMany(ClientHandle handle, int count, SubscribeFilter* filters)
{
    if (!handle)
        return MQTT_ERR_NULL;
    return client_of(handle)->subscribe_many(filters, count);
}

int MQTTClient_publish(ClientHandle handle, const char* topic, int payload_len, const void* payload,
                       int qos, int retained, int* delivery_token)
{
    if (!handle)
        return MQTT_ERR_NULL;
    return client_of(handle)->publish(topic, payload_len, payload, qos, retained, delivery_token);
}

int MQTTClient_enqueue(ClientHandle handle, const char* topic, int payload_len, const void* payload, int qos,
                       int retained)
{
    if (!handle)
        return MQTT_ERR_NULL;
    return client_of(handle)->enqueue(topic, payload_len, payload, qos, retained);
}

int MQTTClient_enqueueMany(ClientHandle handle, int count, const QueuedMessage* messages,
                           const QueuedMessage* unfinished)
{
    if (!handle || (count > 0 && !messages))
        return MQTT_ERR_NULL;
    return client_of(handle)->enqueue_many(count, messages, unfinished);
}

int MQTTClient_setQueueLimit(ClientHandle handle, long long bytes)
{
    if (!handle)
        return MQTT_ERR_NULL;
    return client_of(handle)->set_queue_limit(bytes);
}

long long MQTTClient_queued(ClientHandle handle, long long* bytes)
{
    if (!handle) {
        if (bytes)
            *bytes = 0;
        return 0;
    }
    return client_of(handle)->queued(bytes);
}

long long MQTTClient_queueLost(ClientHandle handle)
{
    return handle ? client_of(handle)->queue_lost() : 0;
}

int MQTTClient_syncStore(ClientHandle handle)
{
    if (!handle)
        return MQTT_ERR_NULL;
    return client_of(handle)->sync_store();
}

void MQTTClient_yield(void)
{
    std::lock_guard lock(registry_mu);
    for (mqtt::Client* c : registry())
        c->poll_now();
}

int MQTTClient_receive(ClientHandle handle, char** topic, int* topic_len, ReceivedMessage** message,
                       unsigned long timeout_ms)
{
    if (!handle)
        return MQTT_ERR_NULL;
    return client_of(handle)->receive(topic, topic_len, message, timeout_ms);
}

void MQTTClient_freeMessage(ReceivedMessage** message)
{
    if (!message)
        return;
    std::free(*message);  // the payload lives in the same block
    *message = nullptr;
}

void MQTTClient_free(void* pointer)
{
    std::free(pointer);
}

int MQTTClient_disconnect(ClientHandle handle, int timeout_ms)
{
    if (!handle)
        return MQTT_ERR_NULL;
    return client_of(handle)->disconnect(timeout_ms);
}

int MQTTClient_endSession(ClientHandle handle, int timeout_ms)
{
    if (!handle)
        return MQTT_ERR_NULL;
    return client_of(handle)->disconnect(timeout_ms, mqtt::Client::Session::Drop);
}

void MQTTClient_destroy(ClientHandle* handle)
{
    if (!handle || !*handle)
        return;
    mqtt::Client* c = client_of(*handle);
    {
        std::lock_guard lock(registry_mu);
        auto& all = registry();
        all.erase(std::remove(all.begin(), all.end(), c), all.end());
    }
    delete c;
    *handle = nullptr;
}

int MQTTClient_drain(ClientHandle handle, int timeout_ms)
{
    if (!handle)
        return 0;
    return client_of(handle)->drain(timeout_ms);
}

int MQTTClient_isConnected(ClientHandle handle)
{
    return handle && client_of(handle)->connected() ? 1 : 0;
}

int MQTTClient_pending(ClientHandle handle)
{
    return handle ? client_of(handle)->pending() : 0;
}

int MQTTClient_holdAcks(ClientHandle handle, int hold)
{
    if (!handle)
        return MQTT_ERR_NULL;
    client_of(handle)->hold_acks(hold != 0);
    return MQTT_OK;
}

int MQTTClient_release(ClientHandle handle, int count)
{
    return handle ? client_of(handle)->release(count) : MQTT_ERR_NULL;
}

int MQTTClient_checkTopic(const char* topic)
{
    if (!topic)
        return MQTT_ERR_NULL;
    size_t n = std::strlen(topic);
    if (n > 65535)
        return MQTT_ERR_STRING_LENGTH;
    if (!mqtt::valid_utf8({topic, n}))
        return MQTT_ERR_BAD_UTF8;
    return mqtt::valid_topic_name({topic, n}) ? MQTT_OK : MQTT_ERR_BAD_TOPIC;
}

int MQTTClient_setMaxInflight(ClientHandle handle, int most)
{
    if (!handle)
        return MQTT_ERR_NULL;
    if (most < 1 || most > 65535)
        return MQTT_ERR_BAD_ARGUMENT;
    client_of(handle)->cap_in_flight(most);
    return MQTT_OK;
}

int MQTTClient_quirks(ClientHandle handle)
{
    return handle ? client_of(handle)->quirks() : 0;
}

int MQTTClient_setConnectProperties(ClientHandle handle, const ConnectProperties* properties)
{
    if (!handle || !properties)
        return MQTT_ERR_NULL;
    return client_of(handle)->set_connect_properties(*properties);
}

int MQTTClient_setPublishProperties(ClientHandle handle, const PublishProperties* properties)
{
    if (!handle || !properties)
        return MQTT_ERR_NULL;
    return client_of(handle)->set_publish_properties(*properties);
}

int MQTTClient_refusals(ClientHandle handle, int* last_reason)
{
    int last = 0;
    int n = handle ? client_of(handle)->take_refusals(last) : 0;
    if (last_reason)
        *last_reason = last;
    return n;
}

int MQTTClient_connectFailures(ClientHandle handle, const ConnectFailure** failures)
{
    if (!failures)
        return MQTT_ERR_NULL;
    *failures = nullptr;
    if (!handle)
        return MQTT_ERR_NULL;
    return client_of(handle)->connect_failures(failures);
}

int MQTTClient_serverDisconnect(ClientHandle handle, const char** reason_string)
{
    if (reason_string)
        *reason_string = nullptr;
    if (!handle)
        return -1;
    const std::optional<mqtt::Goodbye>& bye = client_of(handle)->goodbye();
    if (!bye)
        return -1;
    if (reason_string && !bye->text.empty())
        *reason_string = bye->text.c_str();
    return bye->reason;
}

const char* MQTTClient_reasonName(int reason_code)
{
    if (reason_code < 0 || reason_code > 255)
        return "";
    // Only 0x00 means different things in different packets; as a failure
    // line's code it is a success.
    const char* name = mqtt::reason_name(mqtt::PacketType::Connack, uint8_t(reason_code));
    return name ? name : "";
}

int MQTTClient_checkServerUri(const char* uri)
{
    mqtt::ServerAddress address;
    return mqtt::parse_server_uri(uri, address);
}

long MQTTClient_maxPayload(const char* topic, int qos)
{
    return topic ? static_cast<long>(mqtt::max_publish_payload(std::strlen(topic), qos)) : 0;
}

int MQTTClient_checkTls(const TlsOptions* options, char* reason, int size)
{
    std::string why;
    int status = mqtt::check_tls_options(options, why);
    if (reason && size > 0)
        std::snprintf(reason, static_cast<size_t>(size), "%s", why.c_str());
    return status;
}

}  // extern "C"
