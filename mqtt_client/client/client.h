// One client handle: the calls of the boundary, and the glue between the
// protocol engine, the write policy, the service and the link.
//
// Locks, taken in this order and never the other way round:
// - ops_mu_: one publish, subscribe, connect or disconnect at a time. Its
//   holder may use link_ without mu_: only a holder of both replaces it.
// - the link's write lock: one writer at a time.
// - mu_: the engine, link_, the reader role and the sleepers. Nobody waits
//   for the write lock while holding it, and nobody holds it across I/O.
// The reader role (see service.h) owns the link's reader and policy_.
#pragma once

#include "engine/engine.h"
#include "io/link.h"
#include "mqtt_client.h"
#include "engine/policy.h"
#include "engine/servers.h"
#include "client/service.h"
#include "store/store.h"

#include <atomic>
#include <mutex>

namespace mqtt {

class Client {
public:
    // With a store, the messages it kept go first on the first connection.
    Client(std::string server_uri, std::string client_id, const Tuning& tuning = Tuning{},
           std::unique_ptr<store::Store> store = nullptr, std::string store_report = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void set_callbacks(void* context, ConnectionLostCallback* lost, MessageArrivedCallback* arrived,
                       DeliveryCompleteCallback* complete);
    int connect(const ConnectOptions& options);
    // The next successful connect with a kept session (3.1.1) begins it
    // empty: see MQTTClient_setFreshStart.
    void set_fresh_start() { fresh_start_ = true; }
    int publish(const char* topic, int len, const void* payload, int qos, int retained, int* token);
    int subscribe(const char* filter, int qos);
    // Under MQTT 5, the retain handling of later subscribes (0, 1 or 2).
    int set_retain_handling(int handling);
    // level, when given, gets the protocol level the SUBSCRIBE went in.
    int subscribe_many(SubscribeFilter* filters, int count, int* level = nullptr);
    int receive(char** topic, int* topic_len, ReceivedMessage** message, unsigned long timeout_ms);
    // Handles what has arrived without waiting; only for a client that has
    // no service thread.
    void poll_now();
    // Acks that wait for the caller (before a connect), and the release of
    // the oldest messages handed out.
    void hold_acks(bool on);
    int release(int count);
    int drain(int timeout_ms);
    int pending();
    // Drop: the caller ends the session, under MQTT 5 by the DISCONNECT,
    // under 3.1.1 by a clean connect of its own; the acks of this connection
    // need not reach the server then.
    enum class Session { Keep, Drop };
    int disconnect(int timeout_ms, Session session = Session::Keep);
    bool connected() const { return connected_ && !lost_; }
    void cap_in_flight(int most);
    int quirks();
    // MQTT 5: properties of later connects and publishes, refused messages,
    // the server's DISCONNECT.
    int set_connect_properties(const ConnectProperties& p);
    int set_publish_properties(const PublishProperties& p);
    int take_refusals(int& last_reason);
    // Stays as it is until the next connect.
    const std::optional<Goodbye>& goodbye();
    // Of the last successful connect: the server's URI (valid until the
    // next connect), the protocol level spoken, whether a session was kept.
    const char* server_uri() const { return servers_.uri_in_use().c_str(); }
    int protocol_level() const { return protocol_level_; }
    bool session_present();
    // What opening the store found, or what the latest damage met while
    // the queue drained cost: one line, or empty.
    const char* store_report();
    // The servers the last connect tried and failed on, in order.
    int connect_failures(const ConnectFailure** failures);
    // The queue beyond the window, in the store (queue.cpp).
    int enqueue(const char* topic, int len, const void* payload, int qos, int retained);
    int enqueue_many(int count, const QueuedMessage* messages, const QueuedMessage* unfinished);
    int set_queue_limit(long long bytes);
    long long queued(long long* bytes) const;
    long long queue_lost() const;
    int sync_store();

private:
    enum class Wait { Done, Expired, Lost, Interrupted };

    // ---- client.cpp: connecting and disconnecting
    int validate(const ConnectOptions& o) const;
    // One server, falling back to MQTT 3.1 when asked to; why gets what a
    // failure found out beyond its status.
    int connect_to(const ServerAddress& server, const ConnectOptions& o, OpenDetail& why);
    int open_session(const ServerAddress& server, const ConnectOptions& o, int protocol_level, OpenDetail& why);
    // The server held a stale session: a clean connect drops it, and the
    // kept one begins anew.
    int start_over(const ServerAddress& server, const ConnectOptions& o, OpenDetail& why);
    bool stale();
    int await_connack(Clock::time_point deadline);
    int resend(Clock::time_point deadline);
    // The store's messages into the window, for the resend of the first
    // connection whose CONNACK came.
    void restore_stored();
    void publish_unrestored();
    // What the engine says the store must learn; an R mark is synced
    // before its PUBREL may go.
    void update_store(const Engine::StoreEvents& events);
    void update_store();
    // Ends the link, once its reader, if any, has let go of it.
    void close_link(Lock& lock);
    // The service thread's loop, and its reader role around the callbacks.
    void serve(const Service::Control& control);
    void take_role();
    void give_role();
    // Runs the callbacks for what arrived; false when one of them destroyed
    // the client.
    bool run_callbacks(const Service::Control& control);

    // ---- connect_failures.cpp: why each server failed, for the caller
    void note_failure(const ServerAddress& server, int status, const OpenDetail& why);

    // ---- client_calls.cpp: publishing, subscribing, receiving
    // What publish and enqueue refuse before anything else: MQTT_OK or the status.
    static int check_message(const char* topic, int len, const void* payload, int qos);
    int publish_qos0(std::string_view topic, Bytes payload, bool retain);
    int publish_acked(std::string_view topic, Bytes payload, int qos, bool retain, int* token);
    // The held QoS 1/2 messages, written by the publisher; false when the
    // write failed.
    bool write_held();
    // Waits until done() holds, the deadline, a lost connection, or a
    // signal; the service thread or, without one, this call does the network
    // work meanwhile. A wait that has expired still looks at the socket once.
    template <class Done>
    Wait wait_for(Lock& lock, Clock::time_point deadline, Done done);

    // ---- queue.cpp: the oldest queued messages into the window while it
    // has room, held for the next write; true when it took any. The reader's.
    bool feed_queue();
    // What a queued message carries besides its payload: the handle's
    // MQTT 5 properties of the moment.
    std::vector<uint8_t> queued_properties();

    // ---- pump.cpp: the reader's round
    // Waits for the socket, the deadline or the next duty, reads and handles
    // what came, and writes what is due; false once the connection is lost.
    bool pump(Clock::time_point deadline);
    bool read_and_handle();
    // Acks the caller released since the last round go now: nothing else
    // may come before them.
    bool write_released();
    // What the policy says goes now (the reader's acks, held messages),
    // within the limit.
    bool write_due(WriteStep step, WriteLimit limit);
    WriteFacts facts(const Lock&) const;
    bool keep_alive();
    // A PINGREQ for the TCP ack it carries, unless one is out already.
    void nudge();
    bool server_still_reading();
    // A fault of the server's ends the connection: under 5 with a DISCONNECT that says why.
    void say_goodbye(uint8_t reason_code);
    void mark_lost();
    WriteLimit stall_limit() const;
    // Reading pauses while receive has this many messages to take.
    bool queue_full(const Lock&) const;
    // The policy found the acks beyond our TCP ack's reach: the window
    // slides, and a publisher that waits for room goes on.
    void slide_window(Lock& lock);

    const std::string client_id_;
    const Tuning tuning_;
    // Its own lock, taken after all the others.
    const std::unique_ptr<store::Store> store_;
    const std::string store_report_;
    std::mutex lost_report_mu_;
    std::string lost_report_;  // handed out by store_report()

    void* context_ = nullptr;
    ConnectionLostCallback* on_lost_ = nullptr;
    MessageArrivedCallback* on_arrived_ = nullptr;
    DeliveryCompleteCallback* on_complete_ = nullptr;

    std::mutex ops_mu_;
    // Under ops_mu_:
    ServerRing servers_;
    std::vector<uint8_t> head_;    // the PUBLISH header of QoS 0, reused
    int protocol_level_ = 4;
    uint8_t retain_handling_ = 0;
    std::vector<store::StoredMessage> unrestored_;  // found no slot of their own
    struct Failure {
        std::string server;
        std::string cause;
    };
    std::vector<Failure> failure_texts_;     // what failures_ points into
    std::vector<ConnectFailure> failures_;
    struct {
        long session_expiry = 0;
        std::vector<uint8_t> block;  // the CONNECT's properties under 5
    } connect_props_;

    std::mutex mu_;
    Engine engine_;
    Service service_;
    std::unique_ptr<Link> link_;
    int window_wait_qos_ = 0;      // the QoS of a publisher that waits for room, else 0
    // The queue's, when it found the window full: it goes on, as a
    // publisher that waited does, once there is room for a batch.
    int queue_wait_qos_ = 0;
    // Of a publisher or of the queue, the QoS that waits for room, else 0.
    int waiting_qos() const { return window_wait_qos_ ? window_wait_qos_ : queue_wait_qos_; }
    bool draining_ = false;        // a caller waits for the last acks: nothing of ours follows
    int taken_since_read_ = 0;

    std::atomic<bool> connected_{false};
    std::atomic<bool> lost_{false};
    std::atomic<bool> rotate_{false};  // a connection was lost: the next round begins after its server
    bool fresh_start_ = false;  // under the one-operation lock
    std::atomic<bool> malformed_{false};
    int keepalive_ = 0;
    int connect_timeout_ = 30;

    // The reader's own.
    WritePolicy policy_;
    std::vector<uint8_t> acks_out_;  // acks being written
    Engine::StoreEvents store_events_;
    uint64_t acked_at_ping_ = 0;     // our bytes the server had acknowledged then
    // When the window was last empty: every ack after it is of a message
    // written later, so it comes a round trip after it at the least.
    Clock::time_point emptied_{};
};

template <class Done>
Client::Wait Client::wait_for(Lock& lock, Clock::time_point deadline, Done done)
{
    for (;;) {
        if (done())
            return Wait::Done;
        if (lost_ || !link_)
            return Wait::Lost;
        bool expired = Clock::now() >= deadline;
        if (service_.may_read(lock)) {
            service_.begin_read(lock);
            lock.unlock();
            pump(std::min(deadline, Clock::now() + tuning_.longest_sleep));
            lock.lock();
            service_.end_read(lock);
            if (expired)
                return done() ? Wait::Done : Wait::Expired;
        } else {
            if (expired)
                return Wait::Expired;
            if (!service_.sleep(lock, deadline))
                return Wait::Interrupted;
        }
    }
}

}  // namespace mqtt
