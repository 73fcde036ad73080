// relay_peers.h - who the relay talks to: the relays that announced
// themselves, which names each key may deliver, and the connections behind
// them, with the limits that keep one key from crowding out the others.
//
// What a peer holding a listed key can and cannot do:
// - it delivers only names its key is bound to in the allow file ("KEY
//   name..."), or, for a key listed alone, names no key is bound to; a name
//   it may not deliver is refused and the rest of its names still stand;
// - a relay with the bound key takes its name back at once from whoever
//   holds it (a dead run of itself that has not timed out yet);
// - it keeps at most kMaxConnectionsPerKey connections;
// - a connection that sends nothing whole for kConnectionSilence is
//   closed: libzmq holds an unfinished multipart message unseen, and this
//   is what bounds it;
// - a message beyond the protocol's bounds closes the connection and
//   refuses its key for kBanTime.
#ifndef KWELSP_RELAY_PEERS_H
#define KWELSP_RELAY_PEERS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kwelsp_relay {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxConnectionsPerKey = 4;
constexpr auto kConnectionSilence = std::chrono::seconds(10);
constexpr auto kBanTime = std::chrono::seconds(60);
// Per peer: the streams it may keep open here and the bytes of its frames
// that may wait for FIFOs.
constexpr std::size_t kMaxStreamsPerPeer = 512;

struct Peer {
    std::string Rid; // ROUTER routing id; empty on the connecting side
    uint64_t RelayId = 0;
    std::vector<std::string> Announced; // the names its last HELLO carried
    std::vector<std::string> Names;     // those of them it delivers here
    std::set<std::string> Refused;      // those refused (told once)
    bool Registered = false;
    bool RefusalLogged = false;
    Clock::time_point LastHeard{};
    std::string Address;
    std::string Key; // the public key it authenticated with ("" without CURVE)
    int Fd = -1;     // its connection's descriptor, to close it
    std::size_t Streams = 0;
    std::size_t QueuedBytes = 0;
    bool Delivers(const std::string &Name) const;
};

// The allow file's bindings of names to keys.
class NameRules {
public:
    using Bindings = std::map<std::string, std::set<std::string>>; // key -> names
    NameRules() = default;
    explicit NameRules(Bindings Keys);
    // Whether any key is bound to a name (else every key may deliver any).
    bool Binds() const { return !Owners_.empty(); }
    // Without CURVE (Key "") and without bindings, every name is allowed.
    bool May(const std::string &Key, const std::string &Name) const;
    // Key is bound to Name by a line of the allow file.
    bool Owns(const std::string &Key, const std::string &Name) const;

private:
    Bindings Keys_;
    std::map<std::string, std::set<std::string>> Owners_; // name -> keys
};

// The binding side's connections, by descriptor, and its admission of keys.
class Connections {
public:
    enum class Admission { Ok, Banned, Full };
    // At the key check of a new connection (before its descriptor is known
    // to carry that key): refused while the key is banned or holds its
    // share of connections already.
    Admission Admit(const std::string &Key, Clock::time_point Now);
    void Accepted(int Fd, Clock::time_point Now);
    // A whole message came over Fd, authenticated with Key; ignored for a
    // descriptor not (or no longer) accepted.
    void Heard(int Fd, const std::string &Key, Clock::time_point Now);
    void Closed(int Fd);
    // Connections that sent nothing whole for kConnectionSilence; each is
    // reported once per such period.
    std::vector<int> Silent(Clock::time_point Now);
    void Ban(const std::string &Key, Clock::time_point Now);
    std::size_t Count() const { return Conns_.size(); }
    bool Knows(int Fd) const { return Conns_.count(Fd) > 0; }
    std::size_t CountFor(const std::string &Key, Clock::time_point Now);

private:
    struct Conn {
        std::string Key;
        bool KeyKnown = false;
        Clock::time_point LastWhole{};
    };
    std::map<int, Conn> Conns_;
    std::map<std::string, std::deque<Clock::time_point>> Pending_; // admitted, not yet heard
    std::map<std::string, Clock::time_point> Banned_;
};

} // namespace kwelsp_relay

#endif // KWELSP_RELAY_PEERS_H
