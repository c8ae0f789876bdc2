// mqtap acknowledges a message only once the write(2) that carried its
// record has returned: against a scripted server, with its standard output
// a pipe the test keeps full, no PUBACK or PUBREC comes until the test
// reads the pipe; a copy sent again meanwhile is not written again; a message
// beyond --count is never acknowledged.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_broker.h"
#include "fault_helpers.h"
#include "hex.h"

extern char** environ;

namespace faults {
namespace {

using test_support::bytes;
using test_support::FakeBroker;
using test_support::hex;

// PUBLISH of topic "t" at QoS 1 or 2 (flags: QoS << 1, DUP 0x08).
std::string publish_t(int flags, int id, const std::string& payload) {
    return bytes({0x30 | flags, int(5 + payload.size()), 0, 1, 't', 0, id}) + payload;
}

std::string ack(int type_byte, int id) { return bytes({type_byte, 2, 0, id}); }

// mqtap with its standard output the write end of a pipe that the test
// reads; killed and reaped however the test ends.
class TapOnPipe {
public:
    explicit TapOnPipe(std::vector<std::string> args) {
        int fds[2];
        if (pipe(fds) != 0) return;
        read_fd_ = fds[0];
        write_fd_ = fds[1];
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, write_fd_, STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, read_fd_);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~TapOnPipe() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(read_fd_);
        close(write_fd_);
    }
    // Fills the pipe to the brim from the test's side: the next write of
    // the program blocks.
    void fill() {
        fcntl(write_fd_, F_SETFL, O_NONBLOCK);
        std::string junk(4096, 'j');
        while (write(write_fd_, junk.data(), junk.size()) > 0) filled_ += junk.size();
        fcntl(write_fd_, F_SETFL, 0);
    }
    // Reads what the test put in, then the program's bytes until text came.
    std::string read_past_fill(const std::string& text) {
        std::string got;
        char chunk[4096];
        while (got.size() < filled_ + text.size() && test_support::wait_readable(read_fd_, Millis(5000))) {
            ssize_t n = read(read_fd_, chunk, sizeof chunk);
            if (n <= 0) break;
            got.append(chunk, size_t(n));
        }
        return got.size() >= filled_ ? got.substr(filled_) : "";
    }
    // What the program writes within the period.
    std::string read_more(Millis period) {
        char chunk[4096];
        if (!test_support::wait_readable(read_fd_, period)) return "";
        ssize_t n = read(read_fd_, chunk, sizeof chunk);
        return n > 0 ? std::string(chunk, size_t(n)) : "";
    }
    bool started() const { return pid_ > 0; }
    // The exit status once the program ended within the period, else -1.
    int exit_status(Millis period) {
        for (auto end = Clock::now() + period; Clock::now() < end;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(2000);
        }
        return -1;
    }

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
    size_t filled_ = 0;
    pid_t pid_ = -1;
};

// Takes mqtap's connects up to its SUBSCRIBE and grants it; a connect
// that ends with a DISCONNECT is followed by the next.
void serve_until_subscribed(FakeBroker& fake, int qos) {
    for (int connects = 0; connects < 3; ++connects) {
        ASSERT_TRUE(fake.accept());
        ASSERT_EQ(fake.read_packet().substr(0, 1), "\x10");
        ASSERT_TRUE(fake.send(bytes({0x20, 2, 0, 0})));
        std::string next = fake.read_packet();
        if (next == bytes({0xe0, 0}))
            continue;
        ASSERT_EQ(next.substr(0, 1), "\x82");
        ASSERT_TRUE(fake.send(bytes({0x90, 3, next[2], next[3], qos})));
        return;
    }
    FAIL() << "no SUBSCRIBE";
}

// mqtap subscribed at a QoS to a scripted server, its output a full pipe.
struct StalledTap {
    explicit StalledTap(int qos) : tap(mqtap_args(fake.port(), "t", qos)) {
        if (!tap.started()) return;
        serve_until_subscribed(fake, qos);
        tap.fill();
    }
    FakeBroker fake;
    TapOnPipe tap;
};

}  // namespace

TEST(WrittenAcks, NoPubackBeforeTheRecordsWrite) {
    StalledTap stalled(1);
    FakeBroker& fake = stalled.fake;
    TapOnPipe& tap = stalled.tap;
    ASSERT_TRUE(tap.started());
    ASSERT_TRUE(fake.send(publish_t(0x02, 1, "one") + publish_t(0x02, 2, "two")));
    EXPECT_TRUE(fake.silent_for(Millis(400))) << "an ack went while the records could not be written";
    EXPECT_EQ(tap.read_past_fill("one\ntwo\n"), "one\ntwo\n");
    EXPECT_EQ(hex(fake.read_packet()), hex(ack(0x40, 1)));
    EXPECT_EQ(hex(fake.read_packet()), hex(ack(0x40, 2)));
}

TEST(WrittenAcks, AQos2CopySentAgainWaitsForTheFirstOnesWrite) {
    StalledTap stalled(2);
    FakeBroker& fake = stalled.fake;
    TapOnPipe& tap = stalled.tap;
    ASSERT_TRUE(tap.started());
    ASSERT_TRUE(fake.send(publish_t(0x04, 1, "one")));
    ASSERT_TRUE(fake.silent_for(Millis(200)));
    ASSERT_TRUE(fake.send(publish_t(0x0c, 1, "one")));  // DUP
    EXPECT_TRUE(fake.silent_for(Millis(300))) << "the copy was answered before the first was written";
    EXPECT_EQ(tap.read_past_fill("one\n"), "one\n");
    EXPECT_EQ(hex(fake.read_packet()), hex(ack(0x50, 1)));
    // The copy, read only now, gets its own PUBREC, and no record.
    std::string next = fake.read_packet(Millis(500));
    if (!next.empty()) {
        EXPECT_EQ(hex(next), hex(ack(0x50, 1)));
    }
    ASSERT_TRUE(fake.send(ack(0x62, 1)));
    EXPECT_EQ(hex(fake.read_packet()), hex(ack(0x70, 1)));
    EXPECT_EQ(tap.read_more(Millis(200)), "") << "the copy was written again";
}

TEST(WrittenAcks, AMessageBeyondCountIsNotAcknowledged) {
    FakeBroker fake;
    TapOnPipe tap(mqtap_args(fake.port(), "t", 1, {"--count", "1"}));
    ASSERT_TRUE(tap.started());
    serve_until_subscribed(fake, 1);
    ASSERT_TRUE(fake.send(publish_t(0x02, 1, "one") + publish_t(0x02, 2, "two")));
    EXPECT_EQ(hex(fake.read_packet()), hex(ack(0x40, 1)));
    EXPECT_EQ(hex(fake.read_packet()), hex(bytes({0xe0, 0}))) << "the second message was acknowledged";
}

// Only a file's data can be synced: --sync into a pipe is bad usage.
TEST(WrittenAcks, SyncIntoAPipeIsBadUsage) {
    TapOnPipe tap({MQTAP_PATH, "t", "--sync"});
    ASSERT_TRUE(tap.started());
    EXPECT_EQ(tap.exit_status(Millis(5000)), 1);
    const std::string said = tap.read_more(Millis(1000));
    EXPECT_EQ(said.substr(0, said.find('\n') + 1),
              "--sync needs standard output to be a file: only a file's data can be synced to its disk\n");
    EXPECT_NE(said.find("Usage: mqtap topicname <options>"), std::string::npos) << said;
}

}  // namespace faults
