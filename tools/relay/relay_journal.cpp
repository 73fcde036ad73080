// relay_journal.cpp - the sending relay's journal.
#include "relay_journal.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>

#include "kwelsp.h"
#include "relay_trust.h"
#include "relay_wire.h"

namespace kwelsp_relay {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kMagic[8] = {'K', 'W', 'R', 'J', 'N', 'L', '0', '1'};
constexpr uint64_t kDoneFlag = uint64_t(1) << 63;
constexpr uint64_t kTakenFlag = uint64_t(1) << 62;
constexpr std::size_t kTakenBytes = 8;
constexpr std::size_t kRecordHead = 12;

// FNV-1a: a file name for any stand-in name, slashes and all.
uint64_t Hash(const std::string &S) {
    // The result names files on disk, so changing either constant would leave existing journals
    // unfound.
    uint64_t H = 1469598103934665603ull;
    for (const char C : S) {
        // The cast keeps a char above 127 from being sign-extended into the upper bits where char
        // is signed.
        H ^= static_cast<uint8_t>(C);
        H *= 1099511628211ull;
    }
    return H;
}

// Opens Path, a journal or its temporary, as this relay's own file: never
// through a link, never blocking (a FIFO planted at the name), and only a
// regular file of this relay's user with no other name (a hard link would
// let its maker read it).
int OwnFile(const std::string &Path, int Flags, const char *What, std::string &Error) {
    const int Fd = ::open(Path.c_str(), Flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (Fd < 0) {
        // A link in a sticky directory of another user's is refused by the
        // system before O_NOFOLLOW is looked at (EACCES): say what it is.
        const int Errno = errno;
        struct stat Link;
        const bool IsLink = Errno == ELOOP || (::lstat(Path.c_str(), &Link) == 0 && S_ISLNK(Link.st_mode));
        Error = std::string("cannot open ") + What + " " + Path + ": " +
                (IsLink ? std::string("it is a symbolic link") : std::strerror(Errno));
        return -1;
    }
    struct stat St;
    std::string Why;
    if (::fstat(Fd, &St) != 0)
        Why = std::strerror(errno);
    else if (!S_ISREG(St.st_mode))
        Why = "not a regular file";
    else if (St.st_uid != ::geteuid())
        Why = "it belongs to uid " + std::to_string(St.st_uid) + ", not to this relay's user (uid " +
              std::to_string(::geteuid()) + ")";
    else if (St.st_nlink != 1)
        Why = "it has another name (a hard link)";
    else if ((St.st_mode & 077) != 0 && ::fchmod(Fd, 0600) != 0)
        Why = std::string("cannot make it 0600: ") + std::strerror(errno);
    if (!Why.empty()) {
        ::close(Fd);
        Error = std::string("refusing ") + What + " " + Path + ": " + Why;
        return -1;
    }
    ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) & ~O_NONBLOCK);
    return Fd;
}

// A name beside Path for its rewrite that no other user can guess.
std::string TemporaryBeside(const std::string &Path) {
    uint64_t Random = 0;
    if (::getentropy(&Random, sizeof Random) != 0)
        Random = static_cast<uint64_t>(::getpid()) * 0x9e3779b97f4a7c15ull ^
                 static_cast<uint64_t>(Clock::now().time_since_epoch().count());
    char Tail[32];
    std::snprintf(Tail, sizeof Tail, ".new-%016llx", static_cast<unsigned long long>(Random));
    return Path + Tail;
}

// Goes on after short writes and interrupts; a write of zero bytes counts as failure, so the loop
// cannot run for ever.
bool WriteAll(int Fd, const std::string &Bytes) {
    std::size_t Done = 0;
    while (Done < Bytes.size()) {
        const ssize_t N = ::write(Fd, Bytes.data() + Done, Bytes.size() - Done);
        if (N < 0 && errno == EINTR)
            continue;
        if (N <= 0)
            return false;
        Done += static_cast<std::size_t>(N);
    }
    return true;
}

} // namespace

Journal::~Journal() {
    std::string Ignored;
    // Saves done records queued since the last Flush; a failure here has nobody left to report to.
    Flush(Ignored);
    if (Fd_ >= 0)
        ::close(Fd_);
}

// Layout: magic at 0, stream id at 8, name length at 16, name at 18. Open reads by these same
// offsets.
std::string Journal::Header() const {
    std::string H(kMagic, sizeof kMagic);
    PutLe(H, Stream_, 8);
    PutLe(H, Name_.size(), 2);
    H += Name_;
    return H;
}

bool Journal::Open(const std::string &Dir, const std::string &Name, uint64_t NewStream, Held &Out,
                   std::string &Error) {
    char File[64];
    std::snprintf(File, sizeof File, "/forward-%016llx.journal", static_cast<unsigned long long>(Hash(Name)));
    Path_ = Dir + File;
    Name_ = Name;
    Out = Held();
    // The journal is sent again under the relay's key and its traffic
    // appended to it: only in a directory nobody else can plant one in.
    if (!TrustedDirectory(Dir, Error)) {
        Error = "journal: " + Error;
        return false;
    }
    Fd_ = OwnFile(Path_, O_RDWR | O_CREAT | O_APPEND, "the journal", Error);
    if (Fd_ < 0)
        return false;
    std::string Bytes;
    char Buf[1 << 16];
    for (ssize_t N; (N = ::pread(Fd_, Buf, sizeof Buf, static_cast<off_t>(Bytes.size()))) > 0;)
        Bytes.append(Buf, static_cast<std::size_t>(N));
    Stream_ = NewStream;
    const std::size_t HeadSize = sizeof kMagic + 8 + 2 + Name.size();
    if (Bytes.size() >= HeadSize && std::memcmp(Bytes.data(), kMagic, sizeof kMagic) == 0 &&
        GetLe(Bytes, 16, 2) == Name.size() && Bytes.compare(18, Name.size(), Name) == 0) {
        Stream_ = GetLe(Bytes, 8, 8);
        std::map<uint64_t, std::string> Frames;
        std::map<uint64_t, int64_t> Stamps; // sequence -> read at
        uint64_t Base = 1;
        std::size_t At = HeadSize, Good = HeadSize;
        while (Bytes.size() - At >= kRecordHead) {
            const uint64_t Seq = GetLe(Bytes, At, 8);
            const std::size_t Length = GetLe(Bytes, At + 8, 4);
            if (Length > LSP_MAX_FRAME || Bytes.size() - At - kRecordHead < Length)
                break; // cut short by a kill: what follows was never taken
            if (Seq & kDoneFlag) {
                Base = std::max(Base, Seq & ~kDoneFlag);
            } else if ((Seq & kTakenFlag) && Length == kTakenBytes) {
                Stamps[Seq & ~kTakenFlag] = static_cast<int64_t>(GetLe(Bytes, At + kRecordHead, 8));
            } else {
                Frames[Seq] = Bytes.substr(At + kRecordHead, Length);
            }
            At += kRecordHead + Length;
            Good = At;
        }
        Out.Stream = Stream_;
        Out.Base = Base;
        // Only the run of frames that follows the acknowledged ones without
        // a gap goes on (a journal is written in sequence order).
        for (auto It = Frames.lower_bound(Base); It != Frames.end(); ++It) {
            if (It->first != Base + Out.Frames.size())
                break;
            Out.Frames.push_back(std::move(It->second));
            // The last stamp at or before the frame says when it was read.
            auto Stamp = Stamps.upper_bound(It->first);
            Out.TakenMs.push_back(Stamp == Stamps.begin() ? 0 : std::prev(Stamp)->second);
        }
        // A torn tail is cut off, so the next records follow whole ones.
        if (Good < Bytes.size() && ::ftruncate(Fd_, static_cast<off_t>(Good)) != 0) {
            Error = "cannot repair the journal " + Path_ + ": " + std::strerror(errno);
            return false;
        }
        Size_ = Good;
        return true;
    }
    // Nothing usable (new, or another file's): start afresh.
    if (::ftruncate(Fd_, 0) != 0 || !WriteAll(Fd_, Header())) {
        Error = "cannot write the journal " + Path_ + ": " + std::strerror(errno);
        return false;
    }
    Size_ = HeadSize;
    return true;
}

void Journal::Add(uint64_t Seq, const std::string &Frame) {
    PutLe(Pending_, Seq, 8);
    PutLe(Pending_, Frame.size(), 4);
    Pending_ += Frame;
}

void Journal::Taken(uint64_t Seq, int64_t WallMs) {
    PutLe(Pending_, Seq | kTakenFlag, 8);
    PutLe(Pending_, kTakenBytes, 4);
    PutLe(Pending_, static_cast<uint64_t>(WallMs), 8);
}

// Next is the first number not yet done. The zero length lets Open step over this record like one
// with an empty frame.
void Journal::Done(uint64_t Next) {
    PutLe(Pending_, Next | kDoneFlag, 8);
    PutLe(Pending_, 0, 4);
}

bool Journal::Flush(std::string &Error) {
    // Having no open file is no error, which lets the destructor call this after a failed Open.
    if (Pending_.empty() || Fd_ < 0)
        return true;
    // One write per turn: the frames of a read count as taken only once it
    // is done.
    const bool Ok = WriteAll(Fd_, Pending_);
    if (!Ok)
        Error = "cannot write the journal " + Path_ + ": " + std::strerror(errno);
    Size_ += Pending_.size();
    Pending_.clear();
    return Ok;
}

bool Journal::CompactIfLarge(uint64_t Base, const std::vector<const std::string *> &HeldFrames,
                             std::string &Error, const std::vector<int64_t> &TakenMs) {
    if (Size_ < kCompactBytes || Fd_ < 0)
        return true;
    if (!Flush(Error))
        return false;
    std::string Bytes = Header();
    PutLe(Bytes, Base | kDoneFlag, 8);
    PutLe(Bytes, 0, 4);
    for (std::size_t I = 0; I < HeldFrames.size(); ++I) {
        // A stamp where the time changes (a read's frames share one).
        if (I < TakenMs.size() && TakenMs[I] != 0 && (I == 0 || TakenMs[I] != TakenMs[I - 1])) {
            PutLe(Bytes, (Base + I) | kTakenFlag, 8);
            PutLe(Bytes, kTakenBytes, 4);
            PutLe(Bytes, static_cast<uint64_t>(TakenMs[I]), 8);
        }
        PutLe(Bytes, Base + I, 8);
        PutLe(Bytes, HeldFrames[I]->size(), 4);
        Bytes += *HeldFrames[I];
    }
    // Written beside and renamed over, so a kill leaves one whole journal.
    // Made new (O_EXCL) under a name nobody can guess, so nothing another
    // user put in a shared directory is written into or renamed over it.
    const std::string Temporary = TemporaryBeside(Path_);
    const int Fd = OwnFile(Temporary, O_RDWR | O_CREAT | O_EXCL | O_APPEND, "the journal's rewrite", Error);
    if (Fd < 0)
        return false;
    if (!WriteAll(Fd, Bytes) || ::rename(Temporary.c_str(), Path_.c_str()) != 0) {
        Error = "cannot rewrite the journal " + Path_ + ": " + std::strerror(errno);
        ::close(Fd);
        ::unlink(Temporary.c_str());
        return false;
    }
    ::close(Fd_);
    Fd_ = Fd;
    Size_ = Bytes.size();
    return true;
}

} // namespace kwelsp_relay
