// The store's queue beyond the window: messages without a packet id, kept
// in order and read back one at a time; one that goes into the window
// stays there for a later handle; the limit; a session dropped keeps the
// queue; a log of the older version is read and written anew; a long log
// that drains while more come is written anew with the queue in order; the
// reads of a stream, each in one append, and what was left unfinished; the
// window going on while a read's append is written.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "mqtt_client.h"
#include "store/checksum.h"
#include "store/store.h"
#include "temp_dir.h"

using mqtt::store::Mark;
using mqtt::store::MessageView;
using mqtt::store::Store;
using mqtt::store::StoredMessage;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

std::unique_ptr<Store> open_store(const std::string& dir) {
    std::unique_ptr<Store> s;
    std::string report;
    EXPECT_EQ(Store::open(dir, "c1", s, report), MQTT_OK) << report;
    EXPECT_EQ(report, "");
    return s;
}

int enqueue(Store& s, const std::string& payload, int qos = 1, bool retained = false,
            std::vector<uint8_t> properties = {}) {
    MessageView m{0, qos, retained, "q/t", properties,
                  {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}};
    return s.enqueue(m);
}

MessageView view(const std::string& payload, const char* topic = "q/t", int qos = 1, bool retained = false) {
    return {0, qos, retained, topic, {}, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}};
}

// One read of a stream: the messages cut from it and a piece of the unfinished one.
int enqueue_read(Store& s, const std::vector<std::string>& messages, const std::string& piece,
                 const char* topic = "q/t", int qos = 1) {
    std::vector<MessageView> views;
    for (const std::string& m : messages) views.push_back(view(m, topic, qos));
    const MessageView p = view(piece, topic, qos, true);
    return s.enqueue_read(views, piece.empty() ? nullptr : &p);
}

std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// The queue's payloads, oldest first, each taken off it; topics gets
// their topics and flags.
std::vector<std::string> drain(Store& s, std::vector<std::string>* topics = nullptr) {
    std::vector<std::string> out;
    StoredMessage m;
    while (s.queue_head(m)) {
        out.push_back(text(m.payload));
        if (topics) topics->push_back(m.topic + " " + std::to_string(m.qos) + (m.retained ? " r" : ""));
        EXPECT_EQ(s.assign(0), MQTT_OK);
    }
    return out;
}

off_t file_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

ssize_t disk_full(int, const void*, size_t, off_t) {
    errno = ENOSPC;
    return -1;
}

}  // namespace

TEST(StoreQueue, QueuedMessagesKeepTheirOrderAndFieldsAndOneInTheWindowStaysThere) {
    TempDir dir;
    {
        auto s = open_store(dir.path());
        ASSERT_EQ(enqueue(*s, "first", 2, true, {0x01, 0x01}), MQTT_OK);
        ASSERT_EQ(enqueue(*s, "second"), MQTT_OK);
        ASSERT_EQ(enqueue(*s, "third"), MQTT_OK);
        EXPECT_EQ(s->queued(), 3u);
        StoredMessage head;
        ASSERT_TRUE(s->queue_head(head));
        EXPECT_EQ(text(head.payload), "first");
        uint64_t number = 0;
        ASSERT_EQ(s->assign(7, &number), MQTT_OK);
        EXPECT_EQ(number, 1u) << "numbered as the messages added";
        EXPECT_EQ(s->queued(), 2u);
        EXPECT_EQ(s->live(), 1u);
        ASSERT_EQ(s->sync(), MQTT_OK);
    }
    auto s = open_store(dir.path());
    std::vector<StoredMessage> window = s->take_loaded();
    ASSERT_EQ(window.size(), 1u);
    EXPECT_EQ(window[0].id, 7);
    EXPECT_EQ(window[0].qos, 2);
    EXPECT_TRUE(window[0].retained);
    EXPECT_EQ(window[0].topic, "q/t");
    EXPECT_EQ(window[0].properties, (std::vector<uint8_t>{0x01, 0x01}));
    EXPECT_EQ(text(window[0].payload), "first");
    EXPECT_EQ(s->queued(), 2u);
    EXPECT_EQ(drain(*s), (std::vector<std::string>{"second", "third"}));
    // Done in the window and empty of queue: nothing comes back.
    uint16_t done[] = {7};
    ASSERT_EQ(s->mark(Mark::Done, done), MQTT_OK);
    s.reset();
    s = open_store(dir.path());
    EXPECT_TRUE(s->take_loaded().empty());
    EXPECT_EQ(s->queued(), 0u);
}

TEST(StoreQueue, RecordsWrittenBehindTheMarksOfTheWindowAreFoundWhereTheyStand) {
    // A message's mark into the window waits for the next append and goes
    // first in it: the records after it begin past the mark, and a queue
    // read back from the log there (its records too long to be kept in
    // memory, or one read or enqueued alone) must look past the mark.
    const std::string big(5 << 20, 'b');
    for (bool in_one_read : {false, true}) {
        TempDir dir;
        auto s = open_store(dir.path());
        ASSERT_EQ(enqueue(*s, "a"), MQTT_OK);
        ASSERT_EQ(s->assign(1), MQTT_OK);
        if (in_one_read)
            ASSERT_EQ(enqueue_read(*s, {"c", big}, ""), MQTT_OK);
        else
            for (const std::string& m : {std::string("c"), big}) ASSERT_EQ(enqueue(*s, m), MQTT_OK);
        ASSERT_EQ(s->assign(2), MQTT_OK);
        std::vector<std::string> left = drain(*s);
        EXPECT_EQ(left, (std::vector<std::string>{big})) << in_one_read;
        EXPECT_EQ(s->queued(), 0u);
        s.reset();
        s = open_store(dir.path());
        std::vector<StoredMessage> window = s->take_loaded();
        ASSERT_EQ(window.size(), 2u);
        EXPECT_EQ(text(window[1].payload), "c");
        EXPECT_EQ(window[1].id, 2);
        EXPECT_EQ(s->queued(), 0u);
    }
}

TEST(StoreQueue, TheLimitRefusesWithItsOwnStatusAndAMessageAloneAlwaysFits) {
    TempDir dir;
    auto s = open_store(dir.path());
    ASSERT_EQ(enqueue(*s, "one"), MQTT_OK);
    uint64_t one = s->queued_bytes();
    s->set_queue_limit(2 * one);
    ASSERT_EQ(enqueue(*s, "two"), MQTT_OK);
    EXPECT_EQ(enqueue(*s, "six"), MQTT_ERR_STORE_FULL);
    EXPECT_EQ(s->queued(), 2u);
    ASSERT_EQ(s->assign(1), MQTT_OK);
    ASSERT_EQ(enqueue(*s, "six"), MQTT_OK) << "room again";
    s->set_queue_limit(1);
    EXPECT_EQ(enqueue(*s, "seven"), MQTT_ERR_STORE_FULL);
    EXPECT_EQ(drain(*s), (std::vector<std::string>{"two", "six"}));
    EXPECT_EQ(enqueue(*s, std::string(1000, 'x')), MQTT_OK) << "alone it fits";
}

TEST(StoreQueue, AFullDiskRefusesTheQueuedMessageAndLeavesTheLogAsItWas) {
    TempDir dir;
    {
        auto s = open_store(dir.path());
        ASSERT_EQ(enqueue(*s, "kept"), MQTT_OK);
        off_t before = file_size(dir.file("messages.log"));
        mqtt::store::pwrite_call = disk_full;
        EXPECT_EQ(enqueue(*s, "refused"), MQTT_ERR_STORE_WRITE);
        mqtt::store::pwrite_call = ::pwrite;
        EXPECT_EQ(s->queued(), 1u);
        EXPECT_EQ(file_size(dir.file("messages.log")), before);
        ASSERT_EQ(enqueue(*s, "again"), MQTT_OK);
    }
    auto s = open_store(dir.path());
    EXPECT_EQ(drain(*s), (std::vector<std::string>{"kept", "again"}));
}

TEST(StoreQueue, ADroppedSessionClearsTheWindowAndKeepsTheQueue) {
    TempDir dir;
    {
        auto s = open_store(dir.path());
        for (const char* p : {"a", "b", "c"}) ASSERT_EQ(enqueue(*s, p), MQTT_OK);
        ASSERT_EQ(s->assign(1), MQTT_OK);
        ASSERT_EQ(enqueue(*s, "d"), MQTT_OK);
        ASSERT_EQ(s->clear(), MQTT_OK);
        EXPECT_EQ(s->live(), 0u);
        EXPECT_EQ(s->queued(), 3u);
        ASSERT_EQ(enqueue(*s, "e"), MQTT_OK) << "after the log was written anew";
    }
    auto s = open_store(dir.path());
    EXPECT_TRUE(s->take_loaded().empty());
    EXPECT_EQ(drain(*s), (std::vector<std::string>{"b", "c", "d", "e"}));
}

TEST(StoreQueue, ALogOfTheOlderVersionIsReadAndWrittenAnewInThisOne) {
    TempDir dir;
    {
        auto s = open_store(dir.path());
        std::string p = "old";
        ASSERT_EQ(s->add({4, 1, false, "t", {}, {reinterpret_cast<const uint8_t*>(p.data()), p.size()}}), MQTT_OK);
    }
    // The same log as the older release wrote it: version 1, its header's checksum to match.
    std::string log = read_file(dir.file("messages.log"));
    ASSERT_EQ(log[7], mqtt::store::kVersion);
    log[7] = 1;
    std::vector<uint8_t> header(log.begin(), log.begin() + 12);
    uint32_t sum = mqtt::store::crc32(header);
    for (int i = 0; i < 4; ++i) log[12 + i] = char(sum >> (24 - 8 * i));
    write_file(dir.file("messages.log"), log);
    auto s = open_store(dir.path());
    std::vector<StoredMessage> left = s->take_loaded();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, 4);
    EXPECT_EQ(text(left[0].payload), "old");
    EXPECT_EQ(read_file(dir.file("messages.log"))[7], mqtt::store::kVersion) << "before a record of this version goes in";
    ASSERT_EQ(enqueue(*s, "new"), MQTT_OK);
    s.reset();
    s = open_store(dir.path());
    EXPECT_EQ(s->take_loaded().size(), 1u);
    EXPECT_EQ(drain(*s), (std::vector<std::string>{"new"}));
}

TEST(StoreQueue, ALongLogThatDrainsWhileMoreComeIsWrittenAnewWithTheQueueInOrder) {
    TempDir dir;
    std::string log = dir.file("messages.log");
    auto s = open_store(dir.path());
    // A queue of 20 MB is copied once a quarter of its limit is finished.
    s->set_queue_limit(64 << 20);
    const std::string pad(64 * 1024, 'p');
    int queued = 0, taken = 0;
    for (; queued < 300; ++queued) ASSERT_EQ(enqueue(*s, std::to_string(queued) + pad), MQTT_OK);
    // A server that takes them as fast as they come: the queue stays 300 long.
    off_t largest = 0;
    for (int i = 0; i < 1000; ++i) {
        StoredMessage m;
        ASSERT_TRUE(s->queue_head(m));
        ASSERT_EQ(text(m.payload), std::to_string(taken) + pad);
        uint16_t id = uint16_t(1 + taken++ % 200);
        ASSERT_EQ(s->assign(id), MQTT_OK);
        uint16_t done[] = {id};
        ASSERT_EQ(s->mark(Mark::Done, done), MQTT_OK);
        ASSERT_EQ(enqueue(*s, std::to_string(queued++) + pad), MQTT_OK);
        largest = std::max(largest, file_size(log));
    }
    EXPECT_LT(largest, 80 << 20) << "written anew once half of it was done";
    EXPECT_LT(file_size(log), 60 << 20);
    s.reset();
    s = open_store(dir.path());
    EXPECT_EQ(s->queued(), 300u);
    StoredMessage m;
    for (; taken < queued; ++taken) {
        ASSERT_TRUE(s->queue_head(m));
        ASSERT_EQ(text(m.payload), std::to_string(taken) + pad);
        ASSERT_EQ(s->assign(0), MQTT_OK);
    }
    EXPECT_FALSE(s->queue_head(m));
}

TEST(StoreQueue, WhatWasUnfinishedIsQueuedWholeAsItStoodByTheNextHandleBehindTheRest) {
    TempDir dir;
    {
        auto s = open_store(dir.path());
        ASSERT_EQ(enqueue_read(*s, {"a\n", "b\n"}, "c"), MQTT_OK);
        // Continued under the topic and flags it began with.
        ASSERT_EQ(enqueue_read(*s, {}, "cc", "other/t", 2), MQTT_OK);
        EXPECT_EQ(s->unfinished_length(), 3u);
        EXPECT_EQ(s->queued(), 2u) << "not sent";
        ASSERT_EQ(enqueue_read(*s, {}, "c"), MQTT_OK);
        // The next read ends it in a message, and begins another.
        ASSERT_EQ(enqueue_read(*s, {"cccc\n", "d\n"}, "ee", "e/t", 2), MQTT_OK);
        EXPECT_EQ(s->unfinished_length(), 2u);
        ASSERT_EQ(enqueue_read(*s, {}, "e"), MQTT_OK);
    }
    for (int round = 0; round < 2; ++round) {
        auto s = open_store(dir.path());
        EXPECT_EQ(s->queued(), 5u) << "once, the next handle too";
        EXPECT_EQ(s->unfinished_length(), 0u);
        if (round == 0) continue;
        std::vector<std::string> topics;
        EXPECT_EQ(drain(*s, &topics), (std::vector<std::string>{"a\n", "b\n", "cccc\n", "d\n", "eee"}));
        EXPECT_EQ(topics.back(), "e/t 2 r");
    }
}

TEST(StoreQueue, AnUnfinishedMessageOutlivesTheLogCutBackAndTheDroppedSession) {
    TempDir dir;
    {
        auto s = open_store(dir.path());
        const std::string big(2 << 20, 'x');
        ASSERT_EQ(enqueue_read(*s, {big}, "tail"), MQTT_OK);
        StoredMessage m;
        ASSERT_TRUE(s->queue_head(m));
        ASSERT_EQ(s->assign(1), MQTT_OK);
        const uint16_t done[] = {1};
        ASSERT_EQ(s->mark(Mark::Done, done), MQTT_OK);
        EXPECT_LT(file_size(dir.file("messages.log")), 1024) << "emptied: written anew with the unfinished one alone";
        ASSERT_EQ(enqueue_read(*s, {}, " end"), MQTT_OK);
        ASSERT_EQ(s->clear(), MQTT_OK);
        EXPECT_EQ(s->unfinished_length(), 8u);
    }
    auto s = open_store(dir.path());
    EXPECT_TRUE(s->take_loaded().empty());
    EXPECT_EQ(drain(*s), (std::vector<std::string>{"tail end"}));
}

TEST(StoreQueue, AReadAppendsItsMessagesPastTheLimitAndAFullDiskNoneOfThem) {
    TempDir dir;
    auto s = open_store(dir.path());
    s->set_queue_limit(10);
    ASSERT_EQ(enqueue_read(*s, {"what was read", "must go in"}, ""), MQTT_OK);
    EXPECT_EQ(s->queued(), 2u);
    const off_t before = file_size(dir.file("messages.log"));
    mqtt::store::pwrite_call = disk_full;
    EXPECT_EQ(enqueue_read(*s, {"lost"}, "piece"), MQTT_ERR_STORE_WRITE);
    mqtt::store::pwrite_call = ::pwrite;
    EXPECT_EQ(file_size(dir.file("messages.log")), before);
    EXPECT_EQ(s->queued(), 2u);
    EXPECT_EQ(s->unfinished_length(), 0u);
    s.reset();
    s = open_store(dir.path());
    EXPECT_EQ(drain(*s), (std::vector<std::string>{"what was read", "must go in"}));
}

namespace {

// A write of a read's append held up until released (5 s at most, so that
// a store that waits for it fails the test instead of hanging it).
std::atomic<bool> write_held{false}, write_released{false}, write_done{false};

ssize_t held_up(int fd, const void* p, size_t n, off_t at) {
    if (n > (1 << 20) && !write_held.exchange(true)) {
        for (int i = 0; i < 5000 && !write_released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        write_done = true;
    }
    return ::pwrite(fd, p, n, at);
}

}  // namespace

TEST(StoreQueue, TheWindowReadsAndMarksWhileAReadIsWrittenAndItsMarksFollowInOrder) {
    // The queue is empty when the read begins and a mark is still to be
    // written: the read's records go behind it, and the queue's head is
    // found there, read back from the disk (the long message keeps the
    // read's messages out of memory).
    const std::string big(5 << 20, 'b');
    TempDir dir;
    auto s = open_store(dir.path());
    ASSERT_EQ(enqueue(*s, "a"), MQTT_OK);
    ASSERT_EQ(s->assign(1), MQTT_OK);
    mqtt::store::pwrite_call = held_up;
    std::thread reader([&] { EXPECT_EQ(enqueue_read(*s, {"c", big}, ""), MQTT_OK); });
    for (int i = 0; i < 5000 && !write_held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(write_held);
    EXPECT_EQ(s->queued(), 0u) << "counted once written";
    StoredMessage head;
    EXPECT_FALSE(s->queue_head(head));
    const uint16_t done[] = {1};
    EXPECT_EQ(s->mark(Mark::Done, done), MQTT_OK);
    EXPECT_FALSE(write_done) << "the mark waited for the read's write";
    write_released = true;
    reader.join();
    mqtt::store::pwrite_call = ::pwrite;
    ASSERT_EQ(s->queued(), 2u);
    ASSERT_TRUE(s->queue_head(head));
    EXPECT_EQ(text(head.payload), "c");
    ASSERT_EQ(s->sync(), MQTT_OK);
    s.reset();
    s = open_store(dir.path());
    EXPECT_TRUE(s->take_loaded().empty()) << "its done mark reached the log";
    EXPECT_EQ(drain(*s), (std::vector<std::string>{"c", big}));
}
