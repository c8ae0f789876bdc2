#include "io/transport.h"

#include "mqtt_client.h"
#include "codec/uri.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mqtt {

void Transport::ack_now()
{
    // An even value sends the pending ack and leaves the socket delaying its
    // acks after it, so that later reads do not each send a bare one.
    int now_then_delayed = 2;
    ::setsockopt(fd(), IPPROTO_TCP, TCP_QUICKACK, &now_then_delayed, sizeof now_then_delayed);
}

int Transport::failure() const
{
    return MQTT_ERR_CONNECT;
}

bool Transport::backed_up() const
{
    int unsent = 0;
    return ::ioctl(fd(), SIOCOUTQNSD, &unsent) == 0 && unsent > 0;
}

short wait_fd(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0)
            return 0;
        pollfd p{fd, events, 0};
        // Round up so that a wait never ends just before its deadline.
        int ms = left.count() >= INT_MAX ? INT_MAX : static_cast<int>(left.count()) + 1;
        int r = ::poll(&p, 1, ms);
        if (r > 0)
            return p.revents;
        if (r == 0 && Clock::now() >= deadline)
            return 0;
        if (r < 0 && errno != EINTR)
            return POLLERR;
    }
}

namespace {

int connect_one(const addrinfo* ai, Clock::time_point deadline, int& fd)
{
    int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0)
        return MQTT_ERR_CONNECT;
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int r = ::connect(s, ai->ai_addr, ai->ai_addrlen);
    if (r < 0 && errno != EINPROGRESS && errno != EINTR) {
        ::close(s);
        return MQTT_ERR_CONNECT;
    }
    if (r < 0) {
        short ev = wait_fd(s, POLLOUT, deadline);
        if (ev == 0) {
            ::close(s);
            return MQTT_ERR_TIMEOUT;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) {
            ::close(s);
            return MQTT_ERR_CONNECT;
        }
    }
    fd = s;
    return MQTT_OK;
}

class TcpTransport final : public Transport {
public:
    ~TcpTransport() override
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int open(const std::string& host, const std::string& port, Clock::time_point deadline) override
    {
        return tcp_connect(host, port, deadline, fd_);
    }
    ssize_t send(const iovec* iov, int count) override
    {
        msghdr m{};
        m.msg_iov = const_cast<iovec*>(iov);
        m.msg_iovlen = static_cast<size_t>(count);
        for (;;) {
            ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
            if (n >= 0)
                return n;
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        }
    }
    ssize_t recv(uint8_t* buf, size_t len) override
    {
        for (;;) {
            ssize_t n = ::recv(fd_, buf, len, 0);
            if (n > 0)
                return n;
            if (n == 0)
                return -1;
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        }
    }
    short wants() const override { return POLLIN; }
    void shutdown() override
    {
        if (fd_ >= 0)
            ::shutdown(fd_, SHUT_RDWR);
    }
    int fd() const override { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace

int tcp_connect(const std::string& host, const std::string& port, Clock::time_point deadline, int& fd)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0 || !list)
        return MQTT_ERR_RESOLVE;
    int status = MQTT_ERR_CONNECT;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        status = connect_one(ai, deadline, fd);
        if (status == MQTT_OK || status == MQTT_ERR_TIMEOUT)
            break;
    }
    ::freeaddrinfo(list);
    return status;
}

std::unique_ptr<Transport> make_tcp_transport()
{
    return std::make_unique<TcpTransport>();
}

std::unique_ptr<Transport> make_transport(const ServerAddress& address, const TlsOptions* tls)
{
    auto stream = address.tls ? make_tls_transport(tls) : make_tcp_transport();
    if (!stream || !address.websocket)
        return stream;
    return make_ws_transport(std::move(stream), address.path);
}

}  // namespace mqtt
