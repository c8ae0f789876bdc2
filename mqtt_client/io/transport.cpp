/*
 * Resolves a server's name, connects a non-blocking stream socket to it, moves bytes over it, and
 * picks which transports to stack for an address. A plain TCP open runs through tcp_connect, which
 * hands each resolved address to connect_socket, which in turn waits in wait_fd. The connected
 * descriptor ends up in fd_, shared by send, recv, shutdown and the destructor that closes it. For
 * send and recv, 0 means the socket is not ready and -1 that the stream is over.
 */
#include "io/transport.h"

#include "io/socket_transport.h"

#include "mqtt_client.h"
#include "codec/uri.h"

#include <cerrno>
#include <climits>
#include <cstring>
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

// The answer for transports that cannot tell one failure from another; TlsTransport overrides it
// to report the server's verdict on a certificate.
int Transport::failure() const
{
    return MQTT_ERR_CONNECT;
}

// Counts only bytes not yet sent, whereas send_progress also counts those sent but not
// acknowledged. A failed ioctl reads as not backed up.
bool Transport::backed_up() const
{
    int unsent = 0;
    return ::ioctl(fd(), SIOCOUTQNSD, &unsent) == 0 && unsent > 0;
}

// Returns what poll reported, which may be POLLERR or POLLHUP without being asked for; 0 means
// only that the deadline passed.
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
        // With 2.7 ms left the cast gives 2 and poll waits 3. A wait cut to INT_MAX can end early,
        // so the clock decides, not poll's 0.
        if (r == 0 && Clock::now() >= deadline)
            return 0;
        if (r < 0 && errno != EINTR)
            return POLLERR;
    }
}

namespace {

// A system's message as a cause is written, after a colon: "connection refused".
std::string as_cause(const char* message)
{
    std::string text = message;
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

}  // namespace

std::string errno_text(int error)
{
    return as_cause(std::strerror(error));
}

SocketTransport::~SocketTransport()
{
    if (fd_ >= 0)
        ::close(fd_);
}

ssize_t SocketTransport::send(const iovec* iov, int count)
{
    msghdr m{};
    m.msg_iov = const_cast<iovec*>(iov);
    m.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
        // May take only part of the data, so the caller must go on from the returned count.
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
        ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

ssize_t SocketTransport::recv(uint8_t* buf, size_t len)
{
    for (;;) {
        ssize_t n = ::recv(fd_, buf, len, 0);
        if (n > 0)
            return n;
        // The peer has closed its side. A len of 0 would end up here too, so callers must pass
        // room for at least one byte.
        if (n == 0)
            return -1;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

short SocketTransport::wants() const
{
    return POLLIN;
}

void SocketTransport::shutdown()
{
    // Leaves the descriptor open: a thread still polling it wakes up, and its number cannot be
    // reused before the destructor runs.
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

int connect_socket(int family, int type, int protocol, const sockaddr* address, socklen_t length,
                   Clock::time_point deadline, int& fd, OpenDetail& why)
{
    int s = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (s < 0)
        return connect_failed(errno, why);
    if (family != AF_UNIX) {
        int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    int r = ::connect(s, address, length);
    // An interrupted connect carries on in the kernel, so it is waited for like one in progress
    // rather than called again.
    if (r < 0 && errno != EINPROGRESS && errno != EINTR) {
        // Saved first, because close may overwrite errno.
        int error = errno;
        ::close(s);
        return connect_failed(error, why);
    }
    if (r < 0) {
        short ev = wait_fd(s, POLLOUT, deadline);
        if (ev == 0) {
            ::close(s);
            why = {};
            return MQTT_ERR_TIMEOUT;
        }
        // Writable means only that the attempt has ended; SO_ERROR tells how.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
            err = errno;
        if (err != 0) {
            ::close(s);
            return connect_failed(err, why);
        }
    }
    // Set on success alone; from here the caller owns the socket.
    fd = s;
    return MQTT_OK;
}

int connect_failed(int error, OpenDetail& why)
{
    why = {MQTT_FAILURE_ERRNO, error, errno_text(error), false};
    return MQTT_ERR_CONNECT;
}

namespace {

class TcpTransport final : public SocketTransport {
public:
    int open(const std::string& host, const std::string& port, Clock::time_point deadline) override
    {
        return tcp_connect(host, port, deadline, fd_, detail_);
    }
};

// The resolver's code as a cause is written.
std::string resolver_text(int code)
{
    switch (code) {
    case EAI_NONAME:
        return "name not known";
    case EAI_NODATA:
        return "the name has no address";
    case EAI_AGAIN:
        return "the name server did not answer (try again)";
    default:
        return as_cause(::gai_strerror(code));
    }
}

}  // namespace

int tcp_connect(const std::string& host, const std::string& port, Clock::time_point deadline, int& fd,
                OpenDetail& why)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int code = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (code != 0 || !list) {
        // For EAI_SYSTEM the real reason is in errno, not in the resolver's code.
        if (code == EAI_SYSTEM)
            why = {MQTT_FAILURE_ERRNO, errno, errno_text(errno), true};
        else
            why = {MQTT_FAILURE_RESOLVER, code, resolver_text(code != 0 ? code : EAI_NODATA), true};
        if (list)
            ::freeaddrinfo(list);
        return MQTT_ERR_RESOLVE;
    }
    int status = MQTT_ERR_CONNECT;
    // All addresses share one deadline, so a timeout ends the loop while a refusal moves on to the
    // next. If all fail, why describes the last one.
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        status = connect_socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol, ai->ai_addr, ai->ai_addrlen,
                                deadline, fd, why);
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
    // A Unix socket takes precedence over the TLS and WebSocket settings.
    if (address.unix_socket)
        return make_unix_transport();
    auto stream = address.tls ? make_tls_transport(tls) : make_tcp_transport();
    // Null when OpenSSL could not be loaded; it is passed on to the caller, not wrapped.
    if (!stream || !address.websocket)
        return stream;
    return make_ws_transport(std::move(stream), address.path);
}

}  // namespace mqtt
