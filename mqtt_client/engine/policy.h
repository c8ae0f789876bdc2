// When bytes go: every tuning constant of the client in one record, and the
// write policy that decides, after each read and when a deferred write is
// due, what is written now and what may wait. Pure: the time comes in with
// each call, and nothing here makes a system call.
#pragma once

#include "engine/clock.h"

#include <cstddef>
#include <cstdint>

namespace mqtt {

// Each value with why it has it. Tests may hand a client other values.
struct Tuning {
    // QoS 1 messages in flight: a default mosquitto takes any number. The
    // more in flight, the longer the acks may gather (tcp_ack_gather) while
    // the rest keep the server busy, and the fewer wake-ups a message costs.
    size_t window = 256;
    // QoS 2 messages in flight: a default mosquitto takes at most 20 from one
    // client and silently drops the rest.
    size_t qos2_window = 20;

    // How long our TCP ack of the server's bytes may wait for a write of ours
    // to carry it, while a publisher is likely to write soon.
    Clock::duration tcp_ack_delay = 1ms;
    // A server that leaves Nagle on (a default mosquitto does) sends its next
    // acks only once ours has come, one segment per TCP ack of ours. While
    // we wait for its acks and have nothing to write, ours waits this long,
    // and the acks of that moment come in one segment and one read: a read
    // per ack costs a wake-up, a recv and an ack each. Short beside the time
    // the rest of the window keeps the server busy: tcp_ack_gather_each per
    // message in flight, never less than tcp_ack_gather nor more than
    // tcp_ack_gather_most. A full window of 256 gathers for 1 ms, and at a
    // server's 100,000 acks a second still has more than half in flight.
    Clock::duration tcp_ack_gather = 200us;
    Clock::duration tcp_ack_gather_each = 4us;
    Clock::duration tcp_ack_gather_most = 1ms;
    // From this round trip on (the CONNECT's to its CONNACK) the window
    // neither slides nor batches by halves (nor goes on at each free QoS 2
    // slot): it goes in whole turns. Behind a
    // relay in front of a broker with Nagle on, the broker's held acks wait
    // for the relay's delayed ack (40 ms at least on Linux), or for data of
    // ours; a round trip this long covers that wait, and one whole window
    // a round trip has its acks back before its next turn. Shorter round
    // trips would wait for the delayed ack at every turn.
    Clock::duration long_round_trip = 40ms;
    // The acks of received messages wait this long, or until a batch of them
    // is due, so that a stream costs one write per batch instead of one per
    // message.
    Clock::duration ack_delay = 100us;
    int ack_batch = 8;
    // A server whose window is smaller than the batch stops sending until the
    // acks come: after this many delays in a row that ended on the same
    // number of acks the batch shrinks to half of it...
    int ack_stalls = 3;
    // ...and the full batch is tried again after this many acks.
    int ack_regrow = 256;

    // QoS 0 messages that follow the last write within stream_gap, or find
    // the socket still holding unsent bytes, are copied into a batch: it goes
    // with the next write, once it has batch_bytes, or batch_delay after the
    // first of them. A message on its own goes at once.
    Clock::duration stream_gap = 50us;
    size_t batch_bytes = 32 * 1024;
    Clock::duration batch_delay = 200us;

    // With at least gather_from of our QoS 2 messages in flight, a wait on the
    // socket begins with a sleep this long: asleep, we are not on the socket's
    // wait queue, so the server's acks wake nobody, gather, and are read in
    // one go. Not at QoS 1: a QoS 1 stream that fast keeps a default mosquitto
    // so busy that the queue of a subscriber that falls behind for a moment
    // never shrinks again, and the broker drops from it.
    Clock::duration gather = 60us;
    size_t gather_from = 8;
    // A stream of QoS 0 messages towards us that we keep up with arrives a
    // message per read, and every read costs a wake-up and a TCP ack (on
    // loopback the server's side of that ack too): after a small read that
    // came within stream_window of the one before, a wait on the socket
    // begins with a sleep this long, and the messages of that moment are
    // read together. A message on its own is read at once.
    Clock::duration stream_nap = 20us;
    Clock::duration stream_window = 1ms;

    // Without a service thread, how many queued messages receive hands out
    // between two looks at the socket while QoS 2 releases wait for their
    // PUBCOMP.
    int read_every = 4;
    // The reader's buffer; a larger packet grows it only as its bytes arrive,
    // and it shrinks back once such a packet is gone.
    size_t read_chunk = 64 * 1024;
    // A message slot keeps a buffer up to this size for the next message;
    // a larger one is given back once its message is done.
    size_t slot_keep = 64 * 1024;
    // With a service thread and no message-arrived callback, reading stops
    // while this many messages wait for receive, so that the server feels
    // the back-pressure instead of our memory growing.
    size_t queue_limit = 1024;
    // The longest single sleep of any wait; a wait without a deadline sleeps
    // again after it.
    Clock::duration longest_sleep = 1h;
};

// The outcome of a read, or of the moment a deferred write fell due, as the
// client sees it under its lock.
struct WriteFacts {
    bool held = false;       // QoS 1/2 messages wait behind those in flight
    bool acks = false;       // acks are owed to the server
    int inbound = 0;         // of them, those for messages received
    bool pubrel = false;     // a PUBREL for a message of ours is among them
    size_t in_flight = 0;    // messages of ours that wait for their acks
    // A service thread reads and a publisher is likely to write soon, so our
    // TCP ack may wait for its write.
    bool may_defer_tcp_ack = false;
    uint64_t writes_begun = 0;  // the link's count of writes
    bool draining = false;      // a caller waits for the last acks: nothing of ours follows
};

// What goes in one write: the acks owed, the held QoS 1/2 messages, or both.
enum class Write { Nothing, Acks, Held, HeldWithAcks };

struct WriteStep {
    Write write = Write::Nothing;
    bool quick_ack = false;  // acknowledge the server's bytes at once
    // The acks we gathered for stay away, beyond our TCP ack's reach: a
    // publisher that waits for room goes on at the first free slot (the
    // window slides), and its write moves them.
    bool slide = false;
    // Nothing of ours follows to move them: a PINGREQ goes, for the TCP
    // ack its segment carries from the relay to the server.
    bool nudge = false;
};

// Per connection; used by the one reader of the connection at a time.
class WritePolicy {
public:
    explicit WritePolicy(const Tuning& tuning) : tuning_(&tuning), batch_(tuning.ack_batch) {}

    // A new connection: nothing deferred, and our TCP ack is trusted again.
    void begin_connection()
    {
        reset();
        slides_ = false;
        far_ = false;
    }
    // The connection's round trip, as its connect took it: when long, the
    // window goes in whole turns (far) and never slides.
    void round_trip(Clock::duration rtt) { far_ = rtt >= tuning_->long_round_trip; }
    // An ack freed a message of ours this soon after the window was last
    // empty (or the connect ended), so after the message was written: the
    // round trip is short after all (a server slow to answer the CONNECT
    // alone), and the window slides again where it must. Half the long
    // round trip: a message may have been written a little later.
    void acked_after(Clock::duration since_empty)
    {
        far_ = far_ && since_empty >= tuning_->long_round_trip / 2;
    }
    bool far() const { return far_; }
    // Nothing deferred.
    void reset()
    {
        due_ = Clock::time_point::max();
        gathering_ = false;
        checking_ = false;
    }
    // When a deferred write falls due; max when none is deferred.
    Clock::time_point due() const { return due_; }
    // All that is deferred is our TCP ack, while we wait for the server's
    // acks with nothing to write.
    bool gathering() const { return gathering_; }

    WriteStep after_read(const WriteFacts& f, Clock::time_point now);
    // The caller released held acks: they go as a read's acks would, at
    // once when a batch is due, else a moment later with what follows.
    WriteStep after_release(const WriteFacts& f, Clock::time_point now);
    // A publisher waits for room and nothing is deferred: a gathering
    // begins, as after a read that found it waiting, so that acks that do
    // not come are noticed.
    void expect_acks(size_t in_flight, Clock::time_point now, uint64_t writes_begun);
    WriteStep when_due(const WriteFacts& f, Clock::time_point now);
    // The acks of this many received messages were written or dropped.
    void acks_gone(int inbound);
    int batch() const { return batch_; }

private:
    // True when the acks owed may wait for more; arms the deferral.
    bool defer_acks(const WriteFacts& f, Clock::time_point now);
    // How long our TCP ack waits for the server's acks to gather.
    Clock::duration gather_time(size_t in_flight) const;
    // Nothing came for a while, time after time: the server waits for these
    // before it sends more, so the batch shrinks.
    void note_stall(int inbound, Clock::time_point now);

    const Tuning* tuning_;
    Clock::time_point due_ = Clock::time_point::max();
    bool gathering_ = false;
    bool checking_ = false;  // what falls due: whether our TCP ack after a gathering brought anything
    bool slides_ = false;    // it did not: a gathering ends with the window sliding
    bool far_ = false;       // a long round trip: never slides
    uint64_t due_writes_ = 0;            // the writes begun when the TCP ack was deferred
    Clock::time_point last_inbound_{};   // the last read that left acks waiting
    int batch_;
    int since_shrunk_ = 0;
    int stalls_ = 0;
    int stall_size_ = 0;
};

// What decides whether a wait on the socket first sleeps.
struct ReadFacts {
    size_t in_flight = 0;        // messages of ours awaiting an ack
    size_t qos2_in_flight = 0;   // of them at QoS 2
    bool deferred = false;       // a write of ours waits for its moment
    bool gathering = false;      // only our TCP ack waits, for the server's acks to gather
    Clock::time_point last_read{};
    size_t last_read_bytes = 0;
};

// How long a wait on the socket first sleeps so that what the server sends
// gathers and is read in one go; zero for no sleep. Not while acks of ours
// wait (the server's window waits for them), and never past until.
Clock::duration first_sleep(const Tuning& t, const ReadFacts& f, Clock::time_point now,
                            Clock::time_point until);

}  // namespace mqtt
