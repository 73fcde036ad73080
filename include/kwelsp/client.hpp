/*
 * kwelsp/client.hpp - kwelsp::Client: a request and its reply as one call,
 * over the request convention every service of this project speaks.
 *
 * The request convention, the reply FIFO's name and directory and the
 * request numbers are kwelsp/request.hpp's: a Client owns a private reply
 * FIFO, named with 128 random bits, in a directory of its user's own (or,
 * when that is not safe to use, a fresh private one that goes with the
 * Client); its first request number is random, and later ones count on.
 * Reply FIFOs left by killed processes are removed when the next Client
 * starts. The destructor removes the FIFO, only in the process that made it
 * (a forked child's exit leaves it).
 *
 * The service's FIFO is opened only when it belongs to the caller, to root
 * or to the owner of its directory (errc::foreign_owner otherwise), or to
 * the user named by ClientOptions::service_owner when that is set.
 *
 * A call waits for the service to appear and read its name, up to the
 * call's deadline. While it waits for the reply it watches the service's
 * FIFO as well: when the service's reader goes away (the service died;
 * POLLERR on the Peer), every pending request fails at once with
 * errc::reader_gone rather than waiting out its time, and the next call
 * opens the name again. With resend_after_restart, a request still
 * unanswered when the service went away is sent once more to the
 * restarted service, under its own deadline and with its number kept (at
 * least once, where the default is at most once).
 *
 * Several requests may be in flight (send_request, then try_reply or
 * wait_reply); replies are matched by number through a hash map, so no
 * call's cost grows with the number pending. A reply whose request timed
 * out or was collected already is dropped and counted (late_replies()).
 * At most ClientOptions::max_pending requests are held (every way of
 * sending refuses more with errc::too_many_pending).
 *
 * In a one-thread loop (poll, epoll, Asio) nothing need wait:
 * try_send_request writes a request or fails at once (errc::no_listener,
 * errc::pipe_full), and take_reply hands out whichever reply has come,
 * reading the reply FIFO itself, when native_handle() is readable.
 *
 * Threads: a Client is used by one thread at a time (a thread blocked in
 * call holds it). A call made while another thread is inside one fails at
 * once with errc::concurrent_use; it does not wait for the other.
 */
#ifndef KWELSP_CLIENT_HPP
#define KWELSP_CLIENT_HPP

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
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

/* ======================================================================== */
/* Client                                                                   */
/* ======================================================================== */

/* How a Client behaves; the defaults suit most callers. */
struct ClientOptions {
    /* Where the reply FIFO goes; empty: rpc::ReplyDirectory::choose(). A
     * directory given here is used as it is (it must exist). */
    std::string reply_directory;
    /* The user the service's FIFO must belong to; unset: the caller, root
     * or the owner of the FIFO's directory (see fifo::open_writer). */
    std::optional<uid_t> service_owner;
    /* Send a request still unanswered when the service went away once more
     * to the restarted service (at least once). Off: such a request fails
     * with errc::reader_gone (at most once). */
    bool resend_after_restart = false;
    /* Requests the Client holds at most, sent and not yet collected: a send
     * beyond it fails with errc::too_many_pending (every way of sending).
     * At least 1. */
    std::size_t max_pending = 4096;
};

namespace detail {

// Marks an object as being inside a call, so that a second thread calling
// at the same time is refused instead of racing on the object's state. A
// moved or copied flag starts free: only a call in progress holds it.
class busy_flag {
public:
    busy_flag() noexcept = default;
    busy_flag(const busy_flag &) noexcept {}
    busy_flag &operator=(const busy_flag &) noexcept { return *this; }

    // True when this call now holds the flag.
    bool enter() noexcept { return !Busy_.exchange(true, std::memory_order_acquire); }
    void leave() noexcept { Busy_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> Busy_{false};
};

// Holds a busy_flag for one call; held() is false (and Ec set to
// errc::concurrent_use) when another thread holds it.
class busy_guard {
public:
    busy_guard(busy_flag &Flag, std::error_code &Ec) noexcept : Flag_(Flag), Held_(Flag.enter()) {
        if (!Held_)
            Ec = make_error_code(errc::concurrent_use);
    }
    ~busy_guard() {
        if (Held_)
            Flag_.leave();
    }
    busy_guard(const busy_guard &) = delete;
    busy_guard &operator=(const busy_guard &) = delete;
    bool held() const noexcept { return Held_; }

private:
    busy_flag &Flag_;
    bool Held_;
};

} // namespace detail

class Client {
public:
    /* A request number, as send_request hands it out. */
    using ticket = int32_t;

    /* Makes the reply FIFO (removing stale ones of dead processes first)
     * for calls to the service at Service. The service need not be there
     * yet: each call waits for it. Throws Error. */
    explicit Client(std::string Service, ClientOptions Options = {}) {
        std::error_code Ec;
        init(std::move(Service), std::move(Options), Ec);
        detail::throw_on(Ec, "kwelsp::Client", Service_);
    }
    Client(std::string Service, ClientOptions Options, std::error_code &Ec) {
        init(std::move(Service), std::move(Options), Ec);
    }

    Client(Client &&) = default;
    Client &operator=(Client &&) = default;
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    ~Client() = default; // the Transport removes the reply FIFO

    /* One request and its reply, waiting up to Timeout for all of it (the
     * service to appear, room in its pipe, the reply). Head's opCode and
     * ReturnCode go as given; LocalSequenceNumber is set to the request's
     * number. Errors: errc::timed_out; errc::reader_gone (the service went
     * away with the request taken or unsent); errc::payload_too_large (the
     * reply name and Payload exceed 16384 bytes); errc::too_many_pending;
     * ENOENT at once when the service's directory does not exist (the
     * throwing form names the directory); errors of the open
     * (errc::not_a_fifo, EACCES, ...); errc::concurrent_use when another
     * thread is inside a call on this Client. */
    template <typename Rep, typename Period>
    Message call(const Header &Head, bytes_view Payload, const std::chrono::duration<Rep, Period> &Timeout) {
        std::error_code Ec;
        std::optional<Message> M = call_until(Head, Payload, detail::deadline_after(Timeout), Ec);
        throw_on(Ec, "kwelsp::Client::call");
        return std::move(*M);
    }
    template <typename Rep, typename Period>
    std::optional<Message> call(const Header &Head, bytes_view Payload,
                                const std::chrono::duration<Rep, Period> &Timeout, std::error_code &Ec) {
        return call_until(Head, Payload, detail::deadline_after(Timeout), Ec);
    }
    std::optional<Message> call_until(const Header &Head, bytes_view Payload,
                                      steady_clock::time_point Deadline, std::error_code &Ec) {
        Ec.clear();
        const detail::busy_guard Guard(Busy_, Ec);
        if (!Guard.held())
            return std::nullopt;
        const ticket T = send_locked(Head, Payload, Deadline, Ec);
        if (Ec)
            return std::nullopt;
        return wait_locked(T, Deadline, Ec);
    }

    /* The typed call: the request's fields under Format, the reply's decoded
     * under ReplyFormat into a tuple of their types:
     *
     *     auto [Sum] = client.call(KWELSP_FORMAT("%L%L"), KWELSP_FORMAT("%L"),
     *                              std::chrono::seconds(1), 2, 3);
     *
     * Both formats are checked while compiling. A reply that does not decode
     * is errc::field_missing; a reply whose ReturnCode is below zero is that
     * library result code (library_error(ReturnCode)). Head (opCode) is
     * optional. */
    template <typename F, typename RF, typename Rep, typename Period, typename... Ts,
              std::enable_if_t<detail::is_format_v<F> && detail::is_format_v<RF>, int> = 0>
    detail::format_tuple_t<RF> call(F Format, RF ReplyFormat,
                                    const std::chrono::duration<Rep, Period> &Timeout, const Ts &...Values) {
        return call(Header{}, Format, ReplyFormat, Timeout, Values...);
    }
    template <typename F, typename RF, typename Rep, typename Period, typename... Ts,
              std::enable_if_t<detail::is_format_v<F> && detail::is_format_v<RF>, int> = 0>
    detail::format_tuple_t<RF> call(const Header &Head, F Format, RF ReplyFormat,
                                    const std::chrono::duration<Rep, Period> &Timeout, const Ts &...Values) {
        std::error_code Ec;
        detail::format_tuple_t<RF> Out = call(Ec, Head, Format, ReplyFormat, Timeout, Values...);
        throw_on(Ec, "kwelsp::Client::call");
        return Out;
    }
    template <typename F, typename RF, typename Rep, typename Period, typename... Ts,
              std::enable_if_t<detail::is_format_v<F> && detail::is_format_v<RF>, int> = 0>
    detail::format_tuple_t<RF> call(std::error_code &Ec, F Format, RF ReplyFormat,
                                    const std::chrono::duration<Rep, Period> &Timeout, const Ts &...Values) {
        return call(Ec, Header{}, Format, ReplyFormat, Timeout, Values...);
    }
    template <typename F, typename RF, typename Rep, typename Period, typename... Ts,
              std::enable_if_t<detail::is_format_v<F> && detail::is_format_v<RF>, int> = 0>
    detail::format_tuple_t<RF> call(std::error_code &Ec, const Header &Head, F Format, RF ReplyFormat,
                                    const std::chrono::duration<Rep, Period> &Timeout, const Ts &...Values) {
        const std::string Payload = encode(Ec, Format, Values...);
        if (Ec)
            return {};
        std::optional<Message> M = call_until(Head, Payload, detail::deadline_after(Timeout), Ec);
        if (!M)
            return {};
        if (M->header.ReturnCode < 0) {
            Ec = library_error(M->header.ReturnCode);
            return {};
        }
        return decode(ReplyFormat, M->payload, Ec);
    }

    /* Sends a request without waiting for its reply: its number, to collect
     * the reply with try_reply, wait_reply or take_reply. Waits up to
     * Timeout for the service and for room in its pipe; the reply is then
     * due within the same time, counted from now. Errors as call's; nothing
     * is pending after one. */
    template <typename Rep, typename Period>
    ticket send_request(const Header &Head, bytes_view Payload,
                        const std::chrono::duration<Rep, Period> &Timeout) {
        std::error_code Ec;
        const ticket T = send_request_until(Head, Payload, detail::deadline_after(Timeout), Ec);
        throw_on(Ec, "kwelsp::Client::send_request");
        return T;
    }
    template <typename Rep, typename Period>
    ticket send_request(const Header &Head, bytes_view Payload,
                        const std::chrono::duration<Rep, Period> &Timeout, std::error_code &Ec) {
        return send_request_until(Head, Payload, detail::deadline_after(Timeout), Ec);
    }
    ticket send_request_until(const Header &Head, bytes_view Payload, steady_clock::time_point Deadline,
                              std::error_code &Ec) {
        Ec.clear();
        const detail::busy_guard Guard(Busy_, Ec);
        if (!Guard.held())
            return 0;
        return send_locked(Head, Payload, Deadline, Ec);
    }

    /* Sends a request without waiting at all, for a loop that must never
     * stall: the request's number, or empty with Ec set and nothing
     * written: errc::no_listener (nobody reads the service's name, or it
     * does not exist yet), errc::pipe_full (no room for the whole request
     * now), errc::too_many_pending, errc::reader_gone (the service went
     * away just now), ENOENT (its directory does not exist), the other
     * errors of call. The request has no deadline of its own: its reply
     * comes out of take_reply (or try_reply); cancel() forgets it. */
    std::optional<ticket> try_send_request(const Header &Head, bytes_view Payload,
                                           std::error_code &Ec) noexcept {
        Ec.clear();
        const detail::busy_guard Guard(Busy_, Ec);
        if (!Guard.held())
            return std::nullopt;
        try {
            const ticket T = send_locked(Head, Payload, steady_clock::time_point::max(), Ec, false);
            if (Ec)
                return std::nullopt;
            return T;
        } catch (...) { // std::bad_alloc: nothing else is thrown there
            Ec = std::make_error_code(std::errc::not_enough_memory);
            return std::nullopt;
        }
    }

    /* Takes one reply that has come for any pending request, reading the
     * reply FIFO without waiting: its request's number and the reply, or
     * empty with Ec clear when none has come. A request that failed (its
     * service went away with it: errc::reader_gone) comes out as its number
     * with an empty Message and the failure in Ec. Either way the request
     * is then forgotten. A request sent with a deadline (send_request)
     * whose deadline has passed without a reply comes out the same way,
     * with errc::timed_out, after every reply that has come. The cost of a
     * call does not grow with the number of requests pending (a time out
     * costs a heap's logarithm). For a poll loop: call it while it gives a
     * reply each time native_handle() is readable (POLLIN), and at the
     * deadlines of such requests. */
    std::optional<std::pair<ticket, Message>> take_reply(std::error_code &Ec) {
        Ec.clear();
        const detail::busy_guard Guard(Busy_, Ec);
        if (!Guard.held())
            return std::nullopt;
        std::optional<std::pair<ticket, Message>> Out = next_ready(Ec);
        if (Out || Ec)
            return Out;
        pump(true, Ec);
        if (Ec)
            return std::nullopt;
        Out = next_ready(Ec);
        if (Out || Ec)
            return Out;
        return next_expired(Ec);
    }

    /* The reply to request T if it has come, without waiting: empty with Ec
     * clear while it is due; empty with Ec set when the request failed
     * (errc::timed_out, errc::reader_gone), and then it is forgotten, as it
     * is once its reply is handed out. */
    std::optional<Message> try_reply(ticket T, std::error_code &Ec) {
        return wait_reply_until(T, steady_clock::time_point::min(), Ec);
    }
    std::optional<Message> try_reply(ticket T) {
        std::error_code Ec;
        std::optional<Message> M = try_reply(T, Ec);
        throw_on(Ec, "kwelsp::Client::try_reply");
        return M;
    }

    /* Waits for the reply to request T until its own deadline (given when
     * it was sent) or Timeout, whichever comes first; empty when Timeout
     * ran out first (Ec clear: the request stays due; the throwing form
     * throws errc::timed_out then, and the request stays due too). */
    template <typename Rep, typename Period>
    std::optional<Message> wait_reply(ticket T, const std::chrono::duration<Rep, Period> &Timeout,
                                      std::error_code &Ec) {
        return wait_reply_until(T, detail::deadline_after(Timeout), Ec);
    }
    template <typename Rep, typename Period>
    Message wait_reply(ticket T, const std::chrono::duration<Rep, Period> &Timeout) {
        std::error_code Ec;
        std::optional<Message> M = wait_reply_until(T, detail::deadline_after(Timeout), Ec);
        if (!M && !Ec)
            Ec = make_error_code(errc::timed_out);
        throw_on(Ec, "kwelsp::Client::wait_reply");
        return std::move(*M);
    }
    std::optional<Message> wait_reply_until(ticket T, steady_clock::time_point Until, std::error_code &Ec) {
        Ec.clear();
        const detail::busy_guard Guard(Busy_, Ec);
        if (!Guard.held())
            return std::nullopt;
        return wait_locked(T, Until, Ec);
    }

    /* Forgets request T: a reply that comes for it later is dropped and
     * counted as late. Nothing happens while another thread is inside a
     * call on this Client. */
    void cancel(ticket T) noexcept {
        std::error_code Ec;
        const detail::busy_guard Guard(Busy_, Ec);
        if (!Guard.held())
            return;
        const auto It = Pending_.find(T);
        if (It != Pending_.end())
            forget(It);
    }

    /* Requests sent and not yet collected. */
    std::size_t pending() const noexcept { return Pending_.size(); }
    /* Replies dropped because their request had timed out, was cancelled,
     * or had been answered already. */
    std::uint64_t late_replies() const noexcept { return Late_; }
    /* Requests sent again to a restarted service. */
    std::uint64_t resent() const noexcept { return Resent_; }
    /* The reply FIFO's name, as requests carry it. */
    const std::string &reply_name() const noexcept { return Replies_.name(); }
    /* The service's name. */
    const std::string &service() const noexcept { return Service_; }
    /* The reply FIFO's read descriptor, the same for the Client's whole
     * life, for a poll loop: POLLIN when a reply is waiting (then call
     * take_reply, or try_reply). */
    int native_handle() const noexcept { return Replies_.native_handle(); }
    /* The descriptor of the service's FIFO (-1 while not open): POLLERR
     * when the service went away. */
    int service_handle() const noexcept { return Peer_.native_handle(); }

private:
    enum class state { due, replied, failed, resend };
    struct Pending {
        steady_clock::time_point deadline;
        Header head{};
        std::string request; // the framed payload, kept to send again
        state st = state::due;
        std::optional<Message> reply;
        std::error_code failure;
        bool resent = false;
    };
    using pending_map = std::unordered_map<ticket, Pending>;

    void init(std::string Service, ClientOptions Options, std::error_code &Ec) {
        Ec.clear();
        Service_ = std::move(Service);
        Options_ = std::move(Options);
        if (Options_.max_pending == 0) {
            Ec = std::make_error_code(std::errc::invalid_argument);
            return;
        }
        Numbers_ = rpc::RequestNumbers::random(Ec);
        if (Ec)
            return;
        Dir_ = Options_.reply_directory.empty() ? rpc::ReplyDirectory::choose(Ec)
                                                : rpc::ReplyDirectory::given(Options_.reply_directory);
        if (Ec)
            return;
        rpc::detail::remove_stale_replies(Dir_.path());
        const std::string ReplyName = rpc::reply_name_in(Dir_.path(), Ec);
        if (Ec)
            return;
        Replies_ = Transport::publish(ReplyName, Ec);
        if (Ec)
            return;
        Reader_ = Reader(Replies_.native_handle());
    }

    ticket next_ticket() noexcept { return Numbers_.take(); }

    // The throwing forms: a service directory that does not exist is named
    // as the path that is missing.
    void throw_on(const std::error_code &Ec, const char *What) const {
        if (Ec == std::errc::no_such_file_or_directory && !MissingDirectory_.empty())
            detail::throw_on(Ec, What, MissingDirectory_ + " (the directory of " + Service_ + ")");
        detail::throw_on(Ec, What, Service_);
    }

    // One request sent: waiting up to Deadline for the service and for
    // room, or, without Wait, not waiting at all (the request then has no
    // deadline of its own: Deadline is time_point::max()).
    ticket send_locked(const Header &Head, bytes_view Payload, steady_clock::time_point Deadline,
                       std::error_code &Ec, bool Wait = true) {
        if (Pending_.size() >= Options_.max_pending) {
            Ec = make_error_code(errc::too_many_pending);
            return 0;
        }
        const steady_clock::time_point SendBy = Wait ? Deadline : steady_clock::time_point::min();
        const ticket T = next_ticket();
        Pending P;
        P.deadline = Deadline;
        P.head = Head;
        P.head.LocalSequenceNumber = T;
        if (!frame_request(P.head, Payload, Ec))
            return 0;
        if (Options_.resend_after_restart)
            P.request = Scratch_;
        if (!connect(SendBy, Ec))
            return 0;
        Peer_.send_until(P.head, Scratch_, SendBy, Ec);
        if (Ec == errc::reader_gone) {
            // The service went away since the last request; nothing of this
            // one was written, so it goes to the name opened again (a
            // restarted service, or one waited for up to Deadline).
            lost_service(Ec);
            if (Ec || !connect(SendBy, Ec))
                return 0;
            Peer_.send_until(P.head, Scratch_, SendBy, Ec);
        }
        if (Ec) {
            if (Ec == errc::reader_gone)
                Peer_.close();
            return 0;
        }
        if (Deadline != steady_clock::time_point::max() && Deadline != steady_clock::time_point::min())
            watch_deadline(T, Deadline);
        Pending_.insert_or_assign(T, std::move(P));
        return T;
    }

    std::optional<Message> wait_locked(ticket T, steady_clock::time_point Until, std::error_code &Ec) {
        auto It = Pending_.find(T);
        if (It == Pending_.end()) {
            Ec = std::make_error_code(std::errc::invalid_argument);
            return std::nullopt;
        }
        // A wait looks at the pipes after poll says there is something; a
        // look without waiting (try_reply) looks at once.
        bool Look = Until == steady_clock::time_point::min();
        bool PeerError = Look;
        for (;;) {
            if (Look) {
                pump(PeerError, Ec);
                if (Ec)
                    return std::nullopt;
                It = Pending_.find(T); // the map may have grown meanwhile
            }
            Pending &P = It->second;
            if (P.st == state::replied) {
                std::optional<Message> M = std::move(P.reply);
                forget(It);
                return M;
            }
            if (P.st == state::failed) {
                Ec = P.failure;
                forget(It);
                return std::nullopt;
            }
            const steady_clock::time_point Now = steady_clock::now();
            if (Now >= P.deadline) {
                if (!Look) {
                    // Called at or after the deadline: one look at what came
                    // before giving up.
                    Look = PeerError = true;
                    continue;
                }
                forget(It);
                Ec = make_error_code(errc::timed_out);
                return std::nullopt;
            }
            if (Until == steady_clock::time_point::min() || Now >= Until)
                return std::nullopt;
            if (!wait_events(P.deadline < Until ? P.deadline : Until, PeerError, Ec))
                return std::nullopt;
            Look = true;
        }
    }

    // The request's payload in Scratch_: the reply name as a %S field, then
    // the caller's fields.
    bool frame_request(Header &, bytes_view Payload, std::error_code &Ec) {
        const std::string &Name = Replies_.name();
        if (Name.size() + 1 + Payload.size() > max_payload) {
            Ec = make_error_code(errc::payload_too_large);
            return false;
        }
        Scratch_.assign(Name.c_str(), Name.size() + 1);
        Scratch_.append(Payload.as_chars().data(), Payload.size());
        return true;
    }

    // An open Peer on the service, opened (again) when there is none or its
    // reader went away, waiting for the service up to Deadline.
    // (A Peer whose reader went away is found out by the send, which then
    // writes nothing: no look before every request.)
    bool connect(steady_clock::time_point Deadline, std::error_code &Ec) {
        if (Peer_.is_open())
            return true;
        if (!Replies_.is_open()) {
            Ec = library_error(LSP_ERROR_INVALID_HANDLE);
            return false;
        }
        // A service may start after its client, but not in a directory
        // that is not there: waiting for it would only end in a time out.
        MissingDirectory_ = missing_directory_of(Service_);
        if (!MissingDirectory_.empty()) {
            Ec = detail::errno_code(ENOENT);
            return false;
        }
        Peer_ = Peer::open_until(Service_, Deadline, Options_.service_owner, Ec);
        if (Ec == std::errc::no_such_file_or_directory || Ec == errc::no_listener)
            Ec = make_error_code(Deadline == steady_clock::time_point::min() ? errc::no_listener
                                                                             : errc::timed_out);
        return !Ec;
    }

    // The directory part of Name when it does not exist; empty otherwise
    // (it exists, or something else is wrong with it, which the open
    // reports).
    static std::string missing_directory_of(const std::string &Name) {
        const std::size_t Slash = Name.rfind('/');
        if (Slash == std::string::npos || Slash == 0)
            return std::string();
        std::string Dir = Name.substr(0, Slash);
        struct stat St;
        if (::stat(Dir.c_str(), &St) != 0 && errno == ENOENT)
            return Dir;
        return std::string();
    }

    void forget(pending_map::iterator It) noexcept {
        if (It->second.st == state::resend)
            --Resending_;
        Pending_.erase(It);
    }

    // A request that has its reply or its failure now, for take_reply.
    void mark_ready(ticket T) {
        Ready_.push_back(T);
        // Replies collected by number (try_reply, wait_reply) leave their
        // tickets here; drop those once they outnumber what is pending.
        if (Ready_.size() > 2 * Pending_.size() + 64) {
            std::deque<ticket> Kept;
            for (const ticket R : Ready_)
                if (is_ready(R))
                    Kept.push_back(R);
            Ready_.swap(Kept);
        }
    }
    bool is_ready(ticket T) const noexcept {
        const auto It = Pending_.find(T);
        return It != Pending_.end() && (It->second.st == state::replied || It->second.st == state::failed);
    }

    // The oldest request that has its reply or failure, forgotten as it is
    // handed out.
    std::optional<std::pair<ticket, Message>> next_ready(std::error_code &Ec) {
        while (!Ready_.empty()) {
            const ticket T = Ready_.front();
            Ready_.pop_front();
            const auto It = Pending_.find(T);
            if (It == Pending_.end())
                continue; // collected by number, or cancelled
            Pending &P = It->second;
            if (P.st == state::replied) {
                std::pair<ticket, Message> Out(T, std::move(*P.reply));
                forget(It);
                return Out;
            }
            if (P.st == state::failed) {
                Ec = P.failure;
                forget(It);
                return std::pair<ticket, Message>(T, Message{});
            }
        }
        return std::nullopt;
    }

    // The deadlines of requests sent with one, earliest first, for
    // take_reply. An entry whose request was collected meanwhile stays until
    // it is reached or the heap is rebuilt without it.
    using deadline_entry = std::pair<steady_clock::time_point, ticket>;
    void watch_deadline(ticket T, steady_clock::time_point Deadline) {
        if (Deadlines_.size() > 2 * Pending_.size() + 64) {
            std::vector<deadline_entry> Kept;
            while (!Deadlines_.empty()) {
                const deadline_entry E = Deadlines_.top();
                Deadlines_.pop();
                const auto It = Pending_.find(E.second);
                if (It != Pending_.end() && It->second.deadline == E.first)
                    Kept.push_back(E);
            }
            Deadlines_ = decltype(Deadlines_)(std::greater<deadline_entry>(), std::move(Kept));
        }
        Deadlines_.emplace(Deadline, T);
    }

    // The request whose deadline passed first without a reply, forgotten as
    // it is handed out with errc::timed_out.
    std::optional<std::pair<ticket, Message>> next_expired(std::error_code &Ec) {
        if (Deadlines_.empty())
            return std::nullopt;
        const steady_clock::time_point Now = steady_clock::now();
        while (!Deadlines_.empty() && Deadlines_.top().first <= Now) {
            const deadline_entry E = Deadlines_.top();
            Deadlines_.pop();
            const auto It = Pending_.find(E.second);
            if (It == Pending_.end() || It->second.deadline != E.first)
                continue; // collected, or its number used again since
            if (It->second.st != state::due && It->second.st != state::resend)
                continue; // its reply or failure waits in Ready_
            forget(It);
            Ec = make_error_code(errc::timed_out);
            return std::pair<ticket, Message>(E.second, Message{});
        }
        return std::nullopt;
    }

    // Hands each reply to its request: those of one read of the reply FIFO,
    // or with All every reply there is.
    void take_replies(bool All, std::error_code &Ec) {
        auto Each = [this](const FrameView &F) {
            const ticket T = F.header.RemoteSequenceNumber;
            const auto It = Pending_.find(T);
            if (It == Pending_.end() || It->second.st == state::replied || It->second.st == state::failed) {
                ++Late_;
                return;
            }
            Pending &P = It->second;
            if (P.st == state::resend)
                --Resending_;
            Message M;
            M.header = F.header;
            M.payload.assign(F.payload.as_chars());
            P.reply = std::move(M);
            P.st = state::replied;
            mark_ready(T);
        };
        if (All)
            Reader_.drain(Each, Ec);
        else
            Reader_.try_receive_batch(Each, Ec);
    }

    // The service's reader is gone: the replies it wrote before it went are
    // in the pipe by now, so they are taken first; then what is due fails or
    // waits to be sent again, and the Peer is closed.
    void lost_service(std::error_code &Ec) {
        take_replies(true, Ec);
        Peer_.close();
        service_gone();
    }

    // The service's reader went away: what is due fails, or waits to be sent
    // again.
    void service_gone() {
        for (auto &[T, P] : Pending_) {
            if (P.st != state::due)
                continue;
            if (Options_.resend_after_restart && !P.resent) {
                P.st = state::resend;
                ++Resending_;
            } else {
                P.st = state::failed;
                P.failure = make_error_code(errc::reader_gone);
                mark_ready(T);
            }
        }
    }

    // Everything that can be done without waiting: replies taken; with
    // PeerError (poll saw POLLERR, or nobody looked) the service's death
    // noticed; requests to send again sent when the service is back and
    // its pipe has room (one that finds no room now is tried again at the
    // next look).
    void pump(bool PeerError, std::error_code &Ec) {
        take_replies(false, Ec);
        if (Ec)
            return;
        if (PeerError && Peer_.is_open() && Peer_.reader_gone()) {
            lost_service(Ec);
            if (Ec)
                return;
        }
        if (Resending_ == 0)
            return;
        std::error_code Open;
        if (!Peer_.is_open())
            Peer_ = Peer::open_until(Service_, steady_clock::time_point::min(), Options_.service_owner, Open);
        if (!Peer_.is_open())
            return; // not back yet
        for (auto &[T, P] : Pending_) {
            if (P.st != state::resend)
                continue;
            std::error_code Send;
            Peer_.send_until(P.head, P.request, steady_clock::time_point::min(), Send);
            if (Send == errc::pipe_full)
                break; // the rest wait for room
            --Resending_;
            P.resent = true;
            if (Send) {
                P.st = state::failed;
                P.failure = Send;
                mark_ready(T);
                continue;
            }
            P.st = state::due;
            ++Resent_;
        }
    }

    // Waits until a reply may have come, the service went away, or Until.
    // While a request waits for the service to come back (or for room to
    // be sent again) there is no event to wait for: look again after a
    // short pause.
    bool wait_events(steady_clock::time_point Until, bool &PeerError, std::error_code &Ec) {
        PeerError = false;
        if (Resending_ != 0) {
            const steady_clock::time_point Soon = steady_clock::now() + std::chrono::milliseconds(5);
            if (Soon < Until)
                Until = Soon;
        }
        pollfd Fds[2] = {{Replies_.native_handle(), POLLIN, 0}, {Peer_.native_handle(), 0, 0}};
        const int Count = Peer_.is_open() ? 2 : 1;
        for (;;) {
            const int Timeout = detail::poll_ms(Until);
            if (Timeout == 0)
                return true;
            const int N = ::poll(Fds, static_cast<nfds_t>(Count), Timeout);
            if (N >= 0) {
                PeerError = Count == 2 && (Fds[1].revents & (POLLERR | POLLNVAL)) != 0;
                return true;
            }
            if (errno != EINTR) {
                Ec = detail::errno_code(errno);
                return false;
            }
        }
    }

    std::string Service_;
    ClientOptions Options_;
    rpc::ReplyDirectory Dir_; // outlives Replies_: the FIFO goes before its directory
    Transport Replies_;
    Reader Reader_{-1};
    Peer Peer_;
    pending_map Pending_;
    std::deque<ticket> Ready_; // requests with a reply or failure, oldest first
    std::priority_queue<deadline_entry, std::vector<deadline_entry>, std::greater<deadline_entry>> Deadlines_;
    std::size_t Resending_ = 0; // requests in state resend
    std::string MissingDirectory_;
    std::string Scratch_;
    rpc::RequestNumbers Numbers_;
    std::uint64_t Late_ = 0;
    std::uint64_t Resent_ = 0;
    detail::busy_flag Busy_;
};

} // namespace kwelsp

#endif /* KWELSP_CLIENT_HPP */
