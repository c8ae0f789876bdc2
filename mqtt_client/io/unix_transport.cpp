// MQTT over a stream socket of the file system (AF_UNIX), as a broker on
// the same machine offers it to rely on file permissions instead of ports.
//
// What the client asks of TCP gets the answers of a Unix socket: there is
// no delayed ack to cut short, nothing waits unsent (what we write is in
// the server's queue at once), and how far the server has read shows as
// the shrinking of our socket's queue.
#include "io/socket_transport.h"

#include "mqtt_client.h"

#include <atomic>
#include <cstring>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/un.h>

namespace mqtt {

namespace {

class UnixTransport final : public SocketTransport {
public:
    int open(const std::string& path, const std::string&, Clock::time_point deadline) override
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.empty() || path.size() >= sizeof address.sun_path)
            return connect_failed(ENAMETOOLONG, detail_);
        std::memcpy(address.sun_path, path.data(), path.size());
        return connect_socket(AF_UNIX, SOCK_STREAM, 0, reinterpret_cast<const sockaddr*>(&address),
                              sizeof address, deadline, fd_, detail_);
    }

    ssize_t send(const iovec* iov, int count) override
    {
        ssize_t n = SocketTransport::send(iov, count);
        if (n > 0)  // one writer at a time: no other thread adds to it
            sent_.store(sent_.load(std::memory_order_relaxed) + uint64_t(n), std::memory_order_relaxed);
        return n;
    }

    void ack_now() override {}

    bool backed_up() const override { return queued() > 0; }

    // The queue counts the kernel's buffers with their overhead, not our
    // bytes: what we sent less the queue grows only once the server has read
    // (a write adds to the queue at least its own size), so its growth is
    // a sure sign that the server still reads.
    SendProgress send_progress() const override
    {
        int q = queued();
        return {sent_.load(std::memory_order_relaxed) - uint64_t(q), q};
    }

private:
    int queued() const
    {
        int q = 0;
        return ::ioctl(fd_, SIOCOUTQ, &q) == 0 ? q : 0;
    }

    std::atomic<uint64_t> sent_{0};
};

}  // namespace

std::unique_ptr<Transport> make_unix_transport()
{
    return std::make_unique<UnixTransport>();
}

}  // namespace mqtt
