// The Unix socket transport against a listener of the test's own: what it
// answers where the client asks TCP how far the server has read.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "io/transport.h"
#include "mqtt_client.h"
#include "temp_dir.h"

namespace {

using mqtt::Clock;

struct Listener {
    test_support::TempDir dir;
    std::string path = dir.file("s.sock");
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);

    Listener() {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
};

bool send_all(mqtt::Transport& t, const std::string& bytes) {
    iovec v{const_cast<char*>(bytes.data()), bytes.size()};
    return t.send(&v, 1) == static_cast<ssize_t>(bytes.size());
}

// Signed: a Unix socket's count may step back while we write.
int64_t grew(const mqtt::Transport::SendProgress& later, const mqtt::Transport::SendProgress& earlier) {
    return static_cast<int64_t>(later.acked - earlier.acked);
}

TEST(UnixTransport, TellsWhetherTheServerReads) {
    Listener listener;
    ASSERT_GE(listener.fd, 0);
    auto t = mqtt::make_unix_transport();
    ASSERT_EQ(t->open(listener.path, "", Clock::now() + std::chrono::seconds(5)), MQTT_OK);
    const int server = ::accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(server, 0);

    ASSERT_TRUE(send_all(*t, std::string(1000, 'a')));
    const auto sent = t->send_progress();
    EXPECT_GT(sent.queued, 0);
    EXPECT_TRUE(t->backed_up());
    // More written while the server reads nothing: no sign that it reads.
    ASSERT_TRUE(send_all(*t, std::string(20000, 'b')));
    const auto unread = t->send_progress();
    EXPECT_LE(grew(unread, sent), 0);

    char buf[32768];
    size_t read = 0;
    while (read < 21000) {
        const ssize_t n = ::recv(server, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        read += static_cast<size_t>(n);
    }
    const auto taken = t->send_progress();
    EXPECT_GT(grew(taken, unread), 0);
    EXPECT_EQ(taken.queued, 0);
    EXPECT_FALSE(t->backed_up());
    t->ack_now();  // nothing to do on a Unix socket, and no harm
    ::close(server);
}

TEST(UnixTransport, AMissingSocketIsToldByItsErrno) {
    test_support::TempDir dir;
    auto t = mqtt::make_unix_transport();
    EXPECT_EQ(t->open(dir.file("none.sock"), "", Clock::now() + std::chrono::seconds(5)), MQTT_ERR_CONNECT);
    EXPECT_EQ(t->detail().kind, MQTT_FAILURE_ERRNO);
    EXPECT_EQ(t->detail().value, ENOENT);
    EXPECT_EQ(t->detail().text, "no such file or directory");
}

}  // namespace
