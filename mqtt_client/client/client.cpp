// The client's lifecycle: connecting, disconnecting, the service thread's
// loop and the callbacks it runs.
#include "client/client.h"

#include <cstdlib>
#include <cstring>

namespace mqtt {

namespace {

// How long a disconnect waits for the server to close the connection, and
// how long a silence ends that wait: nothing unread is then left to reset it.
// A subscriber that the server owes nothing waits a moment for a message
// already on its way, beside the round trip of a far server's close.
constexpr auto kCloseWait = std::chrono::milliseconds(500);
constexpr auto kSilence = std::chrono::milliseconds(20);
constexpr auto kListen = std::chrono::milliseconds(5);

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

// A refusal that every server of a cluster would repeat.
bool refusal_for_every_server(int status)
{
    switch (status) {
    case MQTT_REFUSED_IDENTIFIER:
    case MQTT_REFUSED_CREDENTIALS:
    case MQTT_REFUSED_NOT_AUTHORIZED:
    case reason::ClientIdentifierNotValid:
    case reason::BadUserNameOrPassword:
    case reason::NotAuthorized:
    case reason::Banned:
    case reason::BadAuthenticationMethod:
        return true;
    default:
        return false;
    }
}

// After our DISCONNECT. Closing a socket that holds unread bytes, or that
// bytes reach once it is closed, resets the connection, and a reset makes
// the server drop what it had not read yet: the acks and the DISCONNECT
// that went just before. So while the server may still send, what it sends
// is read and dropped until it closes or falls silent (quiet), for a moment
// at most; anything that arrives says that it is sending. Where nothing can
// come (quiet zero) only what has arrived already is looked at: waiting
// then cost a one-shot run the round trip of a distant server's close.
void await_close(Transport& t, Clock::duration quiet, Clock::time_point deadline)
{
    uint8_t discard[4096];
    for (;;) {
        ssize_t n = t.recv(discard, sizeof discard);
        if (n < 0)
            return;
        if (n > 0)
            quiet = kSilence;
        if (n == 0 && !t.buffered() &&
            (quiet == Clock::duration::zero() ||
             wait_fd(t.fd(), t.wants(), std::min(deadline, Clock::now() + quiet)) == 0))
            return;
    }
}

// A will the server could take: a topic name, a payload one string holds,
// a QoS, a delay that fits its property.
int validate_will(const WillOptions& w)
{
    if (std::memcmp(w.tag, "MQTW", 4) != 0 || w.version != 0)
        return MQTT_ERR_BAD_STRUCT;
    if (int status = MQTTClient_checkTopic(w.topic); status != MQTT_OK)
        return status;
    if (w.payload_len < 0 || w.payload_len > 65535 || (w.payload_len > 0 && !w.payload))
        return MQTT_ERR_PAYLOAD_SIZE;
    if (w.qos < 0 || w.qos > 2)
        return MQTT_ERR_BAD_QOS;
    if (w.delay < 0 || w.delay > 0xFFFFFFFFL)
        return MQTT_ERR_BAD_ARGUMENT;
    return MQTT_OK;
}

}  // namespace

Client::Client(std::string server_uri, std::string client_id, const Tuning& tuning,
               std::unique_ptr<store::Store> store, std::string store_report)
    : client_id_(std::move(client_id)), tuning_(tuning), store_(std::move(store)),
      store_report_(std::move(store_report)), servers_(std::move(server_uri)), engine_(tuning_),
      service_(tuning_), policy_(tuning_)
{
    engine_.keep_store_events(store_ != nullptr);
}

Client::~Client()
{
    // From a callback the service thread is let go of by the service itself.
    if (!service_.on_thread())
        service_.stop(nullptr);
    Lock lock(mu_);
    close_link(lock);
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
    if (std::memcmp(o.tag, "MQTC", 4) != 0 || o.version < 0 || o.version > 8)
        return MQTT_ERR_BAD_STRUCT;
    if (o.will)
        if (int status = validate_will(*o.will); status != MQTT_OK)
            return status;
    if (servers_.any_tls() && o.tls && std::memcmp(o.tls->tag, "MQTS", 4) != 0)
        return MQTT_ERR_BAD_STRUCT;
    if (o.keepalive_interval < 0 || o.keepalive_interval > 65535)
        return MQTT_ERR_BAD_KEEPALIVE;
    if (o.protocol_version != 0 && (o.protocol_version < 3 || o.protocol_version > 5))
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
    Lock ops(ops_mu_);
    failures_.clear();
    failure_texts_.clear();
    int status = servers_.load(o.server_uri_count, o.server_uris);
    if (status == MQTT_OK)
        status = validate(o);
    if (status != MQTT_OK)
        return status;
    service_.stop(&ops);
    {
        Lock lock(mu_);
        close_link(lock);
    }
    connected_ = false;
    keepalive_ = o.keepalive_interval;
    connect_timeout_ = o.connect_timeout > 0 ? o.connect_timeout : 30;
    // One round of the servers, from the one after a server that was lost.
    size_t first = servers_.first(rotate_.exchange(false));
    for (size_t k = 0; k < servers_.size(); ++k) {
        size_t i = (first + k) % servers_.size();
        OpenDetail why;
        status = connect_to(servers_.address(i), o, why);
        if (status == MQTT_OK && stale())
            status = start_over(servers_.address(i), o, why);
        if (status == MQTT_OK) {
            servers_.use(i);
            break;
        }
        note_failure(servers_.address(i), status, why);
        if (refusal_for_every_server(status))
            break;
    }
    if (status != MQTT_OK)
        return status;
    fresh_start_ = false;
    connected_ = true;
    if (on_lost_ || on_arrived_ || on_complete_) {
        if (service_.on_thread())
            service_.keep_running();  // reconnected from a callback: the thread serves on
        else
            service_.start([this](const Service::Control& control) { serve(control); });
    }
    if (!unrestored_.empty())
        publish_unrestored();
    // The queue moves on at once, not at the service thread's next duty.
    if (store_ && store_->queued() > 0 && service_.running())
        service_.nudge();
    return MQTT_OK;
}

int Client::connect_to(const ServerAddress& server, const ConnectOptions& o, OpenDetail& why)
{
    int status = open_session(server, o, o.protocol_version == 0 ? 4 : o.protocol_version, why);
    if (status == MQTT_REFUSED_PROTOCOL && o.protocol_version == 0) {
        Lock lock(mu_);
        close_link(lock);
        lock.unlock();
        why = {};
        status = open_session(server, o, 3, why);
    }
    if (status == MQTT_OK)
        return status;
    Lock lock(mu_);
    close_link(lock);
    return status;
}

int Client::start_over(const ServerAddress& server, const ConnectOptions& o, OpenDetail& why)
{
    fresh_start_ = false;  // the kept session that follows is new
    ConnectOptions clean = o;
    clean.clean_session = 1;
    for (const ConnectOptions* step : {static_cast<const ConnectOptions*>(&clean), &o}) {
        // A DISCONNECT and nothing else: nothing of the stale session is
        // answered, and no will is published for a connection we end.
        std::vector<uint8_t> bytes;
        encode_disconnect(bytes);
        link_->write(bytes, {.deadline = Clock::now() + std::chrono::seconds(1)});
        {
            Lock lock(mu_);
            close_link(lock);
        }
        if (int status = connect_to(server, *step, why); status != MQTT_OK) {
            fresh_start_ = true;  // the next server of the round starts afresh too
            return status;
        }
    }
    return MQTT_OK;
}

bool Client::stale()
{
    Lock lock(mu_);
    return engine_.stale();
}

int Client::open_session(const ServerAddress& server, const ConnectOptions& o, int protocol_level,
                         OpenDetail& why)
{
    auto transport = make_transport(server, o.tls);
    if (!transport)
        return MQTT_ERR_TLS_UNSUPPORTED;
    auto deadline = Clock::now() + std::chrono::seconds(connect_timeout_);
    int status = transport->open(server.host, server.port, deadline);
    if (status != MQTT_OK) {
        why = transport->detail();
        return status;
    }
    auto protocol = static_cast<Protocol>(protocol_level);
    std::string client_id = client_id_;
    {
        Lock lock(mu_);
        // A server that named us keeps naming us so, and our session with it.
        if (client_id.empty())
            client_id = engine_.assigned_client_id();
        engine_.begin_connection({protocol, o.clean_session != 0, connect_props_.session_expiry,
                                  o.keepalive_interval, o.one_in_flight != 0,
                                  fresh_start_ && o.clean_session == 0});
        engine_.record_completions(on_complete_ != nullptr);
        policy_.begin_connection();  // no reader: link_ is not set yet
        acked_at_ping_ = 0;
        lost_ = false;
        malformed_ = false;
        link_ = std::make_unique<Link>(std::move(transport), tuning_, protocol);
    }

    ConnectFields f;
    f.client_id = client_id;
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
    if (protocol == Protocol::Mqtt5)
        f.properties = connect_props_.block;
    WillFields will;
    PropertyWriter will_properties(kWillProperties);
    if (o.will) {
        will.topic = o.will->topic;
        will.payload = {static_cast<const uint8_t*>(o.will->payload), size_t(o.will->payload_len)};
        will.qos = o.will->qos;
        will.retain = o.will->retained != 0;
        if (o.will->delay > 0)
            will_properties.add(PropertyId::WillDelayInterval, uint32_t(o.will->delay));
        will.properties = will_properties.bytes();
        f.will = &will;
    }
    std::vector<uint8_t> bytes;
    encode_connect(bytes, f);
    auto sent = Clock::now();
    if (!link_->write(bytes, {.deadline = deadline}))
        return link_->transport().failure();
    status = await_connack(deadline);
    if (status > MQTT_OK) {
        why.kind = MQTT_FAILURE_CONNACK;
        why.value = status;
    }
    if (status != MQTT_OK)
        return status;
    protocol_level_ = protocol_level;
    {
        Lock lock(mu_);
        keepalive_ = engine_.keepalive_seconds();  // under 5 the server may ask for another
        policy_.round_trip(Clock::now() - sent);
        engine_.whole_window_turns(policy_.far());
        emptied_ = Clock::now();  // what is in flight now was written after
    }
    restore_stored();
    return resend(deadline);
}

void Client::restore_stored()
{
    if (!store_)
        return;
    // Once a handle: later connections resend them from the window.
    std::vector<store::StoredMessage> kept = store_->take_loaded();
    Lock lock(mu_);
    for (store::StoredMessage& m : kept)
        if (!engine_.restore(m.id, m.qos, m.retained, m.released, m.topic, m.properties, m.payload))
            unrestored_.push_back(std::move(m));
}

void Client::publish_unrestored()
{
    // Two messages of the log on one slot of the window: a done mark lost
    // with a power cut left an old one beside the one that took its slot.
    // The later one goes again under a new packet id, then its old record
    // is let go.
    std::vector<store::StoredMessage> left;
    left.swap(unrestored_);
    for (store::StoredMessage& m : left) {
        if (publish_acked(m.topic, m.payload, m.qos, m.retained, nullptr) != MQTT_OK) {
            unrestored_.push_back(std::move(m));
            continue;
        }
        uint16_t id = m.id;
        store_->mark(store::Mark::Done, {&id, 1});
    }
}

int Client::await_connack(Clock::time_point deadline)
{
    Lock lock(mu_);
    Wait w;
    do  // a signal does not cut a connect short
        w = wait_for(lock, deadline, [&] { return engine_.connack_code() >= 0; });
    while (w == Wait::Interrupted);
    if (w != Wait::Done)
        return malformed_ ? MQTT_ERR_PROTOCOL : lost_ ? link_->transport().failure() : MQTT_ERR_TIMEOUT;
    return engine_.connack_code();
}

int Client::resend(Clock::time_point deadline)
{
    // What was accepted and held on the connection that is gone goes now,
    // so it must be on disk first.
    if (store_ && store_->sync() != MQTT_OK)
        return MQTT_ERR_STORE_WRITE;
    // Before anything else goes on the new connection, and no later than
    // the connect's own deadline, whatever the keep-alive.
    bool sent = link_->write_built({.deadline = deadline}, [&](std::vector<Bytes>& parts) {
        Lock lock(mu_);
        engine_.resend_plan(parts);
    });
    update_store();
    if (sent)
        return MQTT_OK;
    return Clock::now() >= deadline ? MQTT_ERR_TIMEOUT : MQTT_ERR_CONNECT;
}

void Client::update_store()
{
    if (!store_)
        return;
    Engine::StoreEvents events;
    {
        Lock lock(mu_);
        engine_.take_store_events(events);
    }
    update_store(events);
}

void Client::update_store(const Engine::StoreEvents& e)
{
    if (e.cleared)
        store_->clear();
    store_->mark(store::Mark::Released, e.released);
    store_->mark(store::Mark::Unreleased, e.unreleased);
    if (!e.released.empty())
        store_->sync();
    store_->mark(store::Mark::Done, e.done);
}

void Client::close_link(Lock& lock)
{
    if (!link_)
        return;
    link_->transport().shutdown();
    // A reader ends its round soon once the stream is shut down.
    while (service_.reading(lock))
        service_.sleep(lock, Clock::now() + tuning_.longest_sleep);
    link_.reset();
}

int Client::disconnect(int timeout_ms, Session session)
{
    if (!connected_) {
        Lock ops(ops_mu_);
        service_.stop(&ops);
        Lock lock(mu_);
        close_link(lock);
        return MQTT_ERR_NOT_CONNECTED;
    }
    if (timeout_ms > 0)
        drain(timeout_ms);
    Lock ops(ops_mu_);
    service_.stop(&ops);
    {
        // The last writes are the reader's: the acks owed are its own.
        Lock lock(mu_);
        while (!service_.may_read(lock))
            service_.sleep(lock, Clock::now() + tuning_.longest_sleep);
        service_.begin_read(lock);
    }
    if (!lost_ && link_) {
        // A server that takes nothing more must not hold up the stop: the
        // last writes have a second between them.
        const WriteLimit last = {.deadline = Clock::now() + std::chrono::seconds(1)};
        // The held messages first: the server may still take them.
        write_due({Write::HeldWithAcks, false}, last);
        std::vector<uint8_t> bytes;
        PropertyWriter props(PacketType::Disconnect);
        if (session == Session::Drop && connect_props_.session_expiry > 0)
            props.add(PropertyId::SessionExpiryInterval, 0);
        encode_disconnect(bytes, static_cast<Protocol>(protocol_level_), reason::NormalDisconnection, props.bytes());
        // The server may still send when it owes us something, or when the
        // session outlives the connection: the acks just written must stand.
        // A subscription may bring a message at any moment.
        Clock::duration quiet = Clock::duration::zero();
        {
            Lock lock(mu_);
            if (engine_.server_owes() || (session == Session::Keep && engine_.keeps_session()))
                quiet = kSilence;
            else if (engine_.subscribed())
                quiet = kListen;
        }
        // What the server still sends waits in our socket no longer than the rest.
        if (link_->write(bytes, last))
            await_close(link_->transport(), quiet, std::min(last.deadline, Clock::now() + kCloseWait));
    }
    Lock lock(mu_);
    service_.end_read(lock);
    close_link(lock);
    engine_.trim();
    connected_ = false;
    return MQTT_OK;
}

void Client::take_role()
{
    Lock lock(mu_);
    while (service_.reading(lock))
        service_.sleep(lock, Clock::now() + tuning_.longest_sleep);
    service_.begin_read(lock);
}

void Client::give_role()
{
    Lock lock(mu_);
    service_.end_read(lock);
}

void Client::serve(const Service::Control& control)
{
    take_role();
    for (;;) {
        if (!run_callbacks(control))
            return;
        if (control.stopping())
            break;
        if (pump(Clock::time_point::max()))
            continue;
        // Lost: what came before the loss is delivered first.
        if (!run_callbacks(control))
            return;
        give_role();
        if (control.stopping())
            return;
        if (on_lost_)
            on_lost_(context_, nullptr);
        // The callback may have destroyed the client, or connected it again.
        if (control.orphaned || control.stopping() || !connected())
            return;
        take_role();
    }
    give_role();
}

bool Client::run_callbacks(const Service::Control& control)
{
    std::vector<Delivery> arrived;
    std::vector<int> completed;
    {
        Lock lock(mu_);
        if (on_arrived_)
            while (auto d = engine_.pop())
                arrived.push_back(*d);
        if (on_complete_)
            engine_.take_completions(completed);
        if (arrived.empty() && completed.empty())
            return true;
        service_.end_read(lock);  // a callback may make calls that read
    }
    // Copies: a callback may destroy the client.
    void* context = context_;
    MessageArrivedCallback* on_arrived = on_arrived_;
    DeliveryCompleteCallback* on_complete = on_complete_;
    bool alive = true;
    for (Delivery& d : arrived) {
        if (alive) {
            on_arrived(context, d.topic, d.topic_len, d.message);
            alive = !control.orphaned;
        }
        std::free(d.topic);
        std::free(d.message);
    }
    for (int token : completed) {
        if (!alive)
            break;
        on_complete(context, token);
        alive = !control.orphaned;
    }
    if (alive)
        take_role();
    return alive;
}

}  // namespace mqtt
