/*
 * Passes the input through the broker from a publishing thread to a subscribing one and times it.
 * Both sides work alike: block for one read, handle the whole packets in it, then write the
 * replies they call for in a batch. They share nothing that changes, just the run's input and line
 * table, and meet through the broker. The publisher's oldest unfinished message decides how far it
 * may send, while the subscriber's count of accepted lines decides which line must come next.
 * run_acked reads the figures after joining both threads.
 */
#include "ceiling_acked.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "ceiling_reader.h"

namespace ceiling {

namespace {

using Clock = std::chrono::steady_clock;
// Whole first bytes, compared as such. PUBREL is 0x62 and not 0x60 because MQTT fixes its low four
// bits at 0010.
constexpr unsigned char puback = 0x40, pubrec = 0x50, pubrel = 0x62, pubcomp = 0x70;

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Uses ppoll because poll cannot wait for less than a millisecond. micros must stay below 1000000,
// as tv_nsec has to be under one second. An error counts as not readable.
bool readable_within(int fd, long micros) {
    pollfd pfd{fd, POLLIN, 0};
    timespec wait{0, micros * 1000};
    return ppoll(&pfd, 1, &wait, nullptr) > 0;
}

unsigned ack_id(const Packet& p) {
    if (p.size != 2) fail("malformed acknowledgement from broker");
    return read_id(p.body);
}

// Message k always carries the id packet_id_of(k), so the stream never
// changes; ids stay unique in flight because the window spans at most
// 65535 messages, from the oldest unacknowledged one.
class Publisher {
public:
    // Acknowledgements have a body of two bytes, so the reader refuses longer packets. offsets_
    // ends with the stream's size, hence one message fewer than entries.
    Publisher(int fd, const AckedRun& run)
        : fd_(fd), qos_(run.qos), window_(run.window), reader_(fd, 2) {
        stream_ = encode_stream(run.topic, *run.input, *run.lines, run.qos, &offsets_);
        messages_ = offsets_.size() - 1;
    }

    // Acknowledgements may come out of order, but oldest_ moves only over finished messages. With
    // a window of 3 and messages 0 to 2 sent, id 2 finishing first frees nothing; once id 1
    // finishes, oldest_ becomes 2 and messages 3 and 4 go out.
    void run() {
        double cpu = thread_cpu_seconds();
        started = Clock::now();
        send_window();
        while (oldest_ < messages_) {
            reader_.fill();
            for (Packet p; reader_.next(p);) handle(p);
            while (oldest_ < sent_ && state_[packet_id_of(oldest_)] == idle) ++oldest_;
            // Waiting for room, the acks that make it must not wait on ours.
            if (!send_window() && sent_ < messages_) ack_now(fd_);
        }
        cpu_seconds = thread_cpu_seconds() - cpu;
    }

    size_t stream_bytes() const { return stream_.size(); }

    Clock::time_point started;
    double cpu_seconds = 0;

private:
    enum State : unsigned char { idle, awaiting_ack, awaiting_complete };

    // An id goes from awaiting_ack to idle at QoS 1, and through awaiting_complete at QoS 2, so
    // there a message holds its place in the window until its PUBCOMP. An acknowledgement that
    // doesn't fit the id's state ends the run.
    void handle(const Packet& p) {
        unsigned id = ack_id(p);
        State& state = state_[id];
        if (p.header == (qos_ == 1 ? puback : pubrec) && state == awaiting_ack) {
            state = qos_ == 1 ? idle : awaiting_complete;
            if (qos_ == 2) put_ack(releases_, pubrel, id);
        } else if (qos_ == 2 && p.header == pubcomp && state == awaiting_complete) {
            state = idle;
        } else {
            fail("unexpected acknowledgement from broker");
        }
    }

    // The releases due and every message the window now allows, in one
    // write; false when there was nothing to write.
    bool send_window() {
        // Never below sent_, since oldest_ only grows. The newly allowed messages lie side by side
        // in stream_, so one range covers them; it is empty when only releases are due.
        size_t limit = std::min(messages_, oldest_ + window_);
        if (limit == sent_ && releases_.empty()) return false;
        for (size_t k = sent_; k < limit; ++k) state_[packet_id_of(k)] = awaiting_ack;
        send_both(fd_, releases_, stream_.data() + offsets_[sent_], offsets_[limit] - offsets_[sent_]);
        sent_ = limit;
        releases_.clear();
        return true;
    }

    int fd_;
    int qos_;
    size_t window_;
    PacketReader reader_;
    Bytes stream_;
    std::vector<size_t> offsets_;
    size_t messages_ = 0;
    size_t sent_ = 0, oldest_ = 0;
    // Indexed by any two-byte id. Entry 0 stays idle, so an acknowledgement of id 0 is refused.
    std::vector<State> state_ = std::vector<State>(65536, idle);
    Bytes releases_;
};

// Every message must be the next line of the input, whole; a repeat is
// acknowledged again but counted once.
class Subscriber {
public:
    // Keeps references into the run, which must outlive this object.
    Subscriber(int fd, const AckedRun& run)
        : fd_(fd), qos_(run.qos), topic_(run.topic), input_(*run.input), lines_(*run.lines),
          reader_(fd, max_body(run)) {}

    void run() {
        double cpu = thread_cpu_seconds();
        // At QoS 2 the exchanges of the last messages are finished too.
        while (checked_ + 1 < lines_.size() || releases_due_ > 0) {
            reader_.fill();
            for (Packet p; reader_.next(p);) handle(p);
            // Each handled packet leaves a reply, so none here means that only part of a packet
            // has arrived.
            if (replies_.empty()) {
                ack_now(fd_);
                continue;
            }
            // Acks in a segment each cost the broker more than a few
            // together: let them gather while more comes.
            if (replies_.size() < 8 * 4 && readable_within(fd_, 100)) continue;
            // Reached with eight or more four-byte replies, or when 100 microseconds pass with
            // nothing to read.
            send_all(fd_, replies_.data(), replies_.size());
            replies_.clear();
        }
        cpu_seconds = thread_cpu_seconds() - cpu;
    }

    Clock::time_point finished;
    double cpu_seconds = 0;

private:
    // The largest PUBLISH body to expect: topic length, topic, packet id and longest line. A
    // 5-byte topic and a 100-byte line give 109.
    static size_t max_body(const AckedRun& run) {
        size_t longest = 0;
        for (size_t k = 0; k + 1 < run.lines->size(); ++k)
            longest = std::max(longest, (*run.lines)[k + 1] - (*run.lines)[k]);
        return 2 + run.topic.size() + 2 + longest;
    }

    // The bound on k matters once the last line is accepted: checked_ then names no line, and a
    // further message cannot match.
    bool is_line(size_t k, const unsigned char* payload, size_t size) const {
        return k + 1 < lines_.size() && lines_[k + 1] - lines_[k] == size &&
               std::memcmp(input_.data() + lines_[k], payload, size) == 0;
    }

    void handle(const Packet& p) {
        if (qos_ == 2 && p.header == pubrel) {
            unsigned id = ack_id(p);
            // A repeated PUBREL is answered again but must not be counted twice, or the unsigned
            // releases_due_ would wrap and run() would not end.
            if (awaiting_release_[id]) {
                awaiting_release_[id] = false;
                --releases_due_;
            }
            put_ack(replies_, pubcomp, id);
            return;
        }
        if ((p.header & 0xf0) != 0x30) fail("unexpected packet from broker");
        if ((p.header >> 1 & 3) != qos_) fail("message at another QoS");
        if (p.size < 2) fail("malformed message from broker");
        size_t topic_size = read_id(p.body);
        // The length test comes first because topic_size is the sender's claim; it keeps the
        // comparison and the id read inside the body.
        if (p.size < 2 + topic_size + 2 || topic_size != topic_.size() ||
            std::memcmp(p.body + 2, topic_.data(), topic_size) != 0)
            fail("message on another topic or malformed");
        unsigned id = read_id(p.body + 2 + topic_size);
        if (id == 0) fail("message without a packet id");
        const unsigned char* payload = p.body + 4 + topic_size;
        size_t size = p.size - 4 - topic_size;
        put_ack(replies_, qos_ == 1 ? puback : pubrec, id);

        // At QoS 2 an id not yet released can only be the same message again.
        bool held = qos_ == 2 && awaiting_release_[id];
        if (!held && is_line(checked_, payload, size)) {
            seen_[id] = ++checked_;
            if (qos_ == 2) {
                awaiting_release_[id] = true;
                ++releases_due_;
            }
            // Stops the clock at the last new line, leaving out the QoS 2 releases still to come.
            if (checked_ + 1 == lines_.size()) finished = Clock::now();
            return;
        }
        if (!held && !((p.header & 0x08) && seen_[id] > 0)) fail("message lost, altered or out of order");
        // The entry is not 0 here: a held id was given one when accepted, and the test above
        // demands it of the others.
        if (!is_line(seen_[id] - 1, payload, size)) fail("a repeated message differs from the first");
    }

    int fd_;
    int qos_;
    const std::string& topic_;
    const std::string& input_;
    const std::vector<size_t>& lines_;
    PacketReader reader_;
    size_t checked_ = 0;
    std::vector<size_t> seen_ = std::vector<size_t>(65536, 0);  // message number + 1 last given each id
    std::vector<bool> awaiting_release_ = std::vector<bool>(65536, false);
    size_t releases_due_ = 0;
    Bytes replies_;
};

}  // namespace

AckedFigures run_acked(const AckedRun& run) {
    // The table has one entry more than there are lines. Without a line, finished would never be
    // set.
    if (run.lines->size() < 2) fail("no lines in the input");
    int sub_fd = open_session(run.host, run.port, "ceiling-sub");
    // Must precede the first PUBLISH, as the broker would not forward messages sent before the
    // subscription.
    subscribe(sub_fd, run.topic, run.qos);
    int pub_fd = open_session(run.host, run.port, "ceiling-pub");

    Subscriber subscriber(sub_fd, run);
    // Encodes the whole stream here, before either thread starts, so that this work stays out of
    // the time measured.
    Publisher publisher(pub_fd, run);
    std::thread reading([&] { subscriber.run(); });
    std::thread writing([&] { publisher.run(); });
    writing.join();
    reading.join();

    disconnect(pub_fd);
    disconnect(sub_fd);
    return {std::chrono::duration<double>(subscriber.finished - publisher.started).count(), publisher.cpu_seconds,
            subscriber.cpu_seconds, run.lines->size() - 1, publisher.stream_bytes()};
}

}  // namespace ceiling
