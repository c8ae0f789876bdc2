/*
 * Tracks the QoS 1 and 2 messages in flight in slots, and the QoS 2 packet ids received. acquire
 * gives a free slot an id and a sequence number, the acknowledgement handlers find it by id and
 * stage and move it on, and done frees it. The handlers see a slot only once its sent flag is set;
 * acquire clears that flag and nothing here sets it.
 */
#include "window.h"

#include <algorithm>

namespace mqtt {

void OutboundWindow::set_limits(size_t qos1, size_t qos2)
{
    limit_ = std::clamp<size_t>(qos1, 1, kMaxWindow);
    qos2_limit_ = std::clamp<size_t>(qos2, 1, kMaxWindow);
}

bool OutboundWindow::in_use(uint16_t id) const
{
    for (const Outbound& s : slots_)
        if (s.stage != Outbound::Stage::Free && s.id == id)
            return true;
    return false;
}

uint16_t OutboundWindow::next_id()
{
    // At most kMaxWindow ids are in use, so this ends within kMaxWindow + 1 steps.
    do {
        // Wraps from 65535 to 1, as MQTT forbids packet id 0.
        last_id_ = static_cast<uint16_t>(last_id_ == 65535 ? 1 : last_id_ + 1);
    } while (in_use(last_id_));
    return last_id_;
}

// The id is not reserved: no slot holds it, so next_id can give it again after a full round.
uint16_t OutboundWindow::spare_id()
{
    return next_id();
}

Outbound* OutboundWindow::acquire(int qos)
{
    if (full(qos))
        return nullptr;
    for (Outbound& s : slots_) {
        if (s.stage != Outbound::Stage::Free)
            continue;
        // The slot is still Free here, so the old id it holds does not count as in use.
        s.id = next_id();
        s.qos = qos;
        s.stage = qos == 1 ? Outbound::Stage::AwaitPuback : Outbound::Stage::AwaitPubrec;
        s.sent = false;
        s.seq = ++seq_;
        s.packet.clear();
        ++count_;
        qos2_count_ += qos == 2;
        return &s;
    }
    return nullptr;
}

void OutboundWindow::done(Outbound* slot)
{
    slot->stage = Outbound::Stage::Free;
    --count_;
    qos2_count_ -= slot->qos == 2;
    // The packet buffer keeps its capacity for the next message; one larger than keep_ only notes
    // that trim has work.
    trim_due_ = trim_due_ || slot->packet.capacity() > keep_;
}

void OutboundWindow::release(Outbound* slot)
{
    if (slot->stage != Outbound::Stage::Free)
        done(slot);
}

void OutboundWindow::clear()
{
    for (Outbound& s : slots_)
        release(&s);
}

Outbound* OutboundWindow::find(uint16_t id, Outbound::Stage stage)
{
    for (Outbound& s : slots_)
        if (s.stage == stage && s.id == id && s.sent)
            return &s;
    return nullptr;
}

OutboundWindow::Ack OutboundWindow::on_puback(uint16_t id)
{
    if (Outbound* s = find(id, Outbound::Stage::AwaitPuback)) {
        done(s);
        return Ack::Done;
    }
    // A PUBACK for a QoS 2 message still awaiting PUBREC completes it too, but is reported apart.
    // After PUBREC it is Unknown.
    if (Outbound* s = find(id, Outbound::Stage::AwaitPubrec)) {
        done(s);
        return Ack::DoneAsQos1;
    }
    return Ack::Unknown;
}

OutboundWindow::Ack OutboundWindow::on_pubrec(uint16_t id)
{
    // The slot stays taken, and in count_, until PUBCOMP.
    if (Outbound* s = find(id, Outbound::Stage::AwaitPubrec))
        s->stage = Outbound::Stage::AwaitPubcomp;
    else if (find(id, Outbound::Stage::AwaitPuback))
        return Ack::Fault;
    // A repeated or unknown PUBREC still gets its PUBREL, so that the server
    // can finish its side of the handshake.
    return Ack::SendPubrel;
}

OutboundWindow::Ack OutboundWindow::on_pubcomp(uint16_t id)
{
    if (Outbound* s = find(id, Outbound::Stage::AwaitPubcomp)) {
        done(s);
        return Ack::Done;
    }
    // PUBCOMP ahead of PUBREC is a Fault and leaves the slot waiting.
    return find(id, Outbound::Stage::AwaitPubrec) ? Ack::Fault : Ack::Unknown;
}

bool OutboundWindow::on_refused(uint16_t id)
{
    for (Outbound::Stage stage : {Outbound::Stage::AwaitPuback, Outbound::Stage::AwaitPubrec})
        if (Outbound* s = find(id, stage)) {
            done(s);
            return true;
        }
    return false;
}

std::vector<Outbound*> OutboundWindow::in_order()
{
    std::vector<Outbound*> out;
    for (Outbound& s : slots_)
        if (s.stage != Outbound::Stage::Free)
            out.push_back(&s);
    std::sort(out.begin(), out.end(), [](const Outbound* a, const Outbound* b) { return a->seq < b->seq; });
    return out;
}

void OutboundWindow::trim()
{
    if (!trim_due_)
        return;
    trim_due_ = false;
    // Swapping with an empty vector gives the memory back, which clear() would keep.
    for (Outbound& s : slots_)
        if (s.stage == Outbound::Stage::Free && s.packet.capacity() > keep_)
            std::vector<uint8_t>().swap(s.packet);
}

size_t OutboundWindow::buffered() const
{
    size_t total = 0;
    for (const Outbound& s : slots_)
        total += s.packet.capacity();
    return total;
}

// A repeat returns false and leaves pending_ alone, so pending_ stays the number of ids set.
bool InboundQos2::first_time(uint16_t id)
{
    if (ids_.test(id))
        return false;
    ids_.set(id);
    ++pending_;
    return true;
}

void InboundQos2::release(uint16_t id)
{
    if (ids_.test(id)) {
        ids_.reset(id);
        --pending_;
    }
}

void InboundQos2::clear()
{
    ids_.reset();
    pending_ = 0;
}

}  // namespace mqtt
