// A table of damaged logs: each opened as a store, with the line it says
// and what it keeps. Nothing garbled is kept, nothing twice, and a log
// that was repaired opens quietly the next time; an unfinished message is
// kept only as it stood; a queue damaged while it drains loses only what
// was damaged.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "mqtt_client.h"
#include "store/store.h"
#include "temp_dir.h"

using mqtt::store::Store;
using mqtt::store::StoredMessage;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

int add(Store& s, const StoredMessage& m) { return s.add(mqtt::store::view_of(m)); }

StoredMessage message(uint16_t id, std::string payload) {
    StoredMessage m;
    m.id = id;
    m.qos = 1 + id % 2;
    m.topic = "logs/app";
    m.payload.assign(payload.begin(), payload.end());
    return m;
}

// Three messages of 40 bytes' payload in a log of client "c1".
std::string three_messages(const std::string& dir) {
    std::unique_ptr<Store> s;
    std::string report;
    EXPECT_EQ(Store::open(dir, "c1", s, report), MQTT_OK);
    for (uint16_t id = 1; id <= 3; ++id)
        EXPECT_EQ(add(*s, message(id, std::string(40, char('a' + id)))), MQTT_OK);
    EXPECT_EQ(s->sync(), MQTT_OK);
    s.reset();
    return read_file(dir + "/messages.log");
}

struct Case {
    const char* name;
    // The log as it is found, made from a whole log of three messages.
    std::function<std::string(const std::string& whole)> damage;
    int status;
    std::string line;              // after "store DIR: "
    std::vector<uint16_t> kept;    // packet ids, oldest first
    const char* client = "c1";     // that opens it
};

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(DamagedStore, EachDamageSaysWhatItCostAndKeepsOnlySoundMessages) {
    // A record of 40 bytes' payload takes 74 bytes, its payload from its 30th;
    // the header of "c1" 16.
    const std::vector<Case> cases = {
        {"whole", [](const std::string& w) { return w; }, MQTT_OK, "", {1, 2, 3}},
        {"truncated in the middle of the last record",
         [](const std::string& w) { return w.substr(0, w.size() - 30); }, MQTT_OK,
         "a torn record of 44 bytes dropped at its end: 1 message lost, 2 messages kept", {1, 2}},
        {"cut inside the length of the last record",
         [](const std::string& w) { return w.substr(0, w.size() - 72); }, MQTT_OK,
         "a torn record of 2 bytes dropped at its end: 0 messages lost, 2 messages kept", {1, 2}},
        {"one flipped byte in the middle record",
         [](const std::string& w) {
             std::string d = w;
             d[16 + 74 + 30 + 5] ^= 0x20;
             return d;
         },
         MQTT_OK, "74 damaged bytes skipped: 1 message lost, 2 messages kept", {1, 3}},
        {"a flipped byte in the middle record's length",
         [](const std::string& w) {
             std::string d = w;
             d[16 + 74 + 3] ^= 0x01;
             return d;
         },
         MQTT_OK, "74 damaged bytes skipped: 1 message lost, 2 messages kept", {1, 3}},
        {"an empty file", [](const std::string&) { return std::string(); }, MQTT_OK, "", {}},
        {"a file of another format", [](const std::string&) { return std::string("2027-01-02 started\n"); },
         MQTT_ERR_STORE_REFUSED, "not a message store: refused, nothing sent, the file left as it is", {}},
        {"another client identifier", [](const std::string& w) { return w; }, MQTT_ERR_STORE_REFUSED,
         "holds the messages of client identifier \"c1\": refused, nothing sent, the file left as it is", {},
         "c2"},
        {"another version",
         [](const std::string& w) {
             std::string d = w;
             d[7] = char(mqtt::store::kVersion + 1);
             return d;
         },
         MQTT_ERR_STORE_REFUSED,
         "written in format version " + std::to_string(mqtt::store::kVersion + 1) +
             ", which this release cannot read: refused, nothing sent, the file left as it is",
         {}},
        {"a flipped byte in the header",
         [](const std::string& w) {
             std::string d = w;
             d[10] ^= 0x01;
             return d;
         },
         MQTT_ERR_STORE_REFUSED, "its header is damaged: refused, nothing sent, the file left as it is", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string whole = three_messages(dir.path());
        std::string found = c.damage(whole);
        write_file(dir.file("messages.log"), found);
        std::unique_ptr<Store> s;
        std::string report;
        int status = Store::open(dir.path(), c.client, s, report);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(report, c.line.empty() ? "" : "store " + dir.path() + ": " + c.line);
        if (status != MQTT_OK) {
            EXPECT_EQ(read_file(dir.file("messages.log")), found) << "a refused log is left as it is";
            continue;
        }
        std::vector<StoredMessage> kept = s->take_loaded();
        std::vector<uint16_t> ids;
        for (const StoredMessage& m : kept) {
            ids.push_back(m.id);
            EXPECT_EQ(m.payload, bytes(std::string(40, char('a' + m.id)))) << "garbled";
            EXPECT_EQ(m.topic, "logs/app");
            EXPECT_EQ(m.qos, 1 + m.id % 2);
        }
        EXPECT_EQ(ids, c.kept);
        // Repaired once: the next handle finds it whole, with the same messages.
        s.reset();
        ASSERT_EQ(Store::open(dir.path(), "c1", s, report), MQTT_OK);
        EXPECT_EQ(report, "");
        EXPECT_EQ(s->take_loaded().size(), c.kept.size());
    }
}

namespace {

// Three queued messages of 40 bytes' payload, the first of them taken into
// the window under packet id 1.
std::string three_queued(const std::string& dir) {
    std::unique_ptr<Store> s;
    std::string report;
    EXPECT_EQ(Store::open(dir, "c1", s, report), MQTT_OK);
    for (char c : {'a', 'b', 'c'}) {
        std::string payload(40, c);
        mqtt::store::MessageView m{0, 1, false, "logs/app", {},
                                   {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}};
        EXPECT_EQ(s->enqueue(m), MQTT_OK);
    }
    EXPECT_EQ(s->assign(1), MQTT_OK);
    EXPECT_EQ(s->sync(), MQTT_OK);
    s.reset();
    return read_file(dir + "/messages.log");
}

struct QueueCase {
    const char* name;
    std::function<std::string(const std::string& whole)> damage;
    std::string line;
    std::string window;  // the payloads' letters
    std::string queue;
};

}  // namespace

TEST(DamagedStore, DamageToTheQueueSaysWhatItCostAndSendsNothingTwice) {
    // A queued record of 40 bytes' payload takes 76 bytes, its payload from
    // its 32nd; the mark that takes one into the window 19.
    constexpr size_t header = 16, queued = 76, mark = 19;
    const std::vector<QueueCase> cases = {
        {"whole", [](const std::string& w) { return w; }, "", "a", "bc"},
        {"a flipped byte in the second queued record",
         [](const std::string& w) {
             std::string d = w;
             d[header + queued + 32 + 3] ^= 0x20;
             return d;
         },
         "76 damaged bytes skipped: 1 message lost, 2 messages kept", "a", "c"},
        {"a flipped byte in the queued record that went into the window",
         [](const std::string& w) {
             std::string d = w;
             d[header + 32 + 3] ^= 0x20;
             return d;
         },
         "76 damaged bytes skipped: 1 message lost, 2 messages kept", "", "bc"},
        {"the mark that took it into the window torn: it was never sent, and is queued again",
         [](const std::string& w) { return w.substr(0, w.size() - 5); },
         "a torn record of 14 bytes dropped at its end: 0 messages lost, 3 messages kept", "", "abc"},
        {"the last queued record torn",
         [](const std::string& w) {
             return w.substr(0, header + 3 * queued - 10);
         },
         "a torn record of 66 bytes dropped at its end: 1 message lost, 2 messages kept", "", "ab"},
    };
    for (const QueueCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string whole = three_queued(dir.path());
        ASSERT_EQ(whole.size(), header + 3 * queued + mark);
        write_file(dir.file("messages.log"), c.damage(whole));
        for (int round = 0; round < 2; ++round) {
            std::unique_ptr<Store> s;
            std::string report;
            ASSERT_EQ(Store::open(dir.path(), "c1", s, report), MQTT_OK);
            // Repaired once: the next handle finds it whole, with the same messages.
            EXPECT_EQ(report, c.line.empty() || round ? "" : "store " + dir.path() + ": " + c.line);
            std::string window, queue;
            for (const StoredMessage& m : s->take_loaded()) {
                EXPECT_EQ(m.payload, bytes(std::string(40, m.payload[0]))) << "garbled";
                EXPECT_EQ(m.id, 1);
                window += char(m.payload[0]);
            }
            EXPECT_EQ(window, c.window);
            EXPECT_EQ(s->queued(), c.queue.size());
            if (round == 0)
                continue;
            StoredMessage m;
            while (s->queue_head(m)) {
                EXPECT_EQ(m.payload, bytes(std::string(40, m.payload[0]))) << "garbled";
                queue += char(m.payload[0]);
                ASSERT_EQ(s->assign(0), MQTT_OK);
            }
            EXPECT_EQ(queue, c.queue);
        }
    }
}

namespace {

// A queued message of 40 bytes' payload, then an unfinished one in two
// pieces of 10 bytes each, the reads of a stream.
std::string queued_and_unfinished(const std::string& dir) {
    std::unique_ptr<Store> s;
    std::string report;
    EXPECT_EQ(Store::open(dir, "c1", s, report), MQTT_OK);
    auto view = [](const std::string& p) {
        return mqtt::store::MessageView{0, 1, false, "logs/app", {},
                                        {reinterpret_cast<const uint8_t*>(p.data()), p.size()}};
    };
    const std::string a(40, 'a'), b(10, 'b'), c(10, 'c');
    const mqtt::store::MessageView first[] = {view(a)};
    const mqtt::store::MessageView piece_b = view(b), piece_c = view(c);
    EXPECT_EQ(s->enqueue_read(first, &piece_b), MQTT_OK);
    EXPECT_EQ(s->enqueue_read({}, &piece_c), MQTT_OK);
    s.reset();
    return read_file(dir + "/messages.log");
}

// The damaged log opened again: its line the first time, none after.
std::unique_ptr<Store> reopened(const std::string& dir, const std::string& line, int round) {
    std::unique_ptr<Store> s;
    std::string report;
    EXPECT_EQ(Store::open(dir, "c1", s, report), MQTT_OK);
    EXPECT_EQ(report, line.empty() || round ? "" : "store " + dir + ": " + line);
    return s;
}

}  // namespace

TEST(DamagedStore, AnUnfinishedMessageIsKeptOnlyAsItStoodNeverGarbled) {
    // The queued record takes 76 bytes; each piece 38, its bytes from its 28th.
    constexpr size_t header = 16, queued = 76, piece = 38;
    const auto flipped = [](size_t at) {
        return [at](const std::string& whole) {
            std::string d = whole;
            d[at] ^= 0x20;
            return d;
        };
    };
    const std::vector<QueueCase> cases = {
        {"whole", [](const std::string& w) { return w; }, "", "", "a" + std::string(10, 'b') + std::string(10, 'c')},
        {"a flipped byte in its first piece: what is left of it is not what was read", flipped(header + queued + 28 + 3),
         "38 damaged bytes skipped: 1 message lost, 1 message kept", "", "a"},
        {"its last piece torn: it stands as the read before left it",
         [](const std::string& w) { return w.substr(0, w.size() - 10); },
         "a torn record of 28 bytes dropped at its end: 0 messages lost, 2 messages kept", "",
         "a" + std::string(10, 'b')},
    };
    for (const QueueCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string whole = queued_and_unfinished(dir.path());
        std::string expected = c.queue;
        ASSERT_EQ(whole.size(), header + queued + 2 * piece);
        write_file(dir.file("messages.log"), c.damage(whole));
        for (int round = 0; round < 2; ++round) {
            std::unique_ptr<Store> s = reopened(dir.path(), c.line, round);
            ASSERT_TRUE(s);
            std::string queue;
            StoredMessage m;
            while (s->queue_head(m)) {
                queue += std::string(m.payload.begin(), m.payload.end()) == std::string(40, 'a')
                             ? "a"
                             : std::string(m.payload.begin(), m.payload.end());
                ASSERT_EQ(s->assign(0), MQTT_OK);
            }
            EXPECT_EQ(queue, expected);
            expected.clear();  // taken off: the next handle finds nothing, sends nothing twice
        }
    }
}

namespace {

// Queued message i of the drain test: its number in its first four bytes.
std::string drained_payload(int i) {
    std::string p(8192, char('a' + i % 26));
    const std::string n = std::to_string(1000 + i);
    return p.replace(0, 4, n);
}

// Flips bytes of the log in place, as a failing disk would under the handle.
void flip_on_disk(const std::string& log, off_t at, uint8_t mask) {
    int fd = ::open(log.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint8_t b = 0;
    ASSERT_EQ(::pread(fd, &b, 1, at), 1);
    b ^= mask;
    ASSERT_EQ(::pwrite(fd, &b, 1, at), 1);
    ::close(fd);
}

}  // namespace

// The log damaged where a queued message stands while a handle drains it,
// beyond what the handle read ahead: the message is lost and said so, the
// rest of the queue goes on (it had all been dropped without a word), the
// window stays, and the next handle finds the log whole.
TEST(DamagedStore, AQueueDamagedWhileItDrainsLosesOnlyWhatWasDamagedAndSaysSo) {
    constexpr int count = 60, in_window = 5, damaged = 40;  // record 40 lies past the first 256 KiB
    constexpr off_t header = 16, record = 8192 + 36;
    struct DrainCase {
        const char* name;
        off_t at;  // of the byte flipped
        uint8_t mask;
        std::string line;  // after "store DIR: "
    };
    const off_t target = header + damaged * record;
    // Found when the drain reaches it: kept are the window and the queue behind it.
    const std::string one_lost = "8228 damaged bytes skipped: 1 message lost, 24 messages kept";
    const std::vector<DrainCase> cases = {
        {"a byte of its payload", target + 32 + 100, 0x20, one_lost},
        {"its kind, so that it reads as a mark", target + 4, 0x20, one_lost},
        {"its length", target, 0x7f, one_lost},
    };
    for (const DrainCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string log = dir.file("messages.log");
        {
            std::unique_ptr<Store> s;
            std::string report;
            ASSERT_EQ(Store::open(dir.path(), "c1", s, report), MQTT_OK);
            for (int i = 0; i < count; ++i) {
                const std::string p = drained_payload(i);
                ASSERT_EQ(s->enqueue({0, 1, false, "logs/app", {}, {reinterpret_cast<const uint8_t*>(p.data()), p.size()}}),
                          MQTT_OK);
            }
        }
        ASSERT_EQ(read_file(log).size(), size_t(header + count * record));
        // A handle that did not write them reads them back from the log.
        std::unique_ptr<Store> s;
        std::string report;
        ASSERT_EQ(Store::open(dir.path(), "c1", s, report), MQTT_OK);
        StoredMessage m;
        for (uint16_t id = 1; id <= in_window; ++id) {
            ASSERT_TRUE(s->queue_head(m));
            ASSERT_EQ(s->assign(id), MQTT_OK);
        }
        flip_on_disk(log, c.at, c.mask);
        std::vector<int> sent, expected;
        while (s->queue_head(m)) {
            const int i = std::stoi(std::string(m.payload.begin(), m.payload.begin() + 4)) - 1000;
            EXPECT_EQ(m.payload, bytes(drained_payload(i))) << "garbled";
            sent.push_back(i);
            ASSERT_EQ(s->assign(0), MQTT_OK);
        }
        for (int i = in_window; i < count; ++i)
            if (i != damaged) expected.push_back(i);
        EXPECT_EQ(sent, expected);
        std::string said;
        EXPECT_EQ(s->lost(&said), 1u);
        EXPECT_EQ(said, "store " + dir.path() + ": " + c.line);
        EXPECT_EQ(s->queued(), 0u);
        s.reset();
        // Told once: written anew without the damage, the window kept.
        ASSERT_EQ(Store::open(dir.path(), "c1", s, report), MQTT_OK);
        EXPECT_EQ(report, "");
        EXPECT_EQ(s->take_loaded().size(), size_t(in_window));
        EXPECT_EQ(s->queued(), 0u);
    }
}
