// kwelsp_endpoint.cpp - opening and publishing names, stop signals, and the
// wait-then-receive step every receiving command is built on.
#include "kwelsp_endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "kwelsp_results.h"
#include "kwelsptransport.h"

namespace kwelsp_tool {

namespace {

// The transport's own open: both directions on one descriptor, never
// blocking, created where nothing exists, appended, synchronous writes.
constexpr int kOpenFlags = LSP_TRANSPORT_OPEN_FLAGS;
constexpr int kOpenMode = LSP_TRANSPORT_OPEN_MODE;

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGPIPE};
volatile sig_atomic_t StopSignal = 0;
sigset_t WaitMask; // the mask inside a wait: stop signals let through

void OnStopSignal(int Signal) { StopSignal = Signal; }

// Fills Header with a pattern before a receive: a receive that finds nothing
// leaves it as it was, one that took a header off the pipe does not.
constexpr unsigned char kUntouched = 0xa5;

bool HeaderUntouched(const LSP_HEADER_PACKET &H) {
    const auto *P = reinterpret_cast<const unsigned char *>(&H);
    for (std::size_t I = 0; I < sizeof H; ++I)
        if (P[I] != kUntouched)
            return false;
    return true;
}

std::string Text(const char *Format, long A, long B = 0) {
    char Buffer[160];
    std::snprintf(Buffer, sizeof Buffer, Format, A, B);
    return Buffer;
}

// One receive on a handle that poll reported readable; empty when there was
// nothing to take.
std::optional<Arrival> TakeOne(const Endpoint &E, Received &Out) {
    std::memset(&Out.Header, kUntouched, sizeof Out.Header);
    std::fill(Out.Payload.begin(), Out.Payload.end(), '\0');
    Out.Length = 0;
    Out.Problem.clear();

    const int32_t Rc = ReceiveLSPDataAsyncRaw(E.Handle(), &Out.Header,
                                              Out.Payload.data(), "kwelsp");
    if (HeaderUntouched(Out.Header)) {
        // -1 or 0: nothing to read (another reader of the FIFO was quicker).
        if (Rc == -1 || Rc == 0)
            return std::nullopt;
        Out.Problem = "receive failed with " + DescribeResult(Rc);
        return Arrival::Failed;
    }
    const int32_t Announced = Out.Header.DataLength;
    // A short header leaves the rest of the record as it was, so its last
    // byte still holds the pattern.
    const auto *Bytes = reinterpret_cast<const unsigned char *>(&Out.Header);
    if (Rc > 0 && Rc < LSP_HEADER_SIZE && Bytes[LSP_HEADER_SIZE - 1] == kUntouched &&
        Out.Header.ReturnCode == LSP_ERROR_BAD_DATA) {
        Out.Problem = Text("only %ld of 32 header bytes arrived", Rc);
        return Arrival::BrokenFrame;
    }
    if (Announced <= 0)
        return Arrival::Message;
    if (Announced > LSP_MAX_PAYLOAD) {
        Out.Problem = Text("the header announces %ld payload bytes, more than %ld: "
                           "payload not read, the stream is out of step",
                           Announced, LSP_MAX_PAYLOAD);
        return Arrival::Damaged;
    }
    if (Rc <= 0) {
        Out.Problem = Text("the %ld payload bytes did not arrive", Announced);
        return Arrival::Damaged;
    }
    Out.Length = static_cast<std::size_t>(Rc);
    if (Rc < Announced) {
        Out.Problem = Text("only %ld of %ld payload bytes arrived", Rc, Announced);
        return Arrival::Damaged;
    }
    return Arrival::Message;
}

// What stands at a name, for messages: "a FIFO", "an ordinary file", ...
std::string Kind(const struct stat &St) {
    if (S_ISFIFO(St.st_mode))
        return "a FIFO";
    if (S_ISREG(St.st_mode))
        return "an ordinary file";
    if (S_ISDIR(St.st_mode))
        return "a directory";
    if (S_ISSOCK(St.st_mode))
        return "a socket";
    if (S_ISCHR(St.st_mode) || S_ISBLK(St.st_mode))
        return "a device";
    return "not a FIFO";
}

std::string NothingAt(const std::string &Name) {
    return "nothing is at " + Name + ": no service has published this name";
}

std::string NotAFifo(const std::string &Name, const struct stat &St) {
    std::string Text = Name + " is " + Kind(St) + ", not a FIFO";
    if (S_ISREG(St.st_mode))
        Text += " (a frame log is read with 'kwelsp dump')";
    return Text;
}

} // namespace

void InstallStopSignals() {
    struct sigaction Action;
    std::memset(&Action, 0, sizeof Action);
    Action.sa_handler = OnStopSignal;
    sigemptyset(&Action.sa_mask);
    // No SA_RESTART: a wait must return when a stop signal comes.
    // SIGPIPE too: a reader of the results that goes away (| head) ends the
    // command like an interrupt, so what it made is still removed.
    sigset_t Stops;
    sigemptyset(&Stops);
    for (const int Signal : kStopSignals) {
        ::sigaction(Signal, &Action, nullptr);
        sigaddset(&Stops, Signal);
    }
    ::sigprocmask(SIG_BLOCK, &Stops, &WaitMask);
    for (const int Signal : kStopSignals)
        sigdelset(&WaitMask, Signal);
}

int StopRequested() { return StopSignal; }

int WaitReadable(int Fd, int TimeoutMs) {
    struct pollfd Poll;
    Poll.fd = Fd;
    Poll.events = POLLIN;
    Poll.revents = 0;
    struct timespec Limit;
    Limit.tv_sec = TimeoutMs / 1000;
    Limit.tv_nsec = static_cast<long>(TimeoutMs % 1000) * 1000000L;
    // ppoll swaps in the mask that lets stop signals through for exactly the
    // time of the wait.
    const int Rc = ::ppoll(Fd >= 0 ? &Poll : nullptr, Fd >= 0 ? 1 : 0,
                           TimeoutMs < 0 ? nullptr : &Limit, &WaitMask);
    if (Rc < 0)
        return errno == EINTR ? 0 : -1;
    if (Rc == 0)
        return 0;
    return (Poll.revents & (POLLERR | POLLNVAL)) != 0 ? -1 : 1;
}

bool NameFits(const std::string &Name) {
    return !Name.empty() && Name.size() <= LSP_MAX_NAME_LENGTH;
}

Endpoint::~Endpoint() { Close(); }

void Endpoint::Close() {
    if (Handle_ < 0)
        return;
    if (Owned_)
        CloseLSPTransport(Handle_); // also removes the name
    else
        KWELSP_ClosePipe(Handle_);
    Handle_ = -1;
    Owned_ = false;
}

bool Endpoint::RequireFifo(std::string &Error) {
    struct stat St;
    if (::fstat(Handle_, &St) != 0) {
        Error = Name_ + ": " + std::strerror(errno);
        Close();
        return false;
    }
    if (!S_ISFIFO(St.st_mode)) {
        Error = NotAFifo(Name_, St);
        Close();
        return false;
    }
    return true;
}

bool Endpoint::Open(const std::string &Name, bool Publish, std::string &Error) {
    Close();
    Name_ = Name;
    // The pipe layer's open insists on O_CREAT, which is exactly what must
    // not happen here, so the open is the plain system call.
    Handle_ = ::open(Name.c_str(), kOpenFlags & ~O_CREAT, kOpenMode);
    if (Handle_ < 0 && errno == ENOENT && Publish) {
        if (::mkfifo(Name.c_str(), kOpenMode) != 0) {
            Error = "cannot make a FIFO at " + Name + ": " + std::strerror(errno);
            Handle_ = -1;
            return false;
        }
        return OpenOwned(Name, Error);
    }
    if (Handle_ < 0) {
        const int Errno = errno;
        Handle_ = -1;
        Error = Errno == ENOENT ? NothingAt(Name) + " (--mkfifo publishes a FIFO there)"
                                : "cannot open " + Name + ": " + std::strerror(Errno);
        return false;
    }
    return RequireFifo(Error);
}

bool Endpoint::OpenOwned(const std::string &Name, std::string &Error) {
    Close();
    Name_ = Name;
    Handle_ = OpenLSPTransport(Name.c_str());
    if (Handle_ < 0) {
        Error = "cannot open " + Name + ": " + DescribeResult(Handle_);
        Handle_ = -1;
        KWELSP_DeletePipe(Name.c_str());
        return false;
    }
    Owned_ = true;
    return RequireFifo(Error);
}

SendTarget::~SendTarget() { KWELSP_ClosePipe(Handle_); }

bool SendTarget::OpenFifo(const std::string &Name, std::string &Error) {
    // Write only and without blocking: the open fails with ENXIO exactly when
    // no process has the FIFO open for reading. A FIFO keeps its data only
    // while some process holds it open, so a frame written with nobody
    // reading would be lost when kwelsp closes it.
    Handle_ = ::open(Name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (Handle_ < 0) {
        const int Errno = errno;
        Handle_ = -1;
        if (Errno == ENOENT)
            Error = NothingAt(Name) + "; nothing was sent (--append-log writes the frame "
                                      "to a frame log file instead)";
        else if (Errno == ENXIO)
            Error = "no process has the FIFO " + Name + " open: the message would be lost "
                    "when kwelsp closes it (start the service first)";
        else
            Error = "cannot open " + Name + ": " + std::strerror(Errno);
        return false;
    }
    struct stat St;
    const bool Known = ::fstat(Handle_, &St) == 0;
    if (!Known || !S_ISFIFO(St.st_mode)) {
        Error = Known ? NotAFifo(Name, St) + "; nothing was sent (--append-log appends the "
                                             "frame to a frame log file)"
                      : Name + ": " + std::strerror(errno);
        KWELSP_ClosePipe(Handle_);
        Handle_ = -1;
        return false;
    }
    return true;
}

bool SendTarget::OpenLog(const std::string &Name, std::string &Error) {
    struct stat St;
    const bool Existed = ::lstat(Name.c_str(), &St) == 0;
    // A FIFO is refused before it is opened: a frame log is for frames
    // nobody reads yet, and a FIFO is where a service reads them.
    if (Existed && !S_ISREG(St.st_mode)) {
        Error = Name + " is " + Kind(St) + ", not a frame log (an ordinary file)";
        if (S_ISFIFO(St.st_mode))
            Error += ": send to it without --append-log";
        return false;
    }
    Handle_ = KWELSP_OpenPipe(Name.c_str(), kOpenFlags, kOpenMode);
    if (Handle_ < 0) {
        Error = "cannot open " + Name + ": " + std::strerror(errno);
        Handle_ = -1;
        return false;
    }
    CreatedLog_ = !Existed;
    return true;
}

Arrival ReceiveOne(const Endpoint &E, int TimeoutMs, Received &Out) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point Deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    // Even with no time left, a first look is taken: --timeout 0 asks
    // "is anything there now?".
    for (bool Looked = false;; Looked = true) {
        if (StopRequested())
            return Arrival::Stopped;
        int Left = -1;
        if (TimeoutMs >= 0) {
            const auto Ms = std::chrono::ceil<std::chrono::milliseconds>(Deadline - Clock::now())
                                .count();
            if (Ms <= 0 && Looked)
                return Arrival::TimedOut;
            Left = static_cast<int>(Ms > 0 ? Ms : 0);
        }
        // On a FIFO held open for reading and writing, POLLIN means data is
        // there: the receive is called only then, so it never prints the
        // would-block messages of an empty pipe.
        const int Ready = WaitReadable(E.Handle(), Left);
        if (Ready < 0) {
            Out.Problem = std::string("poll failed: ") + std::strerror(errno);
            return Arrival::Failed;
        }
        if (Ready == 0)
            continue;
        // Nothing taken: another reader of the FIFO was quicker.
        if (const std::optional<Arrival> What = TakeOne(E, Out))
            return *What;
    }
}

} // namespace kwelsp_tool
