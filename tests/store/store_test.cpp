// The message store: what one handle adds and marks, a later handle finds;
// one handle at a time; a write that fails leaves the log as it was; an
// emptied log is cut back.
#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <span>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "mqtt_client.h"
#include "store/checksum.h"
#include "store/record.h"
#include "store/store.h"
#include "temp_dir.h"

using mqtt::store::Mark;
using mqtt::store::Store;
using mqtt::store::StoredMessage;
using test_support::TempDir;

namespace {

int add(Store& s, const StoredMessage& m) { return s.add(mqtt::store::view_of(m)); }

// The payload is taken as a std::string, so a caller that passes a length can put null bytes in
// it. Properties and the released flag stay as StoredMessage sets them, and the topic is the same
// for every message.
StoredMessage message(uint16_t id, int qos, std::string payload, bool retained = false) {
    StoredMessage m;
    m.id = id;
    m.qos = qos;
    m.retained = retained;
    m.topic = "a/b";
    m.payload.assign(payload.begin(), payload.end());
    return m;
}

// The checks are EXPECT because gtest's ASSERT macros return without a value and cannot stand in a
// function that returns one. An empty report is demanded too, so a log that opens with something
// to say about it fails the test.
std::unique_ptr<Store> open_store(const std::string& dir, const char* client = "c1") {
    std::unique_ptr<Store> s;
    std::string report;
    EXPECT_EQ(Store::open(dir, client, s, report), MQTT_OK) << report;
    EXPECT_EQ(report, "");
    return s;
}

// The order is kept, so comparing the result checks the order of the messages as well as which
// ones are there.
std::vector<uint16_t> ids(const std::vector<StoredMessage>& ms) {
    std::vector<uint16_t> out;
    for (const StoredMessage& m : ms) out.push_back(m.id);
    return out;
}

// Gives -1 when the file cannot be looked at, a value that equals no real size.
off_t file_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

TEST(Store, ALaterHandleFindsWhatIsLeftOldestFirstWithItsFields) {
    TempDir dir;
    std::string path = dir.path() + "/spool";  // made by the store
    {
        // The inner scope ends this handle before the directory is opened again below; while it
        // lives, a second open is refused as locked.
        auto s = open_store(path);
        ASSERT_EQ(add(*s, message(7, 1, "first\n", true)), MQTT_OK);
        // The length is given because the payload starts with a null byte: built from the bare
        // literal, the string would end there and be empty.
        StoredMessage m = message(3, 2, std::string("\0two\n", 5));
        m.properties = {0x01, 0x01};  // payload format: UTF-8
        ASSERT_EQ(add(*s, m), MQTT_OK);
        ASSERT_EQ(add(*s, message(9, 2, "third\n")), MQTT_OK);
        ASSERT_EQ(add(*s, message(8, 1, "fourth\n")), MQTT_OK);
        uint16_t released[] = {3};
        uint16_t done[] = {9, 42};  // 42 was never added
        ASSERT_EQ(s->mark(Mark::Released, released), MQTT_OK);
        ASSERT_EQ(s->mark(Mark::Done, done), MQTT_OK);
        // Four added less the one done, 9, leaves three. A released message still counts as live,
        // and a done mark for the unknown id 42 neither fails nor changes the count.
        EXPECT_EQ(s->live(), 3u);
    }
    auto s = open_store(path);
    std::vector<StoredMessage> left = s->take_loaded();
    // Oldest first means the order of adding, not of the ids: 7, 3, 8, with 9 gone from between.
    ASSERT_EQ(ids(left), (std::vector<uint16_t>{7, 3, 8}));
    EXPECT_TRUE(left[0].retained);
    EXPECT_EQ(left[0].qos, 1);
    EXPECT_FALSE(left[0].released);
    EXPECT_EQ(left[1].qos, 2);
    EXPECT_TRUE(left[1].released);
    EXPECT_EQ(left[1].payload, (std::vector<uint8_t>{0, 't', 'w', 'o', '\n'}));
    EXPECT_EQ(left[1].properties, (std::vector<uint8_t>{0x01, 0x01}));
    EXPECT_EQ(left[2].topic, "a/b");
    EXPECT_TRUE(s->take_loaded().empty()) << "handed over once";
}

TEST(Store, ASecondHandleOnTheSameDirectoryIsRefusedUntilTheFirstIsGone) {
    TempDir dir;
    auto first = open_store(dir.path());
    std::unique_ptr<Store> second;
    std::string report;
    EXPECT_EQ(Store::open(dir.path(), "c1", second, report), MQTT_ERR_STORE_LOCKED);
    EXPECT_EQ(report, "store " + dir.path() + ": in use by another handle or process: refused");
    EXPECT_EQ(second, nullptr);
    // Destroying the first handle is what gives the directory free; the same open then succeeds.
    first.reset();
    EXPECT_EQ(Store::open(dir.path(), "c1", second, report), MQTT_OK);
}

TEST(Store, ADirectoryThatCannotBeMadeSaysWhy) {
    TempDir dir;
    std::unique_ptr<Store> s;
    std::string report;
    // The store makes the last directory of a path, as with "spool" above, but not a missing
    // parent: "no" does not exist, so making "such" fails.
    EXPECT_EQ(Store::open(dir.path() + "/no/such", "c1", s, report), MQTT_ERR_STORE_OPEN);
    EXPECT_EQ(report, "store " + dir.path() + "/no/such: cannot be made: No such file or directory");
}

namespace {

int writes_left = 0;
// Stands in for pwrite and lets writes_left calls through whole. With 0, the first call takes the
// counter to -1 and writes half its bytes, the next takes it to -2 and fails with ENOSPC, as does
// each one after.
ssize_t fail_when_full(int fd, const void* data, size_t size, off_t at) {
    if (writes_left-- > 0) return ::pwrite(fd, data, size, at);
    if (writes_left == -1) return ::pwrite(fd, data, size / 2, at);  // a short write first, then none
    errno = ENOSPC;
    return -1;
}

}  // namespace

TEST(Store, AFullDiskRefusesTheMessageAndLeavesTheLogAsItWas) {
    TempDir dir;
    {
        auto s = open_store(dir.path());
        ASSERT_EQ(add(*s, message(1, 1, "kept\n")), MQTT_OK);
        writes_left = 0;
        mqtt::store::pwrite_call = fail_when_full;
        // These two are EXPECT so that a failure still reaches the line that puts the real pwrite
        // back; an ASSERT would return early and leave the failing one in place for later tests.
        EXPECT_EQ(add(*s, message(2, 1, std::string(100, 'x'))), MQTT_ERR_STORE_WRITE);
        EXPECT_EQ(add(*s, message(2, 1, "again\n")), MQTT_ERR_STORE_WRITE);
        mqtt::store::pwrite_call = ::pwrite;
        EXPECT_EQ(s->live(), 1u);
        // Room again: the same message goes in after the one before.
        ASSERT_EQ(add(*s, message(2, 1, "again\n")), MQTT_OK);
        ASSERT_EQ(s->sync(), MQTT_OK);
    }
    std::unique_ptr<Store> s;
    std::string report;
    ASSERT_EQ(Store::open(dir.path(), "c1", s, report), MQTT_OK);
    EXPECT_EQ(report, "") << "nothing torn was left behind";
    EXPECT_EQ(ids(s->take_loaded()), (std::vector<uint16_t>{1, 2}));
}

TEST(Store, AnEmptiedLogIsCutBackAndALongOneWrittenAnewKeepsItsLiveMessages) {
    TempDir dir;
    std::string log = dir.file("messages.log");
    auto s = open_store(dir.path());
    off_t header = file_size(log);
    std::string payload(64 * 1024, 'p');
    // 40 payloads of 64 KiB make 2.5 MiB, well past the 1 MiB from which an emptied log is cut
    // back.
    for (uint16_t id = 1; id <= 40; ++id) ASSERT_EQ(add(*s, message(id, 1, payload)), MQTT_OK);
    std::vector<uint16_t> all;
    for (uint16_t id = 1; id <= 40; ++id) all.push_back(id);
    ASSERT_EQ(s->mark(Mark::Done, all), MQTT_OK);
    EXPECT_EQ(file_size(log), header) << "empty and over 1 MiB: cut back to its header";
    // A window that never empties: one message stays while 1,100 come and go.
    ASSERT_EQ(add(*s, message(1, 2, "stays\n")), MQTT_OK);
    uint16_t released[] = {1};
    ASSERT_EQ(s->mark(Mark::Released, released), MQTT_OK);
    // 1,100 payloads of 64 KiB come to 68.75 MiB, so a log that only grew would break the 65 MiB
    // bound below. Message 1 stays live throughout, so the cut for an emptied log cannot be what
    // keeps it short.
    for (int i = 0; i < 1100; ++i) {
        // Ids run from 2 to 201 and then start over, never touching 1; each is marked done before
        // it comes round again.
        uint16_t id = uint16_t(2 + i % 200);
        ASSERT_EQ(add(*s, message(id, 1, payload)), MQTT_OK);
        uint16_t done[] = {id};
        ASSERT_EQ(s->mark(Mark::Done, done), MQTT_OK);
    }
    EXPECT_LT(file_size(log), 65 << 20) << "written anew past 64 MiB";
    s.reset();
    s = open_store(dir.path());
    std::vector<StoredMessage> left = s->take_loaded();
    ASSERT_EQ(ids(left), (std::vector<uint16_t>{1}));
    // The released mark must be carried over when the log is written anew, not just the message.
    EXPECT_TRUE(left[0].released);
    EXPECT_EQ(left[0].payload, (std::vector<uint8_t>{'s', 't', 'a', 'y', 's', '\n'}));
}

TEST(StoreFormat, TheChecksumIsZlibsCrc32AtEveryLength) {
    // Known values: "123456789" and a run past several eight-byte steps.
    std::string nine = "123456789";
    EXPECT_EQ(mqtt::store::crc32({reinterpret_cast<const uint8_t*>(nine.data()), nine.size()}), 0xCBF43926u);
    // With no bytes, the starting value of all ones is simply inverted at the end, giving 0.
    EXPECT_EQ(mqtt::store::crc32({}), 0u);
    std::string fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(mqtt::store::crc32({reinterpret_cast<const uint8_t*>(fox.data()), fox.size()}), 0x414FA339u);
    // Every length and alignment against the bit-at-a-time definition,
    // short ones and those the machine's wide steps take, by each path
    // this machine has: the 512-bit and 128-bit folds, the tables, and
    // the tails each leaves to the next.
    auto bitwise = [](std::span<const uint8_t> b) {
        // The reference: lowest bit first with the reflected polynomial, starting from all ones
        // and inverted at the end. It is slow but shares no code with the paths under test.
        uint32_t c = 0xFFFFFFFFu;
        for (uint8_t byte : b) {
            c ^= byte;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return ~c;
    };
    using mqtt::store::CrcPath;
    // Returns false once anything in this test has failed, so the ASSERT_TRUE in the loops stops
    // at the first bad length instead of reporting thousands.
    auto by_every_path = [&](std::span<const uint8_t> b, const std::string& what) {
        const uint32_t want = bitwise(b);
        EXPECT_EQ(mqtt::store::crc32(b), want) << what;
        for (CrcPath path : {CrcPath::Fold512, CrcPath::Fold128, CrcPath::Table})
            EXPECT_EQ(mqtt::store::crc32_within(b, path), want) << what << " by path " << int(path);
        return !::testing::Test::HasFailure();
    };
    std::vector<uint8_t> bytes(4200);
    // i * 131 alone repeats every 256 bytes; adding i >> 7 makes the blocks differ, so byte 0 is 0
    // and byte 256 is 2.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 131 + (i >> 7));
    // Each start shifts the alignment. Lengths go up by one to 1,100, then by 97 as far as the
    // buffer allows.
    for (size_t from : {0, 1, 7, 13, 63})
        for (size_t n = 0; n + from <= bytes.size(); n += n < 1100 ? 1 : 97)
            ASSERT_TRUE(by_every_path({bytes.data() + from, n},
                                      std::to_string(n) + " bytes from " + std::to_string(from)));
    // Long random runs: many wide steps, then every kind of tail.
    std::mt19937 random(29);
    // Against 64-byte steps these lengths leave tails of 0, 63, 13 and 39 bytes.
    for (size_t n : {size_t(65536), size_t(65536 + 255), size_t(1 << 20) + 13, size_t(300007)}) {
        // Five spare bytes let the run that starts at 5 end exactly at the end of the buffer.
        std::vector<uint8_t> run(n + 5);
        for (uint8_t& b : run) b = uint8_t(random());
        for (size_t from : {0, 5})
            ASSERT_TRUE(by_every_path({run.data() + from, n},
                                      std::to_string(n) + " random bytes from " + std::to_string(from)));
    }
}
