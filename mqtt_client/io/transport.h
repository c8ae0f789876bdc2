// A byte stream to the server behind one small interface, so that the
// client drives plain TCP and TLS alike. The socket underneath is
// non-blocking: send and recv never block, and the caller polls fd() for the
// events that wants() names before retrying.
#pragma once

#include "engine/clock.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <sys/uio.h>

struct TlsOptions;

namespace mqtt {

struct ServerAddress;

// What a failed open found out beyond its status, for the person who has
// to fix it: which kind of detail (MQTT_FAILURE_*), its number and the
// cause in words.
struct OpenDetail {
    int kind = 0;           // MQTT_FAILURE_NONE
    int value = 0;
    std::string text;       // empty: the status says it all
    bool host_only = false; // the name did not resolve: the host alone names the server
};

class Transport {
public:
    virtual ~Transport() = default;
    // Opens the stream by the deadline: MQTT_OK or a negative status.
    virtual int open(const std::string& host, const std::string& port,
                     Clock::time_point deadline) = 0;
    // Bytes written (> 0), 0 when it would block, -1 when the stream is
    // closed or failed. Never raises SIGPIPE.
    virtual ssize_t send(const iovec* iov, int count) = 0;
    // Bytes read (> 0), 0 when it would block, -1 when closed or failed.
    virtual ssize_t recv(uint8_t* buf, size_t len) = 0;
    // Poll events to wait for before retrying a call that returned 0.
    virtual short wants() const = 0;
    // True when recv can return bytes although the socket is not readable.
    virtual bool buffered() const { return false; }
    // Makes every later call fail and wakes a thread polling fd().
    virtual void shutdown() = 0;
    // Why the stream ended, once a call has returned -1: a status such as
    // a refused TLS certificate or a closed WebSocket where the stream
    // tells, else MQTT_ERR_CONNECT.
    virtual int failure() const;
    // After open() failed: what it found out beyond the status.
    const OpenDetail& detail() const { return detail_; }
    // Acknowledges what was read at once instead of after the delayed-ack
    // timer; later reads go back to delaying their acks.
    virtual void ack_now();
    // True when the socket still holds bytes that it has not sent.
    virtual bool backed_up() const;
    // How far the peer has taken our bytes: those it acknowledged so far,
    // and those still queued in the socket, sent or not. Zeros when the
    // socket cannot tell.
    struct SendProgress {
        uint64_t acked = 0;
        int queued = 0;
    };
    virtual SendProgress send_progress() const;
    virtual int fd() const = 0;

protected:
    OpenDetail detail_;
};

// Connects a non-blocking TCP socket with TCP_NODELAY by the deadline.
// MQTT_OK with fd set, or MQTT_ERR_RESOLVE, MQTT_ERR_CONNECT, MQTT_ERR_TIMEOUT
// with the resolver's code or the connect's errno in why.
int tcp_connect(const std::string& host, const std::string& port, Clock::time_point deadline,
                int& fd, OpenDetail& why);
// The errno's text as a cause is written: "connection refused".
std::string errno_text(int error);
// Waits until fd shows one of events or the deadline passes; retries EINTR.
// Returns the revents, 0 on time-out.
short wait_fd(int fd, short events, Clock::time_point deadline);

std::unique_ptr<Transport> make_tcp_transport();
// A stream socket of the file system (AF_UNIX); open() takes its path as the host.
std::unique_ptr<Transport> make_unix_transport();
// options may be null: the system trust store, server verification on.
std::unique_ptr<Transport> make_tls_transport(const TlsOptions* options);
// A WebSocket to path over stream (TCP or TLS), which open() opens first;
// null when OpenSSL, which the handshake needs, cannot be loaded.
std::unique_ptr<Transport> make_ws_transport(std::unique_ptr<Transport> stream, std::string path);
// The transport the address asks for; null when it cannot be made (TLS or
// a WebSocket without OpenSSL).
std::unique_ptr<Transport> make_transport(const ServerAddress& address, const TlsOptions* tls);

}  // namespace mqtt
