/*
 * kwelsp/peer.hpp - kwelsp::Peer, a FIFO another process reads, to send
 * frames to.
 */
#ifndef KWELSP_PEER_HPP
#define KWELSP_PEER_HPP

#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "../kwelsptransport.h"
#include "bytes.hpp"
#include "error.hpp"
#include "fifo.hpp"
#include "frame.hpp"
#include "wait.hpp"

namespace kwelsp {

/* A FIFO another process reads, opened to send to it: an existing FIFO
 * that someone has open for reading, opened for writing only, without
 * blocking, without following a link, closed on exec. Nothing is created
 * and nothing is removed, ever. Move-only; the destructor closes the
 * descriptor and leaves the name.
 *
 * Errors of the open: errc::not_a_fifo (something else is at the name),
 * errc::is_symlink, errc::no_listener (a FIFO nobody reads),
 * errc::foreign_owner (the FIFO belongs to a user who is neither the
 * caller, nor root, nor the owner of its directory; or, with an Owner
 * given, to anyone but that user), or the system's errno (ENOENT, EACCES,
 * ...). The throwing forms name the FIFO's owner in the message. open_for/open_until wait for a
 * service that has not started yet.
 *
 * A reader that dies without a word: once the last reader of the FIFO has
 * closed it, poll(2) reports POLLERR on the Peer's descriptor
 * (native_handle()), with or without POLLOUT asked for; reader_gone() looks
 * once. In a poll loop, add the descriptor with events 0 and watch for
 * POLLERR in revents. */
class Peer {
public:
    Peer() noexcept = default;
    explicit Peer(const std::string &Name) : Peer() {
        std::error_code Ec;
        open(Name, std::nullopt, Ec);
        fifo::throw_on_open(Ec, "kwelsp::Peer", Name);
    }
    Peer(const std::string &Name, std::error_code &Ec) noexcept : Peer() { open(Name, std::nullopt, Ec); }
    /* The same, the FIFO required to belong to the user Owner. */
    Peer(const std::string &Name, uid_t Owner) : Peer() {
        std::error_code Ec;
        open(Name, Owner, Ec);
        fifo::throw_on_open(Ec, "kwelsp::Peer", Name);
    }
    Peer(const std::string &Name, uid_t Owner, std::error_code &Ec) noexcept : Peer() {
        open(Name, Owner, Ec);
    }

    /* Opens Name, waiting up to Timeout for it to appear and be read (a
     * client started before its service). On time out the error is what
     * the last try found: ENOENT or errc::no_listener. Anything else
     * (errc::not_a_fifo, EACCES, ...) ends the wait at once. */
    template <typename Rep, typename Period>
    static Peer open_for(const std::string &Name, const std::chrono::duration<Rep, Period> &Timeout) {
        return open_until(Name, detail::deadline_after(Timeout));
    }
    template <typename Rep, typename Period>
    static Peer open_for(const std::string &Name, const std::chrono::duration<Rep, Period> &Timeout,
                         std::error_code &Ec) noexcept {
        return open_until(Name, detail::deadline_after(Timeout), Ec);
    }
    static Peer open_until(const std::string &Name, steady_clock::time_point Deadline) {
        std::error_code Ec;
        Peer P = open_until(Name, Deadline, Ec);
        fifo::throw_on_open(Ec, "kwelsp::Peer::open_until", Name);
        return P;
    }
    static Peer open_until(const std::string &Name, steady_clock::time_point Deadline,
                           std::error_code &Ec) noexcept {
        return open_until(Name, Deadline, std::nullopt, Ec);
    }
    /* The same, the FIFO required to belong to Owner when that is set. */
    static Peer open_until(const std::string &Name, steady_clock::time_point Deadline,
                           const std::optional<uid_t> &Owner, std::error_code &Ec) noexcept {
        Peer P;
        // Name and reader come without an event one could poll for; look
        // again at growing intervals, up to 20 ms.
        auto Pause = std::chrono::milliseconds(1);
        for (;;) {
            P.open(Name, Owner, Ec);
            if (!Ec || !(Ec == errc::no_listener || Ec == std::errc::no_such_file_or_directory))
                return P;
            const steady_clock::time_point Now = steady_clock::now();
            if (Deadline == steady_clock::time_point::min() || Now >= Deadline)
                return P;
            const auto Left = Deadline - Now;
            const auto Step = Left < Pause ? std::chrono::duration_cast<std::chrono::nanoseconds>(Left)
                                           : std::chrono::duration_cast<std::chrono::nanoseconds>(Pause);
            const timespec Sleep{static_cast<time_t>(Step.count() / 1000000000),
                                 static_cast<long>(Step.count() % 1000000000)};
            ::nanosleep(&Sleep, nullptr);
            if (Pause < std::chrono::milliseconds(20))
                Pause *= 2;
        }
    }

    ~Peer() { close(); }
    Peer(Peer &&Other) noexcept
        : Handle_(std::exchange(Other.Handle_, -1)), Name_(std::move(Other.Name_)),
          Opened_(std::exchange(Other.Opened_, {})) {}
    Peer &operator=(Peer &&Other) noexcept {
        if (this != &Other) {
            close();
            Handle_ = std::exchange(Other.Handle_, -1);
            Name_ = std::move(Other.Name_);
            Opened_ = std::exchange(Other.Opened_, {});
        }
        return *this;
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    int native_handle() const noexcept { return Handle_; }
    /* Hands the descriptor back without closing it; the caller closes it. */
    [[nodiscard]] int release() noexcept {
        Opened_ = {};
        return std::exchange(Handle_, -1);
    }
    bool is_open() const noexcept { return Handle_ >= 0; }
    explicit operator bool() const noexcept { return is_open(); }
    /* The name it was opened on. */
    const std::string &name() const noexcept { return Name_; }
    /* Closes the descriptor; the name stays. */
    void close() noexcept {
        Opened_ = {};
        if (Handle_ >= 0)
            KWELSP_ClosePipe(std::exchange(Handle_, -1));
    }
    /* Whether the FIFO has lost its last reader (POLLERR), looked at now. */
    bool reader_gone() const noexcept { return Handle_ >= 0 && detail::reader_gone(Handle_); }

    /* Sends one frame without waiting: Head as given, but with DestHandle
     * set to this peer's descriptor and DataLength to the payload's size.
     * The frame goes whole or not at all: errc::pipe_full when the pipe has
     * no room for it now (nothing written), errc::reader_gone when the
     * reader went away, errc::payload_too_large above 16384 bytes. Up to
     * PIPE_BUF bytes it goes through SendLSPDataRaw (its traces included);
     * above, through the frame module's locked whole-frame write. */
    void send(const Header &Head, bytes_view Payload = {}) {
        std::error_code Ec;
        send(Head, Payload, Ec);
        detail::throw_on(Ec, "kwelsp::Peer::send", Name_);
    }
    void send(const Header &Head, bytes_view Payload, std::error_code &Ec) noexcept {
        Header H;
        if (!prepare(Head, Payload, H, Ec))
            return;
        if (header_size + Payload.size() > frame::atomic_bytes) {
            frame::write_whole_until(Handle_, H, Payload, steady_clock::time_point::min(), Ec, Opened_);
            return;
        }
        const int32_t Rc = SendLSPDataRaw(&H, Payload.data(), "kwelsp++");
        if (Rc == 0)
            return;
        Ec = failed_send(Rc);
    }
    void send(const Header &Head, const void *Data, std::size_t Size) { send(Head, bytes_view(Data, Size)); }

    /* As send, but waits up to Timeout for room for the whole frame (and,
     * above PIPE_BUF, for the frame lock other writers may hold):
     * errc::timed_out when the time ran out, and then nothing was written,
     * so sending the frame again is safe. */
    template <typename Rep, typename Period>
    void send_for(const Header &Head, bytes_view Payload, const std::chrono::duration<Rep, Period> &Timeout) {
        send_until(Head, Payload, detail::deadline_after(Timeout));
    }
    template <typename Rep, typename Period>
    void send_for(const Header &Head, bytes_view Payload, const std::chrono::duration<Rep, Period> &Timeout,
                  std::error_code &Ec) {
        send_until(Head, Payload, detail::deadline_after(Timeout), Ec);
    }
    template <typename Duration>
    void send_until(const Header &Head, bytes_view Payload,
                    const std::chrono::time_point<steady_clock, Duration> &Deadline) {
        std::error_code Ec;
        send_until(Head, Payload, Deadline, Ec);
        detail::throw_on(Ec, "kwelsp::Peer::send_until", Name_);
    }
    template <typename Duration>
    void send_until(const Header &Head, bytes_view Payload,
                    const std::chrono::time_point<steady_clock, Duration> &Deadline, std::error_code &Ec) {
        Header H;
        if (!prepare(Head, Payload, H, Ec))
            return;
        frame::write_whole_until(Handle_, H, Payload,
                                 std::chrono::time_point_cast<steady_clock::duration>(Deadline), Ec, Opened_);
    }

private:
    void open(const std::string &Name, const std::optional<uid_t> &Owner, std::error_code &Ec) noexcept {
        close();
        // The fork count is read before the open: a fork between the two
        // leaves the mark stale, and the descriptor is taken as shared.
        const detail::opened_here Mark = detail::opened_here::now();
        const int Fd = fifo::open_writer(Name, Owner, Ec);
        if (Fd < 0)
            return;
        try {
            Name_ = Name;
        } catch (...) {
            KWELSP_ClosePipe(Fd);
            Ec = std::make_error_code(std::errc::not_enough_memory);
            return;
        }
        Handle_ = Fd;
        Opened_ = Mark;
    }

    bool prepare(const Header &Head, bytes_view Payload, Header &H, std::error_code &Ec) const noexcept {
        Ec.clear();
        if (Handle_ < 0) {
            Ec = library_error(LSP_ERROR_INVALID_HANDLE);
            return false;
        }
        if (Payload.size() > max_payload) {
            Ec = make_error_code(errc::payload_too_large);
            return false;
        }
        detail::block_sigpipe_in_this_thread();
        H = frame::header_for(Head, Handle_, Payload.size());
        return true;
    }

    // SendLSPDataRaw's -114 for a frame of at most PIPE_BUF bytes: such a
    // write is taken whole or not at all, so nothing was written, and the
    // pipe was full unless its reader went away.
    std::error_code failed_send(int32_t Rc) const noexcept {
        if (detail::reader_gone(Handle_)) {
            detail::consume_pending_sigpipe();
            return make_error_code(errc::reader_gone);
        }
        if (Rc == LSP_ERROR_SEND_RETRIES)
            return make_error_code(errc::pipe_full);
        return library_error(Rc);
    }

    // A Writer over this Peer writes its large batches as the Peer's own
    // sends do, with the flock alone while the descriptor is its own.
    friend class Writer;

    int Handle_ = -1;
    std::string Name_;
    // Set by the open: the descriptor is this process's own open file until
    // it forks (detail::own_use).
    detail::opened_here Opened_;
};

} // namespace kwelsp

#endif /* KWELSP_PEER_HPP */
