// The calls that move messages: publish, subscribe, receive, drain, yield.
#include "client/client.h"

#include <cstring>

namespace mqtt {

namespace {

Clock::time_point after(unsigned long ms)
{
    // Far enough for any caller, near enough that the time point cannot overflow.
    constexpr unsigned long kLongest = 30UL * 24 * 3600 * 1000;
    return Clock::now() + std::chrono::milliseconds(std::min(ms, kLongest));
}

}  // namespace

int Client::check_message(const char* topic, int len, const void* payload, int qos)
{
    if (!topic || (len > 0 && !payload))
        return MQTT_ERR_NULL;
    if (qos < 0 || qos > 2)
        return MQTT_ERR_BAD_QOS;
    if (int status = MQTTClient_checkTopic(topic); status != MQTT_OK)
        return status;
    if (len < 0 || size_t(len) > max_publish_payload(std::strlen(topic), qos))
        return MQTT_ERR_PAYLOAD_SIZE;
    return MQTT_OK;
}

int Client::publish(const char* topic, int len, const void* payload, int qos, int retained, int* token)
{
    if (int status = check_message(topic, len, payload, qos); status != MQTT_OK)
        return status;
    std::string_view name(topic);
    Bytes body(static_cast<const uint8_t*>(payload), size_t(len));
    std::lock_guard ops(ops_mu_);
    if (!connected())
        return MQTT_ERR_NOT_CONNECTED;
    return qos == 0 ? publish_qos0(name, body, retained != 0)
                    : publish_acked(name, body, qos, retained != 0, token);
}

int Client::publish_qos0(std::string_view topic, Bytes payload, bool retain)
{
    head_.clear();
    bool held = false;
    if (protocol_level_ == 5) {
        // What the server allows, the topic alias and the held messages
        // are the engine's: one look at it for all three.
        Lock lock(mu_);
        if (int status = engine_.check_publish(topic, 0, retain, payload.size()); status != MQTT_OK)
            return status;
        engine_.encode_head(head_, topic, 0, retain, 0, payload.size());
        held = engine_.has_held();
    } else {
        encode_publish_head(head_, topic, 0, retain, false, 0, payload.size());
        if (service_.running()) {
            Lock lock(mu_);
            held = engine_.has_held();
        }
    }
    // It must not overtake the QoS 1/2 messages held before it.
    if (held && !write_held()) {
        mark_lost();
        return MQTT_ERR_NOT_CONNECTED;
    }
    iovec parts[2] = {{head_.data(), head_.size()}, {const_cast<uint8_t*>(payload.data()), payload.size()}};
    bool sent;
    if (!service_.running()) {
        sent = link_->write(parts, 2, stall_limit());  // nothing would write a batch
    } else {
        Clock::time_point began;
        sent = link_->write_or_batch(parts, 2, stall_limit(), began);
        // The service thread writes the batch if no publish follows: it is
        // told, unless it looks at its duties by then anyway.
        if (began != Clock::time_point::max() && !service_.looks_by(began + tuning_.batch_delay))
            service_.nudge();
    }
    if (!sent) {
        mark_lost();
        return MQTT_ERR_NOT_CONNECTED;
    }
    return MQTT_OK;
}

int Client::publish_acked(std::string_view topic, Bytes payload, int qos, bool retain, int* token)
{
    Lock lock(mu_);
    if (int status = engine_.check_publish(topic, qos, retain, payload.size()); status != MQTT_OK)
        return status;
    if (engine_.full(qos)) {
        // The whole window goes on its way before the wait, also to a
        // server that acks nothing.
        if (engine_.has_held()) {
            lock.unlock();
            bool sent = write_held();
            if (!sent) {
                mark_lost();
                return MQTT_ERR_NOT_CONNECTED;
            }
            lock.lock();
        }
        window_wait_qos_ = qos;
        Wait w = wait_for(lock, Clock::time_point::max(), [&] { return engine_.room_for(qos); });
        window_wait_qos_ = 0;
        if (w != Wait::Done)
            return w == Wait::Interrupted ? MQTT_ERR_INTERRUPTED : MQTT_ERR_NOT_CONNECTED;
    }
    if (!connected())
        return MQTT_ERR_NOT_CONNECTED;
    Outbound* slot = engine_.accept(topic, qos, retain, payload);
    if (!slot)
        return MQTT_ERR_FAILURE;
    uint64_t seq = slot->seq;
    if (store_) {
        // Not held and not sent, the slot is this thread's alone meanwhile.
        store::MessageView m{slot->id, qos, retain, topic, engine_.publish_properties(), payload};
        lock.unlock();
        uint64_t number = 0;
        int status = store_->add(m, &number);
        lock.lock();
        if (status != MQTT_OK) {
            engine_.unsent(slot, seq);  // refused whole: the caller has it still
            lock.unlock();
            update_store();
            return status;
        }
        slot->stored_at = number;
    }
    if (token)
        *token = slot->id;
    // Behind a message in flight this one waits for that message's ack,
    // which wakes the service thread anyway; alone it goes at once. Behind
    // a backlog it waits its turn.
    if (engine_.has_backlog() || (service_.running() && engine_.in_flight() > 1)) {
        engine_.hold(slot);
        if (service_.running())
            return MQTT_OK;
        lock.unlock();
        if (!write_held()) {
            mark_lost();
            return MQTT_ERR_NOT_CONNECTED;
        }
        return MQTT_OK;
    }
    Engine::sending(slot);
    lock.unlock();
    // On disk before its PUBLISH leaves.
    if (store_ && store_->sync() != MQTT_OK) {
        lock.lock();
        engine_.unsent(slot, seq);
        lock.unlock();
        update_store();
        return MQTT_ERR_STORE_WRITE;
    }
    // Only this thread changes the slot's bytes; an ack that frees it
    // meanwhile touches its stage alone.
    if (!link_->write(slot->packet, stall_limit())) {
        lock.lock();
        engine_.unsent(slot, seq);  // never seen whole by the server: the caller retries it
        lock.unlock();
        update_store();
        mark_lost();
        return MQTT_ERR_NOT_CONNECTED;
    }
    return MQTT_OK;
}

bool Client::write_held()
{
    // This thread added every held message: one sync covers them all.
    uint64_t durable = UINT64_MAX;
    if (store_)
        store_->sync(&durable);
    return link_->write_built(stall_limit(), [&](std::vector<Bytes>& parts) {
        Lock lock(mu_);
        engine_.take_held(parts, durable);
    });
}

int Client::subscribe(const char* filter, int qos)
{
    SubscribeFilter one = {filter, qos, 0};
    int level = 0;
    int status = subscribe_many(&one, 1, &level);
    if (status != MQTT_OK || one.granted < 0x80)
        return status;
    return level == 5 ? one.granted : MQTT_ERR_SUB_REFUSED;  // under 5 the reason comes back
}

int Client::subscribe_many(SubscribeFilter* filters, int count, int* level)
{
    if (!filters)
        return MQTT_ERR_NULL;
    if (count < 1)
        return MQTT_ERR_BAD_ARGUMENT;
    std::vector<SubscribeEntry> entries;
    size_t remaining = 2;
    for (int i = 0; i < count; ++i) {
        const SubscribeFilter& f = filters[i];
        if (!f.filter)
            return MQTT_ERR_NULL;
        if (f.qos < 0 || f.qos > 2)
            return MQTT_ERR_BAD_QOS;
        size_t n = std::strlen(f.filter);
        if (n > 65535)
            return MQTT_ERR_STRING_LENGTH;
        if (!valid_utf8({f.filter, n}))
            return MQTT_ERR_BAD_UTF8;
        if (!valid_topic_filter({f.filter, n}))
            return MQTT_ERR_BAD_FILTER;
        remaining += 2 + n + 1;
        entries.push_back({{f.filter, n}, SubscriptionOptions{.qos = f.qos}});
    }
    // A property block's length under 5 takes a byte more.
    if (remaining + 1 > kMaxRemaining)
        return MQTT_ERR_BAD_ARGUMENT;
    std::lock_guard ops(ops_mu_);
    if (!connected())
        return MQTT_ERR_NOT_CONNECTED;
    if (level)
        *level = protocol_level_;
    for (SubscribeEntry& e : entries)
        e.options.retain_handling = retain_handling_;
    Lock lock(mu_);
    uint16_t id = engine_.begin_subscribe();
    lock.unlock();
    std::vector<uint8_t> bytes;
    encode_subscribe(bytes, static_cast<Protocol>(protocol_level_), id, entries);
    if (!link_->write(bytes, stall_limit())) {
        mark_lost();
        return MQTT_ERR_NOT_CONNECTED;
    }
    lock.lock();
    Wait w = wait_for(lock, Clock::now() + std::chrono::seconds(connect_timeout_),
                      [&] { return engine_.suback_code() >= 0; });
    engine_.end_subscribe();
    if (w != Wait::Done)
        return lost_ ? MQTT_ERR_NOT_CONNECTED : MQTT_ERR_TIMEOUT;
    const std::vector<uint8_t>& codes = engine_.suback_codes();
    if (codes.size() != entries.size())
        return MQTT_ERR_PROTOCOL;  // an answer that is not to our filters
    for (int i = 0; i < count; ++i)
        filters[i].granted = codes[size_t(i)];
    return MQTT_OK;
}

int Client::set_retain_handling(int handling)
{
    if (handling < 0 || handling > 2)
        return MQTT_ERR_BAD_ARGUMENT;
    std::lock_guard ops(ops_mu_);
    retain_handling_ = static_cast<uint8_t>(handling);
    return MQTT_OK;
}

int Client::receive(char** topic, int* topic_len, ReceivedMessage** message, unsigned long timeout_ms)
{
    if (!topic || !message)
        return MQTT_ERR_NULL;
    *topic = nullptr;
    *message = nullptr;
    Lock lock(mu_);
    if (engine_.queued() > 0 && engine_.releases_pending() > 0 && !service_.running() && connected() &&
        ++taken_since_read_ >= tuning_.read_every) {
        // While the caller works through a batch the server waits for the
        // PUBCOMPs of the QoS 2 messages it released: answer them now and
        // then, not only once the batch is done.
        taken_since_read_ = 0;
        wait_for(lock, Clock::now(), [] { return false; });
    }
    if (engine_.queued() == 0) {
        taken_since_read_ = 0;
        if (!connected())
            return MQTT_ERR_NOT_CONNECTED;
        wait_for(lock, after(timeout_ms), [&] { return engine_.queued() > 0; });
    }
    std::optional<Delivery> d = engine_.pop();
    if (!d)
        return connected() ? MQTT_OK : MQTT_ERR_NOT_CONNECTED;
    if (engine_.queued() + 1 == tuning_.queue_limit && service_.running() && !on_arrived_)
        service_.nudge();  // the service thread stopped reading for this one
    *topic = d->topic;
    if (topic_len)
        *topic_len = d->topic_len;
    *message = d->message;
    return MQTT_OK;
}

void Client::poll_now()
{
    if (service_.running() || !connected())
        return;
    Lock lock(mu_);
    if (!link_ || !service_.may_read(lock))
        return;  // another caller reads already
    service_.begin_read(lock);
    lock.unlock();
    pump(Clock::now());
    lock.lock();
    service_.end_read(lock);
}

void Client::hold_acks(bool on)
{
    Lock lock(mu_);
    engine_.hold_acks(on);
}

int Client::release(int count)
{
    Lock lock(mu_);
    if (!engine_.release(count))
        return MQTT_ERR_BAD_ARGUMENT;
    if (service_.running()) {
        service_.nudge();  // its next round writes them
        return MQTT_OK;
    }
    // Without a service thread the caller writes them, unless another caller
    // reads now and does.
    if (!connected() || !link_ || !service_.may_read(lock))
        return MQTT_OK;
    service_.begin_read(lock);
    lock.unlock();
    bool sent = write_released();
    lock.lock();
    service_.end_read(lock);
    return sent ? MQTT_OK : MQTT_ERR_NOT_CONNECTED;
}

int Client::drain(int timeout_ms)
{
    Lock lock(mu_);
    draining_ = true;
    wait_for(lock, Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0)),
             [&] { return engine_.in_flight() == 0; });
    draining_ = false;
    return static_cast<int>(engine_.in_flight());
}

}  // namespace mqtt
