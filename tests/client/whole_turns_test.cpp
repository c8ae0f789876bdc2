// Whole turns of the window, as the client wires them: a connect whose
// CONNACK takes 50 ms makes the server look far away, and the window then
// goes in whole turns; an ack that comes soon after the window was last
// empty (or the connect ended) shows that it is near after all, and ends
// them for the connection. A scripted server tells the two apart by what
// the publisher does while the last message of a full window stays
// unacknowledged: in whole turns it writes nothing more until that ack.
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "client_helpers.h"

using namespace client_test;
using test_support::FakeBroker;

namespace {

const int kWindow = 256;  // the client's QoS 1 window
const Millis kConnackDelay(50);
// How long the server waits for a publisher's next message before it takes
// the silence for a whole turn: far beyond a write that has room.
const Millis kSilence(150);

int ignore_message(void*, char*, int, ReceivedMessage*) { return 1; }

struct Turns {
    int full = 0;   // the window was full
    int whole = 0;  // of them, the publisher then waited for the last ack
    bool all_arrived = false;
};

// Answers a connect after kConnackDelay, then reads count QoS 1 messages.
// Each time the window is full it acks all but the newest, after ack_delay,
// and waits for more; a publisher that writes nothing in kSilence waits for
// the whole window, and its last ack follows. After three such turns the
// rest is acked at once, to end soon.
Turns serve(FakeBroker& fake, int count, Millis ack_delay) {
    Turns turns;
    if (!fake.accept() || fake.read_packet().empty()) return turns;
    std::this_thread::sleep_for(kConnackDelay);
    fake.send(connack(0));
    std::vector<int> unacked;
    auto ack_all = [&](std::size_t keep) {
        std::string acks;
        for (std::size_t i = 0; i + keep < unacked.size(); ++i) acks += ack_packet(0x40, unacked[i]);
        unacked.erase(unacked.begin(), unacked.end() - static_cast<std::ptrdiff_t>(keep));
        fake.send(acks);
    };
    int received = 0;
    bool holding = true;
    while (received < count) {
        const bool waiting_for_more = holding && unacked.size() == 1 && turns.full > 0;
        std::string packet = fake.read_packet(waiting_for_more ? kSilence : Millis(5000));
        if (packet.empty()) {
            if (!waiting_for_more) return turns;
            ++turns.whole;
            holding = turns.whole < 3;
            ack_all(0);
            continue;
        }
        if ((packet[0] & 0xf0) != 0x30) continue;
        unacked.push_back(packet_id_of(packet));
        ++received;
        if (static_cast<int>(unacked.size()) == kWindow) {
            ++turns.full;
            std::this_thread::sleep_for(ack_delay);
            ack_all(holding ? 1 : 0);
        }
    }
    ack_all(0);
    turns.all_arrived = true;
    return turns;
}

Turns publish_through(int count, Millis ack_delay) {
    FakeBroker fake;
    Client client{fake.uri()};
    client.options.keepalive_interval = 0;
    client.options.one_in_flight = 0;
    // The service thread, as mqfeed has it: the reader that wires the turns.
    MQTTClient_setCallbacks(client.handle(), nullptr, nullptr, ignore_message, nullptr);
    auto server = std::async(std::launch::async, [&] { return serve(fake, count, ack_delay); });
    OnExit unblock([&] { fake.close(); });
    EXPECT_EQ(client.connect(), MQTT_OK);
    for (int i = 0; i < count; ++i) {
        if (client.publish("t", std::to_string(i), 1) != MQTT_OK) {
            ADD_FAILURE() << "publish " << i << " failed";
            break;
        }
    }
    EXPECT_EQ(MQTTClient_drain(client.handle(), 10000), 0);
    Turns turns = server.get();
    EXPECT_TRUE(turns.all_arrived);
    MQTTClient_disconnect(client.handle(), 0);
    return turns;
}

}  // namespace

// Acked at once after a CONNACK that took 50 ms: the first acks end the
// whole turns (a descheduled moment may cost one turn, whose acks then come
// at once after the empty window), and the window goes on as near.
TEST(WholeTurns, ASlowConnackAloneDoesNotMakeTheServerFar) {
    Turns turns = publish_through(10000, Millis(0));
    EXPECT_GE(turns.full, 10);
    EXPECT_LE(turns.whole, 1) << "of " << turns.full << " full windows";
}

// The same server with its acks 30 ms after the window filled is far
// indeed: every full window waits for its last ack.
TEST(WholeTurns, AServerWhoseAcksTakeTheirTimeStaysFar) {
    Turns turns = publish_through(3 * kWindow + 1, Millis(30));
    EXPECT_EQ(turns.whole, 3);
    EXPECT_EQ(turns.full, 3);
}
