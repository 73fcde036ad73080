/*
 * kwelsp/frame.hpp - the frame module: the one place that knows how a frame
 * (a 32-byte header, then DataLength payload bytes) is read from and
 * written to a FIFO.
 *
 *   length rule       a DataLength of zero or below carries no payload; one
 *                     above 16384 means the stream lost its framing
 *   FrameCutter       a read buffer that hands out whole frames, keeps a
 *                     frame cut by the end of a read for its rest, and
 *                     compacts itself (Reader, the relay's stand-in, dump)
 *   has_room_for      whether a FIFO has room for a write of N bytes now,
 *                     the pipe counted as the ring of page slots it is
 *   write_whole_until one frame (or a batch of whole frames) written whole
 *                     before a deadline, or not at all (Peer, Writer, the
 *                     relay's destination)
 *   take_frame        one frame read as ReceiveLSPDataAsyncRaw reads it
 *                     (Transport's receives)
 *
 * Whole frames with several writers. The kernel keeps a write of at most
 * PIPE_BUF (4096) bytes whole: nobody else's bytes can fall inside it, and a
 * pipe without room for all of it takes none of it. A larger write can be
 * split by other writers' bytes. write_whole_until therefore writes a frame
 * above PIPE_BUF only
 *   - holding an exclusive flock(2) on its descriptor, which every writer of
 *     this project (this module, SendLSPDataRaw, the Python module) takes
 *     for such a frame, so two large frames never mix, and a write lock
 *     (fcntl F_SETLK) on the whole FIFO besides: a flock belongs to the open
 *     file description, which a forked child shares with its parent through
 *     an inherited descriptor, while a record lock belongs to the process.
 *     A descriptor the caller marks as opened here (a Peer's, and a
 *     Writer's over a Peer) takes the flock alone until the process forks
 *     (detail::fork_guard): no other process holds its open file; and
 *   - once has_room_for says the pipe takes all of it in one write, with a
 *     margin of two page slots, so that a small frame (which takes no lock)
 *     written by another process between the test and the write cannot cut
 *     it.
 * What remains: a writer outside this project, or several small writers
 * filling the margin at the same instant, can still split a large frame. A
 * frame of at most PIPE_BUF bytes is always whole.
 */
#ifndef KWELSP_FRAME_HPP
#define KWELSP_FRAME_HPP

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "../kwelsptransport.h"
#include "bytes.hpp"
#include "error.hpp"
#include "wait.hpp"

namespace kwelsp {

/* One frame as it lies in a buffer: the header (a copy; in the buffer it
 * need not be aligned) and the payload where it lies. The payload stays
 * valid until the buffer is next changed (for a Reader: its next call). */
struct FrameView {
    Header header;
    bytes_view payload;
};

namespace frame {

/* Writes of at most this many bytes reach a pipe whole or not at all. */
inline constexpr std::size_t atomic_bytes = PIPE_BUF;
/* The largest frame: a header and 16384 payload bytes. */
inline constexpr std::size_t max_frame = LSP_MAX_FRAME;

/* The payload bytes that follow a header announcing Length: none for zero
 * or below, as ReceiveLSPDataAsyncRaw reads it and SendLSPDataRaw writes
 * it. */
constexpr std::size_t payload_bytes(int32_t Length) noexcept {
    return Length > 0 ? static_cast<std::size_t>(Length) : 0;
}

/* Whether a header announcing Length breaks the stream: no writer of this
 * library sends more than 16384 payload bytes, so the bytes that claim it
 * are not the header they should be. */
constexpr bool breaks_stream(int32_t Length) noexcept {
    return Length > static_cast<int32_t>(max_payload);
}

/* The DataLength of the header at Bytes, which need not be aligned. */
inline int32_t announced(const unsigned char *Bytes) noexcept {
    int32_t Length;
    std::memcpy(&Length, Bytes + offsetof(LSP_HEADER_PACKET, DataLength), sizeof Length);
    return Length;
}

/* The size of the whole frame whose header is at Bytes, or 0 when the
 * header breaks the stream. */
inline std::size_t size_of(const unsigned char *Bytes) noexcept {
    const int32_t Length = announced(Bytes);
    return breaks_stream(Length) ? 0 : header_size + payload_bytes(Length);
}

/* Head as it goes to the FIFO at Fd with a payload of Size bytes: the
 * caller's fields as they are, DestHandle the descriptor written to and
 * DataLength the payload's length (Size is at most max_payload). */
inline Header header_for(const Header &Head, int Fd, std::size_t Size) noexcept {
    Header Out = Head;
    Out.DestHandle = Fd;
    Out.DataLength = static_cast<int32_t>(Size);
    return Out;
}

/* The capacity a FIFO is raised to (where the system allows it) when a
 * frame above PIPE_BUF is written to it: the room test counts page slots
 * at their worst, and in the default 64 KiB a 16 KiB frame would wait for
 * the pipe to be nearly empty. 256 KiB stays well inside what a user may
 * have (/proc/sys/fs/pipe-max-size and pipe-user-pages-soft). */
inline constexpr int large_frame_pipe_bytes = 256 * 1024;

/* How long a whole-frame write may go on past its deadline once it has
 * begun: a frame half written is worse than a late one. Only a pipe taken
 * by a writer outside this project gets this far. */
inline constexpr std::chrono::seconds finish_grace{5};

} // namespace frame

/* ======================================================================== */
/* Cutting frames out of a read buffer                                      */
/* ======================================================================== */

/* Reads a descriptor in large reads and hands out the whole frames in
 * them. A frame cut by the end of a read waits in the buffer for its rest.
 * A header announcing more than 16384 payload bytes breaks the stream: from
 * then on cut() reports errc::broken_stream until clear(). Move-only; a
 * moved-from cutter is empty. */
class FrameCutter {
public:
    static constexpr std::size_t default_read_bytes = 64 * 1024;

    explicit FrameCutter(std::size_t ReadBytes = default_read_bytes)
        : ReadBytes_(ReadBytes < frame::max_frame ? frame::max_frame : ReadBytes),
          // A read of ReadBytes always fits behind the one partial frame
          // that may be left at the front.
          Buffer_(new unsigned char[ReadBytes_ + frame::max_frame]) {}

    FrameCutter(FrameCutter &&Other) noexcept
        : ReadBytes_(Other.ReadBytes_), Buffer_(std::move(Other.Buffer_)),
          Begin_(std::exchange(Other.Begin_, 0)), End_(std::exchange(Other.End_, 0)),
          Broken_(std::exchange(Other.Broken_, false)), BrokenLength_(Other.BrokenLength_) {}
    FrameCutter &operator=(FrameCutter &&Other) noexcept {
        if (this != &Other) {
            ReadBytes_ = Other.ReadBytes_;
            Buffer_ = std::move(Other.Buffer_);
            Begin_ = std::exchange(Other.Begin_, 0);
            End_ = std::exchange(Other.End_, 0);
            Broken_ = std::exchange(Other.Broken_, false);
            BrokenLength_ = Other.BrokenLength_;
        }
        return *this;
    }
    FrameCutter(const FrameCutter &) = delete;
    FrameCutter &operator=(const FrameCutter &) = delete;

    /* One read(2) of up to read_bytes() from Fd behind what is buffered
     * (EINTR retried): the count read; 0 at the end of data; -1 when
     * nothing is there yet (Ec clear) or the read failed (Ec set). */
    long fill(int Fd, std::error_code &Ec) noexcept {
        if (!Buffer_) {
            Ec = make_error_code(errc::closed);
            return -1;
        }
        if (Begin_ == End_) {
            Begin_ = End_ = 0;
        } else if (Begin_ > 0 && capacity() - End_ < ReadBytes_) {
            // fill runs when no whole frame is left, so what is here is at
            // most one partial frame: move it to the front.
            std::memmove(Buffer_.get(), Buffer_.get() + Begin_, End_ - Begin_);
            End_ -= Begin_;
            Begin_ = 0;
        }
        const std::size_t Room = capacity() - End_ < ReadBytes_ ? capacity() - End_ : ReadBytes_;
        for (;;) {
            const ssize_t N = ::read(Fd, Buffer_.get() + End_, Room);
            if (N >= 0) {
                End_ += static_cast<std::size_t>(N);
                return static_cast<long>(N);
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                Ec = detail::errno_code(errno);
            return -1;
        }
    }

    /* The next whole frame in the buffer, or nullopt: none whole yet (Ec
     * clear), or the stream is broken (errc::broken_stream). */
    std::optional<FrameView> cut(std::error_code &Ec) noexcept {
        if (Broken_) {
            Ec = make_error_code(errc::broken_stream);
            return std::nullopt;
        }
        const std::size_t Have = End_ - Begin_;
        if (Have < header_size)
            return std::nullopt;
        const unsigned char *At = Buffer_.get() + Begin_;
        const int32_t Length = frame::announced(At);
        if (frame::breaks_stream(Length)) {
            Broken_ = true;
            BrokenLength_ = Length;
            Ec = make_error_code(errc::broken_stream);
            return std::nullopt;
        }
        const std::size_t Payload = frame::payload_bytes(Length);
        if (Have < header_size + Payload)
            return std::nullopt;
        FrameView F;
        std::memcpy(&F.header, At, header_size);
        F.payload = bytes_view(At + header_size, Payload);
        Begin_ += header_size + Payload;
        return F;
    }

    /* Whether a whole frame is buffered, so that cut() needs no fill(). */
    bool has_frame() const noexcept {
        const std::size_t Have = End_ - Begin_;
        return !Broken_ && Have >= header_size &&
               !frame::breaks_stream(frame::announced(Buffer_.get() + Begin_)) &&
               Have >= header_size + frame::payload_bytes(frame::announced(Buffer_.get() + Begin_));
    }
    /* Bytes read and not yet handed out, a partial frame included. */
    std::size_t buffered() const noexcept { return End_ - Begin_; }
    /* The payload bytes the frame at the front announces, once its header
     * is in (0 before; for a frame waiting for the rest of its payload). */
    std::size_t next_payload_bytes() const noexcept {
        return End_ - Begin_ >= header_size ? frame::payload_bytes(frame::announced(Buffer_.get() + Begin_))
                                            : 0;
    }
    /* Whether a header announced an impossible length. */
    bool broken() const noexcept { return Broken_; }
    /* The DataLength that broke the stream (0 while it is not broken). */
    int32_t broken_length() const noexcept { return Broken_ ? BrokenLength_ : 0; }
    /* How much one fill() reads at most. */
    std::size_t read_bytes() const noexcept { return ReadBytes_; }
    /* Forgets everything buffered, the broken state included. */
    void clear() noexcept {
        Begin_ = End_ = 0;
        Broken_ = false;
        BrokenLength_ = 0;
    }

private:
    std::size_t capacity() const noexcept { return ReadBytes_ + frame::max_frame; }

    std::size_t ReadBytes_;
    std::unique_ptr<unsigned char[]> Buffer_;
    std::size_t Begin_ = 0; // first byte not handed out
    std::size_t End_ = 0;   // one past the last byte read
    bool Broken_ = false;
    int32_t BrokenLength_ = 0;
};

/* ======================================================================== */
/* Writing whole frames                                                     */
/* ======================================================================== */

namespace frame {

/* Whether a write of Size bytes into the FIFO Fd goes in whole now, with
 * room for a small frame of another writer besides. False also when Fd is
 * not a pipe or its state cannot be read.
 *
 * Free bytes are not room: the pipe is a ring of page-sized slots, and a
 * write goes into the last slot only when all of it (or, for a write above
 * a page, its odd part) fits there. So any two neighbouring slots hold more
 * than a page between them, and only the slot being read may hold less:
 * bytes queued occupy at most two slots per page, plus the one being read
 * and one for rounding. The write may begin in a fresh slot and needs one
 * per page after it; an eighth of the pipe (two slots at least, fewer only
 * in a pipe too small to hold the frame beside them) is kept for small
 * frames of other writers that land between this test and the write. */
inline bool has_room_for(int Fd, std::size_t Size) noexcept;

} // namespace frame

namespace detail {

// has_room_for for a pipe of Capacity bytes, which the caller has read.
inline bool room_in(int Fd, int Capacity, std::size_t Size) noexcept {
    int Queued = 0;
    if (Capacity <= 0 || ::ioctl(Fd, FIONREAD, &Queued) != 0 || Queued < 0)
        return false;
    static const std::size_t Page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t Slots = static_cast<std::size_t>(Capacity) / Page;
    const std::size_t Pages = (Size + Page - 1) / Page;
    const std::size_t Used = Queued == 0 ? 0 : 2 * (static_cast<std::size_t>(Queued) / Page) + 3;
    // Behind queued bytes the write may begin in a fresh slot; into an
    // empty pipe it takes exactly its pages.
    const std::size_t Fresh = Queued == 0 ? 0 : 1;
    // Slots kept for small frames of other writers that land between this
    // test and the write: an eighth of the pipe, at least two; fewer in a
    // pipe too small to hold the frame beside them, which would otherwise
    // never take it at all.
    std::size_t Margin = Slots / 8 > 2 ? Slots / 8 : 2;
    if (Pages + Fresh + Margin > Slots)
        Margin = Slots > Pages + Fresh ? Slots - Pages - Fresh : 0;
    return static_cast<std::size_t>(Capacity) - static_cast<std::size_t>(Queued) >= Size &&
           Used + Pages + Fresh + Margin <= Slots;
}

} // namespace detail

namespace frame {

inline bool has_room_for(int Fd, std::size_t Size) noexcept {
    return detail::room_in(Fd, ::fcntl(Fd, F_GETPIPE_SZ), Size);
}

} // namespace frame

namespace detail {

// A short pause while waiting for something poll cannot wait for (a lock,
// room for a whole large frame). The first 200 us only yield the processor:
// a reader on another processor usually drains the pipe within that time,
// and a sleep, however short, costs more than a frame takes to write. Then
// sleeps that double from 20 us up to 1 ms. Never past Deadline; false when
// Deadline has passed.
class backoff {
public:
    bool pause(steady_clock::time_point Deadline) noexcept {
        const steady_clock::time_point Now = steady_clock::now();
        if (Deadline == steady_clock::time_point::min() || Now >= Deadline)
            return false;
        if (Start_ == steady_clock::time_point())
            Start_ = Now;
        if (Now - Start_ < std::chrono::microseconds(200)) {
            ::sched_yield();
            return true;
        }
        std::chrono::nanoseconds Step = Step_;
        if (Deadline != steady_clock::time_point::max() && Deadline - Now < Step)
            Step = std::chrono::duration_cast<std::chrono::nanoseconds>(Deadline - Now);
        const timespec Pause{0, static_cast<long>(Step.count())};
        ::nanosleep(&Pause, nullptr);
        if (Step_ < std::chrono::milliseconds(1))
            Step_ *= 2;
        return true;
    }

private:
    steady_clock::time_point Start_{};
    std::chrono::nanoseconds Step_{20000};
};

// The binding's fork guard: which descriptors no other process can share.
// A descriptor this process opened itself (a Peer's) is its own open file
// until the process forks: a child then holds the same open file, and its
// flock with it, in the parent and the child alike. A large write on a
// descriptor of its own takes the flock alone; any other takes the record
// lock as well (frame_lock). The fork handlers, registered when the first
// descriptor is marked, count the forks: a descriptor marked before the
// last fork is shared. A use that found its descriptor its own is counted
// until its write ends, and a fork waits (up to fork_waits_for_writes) for
// those in flight, so that no child starts writing on an open file whose
// frame its parent is in the middle of. posix_spawn(3) and vfork(2) run no
// fork handlers: a descriptor handed to a program started that way (its
// close-on-exec cleared) shares its open file unseen, and must not be
// written by a Peer of this process meanwhile.
struct fork_guard {
    // Forks seen so far, in this process and (copied) in its children.
    inline static std::atomic<unsigned> forks{0};
    // Uses of own descriptors in flight.
    inline static std::atomic<int> own_uses{0};
    inline static pthread_once_t registered = PTHREAD_ONCE_INIT;

    static constexpr std::chrono::seconds fork_waits_for_writes{2};

    static void prepare() noexcept {
        // Counted first: a use that starts from now on finds its mark
        // stale; one already counted is waited for.
        forks.fetch_add(1);
        const steady_clock::time_point Until = steady_clock::now() + fork_waits_for_writes;
        while (own_uses.load() != 0 && steady_clock::now() < Until)
            ::sched_yield();
    }
    static void after() noexcept { forks.fetch_add(1); }
    static void register_handlers() noexcept { (void)::pthread_atfork(prepare, after, after); }
};

// When a descriptor was opened by this process: the fork count then. The
// default, not opened here, is a descriptor that may be shared.
class opened_here {
public:
    opened_here() noexcept = default;
    // The mark of a descriptor this process is about to open: taken before
    // the open(2), so that a fork in between makes it stale.
    static opened_here now() noexcept {
        // pthread_once rather than std::call_once, which may throw.
        (void)::pthread_once(&fork_guard::registered, fork_guard::register_handlers);
        opened_here Mark;
        Mark.Set_ = true;
        Mark.Forks_ = fork_guard::forks.load();
        return Mark;
    }
    bool set() const noexcept { return Set_; }
    unsigned forks() const noexcept { return Forks_; }

private:
    bool Set_ = false;
    unsigned Forks_ = 0;
};

// One use of a descriptor by a large write, from before its lock is taken
// until after it is given back: own() when the process opened it and has
// not forked since, for the whole of the use.
class own_use {
public:
    explicit own_use(const opened_here &Opened) noexcept {
        if (!Opened.set() || fork_guard::forks.load() != Opened.forks())
            return;
        // Counted, then the forks looked at again: a fork that has not begun
        // waits for this use; one that has begun is seen here.
        fork_guard::own_uses.fetch_add(1);
        if (fork_guard::forks.load() != Opened.forks()) {
            fork_guard::own_uses.fetch_sub(1);
            return;
        }
        Own_ = true;
    }
    ~own_use() {
        if (Own_)
            fork_guard::own_uses.fetch_sub(1);
    }
    own_use(const own_use &) = delete;
    own_use &operator=(const own_use &) = delete;
    bool own() const noexcept { return Own_; }

private:
    bool Own_ = false;
};

// The exclusive lock a writer holds on its descriptor of a FIFO while it
// writes a frame above PIPE_BUF; released when it goes out of scope.
class frame_lock {
public:
    frame_lock() noexcept = default;
    frame_lock(const frame_lock &) = delete;
    frame_lock &operator=(const frame_lock &) = delete;
    ~frame_lock() {
        if (Fd_ >= 0)
            ::flock(Fd_, LOCK_UN);
        if (RecordFd_ >= 0)
            record(RecordFd_, F_UNLCK);
    }

    // Takes the lock, trying without blocking until Deadline: a blocking
    // flock could not be given a timeout. The process's record lock comes
    // first: processes sharing Fd's open file description (a parent and its
    // forked child) share its flock, so only the record lock keeps them
    // apart; the flock keeps apart the threads of one process, which share
    // the record lock. A file system without either kind leaves the frame
    // unlocked by it rather than unsent. Without Record (a descriptor of
    // the process's own, own_use) the flock alone: no other process shares
    // the open file, so its flock keeps everyone else out.
    bool acquire(int Fd, bool Record, steady_clock::time_point Deadline, std::error_code &Ec) noexcept {
        backoff Wait;
        while (Record) {
            if (record(Fd, F_WRLCK) == 0) {
                RecordFd_ = Fd;
                break;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EACCES)
                break; // no record locks here: the flock alone
            if (!Wait.pause(Deadline)) {
                Ec = timed_out_code(Deadline);
                return false;
            }
        }
        for (;;) {
            if (::flock(Fd, LOCK_EX | LOCK_NB) == 0) {
                Fd_ = Fd;
                return true;
            }
            if (errno == EINTR)
                continue;
            if (errno == ENOLCK || errno == EINVAL || errno == ENOTSUP)
                return true;
            if (errno != EWOULDBLOCK) {
                Ec = errno_code(errno);
                return false;
            }
            if (!Wait.pause(Deadline)) {
                Ec = timed_out_code(Deadline);
                return false;
            }
        }
    }

    // What running out of time before a write began is called: a look
    // without waiting finds the pipe full, a wait times out.
    static std::error_code timed_out_code(steady_clock::time_point Deadline) noexcept {
        return make_error_code(Deadline == steady_clock::time_point::min() ? errc::pipe_full
                                                                           : errc::timed_out);
    }

private:
    // A write lock (or F_UNLCK) on the whole of Fd's file, without waiting.
    static int record(int Fd, short Type) noexcept {
        struct flock Range {};
        Range.l_type = Type;
        Range.l_whence = SEEK_SET;
        return ::fcntl(Fd, F_SETLK, &Range);
    }

    int Fd_ = -1;       // flock held
    int RecordFd_ = -1; // record lock held
};

// One write(2) or writev(2) of what Parts still hold. The count written,
// or -1 with errno.
inline ssize_t write_parts(int Fd, iovec *Parts, int Count) noexcept {
    detail::block_sigpipe_in_this_thread();
    return Count == 1 ? ::write(Fd, Parts[0].iov_base, Parts[0].iov_len) : ::writev(Fd, Parts, Count);
}

// Moves Parts past N written bytes; returns the parts still to write.
inline int advance_parts(iovec *&Parts, int Count, std::size_t N) noexcept {
    while (Count > 0 && N >= Parts->iov_len) {
        N -= Parts->iov_len;
        ++Parts;
        --Count;
    }
    if (Count > 0 && N > 0) {
        Parts->iov_base = static_cast<unsigned char *>(Parts->iov_base) + N;
        Parts->iov_len -= N;
    }
    return Count;
}

// What a failed write means: EAGAIN and EINTR say "try again" (false with
// Ec clear); a reader gone is errc::reader_gone (its SIGPIPE taken back).
inline bool write_failed(int Errno, std::error_code &Ec) noexcept {
    if (Errno == EAGAIN || Errno == EWOULDBLOCK || Errno == EINTR)
        return false;
    if (Errno == EPIPE) {
        consume_pending_sigpipe();
        Ec = make_error_code(errc::reader_gone);
    } else {
        Ec = errno_code(Errno);
    }
    return true;
}

// Waits for POLLOUT on Fd until Deadline: true when there may be room now,
// false with Ec set otherwise (the reader gone, the time run out, a bad
// descriptor).
inline bool wait_writable(int Fd, steady_clock::time_point Deadline, std::error_code &Ec) noexcept {
    short Revents = 0;
    const int R = wait_for_events(Fd, POLLOUT, Deadline, Revents, Ec);
    if (R < 0)
        return false;
    if (R == 0) {
        Ec = frame_lock::timed_out_code(Deadline);
        return false;
    }
    if (Revents & POLLERR) {
        Ec = make_error_code(errc::reader_gone);
        return false;
    }
    if (Revents & POLLNVAL) {
        Ec = errno_code(EBADF);
        return false;
    }
    return true;
}

// Finishes a write that has begun: a descriptor that is not a pipe (an
// ordinary file takes part of a write at times), or a large frame cut by a
// writer outside this project. It goes on past Deadline for a while rather
// than leave a frame half written.
inline void write_rest(int Fd, iovec *Parts, int Count, steady_clock::time_point Deadline,
                       std::error_code &Ec) noexcept {
    const steady_clock::time_point Grace =
        Deadline == steady_clock::time_point::max() ? Deadline : steady_clock::now() + frame::finish_grace;
    while (Count > 0) {
        const ssize_t N = write_parts(Fd, Parts, Count);
        if (N > 0) {
            Count = advance_parts(Parts, Count, static_cast<std::size_t>(N));
            continue;
        }
        if (N < 0 && write_failed(errno, Ec))
            return;
        if (!wait_writable(Fd, Grace, Ec))
            return;
    }
}

} // namespace detail

namespace frame {

/* Writes Total bytes from Parts (whole frames: one, or a batch of them) to
 * Fd whole before Deadline, or nothing:
 *   - up to PIPE_BUF bytes: one write, which a pipe takes whole or not at
 *     all; a full pipe is waited for with poll;
 *   - above: under the exclusive frame lock, once has_room_for says the pipe
 *     takes all of it.
 * errc::pipe_full when Deadline is time_point::min() (a try without
 * waiting) and the pipe has no room, errc::timed_out when a later Deadline
 * passed: nothing was written either way. errc::reader_gone when the FIFO
 * lost its reader (SIGPIPE blocked and taken back), or the system's error.
 * Parts is used up. A descriptor that is not a pipe (an ordinary file) is
 * simply written to the end. Opened: set when this process opened Fd
 * itself (a Peer's), whose large writes then take the flock alone until the
 * process forks. Known: where a caller that writes Fd again and again keeps
 * the pipe's capacity (0 at first, filled in by the first large write), so
 * that later ones need not ask; the project's writers only ever raise it,
 * and one who shrank the pipe under a Writer would make the room test too
 * generous. */
inline void write_whole_until(int Fd, iovec *Parts, int Count, std::size_t Total,
                              steady_clock::time_point Deadline, std::error_code &Ec,
                              const detail::opened_here &Opened = {}, int *Known = nullptr) noexcept {
    Ec.clear();
    if (Total == 0)
        return;
    if (Total <= atomic_bytes) {
        for (;;) {
            const ssize_t N = detail::write_parts(Fd, Parts, Count);
            if (N == static_cast<ssize_t>(Total))
                return;
            if (N > 0) {
                // Only a file that is not a pipe takes part of a small write.
                detail::write_rest(Fd, Parts,
                                   detail::advance_parts(Parts, Count, static_cast<std::size_t>(N)), Deadline,
                                   Ec);
                return;
            }
            if (N < 0 && detail::write_failed(errno, Ec))
                return;
            if (!detail::wait_writable(Fd, Deadline, Ec))
                return;
        }
    }
    // Use outlives Lock: the use ends after the lock is given back.
    const detail::own_use Use(Opened);
    detail::frame_lock Lock;
    if (!Lock.acquire(Fd, !Use.own(), Deadline, Ec))
        return;
    // F_GETPIPE_SZ waits for the pipe's mutex, which a reader holds while it
    // copies out a whole read (64 KiB for a Reader): a caller that writes
    // the same FIFO again and again keeps the capacity it found instead.
    int Capacity = Known != nullptr && *Known != 0 ? *Known : ::fcntl(Fd, F_GETPIPE_SZ);
    if (Capacity > 0 && Capacity < large_frame_pipe_bytes) {
        const int Raised = ::fcntl(Fd, F_SETPIPE_SZ, large_frame_pipe_bytes);
        if (Raised > 0)
            Capacity = Raised; // refused: the pipe stays as it is
    }
    if (Known != nullptr)
        *Known = Capacity;
    detail::backoff Wait;
    for (;;) {
        if (detail::room_in(Fd, Capacity, Total)) {
            detail::write_rest(Fd, Parts, Count, Deadline, Ec);
            return;
        }
        if (Capacity < 0) {
            // Not a pipe: no ring to count, no frames to keep apart.
            detail::write_rest(Fd, Parts, Count, Deadline, Ec);
            return;
        }
        // poll wakes when a page is free, which may still be too little for
        // the whole frame; then look again after a pause.
        if (!detail::wait_writable(Fd, Deadline, Ec))
            return;
        if (!detail::room_in(Fd, Capacity, Total) && !Wait.pause(Deadline)) {
            Ec = detail::frame_lock::timed_out_code(Deadline);
            return;
        }
    }
}

/* One frame: Head exactly as given (its DataLength is not looked at), then
 * Payload, written whole before Deadline or not at all. */
inline void write_whole_until(int Fd, const Header &Head, bytes_view Payload,
                              steady_clock::time_point Deadline, std::error_code &Ec,
                              const detail::opened_here &Opened = {}) noexcept {
    iovec Parts[2] = {{const_cast<Header *>(&Head), header_size},
                      {const_cast<unsigned char *>(Payload.data()), Payload.size()}};
    write_whole_until(Fd, Parts, Payload.empty() ? 1 : 2, header_size + Payload.size(), Deadline, Ec, Opened);
}

/* Bytes already laid out as whole frames (one frame, or a batch of them),
 * written whole before Deadline or not at all. A batch above PIPE_BUF must
 * fit the pipe beside the room test's margin (the Writer's large batch
 * does). */
inline void write_whole_until(int Fd, bytes_view Frames, steady_clock::time_point Deadline,
                              std::error_code &Ec, const detail::opened_here &Opened = {},
                              int *Known = nullptr) noexcept {
    iovec Part{const_cast<unsigned char *>(Frames.data()), Frames.size()};
    write_whole_until(Fd, &Part, 1, Frames.size(), Deadline, Ec, Opened, Known);
}

} // namespace frame

/* ======================================================================== */
/* Reading one frame as the C receive reads it                              */
/* ======================================================================== */

namespace detail {

// How a receive ended.
enum class take { message, nothing, failed };

// How long a frame whose header has come may take for its rest. Writers of
// this project write a frame in one go, so the rest is normally there; a
// writer preempted or stopped in the middle of a large frame is waited for
// this long before the frame counts as cut short.
inline constexpr std::chrono::milliseconds rest_wait{1000};

// Reads Size bytes to At, of which Got are in, waiting for each piece with
// poll up to Until, which the first wait sets to rest_wait from then (a
// frame that came whole reads no clock). True when all came.
inline bool read_rest(int Fd, unsigned char *At, int32_t &Got, int32_t Size, steady_clock::time_point &Until,
                      std::error_code &Ec) noexcept {
    if (Got < Size && Until == steady_clock::time_point::min())
        Until = steady_clock::now() + rest_wait;
    while (Got < Size) {
        short Revents = 0;
        if (wait_for_events(Fd, POLLIN, Until, Revents, Ec) <= 0)
            return false;
        const int32_t Rc = KWELSP_ReadPipe(Fd, At + Got, static_cast<uint32_t>(Size - Got));
        if (Rc > 0) {
            Got += Rc;
            continue;
        }
        if (Rc == 0)
            return false; // the end of data: nothing more will come
        if (!(Rc == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
            Ec = Rc == -1 ? errno_code(errno) : library_error(Rc);
            return false;
        }
    }
    return true;
}

// Takes one frame off Fd where ReceiveLSPDataAsyncRaw would take it: the
// header (32 bytes), then exactly the payload it announces, through the
// pipe layer's read, with a look (poll) before the first read so that an
// empty pipe prints nothing. Once a header has begun, the rest of the frame
// is waited for up to rest_wait. Readable: the caller's poll has just found
// Fd readable, so the first look is not needed. Storage(N) gives room for
// an N-byte payload, or null when it has none that large (the payload is
// then read and dropped, so the stream stays in step); the header goes to
// OutHeader, and only once the frame is whole.
template <typename StorageFor>
take take_frame(int Fd, Header &OutHeader, StorageFor &&Storage, bool Readable, std::error_code &Ec) {
    constexpr int32_t HeaderBytes = static_cast<int32_t>(header_size);
    if (!Readable) {
        const int R = readable_now(Fd, Ec);
        if (R < 0)
            return take::failed;
        if (R == 0)
            return take::nothing;
    }
    Header In{};
    auto *HeaderPtr = reinterpret_cast<unsigned char *>(&In);
    int32_t Rc = KWELSP_ReadPipe(Fd, HeaderPtr, header_size);
    if (Rc == 0)
        return take::nothing; // the end of an ordinary file
    if (Rc < 0) {
        const int Errno = errno;
        if (Rc == -1 && (Errno == EAGAIN || Errno == EWOULDBLOCK))
            return take::nothing; // another reader was quicker
        Ec = Rc == -1 ? errno_code(Errno) : library_error(Rc);
        return take::failed;
    }
    int32_t Got = Rc;
    steady_clock::time_point Until = steady_clock::time_point::min();
    if (Got < HeaderBytes && !read_rest(Fd, HeaderPtr, Got, HeaderBytes, Until, Ec)) {
        if (!Ec)
            Ec = make_error_code(errc::short_frame);
        return take::failed;
    }
    const int32_t Length = In.DataLength;
    if (frame::payload_bytes(Length) == 0) {
        Storage(0);
        OutHeader = In;
        return take::message;
    }
    if (frame::breaks_stream(Length)) {
        // Not read, as the C receive leaves it: the stream is out of step.
        Ec = make_error_code(errc::payload_too_large);
        return take::failed;
    }
    std::string Dropped;
    char *Payload = Storage(static_cast<std::size_t>(Length));
    if (Payload == nullptr) {
        Dropped.resize(static_cast<std::size_t>(Length));
        Payload = &Dropped[0];
    }
    // The payload's first read goes without a look: writers of this project
    // write a frame in one go, so the payload came with its header, and a
    // look would cost a system call on every message.
    Got = 0;
    Rc = KWELSP_ReadPipe(Fd, Payload, static_cast<uint32_t>(Length));
    if (Rc > 0)
        Got = Rc;
    else if (Rc < 0 && !(Rc == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
        Ec = Rc == -1 ? errno_code(errno) : library_error(Rc);
        return take::failed;
    }
    if (Got < Length && !read_rest(Fd, reinterpret_cast<unsigned char *>(Payload), Got, Length, Until, Ec)) {
        if (!Ec)
            Ec = make_error_code(errc::short_frame);
        return take::failed;
    }
    if (!Dropped.empty()) {
        Ec = make_error_code(errc::payload_too_large);
        return take::failed;
    }
    OutHeader = In;
    return take::message;
}

// Room for a payload in a Message, reusing its storage.
inline auto storage_in(Message &Out) noexcept {
    return [&Out](std::size_t Size) -> char * {
        Out.payload.resize(Size);
        return Size ? &Out.payload[0] : nullptr;
    };
}

// One frame into a Message.
inline take take_frame(int Fd, Message &Out, bool Readable, std::error_code &Ec) {
    return take_frame(Fd, Out.header, storage_in(Out), Readable, Ec);
}

// Room for a payload in a caller's buffer of Capacity bytes.
inline auto storage_in(void *Buffer, std::size_t Capacity, std::size_t &Size) noexcept {
    return [Buffer, Capacity, &Size](std::size_t Wanted) -> char * {
        Size = Wanted;
        return Wanted <= Capacity ? static_cast<char *>(Buffer) : nullptr;
    };
}

} // namespace detail

} // namespace kwelsp

#endif /* KWELSP_FRAME_HPP */
