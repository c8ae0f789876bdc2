#include "store/store.h"

#include "mqtt_client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mqtt::store {

PwriteFn pwrite_call = ::pwrite;

namespace {

// An emptied log longer than this is cut back to its header; a log longer
// than kRewriteAt that is half finished messages is written anew, so that a
// stream that never lets the window empty keeps its log bounded.
constexpr uint64_t kTruncateAt = 1 << 20;
constexpr uint64_t kRewriteAt = 64 << 20;
// A rewrite copies what is live: more than this (a long queue draining)
// waits until the finished part is also a quarter of the queue's limit.
// Each megabyte copied then frees several, and the log still takes at most
// about twice the limit; a 200 MB spool drained from a file is never
// copied at all, where it had been copied whole about once.
constexpr uint64_t kCheapCopy = 16 << 20;

const char* const kLog = "/messages.log";
const char* const kNewLog = "/messages.log.new";
const char* const kLock = "/lock";

bool write_all(int fd, const uint8_t* p, size_t n, uint64_t at)
{
    while (n > 0) {
        ssize_t w = pwrite_call(fd, p, n, off_t(at));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
        at += uint64_t(w);
    }
    return true;
}

// Nothing half written stays behind: a write that fails is cut off where
// it began, errno as the write left it.
bool write_or_undo(int fd, const std::vector<uint8_t>& bytes, uint64_t at)
{
    if (write_all(fd, bytes.data(), bytes.size(), at))
        return true;
    const int saved = errno;
    (void)::ftruncate(fd, off_t(at));
    errno = saved;
    return false;
}

bool read_at(int fd, uint8_t* p, size_t n, uint64_t at)
{
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, off_t(at));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
        at += uint64_t(r);
    }
    return true;
}

// A queued record at the end of out; its bytes.
uint64_t encode_queued_at_end(std::vector<uint8_t>& out, const StoredMessage& m, uint64_t number)
{
    const size_t begin = out.size();
    encode_queued(out, view_of(m), number);
    return out.size() - begin;
}

uint32_t u32_at(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// How much of the log a read of the queue takes at once: the records a
// reader goes through one by one then cost no system call each.
constexpr size_t kReadAhead = 256 << 10;
// The latest queued records this handle wrote, kept as messages too: a
// live stream's queue goes into the window without reading the log. A
// megabyte holds sixteen reads of a pipe; more only served the head of a
// long burst, at the price of memory touched once (page faults and
// allocations cost more than reading those records back).
constexpr uint64_t kRecentBytes = 1 << 20;

bool read_all(int fd, std::vector<uint8_t>& out)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    out.resize(size_t(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
        ssize_t r = ::pread(fd, out.data() + got, out.size() - got, off_t(got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += size_t(r);
    }
    out.resize(got);
    return true;
}

bool sync_dir(const std::string& dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

int refuse(int status, std::string& report, std::string line, int fd1 = -1, int fd2 = -1)
{
    for (int fd : {fd1, fd2})
        if (fd >= 0)
            ::close(fd);
    report = std::move(line);
    return status;
}

}  // namespace

Store::Store(std::string dir, std::string client_id, int lock_fd, int log_fd)
    : dir_(std::move(dir)), client_id_(std::move(client_id)), lock_fd_(lock_fd), log_fd_(log_fd)
{
}

Store::~Store()
{
    write_marks();  // as they would have gone with the next append
    ::close(log_fd_);
    ::close(lock_fd_);  // and with it the flock
}

int Store::open(const std::string& dir, const std::string& client_id, std::unique_ptr<Store>& out,
                std::string& report)
{
    report.clear();
    std::string where = "store " + dir + ": ";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return refuse(MQTT_ERR_STORE_OPEN, report, where + "cannot be made: " + std::strerror(errno));
    int lock_fd = ::open((dir + kLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0)
        return refuse(MQTT_ERR_STORE_OPEN, report, where + "cannot be opened: " + std::strerror(errno));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        bool taken = errno == EWOULDBLOCK;
        return refuse(taken ? MQTT_ERR_STORE_LOCKED : MQTT_ERR_STORE_OPEN, report,
                      where + (taken ? std::string("in use by another handle or process: refused")
                                     : "cannot be locked: " + std::string(std::strerror(errno))),
                      lock_fd);
    }
    int log_fd = ::open((dir + kLog).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    std::vector<uint8_t> image;
    if (log_fd < 0 || !read_all(log_fd, image))
        return refuse(MQTT_ERR_STORE_OPEN, report, where + "cannot read its log: " + std::strerror(errno),
                      lock_fd, log_fd);
    Recovery r = read_log(image, client_id);
    if (r.verdict == Recovery::Verdict::Refused)
        return refuse(MQTT_ERR_STORE_REFUSED, report, describe(r, dir), lock_fd, log_fd);
    if (r.verdict == Recovery::Verdict::Repaired)
        report = describe(r, dir);
    std::unique_ptr<Store> s(new Store(dir, client_id, lock_fd, log_fd));
    s->adopt(r, image);
    int status = MQTT_OK;
    if (r.verdict == Recovery::Verdict::Fresh) {
        std::vector<uint8_t> header;
        encode_header(header, client_id);
        s->header_end_ = s->end_ = header.size();
        if (::ftruncate(log_fd, 0) != 0 || !write_all(log_fd, header.data(), header.size(), 0) ||
            ::fdatasync(log_fd) != 0 || !sync_dir(dir))
            status = MQTT_ERR_STORE_WRITE;
    } else if (r.verdict == Recovery::Verdict::Repaired || r.rewrite_due) {
        // Written anew without the damage, so that it is reported once.
        status = s->rewrite(&r.queue_offsets);
    }
    if (status != MQTT_OK) {
        report = where + "cannot be written: " + std::strerror(errno);
        return status;
    }
    s->synced_ = s->end_;
    out = std::move(s);
    return MQTT_OK;
}

void Store::adopt(Recovery& r, std::span<const uint8_t> image)
{
    end_ = r.end;
    seq_ = r.last_seq;
    for (size_t i = 0; i < r.messages.size(); ++i) {
        uint64_t at = r.offsets[i];
        live_[r.messages[i].id] = {at, u32_at(&image[at]) + 8, ++order_, r.messages[i].released};
    }
    loaded_ = std::move(r.messages);
    queued_ = r.queue_offsets.size();
    queued_bytes_ = r.queued_bytes;
    queue_at_ = queued_ ? r.queue_offsets[0] : end_;
    queue_number_ = r.last_queued;
    carried_ = std::move(r.unfinished);
    if (r.verdict != Recovery::Verdict::Fresh) {
        // The header's end: the first record, or the log's end.
        std::vector<uint8_t> header;
        encode_header(header, client_id_);
        header_end_ = header.size();
    }
}

std::vector<StoredMessage> Store::take_loaded()
{
    std::lock_guard lock(mu_);
    return std::move(loaded_);
}

void Store::await_append(std::unique_lock<std::mutex>& lock)
{
    appended_.wait(lock, [this] { return !appending_; });
}

int Store::append(const std::vector<uint8_t>& bytes, uint64_t* at)
{
    if (int status = write_marks(); status != MQTT_OK)
        return status;
    if (at)
        *at = end_;
    return write_at_end(bytes);
}

int Store::write_marks()
{
    if (marks_.empty())
        return MQTT_OK;
    int status = write_at_end(marks_);
    if (status == MQTT_OK)
        marks_.clear();
    return status;
}

int Store::write_at_end(const std::vector<uint8_t>& bytes)
{
    if (!write_or_undo(log_fd_, bytes, end_))
        return MQTT_ERR_STORE_WRITE;  // the next record goes where this one began
    end_ += bytes.size();
    return MQTT_OK;
}

int Store::add(const MessageView& m, uint64_t* number)
{
    std::unique_lock lock(mu_);
    await_append(lock);
    buf_.clear();
    encode_message(buf_, m, seq_ + 1);
    uint64_t at = 0;
    if (int status = append(buf_, &at); status != MQTT_OK)
        return status;
    ++seq_;
    live_[m.id] = {at, uint32_t(buf_.size()), ++order_, false};
    if (number)
        *number = ++added_;
    return MQTT_OK;
}

int Store::mark(Mark mark, std::span<const uint16_t> ids)
{
    if (ids.empty())
        return MQTT_OK;  // most batches of acks have no PUBREC, nor a session lost
    std::lock_guard lock(mu_);
    buf_.clear();
    for (uint16_t id : ids) {
        auto it = live_.find(id);
        if (it == live_.end())
            continue;
        encode_mark(buf_, mark, id);
        if (mark == Mark::Done)
            live_.erase(it);
        else
            it->second.released = mark == Mark::Released;
    }
    if (buf_.empty())
        return MQTT_OK;
    if (appending_) {
        // Not waited for: they go with the next append or sync, in their order.
        marks_.insert(marks_.end(), buf_.begin(), buf_.end());
        return MQTT_OK;
    }
    // A done mark that cannot be written leaves its message to be sent
    // again by a later handle: a duplicate, never a loss.
    int status = append(buf_);
    if (mark == Mark::Done && status == MQTT_OK)
        status = compact();
    return status;
}

int Store::sync(uint64_t* durable)
{
    std::unique_lock lock(mu_);
    await_append(lock);
    int status = write_marks();
    if (status == MQTT_OK && synced_ != end_) {
        if (::fdatasync(log_fd_) == 0)
            synced_ = end_;
        else
            status = MQTT_ERR_STORE_WRITE;
    }
    if (status == MQTT_OK)
        durable_ = added_;
    if (durable)
        *durable = durable_;
    return status;
}

int Store::clear()
{
    std::unique_lock lock(mu_);
    await_append(lock);
    live_.clear();
    loaded_.clear();
    return queued_ || !pieces_.empty() ? rewrite() : cut_back();
}

int Store::cut_back()
{
    // Made durable before any new record goes where the old ones stood, so
    // that none of them can come back.
    if (::ftruncate(log_fd_, off_t(header_end_)) != 0 || ::fdatasync(log_fd_) != 0)
        return MQTT_ERR_STORE_WRITE;
    end_ = synced_ = queue_at_ = header_end_;
    forget_read_ahead();  // records go where the old ones stood
    forget_recent();
    marks_.clear();       // their messages are gone
    seq_ = 0;
    queue_number_ = 0;
    durable_ = added_;
    return MQTT_OK;
}

size_t Store::live() const
{
    std::lock_guard lock(mu_);
    return live_.size();
}

uint64_t Store::size() const
{
    std::lock_guard lock(mu_);
    return end_;
}

int Store::compact()
{
    if (live_.empty() && queued_ == 0 && end_ - header_end_ > kTruncateAt)
        return pieces_.empty() ? cut_back() : rewrite();
    if (end_ <= kRewriteAt)
        return MQTT_OK;  // before the sum, which each batch of acks would pay
    uint64_t live_bytes = queued_bytes_ + pieces_bytes_;
    for (const auto& [id, l] : live_)
        live_bytes += l.bytes;
    if (live_bytes * 2 < end_ && (live_bytes <= kCheapCopy || end_ - live_bytes > limit_ / 4))
        return rewrite();
    return MQTT_OK;
}

int Store::rewrite(const std::vector<size_t>* queue_at)
{
    std::vector<std::pair<uint16_t, Live*>> order;
    for (auto& [id, l] : live_)
        order.push_back({id, &l});
    std::sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.second->order < b.second->order; });
    std::vector<uint8_t> out;
    encode_header(out, client_id_);
    std::span<const uint8_t> record;
    std::vector<Live> moved;  // where each goes, taken once the new log stands
    uint32_t seq = 0;
    for (auto& [id, l] : order) {
        StoredMessage m;
        // A message that went from the queue into the window is a message record now.
        if (!read_record(l->at, record) || !read_message(record, m))
            return MQTT_ERR_STORE_WRITE;
        m.id = id;
        Live to = *l;
        to.at = out.size();
        encode_message(out, view_of(m), ++seq);
        to.bytes = uint32_t(out.size() - to.at);
        moved.push_back(to);
        if (l->released)
            encode_mark(out, Mark::Released, id);
    }
    std::string fresh = dir_ + kNewLog;
    int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return MQTT_ERR_STORE_WRITE;
    // The queue, which may be long, goes a megabyte at a time. A log read
    // back (after damage, or of an older version) has it checked and
    // numbered from 1 again; this handle's own is copied as it stands, its
    // numbers kept: a spool drained from a long queue is written anew now
    // and then, and checking and encoding it each time cost as much again.
    const bool renumber = queue_at != nullptr;
    // The queued numbers run on from the head without a gap.
    const uint64_t before_head = queue_number_ - queued_;
    if (!renumber)
        encode_base(out, before_head);
    const uint64_t new_queue_at = out.size();
    uint64_t written = 0;
    uint64_t from = queue_at_;
    bool ok = true;
    for (size_t i = 0; ok && i < queued_; ++i) {
        uint64_t at = queue_at ? (*queue_at)[i] : next_queued(from);
        StoredMessage m;
        ok = read_record(at, record) &&
             (renumber ? read_message(record, m) : is_queued(record) && queued_number(record) == before_head + 1 + i);
        from = at + record.size();
        if (ok && renumber)
            encode_queued(out, view_of(m), i + 1);
        else if (ok)
            out.insert(out.end(), record.begin(), record.end());
        if (ok && (out.size() >= (1 << 20) || i + 1 == queued_)) {
            ok = write_all(fd, out.data(), out.size(), written);
            written += out.size();
            out.clear();
        }
    }
    const uint64_t last_number = renumber ? queued_ : queue_number_;
    const uint64_t carried_bytes = ok && carried_ ? encode_queued_at_end(out, *carried_, last_number + 1) : 0;
    std::vector<Piece> moved_pieces;
    for (size_t i = 0; ok && i < pieces_.size(); ++i) {
        ok = read_record(pieces_[i].at, record);
        moved_pieces.push_back({written + out.size(), pieces_[i].bytes});
        out.insert(out.end(), record.begin(), record.end());
    }
    if (ok && !out.empty()) {
        ok = write_all(fd, out.data(), out.size(), written);
        written += out.size();
    }
    if (!ok || ::fdatasync(fd) != 0 || ::rename(fresh.c_str(), (dir_ + kLog).c_str()) != 0 || !sync_dir(dir_)) {
        ::close(fd);
        ::unlink(fresh.c_str());
        return MQTT_ERR_STORE_WRITE;
    }
    for (size_t i = 0; i < order.size(); ++i)
        *order[i].second = moved[i];
    ::close(log_fd_);
    log_fd_ = fd;
    forget_read_ahead();
    forget_recent();  // numbered and placed anew
    marks_.clear();   // the new log holds what they said
    end_ = synced_ = written;
    seq_ = seq;
    queue_at_ = new_queue_at;
    if (carried_bytes) {
        ++queued_;
        queued_bytes_ += carried_bytes;
        carried_.reset();
    }
    pieces_ = std::move(moved_pieces);
    queue_number_ = last_number + (carried_bytes ? 1 : 0);
    head_read_ = false;
    numbers_gapped_ = numbers_gapped_ && !renumber;
    durable_ = added_;
    return MQTT_OK;
}

int Store::enqueue(const MessageView& m)
{
    std::unique_lock lock(mu_);
    await_append(lock);
    buf_.clear();
    encode_queued(buf_, m, queue_number_ + 1);
    if (queued_ > 0 && queued_bytes_ + buf_.size() > limit_)
        return MQTT_ERR_STORE_FULL;
    uint64_t at = 0;
    if (int status = append(buf_, &at); status != MQTT_OK)
        return status;
    ++queue_number_;
    if (queued_++ == 0)
        queue_at_ = at;
    queued_bytes_ += buf_.size();
    remember(m, queue_number_, at, buf_.size());
    end_unfinished();
    return MQTT_OK;
}

int Store::enqueue_read(std::span<const MessageView> messages, const MessageView* piece)
{
    std::unique_lock lock(mu_);
    await_append(lock);
    if (messages.empty() && !piece)
        return MQTT_OK;
    // Encoded and written without the lock, so that the window's reads and
    // marks go on meanwhile: every other write waits for it, and nothing
    // it reads changes before it is done. The marks not yet written go first.
    appending_ = true;
    std::vector<uint8_t>& out = read_buf_;
    out.swap(marks_);
    marks_.clear();
    const size_t marks_end = out.size();
    const uint64_t at = end_;
    const bool begins = !messages.empty() || pieces_.empty();
    // A continuation is written under the topic and flags the message began with.
    MessageView p = piece ? (begins ? *piece : view_of(unfinished_)) : MessageView{};
    lock.unlock();
    uint64_t number = queue_number_;
    offsets_.clear();
    for (const MessageView& m : messages) {
        offsets_.push_back(out.size() - marks_end);
        encode_queued(out, m, ++number);
    }
    const size_t queued_end = out.size() - marks_end;
    if (piece) {
        p.payload = piece->payload;
        encode_pending(out, p);
    }
    const bool written = write_or_undo(log_fd_, out, at);
    const int saved = errno;
    lock.lock();
    appending_ = false;
    appended_.notify_all();
    if (!written) {
        // The marks are still to go, before those made since.
        marks_.insert(marks_.begin(), out.begin(), out.begin() + std::ptrdiff_t(marks_end));
        errno = saved;
        return MQTT_ERR_STORE_WRITE;
    }
    end_ = at + out.size();
    const uint64_t records_at = at + marks_end;
    if (!messages.empty()) {
        if (queued_ == 0)
            queue_at_ = records_at;
        queued_ += messages.size();
        queued_bytes_ += queued_end;
        for (size_t i = 0; i < messages.size(); ++i)
            remember(messages[i], queue_number_ + 1 + i, records_at + offsets_[i],
                     (i + 1 < messages.size() ? offsets_[i + 1] : queued_end) - offsets_[i]);
        queue_number_ = number;
        end_unfinished();
    }
    if (piece) {
        if (begins) {
            unfinished_.topic.assign(p.topic);
            unfinished_.qos = p.qos;
            unfinished_.retained = p.retained;
            unfinished_.properties.assign(p.properties.begin(), p.properties.end());
        }
        const uint64_t piece_bytes = out.size() - marks_end - queued_end;
        pieces_.push_back({records_at + queued_end, uint32_t(piece_bytes)});
        pieces_bytes_ += piece_bytes;
        unfinished_length_ += p.payload.size();
    }
    return MQTT_OK;
}

uint64_t Store::unfinished_length() const
{
    std::lock_guard lock(mu_);
    return unfinished_length_;
}

void Store::end_unfinished()
{
    pieces_.clear();
    pieces_bytes_ = 0;
    unfinished_length_ = 0;
}

void Store::set_queue_limit(uint64_t bytes)
{
    std::lock_guard lock(mu_);
    limit_ = bytes;
}

size_t Store::queued() const
{
    std::lock_guard lock(mu_);
    return queued_;
}

uint64_t Store::queued_bytes() const
{
    std::lock_guard lock(mu_);
    return queued_bytes_ + pieces_bytes_;
}

void Store::remember(const MessageView& m, uint64_t number, uint64_t at, size_t bytes)
{
    // Behind a queue longer than what is kept, it would be pushed out
    // before the window reached it unless the input stopped: a spool filled
    // from a file ahead of the server copied every message for nothing.
    if (queued_bytes_ > kRecentBytes)
        return;
    Recent r{number, at, uint32_t(bytes), {}};
    r.message.qos = m.qos;
    r.message.retained = m.retained;
    r.message.topic.assign(m.topic);
    r.message.properties.assign(m.properties.begin(), m.properties.end());
    r.message.payload.assign(m.payload.begin(), m.payload.end());
    recent_bytes_ += bytes;
    recent_.push_back(std::move(r));
    while (recent_bytes_ > kRecentBytes) {
        recent_bytes_ -= recent_.front().bytes;
        recent_.pop_front();
    }
}

void Store::forget_recent()
{
    recent_.clear();
    recent_bytes_ = 0;
}

bool Store::read_head(std::unique_lock<std::mutex>& lock)
{
    // The queued numbers run on without a gap from the head to the last
    // (a log with gaps is written anew when opened).
    const uint64_t number = queue_number_ - queued_ + 1;
    while (!recent_.empty() && recent_.front().number < number) {
        recent_bytes_ -= recent_.front().bytes;
        recent_.pop_front();
    }
    if (!recent_.empty() && recent_.front().number == number && recent_.front().at == queue_at_) {
        // As this handle wrote it, never read back from the disk: no read,
        // no checksum to check, which cost a third of a stream of long lines.
        head_ = std::move(recent_.front().message);
        head_number_ = number;
        head_bytes_ = recent_.front().bytes;
        recent_bytes_ -= head_bytes_;
        recent_.pop_front();
        head_read_ = head_held_ = true;
        return true;
    }
    std::span<const uint8_t> record;
    // Its number too: a record whose kind was damaged is walked past as a mark.
    const auto sound = [&](uint64_t expected) {
        return read_record(queue_at_, record) && is_queued(record) && read_message(record, head_, &head_number_) &&
               (numbers_gapped_ || head_number_ == expected);
    };
    // The log damaged under us: the rest of the queue is never dropped with it.
    if (!sound(number) && (!recover_queue(lock) || queued_ == 0 || !sound(queue_number_ - queued_ + 1)))
        return false;
    head_bytes_ = uint32_t(record.size());
    head_read_ = head_held_ = true;
    return true;
}

bool Store::recover_queue(std::unique_lock<std::mutex>& lock)
{
    await_append(lock);  // it reads the log whole and writes it anew
    std::vector<uint8_t> image;
    if (write_marks() != MQTT_OK || !read_all(log_fd_, image))
        return false;  // tried again with the next read
    image.resize(std::min<size_t>(image.size(), size_t(end_)));
    Recovery r = read_log(image, client_id_);
    // What went before the head is in the window or done, whatever a damaged mark says.
    const uint64_t head = queue_number_ - queued_ + 1;
    std::vector<size_t> kept;
    uint64_t bytes = 0;
    for (size_t at : r.queue_offsets)
        if (queued_number(std::span(image).subspan(at)) >= head) {
            kept.push_back(at);
            bytes += u32_at(&image[at]) + 8;
        }
    const uint64_t lost = queued_ > kept.size() ? queued_ - kept.size() : 0;
    if (lost == 0 && r.verdict != Recovery::Verdict::Repaired)
        return true;  // nothing damaged: the read failed, and is tried again
    if (lost > 0) {
        lost_ += lost;
        r.lost = lost;
        r.queue_offsets = kept;
        r.unfinished.reset();  // this handle keeps its own pieces
        lost_report_ = r.verdict == Recovery::Verdict::Repaired
                           ? describe(r, dir_)
                           : "store " + dir_ + ": its log cannot be read back: " + std::to_string(lost) +
                                 " queued messages lost";
    }
    queued_ = kept.size();
    queued_bytes_ = bytes;
    queue_at_ = kept.empty() ? end_ : kept[0];
    forget_read_ahead();
    forget_recent();
    head_read_ = false;
    // Written anew without the damage, so that it is told once; a log
    // that cannot be is read on with the gaps in its numbers.
    numbers_gapped_ = rewrite(&kept) != MQTT_OK;
    return true;
}

uint64_t Store::lost(std::string* report) const
{
    std::lock_guard lock(mu_);
    if (report)
        *report = lost_report_;
    return lost_;
}

bool Store::queue_head(StoredMessage& out)
{
    std::unique_lock lock(mu_);
    if (queued_ == 0 || ((!head_read_ || !head_held_) && !read_head(lock)))
        return false;
    // Handed over, not copied: head_ takes out's buffers for the next one.
    std::swap(out, head_);
    head_held_ = false;
    return true;
}

int Store::assign(uint16_t id, uint64_t* number)
{
    std::unique_lock lock(mu_);
    if (queued_ == 0 || (!head_read_ && !read_head(lock)))
        return MQTT_ERR_FAILURE;
    // Written with the next append or sync, which comes before its PUBLISH
    // leaves: a mark for each message fed into the window cost a write each.
    encode_assigned(marks_, head_number_, id);
    if (id != 0) {
        live_[id] = {queue_at_, head_bytes_, ++order_, false};
        if (number)
            *number = ++added_;
    }
    --queued_;
    queued_bytes_ -= head_bytes_;
    head_read_ = head_held_ = false;
    const bool next_known = !recent_.empty() && recent_.front().number == head_number_ + 1;
    queue_at_ = !queued_ ? end_ : next_known ? recent_.front().at : next_queued(queue_at_ + head_bytes_);
    return MQTT_OK;
}

uint64_t Store::next_queued(uint64_t at)
{
    uint8_t head[5];
    while (at < end_ && read_logged(head, sizeof head, at)) {
        if (is_queued(head))
            return at;
        at += uint64_t(u32_at(head)) + 8;
    }
    return end_;
}

bool Store::read_ahead(uint64_t at, size_t n)
{
    if (at >= ahead_at_ && at + n <= ahead_at_ + ahead_.size())
        return true;
    // Only what the log holds: bytes past its end may still be dropped.
    if (n > kReadAhead || at + n > end_)
        return false;
    ahead_.resize(size_t(std::min<uint64_t>(kReadAhead, end_ - at)));
    ahead_at_ = at;
    if (read_at(log_fd_, ahead_.data(), ahead_.size(), at))
        return true;
    forget_read_ahead();
    return false;
}

bool Store::read_logged(uint8_t* p, size_t n, uint64_t at)
{
    if (!read_ahead(at, n))
        return read_at(log_fd_, p, n, at);
    std::memcpy(p, ahead_.data() + (at - ahead_at_), n);
    return true;
}

void Store::forget_read_ahead()
{
    ahead_.clear();
    ahead_at_ = 0;
}

bool Store::read_record(uint64_t at, std::span<const uint8_t>& out)
{
    uint8_t frame[4];
    if (!read_logged(frame, 4, at))
        return false;
    uint32_t len = u32_at(frame);
    if (len > kMaxBody)
        return false;
    const size_t n = size_t(len) + 8;
    // Read where it lies in the read-ahead, not copied out of it.
    if (read_ahead(at, n)) {
        out = {ahead_.data() + (at - ahead_at_), n};
        return true;
    }
    record_.resize(n);
    if (!read_at(log_fd_, record_.data(), n, at))
        return false;
    out = record_;
    return true;
}

}  // namespace mqtt::store
