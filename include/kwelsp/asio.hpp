/*
 * kwelsp/asio.hpp - request and reply on an Asio executor:
 * kwelsp::asio::AsyncClient (async_call with any completion token: a
 * callback, ::asio::use_awaitable, ...) and kwelsp::asio::AsyncService (a
 * Service served by the executor, without a thread of its own).
 *
 * Optional: kwelsp.hpp does not include it. It needs standalone Asio
 * (<asio.hpp>; Debian: libasio-dev) and C++17; coroutines
 * (::asio::use_awaitable, ::asio::co_spawn) need C++20.
 *
 *     asio::io_context io;
 *     kwelsp::asio::AsyncService svc(io.get_executor(), "/run/user/1000/adder", add);
 *     kwelsp::asio::AsyncClient client(io.get_executor(), "/run/user/1000/adder");
 *     client.async_call(kwelsp::Header{}, payload, std::chrono::seconds(1),
 *                       [](std::error_code ec, kwelsp::Message reply) { ... });
 *     io.run();
 *
 * AsyncClient. Many calls may be in flight on one thread; each ends once,
 * with its reply (std::error_code clear) or with: errc::timed_out (the
 * service did not appear, take the request or answer within the call's
 * timeout), errc::reader_gone at once when the service goes away with the
 * request, errc::too_many_pending beyond ClientOptions::max_pending calls
 * in flight, the errors of Client::try_send_request, or
 * ::asio::error::operation_aborted when the AsyncClient is destroyed
 * first. A reply's ReturnCode is the caller's to look at. The completion
 * runs on the handler's associated executor (by default the AsyncClient's),
 * never inside async_call. The reply FIFO and the service's FIFO are
 * watched through the executor's reactor: nothing waits in a thread.
 *
 * AsyncService. kwelsp::Service's work (process_ready) done whenever its
 * descriptor is readable, and every 50 ms while replies wait for room.
 * close() (and the destructor) stops it and removes its name.
 *
 * Threads: both are used on one thread (an io_context run by one thread, or
 * a strand), as the objects they wrap are.
 */
#ifndef KWELSP_ASIO_HPP
#define KWELSP_ASIO_HPP

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "client.hpp"
#include "service.hpp"

namespace kwelsp {
namespace asio {

namespace detail {

// One call in flight, its completion handler erased.
struct call_op {
    virtual ~call_op() = default;
    virtual void complete(std::error_code Ec, Message M) = 0;
};

template <typename Handler> class call_op_for final : public call_op {
public:
    call_op_for(Handler H, ::asio::any_io_executor Fallback)
        : Handler_(std::move(H)), Work_(::asio::get_associated_executor(Handler_, Fallback)) {}

    // Posted, so that a completion never runs inside the call that ended it
    // and the handler's own executor (a strand) is honoured.
    void complete(std::error_code Ec, Message M) override {
        auto Ex = Work_.get_executor();
        ::asio::post(Ex, [H = std::move(Handler_), Ec, M = std::move(M)]() mutable { H(Ec, std::move(M)); });
        Work_.reset();
    }

private:
    Handler Handler_;
    ::asio::executor_work_guard<::asio::associated_executor_t<Handler, ::asio::any_io_executor>> Work_;
};

// A descriptor of someone else's, watched through the reactor: Asio gets a
// duplicate of its own to register and close, so the owner may close the
// original at any time.
class watched_fd {
public:
    explicit watched_fd(const ::asio::any_io_executor &Ex) : Fd_(Ex) {}

    // Watches Fd (a duplicate of it) from now on; false when it cannot.
    bool watch(int Fd) {
        forget();
        const int Dup = ::fcntl(Fd, F_DUPFD_CLOEXEC, 0);
        if (Dup < 0)
            return false;
        std::error_code Ec;
        Fd_.assign(Dup, Ec);
        if (Ec) {
            ::close(Dup);
            return false;
        }
        struct stat St;
        if (::fstat(Dup, &St) == 0) {
            Dev_ = St.st_dev;
            Ino_ = St.st_ino;
        }
        return true;
    }
    // Whether Fd is the file watched now (a descriptor number may be used
    // again for another file).
    bool watches(int Fd) const {
        if (!Fd_.is_open() || Fd < 0)
            return false;
        struct stat St;
        return ::fstat(Fd, &St) == 0 && St.st_dev == Dev_ && St.st_ino == Ino_;
    }
    void forget() {
        std::error_code Ignored;
        Fd_.close(Ignored); // ends a wait with operation_aborted
        ++Generation_;
    }
    bool is_open() const { return Fd_.is_open(); }
    ::asio::posix::stream_descriptor &descriptor() { return Fd_; }
    // Changes with every forget(): a wait started before it is stale.
    std::uint64_t generation() const { return Generation_; }

private:
    ::asio::posix::stream_descriptor Fd_;
    dev_t Dev_ = 0;
    ino_t Ino_ = 0;
    std::uint64_t Generation_ = 0;
};

} // namespace detail

/* Calls to one service on an Asio executor. Neither copied nor moved:
 * hold it by value or in a std::unique_ptr. */
class AsyncClient {
public:
    /* Makes the reply FIFO as kwelsp::Client does; throws Error. */
    AsyncClient(::asio::any_io_executor Ex, std::string Service, ClientOptions Options = {})
        : Impl_(std::make_shared<impl>(std::move(Ex), std::move(Service), std::move(Options))) {}
    AsyncClient(const AsyncClient &) = delete;
    AsyncClient &operator=(const AsyncClient &) = delete;
    /* Ends every call in flight with ::asio::error::operation_aborted and
     * removes the reply FIFO. */
    ~AsyncClient() { Impl_->shut(); }

    /* Sends a request (Head's opCode and ReturnCode as given, Payload the
     * caller's fields) and completes with its reply: completion signature
     * void(std::error_code, kwelsp::Message). Timeout bounds all of it,
     * the wait for an absent service included. */
    template <typename CompletionToken>
    auto async_call(const Header &Head, bytes_view Payload, std::chrono::milliseconds Timeout,
                    CompletionToken &&Token) {
        return ::asio::async_initiate<CompletionToken, void(std::error_code, Message)>(
            [](auto Handler, std::shared_ptr<impl> Impl, Header H, std::string P,
               std::chrono::milliseconds T) {
                using H_t = std::decay_t<decltype(Handler)>;
                Impl->start(std::make_unique<detail::call_op_for<H_t>>(std::move(Handler), Impl->Ex), H,
                            std::move(P), T);
            },
            Token, Impl_, Head, std::string(Payload.as_chars()), Timeout);
    }

    /* Calls in flight: sent, or waiting for the service. */
    std::size_t in_flight() const noexcept { return Impl_->Calls.size(); }
    /* The Client underneath (its reply name, counters). */
    const kwelsp::Client &client() const noexcept { return *Impl_->C; }
    ::asio::any_io_executor get_executor() const noexcept { return Impl_->Ex; }

private:
    struct impl : std::enable_shared_from_this<impl> {
        struct call {
            std::unique_ptr<detail::call_op> op;
            steady_clock::time_point deadline;
            std::optional<Client::ticket> ticket; // empty while unsent
            Header head{};
            std::string payload; // kept while unsent
            std::multimap<steady_clock::time_point, std::uint64_t>::iterator by_deadline;
        };

        impl(::asio::any_io_executor E, std::string Service, ClientOptions Options)
            : Ex(E), Max(Options.max_pending), C(std::in_place, std::move(Service), std::move(Options)),
              Timer(E), Replies(E), Peer(E) {}

        void start(std::unique_ptr<detail::call_op> Op, const Header &H, std::string P,
                   std::chrono::milliseconds Timeout) {
            if (Closed) {
                Op->complete(::asio::error::operation_aborted, Message{});
                return;
            }
            if (Calls.size() >= Max) {
                Op->complete(make_error_code(errc::too_many_pending), Message{});
                return;
            }
            const std::uint64_t Id = ++NextId;
            call &K = Calls[Id];
            K.op = std::move(Op);
            K.deadline = kwelsp::detail::deadline_after(Timeout);
            K.head = H;
            K.payload = std::move(P);
            K.by_deadline = Deadlines.emplace(K.deadline, Id);
            Unsent.push_back(Id);
            send_unsent();
            expire();
            rearm();
        }

        // Sends what waits, in order, until one cannot go yet.
        void send_unsent() {
            while (!Unsent.empty()) {
                const std::uint64_t Id = Unsent.front();
                const auto It = Calls.find(Id);
                if (It == Calls.end()) {
                    Unsent.pop_front();
                    continue;
                }
                std::error_code Ec;
                const std::optional<Client::ticket> T =
                    C->try_send_request(It->second.head, It->second.payload, Ec);
                if (!T && (Ec == errc::no_listener || Ec == errc::pipe_full || Ec == errc::too_many_pending))
                    break; // not yet: looked at again shortly, up to the call's deadline
                Unsent.pop_front();
                if (!T) {
                    finish(It, Ec, Message{});
                    continue;
                }
                It->second.ticket = *T;
                It->second.payload.clear();
                ByTicket[*T] = Id;
            }
        }

        // Hands out every reply and failure there is.
        void take() {
            for (;;) {
                std::error_code Ec;
                std::optional<std::pair<Client::ticket, Message>> R = C->take_reply(Ec);
                if (!R)
                    return;
                const auto T = ByTicket.find(R->first);
                if (T == ByTicket.end())
                    continue;
                const auto It = Calls.find(T->second);
                ByTicket.erase(T);
                if (It != Calls.end())
                    finish(It, Ec, std::move(R->second));
            }
        }

        // Ends the calls whose deadline has passed.
        void expire() {
            const steady_clock::time_point Now = steady_clock::now();
            while (!Deadlines.empty() && Deadlines.begin()->first <= Now) {
                const auto It = Calls.find(Deadlines.begin()->second);
                if (It == Calls.end()) {
                    Deadlines.erase(Deadlines.begin());
                    continue;
                }
                if (It->second.ticket) {
                    C->cancel(*It->second.ticket);
                    ByTicket.erase(*It->second.ticket);
                }
                finish(It, make_error_code(errc::timed_out), Message{});
            }
        }

        void finish(std::unordered_map<std::uint64_t, call>::iterator It, std::error_code Ec, Message M) {
            std::unique_ptr<detail::call_op> Op = std::move(It->second.op);
            Deadlines.erase(It->second.by_deadline);
            Calls.erase(It);
            Op->complete(Ec, std::move(M));
        }

        // Waits for what can happen next: a reply, the service going away,
        // the next deadline, and while calls wait to be sent, a short
        // pause before looking again (a name that appears gives no event).
        void rearm() {
            if (Closed)
                return;
            if (!ByTicket.empty()) {
                if (!Replies.is_open())
                    Replies.watch(C->native_handle());
                if (!ReplyWaiting && Replies.is_open()) {
                    ReplyWaiting = true;
                    Replies.descriptor().async_wait(
                        ::asio::posix::stream_descriptor::wait_read,
                        [Self = shared_from_this(), G = Replies.generation()](std::error_code) {
                            if (G == Self->Replies.generation())
                                Self->ReplyWaiting = false;
                            Self->turn();
                        });
                }
                const int Service = C->service_handle();
                if (Service >= 0 && !Peer.watches(Service)) {
                    PeerWaiting = false;
                    Peer.watch(Service);
                }
                if (Service >= 0 && !PeerWaiting && Peer.is_open()) {
                    PeerWaiting = true;
                    // POLLERR, which the reactor reports to every wait.
                    Peer.descriptor().async_wait(
                        ::asio::posix::stream_descriptor::wait_error,
                        [Self = shared_from_this(), G = Peer.generation()](std::error_code) {
                            if (G == Self->Peer.generation())
                                Self->PeerWaiting = false;
                            Self->turn();
                        });
                }
            } else if (Peer.is_open()) {
                Peer.forget();
                PeerWaiting = false;
            }
            steady_clock::time_point Next = steady_clock::time_point::max();
            if (!Deadlines.empty())
                Next = Deadlines.begin()->first;
            if (!Unsent.empty()) {
                const steady_clock::time_point Soon = steady_clock::now() + std::chrono::milliseconds(2);
                if (Soon < Next)
                    Next = Soon;
            }
            if (Next == steady_clock::time_point::max() || (TimerSet && Next == TimerAt))
                return;
            TimerSet = true;
            TimerAt = Next;
            Timer.expires_at(Next);
            const std::uint64_t G = ++TimerGeneration;
            Timer.async_wait([Self = shared_from_this(), G](std::error_code) {
                if (G != Self->TimerGeneration)
                    return; // the timer was set again since
                Self->TimerSet = false;
                Self->turn();
            });
        }

        // Everything there is to do now.
        void turn() {
            if (Closed)
                return;
            take();
            send_unsent();
            expire();
            rearm();
        }

        void shut() {
            if (Closed)
                return;
            Closed = true;
            Timer.cancel();
            Replies.forget();
            Peer.forget();
            while (!Calls.empty())
                finish(Calls.begin(), ::asio::error::operation_aborted, Message{});
            ByTicket.clear();
            Unsent.clear();
            C.reset(); // removes the reply FIFO now
        }

        ::asio::any_io_executor Ex;
        std::size_t Max;
        std::optional<kwelsp::Client> C; // empty once shut

        ::asio::steady_timer Timer;
        detail::watched_fd Replies;
        detail::watched_fd Peer;
        std::unordered_map<std::uint64_t, call> Calls;
        std::unordered_map<Client::ticket, std::uint64_t> ByTicket;
        std::multimap<steady_clock::time_point, std::uint64_t> Deadlines;
        std::deque<std::uint64_t> Unsent;
        std::uint64_t NextId = 0;
        std::uint64_t TimerGeneration = 0;
        steady_clock::time_point TimerAt;
        bool TimerSet = false;
        bool ReplyWaiting = false;
        bool PeerWaiting = false;
        bool Closed = false;
    };

    std::shared_ptr<impl> Impl_;
};

/* A kwelsp::Service served by an Asio executor. */
class AsyncService {
public:
    /* Publishes Name and answers its requests with Handle, as
     * kwelsp::Service does; throws Error. */
    AsyncService(::asio::any_io_executor Ex, std::string Name, Service::Handler Handle,
                 ServiceOptions Options = {})
        : Impl_(
              std::make_shared<impl>(std::move(Ex), std::move(Name), std::move(Handle), std::move(Options))) {
        Impl_->arm();
    }
    AsyncService(const AsyncService &) = delete;
    AsyncService &operator=(const AsyncService &) = delete;
    ~AsyncService() { close(); }

    /* Stops serving and removes the name. Requests not yet taken are left
     * unanswered (their callers see errc::reader_gone). */
    void close() { Impl_->shut(); }
    bool is_open() const noexcept { return Impl_->S != nullptr; }

    /* The Service itself (its stats, deferred replies); null after close. */
    Service *service() noexcept { return Impl_->S.get(); }

private:
    struct impl : std::enable_shared_from_this<impl> {
        impl(::asio::any_io_executor E, std::string Name, Service::Handler Handle, ServiceOptions Options)
            : S(std::make_unique<Service>(Name, std::move(Handle), std::move(Options))), Ready(E), Timer(E) {
            if (!Ready.watch(S->native_handle()))
                kwelsp::detail::throw_on(kwelsp::detail::errno_code(errno), "kwelsp::asio::AsyncService",
                                         Name);
        }

        // Waits for work: the Service's descriptor, and while replies wait
        // for room in a client's pipe, a look every 50 ms (as run() does).
        void arm() {
            if (S == nullptr)
                return;
            const bool Queued = S->queued_now() != 0;
            // Readable already (work that came while we were busy): the
            // reactor's edge for it may be gone, so it is done now.
            pollfd P{S->native_handle(), POLLIN, 0};
            if (!Queued && ::poll(&P, 1, 0) > 0) {
                if (!Posted) {
                    Posted = true;
                    ::asio::post(Timer.get_executor(), [Self = shared_from_this()] {
                        Self->Posted = false;
                        Self->work();
                    });
                }
                return;
            }
            if (!Waiting) {
                Waiting = true;
                Ready.descriptor().async_wait(::asio::posix::stream_descriptor::wait_read,
                                              [Self = shared_from_this()](std::error_code Ec) {
                                                  Self->Waiting = false;
                                                  if (!Ec)
                                                      Self->work();
                                              });
            }
            if (Queued && !TimerSet) {
                TimerSet = true;
                Timer.expires_after(std::chrono::milliseconds(50));
                Timer.async_wait([Self = shared_from_this()](std::error_code Ec) {
                    Self->TimerSet = false;
                    if (!Ec)
                        Self->work();
                });
            }
        }

        void work() {
            if (S == nullptr)
                return;
            S->process_ready();
            arm();
        }

        void shut() {
            if (S == nullptr)
                return;
            Timer.cancel();
            Ready.forget();
            S.reset(); // removes the name
        }

        std::unique_ptr<Service> S;
        detail::watched_fd Ready;
        ::asio::steady_timer Timer;
        bool Waiting = false;
        bool TimerSet = false;
        bool Posted = false;
    };

    std::shared_ptr<impl> Impl_;
};

} // namespace asio
} // namespace kwelsp

#endif /* KWELSP_ASIO_HPP */
