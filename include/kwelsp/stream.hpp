// kwelsp/stream.hpp - batched streaming over the library's pipes, header-only
// C++17: kwelsp::Writer packs many frames into one write, kwelsp::Reader takes
// many frames off the pipe with one read. The bytes on the pipe are the same
// frames that SendLSPDataRaw writes and ReceiveLSPDataAsyncRaw reads, so
// either end may be a C program.
//
// Writer. write() appends a frame to a batch: frames of at most PIPE_BUF
// bytes to a batch of PIPE_BUF (4096) bytes, which goes to the pipe in one
// write(2) and so, all or nothing, never mixes with other writers' frames;
// larger frames to a batch of up to three of them (Writer::large_batch_bytes;
// four once the pipe is known to be raised, Writer::large_batch_limit()),
// which goes in one write under the frame lock once the pipe has room for all
// of it (see kwelsp/frame.hpp), so large frames of many writers stay whole too,
// and the lock is paid once per batch. Over a Peer that lock is the flock
// alone until the process forks. A batch goes out when the next frame
// would not fit beside it or belongs to the other batch (frames reach the pipe
// in the order written), on flush(), and from the destructor: like small
// frames, large ones now wait for one of these. A full pipe is waited for, for
// at most the Writer's timeout per call; nothing is dropped or cut: a call
// that times out leaves its frames buffered and reports errc::timed_out; a
// FIFO that lost its reader gives errc::reader_gone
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
#ifndef KWELSP_STREAM_HPP
#define KWELSP_STREAM_HPP

#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "bytes.hpp"
#include "error.hpp"
#include "frame.hpp"
#include "peer.hpp"
#include "transport.hpp"
#include "wait.hpp"

namespace kwelsp {

// ---------------------------------------------------------------------------
// Writer

class Writer {
public:
    using native_handle_type = int;
    static constexpr std::size_t batch_bytes = frame::atomic_bytes;
    // Frames above PIPE_BUF gather in a batch of their own of up to three
    // whole frames, written under the frame lock in one write: the lock and
    // the room test are paid once for them all. Three of the largest fit a
    // pipe of the default 64 KiB beside the room test's margin.
    static constexpr std::size_t large_batch_bytes = 3 * frame::max_frame;
    // Once a large batch has found the pipe at frame::large_frame_pipe_bytes
    // or more (the first one raises it there where the system allows), the
    // batch holds up to four: one lock, one room test and one write for
    // four frames, and still a sixth of the pipe's slots.
    static constexpr std::size_t raised_large_batch_bytes = 4 * frame::max_frame;
    static constexpr std::chrono::milliseconds default_timeout{5000};

    // Writes to Peer's descriptor; Peer must outlive the Writer (a
    // temporary Peer would close its descriptor at once: refused below).
    // While the process has not forked since the Peer opened its FIFO, no
    // other process shares that open file, and the large batches take the
    // frame lock's flock alone (kwelsp/frame.hpp); a Writer on a bare
    // descriptor takes the record lock as well.
    explicit Writer(const Peer &To, std::chrono::milliseconds Timeout = default_timeout) noexcept
        : Fd_(To.native_handle()), Timeout_(Timeout), Opened_(To.Opened_) {}
    Writer(Peer &&, std::chrono::milliseconds = default_timeout) = delete;
    // Writes to Fd (a transport's handle, for instance), which stays the
    // caller's and must outlive the Writer.
    explicit Writer(native_handle_type Fd, std::chrono::milliseconds Timeout = default_timeout) noexcept
        : Fd_(Fd), Timeout_(Timeout) {}

    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;
    Writer(Writer &&Other) noexcept
        : Fd_(std::exchange(Other.Fd_, -1)), Timeout_(Other.Timeout_), Used_(std::exchange(Other.Used_, 0)),
          Large_(std::move(Other.Large_)), LargeUsed_(std::exchange(Other.LargeUsed_, 0)),
          Opened_(std::exchange(Other.Opened_, {})), Capacity_(std::exchange(Other.Capacity_, 0)) {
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
            Large_ = std::move(Other.Large_);
            LargeUsed_ = std::exchange(Other.LargeUsed_, 0);
            Opened_ = std::exchange(Other.Opened_, {});
            Capacity_ = std::exchange(Other.Capacity_, 0);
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
    // it), then the payload. A frame of at most PIPE_BUF bytes goes into the
    // small batch, a larger one into the large batch; the batch that holds
    // frames goes out first when the frame does not fit beside them or
    // belongs to the other batch, so frames reach the pipe in the order
    // written. More than 16384 payload bytes is errc::payload_too_large
    // before anything is buffered or written.
    void write(const Header &Head, bytes_view Payload = {}) {
        std::error_code Ec;
        write(Head, Payload, Ec);
        detail::throw_on(Ec, "kwelsp::Writer::write");
    }
    void write(const Header &Head, bytes_view Payload, std::error_code &Ec) noexcept {
        Ec.clear();
        if (Payload.size() > max_payload) {
            Ec = make_error_code(errc::payload_too_large);
            return;
        }
        const Header Out = frame::header_for(Head, Fd_, Payload.size());
        const std::size_t Frame = header_size + Payload.size();
        // A frame larger than the batch goes out on its own road. Tested
        // before the room beside the buffered bytes, so that the copy below
        // is plainly reached only by frames that fit the buffer (GCC's
        // -Warray-bounds cannot see it otherwise).
        if (Frame > batch_bytes) {
            write_large(Out, Payload, Frame, Ec);
            return;
        }
        if (LargeUsed_ > 0 && !drain_large(detail::deadline_after(Timeout_), Ec))
            return;
        if (Frame > batch_bytes - Used_ && !drain(detail::deadline_after(Timeout_), Ec))
            return;
        std::memcpy(Buffer_ + Used_, &Out, header_size);
        if (!Payload.empty())
            std::memcpy(Buffer_ + Used_ + header_size, Payload.data(), Payload.size());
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
        else if (LargeUsed_ > 0)
            drain_large(detail::deadline_after(Timeout_), Ec);
    }

    // How long one call may wait for room in a full pipe.
    std::chrono::milliseconds timeout() const noexcept { return Timeout_; }
    void set_timeout(std::chrono::milliseconds Timeout) noexcept { Timeout_ = Timeout; }

    // Bytes written to the batches and not yet to the pipe.
    std::size_t buffered() const noexcept { return Used_ + LargeUsed_; }
    // How many bytes of frames above PIPE_BUF go out together at most now:
    // raised_large_batch_bytes once a large batch found the pipe raised,
    // large_batch_bytes before.
    std::size_t large_batch_limit() const noexcept {
        return Capacity_ >= frame::large_frame_pipe_bytes ? raised_large_batch_bytes : large_batch_bytes;
    }
    native_handle_type native_handle() const noexcept { return Fd_; }

private:
    // The batch in one write, whole or not at all (it holds whole frames of
    // at most PIPE_BUF bytes together); on a time out it stays buffered.
    bool drain(steady_clock::time_point Deadline, std::error_code &Ec) noexcept {
        frame::write_whole_until(Fd_, bytes_view(Buffer_, Used_), Deadline, Ec);
        if (Ec)
            return false;
        Used_ = 0;
        return true;
    }

    // A frame above PIPE_BUF into the large batch, behind what the small
    // one holds (written first) and what the large one holds, if it fits.
    // Where the large batch cannot be had (no memory), the frame goes out at
    // once, alone.
    void write_large(const Header &Out, bytes_view Payload, std::size_t Frame, std::error_code &Ec) noexcept {
        const auto Deadline = detail::deadline_after(Timeout_);
        if (Used_ > 0 && !drain(Deadline, Ec))
            return;
        if (LargeUsed_ + Frame > large_batch_limit() && !drain_large(Deadline, Ec))
            return;
        if (!Large_)
            Large_.reset(new (std::nothrow) unsigned char[raised_large_batch_bytes]);
        if (!Large_) {
            iovec Parts[2] = {{const_cast<Header *>(&Out), header_size},
                              {const_cast<unsigned char *>(Payload.data()), Payload.size()}};
            frame::write_whole_until(Fd_, Parts, 2, Frame, Deadline, Ec, Opened_, &Capacity_);
            return;
        }
        std::memcpy(Large_.get() + LargeUsed_, &Out, header_size);
        std::memcpy(Large_.get() + LargeUsed_ + header_size, Payload.data(), Payload.size());
        LargeUsed_ += Frame;
    }

    // The large batch in one write under the frame lock, whole or not at
    // all; on a time out it stays buffered.
    bool drain_large(steady_clock::time_point Deadline, std::error_code &Ec) noexcept {
        frame::write_whole_until(Fd_, bytes_view(Large_.get(), LargeUsed_), Deadline, Ec, Opened_,
                                 &Capacity_);
        if (Ec)
            return false;
        LargeUsed_ = 0;
        return true;
    }

    native_handle_type Fd_;
    std::chrono::milliseconds Timeout_;
    std::size_t Used_ = 0;
    unsigned char Buffer_[batch_bytes];
    std::unique_ptr<unsigned char[]> Large_;
    std::size_t LargeUsed_ = 0;
    // The Peer's mark: its large batches take the flock alone while the
    // process has not forked since the Peer opened its FIFO.
    detail::opened_here Opened_;
    // The pipe's capacity as the first large batch found (and raised) it.
    int Capacity_ = 0;
};

// ---------------------------------------------------------------------------
// Reader

class Reader {
public:
    using native_handle_type = int;
    static constexpr std::size_t read_bytes = FrameCutter::default_read_bytes;

    // Reads from From's descriptor; From must outlive the Reader, and nothing
    // else may read it meanwhile (From's own receives included).
    explicit Reader(const Transport &From) : Reader(From.native_handle()) {}
    // A temporary Transport would close (and remove its name) at once.
    Reader(Transport &&) = delete;
    // Reads from Fd (a transport's handle, for instance), which stays the
    // caller's and must outlive the Reader.
    explicit Reader(native_handle_type Fd) : Fd_(Fd), Cutter_(read_bytes) {}

    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    // A moved-from Reader is empty: no descriptor, nothing buffered.
    Reader(Reader &&Other) noexcept : Fd_(std::exchange(Other.Fd_, -1)), Cutter_(std::move(Other.Cutter_)) {}
    Reader &operator=(Reader &&Other) noexcept {
        if (this != &Other) {
            Fd_ = std::exchange(Other.Fd_, -1);
            Cutter_ = std::move(Other.Cutter_);
        }
        return *this;
    }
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
    [[nodiscard]] std::optional<FrameView>
    receive_view_for(const std::chrono::duration<Rep, Period> &Timeout) {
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
            if (steady_clock::now() >= Deadline)
                return std::nullopt;
            if (Got == 0) {
                // End of data on an ordinary file: poll would say readable
                // at once, so look again after a short pause.
                const timespec Pause{0, 1000000};
                ::nanosleep(&Pause, nullptr);
                continue;
            }
            short Revents = 0;
            if (detail::wait_for_events(Fd_, POLLIN, Deadline, Revents, Ec) <= 0)
                return std::nullopt; // an error, or nothing came in time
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
    template <typename Callback> std::size_t try_receive_batch(Callback &&Each, std::error_code &Ec) {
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

    // Hands every whole frame there is to Each, reading (without waiting)
    // until the pipe is empty; returns how many. After poll reports the
    // descriptor readable, an event loop drains: the Reader may hold more
    // whole frames than one receive takes, and poll says nothing more about
    // bytes the Reader already holds.
    template <typename Callback> std::size_t drain(Callback &&Each) {
        std::error_code Ec;
        const std::size_t N = drain(std::forward<Callback>(Each), Ec);
        detail::throw_on(Ec, "kwelsp::Reader::drain");
        return N;
    }
    template <typename Callback> std::size_t drain(Callback &&Each, std::error_code &Ec) {
        Ec.clear();
        std::size_t N = 0;
        for (;;) {
            while (std::optional<FrameView> F = Cutter_.cut(Ec)) {
                Each(static_cast<const FrameView &>(*F));
                ++N;
            }
            if (Ec || Cutter_.fill(Fd_, Ec) <= 0)
                return N;
        }
    }

    // Waits as long as it takes for the next whole frame.
    [[nodiscard]] Message receive() {
        std::error_code Ec;
        std::optional<Message> M = to_message(receive_view_until_max(Ec));
        detail::throw_on(Ec, "kwelsp::Reader::receive");
        return M ? std::move(*M) : Message{};
    }

    // Bytes read from the pipe and not yet handed out (a partial frame
    // included).
    std::size_t buffered() const noexcept { return Cutter_.buffered(); }
    // Whether a whole frame is buffered, so the next receive needs no read.
    bool has_frame() const noexcept { return Cutter_.has_frame(); }
    // Whether a frame announced an impossible length; the Reader then hands
    // out nothing more.
    bool broken() const noexcept { return Cutter_.broken(); }
    native_handle_type native_handle() const noexcept { return Fd_; }

private:
    std::optional<FrameView> cut(std::error_code &Ec) noexcept { return Cutter_.cut(Ec); }
    long fill(std::error_code &Ec) noexcept { return Cutter_.fill(Fd_, Ec); }
    std::optional<FrameView> receive_view_until_max(std::error_code &Ec) noexcept {
        for (;;) {
            std::optional<FrameView> F = receive_view_for(std::chrono::hours(24), Ec);
            if (F || Ec)
                return F;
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
    template <typename Callback> std::size_t deliver(const FrameView &First, Callback &Each) {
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
    FrameCutter Cutter_;
};

} // namespace kwelsp

#endif /* KWELSP_STREAM_HPP */
