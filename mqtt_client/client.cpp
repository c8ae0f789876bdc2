#include "client.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

namespace mqtt {

namespace {

// Messages in flight without the one-in-flight flag. A default mosquitto
// takes any number of QoS 1 messages, and 64 keep a stream going while the
// acks travel (more only cost more to look up); it takes at most 20 QoS 2
// messages in flight from one client and silently drops the rest, so no
// more go out.
constexpr size_t kWindow = 64;
constexpr size_t kQos2Window = 20;
// How many queued messages receive hands out between two looks at the socket.
constexpr int kReadEvery = 4;

Clock::time_point from_count(int64_t count)
{
    return Clock::time_point(Clock::duration(count));
}

// Keep-alive times, in Clock's units and from its epoch. They need a few
// milliseconds at most, and are taken on every publish: the coarse clock
// costs a quarter of the precise one.
int64_t now_count()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                       std::chrono::nanoseconds(t.tv_nsec))
        .count();
}

int poll_ms(Clock::time_point until)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

// poll to a time point, finer than a millisecond: the deferred acks wait less.
int poll_until(pollfd* fds, nfds_t count, Clock::time_point until)
{
    auto left = std::clamp<Clock::duration>(until - Clock::now(), Clock::duration::zero(), std::chrono::hours(1));
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec ts{static_cast<time_t>(seconds.count()),
                static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
    return ::ppoll(fds, count, &ts, nullptr);
}

bool valid_string(const char* s, int& status)
{
    if (!s)
        return true;
    size_t n = std::strlen(s);
    if (n > 65535)
        status = MQTT_ERR_STRING_LENGTH;
    else if (!valid_utf8({s, n}))
        status = MQTT_ERR_BAD_UTF8;
    return status == MQTT_OK;
}

}  // namespace

namespace {
// The client whose service thread this is, if any.
thread_local const Client* serving = nullptr;
}  // namespace

bool Client::on_service_thread() const
{
    return serving == this;
}

Client::Client(ServerAddress address, std::string client_id)
    : address_(std::move(address)), client_id_(std::move(client_id)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      caller_wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE))
{
}

Client::~Client()
{
    stop_service();
    close_link();
    for (Delivery& d : queue_) {
        std::free(d.topic);
        std::free(d.message);
    }
    for (int fd : {wake_fd_, caller_wake_fd_})
        if (fd >= 0)
            ::close(fd);
}

void Client::set_callbacks(void* context, ConnectionLostCallback* lost,
                           MessageArrivedCallback* arrived, DeliveryCompleteCallback* complete)
{
    context_ = context;
    on_lost_ = lost;
    on_arrived_ = arrived;
    on_complete_ = complete;
}

int Client::validate(const ConnectOptions& o) const
{
    if (std::memcmp(o.tag, "MQTC", 4) != 0 || o.version < 0 || o.version > 8 || o.will)
        return MQTT_ERR_BAD_STRUCT;
    if (address_.tls && o.tls && std::memcmp(o.tls->tag, "MQTS", 4) != 0)
        return MQTT_ERR_BAD_STRUCT;
    if (o.keepalive_interval < 0 || o.keepalive_interval > 65535)
        return MQTT_ERR_BAD_KEEPALIVE;
    if (o.protocol_version != 0 && o.protocol_version != 3 && o.protocol_version != 4)
        return MQTT_ERR_BAD_STRUCT;
    if (o.binary_password_len < 0 || o.binary_password_len > 65535 ||
        (o.binary_password_len > 0 && !o.binary_password))
        return MQTT_ERR_BAD_STRUCT;
    int status = MQTT_OK;
    if (!valid_string(client_id_.c_str(), status) || !valid_string(o.username, status))
        return status;
    if (!o.binary_password_len && o.password && std::strlen(o.password) > 65535)
        return MQTT_ERR_STRING_LENGTH;
    return MQTT_OK;
}

int Client::connect(const ConnectOptions& o)
{
    int status = validate(o);
    if (status != MQTT_OK)
        return status;
    std::lock_guard publishing(publish_mu_);
    stop_service();
    close_link();
    connected_ = false;
    keepalive_ = o.keepalive_interval;
    connect_timeout_ = o.connect_timeout > 0 ? o.connect_timeout : 30;
    {
        std::lock_guard lock(mu_);
        window_.set_limits(o.one_in_flight ? 1 : kWindow, o.one_in_flight ? 1 : kQos2Window);
    }
    bool session_present = false;
    status = open_session(o, o.protocol_version == 3 ? 3 : 4, session_present);
    if (status == MQTT_REFUSED_PROTOCOL && o.protocol_version == 0) {
        close_link();
        status = open_session(o, 3, session_present);
    }
    if (status == MQTT_OK && !resend_in_flight(session_present))
        status = MQTT_ERR_CONNECT;
    if (status != MQTT_OK) {
        close_link();
        return status;
    }
    connected_ = true;
    if (on_lost_ || on_arrived_ || on_complete_)
        start_service();
    return MQTT_OK;
}

int Client::open_session(const ConnectOptions& o, int protocol_level, bool& session_present)
{
    auto transport = address_.tls ? make_tls_transport(o.tls) : make_tcp_transport();
    if (!transport)
        return MQTT_ERR_TLS_UNSUPPORTED;
    auto deadline = Clock::now() + std::chrono::seconds(connect_timeout_);
    int status = transport->open(address_.host, address_.port, deadline);
    if (status != MQTT_OK)
        return status;
    link_ = std::make_unique<Link>(std::move(transport));
    lost_ = false;
    malformed_ = false;
    ping_sent_ = 0;
    ack_due_ = Clock::time_point::max();
    clear_acks();  // owed on the connection that is gone
    last_received_ = now_count();

    ConnectFields f;
    f.client_id = client_id_;
    f.protocol_level = static_cast<uint8_t>(protocol_level);
    f.clean_session = o.clean_session != 0;
    f.keepalive = static_cast<uint16_t>(o.keepalive_interval);
    // A password needs a user name on the wire: an empty one goes with it.
    f.has_username = o.username || o.password || o.binary_password_len > 0;
    f.username = o.username ? o.username : "";
    f.has_password = o.password || o.binary_password_len > 0;
    if (o.binary_password_len > 0)
        f.password = {static_cast<const char*>(o.binary_password), size_t(o.binary_password_len)};
    else if (o.password)
        f.password = o.password;
    std::vector<uint8_t> bytes;
    encode_connect(bytes, f);
    if (!link_->write_all(bytes, deadline - Clock::now()))
        return MQTT_ERR_CONNECT;
    touch_sent();
    return await_connack(deadline, session_present);
}

int Client::await_connack(Clock::time_point deadline, bool& session_present)
{
    std::unique_lock lock(mu_);
    connack_code_ = -1;
    awaiting_connack_ = true;
    bool answered = wait_until(lock, deadline, [&] { return connack_code_ >= 0; });
    awaiting_connack_ = false;
    if (!answered)
        return malformed_ ? MQTT_ERR_PROTOCOL : lost_ ? MQTT_ERR_CONNECT : MQTT_ERR_TIMEOUT;
    session_present = connack_session_present_;
    if (connack_code_ > 5)
        return MQTT_ERR_PROTOCOL;
    if (!session_present)
        inbound_.clear();
    return connack_code_;
}

bool Client::resend_in_flight(bool session_present)
{
    std::lock_guard lock(mu_);
    std::vector<uint8_t> pubrel;
    std::vector<Outbound*> never_sent;
    never_sent.swap(unsent_);
    for (Outbound* s : window_.in_order()) {
        bool ok;
        if (s->stage == Outbound::Stage::AwaitPubcomp && session_present) {
            pubrel.clear();
            encode_ack(pubrel, PacketType::Pubrel, s->id);
            ok = link_->write_all(pubrel, stall_limit());
        } else {
            // Without the old session the server never saw the handshake
            // through: the whole message goes again.
            if (s->stage == Outbound::Stage::AwaitPubcomp)
                s->stage = Outbound::Stage::AwaitPubrec;
            if (std::find(never_sent.begin(), never_sent.end(), s) == never_sent.end())
                s->packet[0] |= 0x08;  // DUP
            ok = link_->write_all(s->packet, stall_limit());
        }
        if (!ok)
            return false;
    }
    touch_sent();
    return true;
}

void Client::close_link()
{
    link_.reset();
}

Clock::duration Client::stall_limit() const
{
    if (keepalive_ == 0)
        return Clock::duration::zero();
    return std::chrono::milliseconds(int64_t(keepalive_) * 1500);
}

void Client::touch_sent()
{
    last_sent_ = now_count();
}

void Client::mark_lost()
{
    if (lost_.exchange(true))
        return;
    if (link_)
        link_->transport().shutdown();
    int waiting;
    {
        std::lock_guard lock(mu_);
        waiting = waiters_;
    }
    wake_callers(waiting);
}

void Client::wake_callers(int count)
{
    if (count <= 0)
        return;
    // One token per caller waiting now; a token left by a caller that timed
    // out meanwhile costs a later wait one needless look at its condition.
    uint64_t tokens = static_cast<uint64_t>(count);
    [[maybe_unused]] ssize_t w = ::write(caller_wake_fd_, &tokens, sizeof tokens);
}

bool Client::wait_for_service(std::unique_lock<std::mutex>& lock, Clock::time_point deadline)
{
    // Not a condition variable: a signal must be able to end this wait, so
    // that a caller blocked on a full window still sees its stop request.
    ++waiters_;
    lock.unlock();
    pollfd p{caller_wake_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, poll_ms(std::min(deadline, Clock::now() + kLongWait)));
    bool interrupted = r < 0 && errno == EINTR;
    if (r > 0) {
        uint64_t token;
        [[maybe_unused]] ssize_t n = ::read(caller_wake_fd_, &token, sizeof token);
    }
    lock.lock();
    --waiters_;
    return !interrupted;
}

template <class Pred>
bool Client::wait_until(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Pred pred)
{
    interrupted_ = false;
    while (!pred()) {
        if (lost_ || !link_)
            return false;
        bool expired = Clock::now() >= deadline;
        if (service_.joinable()) {
            if (expired)
                return false;
            if (!wait_for_service(lock, deadline)) {
                interrupted_ = true;
                return false;
            }
        } else {
            // Without a service thread even a zero wait looks at the socket once.
            lock.unlock();
            pump(deadline);
            lock.lock();
            if (expired)
                return pred();
        }
    }
    return true;
}

Clock::time_point Client::keep_alive_due() const
{
    if (keepalive_ == 0)
        return Clock::now() + kLongWait;
    auto k = std::chrono::milliseconds(int64_t(keepalive_) * 1000);
    if (int64_t sent = ping_sent_)
        return from_count(sent) + k / 2;
    return std::min(from_count(last_sent_), from_count(last_received_)) + k;
}

bool Client::server_still_reading()
{
    // A PINGREQ queued behind our own stream is answered only once the
    // server has read all that went before it. While it keeps taking in
    // those bytes it is alive, though slower than we write.
    Transport::SendProgress now = link_->transport().send_progress();
    bool moved = now.queued > 0 && now.acked != ping_acked_;
    ping_acked_ = now.acked;
    return moved;
}

bool Client::keep_alive()
{
    if (keepalive_ == 0 || lost_)
        return !lost_;
    auto now = Clock::now();
    if (now < keep_alive_due())
        return true;
    if (ping_sent_) {
        if (!server_still_reading()) {
            mark_lost();  // no PINGRESP in time
            return false;
        }
        ping_sent_ = now_count();  // its answer may take as long again
        return true;
    }
    std::vector<uint8_t> ping;
    encode_pingreq(ping);
    // The service thread must not wait behind a writer: when one is busy the
    // ping is tried again on the next pass, and a writer that cannot move
    // gives up by itself after the stall limit.
    bool sent = on_service_thread() ? link_->try_write_all(ping, stall_limit())
                                    : link_->write_all(ping, stall_limit());
    if (sent) {
        ping_sent_ = now_count();
        ping_acked_ = link_->transport().send_progress().acked;
        touch_sent();
    } else if (!on_service_thread()) {
        mark_lost();
        return false;
    }
    return true;
}

bool Client::pump(Clock::time_point deadline)
{
    if (lost_ || !link_)
        return false;
    auto until = std::min({deadline, keep_alive_due(), ack_due_});
    auto held = link_->held_since();
    if (held != Clock::time_point::max())
        until = std::min(until, held + kHoldDelay);
    bool readable = link_->pending();
    if (!readable) {
        gather(until);
        Transport& t = link_->transport();
        pollfd fds[2] = {{t.fd(), t.wants(), 0}, {wake_fd_, POLLIN, 0}};
        nfds_t count = on_service_thread() ? 2 : 1;
        int r = poll_until(fds, count, until);
        if (r > 0 && count == 2 && (fds[1].revents & POLLIN)) {
            if (stop_service_)
                return true;
            uint64_t nudges;  // held bytes to look after
            [[maybe_unused]] ssize_t n = ::read(wake_fd_, &nudges, sizeof nudges);
        }
        readable = r > 0 && fds[0].revents != 0;
    }
    if (readable && !read_and_handle())
        return false;
    if (!link_->flush_held(kHoldDelay, stall_limit()) || !ack_when_due()) {
        mark_lost();
        return false;
    }
    return keep_alive();
}

void Client::gather(Clock::time_point until)
{
    // The server writes an ack for each of our messages. While we wait on
    // the socket, each of those writes must wake us, and on a stream that
    // costs the server a wake-up per message, and us as well. Asleep
    // instead, we are not there to be woken, and then read them all at
    // once. Only at QoS 2: a QoS 1 stream that fast keeps a default
    // mosquitto so busy that the queue of a subscriber that falls behind
    // for a moment never shrinks again, and the broker drops from it.
    size_t in_flight;
    {
        std::lock_guard lock(mu_);
        in_flight = window_.qos2_count();
    }
    if (in_flight >= kGatherFrom && Clock::now() + kGather < until)
        std::this_thread::sleep_for(kGather);
}

bool Client::read_and_handle()
{
    ssize_t n = link_->fill();
    if (n < 0) {
        mark_lost();
        return false;
    }
    if (n == 0)
        return true;
    last_received_ = now_count();
    bool bad = false;
    int waiting = 0;
    bool awaiting_acks = false;
    bool took_held = false;
    bool publisher_may_write = false;
    {
        std::lock_guard lock(mu_);
        Packet p;
        for (;;) {
            Decode d = link_->next(p);
            if (d == Decode::Incomplete)
                break;
            if (d == Decode::Malformed || !handle(p)) {
                bad = true;
                break;
            }
        }
        bool room = window_.count() <= window_.low_water(window_wait_qos_);
        // Wake the waiting callers only when what they may wait for is there.
        if (room || !queue_.empty() ||
            (suback_id_ != 0 && suback_code_ >= 0))
            waiting = waiters_;
        awaiting_acks = window_.count() > 0;
        took_held = take_held();
        // A publisher that gets room now, or that is not waiting for any,
        // may well have a batch to write soon.
        publisher_may_write = !window_wait_qos_ || room;
    }
    // A server that leaves Nagle on holds its next small ack until ours
    // arrives. A stream of messages towards us is better left to the delayed
    // ack, which lets the server send them in fewer, larger segments; and
    // what we write carries the ack.
    bool writes = took_held || (!acks_.empty() && !defer_inbound_acks());
    if (awaiting_acks && !writes) {
        if (on_service_thread() && publisher_may_write) {
            if (ack_due_ == Clock::time_point::max())
                ack_due_ = Clock::now() + kAckDelay;
            ack_due_writes_ = link_->writes_begun();
        } else {
            link_->transport().ack_now();
        }
    }
    wake_callers(waiting);
    if (writes) {
        ack_due_ = Clock::time_point::max();
        if (took_held ? !write_held(true) : !write_acks())
            bad = true;
    }
    deliver();
    if (bad) {
        malformed_ = true;
        mark_lost();
        return false;
    }
    return true;
}

bool Client::write_qos0(const iovec (&parts)[2])
{
    // Without a service thread nothing would write what is held.
    if (!service_.joinable())
        return link_->write_all(parts, 2, stall_limit());
    bool started = false;
    bool sent = link_->write_or_hold(parts, 2, stall_limit(), started);
    if (started) {
        // The service thread may be asleep until its next duty: it writes
        // the batch if no publish follows.
        uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
    }
    return sent;
}

bool Client::send_held(std::unique_lock<std::mutex>& lock, bool after_service)
{
    if (after_service && !flushing_.empty()) {
        ++flush_waiters_;
        bool ok = wait_until(lock, Clock::now() + kLongWait, [&] { return flushing_.empty(); });
        --flush_waiters_;
        if (!ok)
            return false;
    }
    if (!take_held())
        return true;
    lock.unlock();
    bool sent = write_held(false);
    if (!sent)
        mark_lost();
    lock.lock();
    return sent;
}

bool Client::handle(const Packet& p)
{
    if (awaiting_connack_ != (p.type == PacketType::Connack))
        return false;  // CONNACK first and only then
    switch (p.type) {
    case PacketType::Connack:
        connack_code_ = p.return_code;
        connack_session_present_ = p.session_present;
        awaiting_connack_ = false;
        return true;
    case PacketType::Publish:
        return handle_publish(p);
    case PacketType::Puback:
        if (window_.on_puback(p.packet_id) == OutboundWindow::Ack::Done && on_complete_)
            completed_.push_back(p.packet_id);
        return true;
    case PacketType::Pubrec:
        window_.on_pubrec(p.packet_id);
        encode_ack(acks_, PacketType::Pubrel, p.packet_id);
        owes_pubrel_ = true;
        return true;
    case PacketType::Pubcomp:
        if (window_.on_pubcomp(p.packet_id) == OutboundWindow::Ack::Done && on_complete_)
            completed_.push_back(p.packet_id);
        return true;
    case PacketType::Pubrel:
        inbound_.release(p.packet_id);
        owe_inbound_ack(PacketType::Pubcomp, p.packet_id);
        return true;
    case PacketType::Suback:
        if (p.packet_id == suback_id_ && !p.payload.empty())
            suback_code_ = p.payload[0];
        return true;
    case PacketType::Pingresp:
        ping_sent_ = 0;
        return true;
    case PacketType::Unsuback:
        return true;
    default:
        return false;
    }
}

bool Client::handle_publish(const Packet& p)
{
    if (p.qos == 2 && !inbound_.first_time(p.packet_id)) {
        owe_inbound_ack(PacketType::Pubrec, p.packet_id);  // a resend: answer, do not deliver
        return true;
    }
    // One block for the record and its payload, one for the topic, so that
    // the caller frees them as the interface says.
    auto* m = static_cast<ReceivedMessage*>(std::malloc(sizeof(ReceivedMessage) + p.payload.size()));
    auto* topic = static_cast<char*>(std::malloc(p.topic.size() + 1));
    if (!m || !topic) {
        std::free(m);
        std::free(topic);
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
    Delivery d{topic, static_cast<int>(p.topic.size()), m};
    if (on_arrived_)
        arrived_.push_back(d);
    else
        queue_.push_back(d);
    if (p.qos == 1)
        owe_inbound_ack(PacketType::Puback, p.packet_id);
    else if (p.qos == 2)
        owe_inbound_ack(PacketType::Pubrec, p.packet_id);
    return true;
}

void Client::deliver()
{
    for (Delivery& d : arrived_) {
        on_arrived_(context_, d.topic, d.topic_len, d.message);
        std::free(d.topic);
        std::free(d.message);
    }
    arrived_.clear();
    for (int token : completed_)
        on_complete_(context_, token);
    completed_.clear();
}

int Client::publish(const char* topic, int len, const void* payload, int qos, int retained, int* token)
{
    if (!topic || (len > 0 && !payload))
        return MQTT_ERR_NULL;
    if (qos < 0 || qos > 2)
        return MQTT_ERR_BAD_QOS;
    if (int status = MQTTClient_checkTopic(topic); status != MQTT_OK)
        return status;
    size_t topic_len = std::strlen(topic);
    if (len < 0 || size_t(len) > max_publish_payload(topic_len, qos))
        return MQTT_ERR_PAYLOAD_SIZE;
    std::lock_guard publishing(publish_mu_);
    if (!connected())
        return MQTT_ERR_NOT_CONNECTED;
    if (qos == 0) {
        if (service_.joinable()) {
            // It must not overtake the held messages.
            std::unique_lock lock(mu_);
            if (!send_held(lock, true))
                return interrupted_ ? MQTT_ERR_INTERRUPTED : MQTT_ERR_NOT_CONNECTED;
        }
        head_.clear();
        encode_publish_head(head_, {topic, topic_len}, 0, retained != 0, false, 0, size_t(len));
        iovec parts[2] = {{head_.data(), head_.size()}, {const_cast<void*>(payload), size_t(len)}};
        if (!write_qos0(parts)) {
            mark_lost();
            return MQTT_ERR_NOT_CONNECTED;
        }
        touch_sent();
        return MQTT_OK;
    }
    std::unique_lock lock(mu_);
    if (window_.full(qos)) {
        // The whole window goes on its way before the wait, also to a
        // server that acks nothing.
        if (!send_held(lock, false))
            return MQTT_ERR_NOT_CONNECTED;
        window_wait_qos_ = qos;
        bool room = wait_until(lock, Clock::now() + kLongWait,
                               [&] { return window_.count() <= window_.low_water(qos); });
        window_wait_qos_ = 0;
        if (!room)
            return interrupted_ ? MQTT_ERR_INTERRUPTED : MQTT_ERR_NOT_CONNECTED;
    }
    if (!connected())
        return MQTT_ERR_NOT_CONNECTED;
    Outbound* slot = window_.acquire(qos);
    uint64_t seq = slot->seq;
    uint16_t id = slot->id;
    encode_publish_head(slot->packet, {topic, topic_len}, qos, retained != 0, false, id, size_t(len));
    const auto* bytes = static_cast<const uint8_t*>(payload);
    slot->packet.insert(slot->packet.end(), bytes, bytes + len);
    // Behind a message in flight this one waits for that message's ack,
    // which wakes the service thread anyway; alone it goes at once.
    if (service_.joinable() && window_.count() > 1) {
        unsent_.push_back(slot);
        if (token)
            *token = id;
        return MQTT_OK;
    }
    lock.unlock();
    // Only this thread changes the slot's bytes; an ack that frees it meanwhile
    // touches its stage alone.
    if (!link_->write_all(slot->packet, stall_limit())) {
        lock.lock();
        // Never sent whole, so never seen by the server: the caller retries it.
        if (slot->seq == seq && slot->stage != Outbound::Stage::Free)
            window_.release(slot);
        lock.unlock();
        mark_lost();
        return MQTT_ERR_NOT_CONNECTED;
    }
    touch_sent();
    if (token)
        *token = id;
    return MQTT_OK;
}

int Client::subscribe(const char* filter, int qos)
{
    if (!filter)
        return MQTT_ERR_NULL;
    if (qos < 0 || qos > 2)
        return MQTT_ERR_BAD_QOS;
    size_t n = std::strlen(filter);
    if (n > 65535)
        return MQTT_ERR_STRING_LENGTH;
    if (!valid_utf8({filter, n}))
        return MQTT_ERR_BAD_UTF8;
    if (!valid_topic_filter({filter, n}))
        return MQTT_ERR_BAD_FILTER;
    std::lock_guard publishing(publish_mu_);
    if (!connected())
        return MQTT_ERR_NOT_CONNECTED;
    std::unique_lock lock(mu_);
    uint16_t id = window_.spare_id();
    suback_id_ = id;
    suback_code_ = -1;
    lock.unlock();
    std::vector<uint8_t> bytes;
    encode_subscribe(bytes, id, {filter, n}, qos);
    if (!link_->write_all(bytes, stall_limit())) {
        mark_lost();
        return MQTT_ERR_NOT_CONNECTED;
    }
    touch_sent();
    lock.lock();
    bool answered = wait_until(lock, Clock::now() + std::chrono::seconds(connect_timeout_),
                               [&] { return suback_code_ >= 0; });
    suback_id_ = 0;
    if (!answered)
        return lost_ ? MQTT_ERR_NOT_CONNECTED : MQTT_ERR_TIMEOUT;
    return suback_code_ == 0x80 ? MQTT_ERR_SUB_REFUSED : MQTT_OK;
}

int Client::receive(char** topic, int* topic_len, ReceivedMessage** message, unsigned long timeout_ms)
{
    if (!topic || !message)
        return MQTT_ERR_NULL;
    *topic = nullptr;
    *message = nullptr;
    std::unique_lock lock(mu_);
    if (!queue_.empty() && inbound_.pending() > 0 && !service_.joinable() && connected() &&
        ++taken_since_read_ >= kReadEvery) {
        // While the caller works through a batch the server waits for the
        // PUBCOMPs of the QoS 2 messages it released: answer them now and
        // then, not only once the batch is done.
        taken_since_read_ = 0;
        lock.unlock();
        pump(Clock::now());
        lock.lock();
    }
    if (queue_.empty()) {
        taken_since_read_ = 0;
        if (!connected())
            return MQTT_ERR_NOT_CONNECTED;
        auto wait = std::min<unsigned long>(timeout_ms, 3600UL * 1000);
        wait_until(lock, Clock::now() + std::chrono::milliseconds(wait), [&] { return !queue_.empty(); });
    }
    if (queue_.empty())
        return connected() ? MQTT_OK : MQTT_ERR_NOT_CONNECTED;
    Delivery d = queue_.front();
    queue_.pop_front();
    *topic = d.topic;
    if (topic_len)
        *topic_len = d.topic_len;
    *message = d.message;
    return MQTT_OK;
}

void Client::poll_now()
{
    if (service_.joinable() || !connected())
        return;
    pump(Clock::now());
}

int Client::drain(int timeout_ms)
{
    std::unique_lock lock(mu_);
    wait_until(lock, Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0)),
               [&] { return window_.count() == 0; });
    return static_cast<int>(window_.count());
}

int Client::disconnect(int timeout_ms)
{
    if (!connected_) {
        stop_service();
        close_link();
        return MQTT_ERR_NOT_CONNECTED;
    }
    if (timeout_ms > 0)
        drain(timeout_ms);
    std::lock_guard publishing(publish_mu_);
    stop_service();
    if (!lost_) {
        {
            // The held messages first: the server may still take them.
            std::unique_lock lock(mu_);
            send_held(lock, false);
        }
        if (!acks_.empty())
            write_acks();
        std::vector<uint8_t> bytes;
        encode_disconnect(bytes);
        link_->write_all(bytes, std::chrono::seconds(1));
    }
    close_link();
    connected_ = false;
    return MQTT_OK;
}

void Client::start_service()
{
    // The service thread takes no signal, so that SIGINT and SIGTERM reach
    // the caller's thread and interrupt what it waits for.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    stop_service_ = false;
    service_ = std::thread([this] { service_loop(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void Client::stop_service()
{
    if (!service_.joinable())
        return;
    stop_service_ = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
    service_.join();
    uint64_t drained;
    [[maybe_unused]] ssize_t r = ::read(wake_fd_, &drained, sizeof drained);
    stop_service_ = false;
}

void Client::service_loop()
{
    serving = this;
    // Its waits are short and timed (a gather, a held batch, a deferred
    // ack): the default slack of 50 us would make each of them much longer.
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    while (!stop_service_) {
        if (!pump(Clock::now() + kLongWait)) {
            if (on_lost_ && !stop_service_)
                on_lost_(context_, nullptr);
            return;
        }
    }
}

}  // namespace mqtt
