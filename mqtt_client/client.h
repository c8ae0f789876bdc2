// One client handle: drives the codec, the session state and a transport
// for the MQTTClient_ functions.
#pragma once

#include "link.h"
#include "mqtt_client.h"
#include "session.h"
#include "uri.h"

#include <atomic>
#include <deque>
#include <thread>

namespace mqtt {

class Client {
public:
    Client(ServerAddress address, std::string client_id);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void set_callbacks(void* context, ConnectionLostCallback* lost, MessageArrivedCallback* arrived,
                       DeliveryCompleteCallback* complete);
    int connect(const ConnectOptions& options);
    int publish(const char* topic, int len, const void* payload, int qos, int retained, int* token);
    int subscribe(const char* filter, int qos);
    int receive(char** topic, int* topic_len, ReceivedMessage** message, unsigned long timeout_ms);
    // Handles what has arrived without waiting; only for a client that has
    // no service thread.
    void poll_now();
    int drain(int timeout_ms);
    int disconnect(int timeout_ms);
    bool connected() const { return connected_ && !lost_; }

private:
    // Bounds every wait that has no deadline of its own, so that a time point
    // never overflows; the waits re-arm themselves.
    static constexpr auto kLongWait = std::chrono::hours(1);
    // How long an ack of ours may wait for a batch of messages to carry it.
    static constexpr auto kAckDelay = std::chrono::milliseconds(1);
    // QoS 0 messages held as part of a stream go at the latest after this long.
    static constexpr auto kHoldDelay = std::chrono::microseconds(200);
    // The acks of received messages wait this long, or until a batch of
    // them is due, so that a stream costs one write per batch instead of one
    // per message. A server whose window is smaller than the batch stops
    // sending until they come: after kInboundStalls delays in a row that
    // ended on the same number of acks, the batch shrinks to half of it, and
    // the full batch is tried again after kInboundRetry acks.
    static constexpr auto kInboundAckDelay = std::chrono::microseconds(100);
    static constexpr int kInboundBatch = 8;
    static constexpr int kInboundStalls = 3;
    static constexpr int kInboundRetry = 256;
    // With at least kGatherFrom of our QoS 2 messages in flight, a wait on
    // the socket begins with a sleep this long: the server's acks gather
    // meanwhile and are read together.
    static constexpr auto kGather = std::chrono::microseconds(60);
    static constexpr size_t kGatherFrom = 8;

    struct Delivery {
        char* topic;
        int topic_len;
        ReceivedMessage* message;
    };

    int validate(const ConnectOptions& o) const;
    int open_session(const ConnectOptions& o, int protocol_level, bool& session_present);
    int await_connack(Clock::time_point deadline, bool& session_present);
    bool resend_in_flight(bool session_present);
    void close_link();
    // The held messages: take_held (under mu_) makes the calling thread
    // their writer, if no other thread writes them now; write_held writes
    // them, with the acks of the last read when with_acks.
    bool take_held();
    bool write_held(bool with_acks);
    // The caller's thread writes the held messages, after those that the
    // service thread writes now when after_service; false: the connection
    // is lost or the wait failed.
    bool send_held(std::unique_lock<std::mutex>& lock, bool after_service);
    bool write_acks();
    // A QoS 0 message, held as part of a stream when a service thread can
    // write it later.
    bool write_qos0(const iovec (&parts)[2]);
    // After a read: true when the acks it calls for wait for more (all of
    // them for messages received, and the batch not full).
    bool defer_inbound_acks();
    void owe_inbound_ack(PacketType type, uint16_t packet_id);
    void clear_acks();
    // The deferred ack of the service thread, once it is due: what is held
    // carries it, else a bare one goes; false when a write failed.
    bool ack_when_due();

    // Waits until the server sent something, the deadline, or the next
    // keep-alive duty, and handles it; false once the connection is lost.
    bool pump(Clock::time_point deadline);
    bool read_and_handle();
    // Moves the session on for one packet, under mu_; false: a protocol fault.
    bool handle(const Packet& p);
    bool handle_publish(const Packet& p);
    // Runs the callbacks for what one read brought, outside the lock.
    void deliver();
    bool on_service_thread() const;
    void gather(Clock::time_point until);
    bool keep_alive();
    Clock::time_point keep_alive_due() const;
    bool server_still_reading();
    void mark_lost();
    // Waits until the service thread wakes the callers, the deadline, or a
    // signal (false).
    bool wait_for_service(std::unique_lock<std::mutex>& lock, Clock::time_point deadline);
    void wake_callers(int count);
    // Waits until pred holds, the deadline passes, the connection is lost or
    // a signal ends the wait (interrupted_); the service thread or, without
    // one, this call does the network work meanwhile.
    template <class Pred>
    bool wait_until(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Pred pred);

    void start_service();
    void stop_service();
    void service_loop();

    Clock::duration stall_limit() const;
    void touch_sent();

    const ServerAddress address_;
    const std::string client_id_;

    void* context_ = nullptr;
    ConnectionLostCallback* on_lost_ = nullptr;
    MessageArrivedCallback* on_arrived_ = nullptr;
    DeliveryCompleteCallback* on_complete_ = nullptr;

    std::unique_ptr<Link> link_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> lost_{false};
    int keepalive_ = 0;
    int connect_timeout_ = 30;

    std::mutex mu_;               // guards the session state and the queue
    OutboundWindow window_;
    InboundQos2 inbound_;
    std::deque<Delivery> queue_;
    int waiters_ = 0;             // callers waiting for the service thread
    bool interrupted_ = false;    // a signal ended the last wait
    int taken_since_read_ = 0;
    uint16_t suback_id_ = 0;
    int suback_code_ = -1;
    bool awaiting_connack_ = false;
    int connack_code_ = -1;
    bool connack_session_present_ = false;
    std::atomic<bool> malformed_{false};
    // QoS 1/2 messages accepted while others were in flight. The service
    // thread writes them together when the next packet arrives, so that a
    // stream costs one write per batch instead of one per message.
    std::vector<Outbound*> unsent_;
    // Held messages being written: filled and emptied under mu_, read by
    // their writer alone meanwhile; not empty while a thread writes them.
    std::vector<Outbound*> flushing_;
    int flush_waiters_ = 0;           // QoS 0 publishes waiting for their writer
    int window_wait_qos_ = 0;         // the QoS of a publisher that waits for room, else 0
    std::vector<Delivery> arrived_;   // for the message-arrived callback
    std::vector<int> completed_;      // for the delivery-complete callback

    std::mutex publish_mu_;       // one publish or subscribe at a time
    std::vector<uint8_t> head_;   // PUBLISH header for QoS 0, reused
    std::vector<uint8_t> acks_;   // acks collected from one read, sent together
    int inbound_acks_ = 0;        // of them, those for messages received
    bool owes_pubrel_ = false;    // one for a message of ours, which goes at once
    Clock::time_point inbound_read_;  // the last read that brought messages, while their acks wait
    int inbound_batch_ = kInboundBatch;
    int inbound_since_shrunk_ = 0;
    int inbound_stalls_ = 0;      // delays in a row that ended a batch
    int inbound_stall_size_ = 0;  // of this many acks
    std::vector<iovec> batch_;    // the held messages' bytes and the acks, for their writer
    // Service thread: when its deferred ack is due, and the writes begun then.
    Clock::time_point ack_due_ = Clock::time_point::max();
    uint64_t ack_due_writes_ = 0;

    std::atomic<int64_t> last_sent_{0};
    std::atomic<int64_t> last_received_{0};
    std::atomic<int64_t> ping_sent_{0};  // 0: no PINGREQ outstanding
    std::atomic<uint64_t> ping_acked_{0};  // our bytes the server had acknowledged then

    std::thread service_;
    std::atomic<bool> stop_service_{false};
    int wake_fd_ = -1;            // stops the service thread
    int caller_wake_fd_ = -1;     // an ack, a message, a SUBACK or a loss arrived
};

}  // namespace mqtt
