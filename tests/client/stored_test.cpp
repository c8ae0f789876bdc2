// A handle with a directory store against the scripted fake broker: what
// was in flight when a handle went, the next handle on the directory sends
// first, with its packet ids and DUP, a PUBREL where the PUBREC had come,
// within the new connection's limits; one handle at a time; a full disk
// refuses a publish and loses nothing.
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

constexpr int kPuback = 0x40, kPubrec = 0x50, kPubrel = 0x62;

struct Stored : ::testing::Test {
    std::unique_ptr<Client> handle(bool clean = false) {
        auto c = std::make_unique<Client>(fake.uri(), "c1", dir.path() + "/spool");
        EXPECT_EQ(c->created(), MQTT_OK) << MQTTClient_storeReport(nullptr);
        c->options.keepalive_interval = 0;
        c->options.clean_session = clean ? 1 : 0;
        c->options.one_in_flight = 0;
        return c;
    }
    // Until the fake broker has read this packet, with the client handling
    // what it was sent (it has no service thread).
    std::string next_packet(Client&) {
        for (int i = 0; i < 50; ++i) {
            MQTTClient_yield();
            std::string p = fake.read_packet(Millis(100));
            if (!p.empty()) return p;
        }
        return "";
    }

    TempDir dir;
    FakeBroker fake;
};

}  // namespace

class StoredResume : public Stored, public ::testing::WithParamInterface<bool> {};

TEST_P(StoredResume, ANewHandleSendsWhatWasLeftFirstWithItsIdsAndDup) {
    bool session_present = GetParam();
    {
        auto a = handle();
        ASSERT_EQ(handshake(*a, fake, connack(0)), MQTT_OK);
        ASSERT_EQ(a->publish("t", "one", 1), MQTT_OK);
        ASSERT_EQ(a->publish("t", "two", 1), MQTT_OK);
        ASSERT_EQ(a->publish("t", "three", 2), MQTT_OK);
        EXPECT_EQ(hex(fake.read_packet()), hex(publish_packet(0x32, "t", 1, "one")));
        EXPECT_EQ(hex(fake.read_packet()), hex(publish_packet(0x32, "t", 2, "two")));
        EXPECT_EQ(hex(fake.read_packet()), hex(publish_packet(0x34, "t", 3, "three")));
        ASSERT_TRUE(fake.send(ack_packet(kPuback, 1) + ack_packet(kPubrec, 3)));
        EXPECT_EQ(hex(next_packet(*a)), hex(ack_packet(kPubrel, 3)));
        // Gone without a word: a kill would leave the same log.
    }
    auto b = handle();
    EXPECT_STREQ(MQTTClient_storeReport(b->handle()), "");
    ASSERT_EQ(handshake(*b, fake, connack(0, session_present)), MQTT_OK);
    EXPECT_EQ(hex(fake.read_packet()), hex(publish_packet(0x3a, "t", 2, "two")));
    // A server that kept the session has the message: it is owed the PUBREL.
    // One that lost it gets the message again.
    EXPECT_EQ(hex(fake.read_packet()),
              hex(session_present ? ack_packet(kPubrel, 3) : publish_packet(0x3c, "t", 3, "three")));
    ASSERT_EQ(b->publish("t", "four", 1), MQTT_OK);
    EXPECT_EQ(hex(fake.read_packet()), hex(publish_packet(0x32, "t", 1, "four")));
}

INSTANTIATE_TEST_SUITE_P(Session, StoredResume, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "kept" : "lost"; });

TEST_F(Stored, TheStoredWindowGoesWithinTheNewServersReceiveMaximum) {
    {
        auto a = handle();
        ASSERT_EQ(handshake(*a, fake, connack(0)), MQTT_OK);
        for (int i = 1; i <= 5; ++i) ASSERT_EQ(a->publish("t", "m" + std::to_string(i), 1), MQTT_OK);
        for (int i = 1; i <= 5; ++i) ASSERT_EQ(packet_id_of(fake.read_packet()), i);
    }
    auto b = handle();
    b->options.protocol_version = 5;
    // Session present, Receive Maximum 2.
    ASSERT_EQ(handshake(*b, fake, bytes({0x20, 6, 1, 0, 3, 0x21, 0, 2})), MQTT_OK);
    for (int id = 1; id <= 2; ++id) {
        std::string p = fake.read_packet();
        EXPECT_EQ(packet_id_of(p), id);
        EXPECT_EQ(p[0] & 0x08, 0x08) << "DUP";
    }
    EXPECT_TRUE(fake.silent_for(Millis(300))) << "more than the server takes";
    for (int id = 3; id <= 5; ++id) {
        ASSERT_TRUE(fake.send(ack_packet(kPuback, id - 2)));
        std::string p = next_packet(*b);
        EXPECT_EQ(packet_id_of(p), id) << hex(p);
        EXPECT_EQ(p[0] & 0x08, 0x08) << "DUP";
    }
    // Room for a new message once the stored ones have gone.
    ASSERT_TRUE(fake.send(ack_packet(kPuback, 3) + ack_packet(kPuback, 4)));
    ASSERT_EQ(b->publish("t", "m6", 1), MQTT_OK);
    std::string p = fake.read_packet();
    EXPECT_EQ(p.substr(p.size() - 2), "m6");
    EXPECT_EQ(p[0] & 0x08, 0);
}

TEST_F(Stored, ASecondHandleOnTheDirectoryIsRefusedAndAStoreNeedsItsDirectory) {
    auto a = handle();
    ClientHandle second = nullptr;
    std::string path = dir.path() + "/spool";
    EXPECT_EQ(MQTTClient_create(&second, fake.uri().c_str(), "c1", MQTT_PERSISTENCE_DIRECTORY,
                                const_cast<char*>(path.c_str())),
              MQTT_ERR_STORE_LOCKED);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(std::string(MQTTClient_storeReport(nullptr)), "store " + path + ": in use by another handle or process: refused");
    EXPECT_EQ(MQTTClient_create(&second, fake.uri().c_str(), "c1", MQTT_PERSISTENCE_DIRECTORY, nullptr),
              MQTT_ERR_PERSISTENCE);
}

namespace {

ssize_t disk_full(int, const void*, size_t, off_t) {
    errno = ENOSPC;
    return -1;
}

}  // namespace

TEST_F(Stored, AFullDiskRefusesThePublishSendsNothingAndLosesNothing) {
    {
        auto a = handle();
        ASSERT_EQ(handshake(*a, fake, connack(0)), MQTT_OK);
        mqtt::store::pwrite_call = disk_full;
        EXPECT_EQ(a->publish("t", "one", 1), MQTT_ERR_STORE_WRITE);
        mqtt::store::pwrite_call = ::pwrite;
        EXPECT_TRUE(fake.silent_for(Millis(200))) << "sent without its record";
        // Room again: the caller's retry goes, and is kept.
        ASSERT_EQ(a->publish("t", "one", 1), MQTT_OK);
        EXPECT_EQ(hex(fake.read_packet()), hex(publish_packet(0x32, "t", 2, "one")));
    }
    auto b = handle();
    ASSERT_EQ(handshake(*b, fake, connack(0, true)), MQTT_OK);
    EXPECT_EQ(hex(fake.read_packet()), hex(publish_packet(0x3a, "t", 2, "one")));
}

TEST_F(Stored, TwoStoredMessagesOnOneSlotBothGoTheLaterUnderANewId) {
    {
        // A done mark lost in a power cut: id 5 still there beside 261, which took its slot.
        std::unique_ptr<mqtt::store::Store> s;
        std::string report;
        ASSERT_EQ(mqtt::store::Store::open(dir.path() + "/spool", "c1", s, report), MQTT_OK);
        for (uint16_t id : {5, 261}) {
            std::string payload = "m" + std::to_string(id);
            mqtt::store::MessageView m{id, 1, false, "t", {}, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}};
            ASSERT_EQ(s->add(m), MQTT_OK);
        }
    }
    {
        auto b = handle();
        ASSERT_EQ(handshake(*b, fake, connack(0, true)), MQTT_OK);
        EXPECT_EQ(hex(fake.read_packet()), hex(publish_packet(0x3a, "t", 5, "m5")));
        EXPECT_EQ(hex(fake.read_packet()), hex(publish_packet(0x32, "t", 1, "m261")));
        ASSERT_TRUE(fake.send(ack_packet(kPuback, 5)));
        EXPECT_EQ(MQTTClient_drain(b->handle(), 1000), 1) << "m261 still out";
        // The stalled drain may send a PINGREQ, for the TCP ack it carries; no message.
        const std::string more = fake.read_packet(Millis(200));
        EXPECT_TRUE(more.empty() || more == bytes({0xc0, 0x00})) << hex(more);
        EXPECT_TRUE(fake.silent_for(Millis(200))) << "nothing more";
    }
    auto c = handle();
    ASSERT_EQ(handshake(*c, fake, connack(0, true)), MQTT_OK);
    EXPECT_EQ(hex(fake.read_packet()), hex(publish_packet(0x3a, "t", 1, "m261"))) << "its old record let go";
    EXPECT_TRUE(fake.silent_for(Millis(200)));
}
