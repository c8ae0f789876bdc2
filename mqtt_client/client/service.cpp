#include "client/service.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace mqtt {

namespace {

// The service whose thread this is, if any.
thread_local const Service* serving = nullptr;

// Each thread's own wake-up descriptor, made when it first sleeps: a wake-up
// meant for every sleeper then reaches each of them, never one in place of
// another.
class ThreadWake {
public:
    ThreadWake() = default;
    ThreadWake(const ThreadWake&) = delete;
    ThreadWake& operator=(const ThreadWake&) = delete;
    ~ThreadWake()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int fd()
    {
        if (fd_ < 0)
            fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        return fd_;
    }

private:
    int fd_ = -1;
};
thread_local ThreadWake thread_wake;

int poll_ms(Clock::time_point until)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

void post(int fd)
{
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(fd, &one, sizeof one);
}

void reset(int fd)
{
    uint64_t count;
    [[maybe_unused]] ssize_t r = ::read(fd, &count, sizeof count);
}

}  // namespace

Service::Service(const Tuning& tuning)
    : tuning_(tuning), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

Service::~Service()
{
    if (thread_.joinable() && on_thread()) {
        // Destroyed from a callback: the loop returns once it is back.
        control_->orphaned = true;
        thread_.detach();
    } else {
        stop(nullptr);
    }
    if (wake_fd_ >= 0)
        ::close(wake_fd_);
}

bool Service::on_thread() const
{
    return serving == this;
}

void Service::start(std::function<void(const Control&)> loop)
{
    control_ = std::make_shared<Control>();
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    thread_ = std::thread([this, control = control_, loop = std::move(loop)] {
        serving = this;
        // Its waits are short and timed (a gather, a QoS 0 batch, a deferred
        // ack): the default slack of 50 us would make each of them much longer.
        ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
        loop(*control);
    });
    running_ = true;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void Service::stop(Lock* caller)
{
    if (!thread_.joinable())
        return;
    (on_thread() ? control_->stop_asked_here : control_->stop) = true;
    nudge();
    if (on_thread())
        return;
    if (caller)
        caller->unlock();
    thread_.join();
    if (caller)
        caller->lock();
    running_ = false;
    clear_nudges();
}

void Service::keep_running()
{
    if (control_)
        control_->stop_asked_here = false;
}

void Service::nudge()
{
    post(wake_fd_);
}

void Service::clear_nudges()
{
    reset(wake_fd_);
}

bool Service::may_read(const Lock&) const
{
    return !reading_ && (!running_ || on_thread());
}

void Service::end_read(const Lock& lock)
{
    reading_ = false;
    wake_all(lock);
}

bool Service::sleep(Lock& lock, Clock::time_point deadline)
{
    auto until = std::min(deadline, Clock::now() + tuning_.longest_sleep);
    int fd = thread_wake.fd();
    if (fd < 0) {
        // No descriptor to be woken by: look again a little later.
        lock.unlock();
        std::this_thread::sleep_for(std::min<Clock::duration>(1ms, until - Clock::now()));
        lock.lock();
        return true;
    }
    sleepers_.push_back(fd);
    lock.unlock();
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, poll_ms(until));
    bool interrupted = r < 0 && errno == EINTR;
    if (r > 0)
        reset(fd);
    lock.lock();
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), fd));
    return !interrupted;
}

void Service::wake_all(const Lock&)
{
    for (int fd : sleepers_)
        post(fd);
}

}  // namespace mqtt
