// relay_fifo.cpp - the stand-in and the destination over the binding's
// FIFO and frame modules.
#include "relay_fifo.h"

#include "relay_standin_mark.h"
#include "relay_trust.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstring>

namespace kwelsp_relay {

namespace {

// One read takes at most this much; frames beyond what the window can take
// stay in the pipe, so local senders feel a full window as a full pipe.
constexpr std::size_t kReadChunk = 64 * 1024;
// A drain after a broken header stops after this much, so a sender that
// keeps writing garbage cannot hold the loop.
constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;
// What the capacity of a stand-in or destination FIFO is raised to, within
// the system's limit for unprivileged processes (/proc/sys/fs/pipe-max-size,
// 1 MiB by default); where that is refused, the pipe stays as it is. More
// than the frame module's own raise for large frames: a relay's pipes carry
// whole windows.
constexpr int kPipeSize = 1024 * 1024;

using Clock = std::chrono::steady_clock;

// A frame seen in part, nothing more of it coming for this long and no
// writer holding the frame lock, has lost its writer. A moment for a frame
// above PIPE_BUF: a writer outside this project that writes one without the
// lock and waits for room goes on as soon as the pipe has some. Longer for
// a smaller frame, which only such a writer leaves in part.
constexpr auto kTornQuietLarge = std::chrono::milliseconds(50);
constexpr auto kTornQuietSmall = std::chrono::milliseconds(500);

std::size_t FrameSizeFor(std::size_t Payload) {
    return sizeof(LSP_HEADER_PACKET) + Payload;
}

void RaisePipe(int Fd) {
    if (::fcntl(Fd, F_GETPIPE_SZ) < kPipeSize)
        ::fcntl(Fd, F_SETPIPE_SZ, kPipeSize);
}

} // namespace

StandIn::~StandIn() {
    Close();
}

bool StandIn::TakeBack(const std::string &Name, mode_t Mode) {
    struct stat St;
    if (::lstat(Name.c_str(), &St) != 0 || !S_ISFIFO(St.st_mode) || St.st_uid != ::geteuid() ||
        (St.st_mode & 07777) != Mode)
        return false;
    std::string Why;
    if (!TrustedDirectory(DirectoryOf(Name), Why))
        return false;
    // Nobody reads it: an open for writing without blocking fails with
    // ENXIO. (A live relay, or any reader, keeps it out of reach.)
    const int Probe = ::open(Name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (Probe >= 0 || errno != ENXIO) {
        if (Probe >= 0)
            ::close(Probe);
        return false;
    }
    std::error_code Ec;
    const int Fd = kwelsp::fifo::open_reader(Name, kwelsp::fifo::made(), Ec);
    struct stat Now;
    if (Fd < 0)
        return false;
    if (::fstat(Fd, &Now) != 0 || Now.st_dev != St.st_dev || Now.st_ino != St.st_ino) {
        ::close(Fd);
        return false;
    }
    Fd_ = Fd;
    Made_.dev = St.st_dev;
    Made_.ino = St.st_ino;
    Made_.pid = ::getpid();
    return true;
}

void StandIn::Mark() {
    MarkError_.clear();
    if (!Mark_.Publish(Fd_, MarkError_) && MarkError_.empty())
        MarkError_ = "unknown failure";
}

bool StandIn::Open(const std::string &Name, mode_t Mode, std::string &Error) {
    Name_ = Name;
    TakenBack_ = DropPending_ = false;
    DroppedBytes_ = 0;
    if (TakeBack(Name, Mode)) {
        TakenBack_ = DropPending_ = true;
        RaisePipe(Fd_);
        Cutter_ = kwelsp::FrameCutter(kReadChunk);
        Mark();
        return true;
    }
    std::error_code Ec;
    Made_ = kwelsp::fifo::publish(Name, Mode, Ec);
    if (!Made_.valid()) {
        Error = "cannot publish " + Name + ": " + Ec.message();
        return false;
    }
    // Read and write: the relay's own writer end keeps the FIFO from
    // reporting end of file (and poll from reporting POLLHUP for ever) once
    // the last local sender has closed it.
    Fd_ = kwelsp::fifo::open_reader(Name, Made_, Ec);
    if (Fd_ < 0) {
        Error = "cannot open " + Name + ": " + Ec.message();
        Close();
        return false;
    }
    // Room for local senders: a frame above PIPE_BUF must wait until the
    // pipe surely has room for all of it, which in the default 64 KiB is
    // hardly more than one such frame.
    RaisePipe(Fd_);
    Cutter_ = kwelsp::FrameCutter(kReadChunk);
    Mark();
    return true;
}

void StandIn::Close() {
    // Only the FIFO this process made, and only while the name is still it:
    // someone may have put another file there since.
    kwelsp::fifo::remove(Name_, Made_);
    Made_ = kwelsp::fifo::made();
    if (Fd_ >= 0)
        ::close(Fd_);
    Fd_ = -1;
    // Last: while this relay still reads the FIFO, a relay delivering into
    // it must still find it marked.
    Mark_.Withdraw();
}

std::size_t StandIn::Drain() {
    Cutter_.clear();
    unsigned char Buf[64 * 1024];
    std::size_t Drained = 0;
    while (Drained < kDrainLimit) {
        const ssize_t N = ::read(Fd_, Buf, sizeof Buf);
        if (N <= 0)
            break;
        Drained += static_cast<std::size_t>(N);
    }
    return Drained;
}

bool StandIn::DropIfTorn() {
    // The relay keeps the FIFO open for writing itself, so it never sees
    // the end of file that would say the last writer left. The frame lock
    // says it instead: a writer holds it from the first byte of a frame
    // above PIPE_BUF to the last (a smaller frame comes in one write, never
    // in part). A frame begun, then the pipe found empty, then nothing for
    // a moment while nobody holds the lock, has lost its writer (killed, or
    // a send that gave up on a full pipe): dropped, and what comes next is
    // the start of another writer's frame, not the rest of this one. It is
    // looked at before the next read, so those bytes are not taken into it.
    // A smaller frame is written whole by every sender of this project, so
    // one seen in part comes from a writer outside it that writes in
    // pieces: it is given longer.
    if (!PartialSeen_)
        return false;
    const bool Large = FrameSizeFor(Cutter_.next_payload_bytes()) > PIPE_BUF;
    if (Clock::now() - PartialSince_ < (Large ? kTornQuietLarge : kTornQuietSmall))
        return false;
    if (::flock(Fd_, LOCK_EX | LOCK_NB) != 0)
        return false; // a writer is in the middle of a frame: its rest comes
    ::flock(Fd_, LOCK_UN);
    TornBytes_ = Cutter_.buffered();
    Cutter_.clear();
    PartialSeen_ = false;
    return true;
}

StandIn::Result StandIn::Next(std::string &Frame, std::string &Error) {
    if (DropPending_) {
        // The frame lock (each sender holds it while it writes a frame
        // above PIPE_BUF; a lock on this relay's own open file conflicts
        // with theirs): while someone holds it a frame is on its way in,
        // and taking the pipe's bytes now would take part of it. Tried
        // again next turn.
        if (::flock(Fd_, LOCK_EX | LOCK_NB) != 0)
            return Result::Empty;
        // Whole frames of the senders, but after whatever the earlier
        // relay last read, which may have ended inside a frame: none of it
        // is known to start at a frame boundary. What comes after is.
        DroppedBytes_ = Drain();
        ::flock(Fd_, LOCK_UN);
        DropPending_ = false;
        return Result::TakenBack;
    }
    for (;;) {
        std::error_code Ec;
        if (const std::optional<kwelsp::FrameView> F = Cutter_.cut(Ec)) {
            Frame.assign(reinterpret_cast<const char *>(&F->header), sizeof F->header);
            Frame.append(reinterpret_cast<const char *>(F->payload.data()), F->payload.size());
            return Result::Frame;
        }
        if (Ec) { // the stream is broken
            BrokenLength_ = Cutter_.broken_length();
            Drain();
            return Result::Broken;
        }
        if (Cutter_.buffered() > 0 && DropIfTorn())
            return Result::Torn;
        const long N = Cutter_.fill(Fd_, Ec);
        if (N > 0) {
            PartialSeen_ = false;
            continue;
        }
        if (Ec) {
            Error = Name_ + ": read failed: " + Ec.message();
            return Result::Failed;
        }
        // The pipe is empty with part of a frame read: from now on its
        // writer must go on (or hold the lock), or it is gone.
        if (Cutter_.buffered() > 0 && !PartialSeen_) {
            PartialSeen_ = true;
            PartialSince_ = Clock::now();
        }
        return Result::Empty;
    }
}

Destination::~Destination() {
    CloseFifo();
}

void Destination::CloseFifo() {
    if (Fd_ >= 0)
        ::close(Fd_);
    Fd_ = -1;
}

bool Destination::OpenFifo() {
    // Only a FIFO, never a link, never made here: frames appended to an
    // ordinary file would never be read as a stream. Without a reader the
    // open fails at once, and the frame waits in the relay. A FIFO of a
    // user it has no reason to trust (another user's, planted in a shared
    // directory) is not written to: frames for a service would reach them.
    std::error_code Ec;
    const int Fd = kwelsp::fifo::open_writer(Name_, Owner_, Ec);
    if (Fd < 0) {
        Waiting_ = Ec == kwelsp::errc::no_listener ? "no reader" : Ec.message();
        LoopWith_ = 0;
        return false;
    }
    // The FIFO opened, not the name: a relay's stand-in is never written,
    // or every frame would be forwarded again and come back here.
    const StandInFound Standin = ProbeStandIn(Fd);
    if (Standin.Found()) {
        ::close(Fd);
        LoopWith_ = Standin.Pid;
        Waiting_ = Standin.Pid == ::getpid()
                       ? "it is this relay's own stand-in (one of its --forward FIFOs by another name): "
                         "frames written into it would be sent round for ever; they wait until it is not"
                       : "it is another relay's stand-in (marked so by pid " +
                             std::to_string(static_cast<long>(Standin.Pid)) +
                             ", of the FIFO's owner): frames written into it would be forwarded and come "
                             "round again; they wait until it is not";
        return false;
    }
    LoopWith_ = 0;
    // A larger pipe lets large frames in while the reader is still busy
    // with earlier ones, where the default 64 KiB would make each one wait
    // for the pipe to drain.
    RaisePipe(Fd);
    Fd_ = Fd;
    Waiting_.clear();
    return true;
}

void Destination::Verify() {
    if (Fd_ >= 0 && ProbeStandIn(Fd_).Found())
        CloseFifo();
}

Destination::Result Destination::Write(const std::string &Frame) {
    if (Fd_ < 0 && !OpenFifo())
        return Result::WaitOpen;
    std::error_code Ec;
    // A deadline already past: one try, never a wait, so the loop goes on
    // serving everything else while this pipe is full.
    kwelsp::frame::write_whole_until(Fd_, kwelsp::bytes_view(Frame.data(), Frame.size()),
                                     std::chrono::steady_clock::time_point::min(), Ec);
    if (!Ec)
        return Result::Done;
    if (Ec == kwelsp::errc::pipe_full || Ec == kwelsp::errc::timed_out)
        return Frame.size() > PIPE_BUF ? Result::WaitRoom : Result::WaitWrite;
    // The reader went away or the FIFO broke: the frame stays and goes
    // whole to the next reader.
    Waiting_ = Ec.message();
    CloseFifo();
    return Result::WaitOpen;
}

} // namespace kwelsp_relay
