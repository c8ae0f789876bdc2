/*
 * Forwards TCP connections to a target port while letting a test disturb them. One acceptor thread
 * gives each connection a Link and a thread running pump(), which moves bytes both ways through
 * forward(). The cut and flip settings and the list of links are shared under mutex_, while stall,
 * refuse and stop are atomics that the loops poll. A link's sockets are closed only after its
 * thread was joined, so no thread can use a descriptor number that has been handed out again.
 */
#include "proxy.h"

#include <cerrno>
#include <iterator>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

// Lives in a std::list because its thread keeps a reference to it: neither adding links nor
// splicing this one into another list moves it in memory.
struct Proxy::Link {
    int client = -1;
    int server = -1;
    std::size_t seen[2] = {0, 0};  // bytes read so far, [1] towards the server
    std::atomic<bool> done{false};
    std::thread thread;
};

namespace {

// For server_to_client and to_server false, the comparison is false == false, so the rule applies.
bool applies(Direction direction, bool to_server) {
    return direction == Direction::both || (direction == Direction::client_to_server) == to_server;
}

// Closing with a zero linger sends a reset: the peer sees its connection refused.
void reset(int fd) {
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
}

}  // namespace

Proxy::Proxy(int target_port) : listen_fd_(listen_loopback(0)), target_port_(target_port) {
    if (listen_fd_ < 0) throw std::runtime_error("proxy cannot listen");
    port_ = local_port(listen_fd_);
    acceptor_ = std::thread(&Proxy::accept_loop, this);
}

Proxy::~Proxy() {
    // The acceptor goes first, so that links_ no longer changes and can be walked without the
    // lock. cut() then wakes threads that are blocked in a send before they are joined.
    stopping_ = true;
    acceptor_.join();
    cut();
    for (auto& link : links_) {
        link.thread.join();
        close(link.client);
        close(link.server);
    }
    close(listen_fd_);
}

// Shutdown rather than close: it wakes a blocked thread, yet the descriptor numbers stay taken
// until the join.
void Proxy::shut(Link& link) {
    shutdown(link.client, SHUT_RDWR);
    shutdown(link.server, SHUT_RDWR);
}

void Proxy::cut() {
    std::lock_guard lock(mutex_);
    for (auto& link : links_) shut(link);
}

void Proxy::cut_after(std::size_t bytes, Direction direction) {
    std::lock_guard lock(mutex_);
    rule_ = CutRule{true, false, bytes, bytes, direction};
}

void Proxy::cut_every(std::size_t bytes, Direction direction) {
    std::lock_guard lock(mutex_);
    rule_ = CutRule{true, true, bytes, bytes, direction};
}

void Proxy::stall(bool on) { stalled_ = on; }
void Proxy::refuse(bool on) { refusing_ = on; }

void Proxy::flip(std::size_t offset, std::uint8_t mask, Direction direction) {
    std::lock_guard lock(mutex_);
    flip_on_ = true;
    flip_offset_ = offset;
    flip_mask_ = mask;
    flip_direction_ = direction;
}

std::size_t Proxy::forwarded(Direction direction) const {
    switch (direction) {
    case Direction::client_to_server: return to_server_;
    case Direction::server_to_client: return to_client_;
    case Direction::both: break;
    }
    return to_server_ + to_client_;
}

void Proxy::accept_loop() {
    while (!stopping_) {
        std::list<Link> finished;
        {
            std::lock_guard lock(mutex_);
            for (auto it = links_.begin(); it != links_.end();) {
                // Taken before the splice, after which the iterator belongs to the other list.
                auto next = std::next(it);
                if (it->done) finished.splice(finished.end(), links_, it);
                it = next;
            }
        }
        // Joined and closed without the lock, so that the other links keep forwarding meanwhile.
        for (auto& link : finished) {
            link.thread.join();
            close(link.client);
            close(link.server);
        }
        if (!wait_readable(listen_fd_, Millis(20))) continue;
        int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // A target that cannot be reached looks the same to the client as refusing: a reset.
        int server = refusing_ ? -1 : connect_loopback(target_port_);
        if (server < 0) {
            reset(client);
            continue;
        }
        no_delay(client);
        no_delay(server);
        ++accepted_;
        // Held until the link is filled in, so that cut() cannot meet one without its sockets.
        std::lock_guard lock(mutex_);
        Link& link = links_.emplace_back();
        link.client = client;
        link.server = server;
        link.thread = std::thread(&Proxy::pump, this, std::ref(link));
    }
}

void Proxy::pump(Link& link) {
    while (!stopping_) {
        // Nothing is read during a stall, so data waits in the kernel's buffers and a busy sender
        // ends up blocked.
        if (stalled_) {
            std::this_thread::sleep_for(Millis(5));
            continue;
        }
        pollfd sides[2] = {{link.client, POLLIN, 0}, {link.server, POLLIN, 0}};
        if (poll(sides, 2, 20) <= 0) continue;
        // Any event counts, also a hang-up or an error: forward() finds out by reading. The end of
        // either side ends both.
        if (sides[0].revents && !forward(link, true)) break;
        if (sides[1].revents && !forward(link, false)) break;
    }
    shut(link);
    // Set last, because the acceptor may close the sockets once it sees this.
    link.done = true;
}

bool Proxy::forward(Link& link, bool to_server) {
    int from = to_server ? link.client : link.server;
    int to = to_server ? link.server : link.client;
    char buffer[16384];
    ssize_t got;
    bool cut_now = false;
    {
        // Read and count under the lock, so that a cut lands on its exact byte.
        std::lock_guard lock(mutex_);
        std::size_t limit = sizeof buffer;
        bool counted = rule_.armed && applies(rule_.direction, to_server);
        // The read stops at the byte to cut at. After cut_after(5) and a read of "abc", 2 are
        // left, so of "defgh" only "de" is taken. The limit also keeps the subtraction below from
        // wrapping.
        if (counted && rule_.left < limit) limit = rule_.left;
        do {
            got = recv(from, buffer, limit, MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        // Nothing to read after all; the link goes on.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (got <= 0) return false;
        std::size_t& seen = link.seen[to_server];
        // The offset must fall within this read: with 3 bytes seen and 5 got, offset 4 is
        // buffer[1].
        if (flip_on_ && applies(flip_direction_, to_server) && flip_offset_ >= seen &&
            flip_offset_ < seen + static_cast<std::size_t>(got))
            buffer[flip_offset_ - seen] = static_cast<char>(buffer[flip_offset_ - seen] ^ flip_mask_);
        seen += static_cast<std::size_t>(got);
        if (counted) {
            rule_.left -= static_cast<std::size_t>(got);
            cut_now = rule_.left == 0;
            if (cut_now) {
                rule_.armed = rule_.repeat;
                rule_.left = rule_.every;
            }
        }
    }
    // Sent without the lock, so that a slow receiver holds up its own link only.
    if (!send_all(to, buffer, static_cast<std::size_t>(got))) return false;
    (to_server ? to_server_ : to_client_) += static_cast<std::size_t>(got);
    return !cut_now;
}

}  // namespace test_support
