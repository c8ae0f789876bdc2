// The protocol engine: what each packet from the server means for this
// client and what is owed back, what a publish or a subscribe puts on the
// wire, what a new connection must send first, and when keep-alive calls
// for a PINGREQ. It makes no system call and reads no clock: the time comes
// in with each call that needs it, and tests drive it in virtual time. The
// client locks it. One engine speaks MQTT 3.1, 3.1.1 or 5, as the
// connection being opened asks.
#pragma once

#include "codec/codec.h"
#include "engine/delivery.h"
#include "mqtt_client.h"
#include "engine/policy.h"
#include "engine/window.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mqtt {

// What a new connection is to be.
struct ConnectionSetup {
    Protocol protocol = Protocol::Mqtt311;
    bool clean = true;           // clean session, or under 5 clean start
    long session_expiry = 0;     // under 5: a session kept after the connection ends
    int keepalive = 0;           // seconds
    bool one_in_flight = false;
    // A kept session that must begin empty (3.1.1): when the CONNACK says
    // the server held one, what that stale session sends is neither
    // delivered nor acknowledged, and the client starts over.
    bool fresh = false;
};

// Why the server ended a connection under MQTT 5.
struct Goodbye {
    int reason = 0;
    std::string text;  // its reason string, if any
};

class Engine {
public:
    explicit Engine(const Tuning& tuning);
    ~Engine();  // frees the messages nobody took
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // ---- Connections

    // A connection is being opened: the acks owed on the old one are
    // dropped, and a CONNACK is expected before anything else.
    void begin_connection(const ConnectionSetup& setup);
    Protocol protocol() const { return protocol_; }
    // At most this many QoS 1/2 messages in flight from the next connection
    // on, for servers that take fewer than the tuning's window.
    void cap_in_flight(size_t most) { max_in_flight_ = std::max<size_t>(most, 1); }
    // The server closed the connection.
    void closed_by_server();
    // What the server was seen to do off the protocol: MQTT_QUIRK_ flags.
    int quirks() const { return quirks_; }
    // -1 until the CONNACK came, then its return code (under 5 its reason code).
    int connack_code() const { return connack_code_; }
    bool session_present() const { return session_present_; }
    // The server held a session that this connection must not take up.
    bool stale() const { return stale_; }
    // The keep-alive in force: ours, or under 5 the one the server asked for.
    int keepalive_seconds() const { return static_cast<int>(keepalive_.count() / 1000); }
    // Under 5, the client identifier the server gave us, if it gave one.
    const std::string& assigned_client_id() const { return assigned_id_; }
    // Under 5, the server's DISCONNECT that ended the last connection.
    const std::optional<Goodbye>& goodbye() const { return goodbye_; }
    // After an accepted CONNACK, what goes first on the new connection,
    // appended to out: the messages in flight, oldest first, with DUP on
    // those that were sent before; a PUBREL instead where a kept session
    // already holds the message. A clean session after a kept one discards
    // the old session on both sides, and then nothing goes.
    void resend_plan(std::vector<Bytes>& out);

    // ---- Publishing

    // A publish at this QoS must wait for room.
    bool full(int qos) const { return window_.full(qos); }
    // A publisher that waits at this QoS (0: none waits) may go on.
    bool room_for(int qos) const { return window_.room_for(qos); }
    // The acks stall beyond our TCP ack's reach: a waiting publisher goes
    // on at the first free slot, until the window is full again.
    void slide_window() { window_.slide(true); }
    // The connection's round trip is long: the window goes in whole turns.
    void whole_window_turns(bool on) { window_.whole_turns(on); }
    bool window_slides() const { return window_.sliding(); }
    size_t in_flight() const { return window_.count(); }
    size_t qos2_in_flight() const { return window_.qos2_count(); }
    // Under 5, the properties every later publish carries (a PropertyWriter
    // block of PUBLISH, without a topic alias).
    void set_publish_properties(Bytes block);
    // Under 5, what the server's CONNACK forbids for this message: MQTT_OK,
    // MQTT_ERR_QOS_NOT_SUPPORTED, MQTT_ERR_RETAIN_NOT_SUPPORTED or
    // MQTT_ERR_PACKET_TOO_LARGE.
    int check_publish(std::string_view topic, int qos, bool retain, size_t payload_len) const;
    // Appends a PUBLISH header; under 5 with its properties and, where the
    // server takes topic aliases, an alias that stands for the topic once
    // the server knows it.
    void encode_head(std::vector<uint8_t>& out, std::string_view topic, int qos, bool retain, uint16_t id,
                     size_t payload_len);
    // Takes a slot for a QoS 1/2 message and encodes it; null when full.
    Outbound* accept(std::string_view topic, int qos, bool retain, Bytes payload);
    // The message waits behind those in flight for the next write.
    void hold(Outbound* slot) { held_.push_back(slot); }
    // Held messages, or messages of the window that a new connection's
    // limits kept back and that now have room.
    bool has_held() const { return !held_.empty() || backlog_room(); }
    // Messages of the window not yet sent on this connection, which a new
    // publish must not overtake.
    bool has_backlog() const { return !backlog_.empty(); }
    // Marks a message as handed to its writer.
    static void sending(Outbound* slot) { slot->sent = true; }
    // The messages for one write, oldest first, appended to out: those of
    // the backlog that have room, then the held ones whose store record is
    // synced (stored_at up to stored_upto); false when some of the held
    // ones had to stay for a later sync.
    bool take_held(std::vector<Bytes>& out, uint64_t stored_upto = UINT64_MAX);
    // A message that was not written whole goes back, unless an ack freed
    // its slot meanwhile (seq tells).
    void unsent(Outbound* slot, uint64_t seq);
    // Gives back the larger buffers of acknowledged messages; only for the
    // thread that publishes.
    void trim() { window_.trim(); }
    size_t buffered() const { return window_.buffered(); }
    // Under 5, how many messages the server refused since the last call,
    // and the reason code of the last.
    int take_refusals(int& last_reason);

    // ---- The store of a handle created with a directory

    // What the store must learn: messages whose PUBREC came (or that lost
    // it with the server's session), messages done
    // (completed, refused, or given back unsent), and a session dropped.
    // A message whose PUBREC came goes whole again to a server that lost
    // the session: it is unreleased.
    struct StoreEvents {
        std::vector<uint16_t> released;
        std::vector<uint16_t> unreleased;
        std::vector<uint16_t> done;
        bool cleared = false;
        bool empty() const { return released.empty() && unreleased.empty() && done.empty() && !cleared; }
    };
    void keep_store_events(bool on) { store_events_on_ = on; }
    void take_store_events(StoreEvents& out);
    // The properties the next publish carries under 5, for its record.
    Bytes publish_properties() const { return publish_props_; }
    // A message kept by an earlier handle, taken into the window as sent
    // before (released: its PUBREC came); false when its packet id's slot
    // is taken. Encoded for the connection whose CONNACK just came.
    bool restore(uint16_t id, int qos, bool retain, bool released, std::string_view topic, Bytes properties,
                 Bytes payload);

    // ---- The queue beyond the window, of a handle with a directory store

    // A queued message at this QoS may go into the window: nothing of the
    // window waits to go again on this connection, and its QoS finds room.
    bool takes_queued(int qos) const { return backlog_.empty() && !window_.full(qos); }
    // Under 5, what the server's CONNACK forbids for a queued message, as
    // check_publish with the properties it was queued with.
    int check_queued(std::string_view topic, int qos, bool retain, Bytes properties, size_t payload_len) const;
    // A queued message that check_queued forbade is counted as a refusal,
    // with the reason code a server gives for it.
    void refuse_queued(int status);
    // Takes a slot with a fresh packet id for a queued message, encoded with
    // its own properties and its topic named; null when full.
    Outbound* accept_queued(std::string_view topic, int qos, bool retain, Bytes properties, Bytes payload);

    // ---- Subscribing

    // The packet id of a new SUBSCRIBE, whose SUBACK is then awaited.
    uint16_t begin_subscribe();
    // -1 while the SUBACK is awaited, else its first return code.
    int suback_code() const { return suback_codes_.empty() ? -1 : suback_codes_[0]; }
    // Its return codes, one a filter in their order; empty while awaited.
    const std::vector<uint8_t>& suback_codes() const { return suback_codes_; }
    // A SUBACK came that a subscriber still waits for.
    bool suback_answered() const { return suback_id_ != 0 && !suback_codes_.empty(); }
    void end_subscribe() { suback_id_ = 0; }

    // ---- What the server sends

    // Moves the session on for one packet; false: a protocol fault, or under
    // 5 the server's DISCONNECT (goodbye() tells), after which the
    // connection must go.
    bool on_packet(const Packet& p);
    bool owes_acks() const { return !acks_.empty(); }
    bool owes_pubrel() const { return owes_pubrel_; }
    int inbound_acks() const { return inbound_acks_; }
    // Moves the owed acks into out (swapping buffers); returns how many of
    // them were for messages received.
    int take_acks(std::vector<uint8_t>& out);
    // Messages for the caller, oldest first.
    size_t queued() const { return queue_.size(); }
    std::optional<Delivery> pop();

    // ---- Acks held until the caller has dealt with its messages

    // From now on the PUBACK or PUBREC of a message received waits until the
    // caller releases it, so that a caller killed before it dealt with a
    // message gets it again from a kept session.
    void hold_acks(bool on) { hold_acks_ = on; }
    // The oldest count messages popped and not yet released are dealt with:
    // their acks are owed, in the order the messages came, each once every
    // message before it is released too. False for more than were popped.
    bool release(int count);
    // Acks were released since the last call: the reader is to write them.
    bool take_released() { return std::exchange(released_news_, false); }
    // Incoming QoS 2 messages whose PUBREL may come now: their PUBREC went.
    // (A server that sends a PUBREL too early makes no more of them.)
    size_t releases_pending() const
    {
        return inbound_.pending() > held_pubrecs_ ? inbound_.pending() - held_pubrecs_ : 0;
    }
    // The server still owes this connection an answer: an ack of ours, a
    // PUBREL, a SUBACK or a PINGRESP; or it was sending messages faster
    // than they were taken. Either may arrive after our DISCONNECT.
    bool server_owes() const
    {
        return on_wire() > 0 || releases_pending() > 0 || (suback_id_ != 0 && suback_codes_.empty()) ||
               ping_outstanding() || !queue_.empty();
    }
    // The session of the last accepted connection outlives it.
    bool keeps_session() const { return kept_; }
    // Messages may come unasked: a subscription was granted on this
    // connection, or the server held a session, which may hold some.
    bool subscribed() const { return subscribed_ || session_present_; }
    // Packet ids of our messages that completed, for a delivery-complete
    // callback; recorded only while asked for.
    void record_completions(bool on) { record_completions_ = on; }
    void take_completions(std::vector<int>& out);

    // ---- Keep-alive

    enum class Ping { Nothing, Send, Overdue };
    // When keep-alive next has something to decide; max when never.
    Clock::time_point keep_alive_due(Clock::time_point last_sent, Clock::time_point last_received) const;
    // Send: the connection was quiet for the interval. Overdue: the PINGRESP
    // did not come within half an interval.
    Ping keep_alive(Clock::time_point now, Clock::time_point last_sent, Clock::time_point last_received) const;
    // A PINGREQ went; or an overdue one is given as long again, because the
    // server is still reading what we sent before it.
    void ping_sent(Clock::time_point now) { ping_sent_ = now; }
    bool ping_outstanding() const { return ping_sent_.has_value(); }

private:
    bool on_connack(const Packet& p);
    bool on_publish(const Packet& p);
    void owe_inbound(PacketType type, uint16_t id);
    // An ack for a message received, owed at once or held in its turn
    // (first: the PUBREC of a message's first copy).
    void owe_in_turn(PacketType type, uint16_t id, bool first = false);
    bool holds_ack_for(uint16_t id) const;
    void owe_released();
    // Records what an ack completed; false when it was a fault.
    bool completed(OutboundWindow::Ack ack, uint16_t id);
    // Under 5: an ack that refused our message ends it.
    bool refused(const Packet& p);
    void resend_aliased(Outbound* s);
    int check_size(std::string_view topic, int qos, bool retain, Bytes properties, size_t payload_len) const;
    // A stored or queued message into its slot: its own properties, never an alias.
    void encode_stored(Outbound* slot, std::string_view topic, bool retain, Bytes properties, Bytes payload);
    // Made ready to go again on a new connection: DUP when it went before,
    // whole when the server lost the session that had its PUBREC.
    void prepare_resend(Outbound* s);
    // Messages on the wire of this connection, not held and not kept back.
    size_t on_wire() const { return window_.count() - held_.size() - backlog_.size(); }
    bool backlog_room() const
    {
        return !backlog_.empty() && on_wire() < window_.limit(backlog_.front().slot->qos);
    }
    void store_event(std::vector<uint16_t> StoreEvents::*list, uint16_t id)
    {
        if (store_events_on_)
            (store_events_.*list).push_back(id);
    }

    const Tuning& tuning_;
    OutboundWindow window_;
    InboundQos2 inbound_;
    std::vector<Outbound*> held_;   // accepted, not yet handed to a writer
    // The window's messages that the limits of a new connection kept back,
    // oldest first, each with its seq (an ack may have freed its slot).
    struct Kept {
        Outbound* slot;
        uint64_t seq;
    };
    std::deque<Kept> backlog_;
    bool store_events_on_ = false;
    StoreEvents store_events_;
    std::deque<Delivery> queue_;
    std::vector<int> completions_;
    bool record_completions_ = false;

    Protocol protocol_ = Protocol::Mqtt311;
    bool awaiting_connack_ = false;
    int connack_code_ = -1;
    bool session_present_ = false;
    bool fresh_ = false;
    bool stale_ = false;
    bool clean_ = true;             // of the connection being opened
    bool keeps_ = false;            // it keeps its session
    bool kept_ = false;             // the last accepted connection kept its session
    uint16_t suback_id_ = 0;
    bool subscribed_ = false;       // a subscription was granted on this connection
    std::vector<uint8_t> suback_codes_;

    std::vector<uint8_t> acks_;     // owed to the server, encoded
    int inbound_acks_ = 0;          // of them, for messages received
    bool owes_pubrel_ = false;      // one for a message of ours: it goes at once
    std::vector<uint8_t> resend_;   // the PUBRELs of a resend plan

    // Acks held for the caller: each message queued has a number, in order.
    struct HeldAck {
        uint64_t after;  // owed once every message up to this number is released
        PacketType type;
        uint16_t id;
        bool first;      // the PUBREC of a first copy, whose PUBREL cannot come before it
    };
    bool hold_acks_ = false;
    std::deque<HeldAck> held_acks_;
    uint64_t numbered_ = 0;         // messages queued so far
    uint64_t popped_ = 0;
    uint64_t released_ = 0;
    bool released_news_ = false;
    size_t held_pubrecs_ = 0;       // held acks that are first copies' PUBRECs

    std::chrono::milliseconds keepalive_{0};
    std::optional<Clock::time_point> ping_sent_;

    size_t max_in_flight_ = OutboundWindow::kMaxWindow;
    int quirks_ = 0;
    bool heard_qos2_ack_ = false;   // on this connection
    int closed_on_qos2_ = 0;        // connections in a row closed that way

    // MQTT 5: what the server's CONNACK allows, and what it told us.
    int maximum_qos_ = 2;
    bool retain_available_ = true;
    size_t maximum_packet_ = kMaxPacket;
    bool aliases_ = false;          // the server takes a topic alias
    std::string alias_topic_;       // what alias 1 stands for on this connection, once sent
    std::vector<uint8_t> publish_props_;
    std::vector<uint8_t> aliased_props_;  // the same, and alias 1
    std::string assigned_id_;
    std::optional<Goodbye> goodbye_;
    int refusals_ = 0;
    int last_refusal_ = 0;
};

}  // namespace mqtt
