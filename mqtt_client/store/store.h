// A directory of ours holding one client's QoS 1/2 messages until the
// server has completed them: an append log (record.h, README.md) and a
// lock file. One handle at a time: the lock is an flock, so that a killed
// process gives it back. Calls may come from the publisher and the service
// thread at once; each takes the store's own lock, which is taken last
// and never held while waiting for anything but the disk. A read's append
// (enqueue_read, the longest write) is written without it: the window's
// reads of the queue and its marks go on meanwhile.
#pragma once

#include "store/record.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace mqtt::store {

// The write(2) of the log, for tests that make it fail (ENOSPC).
using PwriteFn = ssize_t (*)(int fd, const void* data, size_t size, off_t at);
extern PwriteFn pwrite_call;

class Store {
public:
    // Opens the store in dir (made if it does not exist) for client_id:
    // MQTT_OK, or MQTT_ERR_STORE_LOCKED, MQTT_ERR_STORE_REFUSED or
    // MQTT_ERR_STORE_OPEN. report gets one line when the log was repaired or
    // is refused, or when the directory cannot serve; else it is empty.
    static int open(const std::string& dir, const std::string& client_id, std::unique_ptr<Store>& out,
                    std::string& report);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // What the log held when it was opened, oldest first; once.
    std::vector<StoredMessage> take_loaded();
    // Appends a message: MQTT_OK, or MQTT_ERR_STORE_WRITE with the log as
    // it was before. It is durable after the next sync; number gets its
    // place among the messages this handle added (from 1).
    int add(const MessageView& m, uint64_t* number = nullptr);
    // Marks messages by packet id: PUBREC came (Released), or done.
    int mark(Mark mark, std::span<const uint16_t> ids);
    // What was appended so far reaches the disk: one fdatasync for all of
    // it, none when nothing was appended since the last. durable gets how
    // many of the messages added are on disk now, whatever the outcome.
    int sync(uint64_t* durable = nullptr);
    // Forgets every message of the window: the session they belonged to is
    // gone. The queue stays.
    int clear();
    size_t live() const;

    // ---- The queue beyond the window: messages without a packet id yet,
    // kept in the log in their order and read back from it one at a time.

    // Appends a message to the queue: MQTT_OK; MQTT_ERR_STORE_FULL when the
    // queue's records would take more than its limit (a message alone
    // always fits); MQTT_ERR_STORE_WRITE with the log as it was. It is
    // durable after the next sync.
    int enqueue(const MessageView& m);
    // One read of a stream in one append: the messages cut from it, queued
    // as enqueue queues each but past the limit too (what was read must go
    // in), then a piece of the unfinished message, if any: with messages
    // it begins the unfinished one anew (the first message held what was
    // unfinished), without them it continues it, under its first piece's
    // topic and flags. A later handle queues the unfinished message whole
    // behind the rest. MQTT_OK or MQTT_ERR_STORE_WRITE with the log as it was.
    int enqueue_read(std::span<const MessageView> messages, const MessageView* piece);
    // The bytes of the unfinished message so far.
    uint64_t unfinished_length() const;
    void set_queue_limit(uint64_t bytes);
    size_t queued() const;
    // The queue's records and the unfinished message's pieces.
    uint64_t queued_bytes() const;
    // The oldest queued message, read from the log, into out (whose
    // buffers the store keeps for the next); false when the queue is empty.
    bool queue_head(StoredMessage& out);
    // The oldest queued message goes into the window under packet id id,
    // numbered as add numbers; with id 0 it goes off the queue unsent. Its
    // mark is written with the next append or sync.
    int assign(uint16_t id, uint64_t* number = nullptr);
    // Bytes the log takes now.
    uint64_t size() const;
    // Queued messages this handle found it could not read back (its log
    // damaged under it) and lost, the rest of the queue kept; report gets
    // the line saying what the latest such damage cost.
    uint64_t lost(std::string* report = nullptr) const;

private:
    struct Live {
        uint64_t at;        // its record in the log
        uint32_t bytes;
        uint64_t order;     // of adding
        bool released;
    };
    Store(std::string dir, std::string client_id, int lock_fd, int log_fd);
    void adopt(Recovery& r, std::span<const uint8_t> image);
    // Every write to the log but a mark waits while a read's append is
    // written without the lock (enqueue_read).
    void await_append(std::unique_lock<std::mutex>& lock);
    // At the log's end: the marks not yet written, then these bytes; at
    // gets where they begin, behind the marks.
    int append(const std::vector<uint8_t>& bytes, uint64_t* at = nullptr);
    int write_marks();
    int write_at_end(const std::vector<uint8_t>& bytes);
    // From the log, through a read-ahead of the queue's records.
    bool read_logged(uint8_t* p, size_t n, uint64_t at);
    // The read-ahead holds [at, at + n), read anew from at if need be;
    // false when it cannot (too long, or past the log's end).
    bool read_ahead(uint64_t at, size_t n);
    // The record at at: out points into the read-ahead, or into record_
    // for one it cannot hold, until the next read.
    bool read_record(uint64_t at, std::span<const uint8_t>& out);
    void forget_read_ahead();
    // A queued message just written, kept for the window as it was written.
    void remember(const MessageView& m, uint64_t number, uint64_t at, size_t bytes);
    void forget_recent();
    // A log that mostly holds finished messages is written anew.
    int compact();
    // The log back to its header, every message gone.
    int cut_back();
    // The live records alone, in a new log; the queue's from queue_at, or
    // read on from its head.
    int rewrite(const std::vector<size_t>* queue_at = nullptr);
    // lock: the store's, given up while a recovery waits for an append.
    bool read_head(std::unique_lock<std::mutex>& lock);
    // The queue as the recovery at open finds it in the log, after its
    // head could not be read: the damage skipped, told and written away.
    bool recover_queue(std::unique_lock<std::mutex>& lock);
    // The unfinished message: the last queued record ends it.
    void end_unfinished();
    // Where the first queued record at or after at begins; end_ if none.
    uint64_t next_queued(uint64_t at);

    const std::string dir_;
    const std::string client_id_;
    const int lock_fd_;
    int log_fd_;
    mutable std::mutex mu_;
    bool appending_ = false;  // a read's append is being written without mu_
    std::condition_variable appended_;
    uint64_t header_end_ = 0;
    uint64_t end_ = 0;
    uint64_t synced_ = 0;
    uint32_t seq_ = 0;
    uint64_t added_ = 0;    // messages added by this handle
    uint64_t durable_ = 0;  // of them, synced
    uint64_t order_ = 0;
    std::unordered_map<uint16_t, Live> live_;
    uint64_t limit_ = uint64_t(1) << 30;
    size_t queued_ = 0;
    uint64_t queued_bytes_ = 0;
    uint64_t queue_at_ = 0;      // the oldest queued record
    uint64_t queue_number_ = 0;  // of the last queued record in the log
    bool head_read_ = false;     // the oldest, at queue_at_, was read: its number and size are known
    bool head_held_ = false;     // and head_ holds it, not yet handed out
    StoredMessage head_;
    uint64_t head_number_ = 0;
    uint64_t lost_ = 0;
    std::string lost_report_;
    bool numbers_gapped_ = false;  // a recovered queue not written anew: its numbers skip the lost
    uint32_t head_bytes_ = 0;
    struct Piece {
        uint64_t at;
        uint32_t bytes;
    };
    std::vector<Piece> pieces_;  // of the unfinished message, in the log
    uint64_t pieces_bytes_ = 0;
    uint64_t unfinished_length_ = 0;
    StoredMessage unfinished_;   // its topic and flags; no payload
    std::optional<StoredMessage> carried_;  // what the log held unfinished, till written as queued
    std::vector<StoredMessage> loaded_;
    std::vector<uint8_t> buf_;
    std::vector<uint8_t> marks_;  // not yet written: A marks, and those made during a read's append
    std::vector<uint8_t> ahead_;  // of the log, from ahead_at_
    std::vector<uint8_t> record_;  // one too long for it
    uint64_t ahead_at_ = 0;
    struct Recent {
        uint64_t number;
        uint64_t at;
        uint32_t bytes;
        StoredMessage message;
    };
    std::deque<Recent> recent_;  // the last queued ones of a short queue, in their order
    uint64_t recent_bytes_ = 0;
    std::vector<uint8_t> read_buf_;  // a read's append: its own, as it is written without the lock
    std::vector<size_t> offsets_;    // of its records
};

}  // namespace mqtt::store
