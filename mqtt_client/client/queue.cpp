// The queue beyond the window of a handle with a directory store: a
// message queued without waiting for the connection, and the reader's move
// of the oldest ones into the window as it has room.
#include "client/client.h"

#include <climits>

namespace mqtt {

namespace {

// What the store writes of one: its payload with the handle's properties.
store::MessageView view_of_queued(const QueuedMessage& m, const std::vector<uint8_t>& properties)
{
    return {0, m.qos, m.retained != 0, m.topic, properties,
            {static_cast<const uint8_t*>(m.payload), size_t(m.payload_len)}};
}

}  // namespace

int Client::enqueue(const char* topic, int len, const void* payload, int qos, int retained)
{
    if (qos == 0)
        return MQTT_ERR_BAD_QOS;  // a queue keeps what must arrive
    if (int status = check_message(topic, len, payload, qos); status != MQTT_OK)
        return status;
    if (!store_)
        return MQTT_ERR_PERSISTENCE;
    int status = store_->enqueue(view_of_queued({topic, len, payload, qos, retained}, queued_properties()));
    if (status == MQTT_OK && service_.running())
        service_.nudge();  // the service thread moves it on when there is room
    return status;
}

int Client::enqueue_many(int count, const QueuedMessage* messages, const QueuedMessage* unfinished)
{
    if (count < 0)
        return MQTT_ERR_BAD_ARGUMENT;
    if (unfinished && unfinished->payload_len == 0)
        unfinished = nullptr;
    for (int i = 0; i <= count; ++i) {
        const QueuedMessage* m = i < count ? &messages[i] : unfinished;
        if (!m)
            continue;
        if (m->qos == 0)
            return MQTT_ERR_BAD_QOS;
        // The unfinished message is checked as it would be queued: whole.
        const long long before = m == unfinished && count == 0 && store_ ? store_->unfinished_length() : 0;
        const long long whole = before + m->payload_len;
        if (int status = check_message(m->topic, whole > INT_MAX ? -1 : int(whole), m->payload_len > 0 ? m->payload : "",
                                       m->qos);
            status != MQTT_OK)
            return status;
    }
    if (!store_)
        return MQTT_ERR_PERSISTENCE;
    const std::vector<uint8_t> properties = queued_properties();
    std::vector<store::MessageView> views;
    views.reserve(size_t(count));
    for (int i = 0; i < count; ++i)
        views.push_back(view_of_queued(messages[i], properties));
    const store::MessageView piece = unfinished ? view_of_queued(*unfinished, properties) : store::MessageView{};
    int status = store_->enqueue_read(views, unfinished ? &piece : nullptr);
    if (status == MQTT_OK && count > 0 && service_.running())
        service_.nudge();
    return status;
}

std::vector<uint8_t> Client::queued_properties()
{
    Lock lock(mu_);
    Bytes block = engine_.publish_properties();
    return {block.begin(), block.end()};
}

int Client::set_queue_limit(long long bytes)
{
    if (bytes < 1)
        return MQTT_ERR_BAD_ARGUMENT;
    if (!store_)
        return MQTT_ERR_PERSISTENCE;
    store_->set_queue_limit(uint64_t(bytes));
    return MQTT_OK;
}

long long Client::queued(long long* bytes) const
{
    if (bytes)
        *bytes = store_ ? static_cast<long long>(store_->queued_bytes()) : 0;
    return store_ ? static_cast<long long>(store_->queued()) : 0;
}

long long Client::queue_lost() const
{
    return store_ ? static_cast<long long>(store_->lost()) : 0;
}

const char* Client::store_report()
{
    std::string line;
    if (!store_ || store_->lost(&line) == 0)
        return store_report_.c_str();
    std::lock_guard lock(lost_report_mu_);
    lost_report_ = std::move(line);
    return lost_report_.c_str();
}

int Client::sync_store()
{
    return store_ ? store_->sync() : MQTT_ERR_PERSISTENCE;
}

bool Client::feed_queue()
{
    if (!store_ || !connected_ || lost_ || store_->queued() == 0)
        return false;
    // A window the queue found full takes it on in batches, as it takes a
    // publisher that waited: a slot at a time, each write would carry a
    // message or two and bring an ack or two back.
    if (queue_wait_qos_ != 0) {
        Lock lock(mu_);
        if (!engine_.room_for(queue_wait_qos_))
            return false;
        queue_wait_qos_ = 0;
    }
    bool fed = false;
    store::StoredMessage m;
    Lock lock(mu_);
    for (;;) {
        if (!engine_.takes_queued(1)) {  // QoS 2 has the lower limit
            queue_wait_qos_ = 1;
            break;
        }
        // The store may read the disk: not under the client's lock.
        lock.unlock();
        const bool read = store_->queue_head(m);
        lock.lock();
        if (!read)
            break;
        if (int status = engine_.check_queued(m.topic, m.qos, m.retained, m.properties, m.payload.size());
            status != MQTT_OK) {
            engine_.refuse_queued(status);
            lock.unlock();
            const bool taken_off = store_->assign(0) == MQTT_OK;
            lock.lock();
            if (!taken_off)
                break;
            continue;
        }
        if (!engine_.takes_queued(m.qos)) {
            queue_wait_qos_ = m.qos;
            break;
        }
        Outbound* slot = engine_.accept_queued(m.topic, m.qos, m.retained, m.properties, m.payload);
        uint64_t seq = slot->seq;
        lock.unlock();
        // Not held and not sent, the slot is this thread's alone meanwhile.
        uint64_t number = 0;
        int status = store_->assign(slot->id, &number);
        lock.lock();
        if (status != MQTT_OK) {
            engine_.unsent(slot, seq);  // still the queue's: tried again later
            break;
        }
        slot->stored_at = number;
        engine_.hold(slot);
        fed = true;
    }
    return fed;
}

}  // namespace mqtt
