// kwelsp_fifos.cpp - opening and publishing names, stop signals, and the
// wait-then-take step every receiving command is built on.
#include "kwelsp_fifos.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "kwelsp_results.h"
#include "kwelsptransport.h"

namespace kwelsp_tool {

namespace {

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
    // A symbolic link ends up here, because St is filled by lstat, which reports the link itself
    // and not its target.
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

// NotAFifo for a name that the binding found to be no FIFO.
std::string NotAFifo(const std::string &Name) {
    struct stat St;
    // The name is looked at a second time, after the binding's own look, so it may be gone by now;
    // the plain sentence then stands in for the kind.
    if (::lstat(Name.c_str(), &St) != 0)
        return Name + " is not a FIFO";
    return NotAFifo(Name, St);
}

} // namespace

int WaitReadable(int Fd, int TimeoutMs) {
    struct pollfd Poll;
    Poll.fd = Fd;
    Poll.events = POLLIN;
    Poll.revents = 0;
    // Splits the milliseconds for ppoll: 1500 becomes 1 s and 500000000 ns. A negative TimeoutMs
    // also fills Limit, but ppoll then gets a null pointer and waits without limit.
    struct timespec Limit;
    Limit.tv_sec = TimeoutMs / 1000;
    Limit.tv_nsec = static_cast<long>(TimeoutMs % 1000) * 1000000L;
    // ppoll swaps in the mask that lets stop signals through for exactly the
    // time of the wait. (The binding's own waits retry EINTR, so a stop
    // signal could not end them: the tool waits here and then only takes.)
    const int Rc =
        ::ppoll(Fd >= 0 ? &Poll : nullptr, Fd >= 0 ? 1 : 0, TimeoutMs < 0 ? nullptr : &Limit, StopWaitMask());
    // An interrupted wait looks like a timeout to the caller, which has to check StopRequested()
    // to tell them apart; ReceiveOne does so at the top of its loop.
    if (Rc < 0)
        return errno == EINTR ? 0 : -1;
    if (Rc == 0)
        return 0;
    // A hangup alone still counts as readable, so the take that follows finds out whether anything
    // is there.
    return (Poll.revents & (POLLERR | POLLNVAL)) != 0 ? -1 : 1;
}

bool NameFits(const std::string &Name) {
    return !Name.empty() && Name.size() <= LSP_MAX_NAME_LENGTH;
}

std::string Describe(const std::error_code &Ec) {
    // Negative values in the binding's category are the library's own result codes, which
    // DescribeResult words. Everything else, such as an errno value, is left to its category's
    // message.
    if (Ec.category() == kwelsp::category() && Ec.value() < 0)
        return DescribeResult(Ec.value());
    return Ec.message();
}

Receiver::~Receiver() {
    Close();
}

void Receiver::Close() {
    Transport_.close();
} // removes the name only when published here

void Receiver::Release() {
    (void)Transport_.release();
}

int Receiver::Handle() const {
    return Transport_.native_handle();
}

// Takes over a transport opened elsewhere. Whatever this receiver held is closed first, and the
// name is kept with the new transport.
void Receiver::Adopt(const std::string &Name, kwelsp::Transport Owned) {
    Close();
    Name_ = Name;
    Transport_ = std::move(Owned);
}

// The previous transport is closed before the new open is tried, so a failure leaves the receiver
// closed rather than on its old FIFO. Name_ already holds the new name by then.
bool Receiver::Open(const std::string &Name, bool Publish, std::string &Error) {
    Close();
    Name_ = Name;
    std::error_code Ec;
    kwelsp::Transport T = Publish ? kwelsp::Transport::publish(Name, Ec) : kwelsp::Transport(Name, Ec);
    if (!Ec) {
        Transport_ = std::move(T);
        return true;
    }
    // With Publish every failure is worded by PublishFailure, so the not_a_fifo and is_symlink
    // cases further down serve plain opens only.
    if (Ec == std::errc::no_such_file_or_directory && !Publish)
        Error = NothingAt(Name) + " (--mkfifo publishes a FIFO there)";
    else if (Publish)
        Error = PublishFailure(Name, Ec);
    else if (Ec == kwelsp::errc::not_a_fifo)
        Error = NotAFifo(Name);
    else if (Ec == kwelsp::errc::is_symlink)
        Error = Name + " is a symbolic link, which is not followed";
    else
        Error = "cannot open " + Name + ": " + Describe(Ec);
    return false;
}

std::string PublishFailure(const std::string &Name, const std::error_code &Ec) {
    if (Ec == kwelsp::errc::not_a_fifo)
        return NotAFifo(Name);
    if (Ec == kwelsp::errc::name_in_use)
        return Name + " is a FIFO another process reads: two readers would split its frames, "
                      "so it is not published again";
    if (Ec == kwelsp::errc::foreign_owner)
        return Name + " is a FIFO of another user, " + kwelsp::fifo::owner_text(Name) +
               ": it is not taken over (publish in a directory only you can write)";
    if (Ec == kwelsp::errc::is_symlink)
        return Name + " is a symbolic link, which is not followed";
    if (Ec == kwelsp::errc::unsafe_directory) {
        const std::string::size_type Slash = Name.rfind('/');
        // The directory part as the message shows it: "echo" gives ".", "/echo" gives "/", and
        // "/run/app/echo" gives "/run/app".
        const std::string Dir = Slash == std::string::npos ? "." : Slash == 0 ? "/" : Name.substr(0, Slash);
        return "cannot publish " + Name + ": its directory " + Dir +
               " is writable by other users and not sticky, so any of them could take the name away "
               "(make the directory sticky, mode 1770, or writable by its owner alone)";
    }
    return "cannot publish " + Name + ": " + Describe(Ec);
}

// Accepts a user number or a user name. Uid is written only on success.
bool ParseOwner(const char *Text, uid_t &Uid) {
    if (Text == nullptr || *Text == '\0')
        return false;
    // A leading digit settles that Text is a number: "12ab" is refused, not looked up as a name.
    // The test also keeps signs and leading blanks, which strtoull would accept, away from it.
    if (Text[0] >= '0' && Text[0] <= '9') {
        char *End = nullptr;
        // strtoull reports overflow through errno and does not reset it on success, so an old
        // value would make a good number look bad.
        errno = 0;
        const unsigned long long N = std::strtoull(Text, &End, 10);
        // (uid_t)-1 means "no user" to the system calls that take one.
        if (errno != 0 || *End != '\0' || N >= static_cast<unsigned long long>(static_cast<uid_t>(-1)))
            return false;
        Uid = static_cast<uid_t>(N);
        return true;
    }
    passwd Entry{};
    passwd *Found = nullptr;
    char Buffer[4096];
    // An unknown name gives 0 with Found null, while a failed lookup, including an entry too big
    // for Buffer, gives an error number; both are refused. The entry's strings live in Buffer, so
    // only the number is taken out of it.
    if (::getpwnam_r(Text, &Entry, Buffer, sizeof Buffer, &Found) != 0 || Found == nullptr)
        return false;
    Uid = Found->pw_uid;
    return true;
}

std::string OwnerProblem(const std::string &Name, const std::optional<uid_t> &Owner) {
    const std::string Whose = kwelsp::fifo::owner_text(Name);
    if (Owner)
        return Name + " belongs to another user, " + Whose + ", not to the owner given, " +
               kwelsp::fifo::user_text(*Owner) + ": nothing was sent";
    return Name + " belongs to another user, " + Whose +
           ": nothing was sent (a FIFO is trusted when it is yours, root's or its directory "
           "owner's; --owner USER names the user whose service this is)";
}

bool Receiver::TryTake(kwelsp::Message &Out, std::error_code &Ec) {
    return Transport_.try_receive(Out, Ec);
}

// Waits with WaitReadable and takes with TryTake until one of them settles the outcome. Problem is
// filled for Damaged and Failed and stays empty for the other results.
Arrival ReceiveOne(Receiver &E, int TimeoutMs, kwelsp::Message &Out, std::string &Problem) {
    // The deadline is fixed once, so turns that took nothing do not lengthen the total wait. A
    // negative timeout becomes the latest possible time point.
    const kwelsp::steady_clock::time_point Deadline =
        TimeoutMs < 0 ? kwelsp::steady_clock::time_point::max()
                      : kwelsp::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    Problem.clear();
    // Even with no time left, a first look is taken: --timeout 0 asks
    // "is anything there now?".
    for (bool Looked = false;; Looked = true) {
        if (StopRequested())
            return Arrival::Stopped;
        const int Left = kwelsp::detail::poll_ms(Deadline);
        if (Left == 0 && Looked)
            return Arrival::TimedOut;
        const int Ready = WaitReadable(E.Handle(), Left);
        if (Ready < 0) {
            Problem = std::string("poll failed: ") + std::strerror(errno);
            return Arrival::Failed;
        }
        // Either the time ran out or a stop signal came; the checks at the top of the loop decide
        // which.
        if (Ready == 0)
            continue;
        std::error_code Ec;
        if (E.TryTake(Out, Ec))
            return Arrival::Message;
        if (!Ec)
            continue; // another reader of the FIFO was quicker
        Problem = Describe(Ec);
        // Damaged is kept apart from Failed because a caller may carry on after it: RunEcho drops
        // the message and receives the next, but ends on Failed.
        if (Ec == kwelsp::errc::short_frame)
            return Arrival::Damaged;
        if (Ec == kwelsp::errc::payload_too_large) {
            Problem = "the header announces more than 16384 payload bytes: payload not read, "
                      "the stream is out of step";
            return Arrival::Damaged;
        }
        return Arrival::Failed;
    }
}

bool OpenPeer(const std::string &Name, const std::optional<uid_t> &Owner, kwelsp::Peer &Out,
              std::string &Error) {
    std::error_code Ec;
    // The deadline is the earliest possible time point, so it has already passed and leaves no
    // time to wait for a reader to appear.
    kwelsp::Peer P = kwelsp::Peer::open_until(Name, kwelsp::steady_clock::time_point::min(), Owner, Ec);
    if (!Ec) {
        // Out is replaced only on success; after a failure it is still what the caller passed in.
        Out = std::move(P);
        return true;
    }
    if (Ec == std::errc::no_such_file_or_directory)
        Error = NothingAt(Name) + "; nothing was sent (--append-log writes the frame to a "
                                  "frame log file instead)";
    else if (Ec == kwelsp::errc::no_listener)
        // A FIFO keeps its data only while some process holds it open.
        Error = "no process has the FIFO " + Name +
                " open: the message would be lost when "
                "kwelsp closes it (start the service first)";
    else if (Ec == kwelsp::errc::not_a_fifo)
        Error = NotAFifo(Name) + "; nothing was sent (--append-log appends the frame to a "
                                 "frame log file)";
    else if (Ec == kwelsp::errc::foreign_owner)
        Error = OwnerProblem(Name, Owner);
    else
        Error = "cannot open " + Name + ": " + Describe(Ec);
    return false;
}

FrameLog::~FrameLog() {
    KWELSP_ClosePipe(Handle_);
}

bool FrameLog::Open(const std::string &Name, std::string &Error) {
    // lstat does not follow links, so a symbolic link is refused even when it leads to an ordinary
    // file. A missing name passes this check and goes on to the open.
    struct stat St;
    // Looked at before the open: a frame log is for frames nobody reads yet,
    // and a FIFO is where a service reads them.
    if (::lstat(Name.c_str(), &St) == 0 && !S_ISREG(St.st_mode)) {
        Error = Name + " is " + Kind(St) + ", not a frame log (an ordinary file)";
        if (S_ISFIFO(St.st_mode))
            Error += ": send to it without --append-log";
        return false;
    }
    Handle_ = KWELSP_OpenPipe(Name.c_str(), LSP_TRANSPORT_OPEN_FLAGS, LSP_TRANSPORT_OPEN_MODE);
    if (Handle_ < 0) {
        // Only -1 leaves its reason in errno; other negative values are result codes that carry
        // the reason themselves.
        Error = "cannot open " + Name + ": " +
                (Handle_ == -1 ? std::string(std::strerror(errno)) : DescribeResult(Handle_));
        // Any negative result is stored as -1, so the destructor does not hand a result code to
        // KWELSP_ClosePipe as if it were a handle.
        Handle_ = -1;
        return false;
    }
    return true;
}

} // namespace kwelsp_tool
