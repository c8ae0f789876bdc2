// The opening handshake of a WebSocket that carries MQTT: the HTTP/1.1
// Upgrade request, and the checks of the server's answer. Text work only;
// the key's SHA-1 and base64 come from OpenSSL.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mqtt::ws {

// The longest answer head taken; a longer one is refused.
constexpr size_t kMaxResponseHead = 8192;

// The GET request that asks for the upgrade to the subprotocol "mqtt".
// host is the name or address as in the URI (brackets added for IPv6).
std::string upgrade_request(std::string_view host, std::string_view port, std::string_view path,
                            std::string_view key);

// The base64 of 16 random bytes, as Sec-WebSocket-Key; empty when OpenSSL
// cannot be had.
std::string make_key();
// The Sec-WebSocket-Accept that answers key; empty when OpenSSL cannot be had.
std::string accept_for(std::string_view key);

// The size of the answer's head, through its empty line; 0 while the
// bytes do not hold it all yet.
size_t response_head_size(std::string_view bytes);

// True when the head switches to the WebSocket protocol as asked: status
// 101, Upgrade: websocket, Connection: upgrade, the accept expected, the
// subprotocol mqtt (or none named), and no extension.
bool response_accepts(std::string_view head, std::string_view accept);

// Of an answer that does not accept: its HTTP status (0 when its first
// line is none), and the cause in words: "the server answered the
// WebSocket upgrade with 404 Not Found", the status line's printable
// bytes only and at most 80 of them.
int response_status(std::string_view head);
std::string refusal_text(std::string_view head);

}  // namespace mqtt::ws
