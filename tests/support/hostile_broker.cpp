/*
 * Builds MQTT packets by hand, pairs them with the outcome a client must show, and plays one such
 * script to each client in turn. The packet helpers feed both the table and the valid exchange,
 * which a seeded random generator then damages. The constructor listens and starts a thread; there
 * serve accepts, play sends the reply and run_tail keeps the connection busy or quiet. The test
 * thread meanwhile reads the counters and sets the stop flag, so these are atomic.
 */
#include "hostile_broker.h"

#include <cerrno>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "fake_broker.h"

namespace test_support {

namespace {

// The library's status codes (mqtt_client.h) that a connect may end with.
constexpr int kNotConnected = -13;  // the connection ended before a CONNACK
constexpr int kTimeout = -11;       // no CONNACK within the connect time-out
constexpr int kProtocol = -14;      // malformed or unexpected packet

// A packet with its remaining length encoded in front of the body.
std::string packet(int first_byte, const std::string& body) {
    std::string out(1, static_cast<char>(first_byte));
    std::size_t length = body.size();
    // Seven bits a byte, lowest first, the top bit set while more follow: 300 gives 44 | 0x80 =
    // 0xac, then 0x02. The loop tests at the end because an empty body still needs its one length
    // byte, 0x00.
    do {
        int digit = static_cast<int>(length % 128);
        length /= 128;
        out += static_cast<char>(length > 0 ? digit | 0x80 : digit);
    } while (length > 0);
    return out + body;
}

std::string u16(int value) { return bytes({(value >> 8) & 0xff, value & 0xff}); }
std::string text(const std::string& s) { return u16(static_cast<int>(s.size())) + s; }

std::string connack(int code) { return bytes({0x20, 0x02, 0x00, code}); }
std::string ack(int first_byte, int id) { return packet(first_byte, u16(id)); }
std::string publish(int qos, const std::string& topic, int id, const std::string& payload) {
    return packet(0x30 | (qos << 1), text(topic) + (qos > 0 ? u16(id) : "") + payload);
}

const std::string ok = connack(0);

// Outcomes: refused at connect, lost after a good connect, or kept.
Hostility refused(std::string name, std::string reply, int status, Tail tail = Tail::close,
                  std::string filler = "") {
    return {std::move(name), std::move(reply), tail, std::move(filler), status, false, 0};
}
Hostility lost(std::string name, std::string reply, Tail tail = Tail::close, std::string filler = "",
               int delivered = 0) {
    return {std::move(name), ok + reply, tail, std::move(filler), 0, true, delivered};
}
Hostility kept(std::string name, std::string reply, int delivered, Tail tail = Tail::silent,
               std::string filler = "") {
    return {std::move(name), ok + reply, tail, std::move(filler), 0, false, delivered};
}

std::vector<Hostility> make_table() {
    // The four digits encode 268435455, the longest length MQTT allows, while 4 bytes of body
    // follow; at one more byte every 100 ms the packet stays incomplete.
    const std::string huge_publish = bytes({0x30, 0xff, 0xff, 0xff, 0x7f}) + text("t") + "x";
    // Entries with a packet before the CONNACK still append a good one, so a client that just
    // skips the early packet connects and misses the expected status. The topic with a zero byte
    // passes its length 3, as a string made from the bare literal would end after the a.
    return {
        // Before and instead of the CONNACK.
        refused("closes_at_once", "", kNotConnected),
        refused("never_answers", "", kTimeout, Tail::silent),
        refused("half_a_connack", bytes({0x20, 0x02, 0x00}), kNotConnected),
        refused("connack_return_code_6", connack(6), kProtocol),
        refused("connack_return_code_255", connack(0xff), kProtocol),
        refused("connack_reserved_ack_flags", bytes({0x20, 0x02, 0x02, 0x00}), kProtocol),
        refused("connack_header_flags_set", bytes({0x21, 0x02, 0x00, 0x00}), kProtocol),
        refused("connack_too_long", bytes({0x20, 0x03, 0x00, 0x00, 0x00}), kProtocol),
        refused("connack_too_short", bytes({0x20, 0x01, 0x00}), kProtocol),
        refused("publish_before_connack", publish(0, "t", 0, "x") + ok, kProtocol),
        refused("pingresp_before_connack", bytes({0xd0, 0x00}) + ok, kProtocol),
        refused("refused_not_authorised", connack(5), 5),
        refused("connack_endless_length_digits", bytes({0x20}), kProtocol, Tail::flood, bytes({0xff})),
        // After a good CONNACK: what no server may send, or not now.
        lost("type_0", bytes({0x00, 0x00})),
        lost("type_15", bytes({0xf0, 0x00})),
        lost("connect_from_server", packet(0x10, text("MQTT") + bytes({4, 2, 0, 10}) + text("x"))),
        lost("subscribe_from_server", packet(0x82, u16(1) + text("t") + bytes({0}))),
        lost("pingreq_from_server", bytes({0xc0, 0x00})),
        lost("disconnect_from_server", bytes({0xe0, 0x00})),
        lost("second_connack", ok),
        lost("publish_qos_3", packet(0x36, text("t") + u16(1) + "x")),
        lost("publish_qos_0_with_dup", packet(0x38, text("t") + "x")),
        lost("publish_topic_past_end", packet(0x30, u16(5) + "a")),
        lost("publish_no_packet_id", packet(0x32, text("t"))),
        lost("publish_packet_id_0", publish(1, "t", 0, "x")),
        lost("publish_empty_topic", publish(0, "", 0, "x")),
        lost("publish_wildcard_topic", publish(0, "a/#", 0, "x")),
        lost("publish_plus_topic", publish(0, "a/+/b", 0, "x")),
        lost("publish_overlong_utf8_topic", publish(0, "\xc0\xaf", 0, "x")),
        lost("publish_nul_in_topic", publish(0, std::string("a\0b", 3), 0, "x")),
        lost("publish_surrogate_in_topic", publish(0, "\xed\xa0\x80", 0, "x")),
        lost("puback_too_long", packet(0x40, u16(1) + "x")),
        lost("puback_too_short", packet(0x40, "x")),
        lost("puback_flags_set", packet(0x41, u16(1))),
        lost("pubrel_wrong_flags", packet(0x60, u16(1))),
        lost("pubrec_packet_id_0", ack(0x50, 0)),
        lost("suback_without_codes", packet(0x90, u16(1))),
        lost("suback_code_3", packet(0x90, u16(1) + bytes({3}))),
        lost("pingresp_with_body", bytes({0xd0, 0x01, 0x00})),
        lost("unsuback_flags_set", packet(0xb2, u16(1))),
        lost("five_length_digits", bytes({0x30, 0xff, 0xff, 0xff, 0xff, 0x7f})),
        lost("length_not_shortest", bytes({0x30, 0x83, 0x00}) + text("t") + "x"),
        lost("endless_zero_packets", "", Tail::flood, bytes({0x00})),
        lost("endless_length_digits", bytes({0x30}), Tail::flood, bytes({0xff})),
        // A huge message that never completes: only keep-alive ends it.
        lost("huge_publish_dribbled", huge_publish, Tail::dribble, "x"),
        lost("silent_after_connack", "", Tail::silent),
        // What came before the fault is still handed out.
        lost("good_messages_then_garbage", publish(0, "t", 0, "a") + publish(1, "t", 1, "b") + bytes({0x00, 0x00}),
             Tail::close, "", 2),
        // Odd but allowed: the client must bear these and stay.
        kept("acks_for_unknown_ids",
             ack(0x40, 7) + ack(0x50, 8) + ack(0x70, 9) + ack(0x62, 10) + packet(0x90, u16(11) + bytes({0})) +
                 ack(0xb0, 12),
             0),
        kept("unasked_pingresp", bytes({0xd0, 0x00}), 0),
        // Once, however often the server sends it before releasing it.
        kept("qos2_publish_sent_twice", publish(2, "t", 3, "x") + publish(2, "t", 3, "x"), 1),
        kept("qos2_released_then_sent_again", publish(2, "t", 3, "x") + ack(0x62, 3) + publish(2, "t", 3, "y"), 2),
        kept("endless_qos0_messages", "", -1, Tail::flood, publish(0, "t", 0, "flood")),
        kept("endless_pingresp", "", 0, Tail::flood, bytes({0xd0, 0x00})),
    };
}

// A valid exchange as a server could send it to a new subscriber.
std::string valid_exchange() {
    // The reply is one fixed string, so the PUBREL for id 2 comes without waiting for the client's
    // PUBREC. The payload of 300 makes a body of 7 + 2 + 300 = 309 bytes, which gives the
    // mutations a length of two digits to damage.
    return ok + publish(0, "a/zero", 0, "payload 0") + publish(1, "a/one", 1, "payload 1") +
           publish(2, "a/two", 2, "payload 2") + ack(0x62, 2) + publish(1, "a/big", 3, std::string(300, 'b')) +
           ack(0x40, 1) + ack(0x50, 2) + ack(0x70, 2) + packet(0x90, u16(1) + bytes({1})) +
           bytes({0xd0, 0x00}) + publish(0, "a/\xc3\xa9", 0, "");
}

// Makes one random edit at or behind offset keep, so the bytes before it survive repeated calls: a
// flipped bit, an edge value, an inserted run, an erased run, a copied slice or a cut. Lengths
// that run past the end are clamped by erase and substr.
void mutate_once(std::string& s, std::size_t keep, std::mt19937& random) {
    auto pick = [&](std::size_t lo, std::size_t hi) {
        return lo >= hi ? lo : std::uniform_int_distribution<std::size_t>(lo, hi)(random);
    };
    // After a cut nothing may be left behind keep. Growing by a byte then avoids an empty range,
    // and s.size() - 1 wrapping around for an empty string.
    if (s.size() <= keep) {
        s += static_cast<char>(random());
        return;
    }
    std::size_t at = pick(keep, s.size() - 1);
    static const char edges[] = {0x00, 0x01, 0x7f, static_cast<char>(0x80), static_cast<char>(0xff)};
    switch (random() % 6) {
    case 0: s[at] = static_cast<char>(s[at] ^ (1 << (random() % 8))); break;
    case 1: s[at] = edges[random() % sizeof edges]; break;
    case 2: s.insert(at, pick(1, 8), static_cast<char>(random())); break;
    case 3: s.erase(at, pick(1, 8)); break;
    case 4: s.insert(pick(keep, s.size()), s.substr(at, pick(1, 32))); break;
    default: s.resize(at); break;
    }
}

// The size of the whole packet at the front of in; 0 while it is incomplete.
std::size_t whole_packet(const std::string& in) {
    std::size_t length = 0;
    // Length digits start at offset 1. For 0x30 0x85 0x01 they give 5 + (1 << 7) = 133, and with
    // the 3 header bytes the packet is 136 long.
    for (std::size_t at = 1; at < in.size() && at <= 4; ++at) {
        length |= static_cast<std::size_t>(in[at] & 0x7f) << (7 * (at - 1));
        if (!(in[at] & 0x80)) return in.size() >= at + 1 + length ? at + 1 + length : 0;
    }
    return 0;
}

}  // namespace

const std::vector<Hostility>& hostile_table() {
    static const std::vector<Hostility> table = make_table();
    return table;
}

Hostility mutated_exchange(std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string reply = valid_exchange();
    // Seed 7 may touch every byte; seed 8 keeps the 4 bytes of ok, so its connect still sees a
    // good CONNACK.
    std::size_t keep = seed % 2 ? 0 : ok.size();
    for (int n = 1 + static_cast<int>(random() % 4); n > 0; --n) mutate_once(reply, keep, random);
    return {"mutation_" + std::to_string(seed), reply, Tail::close, "", 0, true, std::nullopt};
}

HostileBroker::HostileBroker(Hostility script) : script_(std::move(script)), listen_fd_(listen_loopback(0)) {
    if (listen_fd_ < 0) throw std::runtime_error("hostile broker cannot listen");
    port_ = local_port(listen_fd_);
    // Started last, when script_, listen_fd_ and port_ are set, because serve uses the first two
    // at once.
    server_ = std::thread(&HostileBroker::serve, this);
}

HostileBroker::~HostileBroker() {
    // Set before the wake-up, so that the woken server finds it. The listening socket is closed
    // after the join, as until then serve may still poll it. A client that connected and sent
    // nothing can hold the join up for 2 seconds.
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);  // wakes the server from its wait for a client
    server_.join();
    close(listen_fd_);
}

void HostileBroker::serve() {
    while (!stopping_) {
        if (!wait_readable(listen_fd_, Millis(100))) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        play(fd);
        close(fd);
    }
}

void HostileBroker::play(int fd) {
    // The CONNECT is read and dropped: whatever the client sent, it gets the script.
    char buffer[4096];
    // One read stands for the CONNECT, so it must arrive whole within 4096 bytes; what comes later
    // is counted by run_tail.
    if (!wait_readable(fd, Millis(2000)) || recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    // An empty reply counts as sent, which lets never_answers reach its silent tail.
    if (!send_all(fd, script_.reply.data(), script_.reply.size())) return;
    if (script_.tail != Tail::close) run_tail(fd);
}

bool HostileBroker::take_packets(std::string& in) {
    bool ping = false;
    for (std::size_t size; (size = whole_packet(in)) > 0; in.erase(0, size)) {
        int type = static_cast<unsigned char>(in[0]) >> 4;
        ++received_[type];
        // Several PINGREQs in one call give a single true, so the pong tail sends one answer for
        // them.
        ping = ping || type == 12;
    }
    return ping;
}

// Ends when the client closes, the broker stops, or a send fails.
void HostileBroker::run_tail(int fd) {
    const std::string& filler = script_.filler;
    const bool flood = script_.tail == Tail::flood;
    std::size_t offset = 0;  // into filler: a short send resumes where it stopped
    std::string in;          // what the client sent, not yet a whole packet
    while (!stopping_) {
        // A connected socket is writable most of the time, so POLLOUT is asked for only in a
        // flood; elsewhere it would turn the 100 ms wait into a busy loop.
        pollfd entry{fd, static_cast<short>(POLLIN | (flood ? POLLOUT : 0)), 0};
        if (poll(&entry, 1, flood ? 20 : 100) < 0) continue;
        if (entry.revents & POLLIN) {
            char buffer[4096];
            ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0) return;
            if (got > 0) in.append(buffer, static_cast<std::size_t>(got));
            if (take_packets(in) && script_.tail == Tail::pong && !send_all(fd, "\xd0\x00", 2)) return;
        } else if (entry.revents & (POLLHUP | POLLERR)) {
            // Looked at only without POLLIN, so that bytes sent before the hang-up are still read
            // and counted.
            return;
        }
        bool due = flood ? (entry.revents & POLLOUT) != 0 : script_.tail == Tail::dribble;
        // An empty filler must stop here, since the modulo below would divide by zero.
        if (!due || filler.empty()) continue;
        std::size_t size = flood ? filler.size() - offset : 1;
        // MSG_DONTWAIT keeps a client that stops reading from blocking the thread, which would
        // then miss stopping_.
        ssize_t sent = send(fd, filler.data() + offset, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno != EAGAIN && errno != EINTR) return;
        // With the 10-byte flood message, 6 bytes sent leave offset 6; the next 4 bring it to 10 %
        // 10 = 0, so packets stay intact across short sends.
        if (sent > 0) offset = (offset + static_cast<std::size_t>(sent)) % filler.size();
    }
}

}  // namespace test_support
