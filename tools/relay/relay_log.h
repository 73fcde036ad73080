// relay_log.h - what the relay tells its operator: the counters and the
// --stats lines they make, and the log, whose lines carry a time stamp,
// show peer-supplied text only escaped, and are bounded in number however
// many events a peer provokes.
#ifndef KWELSP_RELAY_LOG_H
#define KWELSP_RELAY_LOG_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kwelsp_relay {

using Clock = std::chrono::steady_clock;

// Text fit for one log line: printable ASCII stays, a backslash and every
// other byte (newline, escape sequences, bytes above 0x7e) becomes \xNN,
// so a name can neither start a line of its own nor hide in the terminal.
std::string Escape(const std::string &Text);

// A relay id as log lines show it: 16 hex digits.
std::string Hex(uint64_t Id);

// Everything the relay counts; each appears in the --stats lines.
struct Counters {
    uint64_t FramesOut = 0, BytesOut = 0, FramesIn = 0, BytesIn = 0, Resent = 0, Duplicates = 0, Refused = 0,
             Malformed = 0, Broken = 0, WindowFull = 0, PeersRefused = 0, DestinationWaits = 0,
             // a name announced by a key it is not bound to
        NamesRefused = 0,
             // peers dropped for a message beyond the protocol's bounds, and
        // connections closed for saying nothing whole for too long
        PeersDropped = 0, ConnectionsDropped = 0,
             // frames a peer at its stream or byte limit, or a full
        // destination, pushed back
        PushedBack = 0,
             // frames dropped from a window for waiting longer than --max-age
        Expired = 0,
             // frames dropped from a destination's queue for waiting longer
        // than their sender's --max-age allowed, never written
        DeliveryExpired = 0,
             // forwarded names no connected relay delivered, when first seen
        Unrouted = 0,
             // log lines held back by the limiter
        LogSuppressed = 0,
             // frames for a destination the sending key's allow line does
        // not list (deliver=DEST)
        FramesRefused = 0,
             // connections closed before their handshake ended: beyond the
        // bound per source address or in all, or not done in time
        HandshakesDropped = 0,
             // bytes a stand-in taken back from an earlier run held, dropped
        StandInDropped = 0,
             // frames dropped from a stand-in because their writer went
        // away before their end
        Torn = 0,
             // destinations found to be a relay's stand-in (each time it
        // was found anew): their frames wait instead of going round
        Loops = 0;
};

// What is held at the moment a --stats line is written.
struct Gauges {
    std::size_t Peers = 0, Held = 0, Queued = 0, QueuedBytes = 0, Streams = 0;
    // The sending windows: bytes held, bytes they may hold now, and the
    // longest round trip measured (microseconds; 0 before the first).
    std::size_t HeldBytes = 0, WindowBytes = 0;
    long long RoundTripUs = 0;
    // Connecting side: a handshake has succeeded since the last refusal.
    bool Accepted = true;
};

// What one name of this relay's command line holds and has done: a
// forwarded name's stand-in and window, or a destination and its queue.
struct NameFigures {
    std::string Name; // as given to --forward (its local name) or --deliver
    bool Forward = false;
    std::string Peer; // the key of the relay it goes to / came from ("" none, or no CURVE)
    std::size_t Held = 0, HeldBytes = 0, Queued = 0, QueuedBytes = 0;
    // Expired: a forwarded name's frames dropped from its window for
    // --max-age; a destination's dropped before it for the sender's.
    uint64_t FramesOut = 0, BytesOut = 0, FramesIn = 0, BytesIn = 0, Expired = 0, Refused = 0, Torn = 0;
    // A destination's reader: "writing" (frames go in, or none wait),
    // "full" (its pipe is full), "stalled" (full and nothing taken for 5 s),
    // "none" (not open: nobody read it when last tried, or nothing was
    // written into it yet), "loop" (not written: it is a relay's stand-in).
    // A forwarded name: "".
    std::string Reader;
};

// One JSON line (with its newline) for --stats, with an object "names"
// keyed by each name.
std::string StatsLine(const Counters &N, const Gauges &G, bool Final,
                      const std::vector<NameFigures> &Names = std::vector<NameFigures>());

// The per-name figures in the Prometheus text exposition format: one
// sample per name and figure, prefix kwelsp_relay_, labels name and peer,
// no time stamps.
std::string MetricsText(const std::vector<NameFigures> &Names);

// --metrics FILE: replaced whole at each write (written beside it under a
// name nobody can guess, then renamed over it), so a reader such as the
// node exporter's textfile collector never sees half of it.
class MetricsFile {
public:
    bool Open(const std::string &Path, std::string &Error);
    bool IsOpen() const { return !Path_.empty(); }
    bool Write(const std::string &Text, std::string &Error);

private:
    std::string Path_;
};

// The --stats file: opened for appending without following a symbolic
// link and without blocking, made 0600 when it is new, refused unless it is
// a regular file; "-" is standard output.
class StatsFile {
public:
    StatsFile() = default;
    ~StatsFile();
    StatsFile(const StatsFile &) = delete;
    StatsFile &operator=(const StatsFile &) = delete;
    bool Open(const std::string &Path, std::FILE *StandardOutput, std::string &Error);
    bool IsOpen() const { return File_ != nullptr; }
    void Write(const std::string &Line);
    void Close();

private:
    std::FILE *File_ = nullptr;
    bool Owned_ = false;
};

// Bounds the log. Each kind of event (a fixed phrase from the code, never
// text a peer sent) may print a few lines per interval, and all kinds
// together a few lines per second; what is held back is counted and told
// in one summary line per kind at the end of the interval.
class LogLimiter {
public:
    static constexpr int kLinesPerKind = 5;    // per interval
    static constexpr int kLinesPerSecond = 20; // all kinds together
    static constexpr auto kInterval = std::chrono::seconds(10);

    // Whether a line of this kind may be printed now; counts it if not.
    bool Allow(const char *Name, Clock::time_point Now);
    // The summaries due at Now ("KIND: N more line(s) held back in the
    // last 10 s"), one per kind that held any back; empty before the end
    // of an interval.
    std::vector<std::string> Summaries(Clock::time_point Now);
    uint64_t Suppressed() const { return Suppressed_; }

private:
    struct Kind {
        int Printed = 0;
        uint64_t Held = 0;
    };
    std::map<std::string, Kind> Kinds_;
    Clock::time_point IntervalStart_{}, SecondStart_{};
    int ThisSecond_ = 0;
    uint64_t Suppressed_ = 0;
    bool Started_ = false;
};

// The relay's log on standard error: "TIME kwelsp relay: TEXT", TIME in UTC
// to the millisecond. Kind null: always printed (start, stop, the few
// lines an operator must see); otherwise through the limiter.
class RelayLog {
public:
    void Line(const char *Kind, const char *Format, ...) __attribute__((format(printf, 3, 4)));
    // Prints the summaries that are due; called from the loop's tick.
    void Flush(Clock::time_point Now);
    uint64_t Suppressed() const { return Limiter_.Suppressed(); }

private:
    void Print(const std::string &Text);
    LogLimiter Limiter_;
};

} // namespace kwelsp_relay

#endif // KWELSP_RELAY_LOG_H
