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
// - libzmq holds an unfinished multipart message unseen, in any number of
//   parts, until its last part comes: the relay counts the bytes libzmq
//   took from each connection's socket since its last whole message, and
//   a connection that has more than kMaxUnfinishedBytes so taken at two
//   looks in a row is closed;
// - a connection that sends nothing whole for kConnectionSilence is
//   closed;
// - a message beyond the protocol's bounds closes the connection and
//   refuses its key for kBanTime.
// And what anyone who can reach the port can do before any key is checked:
// at most kMaxHandshakesPerAddress connections from one address and
// kMaxHandshakes in all may be in their handshake at once (the rest are
// closed at once), and a handshake not done within kHandshakeTime is
// dropped (by libzmq's handshake timer).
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

#include "relay_wire.h"

namespace kwelsp_relay {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxConnectionsPerKey = 4;
constexpr std::size_t kMaxHandshakesPerAddress = 64;
constexpr std::size_t kMaxHandshakes = 512;
constexpr auto kHandshakeTime = std::chrono::seconds(3);
constexpr auto kConnectionSilence = std::chrono::seconds(10);
constexpr auto kBanTime = std::chrono::seconds(60);
// What a connection may have sent past its last whole message: the largest
// message the protocol has, each part's framing and CURVE envelope, and
// room for the handshake, keepalives and libzmq's read-ahead.
constexpr std::size_t kMaxUnfinishedBytes = kMaxMessageBytes + kMaxParts * 64 + 64 * 1024;

// The bytes libzmq has taken from a TCP socket: what TCP received on it,
// less what still waits to be read. False when Fd is not a TCP socket (or
// no longer open).
bool TakenBytes(int Fd, uint64_t &Out);

struct Peer {
    std::string Rid; // ROUTER routing id; empty on the connecting side
    uint64_t RelayId = 0;
    std::vector<std::string> Announced; // the names its last HELLO carried
    std::vector<std::string> Names;     // those of them it delivers here
    std::set<std::string> Refused;      // those refused (told once)
    bool Registered = false;
    Clock::time_point LastHeard{};
    std::string Address;
    std::string Key; // the public key it authenticated with ("" without CURVE)
    int Fd = -1;     // its connection's descriptor, to close it
    bool Delivers(const std::string &Name) const;
};

// The peers by ROUTER routing id ("" for the one a connecting side has).
using PeerMap = std::map<std::string, Peer>;

// Other entries of the same relay (the same id, authenticated with the same
// key) under another routing id: it reconnected, and they are stale.
std::vector<std::string> SameRelayElsewhere(const PeerMap &Peers, const std::string &Rid, uint64_t RelayId,
                                            const std::string &Key);

class NameRules;
// What a name a peer announces gets.
struct NameVerdict {
    enum Kind {
        Deliver,  // nobody else delivers it: the peer does
        NotBound, // its key may not deliver it
        TakeBack, // the key bound to it takes it from Holder
        Held,     // Holder delivers it; it stays there while Holder lives
    } What = Deliver;
    std::string Holder;
};
// Changed: the announcement is new (a first HELLO on the connection, or
// other names), not a keepalive: only then does an owner take a name back,
// or two runs with one key would take it from each other for ever.
NameVerdict JudgeName(const PeerMap &Peers, const NameRules &Rules, const std::string &Rid,
                      const std::string &Key, const std::string &Name, bool Changed);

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

// The allow file's deliver=DEST tokens: which destinations each key may
// deliver into. A key whose lines list destinations delivers into those
// only; a key whose lines list none delivers into the destinations no line
// lists. Without any token (or without CURVE, Key ""), every key delivers
// into every destination.
class DestinationRules {
public:
    using Bindings = std::map<std::string, std::set<std::string>>; // key -> destinations
    DestinationRules() = default;
    explicit DestinationRules(Bindings Keys);
    bool Lists() const { return !Listed_.empty(); }
    bool May(const std::string &Key, const std::string &Destination) const;

private:
    Bindings Keys_;
    std::set<std::string> Listed_; // destinations some line lists
};

// The binding side's connections, by descriptor, and its admission of keys.
class Connections {
public:
    using TakenFn = bool (*)(int Fd, uint64_t &Out);
    explicit Connections(TakenFn Taken = TakenBytes) : Taken_(Taken) {}

    enum class Admission { Ok, Banned, Full };
    // At the key check of a new connection (before its descriptor is known
    // to carry that key): refused while the key is banned or holds its
    // share of connections already.
    Admission Admit(const std::string &Key, Clock::time_point Now);
    // A new connection from Address (its IP, "" unknown), in its handshake
    // until a whole message comes over it: refused (to be closed at once)
    // when its address or all together hold their share of handshakes.
    // One older than kHandshakeTime and a second more no longer counts:
    // libzmq's timer has dropped it by then.
    enum class Handshake { Ok, AddressFull, AllFull };
    Handshake Accepted(int Fd, Clock::time_point Now, const std::string &Address = std::string());
    std::size_t Handshaking(Clock::time_point Now);
    // A whole message came over Fd, authenticated with Key; ignored for a
    // descriptor not (or no longer) accepted.
    void Heard(int Fd, const std::string &Key, Clock::time_point Now);
    // True when the connection had finished its handshake (a peer).
    bool Closed(int Fd);
    // The address a connection came from ("" unknown).
    std::string AddressOf(int Fd) const;
    // The key a connection authenticated with, once a whole message told it
    // ("" before).
    std::string KeyOf(int Fd) const;
    // Connections that sent nothing whole for kConnectionSilence; each is
    // reported once per such period.
    std::vector<int> Silent(Clock::time_point Now);
    // Connections that have had more than Limit bytes taken from their
    // socket past their last whole message, at this look and the one
    // before; each is reported once. Only right after the socket was read
    // to its end: a whole message still waiting would count against its
    // connection (hence two looks, with a read between them).
    std::vector<int> Unfinished(std::size_t Limit);
    // Some connection was over the limit at the last look: look again soon.
    bool Suspect() const { return Suspects_ > 0; }
    void Ban(const std::string &Key, Clock::time_point Now);
    std::size_t Count() const { return Conns_.size(); }
    bool Knows(int Fd) const { return Conns_.count(Fd) > 0; }
    std::size_t CountFor(const std::string &Key, Clock::time_point Now);

private:
    struct Conn {
        std::string Key;
        bool KeyKnown = false;
        Clock::time_point LastWhole{};
        uint64_t Baseline = 0; // bytes taken up to its last whole message
        bool HeardSinceLook = false;
        bool Over = false;
        std::string Address;
        bool Handshaking = false;
        Clock::time_point AcceptedAt{};
    };
    // Connections accepted and not yet heard, by address; expired ones go.
    void ExpireHandshakes(Clock::time_point Now);
    std::map<std::string, std::size_t> HandshakesFrom_;
    std::size_t Handshakes_ = 0;
    void EndHandshake(Conn &C);
    TakenFn Taken_;
    std::size_t Suspects_ = 0;
    std::map<int, Conn> Conns_;
    std::map<std::string, std::deque<Clock::time_point>> Pending_; // admitted, not yet heard
    std::map<std::string, Clock::time_point> Banned_;
};

} // namespace kwelsp_relay

#endif // KWELSP_RELAY_PEERS_H
