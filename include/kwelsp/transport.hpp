/*
 * kwelsp/transport.hpp - kwelsp::Transport, a FIFO this program reads, and
 * try_receive_from for a descriptor owned elsewhere.
 */
#ifndef KWELSP_TRANSPORT_HPP
#define KWELSP_TRANSPORT_HPP

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

namespace detail {

// Closes a registered transport handle without removing its name: the
// number is pointed at /dev/null first (dup2), so that CloseLSPTransport,
// which removes the name only while it is still the handle's file, leaves
// it, and still unregisters and closes the handle. What a Transport that
// does not own its name (or a forked child's copy of one that does) uses.
inline void close_keeping_name(int Handle) noexcept {
    const int Null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (Null >= 0) {
        ::dup2(Null, Handle);
        ::close(Null);
        CloseLSPTransport(Handle);
        return;
    }
    // No descriptor to spare: keep the name, give up the handle's entry
    // rather than risk removing a name that is not ours.
    ::close(Handle);
}

} // namespace detail

/* A well-known name this program owns: opened with OpenLSPTransport (for
 * reading and writing, without blocking) and registered in the library.
 * Move-only. Its destructor closes it with CloseLSPTransport, which REMOVES
 * THE NAME from the file system. An empty Transport (default-constructed,
 * moved from or released) owns nothing.
 *
 * OpenLSPTransport creates an ordinary file where nothing exists; a name
 * that other processes send to must be a FIFO, which publish() makes. */
/* A FIFO this program reads: opened with OpenLSPTransport (for reading and
 * writing, without blocking), registered in the library, and closed on
 * exec. Move-only; an empty Transport (default-constructed, moved from or
 * released) owns nothing.
 *
 * publish(Name) makes the FIFO (see kwelsp/fifo.hpp: exclusive, a stale one
 * replaced, no link or other user's FIFO adopted, mode 0600 unless given)
 * and owns the name: closing removes it, but only in the process that
 * published it and only while the name is still that FIFO. A forked child
 * that closes or exits leaves its parent's name in place.
 *
 * Transport(Name) opens a FIFO that exists already, published by someone
 * else: anything but a FIFO is refused (errc::not_a_fifo; a link:
 * errc::is_symlink), and closing leaves the name.
 *
 * One object used by two threads at the same time is not safe; several
 * Transports in several threads are. */
class Transport {
public:
    Transport() noexcept = default;

    /* Opens the existing FIFO at Name. Throws Error naming the path. */
    explicit Transport(const std::string &Name) : Transport() {
        std::error_code Ec;
        open_existing(Name, Ec);
        detail::throw_on(Ec, "kwelsp::Transport", Name);
    }
    Transport(const std::string &Name, std::error_code &Ec) noexcept : Transport() {
        open_existing(Name, Ec);
    }

    /* Publishes Name (a fresh FIFO with Mode, 0600 unless given) and opens
     * it; the Transport owns the name. Refused: errc::name_in_use (a live
     * reader has it), errc::foreign_owner, errc::is_symlink,
     * errc::not_a_fifo. If the open fails, the FIFO made is removed again. */
    static Transport publish(const std::string &Name, mode_t Mode = fifo::default_mode) {
        std::error_code Ec;
        Transport T = publish(Name, Mode, Ec);
        detail::throw_on(Ec, "kwelsp::Transport::publish", Name);
        return T;
    }
    static Transport publish(const std::string &Name, std::error_code &Ec) noexcept {
        return publish(Name, fifo::default_mode, Ec);
    }
    static Transport publish(const std::string &Name, mode_t Mode, std::error_code &Ec) noexcept {
        Transport T;
        const fifo::made Made = fifo::publish(Name, Mode, Ec);
        if (Ec)
            return T;
        T.open_registered(Name, Made, Ec);
        if (Ec)
            fifo::remove(Name, Made);
        return T;
    }

    ~Transport() { close(); }
    Transport(Transport &&Other) noexcept
        : Handle_(std::exchange(Other.Handle_, -1)), Name_(std::move(Other.Name_)),
          Made_(std::exchange(Other.Made_, fifo::made{})) {}
    Transport &operator=(Transport &&Other) noexcept {
        if (this != &Other) {
            close();
            Handle_ = std::exchange(Other.Handle_, -1);
            Name_ = std::move(Other.Name_);
            Made_ = std::exchange(Other.Made_, fifo::made{});
        }
        return *this;
    }
    Transport(const Transport &) = delete;
    Transport &operator=(const Transport &) = delete;

    /* The descriptor, for poll/epoll/Asio; -1 when empty. Still owned. */
    int native_handle() const noexcept { return Handle_; }
    /* Hands the handle back without closing it; the Transport is empty
     * after and removes nothing. The caller closes it with
     * CloseLSPTransport (which removes the name while it is still the
     * handle's FIFO). */
    [[nodiscard]] int release() noexcept {
        Made_ = fifo::made{};
        return std::exchange(Handle_, -1);
    }
    bool is_open() const noexcept { return Handle_ >= 0; }
    explicit operator bool() const noexcept { return is_open(); }
    /* The name it was opened or published on. */
    const std::string &name() const noexcept { return Name_; }
    /* Whether closing removes the name: published by this object, in this
     * process, and still that FIFO. */
    bool owns_name() const noexcept { return Handle_ >= 0 && fifo::owns(Name_, Made_); }

    /* Closes the transport; removes the name only when owns_name(). Does
     * nothing when empty. */
    void close() noexcept {
        if (Handle_ < 0)
            return;
        const int Handle = std::exchange(Handle_, -1);
        if (Made_.valid() && Made_.pid == ::getpid())
            CloseLSPTransport(Handle); // removes the name while it is this FIFO
        else
            detail::close_keeping_name(Handle);
        Made_ = fifo::made{};
    }

    /* Takes the next message if one is waiting, without waiting: empty when
     * nothing is there (and nothing is printed). A frame that comes cut off
     * is errc::short_frame, one announcing more than 16384 payload bytes
     * errc::payload_too_large (its payload stays on the pipe); either way
     * the bytes taken are gone and no Message is made. The frame is taken
     * as ReceiveLSPDataAsyncRaw takes it, byte for byte, so C and C++
     * receivers of one stream agree on where frames begin. A payload that
     * did not follow its header at all gets the pipe layer's read error
     * printed, as the C receive prints it. */
    [[nodiscard]] std::optional<Message> try_receive() {
        std::error_code Ec;
        std::optional<Message> M = try_receive(Ec);
        detail::throw_on(Ec, "kwelsp::Transport::try_receive", Name_);
        return M;
    }
    [[nodiscard]] std::optional<Message> try_receive(std::error_code &Ec) {
        Message M;
        if (!try_receive(M, Ec))
            return std::nullopt;
        return M;
    }
    /* The same into a Message the caller keeps, whose payload's storage is
     * reused: true when a message was taken. Out is unspecified after an
     * error or when nothing came. */
    [[nodiscard]] bool try_receive(Message &Out) {
        std::error_code Ec;
        const bool Got = try_receive(Out, Ec);
        detail::throw_on(Ec, "kwelsp::Transport::try_receive", Name_);
        return Got;
    }
    [[nodiscard]] bool try_receive(Message &Out, std::error_code &Ec) {
        Ec.clear();
        if (!check_open(Ec))
            return false;
        return detail::take_frame(Handle_, Out.header, detail::storage_in(Out), false, Ec) ==
               detail::take::message;
    }

    /* Waits for the next message as long as it takes. */
    [[nodiscard]] Message receive() {
        Message M;
        (void)receive_until(M, steady_clock::time_point::max());
        return M;
    }
    [[nodiscard]] std::optional<Message> receive(std::error_code &Ec) {
        return receive_until(steady_clock::time_point::max(), Ec);
    }

    /* Waits up to Timeout for a message: empty when none came in time. */
    template <typename Rep, typename Period>
    [[nodiscard]] std::optional<Message> receive_for(const std::chrono::duration<Rep, Period> &Timeout) {
        return receive_until(detail::deadline_after(Timeout));
    }
    template <typename Rep, typename Period>
    [[nodiscard]] std::optional<Message> receive_for(const std::chrono::duration<Rep, Period> &Timeout,
                                                     std::error_code &Ec) {
        return receive_until(detail::deadline_after(Timeout), Ec);
    }
    /* The same into a Message the caller keeps (its payload's storage is
     * reused): true when a message came. */
    template <typename Rep, typename Period>
    [[nodiscard]] bool receive_for(Message &Out, const std::chrono::duration<Rep, Period> &Timeout,
                                   std::error_code &Ec) {
        return receive_until(Out, detail::deadline_after(Timeout), Ec);
    }
    template <typename Rep, typename Period>
    [[nodiscard]] bool receive_for(Message &Out, const std::chrono::duration<Rep, Period> &Timeout) {
        return receive_until(Out, detail::deadline_after(Timeout));
    }

    /* Waits until Deadline (steady clock) for a message: empty when none
     * came in time. A deadline already past still looks once. */
    template <typename Duration>
    [[nodiscard]] std::optional<Message>
    receive_until(const std::chrono::time_point<steady_clock, Duration> &Deadline) {
        std::error_code Ec;
        std::optional<Message> M = receive_until(Deadline, Ec);
        detail::throw_on(Ec, "kwelsp::Transport::receive_until", Name_);
        return M;
    }
    template <typename Duration>
    [[nodiscard]] std::optional<Message>
    receive_until(const std::chrono::time_point<steady_clock, Duration> &Deadline, std::error_code &Ec) {
        Message M;
        if (!receive_until(M, Deadline, Ec))
            return std::nullopt;
        return M;
    }
    template <typename Duration>
    [[nodiscard]] bool receive_until(Message &Out,
                                     const std::chrono::time_point<steady_clock, Duration> &Deadline,
                                     std::error_code &Ec) {
        return wait_and_take(Out.header, detail::storage_in(Out), Deadline, Ec);
    }
    template <typename Duration>
    [[nodiscard]] bool receive_until(Message &Out,
                                     const std::chrono::time_point<steady_clock, Duration> &Deadline) {
        std::error_code Ec;
        const bool Got = receive_until(Out, Deadline, Ec);
        detail::throw_on(Ec, "kwelsp::Transport::receive_until", Name_);
        return Got;
    }

    /* Receiving into a buffer of the caller's, as the C receive does: Head
     * gets the header and Buffer the payload; the result is the payload's
     * size, empty when nothing came. A payload larger than Capacity is
     * taken off the pipe all the same, so that the next frame starts where
     * it should, but dropped: errc::payload_too_large. Head and Buffer are
     * unspecified after an error. */
    [[nodiscard]] std::optional<std::size_t> try_receive(Header &Head, void *Buffer, std::size_t Capacity,
                                                         std::error_code &Ec) {
        Ec.clear();
        if (!check_open(Ec))
            return std::nullopt;
        std::size_t Size = 0;
        if (detail::take_frame(Handle_, Head, detail::storage_in(Buffer, Capacity, Size), false, Ec) !=
            detail::take::message)
            return std::nullopt;
        return Size;
    }
    [[nodiscard]] std::optional<std::size_t> try_receive(Header &Head, void *Buffer, std::size_t Capacity) {
        std::error_code Ec;
        std::optional<std::size_t> Size = try_receive(Head, Buffer, Capacity, Ec);
        detail::throw_on(Ec, "kwelsp::Transport::try_receive", Name_);
        return Size;
    }
    template <typename Rep, typename Period>
    [[nodiscard]] std::optional<std::size_t> receive_for(Header &Head, void *Buffer, std::size_t Capacity,
                                                         const std::chrono::duration<Rep, Period> &Timeout,
                                                         std::error_code &Ec) {
        return receive_until(Head, Buffer, Capacity, detail::deadline_after(Timeout), Ec);
    }
    template <typename Rep, typename Period>
    [[nodiscard]] std::optional<std::size_t> receive_for(Header &Head, void *Buffer, std::size_t Capacity,
                                                         const std::chrono::duration<Rep, Period> &Timeout) {
        return receive_until(Head, Buffer, Capacity, detail::deadline_after(Timeout));
    }
    template <typename Duration>
    [[nodiscard]] std::optional<std::size_t>
    receive_until(Header &Head, void *Buffer, std::size_t Capacity,
                  const std::chrono::time_point<steady_clock, Duration> &Deadline, std::error_code &Ec) {
        std::size_t Size = 0;
        if (!wait_and_take(Head, detail::storage_in(Buffer, Capacity, Size), Deadline, Ec))
            return std::nullopt;
        return Size;
    }
    template <typename Duration>
    [[nodiscard]] std::optional<std::size_t>
    receive_until(Header &Head, void *Buffer, std::size_t Capacity,
                  const std::chrono::time_point<steady_clock, Duration> &Deadline) {
        std::error_code Ec;
        std::optional<std::size_t> Size = receive_until(Head, Buffer, Capacity, Deadline, Ec);
        detail::throw_on(Ec, "kwelsp::Transport::receive_until", Name_);
        return Size;
    }

private:
    template <typename StorageFor, typename Duration>
    bool wait_and_take(Header &Head, StorageFor &&Storage,
                       const std::chrono::time_point<steady_clock, Duration> &Deadline, std::error_code &Ec) {
        Ec.clear();
        if (!check_open(Ec))
            return false;
        const steady_clock::time_point Until = std::chrono::time_point_cast<steady_clock::duration>(Deadline);
        for (;;) {
            short Revents = 0;
            const int R = detail::wait_for_events(Handle_, POLLIN, Until, Revents, Ec);
            if (R < 0)
                return false;
            if (R == 0)
                return false; // timed out: nothing came
            if (Revents & POLLNVAL) {
                Ec = detail::errno_code(EBADF);
                return false;
            }
            const detail::take T = detail::take_frame(Handle_, Head, Storage, (Revents & POLLIN) != 0, Ec);
            if (T != detail::take::nothing)
                return T == detail::take::message;
            if (steady_clock::now() >= Until)
                return false;
        }
    }

    // Opens a FIFO that exists: looked at first (no link, nothing but a
    // FIFO: the library's open would create an ordinary file, or follow a
    // link), and the descriptor checked against what was looked at.
    void open_existing(const std::string &Name, std::error_code &Ec) noexcept {
        Ec.clear();
        if (!fifo::detail::name_ok(Name, Ec))
            return;
        const fifo::seen At = fifo::look(Name, Ec);
        if (Ec)
            return;
        fifo::made Seen;
        Seen.dev = At.dev;
        Seen.ino = At.ino;
        open_registered(Name, Seen, Ec);
        Made_ = fifo::made{}; // not ours to remove
    }

    // OpenLSPTransport on Name, which must turn out to be the FIFO Expected
    // names (device and inode).
    void open_registered(const std::string &Name, const fifo::made &Expected, std::error_code &Ec) noexcept {
        try {
            Name_ = Name;
        } catch (...) {
            Ec = std::make_error_code(std::errc::not_enough_memory);
            return;
        }
        const int32_t Rc = OpenLSPTransport(Name.c_str());
        if (Rc < 0) {
            Ec = library_error(Rc);
            return;
        }
        struct stat St;
        if (::fstat(Rc, &St) != 0 || !S_ISFIFO(St.st_mode) || St.st_dev != Expected.dev ||
            St.st_ino != Expected.ino) {
            // The name was replaced between the look and the open.
            detail::close_keeping_name(Rc);
            Ec = make_error_code(errc::not_a_fifo);
            return;
        }
        ::fcntl(Rc, F_SETFD, FD_CLOEXEC);
        Handle_ = Rc;
        Made_ = Expected;
    }

    bool check_open(std::error_code &Ec) const noexcept {
        if (Handle_ >= 0)
            return true;
        Ec = library_error(LSP_ERROR_INVALID_HANDLE);
        return false;
    }

    int Handle_ = -1;
    std::string Name_;
    fifo::made Made_; // valid only for a name this object published
};

/* Takes the next message off a descriptor the caller owns and keeps, such
 * as a FIFO opened for reading by a program that does not own its name (no
 * Transport, so nothing removes the name). Exactly as
 * Transport::try_receive(Message &): true when a message was taken; empty
 * pipe, short and refused frames as there. */
[[nodiscard]] inline bool try_receive_from(int Fd, Message &Out, std::error_code &Ec) {
    Ec.clear();
    if (Fd < 0) {
        Ec = library_error(LSP_ERROR_INVALID_HANDLE);
        return false;
    }
    return detail::take_frame(Fd, Out, false, Ec) == detail::take::message;
}
[[nodiscard]] inline std::optional<Message> try_receive_from(int Fd) {
    Message M;
    std::error_code Ec;
    const bool Got = try_receive_from(Fd, M, Ec);
    detail::throw_on(Ec, "kwelsp::try_receive_from");
    if (!Got)
        return std::nullopt;
    return M;
}

} // namespace kwelsp

#endif /* KWELSP_TRANSPORT_HPP */
