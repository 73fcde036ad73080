// kwelspstream.hpp - batched streaming over the library's pipes, header-only
// C++17: kwelsp::Writer packs many frames into one write, kwelsp::Reader takes
// many frames off the pipe with one read. The bytes on the pipe are the same
// frames that SendLSPDataRaw writes and ReceiveLSPDataAsyncRaw reads, so
// either end may be a C program.
//
// Writer. write() appends a frame to a buffer of PIPE_BUF (4096) bytes; the
// buffer goes to the pipe in one write(2) when the next frame would not fit,
// on flush(), and from the destructor. Every write holds whole frames only and
// at most PIPE_BUF bytes, which a pipe takes all or nothing, so frames of many
// writers on one FIFO never mix. A frame larger than PIPE_BUF is written alone
// (after what is buffered), from the caller's memory; it may take several
// writes when the pipe is nearly full, and then, as with SendLSPDataRaw,
// another writer's frame can land inside it. A full pipe is waited for with
// poll(2), for at most the Writer's timeout per call; nothing is dropped: a
// call that times out leaves its frames buffered (or, for a frame larger than
// PIPE_BUF, partly written, as a failed SendLSPDataRaw does) and reports
// errc::timed_out; a FIFO that lost its reader gives errc::reader_gone
// (SIGPIPE blocked in the writing thread, as a Peer send blocks it). The
// destructor flushes and swallows any error: call flush() first where a lost
// tail matters.
//
// Reader. Reads as much as the pipe holds, up to 64 KiB, in one read(2) and
// cuts whole frames out of its buffer; a frame cut short by the end of a read
// stays buffered until its rest arrives. Frames are checked as they are cut
// out: a DataLength above 16384 means the stream has lost its framing, and
// the Reader reports errc::broken_stream from then on. A DataLength of
// zero or below announces no payload, exactly as ReceiveLSPDataAsyncRaw reads
// it (SendLSPDataRaw with a null payload writes only the header, whatever
// DataLength says, and refuses a negative DataLength with a payload), so the
// Reader stays in step with every C sender.
//
// THE READER OWNS ITS DESCRIPTOR'S READING SIDE. It holds bytes it has read
// but not yet handed out; ReceiveLSPDataAsyncRaw (or any other read) on the
// same descriptor takes bytes from the middle of the stream and both lose the
// framing.
//
// Both work on non-blocking descriptors, as the library opens them. Neither
// is safe to share between threads; each process (or thread) uses its own.
// Every failing call comes in a throwing form (kwelsp::Error) and in a form
// that sets a std::error_code and does not throw.
#ifndef KWELSPSTREAM_HPP
#define KWELSPSTREAM_HPP

// Included at the end of kwelsp.hpp, or on its own: then it brings the
// binding in first (whose own include of this file is stopped by the guard).
#include "kwelsp.hpp"

#include <limits.h>
#include <poll.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace kwelsp {

// One frame as the Reader hands it out without copying: the header (a copy;
// in the buffer it need not be aligned) and the payload in the Reader's
// buffer. The payload stays valid until the next call on that Reader.
struct FrameView {
    Header header;
    bytes_view payload;
};

namespace stream_detail {

constexpr std::size_t kHeaderBytes = LSP_HEADER_SIZE;
constexpr std::size_t kMaxPayload = LSP_MAX_PAYLOAD;
constexpr std::size_t kMaxFrame = LSP_MAX_FRAME;
constexpr std::size_t kBatchBytes = PIPE_BUF;
constexpr std::size_t kReadBytes = 64 * 1024;

static_assert(kBatchBytes >= kHeaderBytes, "a batch holds at least one header");

using clock = steady_clock;

inline std::error_code last_errno() noexcept { return detail::errno_code(errno); }

// Waits until Fd reports Events or Deadline passes: true when it did (or an
// error condition the next system call will report); false with Ec set:
// timed out (errc::timed_out) or poll failed.
inline bool wait_for(int Fd, short Events, clock::time_point Deadline, std::error_code &Ec) noexcept {
    short Revents = 0;
    const int R = detail::wait_for_events(Fd, Events, Deadline, Revents, Ec);
    if (R == 0)
        Ec = make_error_code(errc::timed_out);
    return R > 0;
}

} // namespace stream_detail

// ---------------------------------------------------------------------------
// Writer

class Writer {
public:
    using native_handle_type = int;
    static constexpr std::size_t batch_bytes = stream_detail::kBatchBytes;
    static constexpr std::chrono::milliseconds default_timeout{5000};

    // Writes to Peer's descriptor; Peer must outlive the Writer.
    explicit Writer(const Peer &To, std::chrono::milliseconds Timeout = default_timeout) noexcept
        : Writer(To.native_handle(), Timeout) {}
    // Writes to Fd (a transport's handle, for instance), which stays the
    // caller's and must outlive the Writer.
    explicit Writer(native_handle_type Fd, std::chrono::milliseconds Timeout = default_timeout) noexcept
        : Fd_(Fd), Timeout_(Timeout) {}

    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;
    Writer(Writer &&Other) noexcept
        : Fd_(std::exchange(Other.Fd_, -1)), Timeout_(Other.Timeout_),
          Used_(std::exchange(Other.Used_, 0)) {
        std::memcpy(Buffer_, Other.Buffer_, Used_);
    }
    Writer &operator=(Writer &&Other) noexcept {
        if (this != &Other) {
            std::error_code Ignored;
            flush(Ignored);
            Fd_ = std::exchange(Other.Fd_, -1);
            Timeout_ = Other.Timeout_;
            Used_ = std::exchange(Other.Used_, 0);
            std::memcpy(Buffer_, Other.Buffer_, Used_);
        }
        return *this;
    }

    // Flushes what is buffered; a failure is swallowed (flush() first to see
    // it).
    ~Writer() {
        std::error_code Ignored;
        flush(Ignored);
    }

    // Appends one frame: Head as given, but with DestHandle set to the
    // descriptor and DataLength to the payload's size (as Peer::send sends
    // it), then the payload. What is buffered goes out first when the frame
    // does not fit beside it; a frame larger than the batch goes out at
    // once, alone. More than 16384 payload bytes is errc::payload_too_large
    // before anything is buffered or written.
    void write(const Header &Head, bytes_view Payload = {}) {
        std::error_code Ec;
        write(Head, Payload, Ec);
        detail::throw_on(Ec, "kwelsp::Writer::write");
    }
    void write(const Header &Head, bytes_view Payload, std::error_code &Ec) noexcept {
        Ec.clear();
        if (Payload.size() > stream_detail::kMaxPayload) {
            Ec = make_error_code(errc::payload_too_large);
            return;
        }
        Header Out = Head;
        Out.DestHandle = Fd_;
        Out.DataLength = static_cast<int32_t>(Payload.size());
        const std::size_t Frame = stream_detail::kHeaderBytes + Payload.size();
        if (Used_ + Frame > batch_bytes) {
            const auto Deadline = detail::deadline_after(Timeout_);
            if (Used_ > 0 && !drain(Deadline, Ec))
                return;
            if (Frame > batch_bytes) {
                write_alone(Out, Payload, Deadline, Ec);
                return;
            }
        }
        std::memcpy(Buffer_ + Used_, &Out, stream_detail::kHeaderBytes);
        if (!Payload.empty())
            std::memcpy(Buffer_ + Used_ + stream_detail::kHeaderBytes, Payload.data(), Payload.size());
        Used_ += Frame;
    }
    void write(const Header &Head, const void *Data, std::size_t Size) {
        write(Head, bytes_view(Data, Size));
    }
    void write(const Header &Head, const void *Data, std::size_t Size, std::error_code &Ec) noexcept {
        write(Head, bytes_view(Data, Size), Ec);
    }

    // Writes what is buffered, waiting for room for at most the timeout.
    void flush() {
        std::error_code Ec;
        flush(Ec);
        detail::throw_on(Ec, "kwelsp::Writer::flush");
    }
    void flush(std::error_code &Ec) noexcept {
        Ec.clear();
        if (Used_ > 0)
            drain(detail::deadline_after(Timeout_), Ec);
    }

    // How long one call may wait for room in a full pipe.
    std::chrono::milliseconds timeout() const noexcept { return Timeout_; }
    void set_timeout(std::chrono::milliseconds Timeout) noexcept { Timeout_ = Timeout; }

    // Bytes written to the buffer and not yet to the pipe.
    std::size_t buffered() const noexcept { return Used_; }
    native_handle_type native_handle() const noexcept { return Fd_; }

private:
    // One write(2) or writev(2) of Count pieces; false with Ec set when it
    // must not be tried again.
    ssize_t put(const iovec *V, int Count, std::error_code &Ec) noexcept {
        // A FIFO whose reader went away raises SIGPIPE: blocked in this
        // thread as every Peer send blocks it, and taken back below.
        detail::block_sigpipe_in_this_thread();
        const ssize_t N = Count == 1 ? ::write(Fd_, V[0].iov_base, V[0].iov_len) : ::writev(Fd_, V, Count);
        if (N >= 0 || errno == EAGAIN || errno == EINTR)
            return N;
        if (errno == EPIPE) {
            detail::consume_pending_sigpipe();
            Ec = make_error_code(errc::reader_gone);
        } else {
            Ec = stream_detail::last_errno();
        }
        return -1;
    }

    // Waits for room after a write that took nothing (EAGAIN) or only part.
    bool room(stream_detail::clock::time_point Deadline, std::error_code &Ec) noexcept {
        return stream_detail::wait_for(Fd_, POLLOUT, Deadline, Ec);
    }

    // Writes the buffer in one write(2). A pipe takes it whole or not at all;
    // an ordinary file (which the library opens where no FIFO exists) may take
    // part, and the rest follows.
    bool drain(stream_detail::clock::time_point Deadline, std::error_code &Ec) noexcept {
        std::size_t Done = 0;
        while (Done < Used_) {
            const iovec V{Buffer_ + Done, Used_ - Done};
            const ssize_t N = put(&V, 1, Ec);
            if (N > 0)
                Done += static_cast<std::size_t>(N);
            else if (Ec || !room(Deadline, Ec))
                break;
        }
        if (Done > 0 && Done < Used_)
            std::memmove(Buffer_, Buffer_ + Done, Used_ - Done);
        Used_ -= Done;
        return !Ec;
    }

    // A frame above the batch size: header and payload from their own memory
    // in one writev(2), resumed where a partial write stopped.
    void write_alone(const Header &Head, bytes_view Payload, stream_detail::clock::time_point Deadline,
                     std::error_code &Ec) noexcept {
        const std::size_t Total = stream_detail::kHeaderBytes + Payload.size();
        unsigned char *HeadBytes = const_cast<unsigned char *>(reinterpret_cast<const unsigned char *>(&Head));
        unsigned char *Data = const_cast<unsigned char *>(Payload.data());
        std::size_t Done = 0;
        while (Done < Total) {
            iovec V[2];
            int Count = 0;
            if (Done < stream_detail::kHeaderBytes) {
                V[Count++] = {HeadBytes + Done, stream_detail::kHeaderBytes - Done};
                V[Count++] = {Data, Payload.size()};
            } else {
                V[Count++] = {Data + (Done - stream_detail::kHeaderBytes), Total - Done};
            }
            const ssize_t N = put(V, Count, Ec);
            if (N > 0)
                Done += static_cast<std::size_t>(N);
            else if (Ec || !room(Deadline, Ec))
                return;
        }
    }

    native_handle_type Fd_;
    std::chrono::milliseconds Timeout_;
    std::size_t Used_ = 0;
    unsigned char Buffer_[batch_bytes];
};

// ---------------------------------------------------------------------------
// Reader

class Reader {
public:
    using native_handle_type = int;
    static constexpr std::size_t read_bytes = stream_detail::kReadBytes;

    // Reads from From's descriptor; From must outlive the Reader, and nothing
    // else may read it meanwhile (From's own receives included).
    explicit Reader(const Transport &From) : Reader(From.native_handle()) {}
    // Reads from Fd (a transport's handle, for instance), which stays the
    // caller's and must outlive the Reader.
    explicit Reader(native_handle_type Fd)
        : Fd_(Fd), Buffer_(new unsigned char[kCapacity]) {}

    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    Reader(Reader &&) noexcept = default;
    Reader &operator=(Reader &&) noexcept = default;
    ~Reader() = default;

    // The next whole frame as a Message of its own, reading once (without
    // waiting) when none is buffered; nullopt when none has come yet.
    [[nodiscard]] std::optional<Message> try_receive() {
        std::error_code Ec;
        std::optional<Message> M = try_receive(Ec);
        detail::throw_on(Ec, "kwelsp::Reader::try_receive");
        return M;
    }
    [[nodiscard]] std::optional<Message> try_receive(std::error_code &Ec) {
        return to_message(try_receive_view(Ec));
    }
    // As try_receive, waiting up to Timeout for a whole frame.
    template <typename Rep, typename Period>
    [[nodiscard]] std::optional<Message> receive_for(const std::chrono::duration<Rep, Period> &Timeout) {
        std::error_code Ec;
        std::optional<Message> M = receive_for(Timeout, Ec);
        detail::throw_on(Ec, "kwelsp::Reader::receive_for");
        return M;
    }
    template <typename Rep, typename Period>
    [[nodiscard]] std::optional<Message> receive_for(const std::chrono::duration<Rep, Period> &Timeout,
                                                     std::error_code &Ec) {
        return to_message(receive_view_for(Timeout, Ec));
    }

    // The next whole frame without a copy of its payload, reading once
    // (without waiting) when none is buffered; nullopt when none has come
    // yet. The view lasts until the next call on this Reader.
    [[nodiscard]] std::optional<FrameView> try_receive_view() {
        std::error_code Ec;
        auto F = try_receive_view(Ec);
        detail::throw_on(Ec, "kwelsp::Reader::try_receive_view");
        return F;
    }
    [[nodiscard]] std::optional<FrameView> try_receive_view(std::error_code &Ec) noexcept {
        Ec.clear();
        std::optional<FrameView> F = cut(Ec);
        if (F || Ec)
            return F;
        if (fill(Ec) <= 0)
            return std::nullopt;
        return cut(Ec);
    }

    // As try_receive_view, waiting up to Timeout for a whole frame; nullopt
    // when none came in time.
    template <typename Rep, typename Period>
    [[nodiscard]] std::optional<FrameView> receive_view_for(const std::chrono::duration<Rep, Period> &Timeout) {
        std::error_code Ec;
        auto F = receive_view_for(Timeout, Ec);
        detail::throw_on(Ec, "kwelsp::Reader::receive_view_for");
        return F;
    }
    template <typename Rep, typename Period>
    [[nodiscard]] std::optional<FrameView> receive_view_for(const std::chrono::duration<Rep, Period> &Timeout,
                                                            std::error_code &Ec) noexcept {
        Ec.clear();
        const auto Deadline = detail::deadline_after(Timeout);
        for (;;) {
            std::optional<FrameView> F = cut(Ec);
            if (F || Ec)
                return F;
            const long Got = fill(Ec);
            if (Ec)
                return std::nullopt;
            if (Got > 0)
                continue;
            if (stream_detail::clock::now() >= Deadline)
                return std::nullopt;
            if (Got == 0) {
                // End of data on an ordinary file: poll would say readable
                // at once, so look again after a short pause.
                const timespec Pause{0, 1000000};
                ::nanosleep(&Pause, nullptr);
                continue;
            }
            if (!stream_detail::wait_for(Fd_, POLLIN, Deadline, Ec)) {
                // Running out of time is no error here: nothing came.
                if (Ec == errc::timed_out)
                    Ec.clear();
                return std::nullopt;
            }
        }
    }

    // Hands every whole frame that one read (without waiting) makes
    // available to Each(const FrameView &), in order, without copying the
    // payloads; returns how many. Each must not call this Reader.
    template <typename Callback> std::size_t try_receive_batch(Callback &&Each) {
        std::error_code Ec;
        const std::size_t N = try_receive_batch(std::forward<Callback>(Each), Ec);
        detail::throw_on(Ec, "kwelsp::Reader::try_receive_batch");
        return N;
    }
    template <typename Callback>
    std::size_t try_receive_batch(Callback &&Each, std::error_code &Ec) {
        std::optional<FrameView> F = try_receive_view(Ec);
        return F ? deliver(*F, Each) : 0;
    }
    // As try_receive_batch, waiting up to Timeout for the first frame.
    template <typename Rep, typename Period, typename Callback>
    std::size_t receive_batch_for(const std::chrono::duration<Rep, Period> &Timeout, Callback &&Each) {
        std::error_code Ec;
        const std::size_t N = receive_batch_for(Timeout, std::forward<Callback>(Each), Ec);
        detail::throw_on(Ec, "kwelsp::Reader::receive_batch_for");
        return N;
    }
    template <typename Rep, typename Period, typename Callback>
    std::size_t receive_batch_for(const std::chrono::duration<Rep, Period> &Timeout, Callback &&Each,
                                  std::error_code &Ec) {
        std::optional<FrameView> F = receive_view_for(Timeout, Ec);
        return F ? deliver(*F, Each) : 0;
    }

    // Bytes read from the pipe and not yet handed out (a partial frame
    // included).
    std::size_t buffered() const noexcept { return End_ - Begin_; }
    // Whether a whole frame is buffered, so the next receive needs no read.
    bool has_frame() const noexcept {
        const std::size_t Have = End_ - Begin_;
        return !Broken_ && Have >= stream_detail::kHeaderBytes &&
               Have >= stream_detail::kHeaderBytes + payload_bytes(announced());
    }
    // Whether a frame announced an impossible length; the Reader then hands
    // out nothing more.
    bool broken() const noexcept { return Broken_; }
    native_handle_type native_handle() const noexcept { return Fd_; }

private:
    // A read of 64 KiB always fits behind the one partial frame that may be
    // left at the front.
    static constexpr std::size_t kCapacity = stream_detail::kReadBytes + stream_detail::kMaxFrame;

    int32_t announced() const noexcept {
        int32_t Length;
        std::memcpy(&Length, Buffer_.get() + Begin_ + offsetof(LSP_HEADER_PACKET, DataLength),
                    sizeof Length);
        return Length;
    }
    // Zero or below announces no payload, as the C receive reads it.
    static std::size_t payload_bytes(int32_t Length) noexcept {
        return Length > 0 ? static_cast<std::size_t>(Length) : 0;
    }

    // The next whole frame in the buffer, or nullopt (Ec set when the stream
    // is broken).
    std::optional<FrameView> cut(std::error_code &Ec) noexcept {
        if (Broken_) {
            Ec = make_error_code(errc::broken_stream);
            return std::nullopt;
        }
        const std::size_t Have = End_ - Begin_;
        if (Have < stream_detail::kHeaderBytes)
            return std::nullopt;
        const int32_t Length = announced();
        if (Length > static_cast<int32_t>(stream_detail::kMaxPayload)) {
            Broken_ = true;
            Ec = make_error_code(errc::broken_stream);
            return std::nullopt;
        }
        const std::size_t Payload = payload_bytes(Length);
        if (Have < stream_detail::kHeaderBytes + Payload)
            return std::nullopt;
        FrameView F;
        std::memcpy(&F.header, Buffer_.get() + Begin_, stream_detail::kHeaderBytes);
        F.payload = bytes_view(Buffer_.get() + Begin_ + stream_detail::kHeaderBytes, Payload);
        Begin_ += stream_detail::kHeaderBytes + Payload;
        return F;
    }

    // One read of up to 64 KiB behind what is buffered. The count read; 0 at
    // end of data; -1 when nothing is there yet (Ec clear) or on failure (Ec
    // set).
    long fill(std::error_code &Ec) noexcept {
        if (Begin_ == End_) {
            Begin_ = End_ = 0;
        } else if (kCapacity - End_ < read_bytes) {
            // Only a partial frame is left here (fill runs when no whole one
            // is): move it to the front.
            std::memmove(Buffer_.get(), Buffer_.get() + Begin_, End_ - Begin_);
            End_ -= Begin_;
            Begin_ = 0;
        }
        for (;;) {
            const ssize_t N = ::read(Fd_, Buffer_.get() + End_, read_bytes);
            if (N >= 0) {
                End_ += static_cast<std::size_t>(N);
                return static_cast<long>(N);
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                Ec = stream_detail::last_errno();
            return -1;
        }
    }

    static std::optional<Message> to_message(const std::optional<FrameView> &F) {
        if (!F)
            return std::nullopt;
        Message M;
        M.header = F->header;
        M.payload.assign(F->payload.as_chars());
        return M;
    }

    // Hands First and every whole frame after it in the buffer to Each. A
    // broken frame ends the batch; the next call reports it.
    template <typename Callback>
    std::size_t deliver(const FrameView &First, Callback &Each) {
        Each(static_cast<const FrameView &>(First));
        std::size_t N = 1;
        std::error_code Later;
        while (std::optional<FrameView> F = cut(Later)) {
            Each(static_cast<const FrameView &>(*F));
            ++N;
        }
        return N;
    }

    native_handle_type Fd_;
    std::unique_ptr<unsigned char[]> Buffer_;
    std::size_t Begin_ = 0; // first byte not handed out
    std::size_t End_ = 0;   // one past the last byte read
    bool Broken_ = false;
};

} // namespace kwelsp

#endif // KWELSPSTREAM_HPP
