#include "engine/policy.h"

#include <algorithm>

namespace mqtt {

WriteStep WritePolicy::after_read(const WriteFacts& f, Clock::time_point now)
{
    WriteStep step;
    checking_ = false;  // our TCP ack brought something
    if (f.held)
        step.write = Write::HeldWithAcks;  // what we write carries the acks
    else if (f.acks && !defer_acks(f, now))
        step.write = Write::Acks;
    if (step.write != Write::Nothing) {
        reset();
        return step;
    }
    // A server that leaves Nagle on holds its next small ack until ours
    // arrives: ours goes when it is due, unless a write of ours carried it.
    // A stream towards us is better left to the delayed ack, which lets the
    // server send in fewer, larger segments.
    // Gathering lasts while acks are awaited and none of ours wait.
    gathering_ = f.in_flight && !f.may_defer_tcp_ack && !f.acks;
    // Where our TCP ack was found to move nothing, waiting a gathering for
    // it costs the gathering at every turn: the window slides at once.
    step.slide = gathering_ && slides_;
    if (f.in_flight) {
        Clock::time_point at = now + (gathering_ ? gather_time(f.in_flight) : tuning_->tcp_ack_delay);
        // A write of ours since the last read carried our TCP ack: what was
        // deferred for it is done, and a gathering lasts its whole time.
        due_ = f.writes_begun != due_writes_ ? at : std::min(due_, at);
        due_writes_ = f.writes_begun;
    }
    return step;
}

WriteStep WritePolicy::after_release(const WriteFacts& f, Clock::time_point now)
{
    WriteStep step;
    if (f.acks && !defer_acks(f, now)) {
        step.write = Write::Acks;
        reset();
    }
    return step;
}

void WritePolicy::expect_acks(size_t in_flight, Clock::time_point now, uint64_t writes_begun)
{
    if (due_ != Clock::time_point::max() || in_flight == 0)
        return;
    gathering_ = true;
    due_ = now + gather_time(in_flight);
    due_writes_ = writes_begun;
}

Clock::duration WritePolicy::gather_time(size_t in_flight) const
{
    auto each = tuning_->tcp_ack_gather_each * static_cast<Clock::rep>(in_flight);
    return std::max(tuning_->tcp_ack_gather, std::min(each, tuning_->tcp_ack_gather_most));
}

bool WritePolicy::defer_acks(const WriteFacts& f, Clock::time_point now)
{
    if (f.pubrel || f.inbound >= batch_) {
        stalls_ = 0;
        return false;
    }
    last_inbound_ = now;
    due_ = std::min(due_, now + tuning_->ack_delay);
    return true;
}

WriteStep WritePolicy::when_due(const WriteFacts& f, Clock::time_point now)
{
    WriteStep step;
    if (now < due_)
        return step;
    bool gathered = gathering_;
    bool unanswered = checking_;
    reset();
    if (f.held) {
        step.write = Write::HeldWithAcks;
    } else if (f.acks) {
        note_stall(f.inbound, now);
        step.write = Write::Acks;
    } else {
        // Nothing of ours carried the TCP ack meanwhile.
        step.quick_ack = f.in_flight && f.writes_begun == due_writes_;
        // Our TCP ack after a gathering brought nothing within another one:
        // what holds the server's acks back is beyond its reach (a relay's
        // kernel, a long way). From now on a gathering ends with the window
        // sliding, so that the publisher's next write moves them instead.
        if (unanswered && !far_)
            slides_ = true;
        if ((gathered && slides_) || (unanswered && !far_)) {
            step.slide = f.in_flight > 0;
            step.nudge = step.slide && f.draining;
        } else if (gathered && f.in_flight) {
            checking_ = true;
            due_ = now + gather_time(f.in_flight);
            due_writes_ = f.writes_begun;
        }
    }
    return step;
}

void WritePolicy::note_stall(int inbound, Clock::time_point now)
{
    if (now - last_inbound_ < tuning_->ack_delay / 2) {
        stalls_ = 0;
    } else if (inbound != stall_size_) {
        stall_size_ = inbound;
        stalls_ = 1;
    } else if (++stalls_ >= tuning_->ack_stalls) {
        batch_ = std::max(1, inbound / 2);
        since_shrunk_ = 0;
        stalls_ = 0;
    }
}

void WritePolicy::acks_gone(int inbound)
{
    if (batch_ < tuning_->ack_batch && (since_shrunk_ += inbound) >= tuning_->ack_regrow)
        batch_ = tuning_->ack_batch;
}

Clock::duration first_sleep(const Tuning& t, const ReadFacts& f, Clock::time_point now,
                            Clock::time_point until)
{
    Clock::duration nap = Clock::duration::zero();
    // The server's acks wait for our TCP ack: nothing comes before it but a
    // segment or two, and a wake-up for each costs more than the acks they
    // bring. Not at QoS 2, whose PUBRECs want their PUBREL at once.
    if (f.gathering && f.qos2_in_flight == 0)
        return std::max(until - now, Clock::duration::zero());
    if (f.qos2_in_flight >= t.gather_from)
        nap = t.gather;
    else if (f.in_flight == 0 && !f.deferred && now - f.last_read < t.stream_window &&
             f.last_read_bytes < t.read_chunk / 2)
        nap = t.stream_nap;  // a full read: we are behind the stream, nothing to wait for
    return now + nap < until ? nap : Clock::duration::zero();
}

}  // namespace mqtt
