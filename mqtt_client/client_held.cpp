// The QoS 1/2 messages held behind those in flight, and the ack that waits
// for them: a stream of messages costs one write per batch, and the acks of
// the server's packets ride on those writes instead of going bare.
#include "client.h"

namespace mqtt {

bool Client::write_acks()
{
    bool sent = link_->write_all(acks_, stall_limit());
    clear_acks();
    touch_sent();
    return sent;
}

void Client::owe_inbound_ack(PacketType type, uint16_t packet_id)
{
    encode_ack(acks_, type, packet_id);
    ++inbound_acks_;
}

bool Client::defer_inbound_acks()
{
    if (owes_pubrel_ || inbound_acks_ >= inbound_batch_) {
        inbound_stalls_ = 0;
        return false;
    }
    inbound_read_ = Clock::now();
    ack_due_ = std::min(ack_due_, inbound_read_ + kInboundAckDelay);
    return true;
}

void Client::clear_acks()
{
    if (inbound_batch_ < kInboundBatch && (inbound_since_shrunk_ += inbound_acks_) >= kInboundRetry)
        inbound_batch_ = kInboundBatch;
    acks_.clear();
    inbound_acks_ = 0;
    owes_pubrel_ = false;
}

bool Client::take_held()
{
    // While a connect is under way they wait for the resend, which keeps
    // them in order with the rest of the window.
    if (unsent_.empty() || !flushing_.empty() || !connected_)
        return false;
    flushing_.swap(unsent_);
    return true;
}

bool Client::write_held(bool with_acks)
{
    batch_.clear();
    if (with_acks && !acks_.empty())
        batch_.push_back({acks_.data(), acks_.size()});
    // Only the publishing thread changes a slot's bytes, and never those of
    // one in flight.
    for (Outbound* s : flushing_)
        batch_.push_back({s->packet.data(), s->packet.size()});
    bool sent = link_->write_all(batch_.data(), static_cast<int>(batch_.size()), stall_limit());
    touch_sent();
    if (with_acks)
        clear_acks();
    int waiting;
    {
        std::lock_guard lock(mu_);
        flushing_.clear();
        waiting = flush_waiters_;
    }
    wake_callers(waiting);
    return sent;
}

bool Client::ack_when_due()
{
    if (Clock::now() < ack_due_)
        return true;
    ack_due_ = Clock::time_point::max();
    bool took;
    bool awaiting;
    {
        std::lock_guard lock(mu_);
        took = take_held();
        awaiting = window_.count() > 0;
    }
    if (took)
        return write_held(true);
    if (!acks_.empty()) {
        // Nothing came for a while, time after time: the server waits for
        // these before it sends more.
        if (Clock::now() - inbound_read_ < kInboundAckDelay / 2)
            inbound_stalls_ = 0;
        else if (inbound_acks_ != inbound_stall_size_) {
            inbound_stall_size_ = inbound_acks_;
            inbound_stalls_ = 1;
        } else if (++inbound_stalls_ >= kInboundStalls) {
            inbound_batch_ = std::max(1, inbound_acks_ / 2);
            inbound_since_shrunk_ = 0;
            inbound_stalls_ = 0;
        }
        return write_acks();
    }
    // Nothing of ours carried the ack meanwhile.
    if (awaiting && link_->writes_begun() == ack_due_writes_)
        link_->transport().ack_now();
    return true;
}

}  // namespace mqtt
