// What both modes of the ceiling tool need: the connection, blocking
// writes and bounded reads, and the few packets it encodes by hand.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ceiling {

using Bytes = std::vector<unsigned char>;
constexpr size_t block_size = 256 * 1024;
constexpr int idle_timeout_ms = 10000;

// Prints the reason and exits 1; safe from any thread.
[[noreturn]] void fail(const char* what);

int connect_tcp(const std::string& host, const std::string& port);
void send_all(int fd, const unsigned char* p, size_t n);
// Both pieces in as few system calls as the socket allows, one when it can.
void send_both(int fd, const Bytes& first, const unsigned char* second, size_t second_size);
// The broker leaves Nagle on, so it holds its next small write until what
// it sent is acknowledged: a read that nothing of ours answers sends the
// ack itself, or the broker waits for a delayed ack, some 40 ms.
void ack_now(int fd);
// What is there, at most cap bytes; a closed connection or a stall is fatal.
size_t read_some(int fd, unsigned char* p, size_t cap);

void put_remaining_length(Bytes& out, size_t n);
void put_string(Bytes& out, const std::string& s);
void put_packet(Bytes& out, unsigned char header, const Bytes& body);
// A two-byte-id acknowledgement (PUBACK, PUBREC, PUBREL, PUBCOMP).
void put_ack(Bytes& out, unsigned char header, unsigned id);

int open_session(const std::string& host, const std::string& port, const std::string& client_id);
void subscribe(int fd, const std::string& topic, int qos);
void disconnect(int fd);

// Where each line of the input begins, its line feed kept with it; the
// last entry is the input's size.
std::vector<size_t> line_starts(const std::string& input);

// Every line as one PUBLISH on the topic; at QoS 1 and 2 message k carries
// the packet id k % 65535 + 1 and `offsets` gets where each packet begins
// (plus the stream's end).
Bytes encode_stream(const std::string& topic, const std::string& input, const std::vector<size_t>& lines,
                    int qos, std::vector<size_t>* offsets);

constexpr unsigned packet_id_of(size_t message) { return static_cast<unsigned>(message % 65535 + 1); }

}  // namespace ceiling
