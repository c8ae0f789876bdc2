/*
 * Carries TCP connections to a target port, with an optional fixed delay in each direction. The
 * acceptor thread opens the second connection, and start() sets up a Link whose two Pipes each
 * copy one way: on a reader thread alone or, when delayed, through a queue to a sender thread. The
 * end of a stream takes the same path as its data and is passed on as a half-close, so the other
 * direction can go on. Links stay in the list until the destructor.
 */
#include "relay.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "net.h"

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// One direction: a reader that takes what arrives and, without a delay,
// sends it on at once; with one, a sender that sends each read's bytes on
// once their time has come.
struct Relay::Pipe {
    struct Chunk {
        Clock::time_point due;
        std::vector<char> bytes;  // empty: the end of the stream
    };

    int from = -1;
    int to = -1;
    Delay delay{};
    // Guards chunks and over; a change to either is announced through changed.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Chunk> chunks;
    bool over = false;  // the sender is to stop at once
    std::thread reader;
    std::thread sender;

    void start() {
        reader = std::thread(&Pipe::read_loop, this);
        if (delay > Delay::zero()) sender = std::thread(&Pipe::send_loop, this);
    }

    void read_loop() {
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            ssize_t got = recv(from, buffer.data(), buffer.size(), 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            if (delay == Delay::zero()) {
                if (!send_all(to, buffer.data(), static_cast<std::size_t>(got))) break;
                continue;
            }
            std::lock_guard lock(mutex);
            // The time counts from arrival, so a delay does not add up over chunks: with 50 ms,
            // reads at 0 and 1 ms are due at 50 and 51 ms. One reader and one fixed delay keep the
            // queue sorted by due time.
            chunks.push_back({Clock::now() + delay, {buffer.begin(), buffer.begin() + got}});
            changed.notify_one();
        }
        if (delay == Delay::zero()) {
            shutdown(to, SHUT_WR);  // the end goes on too
            return;
        }
        std::lock_guard lock(mutex);
        // Data chunks hold at least one byte, so an empty one can only mean the end.
        chunks.push_back({Clock::now() + delay, {}});
        changed.notify_one();
    }

    void send_loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return over || !chunks.empty(); });
            if (over) return;
            Clock::time_point due = chunks.front().due;
            // Waits for the due time of the front chunk; a newly queued chunk wakes it but does
            // not cut the wait short, only over does.
            if (changed.wait_until(lock, due, [&] { return over; })) return;
            Chunk chunk = std::move(chunks.front());
            chunks.pop_front();
            // Released while sending, so that the reader can go on stamping arrivals on time.
            lock.unlock();
            bool end = chunk.bytes.empty();
            if (end || !send_all(to, chunk.bytes.data(), chunk.bytes.size())) {
                shutdown(to, SHUT_WR);
                return;
            }
            lock.lock();
        }
    }

    // The caller must have shut down both sockets first: over does not reach a reader blocked in
    // recv. Chunks still queued are dropped.
    void stop() {
        {
            std::lock_guard lock(mutex);
            over = true;
            changed.notify_one();
        }
        reader.join();
        if (sender.joinable()) sender.join();
    }
};

struct Relay::Link {
    int client = -1;
    int server = -1;
    Pipe up;    // towards the server
    Pipe down;  // towards the client
};

Relay::Relay(int target_port, Delay to_server, Delay to_client)
    : listen_fd_(listen_loopback(0)), target_port_(target_port), to_server_(to_server), to_client_(to_client) {
    if (listen_fd_ < 0) throw std::runtime_error("relay cannot listen");
    port_ = local_port(listen_fd_);
    acceptor_ = std::thread(&Relay::accept_loop, this);
}

Relay::~Relay() {
    stopping_ = true;
    acceptor_.join();
    // No lock is needed once the acceptor has been joined. Both pipes use both sockets, so these
    // are closed only after both have stopped.
    for (Link& link : links_) {
        shutdown(link.client, SHUT_RDWR);
        shutdown(link.server, SHUT_RDWR);
        link.up.stop();
        link.down.stop();
        close(link.client);
        close(link.server);
    }
    close(listen_fd_);
}

void Relay::accept_loop() {
    while (!stopping_) {
        // The short time-out lets the loop notice stopping_ when no one connects.
        if (!wait_readable(listen_fd_, Millis(20))) continue;
        int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        int server = connect_loopback(target_port_);
        if (server < 0) {
            close(client);
            continue;
        }
        start(client, server);
    }
}

void Relay::start(int client, int server) {
    no_delay(client);
    no_delay(server);
    ++accepted_;
    std::lock_guard lock(mutex_);
    Link& link = links_.emplace_back();
    link.client = client;
    link.server = server;
    link.up.from = client;
    link.up.to = server;
    link.up.delay = to_server_;
    link.down.from = server;
    link.down.to = client;
    link.down.delay = to_client_;
    // The threads read these fields without a lock, so all of them must be set before the start.
    link.up.start();
    link.down.start();
}

}  // namespace test_support
