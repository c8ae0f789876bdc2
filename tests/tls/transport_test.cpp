// The TLS transport under the client, against a bare TLS server: bytes both
// ways, record bytes held past the socket (buffered), a write that ends
// only once the socket has its whole record, a vanished peer and shutdown()
// from another thread.
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <poll.h>

#include "io/link.h"
#include "tls_fixture.h"
#include "io/transport.h"

namespace tls_test {
namespace {

using mqtt::Clock;

class TlsTransport : public ::testing::Test {
protected:
    void SetUp() override {
        options.trust_store = ca.c_str();
        transport = mqtt::make_tls_transport(&options);
        ASSERT_EQ(transport->open("localhost", std::to_string(server.port()), Clock::now() + std::chrono::seconds(5)),
                  MQTT_OK);
    }

    // Waits as the client does: for the events wants() names, unless the
    // transport says it holds bytes already.
    ssize_t receive(uint8_t* buf, size_t len) {
        auto deadline = Clock::now() + std::chrono::seconds(5);
        for (;;) {
            ssize_t n = transport->recv(buf, len);
            if (n != 0 || Clock::now() >= deadline) return n;
            if (!transport->buffered()) mqtt::wait_fd(transport->fd(), transport->wants(), deadline);
        }
    }

    Certificates certificates;
    BareTlsServer server{certificates, {}};
    std::string ca = certificates.file("ca.pem");
    TlsOptions options = TLS_OPTIONS_INIT;
    std::unique_ptr<mqtt::Transport> transport;
};

TEST_F(TlsTransport, BytesBothWaysAndRecordTailHeldBack) {
    char hello[] = "hello over tls";
    iovec parts[2] = {{hello, 6}, {hello + 6, sizeof hello - 7}};
    EXPECT_EQ(transport->send(parts, 2), static_cast<ssize_t>(sizeof hello - 1));
    EXPECT_TRUE(server.process().wait_for_output("hello over tls", Millis(5000)));

    ASSERT_TRUE(server.process().write_input("0123456789"));
    uint8_t first = 0;
    ASSERT_EQ(receive(&first, 1), 1);
    EXPECT_EQ(first, '0');
    // The rest of the record is decrypted already: the socket will not
    // become readable for it.
    EXPECT_TRUE(transport->buffered());
    std::string rest;
    uint8_t buf[64];
    while (rest.size() < 9) {
        ssize_t n = receive(buf, sizeof buf);
        ASSERT_GT(n, 0);
        rest.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    }
    EXPECT_EQ(rest.substr(0, 9), "123456789");
}

TEST_F(TlsTransport, AWriteEndsOnlyOnceTheSocketHasTheWholeRecord) {
    // The server stops reading: the socket fills, and a record that finds
    // it almost full goes in only in part.
    server.process().send_signal(SIGSTOP);
    struct Resume {
        test_support::Process& server;
        ~Resume() { server.send_signal(SIGCONT); }
    } resume{server.process()};
    const mqtt::Tuning tuning;
    mqtt::Link link(std::move(transport), tuning, mqtt::Protocol::Mqtt311);
    const std::vector<uint8_t> block(16384, 'x');
    int written = 0;
    int held_back = 0;  // writes that returned with bytes still held
    while (written < 4000 && link.write(block, {.stall = Millis(300)})) {
        ++written;
        if (link.transport().wants() & POLLOUT) ++held_back;
    }
    ASSERT_LT(written, 4000) << "the socket never filled";
    EXPECT_EQ(held_back, 0) << "of " << written << " writes";
}

TEST_F(TlsTransport, VanishedPeerFailsWithoutSigpipe) {
    server.process().send_signal(SIGKILL);
    ASSERT_TRUE(server.process().wait(Millis(5000)));
    std::vector<char> block(16384, 'x');
    iovec part{block.data(), block.size()};
    ssize_t n = 0;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (n >= 0 && Clock::now() < deadline) {
        n = transport->send(&part, 1);
        if (n == 0) mqtt::wait_fd(transport->fd(), POLLOUT, deadline);
    }
    EXPECT_EQ(n, -1);
    uint8_t byte;
    EXPECT_EQ(transport->recv(&byte, 1), -1);
}

TEST_F(TlsTransport, ShutdownWakesPollerAndFailsLaterCalls) {
    auto poller = std::async(std::launch::async, [&] {
        return mqtt::wait_fd(transport->fd(), transport->wants(), Clock::now() + std::chrono::seconds(10));
    });
    transport->shutdown();
    ASSERT_EQ(poller.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_NE(poller.get(), 0);
    char byte = 'x';
    iovec part{&byte, 1};
    EXPECT_EQ(transport->send(&part, 1), -1);
    EXPECT_EQ(transport->recv(reinterpret_cast<uint8_t*>(&byte), 1), -1);
}

}  // namespace
}  // namespace tls_test
