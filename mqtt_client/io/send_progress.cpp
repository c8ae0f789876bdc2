// On a file of its own: the kernel's struct tcp_info and glibc's TCP header
// cannot be included together.
#include "io/transport.h"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>
#include <linux/tcp.h>

namespace mqtt {

Transport::SendProgress Transport::send_progress() const
{
    tcp_info info{};
    socklen_t len = sizeof info;
    int queued = 0;
    if (::getsockopt(fd(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked ||
        ::ioctl(fd(), SIOCOUTQ, &queued) != 0)
        return {};
    return {info.tcpi_bytes_acked, queued};
}

}  // namespace mqtt
