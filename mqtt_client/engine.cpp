/*
 * Turns the server's packets into session state, queued deliveries and encoded acks, and decides
 * what a new connection resends and when a PINGREQ is due. It does no I/O itself: on_packet fills
 * queue_ and acks_, which the caller drains with pop and take_acks. For each connection
 * begin_connection comes first, then the CONNACK through on_packet, then resend_plan, which
 * depends on the session_present_ that the CONNACK set. Outgoing QoS 1 and 2 messages live in
 * slots of window_, and acks reach them there by packet id.
 */
#include "engine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace mqtt {

Engine::Engine(const Tuning& tuning) : tuning_(tuning), window_(tuning.slot_keep) {}

Engine::~Engine()
{
    // Messages not popped still belong to the engine. The payload lies inside the message block,
    // so two frees release a delivery whole.
    for (Delivery& d : queue_) {
        std::free(d.topic);
        std::free(d.message);
    }
}

void Engine::begin_connection(bool clean_session, int keepalive_seconds, bool one_in_flight)
{
    // The smaller limit wins: with max_in_flight_ at 10 and a tuning window of 20, ten may be in
    // flight, and with one_in_flight just one.
    size_t cap = one_in_flight ? 1 : max_in_flight_;
    window_.set_limits(std::min(cap, tuning_.window), std::min(cap, tuning_.qos2_window));
    heard_qos2_ack_ = false;
    clean_ = clean_session;
    keepalive_ = std::chrono::seconds(keepalive_seconds);
    awaiting_connack_ = true;
    connack_code_ = -1;
    session_present_ = false;
    // A ping left over from the old connection would make keep_alive report Overdue on the new
    // one.
    ping_sent_.reset();
    acks_.clear();  // owed on the connection that is gone
    inbound_acks_ = 0;
    owes_pubrel_ = false;
}

void Engine::resend_plan(std::vector<Bytes>& out)
{
    // A clean session after a kept one ends that session: the server
    // discards it, and what was in flight in it goes with it.
    bool discard = clean_ && kept_;
    // discard needs the value left by the previous connection, so kept_ is overwritten only after
    // it is computed.
    kept_ = !clean_;
    // A new session reuses packet ids from scratch. An id remembered from the old one would make
    // on_publish take a new message for a resend and not deliver it.
    if (!session_present_)
        inbound_.clear();
    // Held messages occupy window slots too, so the plan below covers them, or clear() drops them.
    // Left here, they would go out again through take_held.
    held_.clear();
    if (discard) {
        window_.clear();
        return;
    }
    std::vector<Outbound*> slots = window_.in_order();
    resend_.clear();
    for (Outbound* s : slots) {
        if (s->stage == Outbound::Stage::AwaitPubcomp && session_present_) {
            encode_ack(resend_, PacketType::Pubrel, s->id);
            continue;
        }
        // Without the old session the server never saw the handshake
        // through: the whole message goes again.
        if (s->stage == Outbound::Stage::AwaitPubcomp)
            s->stage = Outbound::Stage::AwaitPubrec;
        // Tested before sent is set below, so a message that was only held goes without DUP. For a
        // QoS 1 PUBLISH the first byte turns from 0x32 to 0x3A.
        if (s->sent)
            s->packet[0] |= 0x08;  // DUP
        s->sent = true;
    }
    // The views are taken in a second pass because resend_ may reallocate while PUBRELs are still
    // being added. A slot still in AwaitPubcomp here is one whose PUBREL was encoded above, in the
    // same order, so the views start at 0, 4, 8 and so on.
    constexpr size_t kPubrel = 4;
    size_t pubrel = 0;
    for (Outbound* s : slots) {
        if (s->stage == Outbound::Stage::AwaitPubcomp) {
            out.push_back(Bytes(resend_).subspan(pubrel, kPubrel));
            pubrel += kPubrel;
        } else {
            out.push_back(s->packet);
        }
    }
}

void Engine::closed_by_server()
{
    // Closed with QoS 2 messages of ours out and not one of them answered:
    // a server that does not take QoS 2 does that, connection after connection.
    if (window_.qos2_count() > 0 && !heard_qos2_ack_)
        ++closed_on_qos2_;
    else
        closed_on_qos2_ = 0;
    // One such close may be chance; the second in a row sets the flag, and any other close in
    // between starts the count again.
    if (closed_on_qos2_ >= 2)
        quirks_ |= MQTT_QUIRK_CLOSES_ON_QOS2;
}

Outbound* Engine::accept(std::string_view topic, int qos, bool retain, Bytes payload)
{
    window_.trim();
    Outbound* slot = window_.acquire(qos);
    if (!slot)
        return nullptr;
    // The header carries the length of the whole packet, so it needs the payload size before the
    // payload is appended.
    encode_publish_head(slot->packet, topic, qos, retain, false, slot->id, payload.size());
    slot->packet.insert(slot->packet.end(), payload.begin(), payload.end());
    return slot;
}

void Engine::hold(Outbound* slot)
{
    held_.push_back(slot);
}

void Engine::take_held(std::vector<Bytes>& out)
{
    for (Outbound* s : held_) {
        sending(s);
        out.push_back(s->packet);
    }
    held_.clear();
}

void Engine::unsent(Outbound* slot, uint64_t seq)
{
    // An ack may have freed the slot meanwhile and a new message taken it. The seq then differs,
    // and releasing by pointer alone would drop that other message.
    if (slot->seq == seq && slot->stage != Outbound::Stage::Free)
        window_.release(slot);
}

uint16_t Engine::begin_subscribe()
{
    suback_id_ = window_.spare_id();
    suback_code_ = -1;
    return suback_id_;
}

void Engine::owe_inbound(PacketType type, uint16_t id)
{
    // Only acks for received messages are counted; the PUBREL for a message of ours goes into
    // acks_ directly and stays out of inbound_acks_.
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
        // A QoS 2 message finished by a PUBACK is an answer as well, so closed_by_server must not
        // count this connection as silent.
        heard_qos2_ack_ = heard_qos2_ack_ || ack == Ack::DoneAsQos1;
        if (record_completions_)
            completions_.push_back(id);
    }
    return true;
}

bool Engine::on_packet(const Packet& p)
{
    if (awaiting_connack_ != (p.type == PacketType::Connack))
        return false;  // CONNACK first and only then
    switch (p.type) {
    case PacketType::Connack:
        connack_code_ = p.return_code;
        session_present_ = p.session_present;
        awaiting_connack_ = false;
        return true;
    case PacketType::Publish:
        return on_publish(p);
    case PacketType::Puback:
        return completed(window_.on_puback(p.packet_id), p.packet_id);
    case PacketType::Pubrec:
        if (window_.on_pubrec(p.packet_id) == OutboundWindow::Ack::Fault)
            return false;
        heard_qos2_ack_ = true;
        encode_ack(acks_, PacketType::Pubrel, p.packet_id);
        owes_pubrel_ = true;
        return true;
    case PacketType::Pubcomp:
        heard_qos2_ack_ = true;
        return completed(window_.on_pubcomp(p.packet_id), p.packet_id);
    case PacketType::Pubrel:
        // Forgetting the id lets the server use it for a new message. PUBCOMP is owed even for an
        // id no longer known, so that a PUBREL repeated after a lost PUBCOMP still ends the
        // handshake.
        inbound_.release(p.packet_id);
        owe_inbound(PacketType::Pubcomp, p.packet_id);
        return true;
    case PacketType::Suback:
        // A late SUBACK for an earlier subscribe carries another id and is ignored. Only the first
        // return code is kept.
        if (p.packet_id == suback_id_ && !p.payload.empty())
            suback_code_ = p.payload[0];
        return true;
    case PacketType::Pingresp:
        ping_sent_.reset();
        return true;
    case PacketType::Unsuback:
        return true;
    default:
        return false;
    }
}

bool Engine::on_publish(const Packet& p)
{
    if (p.qos == 2 && !inbound_.first_time(p.packet_id)) {
        owe_inbound(PacketType::Pubrec, p.packet_id);  // a resend: answer, do not deliver
        return true;
    }
    // Record and payload share one block, the payload starting right behind the record at m + 1,
    // so freeing the message frees both.
    auto* m = static_cast<ReceivedMessage*>(std::malloc(sizeof(ReceivedMessage) + p.payload.size()));
    auto* topic = static_cast<char*>(std::malloc(p.topic.size() + 1));
    if (!m || !topic) {
        std::free(m);
        std::free(topic);
        // The id must be forgotten, or the resend would be acknowledged as a duplicate without
        // ever having been delivered.
        if (p.qos == 2)
            inbound_.release(p.packet_id);
        return false;  // unacknowledged: the server sends it again after a reconnect
    }
    std::memcpy(m->tag, "MQTM", 4);
    m->version = 0;
    m->payload_len = static_cast<int>(p.payload.size());
    m->payload = m + 1;
    if (!p.payload.empty())
        std::memcpy(m->payload, p.payload.data(), p.payload.size());
    m->qos = p.qos;
    m->retained = p.retain;
    m->dup = p.dup;
    m->packet_id = p.packet_id;
    std::memcpy(topic, p.topic.data(), p.topic.size());
    topic[p.topic.size()] = '\0';
    queue_.push_back({topic, static_cast<int>(p.topic.size()), m});
    // The ack is owed only once the message is in the queue; QoS 0 owes none.
    if (p.qos == 1)
        owe_inbound(PacketType::Puback, p.packet_id);
    else if (p.qos == 2)
        owe_inbound(PacketType::Pubrec, p.packet_id);
    return true;
}

int Engine::take_acks(std::vector<uint8_t>& out)
{
    // Cleared before the swap, because this buffer becomes the new acks_: old bytes in it would be
    // sent again. The swap also reuses its capacity.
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
    // Ownership of both allocations passes to the caller, since the destructor frees only what is
    // still queued.
    Delivery d = queue_.front();
    queue_.pop_front();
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
    // With a keep-alive of 60 seconds, an unanswered ping is overdue 30 seconds after it went.
    if (ping_sent_)
        return *ping_sent_ + keepalive_ / 2;
    // Silence in either direction counts: last sent at 10 s and last received at 50 s with an
    // interval of 60 s make a ping due at 70 s.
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
