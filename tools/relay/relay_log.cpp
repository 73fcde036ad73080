// relay_log.cpp - escaping, the --stats lines and file, and the bounded log.
#include "relay_log.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <ctime>

namespace kwelsp_relay {

// Turns the relay's counters and events into text for its operator: JSON lines, Prometheus samples
// and time-stamped log lines. Names and peers are escaped to suit each format. StatsFile appends
// its lines and flushes them, while MetricsFile replaces its file whole. A log line with a kind
// passes LogLimiter before RelayLog prints it, and lines held back come out later as a count.
// RelayLog::Flush has to be called regularly, because only the summaries it asks for renew a
// kind's allowance.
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
        // Where char is signed, a byte such as 0xe9 is negative, and C >> 4 would then index
        // before the start of kHex.
        const unsigned char C = static_cast<unsigned char>(Ch);
        // The backslash is escaped too, as \x5c, so a name that holds the four characters \x0a
        // cannot be mistaken for one that holds a newline.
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

namespace {

// A JSON string's contents: quote, backslash and control bytes escaped;
// bytes outside ASCII as \u00XX (each byte one character), so the line is
// valid JSON whatever a name holds.
std::string JsonText(const std::string &Text) {
    std::string Out;
    for (const char Ch : Text) {
        const unsigned char C = static_cast<unsigned char>(Ch);
        if (C == '"' || C == '\\') {
            Out.push_back('\\');
            Out.push_back(Ch);
        } else if (C < 0x20 || C >= 0x7f) {
            char Buf[8];
            std::snprintf(Buf, sizeof Buf, "\\u%04x", C);
            Out += Buf;
        } else {
            Out.push_back(Ch);
        }
    }
    return Out;
}

// A label value: the log's escaping (printable ASCII, \xNN), then the
// format's own escapes for backslash and quote.
std::string LabelText(const std::string &Text) {
    std::string Out;
    // A newline becomes \x0a in Escape and \\x0a here, which a reader of the format turns back
    // into \x0a. A quote passes Escape unchanged and gets its backslash here.
    for (const char Ch : Escape(Text)) {
        if (Ch == '\\' || Ch == '"')
            Out.push_back('\\');
        Out.push_back(Ch);
    }
    return Out;
}

std::string NamesObject(const std::vector<NameFigures> &Names) {
    // The text begins with a comma and closes only its own brace, because it continues the object
    // StatsLine has left open.
    std::string Out = ",\"names\":{";
    for (std::size_t I = 0; I < Names.size(); ++I) {
        const NameFigures &F = Names[I];
        // Buf takes the figures and the short reader word; names and peers are appended outside
        // it, so their length cannot cut the JSON short.
        char Buf[768];
        if (F.Forward)
            std::snprintf(Buf, sizeof Buf,
                          "\"forward\":true,\"held\":%zu,\"held_bytes\":%zu,\"frames_out\":%" PRIu64
                          ",\"bytes_out\":%" PRIu64 ",\"expired\":%" PRIu64 ",\"torn\":%" PRIu64,
                          F.Held, F.HeldBytes, F.FramesOut, F.BytesOut, F.Expired, F.Torn);
        else
            std::snprintf(
                Buf, sizeof Buf,
                "\"forward\":false,\"queued\":%zu,\"queued_bytes\":%zu,\"frames_in\":%" PRIu64
                ",\"bytes_in\":%" PRIu64 ",\"refused\":%" PRIu64 ",\"expired\":%" PRIu64 ",\"reader\":\"%s\"",
                F.Queued, F.QueuedBytes, F.FramesIn, F.BytesIn, F.Refused, F.Expired, F.Reader.c_str());
        Out +=
            (I ? ",\"" : "\"") + JsonText(F.Name) + "\":{" + Buf + ",\"peer\":\"" + JsonText(F.Peer) + "\"}";
    }
    return Out + "}";
}

} // namespace

std::string MetricsText(const std::vector<NameFigures> &Names) {
    struct Figure {
        const char *Metric, *Type, *Help;
        bool Forward; // of forwarded names (else of destinations)
        // The lambdas in the table capture nothing and so convert to plain function pointers; a
        // new metric is one more row.
        double (*Value)(const NameFigures &);
    };
    static const Figure kFigures[] = {
        {"held", "gauge", "Frames held in the sending window, not yet acknowledged.", true,
         [](const NameFigures &F) { return double(F.Held); }},
        {"held_bytes", "gauge", "Bytes of the frames held in the sending window.", true,
         [](const NameFigures &F) { return double(F.HeldBytes); }},
        {"frames_out_total", "counter", "Frames sent for the first time.", true,
         [](const NameFigures &F) { return double(F.FramesOut); }},
        {"bytes_out_total", "counter", "Bytes of the frames sent for the first time.", true,
         [](const NameFigures &F) { return double(F.BytesOut); }},
        {"expired_total", "counter", "Frames dropped for --max-age.", true,
         [](const NameFigures &F) { return double(F.Expired); }},
        {"torn_total", "counter", "Frames a local sender began and never ended, dropped.", true,
         [](const NameFigures &F) { return double(F.Torn); }},
        {"queued", "gauge", "Frames waiting to be written into the destination.", false,
         [](const NameFigures &F) { return double(F.Queued); }},
        {"queued_bytes", "gauge", "Bytes of the frames waiting for the destination.", false,
         [](const NameFigures &F) { return double(F.QueuedBytes); }},
        {"frames_in_total", "counter", "Frames written into the destination.", false,
         [](const NameFigures &F) { return double(F.FramesIn); }},
        {"bytes_in_total", "counter", "Bytes of the frames written into the destination.", false,
         [](const NameFigures &F) { return double(F.BytesIn); }},
        {"refused_total", "counter",
         "Frames for the destination refused for a key whose allow line does not list it.", false,
         [](const NameFigures &F) { return double(F.Refused); }},
        {"delivery_expired_total", "counter",
         "Frames dropped before the destination for waiting longer than their sender's --max-age.", false,
         [](const NameFigures &F) { return double(F.Expired); }},
        {"reader_present", "gauge", "1 while a reader has the destination open.", false,
         [](const NameFigures &F) { return F.Reader == "none" || F.Reader == "loop" ? 0.0 : 1.0; }},
        {"reader_stalled", "gauge",
         "1 while the destination's reader has taken nothing for 5 s with frames waiting.", false,
         [](const NameFigures &F) { return F.Reader == "stalled" ? 1.0 : 0.0; }},
    };
    std::string Out;
    // Metrics are the outer loop and names the inner one because the format wants all samples of a
    // metric together under its HELP and TYPE lines.
    for (const Figure &Fig : kFigures) {
        std::string Samples;
        for (const NameFigures &F : Names) {
            if (F.Forward != Fig.Forward)
                continue;
            char Value[32];
            // Counts up to 2^53 are exact in a double, and %.17g prints them as plain integers:
            // 12345678 stays 12345678, where %g would give 1.23457e+07.
            std::snprintf(Value, sizeof Value, "%.17g", Fig.Value(F));
            Samples += std::string("kwelsp_relay_") + Fig.Metric + "{name=\"" + LabelText(F.Name) +
                       "\",peer=\"" + LabelText(F.Peer) + "\"} " + Value + "\n";
        }
        // A relay with no name of this direction gets no HELP and TYPE lines without samples.
        if (Samples.empty())
            continue;
        Out += std::string("# HELP kwelsp_relay_") + Fig.Metric + " " + Fig.Help + "\n# TYPE kwelsp_relay_" +
               Fig.Metric + " " + Fig.Type + "\n" + Samples;
    }
    return Out;
}

bool MetricsFile::Open(const std::string &Path, std::string &Error) {
    // The name must not be a directory or anything else a rename over it
    // would fail on later; a file there is replaced at the first write.
    struct stat St;
    // A link is accepted because rename replaces the link itself, not its target. A missing file
    // makes lstat fail and passes as well.
    if (::lstat(Path.c_str(), &St) == 0 && !S_ISREG(St.st_mode) && !S_ISLNK(St.st_mode)) {
        Error = "cannot use " + Path + " for --metrics: not a regular file";
        return false;
    }
    // Write builds both file names from Path_, so it is set first. The empty write then shows at
    // once whether the directory can be written to.
    Path_ = Path;
    return Write("", Error);
}

bool MetricsFile::Write(const std::string &Text, std::string &Error) {
    uint64_t Random = 0;
    // The fallback is easier to predict, but O_EXCL below still refuses a name that is taken.
    if (::getentropy(&Random, sizeof Random) != 0)
        Random = static_cast<uint64_t>(::getpid()) ^
                 static_cast<uint64_t>(Clock::now().time_since_epoch().count());
    char Tail[40];
    std::snprintf(Tail, sizeof Tail, ".tmp-%016" PRIx64, Random);
    // The temporary file lies in the target's directory because rename cannot cross file systems.
    const std::string Temporary = Path_ + Tail;
    // Readable by others: the collector runs as its own user.
    const int Fd = ::open(Temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (Fd < 0) {
        Error = "cannot write " + Temporary + ": " + std::strerror(errno);
        return false;
    }
    std::size_t Done = 0;
    // open's mode is cut by the umask: with 077 the file would end up 0600 and the collector could
    // not read it.
    bool Ok = ::fchmod(Fd, 0644) == 0;
    // write may take only part of the text, so the loop goes on from Done. An interrupted call is
    // repeated with Ok still true; a result of 0 ends the loop as a failure.
    while (Ok && Done < Text.size()) {
        const ssize_t N = ::write(Fd, Text.data() + Done, Text.size() - Done);
        if (N < 0 && errno == EINTR)
            continue;
        Ok = N > 0;
        Done += N > 0 ? static_cast<std::size_t>(N) : 0;
    }
    const int Saved = errno;
    // The order matters: close runs in every case, and rename only once the whole text is written
    // and closed without error, so a failed write leaves the previous file in place. The message
    // uses Saved when the writing failed, and otherwise the errno of close or rename.
    if (::close(Fd) != 0 || !Ok || ::rename(Temporary.c_str(), Path_.c_str()) != 0) {
        Error = "cannot write " + Path_ + ": " + std::strerror(Ok ? errno : Saved);
        ::unlink(Temporary.c_str());
        return false;
    }
    return true;
}

std::string StatsLine(const Counters &N, const Gauges &G, bool Final, const std::vector<NameFigures> &Names) {
    struct timeval Tv;
    ::gettimeofday(&Tv, nullptr);
    char Buf[2048];
    // The format and its arguments are parallel lists, so a new counter needs the same place in
    // both. Microseconds are cut to three digits: 7000 prints as .007.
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
        ",\"handshakes_dropped\":%" PRIu64 ",\"standin_dropped_bytes\":%" PRIu64 ",\"torn\":%" PRIu64
        ",\"loops\":%" PRIu64 ",\"delivery_expired\":%" PRIu64,
        static_cast<long>(Tv.tv_sec), static_cast<long>(Tv.tv_usec / 1000), Final ? "true" : "false",
        G.Accepted ? "true" : "false", G.Peers, N.FramesOut, N.BytesOut, N.FramesIn, N.BytesIn, N.Resent,
        N.Duplicates, N.Refused, N.Malformed, N.Broken, N.WindowFull, N.PeersRefused, N.DestinationWaits,
        N.NamesRefused, N.PeersDropped, N.ConnectionsDropped, N.PushedBack, N.Expired, N.Unrouted,
        N.LogSuppressed, G.Held, G.Queued, G.QueuedBytes, G.Streams, G.HeldBytes, G.WindowBytes,
        G.RoundTripUs, N.FramesRefused, N.HandshakesDropped, N.StandInDropped, N.Torn, N.Loops,
        N.DeliveryExpired);
    return Buf + NamesObject(Names) + "}\n";
}

StatsFile::~StatsFile() {
    Close();
}

bool StatsFile::Open(const std::string &Path, std::FILE *StandardOutput, std::string &Error) {
    if (Path == "-") {
        // Owned_ stays false, so Close forgets standard output without closing it for the rest of
        // the program.
        File_ = StandardOutput;
        return true;
    }
    // A relay often runs as root: a link planted at the name must not make
    // it append to a file of someone else's choosing, and the counters are
    // the operator's alone.
    const int Fd =
        ::open(Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (Fd < 0) {
        // With O_NOFOLLOW, a link at the name makes open fail with ELOOP, whose system text would
        // speak of too many links.
        Error = "cannot open " + Path + ": " +
                (errno == ELOOP ? std::string("it is a symbolic link") : std::strerror(errno));
        return false;
    }
    // Only a regular file: a FIFO someone holds open without reading it
    // would stop the relay's one thread at the first line that does not
    // fit (and a FIFO nobody reads already failed the open above). The
    // open does not block, so a planted FIFO is found here, not waited on.
    struct stat St;
    // fstat looks at the open descriptor, not the name, so the file checked is the one written to
    // even if the name changes in between.
    if (::fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode)) {
        ::close(Fd);
        Error = "cannot open " + Path + ": not a regular file (a FIFO, a device or a directory is refused)";
        return false;
    }
    // Blocking again: a stats line is written whole or not at all.
    ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) & ~O_NONBLOCK);
    // On success the stream takes over Fd and fclose closes both; Fd is closed by hand only when
    // fdopen fails.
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
    // Flushed after each line, so someone following the file sees it at once.
    std::fflush(File_);
}

void StatsFile::Close() {
    // A second call finds File_ null and does nothing, so the destructor may follow an explicit
    // Close.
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
    // The second does not slide: a new one starts at the first call that comes a full second or
    // more after the last start.
    if (Now - SecondStart_ >= std::chrono::seconds(1)) {
        SecondStart_ = Now;
        ThisSecond_ = 0;
    }
    Kind &K = Kinds_[Name];
    // Seven events of one kind in an interval print five lines and hold two. Four kinds with five
    // lines each within one second use up all 20, so a fifth kind's first line is held too.
    if (K.Printed >= kLinesPerKind || ThisSecond_ >= kLinesPerSecond) {
        // K.Held starts again with each interval for the summary, while Suppressed_ runs on as the
        // total.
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
    // The interval ends when this is called, not on a timer, so the real length is reported: a
    // call after 13 s says 13, not 10.
    const auto Seconds = std::chrono::duration_cast<std::chrono::seconds>(Now - IntervalStart_).count();
    for (auto &[Name, K] : Kinds_) {
        if (K.Held > 0)
            Out.push_back(Name + ": " + std::to_string(K.Held) + " more line(s) held back in the last " +
                          std::to_string(Seconds) + " s");
        // This renews the kind's allowance. It is done for kinds that held nothing as well, or
        // their printed lines would count against the next interval.
        K = Kind();
    }
    IntervalStart_ = Now;
    return Out;
}

// Does not ask the limiter, so summaries and lines without a kind get through even when the limit
// is reached.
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
    // The division rounds down, so 999999 microseconds give .999 and never a fourth digit.
    std::snprintf(Millis, sizeof Millis, ".%03ldZ", static_cast<long>(Tv.tv_usec / 1000));
    Line += Millis;
    Line += " kwelsp relay: ";
    Line += Text;
    Line += '\n';
    std::fputs(Line.c_str(), stderr);
}

void RelayLog::Line(const char *Kind, const char *Format, ...) {
    // The limiter is asked before any formatting, so a held line costs little. It runs on the
    // steady clock, which a change of the system time does not move; the printed stamp uses the
    // wall clock.
    if (Kind != nullptr && !Limiter_.Allow(Kind, Clock::now()))
        return;
    char Buf[4096];
    va_list Args;
    va_start(Args, Format);
    // Text beyond 4095 bytes is cut off; Print adds the newline afterwards, so a cut line still
    // ends properly.
    std::vsnprintf(Buf, sizeof Buf, Format, Args);
    va_end(Args);
    Print(Buf);
}

// Now must come from the same steady clock that Line passes to Allow, since the two times are
// subtracted.
void RelayLog::Flush(Clock::time_point Now) {
    for (const std::string &S : Limiter_.Summaries(Now))
        Print(S);
}

} // namespace kwelsp_relay
