/*
 * kwelsp/wait.hpp - waiting: deadlines on the steady clock, poll(2) with
 * EINTR retried, and the SIGPIPE guard of every write to a FIFO.
 *
 * SIGPIPE. Writing to a FIFO whose reader went away raises SIGPIPE, which
 * ends a program that did not arrange otherwise. The first write of the
 * binding in a thread therefore blocks SIGPIPE in that thread's signal mask
 * (pthread_sigmask) and leaves it blocked; after a write that found the
 * reader gone, the SIGPIPE that became pending is taken with sigtimedwait,
 * and the call reports errc::reader_gone. The process's signal dispositions
 * are never changed, and other threads are not touched. A thread that sends
 * must not unblock SIGPIPE again. Masking once per thread, rather than
 * around every write, keeps the guard off the send's cost.
 */
#ifndef KWELSP_WAIT_HPP
#define KWELSP_WAIT_HPP

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include "error.hpp"

namespace kwelsp {

/* ======================================================================== */
/* Waiting                                                                  */
/* ======================================================================== */

/* The clock of every deadline. */
using steady_clock = std::chrono::steady_clock;

namespace detail {

// now + Timeout, kept inside the clock's range: a huge timeout waits "for
// ever" rather than overflowing into the past.
template <typename Rep, typename Period>
steady_clock::time_point deadline_after(const std::chrono::duration<Rep, Period> &Timeout) noexcept {
    // No time: a look without waiting, and no clock read for it.
    if (Timeout <= std::chrono::duration<Rep, Period>::zero())
        return steady_clock::time_point::min();
    const steady_clock::time_point Now = steady_clock::now();
    using Seconds = std::chrono::duration<double>;
    const double Left = std::chrono::duration_cast<Seconds>(steady_clock::time_point::max() - Now).count();
    const double Asked = std::chrono::duration_cast<Seconds>(Timeout).count();
    if (Asked >= Left / 2)
        return steady_clock::time_point::max();
    return Now + std::chrono::duration_cast<steady_clock::duration>(Timeout);
}

// A wait of Left as poll(2) and epoll_wait take it, in milliseconds:
// rounded up, so that a wait never ends before its deadline and a wait of
// 0.4 ms is not a mere look; 0 when nothing is left; at most INT_MAX.
inline int poll_ms_left(steady_clock::duration Left) noexcept {
    if (Left <= steady_clock::duration::zero())
        return 0;
    const auto Ms = std::chrono::ceil<std::chrono::milliseconds>(Left).count();
    return Ms >= INT_MAX ? INT_MAX : static_cast<int>(Ms);
}

// The wait until Deadline, for poll(2) and epoll_wait: -1 (no limit) for
// time_point::max(), 0 once it has passed, else poll_ms_left of what is
// left.
inline int poll_ms(steady_clock::time_point Deadline) noexcept {
    if (Deadline == steady_clock::time_point::max())
        return -1;
    if (Deadline == steady_clock::time_point::min())
        return 0;
    const steady_clock::time_point Now = steady_clock::now();
    return Deadline <= Now ? 0 : poll_ms_left(Deadline - Now);
}

// poll(2) for Events on Fd until Deadline; EINTR is retried with the time
// that is left. 1: an event (Revents says which), 0: the deadline passed,
// -1: poll failed (Ec set). A deadline already past still looks once.
inline int wait_for_events(int Fd, short Events, steady_clock::time_point Deadline, short &Revents,
                           std::error_code &Ec) noexcept {
    for (;;) {
        pollfd P{Fd, Events, 0};
        int N;
        if (Deadline == steady_clock::time_point::max()) {
            N = ::poll(&P, 1, -1);
        } else if (Deadline == steady_clock::time_point::min()) {
            N = ::poll(&P, 1, 0);
        } else {
            const steady_clock::time_point Now = steady_clock::now();
            if (Deadline <= Now) {
                // A look without waiting: poll is the cheaper call of the
                // two, and this one is on every receive's path.
                N = ::poll(&P, 1, 0);
            } else {
                // ppoll for a timeout finer than poll's milliseconds.
                const auto Left = std::chrono::duration_cast<std::chrono::nanoseconds>(Deadline - Now);
                const timespec Limit{static_cast<time_t>(Left.count() / 1000000000),
                                     static_cast<long>(Left.count() % 1000000000)};
                N = ::ppoll(&P, 1, &Limit, nullptr);
            }
        }
        if (N > 0) {
            Revents = P.revents;
            return 1;
        }
        if (N < 0) {
            if (errno == EINTR)
                continue;
            Ec = errno_code(errno);
            return -1;
        }
        // ppoll rounds its timeout up to the clock's resolution, but check
        // the deadline on the steady clock rather than trust it.
        if (Deadline == steady_clock::time_point::max())
            continue; // no timeout: poll does not return 0
        if (Deadline == steady_clock::time_point::min() || steady_clock::now() >= Deadline)
            return 0;
    }
}

// Whether Fd has something to read right now: 1 yes, 0 no, -1 error.
inline int readable_now(int Fd, std::error_code &Ec) noexcept {
    short Revents = 0;
    const int Rc = wait_for_events(Fd, POLLIN, steady_clock::time_point::min(), Revents, Ec);
    if (Rc <= 0)
        return Rc;
    if (Revents & POLLNVAL) {
        Ec = errno_code(EBADF);
        return -1;
    }
    return (Revents & POLLIN) ? 1 : 0;
}

// Blocks SIGPIPE in the calling thread, once per thread (see the header's
// comment at the top of this file).
inline void block_sigpipe_in_this_thread() noexcept {
    thread_local bool Blocked = false;
    if (Blocked)
        return;
    sigset_t Set;
    sigemptyset(&Set);
    sigaddset(&Set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &Set, nullptr);
    Blocked = true;
}

// Takes the SIGPIPE a write to a FIFO without reader left pending in this
// thread, so that it is not delivered later, when the program unblocks it.
inline void consume_pending_sigpipe() noexcept {
    sigset_t Set;
    sigemptyset(&Set);
    sigaddset(&Set, SIGPIPE);
    const timespec Zero{0, 0};
    while (::sigtimedwait(&Set, nullptr, &Zero) < 0 && errno == EINTR) {
    }
}

// Whether the FIFO that Fd writes to has lost its reader.
inline bool reader_gone(int Fd) noexcept {
    pollfd P{Fd, POLLOUT, 0};
    int N;
    do
        N = ::poll(&P, 1, 0);
    while (N < 0 && errno == EINTR);
    return N > 0 && (P.revents & POLLERR) != 0;
}

} // namespace detail

} // namespace kwelsp

#endif /* KWELSP_WAIT_HPP */
