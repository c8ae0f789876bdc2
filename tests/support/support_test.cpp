// The helpers themselves: a proxy that forwards and cuts, a broker that
// starts, restarts on its port and stops, a child that never outlives its test.
#include <csignal>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "broker.h"
#include "fake_broker.h"
#include "peer_clients.h"
#include "proxy.h"

using namespace test_support;

TEST(Proxy, ForwardsBothWaysThenCutsAtTheExactByte) {
    FakeBroker server;
    Proxy proxy(server.port());
    // Set before the connection, so the count starts with its first byte: "abc" uses 3 of the 5,
    // and of "defgh" only "de" passes. The reply "xyz" runs the other way and is not counted.
    proxy.cut_after(5, Direction::client_to_server);

    int client = connect_loopback(proxy.port());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(send_all(client, "abc", 3));
    EXPECT_EQ(server.read(3), "abc");
    ASSERT_TRUE(server.send("xyz"));
    char reply[3] = {};
    ASSERT_TRUE(wait_readable(client, Millis(2000)));
    EXPECT_EQ(recv(client, reply, 3, MSG_WAITALL), 3);
    EXPECT_EQ(std::string(reply, 3), "xyz");

    ASSERT_TRUE(send_all(client, "defgh", 5));
    EXPECT_EQ(server.read(5, Millis(2000)), "de");
    EXPECT_TRUE(server.wait_closed());
    // Read after the close was seen: the pump adds to the counter before it shuts the link.
    EXPECT_EQ(proxy.forwarded(Direction::client_to_server), 5u);
    close(client);
}

TEST(Broker, StartsRestartsOnItsPortAndStops) {
    Broker broker;
    int port = broker.port();
    PeerSubscriber sub(broker, {"probe", 1, 1, 10, {}});
    // The explicit length keeps the zero byte, where a plain literal would end after "a".
    ASSERT_EQ(peer_publish(broker, "probe", std::string("a\0b", 3), 1).code, 0);
    ASSERT_TRUE(sub.wait(Millis(5000)));
    ASSERT_EQ(sub.lines(), std::vector<std::string>{peer_line(std::string("a\0b", 3), 1, false)});

    broker.restart();
    EXPECT_EQ(broker.port(), port);
    EXPECT_TRUE(wait_listening(port, Millis(1000)));
    broker.stop();
    EXPECT_FALSE(broker.running());
    EXPECT_FALSE(wait_listening(port, Millis(0)));
}

// A subscriber's output read while it writes: a line with no line feed yet
// is not a line (it would show a payload cut short).
TEST(PeerOutput, OnlyLinesEndedByALineFeedCount) {
    using Lines = std::vector<std::string>;
    const std::vector<std::pair<std::string, Lines>> cases = {
        {"", {}},
        {"3 1 0 61", {}},
        {"3 1 0 616263\n3 1 0 61", {"3 1 0 616263"}},
        {"a\n\nb\n", {"a", "", "b"}},
    };
    for (const auto& [output, lines] : cases) EXPECT_EQ(complete_lines(output), lines) << output;
}

TEST(Process, DestructorKillsTheWholeGroup) {
    pid_t grandchild;
    {
        // The sleep is the shell's child, not the test's, and $! prints its process id. Its 30
        // seconds outlast the 2 second wait below, so it cannot pass by ending on its own.
        Process shell({"sh", "-c", "sleep 30 & echo $!; wait"});
        ASSERT_TRUE(shell.wait_for_output("\n", Millis(5000)));
        grandchild = std::stoi(shell.output());
    }
    // Gone, or a zombie waiting for whoever reaps orphans here.
    auto gone = [&] {
        // The state letter follows the name in brackets, as in "123 (sleep) Z 1".
        std::string stat = read_file("/proc/" + std::to_string(grandchild) + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
    };
    EXPECT_TRUE(eventually(gone, Millis(2000)));
}
