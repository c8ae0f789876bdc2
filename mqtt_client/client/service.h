// Who does the network work, and how the others wait for it.
//
// With callbacks set, a service thread of the library reads; without, the
// callers do, inside their calls. Either way one thread at a time is the
// reader of the connection: the reader role is taken and given back under
// the client's lock, and a caller that cannot read sleeps until the reader
// wakes it. A signal ends such a sleep, so that a caller blocked on a full
// window still sees its stop request.
#pragma once

#include "engine/policy.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace mqtt {

using Lock = std::unique_lock<std::mutex>;

class Service {
public:
    // What the service thread's loop looks at between its rounds.
    struct Control {
        std::atomic<bool> stop{false};           // asked by another thread
        std::atomic<bool> stop_asked_here{false}; // by a callback on the thread
        // The client was destroyed from a callback: the loop must return
        // without touching it again.
        std::atomic<bool> orphaned{false};
        bool stopping() const { return stop || stop_asked_here; }
    };

    explicit Service(const Tuning& tuning);
    ~Service();  // stops the thread; from a callback on it, lets it go
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // ---- The service thread (under the client's one-operation-at-a-time lock)

    // Runs loop on a new thread that takes no signal, so that SIGINT and
    // SIGTERM reach the callers' threads and end their waits.
    void start(std::function<void(const Control&)> loop);
    // Stops the thread and waits for it, with caller unlocked meanwhile so
    // that a callback of the thread can still make its own call. Called on
    // the thread itself (from a callback) it only asks the loop to end.
    void stop(Lock* caller);
    // Called on the thread (from a callback): the loop goes on after all,
    // unless another thread asked it to stop.
    void keep_running();
    bool running() const { return running_; }
    bool on_thread() const;
    // For the thread's poll: readable once stop() or nudge() was called.
    int wake_fd() const { return wake_fd_; }
    // Makes the thread look at its duties again, and resets wake_fd.
    void nudge();
    // The thread, before each wait: it looks at its duties again by then,
    // and then sees what was handed to it before it said so. A QoS 0 batch
    // begun since needs no nudge when looks_by(its deadline) holds, as the
    // thread either sees the batch before it sleeps or said so too late for
    // the publisher to miss it (both sides' accesses are sequentially
    // consistent).
    void will_look_by(Clock::time_point when) { looks_by_.store(when.time_since_epoch().count()); }
    bool looks_by(Clock::time_point when) const { return looks_by_.load() <= when.time_since_epoch().count(); }
    void clear_nudges();

    // ---- Readers and sleepers (under the client's lock)

    // The calling thread may read now: no one else does, and either no
    // service thread exists or this is it.
    bool may_read(const Lock&) const;
    // While a service thread runs, it alone takes the role; the others wait.
    void begin_read(const Lock&) { reading_ = true; }
    // Gives the role back and wakes every sleeper: one may take it.
    void end_read(const Lock&);
    bool reading(const Lock&) const { return reading_; }
    // Sleeps until woken, the deadline, or a signal (false). Each sleep is
    // at most the tuning's longest; spurious wake-ups happen.
    bool sleep(Lock& lock, Clock::time_point deadline);
    bool has_sleepers(const Lock&) const { return !sleepers_.empty(); }
    // Wakes every sleeper; each looks at what it waits for again.
    void wake_all(const Lock&);

private:
    const Tuning& tuning_;
    std::thread thread_;
    // Whether the thread exists, for the readers of any thread: thread_
    // itself changes under the one-operation lock only.
    std::atomic<bool> running_{false};
    std::shared_ptr<Control> control_;
    int wake_fd_ = -1;
    bool reading_ = false;
    std::vector<int> sleepers_;  // one wake-up descriptor per sleeping thread
    std::atomic<Clock::rep> looks_by_{Clock::time_point::max().time_since_epoch().count()};
};

}  // namespace mqtt
