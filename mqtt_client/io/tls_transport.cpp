// TLS over the non-blocking TCP socket, with OpenSSL.
//
// OpenSSL reaches the socket through a BIO of our own: its writes use
// MSG_NOSIGNAL, and it never reports a write as blocked but keeps what the
// kernel does not take (at most one record) until the next call flushes it.
// So SSL_write never has to be retried with the same bytes, and a caller
// may send something else after a send that returned 0.
//
// OpenSSL is loaded only when the first TLS transport is made (see
// openssl_api.h); without it there is no TLS transport.
#include "io/transport.h"

#include "mqtt_client.h"

#include "io/openssl_api.h"
#include "io/tls_context.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace mqtt {

namespace {

// The loaded OpenSSL functions. Only called once make_tls_transport has
// loaded them: callbacks, deleters and transports exist only after that.
const OpenSsl& lib()
{
    return *openssl();
}

// The largest plaintext of one TLS record: one send() makes one record.
constexpr size_t kRecord = 16384;

// The socket under the record layer.
struct Socket {
    int fd = -1;
    std::vector<uint8_t> out;  // encrypted bytes the kernel has not taken yet
    bool eof = false;
    bool failed = false;
    bool certificate_asked = false;  // the server asked for a client certificate we do not have

    // Hands buffered bytes to the kernel as far as it takes them; false once
    // the connection has failed.
    bool flush()
    {
        size_t done = 0;
        while (!failed && done < out.size()) {
            ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
            if (n > 0)
                done += static_cast<size_t>(n);
            else if (n < 0 && errno == EAGAIN)
                break;
            else if (n == 0 || errno != EINTR)
                failed = true;
        }
        out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(done));
        return !failed;
    }
};

Socket& socket_of(BIO* bio)
{
    return *static_cast<Socket*>(lib().BIO_get_data(bio));
}

int bio_write(BIO* bio, const char* data, size_t len, size_t* written)
{
    Socket& s = socket_of(bio);
    lib().BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    s.out.insert(s.out.end(), data, data + len);
    if (!s.flush())
        return 0;
    *written = len;
    return 1;
}

int bio_read(BIO* bio, char* buf, size_t len, size_t* read)
{
    Socket& s = socket_of(bio);
    lib().BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    for (;;) {
        ssize_t n = ::recv(s.fd, buf, len, 0);
        if (n > 0) {
            *read = static_cast<size_t>(n);
            return 1;
        }
        if (n == 0)
            s.eof = true;
        else if (errno == EINTR)
            continue;
        else if (errno == EAGAIN)
            lib().BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
        return 0;
    }
}

long bio_ctrl(BIO* bio, int cmd, long, void*)
{
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        return socket_of(bio).flush() ? 1 : 0;
    case BIO_CTRL_EOF:
        return socket_of(bio).eof ? 1 : 0;
    default:
        return 0;
    }
}

BIO_METHOD* socket_method()
{
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = lib().BIO_meth_new(lib().BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "mqtt socket");
        if (m) {
            lib().BIO_meth_set_write_ex(m, bio_write);
            lib().BIO_meth_set_read_ex(m, bio_read);
            lib().BIO_meth_set_ctrl(m, bio_ctrl);
        }
        return m;
    }();
    return method;
}

// Called when the server asks for a client certificate and none is set:
// none is given, and a refusal that follows is told as what it is.
int no_client_certificate(SSL* ssl, X509**, EVP_PKEY**)
{
    socket_of(lib().SSL_get_rbio(ssl)).certificate_asked = true;
    return 0;
}

// The server's verdict on our certificate, from the alert it sent; 0 for
// any other failure. Takes the thread's OpenSSL errors.
int certificate_refusal(const Socket& sock)
{
    int status = 0;
    while (unsigned long e = lib().ERR_get_error()) {
        if (ERR_GET_LIB(e) != ERR_LIB_SSL || status)
            continue;
        switch (ERR_GET_REASON(e)) {
        case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
            status = MQTT_ERR_TLS_CERT_REQUIRED;
            break;
        case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
            // Before TLS 1.3 a missing certificate has no alert of its own.
            status = sock.certificate_asked ? MQTT_ERR_TLS_CERT_REQUIRED : 0;
            break;
        case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
        case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
        case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
        case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
            status = MQTT_ERR_TLS_CERT_REFUSED;
            break;
        default:
            break;
        }
    }
    return status;
}

bool is_ip_literal(const std::string& host)
{
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

struct SslFree {
    void operator()(SSL* ssl) const { lib().SSL_free(ssl); }
};

class TlsTransport final : public Transport {
public:
    // Copied: the caller's record need not outlive the connection.
    explicit TlsTransport(const TlsOptions* options) : options_status_(read_tls_options(options, settings_)) {}

    ~TlsTransport() override
    {
        // One last try for bytes the kernel had no room for; never waits.
        sock_.flush();
        ssl_.reset();
        if (sock_.fd >= 0)
            ::close(sock_.fd);
    }

    int open(const std::string& host, const std::string& port, Clock::time_point deadline) override
    {
        std::lock_guard lock(mutex_);
        int status = options_status_;
        if (status == MQTT_OK)
            status = make_tls_context(settings_, ctx_, nullptr);
        if (status == MQTT_OK)
            lib().SSL_CTX_set_client_cert_cb(ctx_.get(), no_client_certificate);
        if (status == MQTT_OK)
            status = tcp_connect(host, port, deadline, sock_.fd, detail_);
        if (status == MQTT_OK)
            status = make_session(host);
        if (status == MQTT_OK)
            status = handshake(deadline);
        if (status != MQTT_OK)
            sock_.failed = true;
        return status;
    }

    ssize_t send(const iovec* iov, int count) override
    {
        std::lock_guard lock(mutex_);
        if (!usable())
            return ended();
        if (!sock_.flush())
            return fail();
        if (!sock_.out.empty())
            return 0;
        staging_.clear();
        for (int i = 0; i < count && staging_.size() < kRecord; ++i) {
            const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
            staging_.insert(staging_.end(), p, p + std::min(iov[i].iov_len, kRecord - staging_.size()));
        }
        if (staging_.empty())
            return 0;
        lib().ERR_clear_error();
        size_t written = 0;
        if (lib().SSL_write_ex(ssl_.get(), staging_.data(), staging_.size(), &written) != 1 || sock_.failed)
            return fail();
        return static_cast<ssize_t>(written);
    }

    ssize_t recv(uint8_t* buf, size_t len) override
    {
        std::lock_guard lock(mutex_);
        if (!usable())
            return ended();
        if (len == 0)
            return 0;
        lib().ERR_clear_error();
        size_t got = 0;
        int r = lib().SSL_read_ex(ssl_.get(), buf, len, &got);
        int error = r == 1 ? SSL_ERROR_NONE : lib().SSL_get_error(ssl_.get(), r);
        // Pushes out what a send left and what reading made OpenSSL answer
        // (a key update); bytes read are returned even if that fails.
        bool sent = sock_.flush();
        if (r == 1)
            return static_cast<ssize_t>(got);
        if (sent && error == SSL_ERROR_WANT_READ)
            return 0;
        return fail();
    }

    // Readable for recv; writable too while bytes wait for the kernel,
    // since the next send or recv flushes them.
    short wants() const override
    {
        std::lock_guard lock(mutex_);
        return static_cast<short>(POLLIN | (sock_.out.empty() ? 0 : POLLOUT));
    }

    bool buffered() const override
    {
        std::lock_guard lock(mutex_);
        return usable() && lib().SSL_pending(ssl_.get()) > 0;
    }

    void shutdown() override
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        if (sock_.fd >= 0)
            ::shutdown(sock_.fd, SHUT_RDWR);
    }

    int failure() const override
    {
        std::lock_guard lock(mutex_);
        return failure_;
    }

    int fd() const override { return sock_.fd; }

private:
    bool usable() const { return ssl_ && !closed_ && !sock_.failed; }
    // A call on a stream that is no longer usable.
    ssize_t ended() { return ssl_ && !closed_ ? fail() : -1; }

    // Once the stream has failed, says why, the first time. With TLS 1.3
    // the server's verdict on our certificate comes after the handshake: it
    // may wait in the socket behind a write that the server's close failed.
    ssize_t fail()
    {
        sock_.failed = true;
        if (told_)
            return -1;
        told_ = true;
        int refused = certificate_refusal(sock_);
        if (!refused) {
            uint8_t rest[512];
            size_t got = 0;
            lib().SSL_read_ex(ssl_.get(), rest, sizeof rest, &got);
            refused = certificate_refusal(sock_);
        }
        failure_ = refused ? refused : MQTT_ERR_CONNECT;
        return -1;
    }

    int make_session(const std::string& host)
    {
        ssl_.reset(lib().SSL_new(ctx_.get()));
        BIO* bio = socket_method() ? lib().BIO_new(socket_method()) : nullptr;
        if (!ssl_ || !bio) {
            lib().BIO_free(bio);
            return MQTT_ERR_NO_MEMORY;
        }
        lib().BIO_set_data(bio, &sock_);
        lib().BIO_set_init(bio, 1);
        SSL* ssl = ssl_.get();
        lib().SSL_set_bio(ssl, bio, bio);
        bool ip = is_ip_literal(host);
        // Server names only: a name indication may not carry an address.
        bool ok = ip || lib().SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                                        const_cast<char*>(host.c_str())) == 1;
        if (settings_.verify) {
            lib().SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            ok = ok && (ip ? lib().X509_VERIFY_PARAM_set1_ip_asc(lib().SSL_get0_param(ssl), host.c_str()) == 1
                           : lib().SSL_set1_host(ssl, host.c_str()) == 1);
        }
        return ok ? MQTT_OK : MQTT_ERR_TLS_CONFIG;
    }

    int handshake(Clock::time_point deadline)
    {
        for (;;) {
            lib().ERR_clear_error();
            int r = lib().SSL_connect(ssl_.get());
            int error = r == 1 ? SSL_ERROR_NONE : lib().SSL_get_error(ssl_.get(), r);
            bool sent = sock_.flush();
            if (error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                return refusal();
            if (!sent) {
                detail_.text = "TLS: the connection failed during the handshake";
                return MQTT_ERR_TLS_HANDSHAKE;
            }
            if (error == SSL_ERROR_NONE && sock_.out.empty())
                return MQTT_OK;
            // The server answers only what it has received.
            short events = error == SSL_ERROR_WANT_READ && sock_.out.empty() ? POLLIN : POLLOUT;
            if (wait_fd(sock_.fd, events, deadline) == 0)
                return MQTT_ERR_TIMEOUT;
        }
    }

    // Why the handshake failed; detail_ gets the certificate check's reason
    // or OpenSSL's own.
    int refusal()
    {
        const char* openssl_reason = first_error_reason();
        if (int refused = certificate_refusal(sock_))
            return refused;
        long result = lib().SSL_get_verify_result(ssl_.get());
        if (result == X509_V_ERR_HOSTNAME_MISMATCH || result == X509_V_ERR_IP_ADDRESS_MISMATCH) {
            detail_ = {MQTT_FAILURE_CERTIFICATE, int(result), "TLS: the server's certificate is for another host name"};
            return MQTT_ERR_TLS_HOSTNAME;
        }
        if (settings_.verify && result != X509_V_OK) {
            detail_ = {MQTT_FAILURE_CERTIFICATE, int(result),
                       std::string("TLS: the server's certificate is not trusted (") +
                           lib().X509_verify_cert_error_string(result) + ")"};
            return MQTT_ERR_TLS_UNTRUSTED;
        }
        detail_.text = "TLS: the handshake failed";
        if (openssl_reason)
            detail_.text += std::string(" (") + openssl_reason + ")";
        else if (sock_.eof)
            detail_.text += " (the server closed the connection)";
        return MQTT_ERR_TLS_HANDSHAKE;
    }

    // The reason of the thread's first OpenSSL error, left in the queue.
    const char* first_error_reason() const
    {
        unsigned long e = lib().ERR_peek_error();
        return e ? lib().ERR_reason_error_string(e) : nullptr;
    }

    TlsSettings settings_;
    const int options_status_;

    // The client's service thread receives while the caller sends: every
    // OpenSSL call and the socket state are behind this lock. No call
    // blocks while holding it, the handshake in open() aside.
    mutable std::mutex mutex_;
    SslCtx ctx_;
    std::unique_ptr<SSL, SslFree> ssl_;
    Socket sock_;
    std::vector<uint8_t> staging_;
    bool closed_ = false;
    bool told_ = false;  // failure_ says why the stream failed
    int failure_ = MQTT_ERR_CONNECT;
};

}  // namespace

std::unique_ptr<Transport> make_tls_transport(const TlsOptions* options)
{
    if (!openssl())
        return nullptr;
    return std::make_unique<TlsTransport>(options);
}

}  // namespace mqtt
