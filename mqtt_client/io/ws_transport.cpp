// MQTT over a WebSocket, on a TCP or TLS stream: the HTTP/1.1 Upgrade in
// open(), then each send one binary frame, masked as a client must mask,
// and the server's frames decoded in the caller's buffer.
//
// Like the TLS transport, a send takes the caller's bytes whole into a
// frame and keeps what the stream does not take until the next call, so
// that frames never interleave: a pong, or the close that answers the
// server's, goes after the frame being sent.
#include "io/transport.h"

#include "mqtt_client.h"
#include "io/openssl_api.h"
#include "io/ws_frame.h"
#include "io/ws_handshake.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <vector>

namespace mqtt {

namespace {

// The largest payload of one frame; a larger send goes in several.
constexpr size_t kFrame = 65535;
// The close status a client sends for a frame that broke the rules.
constexpr uint16_t kProtocolError = 1002;

class WsTransport final : public Transport {
public:
    WsTransport(std::unique_ptr<Transport> stream, std::string path)
        : stream_(std::move(stream)), path_(std::move(path))
    {
    }

    int open(const std::string& host, const std::string& port, Clock::time_point deadline) override
    {
        std::lock_guard lock(mutex_);
        int status = stream_->open(host, port, deadline);
        if (status == MQTT_OK)
            status = handshake(host, port, deadline);
        else
            detail_ = stream_->detail();
        if (status != MQTT_OK)
            failure_ = status;
        return status;
    }

    ssize_t send(const iovec* iov, int count) override
    {
        std::lock_guard lock(mutex_);
        if (!usable() || !flush())
            return -1;
        if (pending())
            return 0;
        size_t total = 0;
        for (int i = 0; i < count; ++i)
            total += iov[i].iov_len;
        total = std::min(total, kFrame);
        if (total == 0)
            return 0;
        uint8_t* payload = begin_frame(ws::Opcode::Binary, total);
        size_t done = 0;
        for (int i = 0; i < count && done < total; ++i) {
            size_t n = std::min(iov[i].iov_len, total - done);
            ws::mask_copy(payload + done, static_cast<const uint8_t*>(iov[i].iov_base), n, mask_, done);
            done += n;
        }
        // Taken whole: what the stream has no room for goes with the next call.
        return flush() ? static_cast<ssize_t>(total) : -1;
    }

    ssize_t recv(uint8_t* buf, size_t len) override
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return -1;
        if (len == 0)
            return 0;
        if (!early_.empty()) {
            size_t n = std::min(len, early_.size());
            std::memcpy(buf, early_.data(), n);
            early_.erase(early_.begin(), early_.begin() + static_cast<std::ptrdiff_t>(n));
            return static_cast<ssize_t>(n);
        }
        if (!usable() || !flush())
            return -1;
        // A server may send each piece of a packet as a frame of its own,
        // each in a TLS record of its own: what has come goes up together.
        size_t got = 0;
        while (got < len && usable()) {
            ssize_t n = stream_->recv(buf + got, len - got);
            if (n < 0)
                fail(stream_->failure());
            if (n <= 0)
                break;
            got += reader_.decode(buf + got, static_cast<size_t>(n));
            answer();
        }
        if (got > 0)
            return static_cast<ssize_t>(got);  // an end that came with them shows next time
        return usable() ? 0 : -1;
    }

    short wants() const override
    {
        std::lock_guard lock(mutex_);
        short inner = stream_->wants();
        return static_cast<short>(POLLIN | (pending() ? POLLOUT : (inner & POLLOUT)));
    }

    // Also once the stream has ended with bytes that came before the end:
    // the socket may never show that, the next recv does.
    bool buffered() const override
    {
        std::lock_guard lock(mutex_);
        return !closed_ && (!early_.empty() || failed_ || stream_->buffered());
    }

    void shutdown() override
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        stream_->shutdown();
    }

    int failure() const override
    {
        std::lock_guard lock(mutex_);
        return failure_;
    }

    int fd() const override { return stream_->fd(); }

private:
    bool usable() const { return !closed_ && !failed_ && reader_.state() == ws::FrameReader::State::Open; }
    bool pending() const { return out_at_ < out_.size(); }

    void fail(int status)
    {
        if (!failed_)
            failure_ = status;
        failed_ = true;
    }

    // Appends a frame header of a fresh mask and room for the payload, to
    // be masked in place; returns where the payload goes.
    uint8_t* begin_frame(ws::Opcode opcode, size_t length)
    {
        next_mask();
        if (!pending()) {
            out_.clear();
            out_at_ = 0;
        }
        uint8_t header[ws::kMaxHeader];
        size_t n = ws::encode_header(header, opcode, length, mask_);
        size_t at = out_.size();
        out_.resize(at + n + length);
        std::memcpy(out_.data() + at, header, n);
        return out_.data() + at + n;
    }

    void control_frame(ws::Opcode opcode, const void* payload, size_t length)
    {
        uint8_t* p = begin_frame(opcode, length);
        ws::mask_copy(p, static_cast<const uint8_t*>(payload), length, mask_, 0);
    }

    // The pong of the latest ping, once all framed before it is out: a
    // server that pings and does not read gets one pong, not a pile.
    void pong_when_free()
    {
        if (pending() || !reader_.pong_owed() || reader_.state() != ws::FrameReader::State::Open)
            return;
        std::string_view ping = reader_.pong_payload();
        control_frame(ws::Opcode::Pong, ping.data(), ping.size());
        reader_.pong_sent();
    }

    // A ping is answered, a close echoed and a broken rule closed with a
    // protocol error, each after the frame being sent; the stream ends
    // with the latter two.
    void answer()
    {
        pong_when_free();
        auto state = reader_.state();
        if (state != ws::FrameReader::State::Open) {
            uint16_t code = state == ws::FrameReader::State::Failed ? kProtocolError : reader_.close_code();
            uint8_t status[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
            control_frame(ws::Opcode::Close, status, code == ws::kNoCloseCode ? 0 : 2);
            fail(state == ws::FrameReader::State::Failed ? MQTT_ERR_WS_FRAME : MQTT_ERR_WS_CLOSED);
        }
        flush();
    }

    // Hands what is framed to the stream as far as it takes it, and lets a
    // TLS stream push out its own rest; false once the stream has failed.
    bool flush()
    {
        while (pending()) {
            iovec v{out_.data() + out_at_, out_.size() - out_at_};
            ssize_t n = stream_->send(&v, 1);
            if (n < 0) {
                fail(stream_->failure());
                return false;
            }
            if (n == 0)
                return true;
            out_at_ += static_cast<size_t>(n);
            pong_when_free();
        }
        if (stream_->wants() & POLLOUT) {
            if (stream_->send(nullptr, 0) < 0) {
                fail(stream_->failure());
                return false;
            }
        }
        return true;
    }

    // Masks must not be foreseeable by anyone on the way (they keep caching
    // proxies from being fooled): drawn from OpenSSL, some at a time.
    void next_mask()
    {
        if (masks_at_ + 4 > sizeof masks_) {
            if (openssl()->RAND_bytes(masks_, sizeof masks_) != 1)
                std::memset(masks_, 0, sizeof masks_);  // never: the DRBG failed
            masks_at_ = 0;
        }
        std::memcpy(mask_, masks_ + masks_at_, 4);
        masks_at_ += 4;
    }

    int handshake(const std::string& host, const std::string& port, Clock::time_point deadline)
    {
        std::string key = ws::make_key();
        std::string accept = ws::accept_for(key);
        if (key.empty() || accept.empty())
            return MQTT_ERR_TLS_UNSUPPORTED;
        std::string request = ws::upgrade_request(host, port, path_, key);
        for (size_t sent = 0; sent < request.size() || (stream_->wants() & POLLOUT);) {
            iovec v{request.data() + sent, request.size() - sent};
            ssize_t n = stream_->send(&v, sent < request.size() ? 1 : 0);
            if (n < 0)
                return stream_->failure();
            sent += static_cast<size_t>(n);
            if (n == 0 && wait_fd(stream_->fd(), POLLOUT, deadline) == 0)
                return MQTT_ERR_TIMEOUT;
        }
        std::string reply;
        char buf[1024];
        for (;;) {
            ssize_t n = stream_->recv(reinterpret_cast<uint8_t*>(buf), sizeof buf);
            if (n < 0) {
                // The TLS server's verdict on our certificate may come here;
                // else this is no WebSocket server.
                int why = stream_->failure();
                if (why != MQTT_ERR_CONNECT)
                    return why;
                detail_.text = reply.empty() ? "the server closed the connection without answering the WebSocket upgrade"
                                             : "the server closed the connection before the end of its upgrade answer";
                return MQTT_ERR_WS_HANDSHAKE;
            }
            if (n == 0) {
                if (!stream_->buffered() && wait_fd(stream_->fd(), stream_->wants(), deadline) == 0)
                    return MQTT_ERR_TIMEOUT;
                continue;
            }
            reply.append(buf, static_cast<size_t>(n));
            size_t head = ws::response_head_size(reply);
            if (head == 0 && reply.size() <= ws::kMaxResponseHead)
                continue;
            if (head == 0 || head > ws::kMaxResponseHead) {
                detail_.text = "the server's answer to the WebSocket upgrade is longer than 8192 bytes";
                return MQTT_ERR_WS_HANDSHAKE;
            }
            std::string_view answer_head = std::string_view(reply).substr(0, head);
            if (!ws::response_accepts(answer_head, accept)) {
                int http = ws::response_status(answer_head);
                detail_ = {http ? MQTT_FAILURE_HTTP : MQTT_FAILURE_NONE, http, ws::refusal_text(answer_head)};
                return MQTT_ERR_WS_HANDSHAKE;
            }
            // Frames may follow the head at once.
            early_.assign(reply.begin() + static_cast<std::ptrdiff_t>(head), reply.end());
            early_.resize(reader_.decode(early_.data(), early_.size()));
            answer();
            return MQTT_OK;
        }
    }

    std::unique_ptr<Transport> stream_;
    const std::string path_;

    // The client's service thread receives while the caller sends: the
    // framing state is behind this lock. No call blocks holding it, the
    // handshake in open() aside.
    mutable std::mutex mutex_;
    ws::FrameReader reader_;
    std::vector<uint8_t> early_;  // the stream's bytes that came with the handshake's answer
    std::vector<uint8_t> out_;    // framed bytes, the stream has taken those before out_at_
    size_t out_at_ = 0;
    uint8_t masks_[256];
    size_t masks_at_ = sizeof masks_;
    uint8_t mask_[4] = {};
    bool closed_ = false;
    bool failed_ = false;
    int failure_ = MQTT_ERR_CONNECT;
};

}  // namespace

std::unique_ptr<Transport> make_ws_transport(std::unique_ptr<Transport> stream, std::string path)
{
    if (!openssl())
        return nullptr;
    return std::make_unique<WsTransport>(std::move(stream), std::move(path));
}

}  // namespace mqtt
