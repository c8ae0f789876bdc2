/*
 * Tracks QoS 1 and 2 handshakes by packet id. An outgoing message enters through acquire or adopt
 * into the slot its id maps to, can be matched by acks once marked sent, and leaves through done,
 * which undoes what take added to the counts and byte total. Freed slots keep their buffers until
 * trim. Incoming QoS 2 ids live in a separate bit set.
 */
#include "engine/window.h"

#include <algorithm>

namespace mqtt {

void OutboundWindow::set_limits(size_t qos1, size_t qos2)
{
    // A limit of 0 becomes 1 and 1000 becomes 256; a limit above the slot count would let
    // next_free_id search forever.
    limit_ = std::clamp<size_t>(qos1, 1, kMaxWindow);
    qos2_limit_ = std::clamp<size_t>(qos2, 1, kMaxWindow);
}

namespace {

uint16_t after(uint16_t id)
{
    // MQTT does not allow packet id 0, which 65535 + 1 would become in 16 bits.
    return static_cast<uint16_t>(id == 65535 ? 1 : id + 1);
}

}  // namespace

bool OutboundWindow::in_use(uint16_t id) const
{
    // Ids 256 apart, such as 5 and 261, share a slot, so the id must match too.
    const Outbound& s = slot_of(id);
    return s.stage != Outbound::Stage::Free && s.id == id;
}

uint16_t OutboundWindow::next_free_id()
{
    // Called with a slot free: consecutive ids reach every slot within
    // kMaxWindow + 1 steps (id 0 is skipped once at the wrap).
    do
        last_id_ = after(last_id_);
    while (slot_of(last_id_).stage != Outbound::Stage::Free);
    return last_id_;
}

uint16_t OutboundWindow::spare_id()
{
    // At most kMaxWindow of the 65,535 ids are in use.
    do
        last_id_ = after(last_id_);
    while (in_use(last_id_));
    return last_id_;
}

Outbound* OutboundWindow::acquire(int qos, size_t bytes)
{
    if (full(qos))
        return nullptr;
    // Not full means count_ is below a limit of at most kMaxWindow, so next_free_id has a free
    // slot to find.
    return take(next_free_id(), qos, bytes);
}

Outbound* OutboundWindow::adopt(uint16_t id, int qos, size_t bytes)
{
    if (id == 0 || slot_of(id).stage != Outbound::Stage::Free)
        return nullptr;
    Outbound* s = take(id, qos, bytes);
    // find skips unsent messages, so without this an ack for the adopted message would be Unknown.
    s->sent = true;
    return s;
}

Outbound* OutboundWindow::take(uint16_t id, int qos, size_t bytes)
{
    Outbound& s = slot_of(id);
    s.id = id;
    s.qos = qos;
    s.stage = qos == 1 ? Outbound::Stage::AwaitPuback : Outbound::Stage::AwaitPubrec;
    s.sent = false;
    s.seq = ++seq_;
    s.packet.clear();
    s.bytes = bytes;
    s.stored_at = 0;
    ++count_;
    qos2_count_ += qos == 2;
    bytes_ += bytes;
    sliding_ = sliding_ && !full(qos);  // a full window batches again
    return &s;
}

void OutboundWindow::done(Outbound* slot)
{
    slot->stage = Outbound::Stage::Free;
    --count_;
    qos2_count_ -= slot->qos == 2;
    bytes_ -= slot->bytes;
    trim_due_ = trim_due_ || slot->packet.capacity() > keep_;
}

void OutboundWindow::release(Outbound* slot)
{
    // A slot already free is left alone, or the counts would drop twice; clear relies on this.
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
    Outbound& s = slot_of(id);
    return s.stage == stage && s.id == id && s.sent ? &s : nullptr;
}

OutboundWindow::Ack OutboundWindow::on_puback(uint16_t id)
{
    if (Outbound* s = find(id, Outbound::Stage::AwaitPuback)) {
        done(s);
        return Ack::Done;
    }
    if (Outbound* s = find(id, Outbound::Stage::AwaitPubrec)) {
        done(s);
        return Ack::DoneAsQos1;
    }
    return Ack::Unknown;
}

OutboundWindow::Ack OutboundWindow::on_pubrec(uint16_t id)
{
    if (Outbound* s = find(id, Outbound::Stage::AwaitPubrec)) {
        // The slot stays counted against the window until the PUBCOMP.
        s->stage = Outbound::Stage::AwaitPubcomp;
        return Ack::Done;  // its first PUBREC: the message is the server's now
    }
    if (find(id, Outbound::Stage::AwaitPuback))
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
    return find(id, Outbound::Stage::AwaitPubrec) ? Ack::Fault : Ack::Unknown;
}

bool OutboundWindow::on_refused(uint16_t id)
{
    // A message already awaiting PUBCOMP is not ended here.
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
    // Slot order follows the id, not age: after the wrap, id 1 is newer than 65535.
    std::sort(out.begin(), out.end(), [](const Outbound* a, const Outbound* b) { return a->seq < b->seq; });
    return out;
}

void OutboundWindow::trim()
{
    if (!trim_due_)
        return;
    // Slots still in flight are not missed: done sets the flag again when it frees one with a
    // large buffer.
    trim_due_ = false;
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

bool InboundQos2::first_time(uint16_t id)
{
    // pending_ changes only when a bit does, so it equals the number of ids set.
    if (ids_.test(id))
        return false;
    ids_.set(id);
    ++pending_;
    return true;
}

void InboundQos2::release(uint16_t id)
{
    // A repeated release must not take pending_ below zero.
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
