// The reader's round: wait for the socket or the next duty, read and hand
// what came to the engine, let the write policy say what goes now, and keep
// the connection alive.
#include "client/client.h"

#include <algorithm>
#include <poll.h>
#include <thread>

namespace mqtt {

namespace {

// poll to a time point, finer than a millisecond: the deferred acks wait less.
int poll_until(pollfd* fds, nfds_t count, Clock::time_point until)
{
    auto left = std::clamp<Clock::duration>(until - Clock::now(), Clock::duration::zero(), std::chrono::hours(1));
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec ts{static_cast<time_t>(seconds.count()),
                static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
    return ::ppoll(fds, count, &ts, nullptr);
}

}  // namespace

bool Client::pump(Clock::time_point deadline)
{
    if (lost_ || !link_ || !write_released())
        return false;
    Link& link = *link_;
    Clock::time_point until;
    Clock::time_point keep_alive_due;
    bool paused;
    ReadFacts reading{.last_read = link.last_read(), .last_read_bytes = link.last_read_bytes()};
    {
        Lock lock(mu_);
        keep_alive_due = engine_.keep_alive_due(link.last_write(), link.last_read());
        paused = queue_full(lock);
        reading.in_flight = engine_.in_flight();
        reading.qos2_in_flight = engine_.qos2_in_flight();
        // A publisher began to wait after the last read: the acks it waits
        // for are looked after as if that read had found it waiting.
        if (waiting_qos() == 1 && !engine_.room_for(1) && !engine_.window_slides())
            policy_.expect_acks(reading.in_flight, Clock::now(), link.writes_begun());
    }
    reading.deferred = policy_.due() != Clock::time_point::max();
    reading.gathering = policy_.gathering();
    until = std::min({deadline, keep_alive_due, policy_.due()});
    const auto mind_batch = [&] {
        if (Clock::time_point batch = link.batch_since(); batch != Clock::time_point::max())
            until = std::min(until, batch + tuning_.batch_delay);
    };
    mind_batch();
    if (service_.on_thread()) {
        // A batch begun after the look above may have gone without a nudge.
        service_.will_look_by(until);
        mind_batch();
    }
    bool readable = link.pending() && !paused;
    if (!readable) {
        if (auto nap = first_sleep(tuning_, reading, Clock::now(), until); nap.count())
            std::this_thread::sleep_for(nap);
        Transport& t = link.transport();
        // While receive has its fill of messages the socket is not read, so
        // that the server feels it; a hang-up still shows.
        pollfd fds[2] = {{t.fd(), paused ? short(0) : t.wants(), 0}, {service_.wake_fd(), POLLIN, 0}};
        nfds_t count = service_.on_thread() ? 2 : 1;
        int r = poll_until(fds, count, until);
        if (r > 0 && count == 2 && (fds[1].revents & POLLIN))
            service_.clear_nudges();  // a batch to look after, or a stop
        readable = r > 0 && fds[0].revents != 0;
    }
    if (readable && !read_and_handle())
        return false;
    // The queue moves on as the window has room: after acks, a new
    // connection's resend, a message queued.
    if (feed_queue() && !write_due({Write::Held, false}, stall_limit())) {
        mark_lost();
        return false;
    }
    WriteStep due;
    if (Clock::now() >= policy_.due()) {
        Lock lock(mu_);
        due = policy_.when_due(facts(lock), Clock::now());
        if (due.slide)
            slide_window(lock);
    }
    if (!link.flush_batch(tuning_.batch_delay, stall_limit()) || !write_due(due, stall_limit())) {
        mark_lost();
        return false;
    }
    return Clock::now() < keep_alive_due || keep_alive();
}

bool Client::read_and_handle()
{
    Link& link = *link_;
    ssize_t n = link.fill();
    if (n < 0) {
        if (!lost_) {
            Lock lock(mu_);
            engine_.closed_by_server();
        }
        mark_lost();
        return false;
    }
    if (n == 0)
        return true;
    // Why the connection must end: 0 not at all, else the reason code an
    // MQTT 5 DISCONNECT of ours gives.
    uint8_t fault = 0;
    bool server_left = false;
    WriteStep step;
    {
        Lock lock(mu_);
        size_t in_flight = engine_.in_flight();
        Packet p;
        for (;;) {
            Decode d = link.next(p);
            if (d == Decode::Incomplete)
                break;
            if (d == Decode::Malformed) {
                fault = reason::MalformedPacket;
                break;
            }
            if (!engine_.on_packet(p)) {
                server_left = engine_.goodbye().has_value();
                fault = reason::ProtocolError;
                break;
            }
        }
        if (server_left)
            engine_.closed_by_server();
        if (engine_.in_flight() < in_flight && policy_.far()) {
            policy_.acked_after(Clock::now() - emptied_);
            engine_.whole_window_turns(policy_.far());
        }
        if (engine_.in_flight() == 0)
            emptied_ = Clock::now();
        bool room = engine_.room_for(waiting_qos());
        // Wake the sleeping callers only when what they may wait for is there.
        if (service_.has_sleepers(lock) && (room || engine_.queued() > 0 || engine_.suback_answered()))
            service_.wake_all(lock);
        WriteFacts f = facts(lock);
        // A publisher that gets room now, or that is not waiting for any,
        // may well have a batch to write soon; not one that waits for the last acks.
        f.may_defer_tcp_ack = service_.on_thread() && !draining_ && (!waiting_qos() || room);
        step = policy_.after_read(f, Clock::now());
        if (step.slide)
            slide_window(lock);
        if (store_)
            engine_.take_store_events(store_events_);
    }
    if (store_ && !store_events_.empty())
        update_store(store_events_);  // before the PUBRELs go
    bool sent = write_due(step, stall_limit());
    if (fault) {
        if (!server_left) {
            malformed_ = true;
            say_goodbye(fault);
        }
        mark_lost();
        return false;
    }
    if (!sent)
        mark_lost();
    return sent;
}

void Client::slide_window(Lock& lock)
{
    engine_.slide_window();
    if (service_.has_sleepers(lock) && engine_.room_for(window_wait_qos_))
        service_.wake_all(lock);
}

bool Client::write_released()
{
    WriteStep step;
    {
        Lock lock(mu_);
        if (!engine_.take_released())
            return true;
        step = policy_.after_release(facts(lock), Clock::now());
    }
    if (write_due(step, stall_limit()))
        return true;
    mark_lost();
    return false;
}

void Client::say_goodbye(uint8_t reason_code)
{
    // Under 5 the server is told why; under 3.1.1 the connection just ends.
    if (link_->protocol() != Protocol::Mqtt5)
        return;
    std::vector<uint8_t> bytes;
    encode_disconnect(bytes, Protocol::Mqtt5, reason_code);
    link_->try_write(bytes, {.deadline = Clock::now() + std::chrono::milliseconds(100)});
}

WriteFacts Client::facts(const Lock&) const
{
    WriteFacts f;
    // While a connect is under way the held messages wait for its resend,
    // which keeps them in order with the rest of the window.
    f.held = engine_.has_held() && connected_;
    f.acks = engine_.owes_acks();
    f.inbound = engine_.inbound_acks();
    f.pubrel = engine_.owes_pubrel();
    f.in_flight = engine_.in_flight();
    f.writes_begun = link_->writes_begun();
    f.draining = draining_;
    return f;
}

bool Client::write_due(WriteStep step, WriteLimit limit)
{
    if (step.quick_ack)
        link_->transport().ack_now();
    if (step.nudge)
        nudge();
    // With a store, a held message goes only once its record is synced: one
    // sync for the batch. Those held after the sync go in the next round
    // here, at once, unless the sync failed.
    for (Write what = step.write; what != Write::Nothing; what = Write::Held) {
        uint64_t durable = UINT64_MAX;
        bool synced = !store_ || what == Write::Acks || store_->sync(&durable) == MQTT_OK;
        int inbound = 0;
        bool more = false;
        bool sent = link_->write_built(limit, [&](std::vector<Bytes>& parts) {
            Lock lock(mu_);
            if (what != Write::Held) {
                inbound = engine_.take_acks(acks_out_);
                if (!acks_out_.empty())
                    parts.push_back(acks_out_);
            }
            if (what != Write::Acks)
                more = !engine_.take_held(parts, durable) && synced;
        });
        policy_.acks_gone(inbound);
        if (!sent || !more)
            return sent;
    }
    return true;
}

bool Client::keep_alive()
{
    if (keepalive_ == 0 || lost_)
        return !lost_;
    Link& link = *link_;
    auto now = Clock::now();
    Engine::Ping ping;
    bool paused;
    {
        Lock lock(mu_);
        ping = engine_.keep_alive(now, link.last_write(), link.last_read());
        paused = queue_full(lock);
    }
    if (ping == Engine::Ping::Nothing)
        return true;
    if (ping == Engine::Ping::Overdue) {
        // While we do not read, the PINGRESP waits in our own socket.
        if (!paused && !server_still_reading()) {
            mark_lost();  // no PINGRESP in time
            return false;
        }
        Lock lock(mu_);
        engine_.ping_sent(now);  // its answer may take as long again
        return true;
    }
    std::vector<uint8_t> bytes;
    encode_pingreq(bytes);
    // The service thread must not wait behind a writer: when one is busy the
    // ping is tried again on the next round, and a writer that cannot move
    // gives up by itself after the stall limit.
    bool sent = service_.on_thread() ? link.try_write(bytes, stall_limit()) : link.write(bytes, stall_limit());
    if (sent) {
        acked_at_ping_ = link.transport().send_progress().acked;
        Lock lock(mu_);
        engine_.ping_sent(now);
    } else if (!service_.on_thread()) {
        mark_lost();
        return false;
    }
    return true;
}

void Client::nudge()
{
    {
        Lock lock(mu_);
        if (engine_.ping_outstanding())
            return;
    }
    std::vector<uint8_t> bytes;
    encode_pingreq(bytes);
    // Never behind a busy writer, whose own bytes carry the TCP ack anyway;
    // a write that failed shows at the next read.
    if (!link_->try_write(bytes, stall_limit()))
        return;
    acked_at_ping_ = link_->transport().send_progress().acked;
    Lock lock(mu_);
    engine_.ping_sent(Clock::now());
}

bool Client::server_still_reading()
{
    // A PINGREQ queued behind our own stream is answered only once the
    // server has read all that went before it. While it keeps taking in
    // those bytes it is alive, though slower than we write.
    Transport::SendProgress now = link_->transport().send_progress();
    // Compared as a signed difference: a Unix socket's count may step back
    // while we write, and only its growth tells that the server read.
    bool moved = now.queued > 0 && static_cast<int64_t>(now.acked - acked_at_ping_) > 0;
    acked_at_ping_ = now.acked;
    return moved;
}

void Client::mark_lost()
{
    if (lost_.exchange(true))
        return;
    rotate_ = true;
    if (link_)
        link_->transport().shutdown();
    Lock lock(mu_);
    service_.wake_all(lock);
}

WriteLimit Client::stall_limit() const
{
    if (keepalive_ == 0)
        return {};
    return {.stall = std::chrono::milliseconds(int64_t(keepalive_) * 1500)};
}

bool Client::queue_full(const Lock&) const
{
    return service_.running() && !on_arrived_ && engine_.queued() >= tuning_.queue_limit;
}

}  // namespace mqtt
