// relay_log.cpp - escaping, the --stats lines and file, and the bounded log.
#include "relay_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <ctime>

namespace kwelsp_relay {

std::string Hex(uint64_t Id) {
    char Buf[17];
    std::snprintf(Buf, sizeof Buf, "%016" PRIx64, Id);
    return Buf;
}

std::string Escape(const std::string &Text) {
    static const char kHex[] = "0123456789abcdef";
    std::string Out;
    Out.reserve(Text.size());
    for (const char Ch : Text) {
        const unsigned char C = static_cast<unsigned char>(Ch);
        if (C >= 0x20 && C <= 0x7e && C != '\\') {
            Out.push_back(Ch);
        } else {
            Out += "\\x";
            Out.push_back(kHex[C >> 4]);
            Out.push_back(kHex[C & 15]);
        }
    }
    return Out;
}

std::string StatsLine(const Counters &N, const Gauges &G, bool Final) {
    struct timeval Tv;
    ::gettimeofday(&Tv, nullptr);
    char Buf[1024];
    std::snprintf(
        Buf, sizeof Buf,
        "{\"time\":%ld.%03ld,\"final\":%s,\"accepted\":%s,\"peers\":%zu,\"frames_out\":%" PRIu64
        ",\"bytes_out\":%" PRIu64 ",\"frames_in\":%" PRIu64 ",\"bytes_in\":%" PRIu64 ",\"resent\":%" PRIu64
        ",\"duplicates\":%" PRIu64 ",\"refused\":%" PRIu64 ",\"malformed\":%" PRIu64 ",\"broken\":%" PRIu64
        ",\"window_full\":%" PRIu64 ",\"peers_refused\":%" PRIu64 ",\"destination_waits\":%" PRIu64
        ",\"names_refused\":%" PRIu64 ",\"peers_dropped\":%" PRIu64 ",\"connections_dropped\":%" PRIu64
        ",\"pushed_back\":%" PRIu64 ",\"expired\":%" PRIu64 ",\"unrouted\":%" PRIu64
        ",\"log_suppressed\":%" PRIu64 ",\"held\":%zu,\"queued\":%zu,\"queued_bytes\":%zu,\"streams\":%zu"
        ",\"held_bytes\":%zu,\"window_bytes\":%zu,\"round_trip_us\":%lld,\"frames_refused\":%" PRIu64
        ",\"handshakes_dropped\":%" PRIu64 ",\"standin_dropped_bytes\":%" PRIu64 ",\"torn\":%" PRIu64 "}\n",
        static_cast<long>(Tv.tv_sec), static_cast<long>(Tv.tv_usec / 1000), Final ? "true" : "false",
        G.Accepted ? "true" : "false", G.Peers, N.FramesOut, N.BytesOut, N.FramesIn, N.BytesIn, N.Resent,
        N.Duplicates, N.Refused, N.Malformed, N.Broken, N.WindowFull, N.PeersRefused, N.DestinationWaits,
        N.NamesRefused, N.PeersDropped, N.ConnectionsDropped, N.PushedBack, N.Expired, N.Unrouted,
        N.LogSuppressed, G.Held, G.Queued, G.QueuedBytes, G.Streams, G.HeldBytes, G.WindowBytes,
        G.RoundTripUs, N.FramesRefused, N.HandshakesDropped, N.StandInDropped, N.Torn);
    return Buf;
}

StatsFile::~StatsFile() {
    Close();
}

bool StatsFile::Open(const std::string &Path, std::FILE *StandardOutput, std::string &Error) {
    if (Path == "-") {
        File_ = StandardOutput;
        return true;
    }
    // A relay often runs as root: a link planted at the name must not make
    // it append to a file of someone else's choosing, and the counters are
    // the operator's alone.
    const int Fd =
        ::open(Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (Fd < 0) {
        Error = "cannot open " + Path + ": " +
                (errno == ELOOP ? std::string("it is a symbolic link") : std::strerror(errno));
        return false;
    }
    // Only a regular file: a FIFO someone holds open without reading it
    // would stop the relay's one thread at the first line that does not
    // fit (and a FIFO nobody reads already failed the open above). The
    // open does not block, so a planted FIFO is found here, not waited on.
    struct stat St;
    if (::fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode)) {
        ::close(Fd);
        Error = "cannot open " + Path + ": not a regular file (a FIFO, a device or a directory is refused)";
        return false;
    }
    // Blocking again: a stats line is written whole or not at all.
    ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) & ~O_NONBLOCK);
    File_ = ::fdopen(Fd, "a");
    if (File_ == nullptr) {
        Error = "cannot open " + Path + ": " + std::strerror(errno);
        ::close(Fd);
        return false;
    }
    Owned_ = true;
    return true;
}

void StatsFile::Write(const std::string &Line) {
    if (File_ == nullptr)
        return;
    std::fputs(Line.c_str(), File_);
    std::fflush(File_);
}

void StatsFile::Close() {
    if (File_ != nullptr && Owned_)
        std::fclose(File_);
    File_ = nullptr;
    Owned_ = false;
}

bool LogLimiter::Allow(const char *Name, Clock::time_point Now) {
    if (!Started_) {
        Started_ = true;
        IntervalStart_ = SecondStart_ = Now;
    }
    if (Now - SecondStart_ >= std::chrono::seconds(1)) {
        SecondStart_ = Now;
        ThisSecond_ = 0;
    }
    Kind &K = Kinds_[Name];
    if (K.Printed >= kLinesPerKind || ThisSecond_ >= kLinesPerSecond) {
        ++K.Held;
        ++Suppressed_;
        return false;
    }
    ++K.Printed;
    ++ThisSecond_;
    return true;
}

std::vector<std::string> LogLimiter::Summaries(Clock::time_point Now) {
    std::vector<std::string> Out;
    if (!Started_ || Now - IntervalStart_ < kInterval)
        return Out;
    const auto Seconds = std::chrono::duration_cast<std::chrono::seconds>(Now - IntervalStart_).count();
    for (auto &[Name, K] : Kinds_) {
        if (K.Held > 0)
            Out.push_back(Name + ": " + std::to_string(K.Held) + " more line(s) held back in the last " +
                          std::to_string(Seconds) + " s");
        K = Kind();
    }
    IntervalStart_ = Now;
    return Out;
}

void RelayLog::Print(const std::string &Text) {
    struct timeval Tv;
    ::gettimeofday(&Tv, nullptr);
    struct tm Tm;
    const time_t Seconds = Tv.tv_sec;
    ::gmtime_r(&Seconds, &Tm);
    char Stamp[40];
    std::strftime(Stamp, sizeof Stamp, "%Y-%m-%dT%H:%M:%S", &Tm);
    // One write per line, so lines from several relays sharing a terminal
    // or a journal do not interleave.
    std::string Line = Stamp;
    char Millis[24];
    std::snprintf(Millis, sizeof Millis, ".%03ldZ", static_cast<long>(Tv.tv_usec / 1000));
    Line += Millis;
    Line += " kwelsp relay: ";
    Line += Text;
    Line += '\n';
    std::fputs(Line.c_str(), stderr);
}

void RelayLog::Line(const char *Kind, const char *Format, ...) {
    if (Kind != nullptr && !Limiter_.Allow(Kind, Clock::now()))
        return;
    char Buf[4096];
    va_list Args;
    va_start(Args, Format);
    std::vsnprintf(Buf, sizeof Buf, Format, Args);
    va_end(Args);
    Print(Buf);
}

void RelayLog::Flush(Clock::time_point Now) {
    for (const std::string &S : Limiter_.Summaries(Now))
        Print(S);
}

} // namespace kwelsp_relay
