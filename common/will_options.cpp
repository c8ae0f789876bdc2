/*
 * Turns the will options of the command line into the record for the connect options. The option
 * callbacks receive nothing but a value, so will_option_table must first bind the settings and the
 * usage function that they work on. After parsing, check_will_options refuses bad combinations and
 * contents, and will_record builds the record from what passed. The two bound pointers are shared
 * by the whole process: a later call of will_option_table redirects every callback.
 */
#include "will_options.h"

#include "qos_value.h"

#include <cstdlib>
#include <cstring>

namespace {

WillSettings* bound = nullptr;
void (*bound_usage)() = nullptr;

void set_qos(const char* value)
{
    const int qos = parse_qos(value);
    if (qos < 0)
        bound_usage();
    bound->qos = qos;
    // Counted even when the value equals the default, so that --will-qos 0 without a topic can be
    // told from no will option at all.
    ++bound->details;
}

// A whole number of seconds, 0 included, up to what the property holds:
// the digits alone, no sign.
void set_delay(const char* value)
{
    char* end = nullptr;
    const unsigned long long seconds = std::strtoull(value, &end, 10);
    // strtoull alone would take leading blanks and a sign, hence the test of the first character.
    // 4294967295 passes and 4294967296 does not; a number too big for the type comes back as its
    // maximum and is refused as well.
    if (*value < '0' || *value > '9' || *end != '\0' || seconds > 0xFFFFFFFFULL)
        bound_usage();
    bound->delay = static_cast<long>(seconds);
    ++bound->details;
}

const ProgramOption will_options[] = {
    {"--will-topic", "topic", [](const char* v) { bound->topic = v; },
     "a last will to this topic, published by the server\n"
     "when the connection ends without a word"},
    {"--will-payload", "text", [](const char* v) {
         bound->payload = v;
         ++bound->details;
     }, "the last will's payload (default empty)"},
    {"--will-qos", "0|1|2", set_qos, "the last will's quality of service (default 0)", ValueKind::text, "0 1 2"},
    {"--will-retain", nullptr, [](const char*) {
         bound->retained = 1;
         ++bound->details;
     }, "the last will is retained"},
    {"--will-delay", "seconds", set_delay, "MQTT 5: seconds the server waits before the last will"},
};

// The server's reason codes in a CONNACK that can only mean the will.
const int will_refusals[] = {
    0x90, // topic name invalid
    0x99, // payload format invalid
    0x9A, // retain not supported
    0x9B, // QoS not supported
};

} // namespace

OptionTable will_option_table(WillSettings& will, void (*usage)())
{
    bound = &will;
    bound_usage = usage;
    return will_options;
}

void check_will_options(const WillSettings& will, const SessionOptions& session, void (*usage)(), FILE* failures)
{
    // The delay starts at -1, so --will-delay 0 counts as given and needs --protocol 5 too.
    check_protocol_option(session, will.delay >= 0, "--will-delay", usage);
    if (will.topic == nullptr) {
        if (will.details == 0)
            return;
        std::printf("--will-payload, --will-qos, --will-retain and --will-delay need --will-topic\n");
        usage();
    }
    const int topic_status = MQTTClient_checkTopic(will.topic);
    if (topic_status != 0) {
        std::fprintf(failures, "Invalid will topic: %s\n", MQTTClient_strerror(topic_status));
        std::exit(1);
    }
    // MQTT sends the will's payload behind a two-byte length, which ends at 65535.
    if (will.payload != nullptr && std::strlen(will.payload) > 65535) {
        std::fprintf(failures, "Invalid will payload: longer than 65535 bytes\n");
        std::exit(1);
    }
}

const WillOptions* will_record(const WillSettings& will)
{
    if (will.topic == nullptr)
        return nullptr;
    // One record serves the whole process: another call overwrites what an earlier pointer shows.
    // Topic and payload are not copied, so the strings in will must outlive its use.
    static WillOptions record;
    record = WILL_OPTIONS_INIT;
    record.topic = will.topic;
    record.payload = will.payload;
    record.payload_len = will.payload ? static_cast<int>(std::strlen(will.payload)) : 0;
    record.qos = will.qos;
    record.retained = will.retained;
    record.delay = will.delay < 0 ? 0 : will.delay;
    return &record;
}

void explain_will_refusal(const WillSettings& will, int rc, FILE* failures)
{
    if (will.topic == nullptr)
        return;
    for (const int code : will_refusals)
        if (rc == code)
            std::fprintf(failures, "The server refused the last will: %s\n", MQTTClient_reasonName(rc));
}
