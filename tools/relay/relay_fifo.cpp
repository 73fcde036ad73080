// relay_fifo.cpp - reading whole frames from a stand-in FIFO and writing
// whole frames into a destination FIFO.
#include "relay_fifo.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kwelsp.h"
#include "relay_wire.h"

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
// 1 MiB by default); where that is refused, the pipe stays as it is.
constexpr int kPipeSize = 1024 * 1024;

} // namespace

StandIn::~StandIn() { Close(); }

bool StandIn::Open(const std::string &Name, mode_t Mode, std::string &Error) {
    Name_ = Name;
    struct stat St;
    if (::lstat(Name.c_str(), &St) == 0) {
        if (!S_ISFIFO(St.st_mode)) {
            Error = Name + ": exists and is not a FIFO";
            return false;
        }
    } else if (errno != ENOENT) {
        Error = Name + ": " + std::strerror(errno);
        return false;
    } else if (::mkfifo(Name.c_str(), Mode) != 0) {
        Error = "cannot make a FIFO at " + Name + ": " + std::strerror(errno);
        return false;
    } else {
        Made_ = true;
    }
    // Read and write: the relay's own writer end keeps the FIFO from
    // reporting end of file (and poll from reporting POLLHUP for ever) once
    // the last local sender has closed it.
    Fd_ = ::open(Name.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (Fd_ < 0 || ::fstat(Fd_, &St) != 0) {
        Error = "cannot open " + Name + ": " + std::strerror(errno);
        Close();
        return false;
    }
    Dev_ = St.st_dev;
    Ino_ = St.st_ino;
    // mkfifo's mode is cut by the umask; the one asked for is exact.
    if (Made_ && ::fchmod(Fd_, Mode) != 0) {
        Error = "cannot set the mode of " + Name + ": " + std::strerror(errno);
        Close();
        return false;
    }
    // Room for local senders: a frame above PIPE_BUF must wait until the
    // pipe surely has room for all of it, which in the default 64 KiB is
    // hardly more than one such frame.
    if (::fcntl(Fd_, F_GETPIPE_SZ) < kPipeSize)
        ::fcntl(Fd_, F_SETPIPE_SZ, kPipeSize);
    Buf_.resize(kReadChunk + LSP_MAX_FRAME);
    return true;
}

void StandIn::Close() {
    if (Made_) {
        // Only the FIFO this relay made: someone may have put another file
        // at the name since.
        struct stat St;
        if (::lstat(Name_.c_str(), &St) == 0 && St.st_dev == Dev_ && St.st_ino == Ino_)
            ::unlink(Name_.c_str());
        Made_ = false;
    }
    if (Fd_ >= 0)
        ::close(Fd_);
    Fd_ = -1;
}

bool StandIn::Fill(std::string &Error) {
    if (Start_ > 0 && Start_ == End_)
        Start_ = End_ = 0;
    if (Buf_.size() - End_ < kReadChunk) {
        std::memmove(Buf_.data(), Buf_.data() + Start_, End_ - Start_);
        End_ -= Start_;
        Start_ = 0;
    }
    const ssize_t N = ::read(Fd_, Buf_.data() + End_, Buf_.size() - End_ < kReadChunk
                                                          ? Buf_.size() - End_
                                                          : kReadChunk);
    if (N > 0) {
        End_ += static_cast<std::size_t>(N);
        return true;
    }
    if (N < 0 && errno != EAGAIN && errno != EINTR)
        Error = Name_ + ": read failed: " + std::strerror(errno);
    return false;
}

void StandIn::Drain() {
    Start_ = End_ = 0;
    std::size_t Drained = 0;
    while (Drained < kDrainLimit) {
        const ssize_t N = ::read(Fd_, Buf_.data(), Buf_.size());
        if (N <= 0)
            break;
        Drained += static_cast<std::size_t>(N);
    }
}

StandIn::Result StandIn::Next(std::string &Frame, std::string &Error) {
    for (;;) {
        const std::size_t Have = End_ - Start_;
        if (Have >= LSP_HEADER_SIZE) {
            const std::size_t Size = FrameSize(Buf_.data() + Start_);
            if (Size == 0) {
                LSP_HEADER_PACKET H;
                std::memcpy(&H, Buf_.data() + Start_, sizeof H);
                BrokenLength_ = H.DataLength;
                Drain();
                return Result::Broken;
            }
            if (Have >= Size) {
                Frame.assign(reinterpret_cast<const char *>(Buf_.data() + Start_), Size);
                Start_ += Size;
                return Result::Frame;
            }
        }
        if (!Fill(Error))
            return Error.empty() ? Result::Empty : Result::Failed;
    }
}

Destination::~Destination() { CloseFifo(); }

void Destination::CloseFifo() {
    if (Fd_ >= 0)
        ::close(Fd_);
    Fd_ = -1;
}

bool Destination::OpenFifo() {
    // Write only and without blocking: with no reader the open fails with
    // ENXIO instead of waiting, and the frame waits in the relay.
    const int Fd = ::open(Name_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (Fd < 0) {
        Waiting_ = errno == ENXIO ? "no reader" : std::strerror(errno);
        return false;
    }
    struct stat St;
    if (::fstat(Fd, &St) != 0 || !S_ISFIFO(St.st_mode)) {
        // Only FIFOs: frames appended to an ordinary file would never be
        // read as a stream.
        ::close(Fd);
        Waiting_ = "not a FIFO";
        return false;
    }
    // A larger pipe lets large frames in while the reader is still busy
    // with earlier ones, where the default 64 KiB would make each one wait
    // for the pipe to drain. Where the system does not allow it, the pipe
    // stays as it is.
    if (::fcntl(Fd, F_GETPIPE_SZ) < kPipeSize)
        ::fcntl(Fd, F_SETPIPE_SZ, kPipeSize);
    Fd_ = Fd;
    Waiting_.clear();
    return true;
}

bool Destination::HasRoomFor(std::size_t Size) const {
    // The kernel keeps only writes of at most PIPE_BUF bytes whole; a larger
    // frame goes in one write only when the pipe has room for all of it.
    // The pipe is a ring of page-sized slots, not of bytes, so bytes queued
    // (FIONREAD) against the capacity (F_GETPIPE_SZ) needs one more step:
    // how many slots those bytes can occupy. A write goes into the last slot
    // only when all of it (or, for a write above a page, its odd part) fits
    // there, so any two neighbouring slots hold more than a page between
    // them; only the slot being read may hold less. Hence at most two slots
    // per page queued, plus the one being read and one for rounding.
    int Queued = 0;
    const int Capacity = ::fcntl(Fd_, F_GETPIPE_SZ);
    if (Capacity <= 0 || ::ioctl(Fd_, FIONREAD, &Queued) != 0 || Queued < 0)
        return false;
    const std::size_t Page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t Slots = static_cast<std::size_t>(Capacity) / Page;
    const std::size_t Used =
        Queued == 0 ? 0 : 2 * (static_cast<std::size_t>(Queued) / Page) + 3;
    // The write may begin in a fresh slot and needs one per page after it.
    const std::size_t Needed = (Size + Page - 1) / Page + 1;
    return static_cast<std::size_t>(Capacity) - static_cast<std::size_t>(Queued) >= Size &&
           Used + Needed <= Slots;
}

Destination::Result Destination::Write(const std::string &Frame, std::size_t &Offset) {
    if (Fd_ < 0 && !OpenFifo())
        return Result::WaitOpen;
    if (Offset == 0 && Frame.size() > PIPE_BUF && !HasRoomFor(Frame.size()))
        return Result::WaitRoom;
    while (Offset < Frame.size()) {
        const ssize_t N = ::write(Fd_, Frame.data() + Offset, Frame.size() - Offset);
        if (N > 0) {
            Offset += static_cast<std::size_t>(N);
            continue;
        }
        if (N < 0 && errno == EINTR)
            continue;
        if (N < 0 && errno == EAGAIN)
            return Offset == 0 && Frame.size() > PIPE_BUF ? Result::WaitRoom : Result::WaitWrite;
        // The reader went away (EPIPE) or the FIFO broke: the frame stays
        // and goes whole to the next reader; whatever part of it reached the
        // old one went with that reader's pipe.
        Waiting_ = N < 0 ? std::strerror(errno) : "write wrote nothing";
        CloseFifo();
        Offset = 0;
        return Result::WaitOpen;
    }
    return Result::Done;
}

} // namespace kwelsp_relay
