// The engine's connections, what the server's packets mean, and keep-alive.
#include "engine/engine.h"

#include <algorithm>

namespace mqtt {

Engine::Engine(const Tuning& tuning) : tuning_(tuning), window_(tuning.slot_keep)
{
    set_publish_properties({});
}

Engine::~Engine()
{
    for (Delivery& d : queue_)
        free_delivery(d);
}

void Engine::begin_connection(const ConnectionSetup& setup)
{
    size_t cap = setup.one_in_flight ? 1 : max_in_flight_;
    window_.set_limits(std::min(cap, tuning_.window), std::min(cap, tuning_.qos2_window));
    window_.slide(false);  // the policy learns again whether our TCP ack works
    window_.whole_turns(false);
    protocol_ = setup.protocol;
    clean_ = setup.clean;
    keeps_ = setup.protocol == Protocol::Mqtt5 ? setup.session_expiry > 0 : !setup.clean;
    keepalive_ = std::chrono::seconds(setup.keepalive);
    heard_qos2_ack_ = false;
    awaiting_connack_ = true;
    connack_code_ = -1;
    session_present_ = false;
    subscribed_ = false;
    fresh_ = setup.fresh;
    stale_ = false;
    ping_sent_.reset();
    acks_.clear();  // owed on the connection that is gone
    inbound_acks_ = 0;
    owes_pubrel_ = false;
    maximum_qos_ = 2;
    retain_available_ = true;
    maximum_packet_ = kMaxPacket;
    aliases_ = false;
    alias_topic_.clear();
    goodbye_.reset();
}

void Engine::closed_by_server()
{
    // Closed with QoS 2 messages of ours out and not one of them answered:
    // a server that does not take QoS 2 does that, connection after connection.
    if (window_.qos2_count() > 0 && !heard_qos2_ack_)
        ++closed_on_qos2_;
    else
        closed_on_qos2_ = 0;
    if (closed_on_qos2_ >= 2)
        quirks_ |= MQTT_QUIRK_CLOSES_ON_QOS2;
}

void Engine::resend_plan(std::vector<Bytes>& out)
{
    // A clean session after a kept one ends that session: the server
    // discards it, and what was in flight in it goes with it.
    bool discard = clean_ && kept_;
    kept_ = keeps_;
    if (!session_present_) {
        inbound_.clear();
        held_acks_.clear();  // a new session: the server resends none of those messages
        held_pubrecs_ = 0;
    }
    held_.clear();
    backlog_.clear();
    if (discard) {
        window_.clear();
        store_events_.cleared = store_events_on_;
        return;
    }
    std::vector<Outbound*> slots = window_.in_order();
    resend_.clear();
    // Within the new connection's limits (the server's Receive Maximum, a
    // cap): the rest waits in the backlog for room, in its order.
    size_t going = 0;
    std::vector<Outbound*> plan;
    for (Outbound* s : slots) {
        bool pubrel = s->stage == Outbound::Stage::AwaitPubcomp && session_present_;
        if (!pubrel && (going >= window_.limit(s->qos) || !backlog_.empty())) {
            prepare_resend(s);
            backlog_.push_back({s, s->seq});
            continue;
        }
        ++going;
        plan.push_back(s);
        if (pubrel) {
            encode_ack(resend_, PacketType::Pubrel, s->id);
            continue;
        }
        prepare_resend(s);
        s->sent = true;
    }
    constexpr size_t kPubrel = 4;
    size_t pubrel = 0;
    for (Outbound* s : plan) {
        if (s->stage == Outbound::Stage::AwaitPubcomp) {
            out.push_back(Bytes(resend_).subspan(pubrel, kPubrel));
            pubrel += kPubrel;
        } else {
            out.push_back(s->packet);
        }
    }
}

void Engine::prepare_resend(Outbound* s)
{
    // Without the old session the server never saw the handshake through:
    // the whole message goes again.
    if (s->stage == Outbound::Stage::AwaitPubcomp) {
        s->stage = Outbound::Stage::AwaitPubrec;
        store_event(&StoreEvents::unreleased, s->id);
    }
    if (!s->topic.empty())
        resend_aliased(s);
    if (s->sent)
        s->packet[0] |= 0x08;  // DUP
}

uint16_t Engine::begin_subscribe()
{
    suback_id_ = window_.spare_id();
    suback_codes_.clear();
    return suback_id_;
}

void Engine::owe_inbound(PacketType type, uint16_t id)
{
    encode_ack(acks_, type, id);
    ++inbound_acks_;
}

bool Engine::completed(OutboundWindow::Ack ack, uint16_t id)
{
    using Ack = OutboundWindow::Ack;
    if (ack == Ack::Fault)
        return false;
    if (ack == Ack::DoneAsQos1)
        quirks_ |= MQTT_QUIRK_QOS2_AS_QOS1;
    if (ack == Ack::Done || ack == Ack::DoneAsQos1) {
        heard_qos2_ack_ = heard_qos2_ack_ || ack == Ack::DoneAsQos1;
        store_event(&StoreEvents::done, id);
        if (record_completions_)
            completions_.push_back(id);
    }
    return true;
}

bool Engine::refused(const Packet& p)
{
    if (protocol_ != Protocol::Mqtt5 || p.reason_code < 0x80)
        return false;
    if (window_.on_refused(p.packet_id)) {
        store_event(&StoreEvents::done, p.packet_id);
        ++refusals_;
        last_refusal_ = p.reason_code;
    }
    return true;
}

int Engine::take_refusals(int& last_reason)
{
    int n = refusals_;
    last_reason = last_refusal_;
    refusals_ = 0;
    return n;
}

bool Engine::on_packet(const Packet& p)
{
    if (awaiting_connack_ != (p.type == PacketType::Connack))
        return false;  // CONNACK first and only then
    // Nothing of a stale session is taken, nor answered: it is dropped next.
    if (stale_ && (p.type == PacketType::Publish || p.type == PacketType::Pubrel))
        return true;
    switch (p.type) {
    case PacketType::Connack:
        return on_connack(p);
    case PacketType::Publish:
        return on_publish(p);
    case PacketType::Puback:
        return refused(p) || completed(window_.on_puback(p.packet_id), p.packet_id);
    case PacketType::Pubrec:
        heard_qos2_ack_ = true;
        if (refused(p))
            return true;  // the handshake ends here, without PUBREL
        switch (window_.on_pubrec(p.packet_id)) {
        case OutboundWindow::Ack::Fault:
            return false;
        case OutboundWindow::Ack::Done:
            store_event(&StoreEvents::released, p.packet_id);
            break;
        default:
            break;
        }
        encode_ack(acks_, PacketType::Pubrel, p.packet_id);
        owes_pubrel_ = true;
        return true;
    case PacketType::Pubcomp:
        heard_qos2_ack_ = true;
        return completed(window_.on_pubcomp(p.packet_id), p.packet_id);
    case PacketType::Pubrel:
        inbound_.release(p.packet_id);
        owe_inbound(PacketType::Pubcomp, p.packet_id);
        return true;
    case PacketType::Suback:
        if (p.packet_id == suback_id_ && !p.payload.empty()) {
            suback_codes_.assign(p.payload.begin(), p.payload.end());
            subscribed_ = subscribed_ || std::any_of(p.payload.begin(), p.payload.end(), [](uint8_t c) { return c < 0x80; });
        }
        return true;
    case PacketType::Pingresp:
        ping_sent_.reset();
        return true;
    case PacketType::Unsuback:
        return true;
    case PacketType::Disconnect:
        goodbye_ = Goodbye{p.reason_code, std::string(p.properties.reason_string)};
        return false;
    default:
        return false;  // AUTH among them: we asked for no authentication
    }
}

bool Engine::on_connack(const Packet& p)
{
    bool v5 = protocol_ == Protocol::Mqtt5;
    connack_code_ = v5 ? p.reason_code : p.return_code;
    session_present_ = p.session_present;
    stale_ = fresh_ && session_present_ && protocol_ != Protocol::Mqtt5;
    awaiting_connack_ = false;
    if (!v5 || connack_code_ != 0)
        return true;
    const Properties& q = p.properties;
    // The server's Receive Maximum bounds what we may have in flight.
    window_.set_limits(std::min<size_t>(window_.limit(1), q.receive_maximum),
                       std::min<size_t>(window_.limit(2), q.receive_maximum));
    maximum_qos_ = static_cast<int>(q.maximum_qos);
    retain_available_ = q.retain_available != 0;
    maximum_packet_ = q.maximum_packet_size;
    aliases_ = q.topic_alias_maximum >= 1;
    if (q.has(PropertyId::ServerKeepAlive))
        keepalive_ = std::chrono::seconds(q.server_keep_alive);
    if (q.has(PropertyId::AssignedClientIdentifier))
        assigned_id_.assign(q.assigned_client_id);
    return true;
}

bool Engine::on_publish(const Packet& p)
{
    if (p.properties.topic_alias != 0 || p.topic.empty())
        return false;  // we take no topic alias from the server
    // While its ack is held the server cannot have used the id again: this
    // is the same message sent again, and the held ack answers it.
    if (p.qos > 0 && holds_ack_for(p.packet_id))
        return true;
    if (p.qos == 2 && !inbound_.first_time(p.packet_id)) {
        owe_in_turn(PacketType::Pubrec, p.packet_id);  // a resend: answer, do not deliver
        return true;
    }
    std::optional<Delivery> d = make_delivery(p);
    if (!d) {
        if (p.qos == 2)
            inbound_.release(p.packet_id);
        return false;  // unacknowledged: the server sends it again after a reconnect
    }
    queue_.push_back(*d);
    ++numbered_;
    if (p.qos == 1)
        owe_in_turn(PacketType::Puback, p.packet_id);
    else if (p.qos == 2)
        owe_in_turn(PacketType::Pubrec, p.packet_id, true);
    return true;
}

void Engine::owe_in_turn(PacketType type, uint16_t id, bool first)
{
    // Acks go in the order of the PUBLISH packets: behind a held one, a
    // resend's ack waits as well.
    if (!hold_acks_ || (released_ >= numbered_ && held_acks_.empty())) {
        owe_inbound(type, id);
        return;
    }
    held_acks_.push_back({numbered_, type, id, first});
    held_pubrecs_ += first;
}

bool Engine::holds_ack_for(uint16_t id) const
{
    return std::any_of(held_acks_.begin(), held_acks_.end(), [&](const HeldAck& a) { return a.id == id; });
}

bool Engine::release(int count)
{
    if (count < 0 || uint64_t(count) > popped_ - released_)
        return false;
    released_ += uint64_t(count);
    owe_released();
    return true;
}

void Engine::owe_released()
{
    while (!held_acks_.empty() && held_acks_.front().after <= released_) {
        owe_inbound(held_acks_.front().type, held_acks_.front().id);
        held_pubrecs_ -= held_acks_.front().first;
        held_acks_.pop_front();
        released_news_ = true;
    }
}

int Engine::take_acks(std::vector<uint8_t>& out)
{
    out.clear();
    out.swap(acks_);
    int inbound = inbound_acks_;
    inbound_acks_ = 0;
    owes_pubrel_ = false;
    return inbound;
}

std::optional<Delivery> Engine::pop()
{
    if (queue_.empty())
        return std::nullopt;
    Delivery d = queue_.front();
    queue_.pop_front();
    ++popped_;
    return d;
}

void Engine::take_completions(std::vector<int>& out)
{
    out.swap(completions_);
    completions_.clear();
}

Clock::time_point Engine::keep_alive_due(Clock::time_point last_sent, Clock::time_point last_received) const
{
    if (keepalive_.count() == 0)
        return Clock::time_point::max();
    if (ping_sent_)
        return *ping_sent_ + keepalive_ / 2;
    return std::min(last_sent, last_received) + keepalive_;
}

Engine::Ping Engine::keep_alive(Clock::time_point now, Clock::time_point last_sent,
                                Clock::time_point last_received) const
{
    if (now < keep_alive_due(last_sent, last_received))
        return Ping::Nothing;
    return ping_sent_ ? Ping::Overdue : Ping::Send;
}

}  // namespace mqtt
