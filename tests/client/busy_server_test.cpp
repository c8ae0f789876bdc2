// A server that reads our stream more slowly than we write it reaches a
// PINGREQ only after the megabytes queued ahead of it. That is a slow
// server, not a lost one: the connection and every message must survive.
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "client_helpers.h"

using namespace client_test;
using test_support::FakeBroker;

namespace {

int ignore_message(void*, char*, int, ReceivedMessage*) { return 1; }

std::string numbered(int i) { return std::to_string(i) + std::string(1000, 'x'); }

TEST(BusyServer, APingQueuedBehindAStreamItIsStillReadingIsAnsweredLate) {
    FakeBroker fake;
    Client client{fake.uri()};
    client.options.keepalive_interval = 1;  // a ping after 1 s, its answer due 0.5 s later
    MQTTClient_setCallbacks(client.handle(), nullptr, nullptr, ignore_message, nullptr);
    ASSERT_EQ(handshake(client, fake, connack(0)), MQTT_OK);

    std::atomic<bool> stop{false};
    auto publisher = std::async(std::launch::async, [&] {
        int sent = 0;
        while (!stop && client.publish("t", numbered(sent), 0) == MQTT_OK) ++sent;
        return stop ? sent : -1;
    });
    OnExit unblock([&] { stop = true; fake.close(); });

    const std::string pingreq = bytes({0xc0, 0x00});
    int read = 0;
    int out_of_order = -1;  // the first message that was not the next one
    // Answers a ping (true), or checks that the packet is the next message.
    auto take = [&](const std::string& packet) {
        if (packet == pingreq) return fake.send(bytes({0xd0, 0x00}));
        if (out_of_order < 0 && packet != publish_packet(0x00, "t", 0, numbered(read))) out_of_order = read;
        ++read;
        return false;
    };

    // About 2 MB/s, far below what the client writes: the socket's buffers
    // fill and stay full, and the ping waits behind them for over a second.
    const auto start = std::chrono::steady_clock::now();
    bool pinged = false;
    while (!pinged && std::chrono::steady_clock::now() - start < Millis(10000)) {
        std::string packet = fake.read_packet();
        if (packet.empty()) break;
        pinged = take(packet);
        if (read % 20 == 0) std::this_thread::sleep_until(start + Millis(read / 2));
    }
    ASSERT_TRUE(pinged) << "no PINGREQ arrived and was answered";
    EXPECT_GE(std::chrono::steady_clock::now() - start, Millis(1500)) << "the ping did not wait behind the stream";

    // The last publish may be waiting for room: read on while it finishes.
    stop = true;
    while (publisher.wait_for(Millis(0)) != std::future_status::ready) {
        std::string packet = fake.read_packet(Millis(100));
        if (!packet.empty()) take(packet);
    }
    const int sent = publisher.get();
    while (read < sent) {
        std::string packet = fake.read_packet();
        if (packet.empty()) break;
        take(packet);
    }
    EXPECT_GE(sent, 0) << "a publish failed: the connection was called lost";
    EXPECT_EQ(read, sent) << "messages missing";
    EXPECT_EQ(out_of_order, -1) << "a message arrived out of order";
    EXPECT_EQ(MQTTClient_isConnected(client.handle()), 1);
}

}  // namespace
