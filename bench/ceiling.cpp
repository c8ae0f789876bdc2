// The broker's own forwarding rate, what no client can beat on this machine:
// every line of the input file (line feed included) is encoded once as a
// QoS 0 PUBLISH, the whole stream is written to the broker in large blocks
// and one subscriber reads it back the same way, checking every byte.
//
//   ceiling --host H --port P --topic T --input FILE [--alone]
//
// Prints "<seconds> <messages> <bytes>" from the first write to the last
// byte read; exit status 1 on any failure or after 10 s without progress.
// With --alone there is no subscriber, and the time runs from the connect
// to the closed connection, as a publisher's from its start to its exit:
// the most that the broker lets any publisher achieve alone.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
constexpr size_t block_size = 256 * 1024;
constexpr int idle_timeout_ms = 10000;

[[noreturn]] void fail(const char* what) {
    // Also called from the writer thread: leave without running destructors.
    std::printf("ceiling: %s\n", what);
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
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void put_remaining_length(Bytes& out, size_t n) {
    do {
        unsigned char digit = n % 128;
        n /= 128;
        out.push_back(n ? digit | 0x80 : digit);
    } while (n);
}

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

void send_all(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
        if (sent <= 0) fail("write to broker failed");
        p += sent;
        n -= static_cast<size_t>(sent);
    }
}

// Reads what is there (at most cap bytes), waiting no longer than the idle
// time-out; a closed connection or a stall is fatal.
size_t read_some(int fd, unsigned char* p, size_t cap) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, idle_timeout_ms) <= 0) fail("no data from broker in time");
    ssize_t got = recv(fd, p, cap, 0);
    if (got <= 0) fail("broker closed the connection");
    return static_cast<size_t>(got);
}

void expect_reply(int fd, const Bytes& expected, const char* what) {
    Bytes got(expected.size());
    for (size_t have = 0; have < got.size();) have += read_some(fd, got.data() + have, got.size() - have);
    if (got != expected) fail(what);
}

int open_session(const std::string& host, const std::string& port, const std::string& client_id) {
    int fd = connect_tcp(host, port);
    Bytes body = {0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 0};  // 3.1.1, clean session, no keep-alive
    put_string(body, client_id);
    Bytes packet;
    put_packet(packet, 0x10, body);
    send_all(fd, packet.data(), packet.size());
    expect_reply(fd, {0x20, 0x02, 0x00, 0x00}, "connection refused");
    return fd;
}

void subscribe(int fd, const std::string& topic) {
    Bytes body = {0, 1};
    put_string(body, topic);
    body.push_back(0);  // QoS 0
    Bytes packet;
    put_packet(packet, 0x82, body);
    send_all(fd, packet.data(), packet.size());
    expect_reply(fd, {0x90, 0x03, 0x00, 0x01, 0x00}, "subscription refused");
}

// The stream the broker forwards is byte for byte the one we send: same
// topic, QoS 0, no packet id, so the subscriber can compare it directly.
Bytes encode_stream(const std::string& topic, const std::string& input, size_t& messages) {
    Bytes stream;
    stream.reserve(input.size() + input.size() / 8 + 64);
    messages = 0;
    size_t start = 0;
    while (start < input.size()) {
        size_t end = input.find('\n', start);
        end = end == std::string::npos ? input.size() : end + 1;
        Bytes body;
        put_string(body, topic);
        body.insert(body.end(), input.begin() + static_cast<long>(start), input.begin() + static_cast<long>(end));
        put_packet(stream, 0x30, body);
        ++messages;
        start = end;
    }
    return stream;
}

std::string arg_value(int argc, char** argv, const char* name) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    std::printf("usage: ceiling --host H --port P --topic T --input FILE [--alone]\n");
    std::exit(1);
}

bool has_flag(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return true;
    return false;
}

void send_in_blocks(int fd, const Bytes& stream) {
    for (size_t off = 0; off < stream.size(); off += block_size)
        send_all(fd, stream.data() + off, std::min(block_size, stream.size() - off));
}

void disconnect(int fd) {
    const unsigned char packet[] = {0xe0, 0x00};
    send_all(fd, packet, sizeof packet);
    close(fd);
}

void report(double seconds, size_t messages, size_t bytes) {
    std::printf("%.6f %zu %zu\n", seconds, messages, bytes);
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = arg_value(argc, argv, "--host");
    std::string port = arg_value(argc, argv, "--port");
    std::string topic = arg_value(argc, argv, "--topic");
    std::ifstream file(arg_value(argc, argv, "--input"), std::ios::binary);
    if (!file) fail("cannot read input");
    std::string input{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    size_t messages = 0;
    const Bytes stream = encode_stream(topic, input, messages);

    if (has_flag(argc, argv, "--alone")) {
        auto start = std::chrono::steady_clock::now();
        int pub = open_session(host, port, "ceiling-alone");
        send_in_blocks(pub, stream);
        disconnect(pub);
        report(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), messages,
               stream.size());
        return 0;
    }

    int sub = open_session(host, port, "ceiling-sub");
    subscribe(sub, topic);
    int pub = open_session(host, port, "ceiling-pub");

    auto start = std::chrono::steady_clock::now();
    std::thread writer([&] { send_in_blocks(pub, stream); });
    Bytes block(block_size);
    for (size_t have = 0; have < stream.size();) {
        size_t got = read_some(sub, block.data(), std::min(block_size, stream.size() - have));
        if (std::memcmp(block.data(), stream.data() + have, got) != 0) fail("stream arrived altered");
        have += got;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    writer.join();

    disconnect(pub);
    disconnect(sub);
    report(seconds, messages, stream.size());
    return 0;
}
