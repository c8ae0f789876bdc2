// A transport straight on a non-blocking stream socket, TCP or Unix: what
// both do alike once the socket is connected.
#pragma once

#include "io/transport.h"

#include <sys/socket.h>

namespace mqtt {

class SocketTransport : public Transport {
public:
    ~SocketTransport() override;
    ssize_t send(const iovec* iov, int count) override;
    ssize_t recv(uint8_t* buf, size_t len) override;
    short wants() const override;
    void shutdown() override;
    int fd() const override { return fd_; }

protected:
    int fd_ = -1;
};

// Connects a non-blocking socket to the address by the deadline (TCP with
// TCP_NODELAY): MQTT_OK with fd set, MQTT_ERR_TIMEOUT, or MQTT_ERR_CONNECT
// with the errno in why.
int connect_socket(int family, int type, int protocol, const sockaddr* address, socklen_t length,
                   Clock::time_point deadline, int& fd, OpenDetail& why);
// MQTT_ERR_CONNECT, with the errno in why.
int connect_failed(int error, OpenDetail& why);

}  // namespace mqtt
