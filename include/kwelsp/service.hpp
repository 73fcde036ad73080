/*
 * kwelsp/service.hpp - kwelsp::Service: answers requests of the request
 * convention (see kwelsp/request.hpp and docs/wire.md) with a handler, and
 * sends each reply to the FIFO the request names.
 *
 * The service publishes its name (exclusive; a stale FIFO replaced; see
 * kwelsp/fifo.hpp), takes requests with the batched Reader and hands each to
 * the handler, which returns the reply, or nothing and answers later through
 * the request's token (defer()). Frames that do not follow the convention go
 * to the raw handler when one is set, and are otherwise counted and dropped.
 *
 * Replies never block the service. Each reply FIFO is opened once and kept
 * in a bounded cache (least recently used evicted first). A reply that finds
 * no room in its client's pipe waits in that client's queue, which is
 * written as the pipe makes room; beyond max_queued replies a client's
 * further replies are dropped and counted. A client whose FIFO lost its
 * reader, or whose queue moved not at all for unread_after, is evicted with
 * what it had queued. So the memory held for replies is at most
 * max_clients * max_queued frames, whatever the clients do.
 *
 * The loop: run() and run_for() wait and work until stop(), which may be
 * called from a signal handler or another thread (it writes an eventfd).
 * A foreign loop (poll, epoll, Asio) instead waits on native_handle(), an
 * epoll descriptor that is readable whenever there is work, or on
 * descriptors(), and calls process_ready() when one is ready; process_ready
 * never waits.
 *
 * The name is watched: run() looks at least once a second whether the name
 * still names the FIFO the service reads. Once another process has renamed
 * it aside, removed it or put something else there, clients no longer reach
 * this service (they may reach whoever took the name), so run() ends with
 * errc::name_lost, for a supervisor to restart the service. A foreign loop
 * calls name_held() as often.
 *
 * A handler that throws gets its request answered with ReturnCode
 * LSP_ERROR_BAD_DATA and no payload (counted as failed_handlers), so a
 * malformed request costs its caller no timeout.
 *
 * Threads: one Service is used by one thread; only stop() may be called
 * from elsewhere.
 */
#ifndef KWELSP_SERVICE_HPP
#define KWELSP_SERVICE_HPP

#include <poll.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bytes.hpp"
#include "codec.hpp"
#include "error.hpp"
#include "fifo.hpp"
#include "frame.hpp"
#include "peer.hpp"
#include "request.hpp"
#include "stream.hpp"
#include "transport.hpp"
#include "wait.hpp"

namespace kwelsp {

/* A reply as a handler makes it: the header's opCode and ReturnCode go as
 * set (RemoteSequenceNumber is set to the request's number), then the
 * payload. */
struct Reply {
    Header header{};
    std::string payload;
};

/* Where a deferred reply goes: kept by the handler, answered later with
 * Service::reply. Copyable; outlives the request. */
struct ReplyToken {
    std::string reply_to;
    int32_t number = 0;
    uint32_t op = 0;
};

/* One request as the handler sees it, valid during the handler's call. */
class Request {
public:
    explicit Request(const rpc::RequestView &View) noexcept : View_(View) {}

    const Header &header() const noexcept { return View_.header; }
    int32_t number() const noexcept { return View_.number(); }
    uint32_t op() const noexcept { return View_.header.opCode; }
    /* The reply FIFO's name. */
    std::string_view reply_to() const noexcept { return View_.reply_to; }
    /* The caller's fields, after the reply name. */
    bytes_view payload() const noexcept { return View_.payload; }

    /* The caller's fields under a KWELSP_FORMAT; throws Error when they do
     * not match (the service then answers LSP_ERROR_BAD_DATA). */
    template <typename F, std::enable_if_t<detail::is_format_v<F>, int> = 0>
    detail::format_tuple_t<F> decode(F Format) const {
        return kwelsp::decode(Format, View_.payload);
    }

    /* A reply to this request: the request's opCode, ReturnCode as given. */
    Reply reply(bytes_view Payload = {}, int32_t ReturnCode = 0) const {
        Reply R;
        R.header = rpc::reply_header(number(), op(), ReturnCode);
        R.payload.assign(Payload.as_chars());
        return R;
    }
    /* The same, its fields under a KWELSP_FORMAT. */
    template <typename F, typename... Ts, std::enable_if_t<detail::is_format_v<F>, int> = 0>
    Reply reply(F Format, const Ts &...Values) const {
        Reply R;
        R.header = rpc::reply_header(number(), op(), 0);
        R.payload = encode(Format, Values...);
        return R;
    }

    /* The token to answer this request later (the handler then returns
     * nothing). */
    ReplyToken defer() const { return ReplyToken{std::string(View_.reply_to), number(), op()}; }

private:
    const rpc::RequestView &View_;
};

/* What a Service has done, for its logs and its tests. */
struct ServiceStats {
    std::uint64_t requests = 0;        // frames taken off the service's FIFO
    std::uint64_t replies = 0;         // replies written whole to their FIFO
    std::uint64_t queued = 0;          // replies that had to wait for room
    std::uint64_t dropped = 0;         // replies lost: queue full, evicted, too large
    std::uint64_t unreachable = 0;     // replies whose FIFO was missing or unread
    std::uint64_t evicted = 0;         // clients evicted: gone, unread, or least recently used
    std::uint64_t malformed = 0;       // frames outside the convention, with no raw handler
    std::uint64_t failed_handlers = 0; // handler calls that threw
    std::uint64_t broken_streams = 0;  // times the request FIFO lost its framing
};

struct ServiceOptions {
    mode_t mode = fifo::default_mode;             // of the published FIFO
    std::size_t max_clients = 64;                 // reply FIFOs kept open
    std::size_t max_queued = 16;                  // replies waiting per client
    std::chrono::milliseconds unread_after{2000}; // a stuck queue's client is evicted
};

class Service {
public:
    /* Returns the reply, or nothing (deferred with defer(), or no reply). */
    using Handler = std::function<std::optional<Reply>(const Request &)>;
    /* Gets each frame that does not follow the convention. */
    using RawHandler = std::function<void(const FrameView &)>;

    /* Publishes Name and answers its requests with Handle. Throws Error
     * (errc::name_in_use while another service reads Name, ...). */
    Service(const std::string &Name, Handler Handle, ServiceOptions Options = {}) {
        std::error_code Ec;
        init(Name, std::move(Handle), std::move(Options), Ec);
        detail::throw_on(Ec, "kwelsp::Service", Name);
    }
    Service(const std::string &Name, Handler Handle, ServiceOptions Options, std::error_code &Ec) {
        init(Name, std::move(Handle), std::move(Options), Ec);
    }
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;
    Service(Service &&) = delete;
    Service &operator=(Service &&) = delete;
    ~Service() {
        if (Wake_ >= 0)
            ::close(Wake_);
        if (Epoll_ >= 0)
            ::close(Epoll_);
    }

    void on_raw(RawHandler Raw) { Raw_ = std::move(Raw); }

    /* Sends a deferred reply. Never waits: it is written, queued or dropped
     * (counted) as any reply. */
    void reply(const ReplyToken &To, Reply R) {
        R.header.RemoteSequenceNumber = To.number;
        deliver(To.reply_to, R);
    }

    /* Works until stop(). Throws Error with errc::name_lost when the name
     * stops naming the service's FIFO (see name_held()). */
    void run() { run_until(steady_clock::time_point::max()); }
    void run(std::error_code &Ec) { run_until(steady_clock::time_point::max(), Ec); }
    /* Works until stop() or Timeout has passed. */
    template <typename Rep, typename Period> void run_for(const std::chrono::duration<Rep, Period> &Timeout) {
        run_until(detail::deadline_after(Timeout));
    }
    template <typename Rep, typename Period>
    void run_for(const std::chrono::duration<Rep, Period> &Timeout, std::error_code &Ec) {
        run_until(detail::deadline_after(Timeout), Ec);
    }
    void run_until(steady_clock::time_point Until) {
        std::error_code Ec;
        run_until(Until, Ec);
        detail::throw_on(Ec, "kwelsp::Service::run", name());
    }
    void run_until(steady_clock::time_point Until, std::error_code &Ec) {
        Ec.clear();
        steady_clock::time_point NextLook = steady_clock::now();
        while (!Stop_.load(std::memory_order_relaxed)) {
            const steady_clock::time_point Now = steady_clock::now();
            if (Now >= NextLook) {
                if (!name_held()) {
                    Ec = make_error_code(errc::name_lost);
                    break;
                }
                NextLook = Now + name_look_interval;
            }
            if (Until != steady_clock::time_point::max() && Now >= Until)
                break;
            int Timeout = Clients_.empty() || Queues_ == 0 ? -1 : queue_check_ms;
            const steady_clock::time_point Wake = Until < NextLook ? Until : NextLook;
            const int Left = detail::poll_ms(Wake);
            if (Timeout < 0 || Left < Timeout)
                Timeout = Left;
            epoll_event Events[8];
            const int N = ::epoll_wait(Epoll_, Events, 8, Timeout);
            if (N < 0 && errno != EINTR)
                break;
            process_ready();
        }
        Stop_.store(false, std::memory_order_relaxed);
    }

    /* Whether the name still names the FIFO this service reads (same
     * device and inode, not following a link). False once another process
     * renamed the FIFO aside, removed it or put something else at the
     * name: run() then ends with errc::name_lost; a foreign loop looks at
     * least once a second and does the same. */
    bool name_held() const noexcept {
        struct stat Mine, Now;
        return Requests_.is_open() && ::fstat(Requests_.native_handle(), &Mine) == 0 &&
               ::lstat(Requests_.name().c_str(), &Now) == 0 && Mine.st_dev == Now.st_dev &&
               Mine.st_ino == Now.st_ino;
    }

    /* Ends run() soon; async-signal-safe (an atomic store and a write). */
    void stop() noexcept {
        Stop_.store(true, std::memory_order_relaxed);
        const uint64_t One = 1;
        const int Saved = errno;
        [[maybe_unused]] const ssize_t N = ::write(Wake_, &One, sizeof One);
        errno = Saved;
    }

    /* For a foreign loop: readable whenever process_ready has work. */
    int native_handle() const noexcept { return Epoll_; }
    /* For a poll loop: the request FIFO (POLLIN) and the reply FIFOs whose
     * queues wait for room (POLLOUT). Changes after process_ready. */
    std::vector<pollfd> descriptors() const {
        std::vector<pollfd> Out;
        Out.push_back(pollfd{Requests_.native_handle(), POLLIN, 0});
        for (const Entry &E : Clients_)
            if (!E.queue.empty())
                Out.push_back(pollfd{E.peer.native_handle(), POLLOUT, 0});
        return Out;
    }

    /* Does everything there is to do now, without waiting: takes and
     * answers every request there is, writes queued replies that fit,
     * evicts gone and unread clients. */
    void process_ready() {
        uint64_t Count;
        while (::read(Wake_, &Count, sizeof Count) > 0) {
        }
        std::error_code Ec;
        Reader_.drain([this](const FrameView &F) { handle(F); }, Ec);
        if (Ec == errc::broken_stream)
            resynchronise();
        flush_queues();
    }

    const ServiceStats &stats() const noexcept { return Stats_; }
    const std::string &name() const noexcept { return Requests_.name(); }
    /* Reply FIFOs open now, and replies queued now over all of them. */
    std::size_t clients() const noexcept { return Clients_.size(); }
    std::size_t queued_now() const noexcept {
        std::size_t N = 0;
        for (const Entry &E : Clients_)
            N += E.queue.size();
        return N;
    }

private:
    static constexpr int queue_check_ms = 50;
    // How often run() looks at the name: twice a second, so a lost name is
    // reported within a second.
    static constexpr std::chrono::milliseconds name_look_interval{500};

    struct Entry {
        std::string name;
        Peer peer;
        std::deque<std::string> queue;  // whole frames, header and payload
        steady_clock::time_point moved; // the queue's last progress
    };

    void init(const std::string &Name, Handler Handle, ServiceOptions Options, std::error_code &Ec) {
        Ec.clear();
        Handler_ = std::move(Handle);
        Options_ = std::move(Options);
        if (Options_.max_clients == 0)
            Options_.max_clients = 1;
        Wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        Epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (Wake_ < 0 || Epoll_ < 0) {
            Ec = detail::errno_code(errno);
            return;
        }
        Requests_ = Transport::publish(Name, Options_.mode, Ec);
        if (Ec)
            return;
        Reader_ = Reader(Requests_.native_handle());
        watch(Wake_, EPOLLIN);
        watch(Requests_.native_handle(), EPOLLIN);
    }

    void watch(int Fd, uint32_t Events) noexcept {
        epoll_event E{};
        E.events = Events;
        E.data.fd = Fd;
        ::epoll_ctl(Epoll_, EPOLL_CTL_ADD, Fd, &E);
    }
    void unwatch(int Fd) noexcept { ::epoll_ctl(Epoll_, EPOLL_CTL_DEL, Fd, nullptr); }

    void handle(const FrameView &F) {
        ++Stats_.requests;
        rpc::RequestView View;
        if (!rpc::parse_request(F, View)) {
            if (Raw_)
                Raw_(F);
            else
                ++Stats_.malformed;
            return;
        }
        std::optional<Reply> Out;
        try {
            Out = Handler_(Request(View));
        } catch (...) {
            ++Stats_.failed_handlers;
            Out = Reply{rpc::reply_header(View.number(), View.header.opCode, LSP_ERROR_BAD_DATA), {}};
        }
        if (!Out)
            return;
        Out->header.RemoteSequenceNumber = View.number();
        deliver(View.reply_to, *Out);
    }

    // The cache entry of the reply FIFO Name, opened when missing (the
    // least recently used entry evicted to make room; Opened says so); null
    // when it cannot be opened.
    Entry *entry_for(std::string_view Name, bool &Opened) {
        for (auto It = Clients_.begin(); It != Clients_.end(); ++It) {
            if (It->name != Name)
                continue;
            if (It != Clients_.begin())
                Clients_.splice(Clients_.begin(), Clients_, It);
            return &Clients_.front();
        }
        std::error_code Ec;
        Peer P(std::string(Name), Ec);
        if (Ec)
            return nullptr;
        Opened = true;
        if (Clients_.size() >= Options_.max_clients)
            evict(std::prev(Clients_.end()));
        Clients_.push_front(Entry{std::string(Name), std::move(P), {}, steady_clock::now()});
        return &Clients_.front();
    }

    void evict(std::list<Entry>::iterator It) {
        ++Stats_.evicted;
        Stats_.dropped += It->queue.size();
        if (!It->queue.empty()) {
            unwatch(It->peer.native_handle());
            --Queues_;
        }
        Clients_.erase(It);
    }

    void deliver(std::string_view To, Reply &R) {
        if (R.payload.size() > max_payload) {
            // Its caller gets the failure rather than nothing.
            ++Stats_.dropped;
            R.header.ReturnCode = LSP_ERROR_BAD_DATA;
            R.payload.clear();
        }
        Entry *E = nullptr;
        Header H;
        // Twice at most: a FIFO kept open whose reader went away may have a
        // new one under the same name (a client's id used again), opened
        // afresh on the second pass.
        for (int Pass = 0; Pass < 2; ++Pass) {
            bool Fresh = false;
            E = entry_for(To, Fresh);
            if (E == nullptr) {
                ++Stats_.unreachable;
                return;
            }
            if (!E->queue.empty())
                break;
            H = frame::header_for(R.header, E->peer.native_handle(), R.payload.size());
            std::error_code Ec;
            frame::write_whole_until(E->peer.native_handle(), H, R.payload, steady_clock::time_point::min(),
                                     Ec);
            if (!Ec) {
                ++Stats_.replies;
                return;
            }
            if (Ec == errc::pipe_full)
                break;
            evict(iterator_of(E));
            if (Fresh || Ec != errc::reader_gone) {
                ++Stats_.unreachable;
                return;
            }
        }
        H = frame::header_for(R.header, E->peer.native_handle(), R.payload.size());
        if (E->queue.size() >= Options_.max_queued) {
            ++Stats_.dropped;
            return;
        }
        std::string Frame(reinterpret_cast<const char *>(&H), header_size);
        Frame += R.payload;
        if (E->queue.empty()) {
            E->moved = steady_clock::now();
            watch(E->peer.native_handle(), EPOLLOUT);
            ++Queues_;
        }
        E->queue.push_back(std::move(Frame));
        ++Stats_.queued;
    }

    std::list<Entry>::iterator iterator_of(Entry *E) {
        for (auto It = Clients_.begin(); It != Clients_.end(); ++It)
            if (&*It == E)
                return It;
        return Clients_.end();
    }

    // Writes what fits of every queue; evicts the clients that are gone or
    // have not read for unread_after.
    void flush_queues() {
        if (Queues_ == 0)
            return;
        const steady_clock::time_point Now = steady_clock::now();
        for (auto It = Clients_.begin(); It != Clients_.end();) {
            Entry &E = *It;
            auto Next = std::next(It);
            if (E.queue.empty()) {
                It = Next;
                continue;
            }
            std::error_code Ec;
            while (!E.queue.empty()) {
                frame::write_whole_until(E.peer.native_handle(), bytes_view(E.queue.front()),
                                         steady_clock::time_point::min(), Ec);
                if (Ec)
                    break;
                E.queue.pop_front();
                E.moved = Now;
                ++Stats_.replies;
            }
            if (E.queue.empty()) {
                unwatch(E.peer.native_handle());
                --Queues_;
            } else if (Ec != errc::pipe_full || Now - E.moved >= Options_.unread_after) {
                evict(It);
            }
            It = Next;
        }
    }

    // A frame announced more than a payload may hold: the bytes in the
    // pipe are no frames we can find the start of. Drop what is there and
    // start afresh with the next write.
    void resynchronise() {
        ++Stats_.broken_streams;
        Reader_ = Reader(Requests_.native_handle());
        char Sink[4096];
        while (::read(Requests_.native_handle(), Sink, sizeof Sink) > 0) {
        }
    }

    Handler Handler_;
    RawHandler Raw_;
    ServiceOptions Options_;
    Transport Requests_;
    Reader Reader_{-1};
    std::list<Entry> Clients_;
    std::size_t Queues_ = 0; // entries with a non-empty queue
    ServiceStats Stats_;
    int Wake_ = -1;
    int Epoll_ = -1;
    std::atomic<bool> Stop_{false};
};

} // namespace kwelsp

#endif /* KWELSP_SERVICE_HPP */
