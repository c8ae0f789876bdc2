// The 3.1.1 start of a run that keeps its session, against a scripted
// server: the first CONNECT keeps the session at once; only when the server
// says it held one (an earlier run's) does the program start over with a
// clean connect, and nothing the stale session sends is written or
// acknowledged.
#include <gtest/gtest.h>

#include "fake_broker.h"
#include "programs.h"

namespace e2e {
namespace {

using test_support::bytes;
using test_support::FakeBroker;
using test_support::Input;
using test_support::Process;

const std::string kConnack = bytes({0x20, 2, 0, 0});
const std::string kSessionPresent = bytes({0x20, 2, 1, 0});
const std::string kDisconnect = bytes({0xE0, 0});
// QoS 1 on topic t, packet id 7: what a stale session holds for us.
const std::string kStale = bytes({0x32, 10, 0, 1, 't', 0, 7, 's', 't', 'a', 'l', 'e'});

// Takes the next connection and its CONNECT, which asks for a clean or a
// kept session, and answers it.
void handshake(FakeBroker& broker, bool clean, const std::string& answer) {
    ASSERT_TRUE(broker.accept());
    std::string connect = broker.read_packet();
    ASSERT_GT(connect.size(), 9u);
    ASSERT_EQ(connect[0], 0x10);
    EXPECT_EQ((connect[9] & 0x02) != 0, clean) << test_support::hex(connect);
    ASSERT_TRUE(broker.send(answer));
}

// The server held a session: the connection ends with a DISCONNECT and
// nothing else, a clean connect drops the session, and the kept one is made
// anew.
void start_over(FakeBroker& broker) {
    EXPECT_EQ(broker.read_packet(), kDisconnect) << "nothing of the stale session is answered";
    EXPECT_EQ(broker.read(64, test_support::Millis(5000)), "");
    handshake(broker, true, kConnack);
    EXPECT_EQ(broker.read_packet(), kDisconnect);
    handshake(broker, false, kConnack);
}

// The orderly stop drops the kept session with a clean connect.
void stop(FakeBroker& broker, Process& program) {
    EXPECT_EQ(broker.read_packet(), kDisconnect);
    handshake(broker, true, kConnack);
    EXPECT_EQ(broker.read_packet(), kDisconnect);
    auto status = program.wait(kWait);
    ASSERT_TRUE(status && status->exited_with(0)) << (status ? status->describe() : "running") << program.output();
}

void tap_goes_on(FakeBroker& broker, Process& tap) {
    std::string subscribe = broker.read_packet();
    ASSERT_GE(subscribe.size(), 4u);
    ASSERT_EQ(static_cast<unsigned char>(subscribe[0]), 0x82);
    ASSERT_TRUE(broker.send(bytes({0x90, 3, subscribe[2], subscribe[3], 1})));
    ASSERT_TRUE(broker.send(bytes({0x32, 10, 0, 1, 't', 0, 1, 'f', 'r', 'e', 's', 'h'})));
    EXPECT_EQ(broker.read_packet(), bytes({0x40, 2, 0, 1}));
    stop(broker, tap);
    EXPECT_EQ(tap.output(), "fresh\nStopping\n");
}

TEST(FreshStart, MqtapDropsAStaleSessionUnseenAndGoesOn) {
    FakeBroker broker;
    Process tap = run_tap(broker.port(), "t", {"--qos", "1", "--count", "1"});
    handshake(broker, false, kSessionPresent + kStale);
    start_over(broker);
    tap_goes_on(broker, tap);
}

TEST(FreshStart, MqtapWithoutASessionOnTheServerConnectsOnce) {
    FakeBroker broker;
    Process tap = run_tap(broker.port(), "t", {"--qos", "1", "--count", "1"});
    handshake(broker, false, kConnack);
    tap_goes_on(broker, tap);
}

TEST(FreshStart, MqfeedAtQos2DropsAStaleSessionUnanswered) {
    FakeBroker broker;
    Process feed = run_feed(broker.port(), "t", {"--qos", "2"}, Input::text("x\n"));
    handshake(broker, false, kSessionPresent + kStale);
    start_over(broker);
    std::string publish = broker.read_packet();
    ASSERT_GE(publish.size(), 7u);
    ASSERT_EQ(static_cast<unsigned char>(publish[0]), 0x34) << test_support::hex(publish);
    const int hi = static_cast<unsigned char>(publish[5]), lo = static_cast<unsigned char>(publish[6]);
    ASSERT_TRUE(broker.send(bytes({0x50, 2, hi, lo})));
    EXPECT_EQ(broker.read_packet(), bytes({0x62, 2, hi, lo}));
    ASSERT_TRUE(broker.send(bytes({0x70, 2, hi, lo})));
    stop(broker, feed);
}

}  // namespace
}  // namespace e2e
