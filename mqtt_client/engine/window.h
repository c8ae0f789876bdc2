// What the protocol engine remembers about QoS 1/2 messages in both
// directions: packet ids and the outgoing in-flight table, and the incoming
// QoS 2 ids that were already delivered. Pure state: no I/O, no locking.
#pragma once

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mqtt {

struct Outbound {
    enum class Stage { Free, AwaitPuback, AwaitPubrec, AwaitPubcomp };
    Stage stage = Stage::Free;
    uint16_t id = 0;
    int qos = 0;
    bool sent = false;             // its bytes were handed to a writer
    uint64_t seq = 0;              // order of acceptance, for resending oldest first
    std::vector<uint8_t> packet;   // the whole PUBLISH, kept for a resend
    // Under MQTT 5, when the PUBLISH was encoded with this connection's topic
    // alias: the topic, for a resend on a connection that does not know it.
    std::string topic;
    size_t payload_at = 0;         // where the payload begins in packet
    size_t bytes = 0;              // its payload's size, for the window's byte budget
    uint64_t stored_at = 0;        // with a store: where the log ends with it, for its sync
};

// The outgoing in-flight table. Its slots and their buffers are reused, so
// a steady stream of messages allocates nothing once the buffers have grown.
// A message's slot is its packet id modulo kMaxWindow: an ack finds its
// message in one step, however many are in flight.
class OutboundWindow {
public:
    static constexpr size_t kMaxWindow = 256;
    // Beyond this many messages in flight, their payloads together take at
    // most kByteBudget: a window of large messages keeps memory bounded.
    static constexpr size_t kBudgetFrom = 64;
    static constexpr size_t kByteBudget = 1024 * 1024;

    // A slot keeps a buffer of up to slot_keep bytes for its next message.
    explicit OutboundWindow(size_t slot_keep = 64 * 1024) : keep_(slot_keep) {}

    // Capacities 1..kMaxWindow, for a QoS 1 message and for a QoS 2 one;
    // messages above a lowered limit stay until acked.
    void set_limits(size_t qos1, size_t qos2);
    // A message at this QoS must wait: the messages in flight, whatever
    // their QoS, reach its limit, or the byte budget is spent.
    bool full(int qos) const { return count_ >= limit(qos) || over_budget(); }
    // Room again for a publisher that waited: below the low water mark, or
    // at any free slot while the window slides, and within the byte budget.
    bool room_for(int qos) const
    {
        return (sliding_ ? count_ < limit(qos) : count_ <= low_water(qos)) && !over_budget();
    }
    // While on, any free slot is room: the window slides instead of
    // batching, until it is full again. A server behind a relay, or far
    // away, that leaves Nagle on sends its next acks only once data of ours
    // reaches it, and our TCP ack cannot help (the relay's kernel
    // acknowledges what it sends, or ours takes a round trip): a publisher
    // that waited for half the window would wait each time for a delayed
    // ack of tens of milliseconds, where its next message moves them at
    // once. Batching again once full keeps a slide that was not needed
    // cheap: a small write per turn.
    void slide(bool on) { sliding_ = on; }
    bool sliding() const { return sliding_; }
    // While on, a publisher that waited on a full window, at either QoS,
    // goes on only once the whole window is free, and writes it whole: a
    // round trip longer than a peer's delayed ack brings the acks held back
    // by a broker's Nagle within the round trip anyway, and a window written
    // in two halves, slid, or at QoS 2 a slot at a time, splits into writes
    // whose acks take turns waiting for each other's arrival.
    void whole_turns(bool on) { whole_ = on; }
    size_t count() const { return count_; }
    size_t qos2_count() const { return qos2_count_; }
    // How many messages in flight a message at this QoS finds room beside.
    size_t limit(int qos) const { return qos == 2 ? qos2_limit_ : limit_; }

    // A free slot with a fresh packet id, its stage set for qos, counted in
    // the byte budget with bytes; null when full.
    Outbound* acquire(int qos, size_t bytes = 0);
    // The slot of a message kept from an earlier handle, with its own packet
    // id, as sent before; null when that id's slot is taken.
    Outbound* adopt(uint16_t id, int qos, size_t bytes);
    // Gives back a slot whose message was never sent.
    void release(Outbound* slot);
    // A packet id that no message in flight uses, for a SUBSCRIBE.
    uint16_t spare_id();
    // Forgets every message: the session they belonged to is gone.
    void clear();
    // Ends a message of ours that the server refused (MQTT 5); false when no
    // message in flight has the id.
    bool on_refused(uint16_t id);

    // What an ack did. Acks are matched only against messages that were
    // sent: a server cannot acknowledge what it has not seen. Unknown ids
    // are let be (a late ack from before a reconnect); an ack of the wrong
    // kind for a message in flight is a Fault, except a PUBACK for a QoS 2
    // message, which some servers send when they take QoS 2 as QoS 1: the
    // message is then done (DoneAsQos1).
    // on_pubrec says Done for a message's first PUBREC, SendPubrel for a
    // repeated or unknown one; both are answered with PUBREL.
    enum class Ack { Unknown, Done, DoneAsQos1, SendPubrel, Fault };
    Ack on_puback(uint16_t id);
    Ack on_pubrec(uint16_t id);
    Ack on_pubcomp(uint16_t id);

    // The messages in flight, oldest first.
    std::vector<Outbound*> in_order();

    // Gives back the larger buffers of the free slots. Only for the thread
    // that fills slots: another may still be writing a slot's bytes when an
    // early ack frees it.
    void trim();
    // Bytes the slots' buffers hold.
    size_t buffered() const;

private:
    // Below this a publisher that waited on a full window goes on. At QoS 1
    // it goes on once half the window is free, so that it sends a burst per
    // wake-up instead of one message: every wake-up costs the reader's round
    // and the waking, and the half still in flight keeps the server busy
    // meanwhile. At QoS 2 it goes on at the
    // first free slot: a message there takes two round trips, and a
    // server that found our side of the stream empty while we waited for
    // more room sat idle (half the rate). In whole turns, at either QoS,
    // once the window is empty.
    size_t low_water(int qos) const
    {
        if (whole_)
            return 0;
        return limit(qos) - (qos == 2 ? 1 : std::max<size_t>(1, limit(qos) / 2));
    }
    bool over_budget() const { return count_ >= kBudgetFrom && bytes_ >= kByteBudget; }
    Outbound& slot_of(uint16_t id) { return slots_[id % kMaxWindow]; }
    const Outbound& slot_of(uint16_t id) const { return slots_[id % kMaxWindow]; }
    Outbound* find(uint16_t id, Outbound::Stage stage);
    bool in_use(uint16_t id) const;
    uint16_t next_free_id();
    Outbound* take(uint16_t id, int qos, size_t bytes);
    void done(Outbound* slot);

    std::vector<Outbound> slots_ = std::vector<Outbound>(kMaxWindow);
    size_t limit_ = 1;
    size_t qos2_limit_ = 1;
    size_t count_ = 0;
    size_t qos2_count_ = 0;
    size_t bytes_ = 0;
    size_t keep_;
    bool trim_due_ = false;  // a slot with a larger buffer was freed
    bool sliding_ = false;
    bool whole_ = false;
    uint16_t last_id_ = 0;
    uint64_t seq_ = 0;
};

// Incoming QoS 2 packet ids between PUBLISH and PUBREL: a PUBLISH with one
// of them is a resend and is not delivered again.
class InboundQos2 {
public:
    // True the first time an id is seen; later calls until release are false.
    bool first_time(uint16_t id);
    void release(uint16_t id);
    void clear();
    // How many wait for their PUBREL.
    size_t pending() const { return pending_; }

private:
    std::bitset<65536> ids_;
    size_t pending_ = 0;
};

}  // namespace mqtt
