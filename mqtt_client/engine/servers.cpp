/*
 * Parses the server URIs into a list that replaces the current one only as a whole, and computes
 * the index where a round of connection attempts starts.
 */
#include "engine/servers.h"

#include "mqtt_client.h"

namespace mqtt {

int ServerRing::load(int count, const char* const* uris)
{
    std::vector<Server> loaded;
    if (count > 0 && uris) {
        for (int i = 0; i < count; ++i)
            loaded.push_back({uris[i] ? uris[i] : "", {}});
    } else {
        loaded.push_back({create_uri_, {}});
    }
    // Parsing works on the local list, so a bad URI returns with servers_ and in_use_ unchanged.
    for (Server& s : loaded)
        if (int status = parse_server_uri(s.uri.c_str(), s.address); status != MQTT_OK)
            return status;
    if (loaded.size() != servers_.size())
        in_use_ = 0;  // another list: its first server first
    servers_ = std::move(loaded);
    return MQTT_OK;
}

bool ServerRing::any_tls() const
{
    for (const Server& s : servers_)
        if (s.address.tls)
            return true;
    return false;
}

size_t ServerRing::first(bool after_loss) const
{
    // With three servers and index 2 in use, a loss wraps to 0.
    return after_loss ? (in_use_ + 1) % servers_.size() : in_use_;
}

}  // namespace mqtt
