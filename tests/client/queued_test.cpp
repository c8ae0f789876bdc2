// The queue beyond the window of a handle with a directory store, against
// the scripted fake broker: messages queued while there is no connection go
// on the next one, oldest first, within the window; a new handle sends the
// stored window first and its queue after it; the limit and a full disk
// refuse a message whole; what the server forbids is taken off the queue.
#include <cerrno>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

#include "client_helpers.h"
#include "store/store.h"
#include "temp_dir.h"

using namespace client_test;
using test_support::FakeBroker;
using test_support::hex;
using test_support::TempDir;

namespace {

constexpr int kPuback = 0x40;

// CONNACK under MQTT 5 with a session present and a Receive Maximum.
std::string connack5(int receive_maximum, bool session_present) {
    return bytes({0x20, 6, uint8_t(session_present), 0, 3, 0x21, 0, uint8_t(receive_maximum)});
}

struct Queued : ::testing::Test {
    std::unique_ptr<Client> handle() {
        auto c = std::make_unique<Client>(fake.uri(), "c1", dir.path() + "/spool");
        EXPECT_EQ(c->created(), MQTT_OK) << MQTTClient_storeReport(nullptr);
        c->options.keepalive_interval = 0;
        c->options.clean_session = 0;
        c->options.one_in_flight = 0;
        return c;
    }
    static int enqueue(Client& c, const std::string& payload, int qos = 1) {
        return MQTTClient_enqueue(c.handle(), "t", int(payload.size()), payload.data(), qos, 0);
    }
    // Until the fake broker has read a packet, with the client handling
    // what it was sent (it has no service thread).
    std::string next_packet() {
        for (int i = 0; i < 50; ++i) {
            MQTTClient_yield();
            std::string p = fake.read_packet(Millis(100));
            if (!p.empty()) return p;
        }
        return "";
    }
    // Nothing more for a while, with the client handling what it was sent.
    bool silent() {
        for (int i = 0; i < 5; ++i) {
            MQTTClient_yield();
            if (!fake.silent_for(Millis(60))) return false;
        }
        return true;
    }

    TempDir dir;
    FakeBroker fake;
};

std::string payload_of(const std::string& publish) { return publish.substr(publish.size() - 2); }

}  // namespace

TEST_F(Queued, MessagesQueuedWithoutAConnectionGoOnTheNextOneOldestFirst) {
    auto c = handle();
    for (const char* p : {"q1", "q2", "q3"}) ASSERT_EQ(enqueue(*c, p), MQTT_OK);
    long long bytes = 0;
    EXPECT_EQ(MQTTClient_queued(c->handle(), &bytes), 3);
    EXPECT_GT(bytes, 0);
    ASSERT_EQ(handshake(*c, fake, connack(0)), MQTT_OK);
    for (int id = 1; id <= 3; ++id)
        EXPECT_EQ(hex(next_packet()), hex(publish_packet(0x32, "t", id, "q" + std::to_string(id))));
    EXPECT_EQ(MQTTClient_queued(c->handle(), nullptr), 0);
    // Queued while connected, it goes as well.
    ASSERT_EQ(enqueue(*c, "q4", 2), MQTT_OK);
    EXPECT_EQ(hex(next_packet()), hex(publish_packet(0x34, "t", 4, "q4")));
}

TEST_F(Queued, ANewHandleSendsTheStoredWindowFirstAndItsQueueWithinTheLimitAfterIt) {
    {
        auto a = handle();
        a->options.protocol_version = 5;
        ASSERT_EQ(handshake(*a, fake, connack5(2, false)), MQTT_OK);
        for (int i = 1; i <= 5; ++i) ASSERT_EQ(enqueue(*a, "m" + std::to_string(i)), MQTT_OK);
        EXPECT_EQ(payload_of(next_packet()), "m1");
        EXPECT_EQ(payload_of(next_packet()), "m2");
        EXPECT_TRUE(silent()) << "more than the server takes";
        EXPECT_EQ(MQTTClient_queued(a->handle(), nullptr), 3);
        // Gone without a word, as a killed process.
    }
    auto b = handle();
    b->options.protocol_version = 5;
    ASSERT_EQ(handshake(*b, fake, connack5(2, true)), MQTT_OK);
    for (int id = 1; id <= 2; ++id) {
        std::string p = fake.read_packet();
        EXPECT_EQ(packet_id_of(p), id);
        EXPECT_EQ(p[0] & 0x08, 0x08) << "DUP: the window went before";
    }
    EXPECT_TRUE(silent()) << "the queue waits for room";
    // Each ack makes room for the next queued message: a new one, no DUP,
    // under the id that the ack set free.
    const int acked[] = {1, 2, 1};
    for (int i = 3; i <= 5; ++i) {
        ASSERT_TRUE(fake.send(ack_packet(kPuback, acked[i - 3])));
        std::string p = next_packet();
        EXPECT_EQ(payload_of(p), "m" + std::to_string(i));
        EXPECT_EQ(p[0] & 0x08, 0);
    }
    EXPECT_TRUE(silent()) << "nothing twice";
    EXPECT_EQ(MQTTClient_queued(b->handle(), nullptr), 0);
}

TEST_F(Queued, TheLimitRefusesWithItsOwnStatusUntilTheQueueMoves) {
    auto c = handle();
    ASSERT_EQ(enqueue(*c, "q1"), MQTT_OK);
    long long one = 0;
    MQTTClient_queued(c->handle(), &one);
    ASSERT_EQ(MQTTClient_setQueueLimit(c->handle(), 2 * one), MQTT_OK);
    EXPECT_EQ(MQTTClient_setQueueLimit(c->handle(), 0), MQTT_ERR_BAD_ARGUMENT);
    ASSERT_EQ(enqueue(*c, "q2"), MQTT_OK);
    EXPECT_EQ(enqueue(*c, "q3"), MQTT_ERR_STORE_FULL);
    EXPECT_EQ(MQTTClient_queued(c->handle(), nullptr), 2);
    ASSERT_EQ(handshake(*c, fake, connack(0)), MQTT_OK);
    EXPECT_EQ(payload_of(next_packet()), "q1");
    EXPECT_EQ(payload_of(next_packet()), "q2");
    ASSERT_EQ(enqueue(*c, "q3"), MQTT_OK) << "in the window now, no longer queued";
    EXPECT_EQ(payload_of(next_packet()), "q3");
}

namespace {

ssize_t disk_full(int, const void*, size_t, off_t) {
    errno = ENOSPC;
    return -1;
}

}  // namespace

TEST_F(Queued, AFullDiskRefusesTheQueuedMessageWholeAndWrongCallsSayWhy) {
    auto c = handle();
    mqtt::store::pwrite_call = disk_full;
    EXPECT_EQ(enqueue(*c, "q1"), MQTT_ERR_STORE_WRITE);
    mqtt::store::pwrite_call = ::pwrite;
    EXPECT_EQ(MQTTClient_queued(c->handle(), nullptr), 0);
    EXPECT_EQ(enqueue(*c, "q0", 0), MQTT_ERR_BAD_QOS);
    EXPECT_EQ(MQTTClient_enqueue(c->handle(), "a/+", 1, "x", 1, 0), MQTT_ERR_BAD_TOPIC);
    ASSERT_EQ(enqueue(*c, "q1"), MQTT_OK);
    ASSERT_EQ(MQTTClient_syncStore(c->handle()), MQTT_OK);
    ASSERT_EQ(handshake(*c, fake, connack(0)), MQTT_OK);
    EXPECT_EQ(hex(next_packet()), hex(publish_packet(0x32, "t", 1, "q1")));

    Client plain(fake.uri(), "c2");
    EXPECT_EQ(MQTTClient_enqueue(plain.handle(), "t", 1, "x", 1, 0), MQTT_ERR_PERSISTENCE);
    EXPECT_EQ(MQTTClient_syncStore(plain.handle()), MQTT_ERR_PERSISTENCE);
    EXPECT_EQ(MQTTClient_queued(plain.handle(), nullptr), 0);
}

TEST_F(Queued, AMessageTheServerForbidsIsTakenOffTheQueueAndCounted) {
    {
        auto a = handle();
        a->options.protocol_version = 5;
        ASSERT_EQ(enqueue(*a, "q1", 2), MQTT_OK);
        ASSERT_EQ(enqueue(*a, "q2", 1), MQTT_OK);
        // Maximum QoS 1.
        ASSERT_EQ(handshake(*a, fake, bytes({0x20, 5, 0, 0, 2, 0x24, 1})), MQTT_OK);
        EXPECT_EQ(payload_of(next_packet()), "q2");
        int last = 0;
        EXPECT_EQ(MQTTClient_refusals(a->handle(), &last), 1);
        EXPECT_EQ(last, 0x9B) << "QoS not supported";
        ASSERT_TRUE(fake.send(ack_packet(kPuback, 1)));
        EXPECT_EQ(MQTTClient_drain(a->handle(), 1000), 0);
    }
    auto b = handle();
    ASSERT_EQ(handshake(*b, fake, connack(0, true)), MQTT_OK);
    EXPECT_TRUE(silent()) << "neither is sent again";
}
