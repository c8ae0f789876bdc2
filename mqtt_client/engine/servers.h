// The servers a client may connect to: the URI it was created with, or the
// list in the connect options, and where a round of attempts begins.
#pragma once

#include "codec/uri.h"

#include <string>
#include <vector>

namespace mqtt {

class ServerRing {
public:
    explicit ServerRing(std::string create_uri) : create_uri_(std::move(create_uri)) { load(0, nullptr); }

    // The options' list when it has entries, else the URI of create;
    // MQTT_OK, or MQTT_ERR_BAD_URI when an entry cannot be parsed.
    int load(int count, const char* const* uris);
    size_t size() const { return servers_.size(); }
    const ServerAddress& address(size_t i) const { return servers_[i].address; }
    const std::string& uri(size_t i) const { return servers_[i].uri; }
    bool any_tls() const;

    // Where a round of attempts begins: at the server in use, or after a
    // loss at the next one, so that a cluster's other nodes get their turn.
    size_t first(bool after_loss) const;
    // The server at i accepted the connection.
    void use(size_t i) { in_use_ = i; }
    const std::string& uri_in_use() const { return servers_[in_use_].uri; }

private:
    struct Server {
        std::string uri;
        ServerAddress address;
    };
    std::string create_uri_;
    std::vector<Server> servers_;
    size_t in_use_ = 0;
};

}  // namespace mqtt
