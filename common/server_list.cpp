/*
 * Splits the --host value at its commas and keeps one checked URI for each entry. hand_to gives
 * the connect options pointers into this object, so it must outlive every connect that uses them.
 */
#include "server_list.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

ServerList::ServerList(const char* hosts, const char* port, const ReachOptions& reach, void (*usage)())
{
    std::string_view rest(hosts);
    for (;;) {
        const size_t comma = rest.find(',');
        // Without a comma this is all that is left. A trailing comma, as in "a,", leaves an empty
        // last entry, which is refused.
        const std::string_view entry = rest.substr(0, comma);
        std::string uri = reach_server_uri(entry, port, reach);
        if (entry.empty() || MQTTClient_checkServerUri(uri.c_str()) != MQTT_OK) {
            std::printf("--host %s: \"%.*s\" is no server address\n", hosts, int(entry.size()), entry.data());
            usage();
            std::exit(1);  // usage never returns
        }
        check_reach_options(reach, entry, usage);
        uris_.push_back(std::move(uri));
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
}

void ServerList::hand_to(ConnectOptions& options)
{
    if (uris_.size() < 2)
        return;
    // Starting afresh keeps a second call from listing the servers twice.
    list_.clear();
    for (std::string& uri : uris_)
        list_.push_back(uri.data());
    options.server_uri_count = static_cast<int>(list_.size());
    options.server_uris = list_.data();
}
