/*
 * Speaks just enough MQTT over a blocking TCP socket to open a session, subscribe, publish and
 * leave. The put_ functions append to a byte buffer and send nothing; the send functions return
 * once the bytes are handed to the socket. A failure on the socket or an unexpected reply ends the
 * process through fail(), so callers get no error to check. The caller owns the descriptor from
 * open_session until disconnect closes it.
 */
#include "ceiling_wire.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>

namespace ceiling {

void fail(const char* what) {
    // Also called from the worker threads: leave without running destructors.
    std::printf("ceiling: %s\n", what);
    // _exit does not flush stdio, so without this the reason could be lost when the output is a
    // pipe or file.
    std::fflush(stdout);
    _exit(1);
}

int connect_tcp(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) fail("cannot resolve host");
    int fd = -1;
    // Takes the first resolved address that accepts a connection, for instance IPv4 when nothing
    // listens on IPv6.
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) fail("cannot connect");
    int one = 1;
    // Otherwise a small write, such as a few acknowledgements, could wait until earlier data is
    // acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A broker that stops reading fails the write instead of hanging it.
    timeval idle{idle_timeout_ms / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
    return fd;
}

void send_all(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        // May take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection
        // into an error here instead of a SIGPIPE that kills the process without a message.
        ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
        if (sent <= 0) fail("write to broker failed");
        p += sent;
        n -= static_cast<size_t>(sent);
    }
}

void send_both(int fd, const Bytes& first, const unsigned char* second, size_t second_size) {
    // iovec has no const form; sendmsg only reads these bytes.
    iovec pieces[2] = {{const_cast<unsigned char*>(first.data()), first.size()},
                       {const_cast<unsigned char*>(second), second_size}};
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = 2;
    ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) fail("write to broker failed");
    // The rest of a short write, piece by piece.
    size_t done = static_cast<size_t>(sent);
    // With pieces of 40 and 1000 bytes, a write of 30 leaves 10 of the first and the whole second;
    // a write of 540 leaves the second from byte 500.
    if (done < first.size()) {
        send_all(fd, first.data() + done, first.size() - done);
        done = first.size();
    }
    send_all(fd, second + (done - first.size()), second_size - (done - first.size()));
}

void ack_now(int fd) {
    // Also acks the next few segments at once: after a reply, the broker's
    // first messages come in small writes that we do not answer at QoS 0.
    int quick = 1;
    // Linux does not keep this setting for good, so it has to be made again whenever it is needed.
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
}

size_t read_some(int fd, unsigned char* p, size_t cap) {
    pollfd pfd{fd, POLLIN, 0};
    // The limit applies to each wait, not to the whole run: any data that arrives starts it
    // afresh.
    if (poll(&pfd, 1, idle_timeout_ms) <= 0) fail("no data from broker in time");
    ssize_t got = recv(fd, p, cap, 0);
    if (got <= 0) fail("broker closed the connection");
    return static_cast<size_t>(got);
}

// Seven bits a byte, lowest first, the top bit set while more follow: 300 becomes 0xAC 0x02. The
// loop tests at its end so that 0 still yields one byte.
void put_remaining_length(Bytes& out, size_t n) {
    do {
        unsigned char digit = n % 128;
        n /= 128;
        out.push_back(n ? digit | 0x80 : digit);
    } while (n);
}

// The length goes in two bytes, high byte first, so s may hold at most 65535 bytes.
void put_string(Bytes& out, const std::string& s) {
    out.push_back(static_cast<unsigned char>(s.size() >> 8));
    out.push_back(static_cast<unsigned char>(s.size() & 0xff));
    out.insert(out.end(), s.begin(), s.end());
}

// One packet: fixed header byte, remaining length, then the body.
void put_packet(Bytes& out, unsigned char header, const Bytes& body) {
    out.push_back(header);
    put_remaining_length(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}

void put_ack(Bytes& out, unsigned char header, unsigned id) {
    out.insert(out.end(), {header, 0x02, static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id & 0xff)});
}

namespace {

void expect_reply(int fd, const Bytes& expected, const char* what) {
    Bytes got(expected.size());
    // Reads no further than the reply, leaving what follows in the socket for the next reader.
    for (size_t have = 0; have < got.size();) have += read_some(fd, got.data() + have, got.size() - have);
    if (got != expected) fail(what);
    ack_now(fd);
}

}  // namespace

int open_session(const std::string& host, const std::string& port, const std::string& client_id) {
    int fd = connect_tcp(host, port);
    Bytes body = {0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 0};  // 3.1.1, clean session, no keep-alive
    put_string(body, client_id);
    Bytes packet;
    put_packet(packet, 0x10, body);
    send_all(fd, packet.data(), packet.size());
    // The third byte says that no earlier session was present, as a clean session requires; the
    // fourth is the return code, 0 for accepted.
    expect_reply(fd, {0x20, 0x02, 0x00, 0x00}, "connection refused");
    return fd;
}

void subscribe(int fd, const std::string& topic, int qos) {
    Bytes body = {0, 1};
    put_string(body, topic);
    body.push_back(static_cast<unsigned char>(qos));
    Bytes packet;
    put_packet(packet, 0x82, body);
    send_all(fd, packet.data(), packet.size());
    // The broker repeats packet id 1 and the QoS it grants. A lower QoS than asked for counts as a
    // refusal.
    expect_reply(fd, {0x90, 0x03, 0x00, 0x01, static_cast<unsigned char>(qos)}, "subscription refused");
}

void disconnect(int fd) {
    const unsigned char packet[] = {0xe0, 0x00};
    send_all(fd, packet, sizeof packet);
    close(fd);
}

// "a\nb" gives 0, 2, 3 and "a\n" gives 0, 2. Empty input gives a single 0, so there is one entry
// more than lines in each case.
std::vector<size_t> line_starts(const std::string& input) {
    std::vector<size_t> starts;
    for (size_t start = 0; start < input.size();) {
        starts.push_back(start);
        size_t end = input.find('\n', start);
        start = end == std::string::npos ? input.size() : end + 1;
    }
    starts.push_back(input.size());
    return starts;
}

Bytes encode_stream(const std::string& topic, const std::string& input, const std::vector<size_t>& lines,
                    int qos, std::vector<size_t>* offsets) {
    Bytes stream;
    stream.reserve(input.size() + (lines.size() - 1) * (topic.size() + 8) + 64);
    // The QoS sits in bits 1 and 2: 0x30, 0x32 or 0x34.
    const auto header = static_cast<unsigned char>(0x30 | qos << 1);
    for (size_t k = 0; k + 1 < lines.size(); ++k) {
        // Taken before the packet is appended, so packet k runs from offsets[k] to offsets[k + 1];
        // the entry added after the loop closes the last one.
        if (offsets) offsets->push_back(stream.size());
        Bytes body;
        put_string(body, topic);
        if (qos > 0) {
            unsigned id = packet_id_of(k);
            body.insert(body.end(), {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id & 0xff)});
        }
        body.insert(body.end(), input.begin() + static_cast<long>(lines[k]),
                    input.begin() + static_cast<long>(lines[k + 1]));
        put_packet(stream, header, body);
    }
    if (offsets) offsets->push_back(stream.size());
    return stream;
}

}  // namespace ceiling
