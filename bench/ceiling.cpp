// The broker's own forwarding rate, what no client can beat on this machine.
//
//   ceiling --host H --port P --topic T --input FILE [--alone]
//   ceiling --host H --port P --topic T --input FILE --qos 1|2 [--window W]
//
// QoS 0: every line of the input file (line feed included) is encoded once
// as a QoS 0 PUBLISH, the whole stream is written to the broker in large
// blocks and one subscriber reads it back the same way, checking every
// byte. Prints "<seconds> <messages> <bytes>" from the first write to the
// last byte read. With --alone there is no subscriber, and the time runs
// from the connect to the closed connection, as a publisher's from its
// start to its exit: the most that the broker lets any publisher achieve
// alone.
//
// QoS 1 and 2: the same lines as PUBLISHes of that QoS, at most W of them
// unacknowledged (by default the most the broker takes, see below), read
// back by a subscriber at the same QoS that checks and acknowledges each,
// every message whole and in order, a repeat counted once. Prints "<seconds> <messages> <bytes> <pub_cpu_seconds>
// <sub_cpu_seconds>", each side's CPU time on its own thread.
//
// Exit status 1, with a line saying why, on any failure or after 10 s
// without progress.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "ceiling_acked.h"
#include "ceiling_wire.h"

using namespace ceiling;

namespace {

// The largest windows the default broker takes from one client, found by
// trying both inputs. At QoS 1 its limit of 20 in flight applies only to
// what it sends: it took all 65535 ids unacknowledged and forwarded every
// message. At QoS 2 it holds at most 20 messages awaiting their release: it
// answers a 21st with a PUBREC like any other and then drops it, so more
// than 20 loses messages without a word to a client of this version.
size_t default_window(int qos) { return qos == 1 ? 65535 : 20; }

[[noreturn]] void usage() {
    std::printf("usage: ceiling --host H --port P --topic T --input FILE [--alone | --qos 1|2 [--window W]]\n");
    std::exit(1);
}

// The option's value, or the fallback when it is absent and one is given.
std::string arg_value(int argc, char** argv, const char* name, const char* fallback = nullptr) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    if (!fallback) usage();
    return fallback;
}

bool has_flag(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return true;
    return false;
}

size_t number_in(const std::string& text, size_t low, size_t high) {
    char* end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || text[0] == '-' || value < low || value > high) usage();
    return value;
}

void send_in_blocks(int fd, const Bytes& stream) {
    for (size_t off = 0; off < stream.size(); off += block_size)
        send_all(fd, stream.data() + off, std::min(block_size, stream.size() - off));
}

void report(double seconds, size_t messages, size_t bytes) {
    std::printf("%.6f %zu %zu\n", seconds, messages, bytes);
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = arg_value(argc, argv, "--host");
    std::string port = arg_value(argc, argv, "--port");
    std::string topic = arg_value(argc, argv, "--topic");
    std::ifstream file(arg_value(argc, argv, "--input"), std::ios::binary);
    int qos = static_cast<int>(number_in(arg_value(argc, argv, "--qos", "0"), 0, 2));
    size_t window = number_in(arg_value(argc, argv, "--window", std::to_string(default_window(qos)).c_str()), 1, 65535);
    bool alone = has_flag(argc, argv, "--alone");
    if (alone && qos > 0) usage();
    if (!file) fail("cannot read input");
    const std::string input{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const std::vector<size_t> lines = line_starts(input);

    if (qos > 0) {
        AckedFigures f = run_acked({host, port, topic, &input, &lines, qos, window});
        std::printf("%.6f %zu %zu %.6f %.6f\n", f.seconds, f.messages, f.bytes, f.pub_cpu, f.sub_cpu);
        return 0;
    }

    const size_t messages = lines.size() - 1;
    const Bytes stream = encode_stream(topic, input, lines, 0, nullptr);
    if (alone) {
        auto start = std::chrono::steady_clock::now();
        int pub = open_session(host, port, "ceiling-alone");
        send_in_blocks(pub, stream);
        disconnect(pub);
        report(since(start), messages, stream.size());
        return 0;
    }

    int sub = open_session(host, port, "ceiling-sub");
    subscribe(sub, topic, 0);
    int pub = open_session(host, port, "ceiling-pub");

    auto start = std::chrono::steady_clock::now();
    std::thread writer([&] { send_in_blocks(pub, stream); });
    Bytes block(block_size);
    for (size_t have = 0; have < stream.size();) {
        size_t got = read_some(sub, block.data(), std::min(block_size, stream.size() - have));
        if (std::memcmp(block.data(), stream.data() + have, got) != 0) fail("stream arrived altered");
        have += got;
    }
    double seconds = since(start);
    writer.join();

    disconnect(pub);
    disconnect(sub);
    report(seconds, messages, stream.size());
    return 0;
}
