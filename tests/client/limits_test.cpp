// The bounds a client keeps: a wait for room in the window lasts as long as
// the connection does, a reconnect's resend ends by the connect's time-out
// whatever the keep-alive, messages nobody takes yet make the server wait
// instead of our memory grow, and the reader's buffer shrinks back after a
// large packet.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

#include "client/client.h"
#include "client_helpers.h"
#include "io/link.h"

using namespace client_test;
using test_support::FakeBroker;

namespace {

int ignore_message(void*, char*, int, ReceivedMessage*) { return 1; }
void ignore_loss(void*, char*) {}

std::string numbered(int i) { return publish_packet(0x00, "t", 0, std::to_string(i) + std::string(1000, 'x')); }

// One end of a socket pair behind the transport interface.
class PairTransport : public mqtt::Transport {
public:
    explicit PairTransport(int fd) : fd_(fd) {}
    ~PairTransport() override { ::close(fd_); }
    int open(const std::string&, const std::string&, mqtt::Clock::time_point) override { return MQTT_OK; }
    ssize_t send(const iovec* iov, int count) override {
        ssize_t n = ::writev(fd_, iov, count);
        return n >= 0 ? n : errno == EAGAIN ? 0 : -1;
    }
    ssize_t recv(uint8_t* buf, size_t len) override {
        ssize_t n = ::recv(fd_, buf, len, MSG_DONTWAIT);
        return n > 0 ? n : n == 0 ? -1 : errno == EAGAIN ? 0 : -1;
    }
    short wants() const override { return POLLIN; }
    void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }
    int fd() const override { return fd_; }

private:
    int fd_;
};

}  // namespace

TEST(Limits, AFullWindowWaitsLongerThanTheLongestSleep) {
    FakeBroker fake;
    mqtt::Tuning tuning;
    tuning.longest_sleep = Millis(50);
    mqtt::Client client(fake.uri(), "c1", tuning);
    client.set_callbacks(nullptr, nullptr, ignore_message, nullptr);
    ConnectOptions options = CONNECT_OPTIONS_INIT;
    options.keepalive_interval = 0;
    options.connect_timeout = 2;
    auto connected = std::async(std::launch::async, [&] { return client.connect(options); });
    ASSERT_TRUE(fake.accept());
    ASSERT_FALSE(fake.read_packet().empty());
    fake.send(connack(0));
    ASSERT_EQ(connected.get(), MQTT_OK);

    ASSERT_EQ(client.publish("t", 2, "m1", 1, 0, nullptr), MQTT_OK);
    int id = packet_id_of(fake.read_packet());
    auto second = std::async(std::launch::async, [&] { return client.publish("t", 2, "m2", 1, 0, nullptr); });
    OnExit unblock([&] { fake.close(); });
    EXPECT_EQ(second.wait_for(Millis(400)), std::future_status::timeout) << "the wait gave up on a live connection";
    fake.send(ack_packet(0x40, id));
    EXPECT_EQ(second.get(), MQTT_OK);
}

TEST(Limits, TheResendAfterAReconnectEndsByTheConnectTimeout) {
    FakeBroker fake;
    Client client(fake.uri());
    client.options.keepalive_interval = 0;  // no limit on a write that cannot move
    client.options.one_in_flight = 0;
    ASSERT_EQ(handshake(client, fake, connack(0)), MQTT_OK);
    const std::string big(1 << 20, 'x');
    constexpr int kMessages = 32;  // more than the sockets hold
    auto published = std::async(std::launch::async, [&] {
        for (int i = 0; i < kMessages; ++i)
            if (client.publish("t", big, 1) != MQTT_OK) return false;
        return true;
    });
    for (int i = 0; i < kMessages; ++i) ASSERT_FALSE(fake.read_packet().empty()) << i;
    ASSERT_TRUE(published.get());
    fake.close();  // none acknowledged

    auto start = std::chrono::steady_clock::now();
    auto reconnected = std::async(std::launch::async, [&] { return client.connect(); });
    ASSERT_TRUE(fake.accept());
    ASSERT_FALSE(fake.read_packet().empty());
    fake.send(connack(0));  // and then it reads nothing
    OnExit unblock([&] { fake.close(); });
    ASSERT_EQ(reconnected.wait_for(Millis(8000)), std::future_status::ready) << "connect outlasted its time-out";
    EXPECT_EQ(reconnected.get(), MQTT_ERR_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, Millis(5000));
}

TEST(Limits, MessagesNobodyTakesYetMakeTheServerWait) {
    FakeBroker fake;
    Client client(fake.uri());
    // A service thread, but no message-arrived callback: receive takes them.
    MQTTClient_setCallbacks(client.handle(), nullptr, ignore_loss, nullptr, nullptr);
    client.options.keepalive_interval = 0;
    ASSERT_EQ(handshake(client, fake, connack(0)), MQTT_OK);
    constexpr int kMessages = 60000;  // some 60 MB
    std::string stream;
    std::vector<size_t> ends;  // where each message ends in the stream
    for (int i = 0; i < kMessages; ++i) {
        stream += numbered(i);
        ends.push_back(stream.size());
    }
    size_t sent = fake.send_until_stalled(stream, Millis(1000));
    EXPECT_LT(sent, stream.size() / 2) << "the client took everything into memory";
    // Every whole message sent arrives, in order; then the server may go on.
    int whole = static_cast<int>(std::upper_bound(ends.begin(), ends.end(), sent) - ends.begin());
    for (int i = 0; i < whole; ++i) {
        Received got = client.receive(Millis(2000));
        ASSERT_TRUE(got.arrived) << "message " << i << " of " << whole;
        ASSERT_EQ(got.payload.substr(0, std::to_string(i).size() + 1), std::to_string(i) + "x") << i;
    }
    EXPECT_GT(fake.send_until_stalled(stream.substr(sent), Millis(500)), 0u) << "reading did not resume";
}

TEST(Limits, TheReadersBufferShrinksBackAfterALargePacket) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    mqtt::Tuning tuning;
    mqtt::Link link(std::make_unique<PairTransport>(fds[0]), tuning, mqtt::Protocol::Mqtt311);
    OnExit close_peer([&] { ::close(fds[1]); });
    const std::string large = publish_packet(0x00, "t", 0, std::string(1 << 20, 'x'));
    const std::string small = publish_packet(0x00, "t", 0, "s");
    // Each round leaves part of a packet behind in the buffer.
    auto feed = [&](const std::string& bytes) {
        std::thread writer([&] { test_support::send_all(fds[1], bytes.data(), bytes.size()); });
        int decoded = 0;
        auto deadline = mqtt::Clock::now() + std::chrono::seconds(5);
        mqtt::Packet p;
        while (decoded == 0 && mqtt::Clock::now() < deadline && link.fill() >= 0) {
            while (link.next(p) == mqtt::Decode::Ok) ++decoded;
            if (decoded == 0) mqtt::wait_fd(fds[0], POLLIN, mqtt::Clock::now() + Millis(100));
        }
        writer.join();
        return decoded;
    };
    ASSERT_EQ(feed(large + small.substr(0, 3)), 1);
    EXPECT_GT(link.read_capacity(), tuning.read_chunk);
    ASSERT_EQ(feed(small.substr(3) + small.substr(0, 3)), 1);
    EXPECT_LE(link.read_capacity(), tuning.read_chunk);
}
