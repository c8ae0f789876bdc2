/*
 * Turns one line of JSON into a message to publish. decode_json_line parses the line and hands its
 * members to the read functions in turn; each overwrites its own part of the LineMessage and
 * returns an empty string, or the reason to refuse the line. The first reason ends the work, and
 * the payload is measured against the limit after they have all passed. A refused line can leave
 * the message partly overwritten, so the caller must check the result before using it.
 */
#include "json_line.h"

#include "base64.h"
#include "mqtt_client.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// The member's value, or null when the object lacks it.
json* member(json& object, const char* name)
{
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

std::string read_topic(json* value, LineMessage& message)
{
    if (value == nullptr)
        return "";
    if (!value->is_string())
        return "topic is not a string";
    message.topic = value->get<std::string>();
    // The library takes the topic up to its first zero byte: "a\u0000b"
    // would go to "a".
    if (message.topic.find('\0') != std::string::npos)
        return "topic holds a zero byte";
    const int status = MQTTClient_checkTopic(message.topic.c_str());
    return status == 0 ? "" : std::string("topic refused: ") + MQTTClient_strerror(status);
}

std::string read_qos(json* value, LineMessage& message)
{
    if (value == nullptr)
        return "";
    // A number such as 1.0 is a float to the parser and becomes -1 here, so it is refused just as
    // 3 or "1" is.
    const long long qos = value->is_number_integer() ? value->get<long long>() : -1;
    if (qos < 0 || qos > 2)
        return "qos is not 0, 1 or 2";
    message.qos = static_cast<int>(qos);
    return "";
}

std::string read_retained(json* value, LineMessage& message)
{
    if (value == nullptr)
        return "";
    if (!value->is_boolean())
        return "retained is not true or false";
    message.retained = value->get<bool>() ? 1 : 0;
    return "";
}

std::string read_payload(json* text, json* base64, LineMessage& message)
{
    if (text != nullptr && base64 != nullptr)
        return "both payload and payload_base64";
    if (text != nullptr) {
        if (!text->is_string())
            return "payload is not a string";
        // Moving spares a copy of a possibly huge string; the parsed object belongs to
        // decode_json_line, which does not read this member again.
        message.payload = std::move(text->get_ref<std::string&>());
        return "";
    }
    if (base64 == nullptr)
        return "no payload or payload_base64";
    if (!base64->is_string() || !base64_decode(base64->get_ref<const std::string&>(), message.payload))
        return "payload_base64 is not base64";
    return "";
}

} // namespace

std::string decode_json_line(const std::string& line, LineMessage& message)
{
    // The false turns exceptions off, so malformed text yields a discarded value, tested next,
    // instead of a throw.
    json object = json::parse(line, nullptr, false);
    if (object.is_discarded())
        return "not valid JSON";
    if (!object.is_object())
        return "not a JSON object";
    std::string why = read_topic(member(object, "topic"), message);
    if (why.empty())
        why = read_qos(member(object, "qos"), message);
    if (why.empty())
        why = read_retained(member(object, "retained"), message);
    if (why.empty())
        why = read_payload(member(object, "payload"), member(object, "payload_base64"), message);
    if (!why.empty())
        return why;
    // This has to come last, since the limit depends on the topic and QoS, and the line may have
    // replaced either.
    const long limit = MQTTClient_maxPayload(message.topic.c_str(), message.qos);
    if (static_cast<long long>(message.payload.size()) > limit)
        return "payload of " + std::to_string(message.payload.size()) +
               " bytes, larger than one message can carry (" + std::to_string(limit) + ")";
    return "";
}
