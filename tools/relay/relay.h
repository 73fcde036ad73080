// relay.h - what "kwelsp relay" was asked to do, and the loop that does it.
#ifndef KWELSP_RELAY_H
#define KWELSP_RELAY_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kwelsp_relay {

struct ForwardSpec {
    std::string Local;  // the stand-in FIFO made here
    std::string Remote; // the name the other side delivers it to
};

struct Config {
    bool Bind = false;   // bind (ROUTER, many peers) or connect (DEALER)
    std::string Address; // tcp://ADDR:PORT, to bind or connect to
    std::vector<ForwardSpec> Forwards;
    std::vector<std::string> Delivers;
    // The user every --deliver FIFO must belong to (--owner); unset: the
    // relay's user, root or the owner of the FIFO's directory.
    std::optional<uid_t> DeliverOwner;
    bool Insecure = false;
    std::string SecretKey; // Z85; wiped when the sockets have it
    std::string PublicKey; // Z85, ours
    std::string ServerKey; // Z85, the binding side's (connecting side only)
    // Z85 public keys allowed in, each with the names it is bound to
    // (binding side only).
    std::map<std::string, std::set<std::string>> Allowed;
    // The destinations (--deliver names) a key's lines list with deliver=
    // (binding side only; only keys with at least one).
    std::map<std::string, std::set<std::string>> Destinations;
    std::string AllowFile; // named in refusal lines
    // Per forwarded name, the most unacknowledged frames held, and the most
    // bytes of them (the window follows the link up to that).
    uint64_t Window = uint64_t{1} << 20;
    std::size_t WindowBytes = std::size_t{16} << 20;
    // Where each window starts, and the least it shrinks to (--window-start;
    // 0: 1 MiB, or the ceiling when that is lower).
    std::size_t WindowStart = 0;
    std::string StatsPath;   // "" none, "-" standard output
    std::string MetricsPath; // "" none: the Prometheus text file (--metrics)
    // Frames held longer than this in a sending window are dropped, and the
    // receiving relay drops those that would reach their destination later
    // than this after they were read here (0: kept until acknowledged;
    // at most kMaxAgeMs).
    std::chrono::milliseconds MaxAge{0};
    bool GroupWritable = false; // stand-ins 0660 instead of 0600
    std::string JournalDir;     // "" none: windows are kept in memory only
};

// Runs until SIGINT or SIGTERM; returns the tool's exit code.
int RunRelay(Config &C);

} // namespace kwelsp_relay

#endif // KWELSP_RELAY_H
