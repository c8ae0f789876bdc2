// mqfeed --spool killed with SIGKILL at five moments while it reads a file
// and started again on the rest of it: the test opens the file and gives
// the same open file to every run as its standard input, so that the
// file's offset, shared with each child, says how far the runs have read.
// Every byte of the file arrives, in order, a line that a kill cut as two
// messages; at QoS 2 once, at QoS 1 more than once only as a resend.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <unistd.h>

#include "fault_helpers.h"
#include "peer_clients.h"
#include "process.h"
#include "temp_dir.h"

#ifndef SPOOL_KILL_LINES
#define SPOOL_KILL_LINES 20000
#endif

namespace faults {
namespace {

using test_support::Input;
using test_support::Process;
using test_support::TempDir;

// The payloads mosquitto_sub printed as '%l %q %r %x', in the order they came.
std::vector<std::string> payloads(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        const size_t hex = line.rfind(' ');
        std::string bytes;
        for (size_t i = hex + 1; i + 1 < line.size(); i += 2) bytes.push_back(char(std::stoi(line.substr(i, 2), nullptr, 16)));
        out.push_back(bytes);
    }
    return out;
}

struct Arrivals {
    size_t covered = 0;  // bytes of the input that came, from its start, in order
    int messages = 0;    // that brought them
    int repeats = 0;     // messages that came again
    std::string fault;   // a message that was neither the next bytes nor a repeat
};

// Each message is the next bytes of the input or a copy of one that came
// before it (a resend). A short piece cut by a kill ("lin") can be both
// when it comes again at the start of a line, so both readings are tried,
// the next bytes first; a reading that a later message contradicts is
// dropped (each message and position at most once).
Arrivals follow(const std::string& input, const std::vector<std::string>& messages) {
    std::map<std::string, size_t> first;
    for (size_t i = 0; i < messages.size(); ++i) first.emplace(messages[i], i);
    struct Step {
        size_t i, covered;
        int tried;  // 0: nothing yet, 1: as the next bytes, 2: as a copy too
    };
    std::vector<Step> path{{0, 0, 0}};
    std::set<std::pair<size_t, size_t>> dead;
    Step furthest{0, 0, 0};
    while (!path.empty() && path.back().i < messages.size()) {
        Step& s = path.back();
        const std::string& m = messages[s.i];
        const Step next = s.tried == 0 ? Step{s.i + 1, s.covered + m.size(), 0} : Step{s.i + 1, s.covered, 0};
        const bool fits = s.tried == 0 ? !m.empty() && input.compare(s.covered, m.size(), m) == 0 : first.at(m) < s.i;
        ++s.tried;
        if (s.tried <= 2 && fits && !dead.count({next.i, next.covered})) {
            path.push_back(next);
            continue;
        }
        if (s.tried < 2) continue;
        if (s.i >= furthest.i) furthest = s;
        dead.insert({s.i, s.covered});
        path.pop_back();
    }
    Arrivals a;
    if (path.empty()) {
        a.covered = furthest.covered;
        a.fault = "at byte " + std::to_string(furthest.covered) + " came \"" + messages[furthest.i] + "\"";
        return a;
    }
    a.covered = path.back().covered;
    for (size_t k = 1; k < path.size(); ++k) ++(path[k].covered > path[k - 1].covered ? a.messages : a.repeats);
    return a;
}

// Where the reading thread (the main one) waits now, stopped: in a sleep,
// for room in the spool, never between a read and its append. Killed then.
bool kill_at_rest(Process& run) {
    const std::string proc = "/proc/" + std::to_string(run.pid());
    for (int attempt = 0; attempt < 2000; ++attempt) {
        run.send_signal(SIGSTOP);
        std::string stat;
        for (int i = 0; i < 1000; ++i) {
            std::ifstream(proc + "/stat") >> stat >> stat >> stat;  // pid, (name), state
            if (stat == "T") break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        long call = -1;
        std::ifstream(proc + "/syscall") >> call;
        if (stat == "T" && (call == 230 || call == 35)) {  // clock_nanosleep, nanosleep
            run.send_signal(SIGKILL);
            run.send_signal(SIGCONT);
            return true;
        }
        run.send_signal(SIGCONT);
        std::this_thread::sleep_for(std::chrono::microseconds(300 + attempt % 700));
    }
    return false;
}

class SpoolRuns : public testing::TestWithParam<int> {
protected:
    // Queues without limit, so that the test sees our losses, not the broker's.
    test_support::Broker broker{{"max_queued_messages 0"}};
};

TEST_P(SpoolRuns, KilledFiveTimesWhileReadingEveryLineArrivesInOrder) {
    const int qos = GetParam();
    const int count = SPOOL_KILL_LINES;
    const std::string input = numbered_lines(count);
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::cout << "kill moments from seed " << seed << "\n";
    std::mt19937 random(seed);
    // In the first three fifths: each run reads on past its moment until it
    // is found waiting, and a run must have something left to read.
    std::uniform_int_distribution<size_t> moment(1, input.size() * 3 / 5);
    std::vector<size_t> moments;
    for (int k = 0; k < 5; ++k) moments.push_back(moment(random));
    std::sort(moments.begin(), moments.end());

    TempDir dir;
    test_support::write_file(dir.file("lines"), input);
    const int fd = ::open(dir.file("lines").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    auto offset = [&] { return size_t(::lseek(fd, 0, SEEK_CUR)); };
    test_support::PeerSubscriber sub(broker, {.topic = "spool/kill", .qos = qos, .count = 4 * count, .seconds = 300, .extra = {}});
    // A small spool: reading waits for room most of the time, and a kill
    // finds it there, with some lines read and not yet sent.
    const std::vector<std::string> args = mqfeed_args(
        broker.port(), "spool/kill", qos,
        {"--spool", dir.file("spool"), "--spool-max", "16K", "--clientid", "spool-kill-" + std::to_string(qos)});
    for (size_t moment : moments) {
        // Each run reads some before its kill, when the moment has passed.
        const size_t at = std::max(moment, offset() + 1);
        if (at >= input.size()) {
            std::cout << "the input was all read before the next moment\n";
            break;
        }
        Process run(args, Input::descriptor(fd));
        ASSERT_TRUE(test_support::eventually([&] { return offset() >= at; }, Millis(30000)))
            << "stuck at byte " << offset() << " before " << at << ": " << run.output();
        ASSERT_TRUE(kill_at_rest(run)) << "never found waiting";
        auto status = run.wait(Millis(5000));
        ASSERT_TRUE(status && status->killed_by(SIGKILL));
        std::cout << "killed at byte " << offset() << " of " << input.size() << "\n";
    }
    Process last(args, Input::descriptor(fd));
    auto status = last.wait(Millis(40000));
    ASSERT_TRUE(status && status->exited_with(0)) << last.output() << last.errors();
    Arrivals a;
    EXPECT_TRUE(test_support::eventually(
        [&] { return (a = follow(input, payloads(sub.lines()))).covered == input.size() || !a.fault.empty(); },
        Millis(20000)));
    EXPECT_EQ(a.fault, "");
    EXPECT_EQ(a.covered, input.size()) << "bytes that never came";
    // A kill cuts at most one line in two.
    EXPECT_LE(a.messages, count + 5);
    if (qos == 2) {
        EXPECT_EQ(a.repeats, 0);
    }
    std::cout << a.messages - count << " lines cut by a kill, " << a.repeats << " messages resent\n";
}

INSTANTIATE_TEST_SUITE_P(Qos, SpoolRuns, testing::Values(1, 2),
                         [](const auto& info) { return "qos" + std::to_string(info.param); });

}  // namespace
}  // namespace faults
