// The QoS 1/2 messages held behind those in flight, and the ack that waits
// for them: a stream of messages costs one write per batch, and the acks of
// the server's packets ride on those writes instead of going bare.
#include "client.h"

namespace mqtt {

bool Client::write_acks()
{
    bool sent = link_->write_all(acks_, stall_limit());
    acks_.clear();
    touch_sent();
    return sent;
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
        acks_.clear();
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
    // Nothing of ours carried the ack meanwhile.
    if (awaiting && link_->writes_begun() == ack_due_writes_)
        link_->transport().ack_now();
    return true;
}

}  // namespace mqtt
