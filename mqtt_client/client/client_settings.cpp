// A handle's settings, and what it reports of the server beside the calls.
#include "client/client.h"

namespace mqtt {

namespace {

// Adds the user properties of a record; false when one is not allowed.
bool add_users(PropertyWriter& w, int count, const UserProperty* users)
{
    // A count of 0 passes even with a null array; the pointer matters only when there is something
    // to read.
    if (count < 0 || (count > 0 && !users))
        return false;
    // Stops at the first bad entry and leaves the earlier ones in the writer, so a caller must
    // drop the writer on false.
    for (int i = 0; i < count; ++i)
        if (!users[i].name || !users[i].value || !w.add_user_property(users[i].name, users[i].value))
            return false;
    return true;
}

}  // namespace

// Everything is built in a local writer before the lock is taken, so a refused record leaves the
// earlier properties in force.
int Client::set_connect_properties(const ConnectProperties& p)
{
    if (std::string_view(p.tag, 4) != "MQCP" || p.version < 0 || p.version > 1)
        return MQTT_ERR_BAD_STRUCT;
    // A version 0 record's receive_maximum is not read; it counts as 0, which leaves the property
    // out.
    const int receive_maximum = p.version >= 1 ? p.receive_maximum : 0;
    PropertyWriter w(PacketType::Connect);
    // Each range is checked before its cast: 4294967296 would otherwise wrap to 0. Zero adds no
    // property.
    if (p.session_expiry < 0 || p.session_expiry > 0xFFFFFFFFL ||
        (p.session_expiry > 0 && !w.add(PropertyId::SessionExpiryInterval, uint32_t(p.session_expiry))) ||
        receive_maximum < 0 || receive_maximum > 65535 ||
        (receive_maximum > 0 && !w.add(PropertyId::ReceiveMaximum, uint32_t(receive_maximum))) ||
        !add_users(w, p.user_property_count, p.user_properties))
        return MQTT_ERR_BAD_PROPERTY;
    std::lock_guard ops(ops_mu_);
    connect_props_.session_expiry = p.session_expiry;
    connect_props_.block.assign(w.bytes().begin(), w.bytes().end());
    return MQTT_OK;
}

int Client::set_publish_properties(const PublishProperties& p)
{
    if (std::string_view(p.tag, 4) != "MQPP" || p.version != 0)
        return MQTT_ERR_BAD_STRUCT;
    PropertyWriter w(PacketType::Publish);
    // Here a negative number means absent, so an expiry of 0 is still written, unlike the session
    // expiry of a connect.
    bool ok = add_users(w, p.user_property_count, p.user_properties) &&
              (p.message_expiry < 0 ||
               (p.message_expiry <= 0xFFFFFFFFL && w.add(PropertyId::MessageExpiryInterval, uint32_t(p.message_expiry)))) &&
              (!p.content_type || w.add(PropertyId::ContentType, p.content_type)) &&
              (p.payload_format < 0 || w.add(PropertyId::PayloadFormatIndicator, uint32_t(p.payload_format)));
    if (!ok)
        return MQTT_ERR_BAD_PROPERTY;
    // publish_acked hands the engine's properties to the store with mu_ released; ops_mu_ keeps
    // them unchanged until that publish is through.
    std::lock_guard ops(ops_mu_);
    Lock lock(mu_);
    engine_.set_publish_properties(w.bytes());
    return MQTT_OK;
}

int Client::take_refusals(int& last_reason)
{
    Lock lock(mu_);
    return engine_.take_refusals(last_reason);
}

const std::optional<Goodbye>& Client::goodbye()
{
    Lock lock(mu_);
    return engine_.goodbye();
}

int Client::pending()
{
    Lock lock(mu_);
    // With an arrived callback set, messages are not the caller's to fetch, so none are reported.
    return on_arrived_ ? 0 : static_cast<int>(engine_.queued());
}

void Client::cap_in_flight(int most)
{
    Lock lock(mu_);
    engine_.cap_in_flight(static_cast<size_t>(most));
}

bool Client::session_present()
{
    Lock lock(mu_);
    return engine_.session_present();
}

int Client::quirks()
{
    Lock lock(mu_);
    return engine_.quirks();
}

}  // namespace mqtt
