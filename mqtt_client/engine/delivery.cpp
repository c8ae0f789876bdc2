/*
 * Copies a PUBLISH into memory the caller can own: one allocation for the topic, and one block for
 * the record with everything it points to. Block works in two steps, its constructor adding up the
 * bytes and build writing them at a moving position. Both must cover the same fields under the
 * same conditions, or build would run past the end of the block. make_delivery hands over both
 * allocations or neither.
 */
#include "engine/delivery.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace mqtt {

namespace {

// Lays out the block: the record, then the user property array, then the
// bytes of the payload and of every string, each string with its zero.
class Block {
public:
    explicit Block(const Packet& p) : p_(p)
    {
        // A user property may occur many times, so the raw properties are walked to collect each
        // one. The 2 is for the zeros: name "a" with value "bc" takes 5 bytes.
        PropertyReader r(p.properties.raw);
        Property prop;
        while (r.next(prop))
            if (prop.id == PropertyId::UserProperty) {
                users_.push_back(prop);
                bytes_ += prop.text.size() + prop.value.size() + 2;
            }
        const Properties& q = p.properties;
        // Payload and correlation data are binary with their lengths in the record, so they get no
        // zero; the strings do.
        bytes_ += p.payload.size() + q.correlation_data.size() + text_size(PropertyId::ContentType, q.content_type) +
                  text_size(PropertyId::ResponseTopic, q.response_topic);
    }

    ReceivedMessage* build() const
    {
        // The array of pointers comes before the bytes, where a payload of odd length cannot upset
        // its alignment.
        size_t head = sizeof(ReceivedMessage) + users_.size() * sizeof(UserProperty);
        auto* m = static_cast<ReceivedMessage*>(std::malloc(head + bytes_));
        if (!m)
            return nullptr;
        const Properties& q = p_.properties;
        auto* users = reinterpret_cast<UserProperty*>(m + 1);
        char* at = reinterpret_cast<char*>(m) + head;
        std::memcpy(m->tag, "MQTM", 4);
        m->version = 1;
        m->payload_len = static_cast<int>(p_.payload.size());
        m->payload = at;
        at = copy(at, {reinterpret_cast<const char*>(p_.payload.data()), p_.payload.size()});
        m->qos = p_.qos;
        m->retained = p_.retain;
        m->dup = p_.dup;
        m->packet_id = p_.packet_id;
        // -1 marks an absent property, since 0 can be a value the server sent.
        m->payload_format = q.has(PropertyId::PayloadFormatIndicator) ? int(q.payload_format) : -1;
        m->message_expiry = q.has(PropertyId::MessageExpiryInterval) ? long(q.message_expiry) : -1;
        m->content_type = string(at, PropertyId::ContentType, q.content_type);
        m->response_topic = string(at, PropertyId::ResponseTopic, q.response_topic);
        m->correlation_len = q.has(PropertyId::CorrelationData) ? int(q.correlation_data.size()) : -1;
        // Set even without correlation data, so a reader must go by correlation_len, which is then
        // -1, and not by the pointer.
        m->correlation_data = at;
        at = copy(at, q.correlation_data);
        m->subscription_id = long(q.subscription_id);
        m->user_property_count = static_cast<int>(users_.size());
        m->user_properties = users_.empty() ? nullptr : users;
        // For "a" and "bc" the name starts at offset 0, the value at 2 and the next pair at 5.
        for (size_t i = 0; i < users_.size(); ++i) {
            users[i].name = at;
            at = terminated(at, users_[i].text);
            users[i].value = at;
            at = terminated(at, users_[i].value);
        }
        return m;
    }

private:
    // A present but empty string still needs its zero, so it counts 1 and an absent one 0,
    // matching what string() writes.
    size_t text_size(PropertyId id, std::string_view s) const { return p_.properties.has(id) ? s.size() + 1 : 0; }
    static char* copy(char* at, std::string_view s)
    {
        // An empty view may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!s.empty())
            std::memcpy(at, s.data(), s.size());
        return at + s.size();
    }
    static char* terminated(char* at, std::string_view s)
    {
        at = copy(at, s);
        *at = '\0';
        return at + 1;
    }
    // A string property, or null when absent; at moves past it.
    const char* string(char*& at, PropertyId id, std::string_view s) const
    {
        if (!p_.properties.has(id))
            return nullptr;
        const char* start = at;
        at = terminated(at, s);
        return start;
    }

    const Packet& p_;
    std::vector<Property> users_;
    size_t bytes_ = 0;
};

}  // namespace

std::optional<Delivery> make_delivery(const Packet& p)
{
    // MQTT strings hold no zero byte, so every string gets one at its end.
    ReceivedMessage* m = Block(p).build();
    auto* topic = static_cast<char*>(std::malloc(p.topic.size() + 1));
    // Either allocation may have failed alone; free accepts null, so both are released without
    // asking which.
    if (!m || !topic) {
        std::free(m);
        std::free(topic);
        return std::nullopt;
    }
    std::memcpy(topic, p.topic.data(), p.topic.size());
    topic[p.topic.size()] = '\0';
    // The length leaves out the added zero.
    return Delivery{topic, static_cast<int>(p.topic.size()), m};
}

void free_delivery(const Delivery& d)
{
    std::free(d.topic);
    std::free(d.message);
}

}  // namespace mqtt
