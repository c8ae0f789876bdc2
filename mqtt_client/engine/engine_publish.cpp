// The engine's side of publishing: slots, held messages, and under MQTT 5
// the properties, the topic alias and what the server's CONNACK forbids.
#include "engine/engine.h"

namespace mqtt {

namespace {

// Alias 1 stands for the topic of this connection's publishes.
constexpr uint8_t kAliasOne[] = {uint8_t(PropertyId::TopicAlias), 0, 1};

}  // namespace

void Engine::set_publish_properties(Bytes block)
{
    publish_props_.assign(block.begin(), block.end());
    aliased_props_ = publish_props_;
    aliased_props_.insert(aliased_props_.end(), std::begin(kAliasOne), std::end(kAliasOne));
}

int Engine::check_publish(std::string_view topic, int qos, bool retain, size_t payload_len) const
{
    // Measured as it goes with its topic named: the first message and every
    // one resent on a new connection carry the topic and the alias too.
    return check_size(topic, qos, retain, aliases_ ? aliased_props_ : publish_props_, payload_len);
}

int Engine::check_queued(std::string_view topic, int qos, bool retain, Bytes properties, size_t payload_len) const
{
    return check_size(topic, qos, retain, properties, payload_len);
}

int Engine::check_size(std::string_view topic, int qos, bool retain, Bytes properties, size_t payload_len) const
{
    if (protocol_ != Protocol::Mqtt5)
        return MQTT_OK;
    if (qos > maximum_qos_)
        return MQTT_ERR_QOS_NOT_SUPPORTED;
    if (retain && !retain_available_)
        return MQTT_ERR_RETAIN_NOT_SUPPORTED;
    PublishFields f{topic, qos, retain, false, 1, protocol_, properties};
    if (publish_size(f, payload_len) > maximum_packet_)
        return MQTT_ERR_PACKET_TOO_LARGE;
    return MQTT_OK;
}

void Engine::refuse_queued(int status)
{
    ++refusals_;
    last_refusal_ = status == MQTT_ERR_QOS_NOT_SUPPORTED      ? reason::QosNotSupported
                    : status == MQTT_ERR_RETAIN_NOT_SUPPORTED ? reason::RetainNotSupported
                                                              : reason::PacketTooLarge;
}

Outbound* Engine::accept_queued(std::string_view topic, int qos, bool retain, Bytes properties, Bytes payload)
{
    window_.trim();
    Outbound* slot = window_.acquire(qos, payload.size());
    if (slot)
        encode_stored(slot, topic, retain, properties, payload);
    return slot;
}

void Engine::encode_head(std::vector<uint8_t>& out, std::string_view topic, int qos, bool retain, uint16_t id,
                         size_t payload_len)
{
    PublishFields f{topic, qos, retain, false, id, protocol_, publish_props_};
    if (protocol_ == Protocol::Mqtt5 && aliases_) {
        // The first message names the topic and binds the alias to it;
        // those after it name the alias only.
        f.properties = aliased_props_;
        if (topic == alias_topic_)
            f.topic = {};
        else
            alias_topic_.assign(topic);
    }
    encode_publish_head(out, f, payload_len);
}

Outbound* Engine::accept(std::string_view topic, int qos, bool retain, Bytes payload)
{
    window_.trim();
    Outbound* slot = window_.acquire(qos, payload.size());
    if (!slot)
        return nullptr;
    // Bound to this connection's alias, it is encoded anew for another.
    encode_head(slot->packet, topic, qos, retain, slot->id, payload.size());
    if (protocol_ == Protocol::Mqtt5 && aliases_)
        slot->topic.assign(topic);
    else
        slot->topic.clear();
    slot->payload_at = slot->packet.size();
    slot->packet.insert(slot->packet.end(), payload.begin(), payload.end());
    return slot;
}

void Engine::resend_aliased(Outbound* s)
{
    // A new connection knows no alias: the topic goes again, and binds it anew.
    std::vector<uint8_t> payload(s->packet.begin() + static_cast<std::ptrdiff_t>(s->payload_at), s->packet.end());
    bool retain = s->packet[0] & 1;
    s->packet.clear();
    encode_head(s->packet, s->topic, s->qos, retain, s->id, payload.size());
    if (!aliases_)
        s->topic.clear();
    s->payload_at = s->packet.size();
    s->packet.insert(s->packet.end(), payload.begin(), payload.end());
}

bool Engine::take_held(std::vector<Bytes>& out, uint64_t stored_upto)
{
    while (backlog_room()) {
        Kept k = backlog_.front();
        backlog_.pop_front();
        if (k.slot->seq != k.seq || k.slot->stage == Outbound::Stage::Free)
            continue;
        sending(k.slot);
        out.push_back(k.slot->packet);
    }
    if (!backlog_.empty())
        return true;  // the held ones wait for room, not for a sync
    // In order: one that waits for its sync keeps those after it waiting too.
    size_t n = 0;
    while (n < held_.size() && held_[n]->stored_at <= stored_upto) {
        sending(held_[n]);
        out.push_back(held_[n]->packet);
        ++n;
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    return held_.empty();
}

void Engine::unsent(Outbound* slot, uint64_t seq)
{
    if (slot->seq == seq && slot->stage != Outbound::Stage::Free) {
        store_event(&StoreEvents::done, slot->id);
        window_.release(slot);
    }
}

void Engine::take_store_events(StoreEvents& out)
{
    out.released.clear();
    out.unreleased.clear();
    out.done.clear();
    std::swap(out, store_events_);
}

bool Engine::restore(uint16_t id, int qos, bool retain, bool released, std::string_view topic, Bytes properties,
                     Bytes payload)
{
    Outbound* slot = window_.adopt(id, qos, payload.size());
    if (!slot)
        return false;
    if (released)
        slot->stage = Outbound::Stage::AwaitPubcomp;
    encode_stored(slot, topic, retain, properties, payload);
    return true;
}

void Engine::encode_stored(Outbound* slot, std::string_view topic, bool retain, Bytes properties, Bytes payload)
{
    slot->packet.clear();
    encode_publish_head(slot->packet, {topic, slot->qos, retain, false, slot->id, protocol_, properties},
                        payload.size());
    slot->topic.clear();
    slot->payload_at = slot->packet.size();
    slot->packet.insert(slot->packet.end(), payload.begin(), payload.end());
}

}  // namespace mqtt
