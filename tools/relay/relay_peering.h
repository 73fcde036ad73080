// relay_peering.h - the peers as the loop meets them. Peering owns the
// peers (relay_peers' map, name rules and connection limits) and what the
// loop learns about them: each message read off the socket, the monitor's
// connection events, and the time-driven keepalives and expiries. Batches,
// acknowledgements and refusals of frames go on to the sending side
// (relay_forward) and the receiving side (relay_deliver); its own messages
// (HELLO, REFUSE, probes) go out through the loop's Sender.
#ifndef KWELSP_RELAY_PEERING_H
#define KWELSP_RELAY_PEERING_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include <zmq.hpp>

#include "relay.h"
#include "relay_deliver.h"
#include "relay_forward.h"
#include "relay_log.h"
#include "relay_peers.h"
#include "relay_turn.h"
#include "relay_wire.h"

namespace kwelsp_relay {

// The most relays the binding side keeps announced at once.
constexpr std::size_t kMaxPeers = 1024;

// One message as it came off the socket.
struct Received {
    std::string Rid;
    Parts M;
    std::string Address, Key;
    int Fd = -1;
    bool TooLarge = false; // beyond the protocol's parts or bytes: none of it kept
    std::size_t PartCount = 0, Bytes = 0;
};

class Peering {
public:
    Peering(Config &C, Counters &N, RelayLog &L, Forwarder &F, Deliverer &D, Sender &S);

    // Once the socket is up: this relay's id, the name rules, and the
    // connecting side's one peer and timers.
    void Start(uint64_t Id, Clock::time_point Now);
    // Whether any key is bound to names in the allow file.
    bool BindsNames() const { return Rules.Binds(); }

    // Time-driven work: keepalives, the connecting side's notices and its
    // giving up, silent peers and connections.
    void Tick(Clock::time_point Now);
    // The connecting side gave up (refused for too long).
    bool GaveUp() const { return GivingUp; }
    // Memory was let go since the last call: give it back to the system.
    bool TakeTrim() {
        const bool Due = TrimDue;
        TrimDue = false;
        return Due;
    }

    // A message read off the socket.
    void OnReceived(const Received &R, Clock::time_point Now);
    // The monitor's events.
    void ReadMonitor(zmq::socket_t &Monitor);
    // The sending side's batches; a connection found closed loses its peer.
    void SendWindows(Clock::time_point Now);
    // Binding side: closes connections that hold an unfinished message
    // beyond the protocol's, and says when to look next (poll timeout).
    // Drained: this turn read the socket to its end (or had nothing to read).
    void WatchUnfinished(Clock::time_point Now, bool Drained);
    int WatchPoll(Clock::time_point Now) const;

    bool AnyPeer() const;
    void AddGauges(Gauges &G) const;
    const PeerMap &Map() const { return Peers; }
    Connections &Conns() { return Links; }

private:
    Peer *FindPeer(const std::string &Rid);
    void Unregister(Peer &P, const char *Why);
    void ReleasePeer(const std::string &Rid, const char *Why);
    // A peer found gone: the binding side forgets it, the connecting side
    // unregisters its one peer. The caller routes again.
    void LosePeer(const std::string &Rid, const char *Why);
    // Connecting side: refused by the binding side (told once).
    void Refused(Clock::time_point Now);
    static void CloseConnection(int Fd);
    SendResult Send(const std::string &Rid, const std::vector<const std::string *> &Parts) {
        return Out.Send(Rid, Parts);
    }

    void OnTooLarge(const Received &R, Clock::time_point Now);
    void OnMessage(const Received &R, Clock::time_point Now);
    void OnHello(const Received &R, const Hello &H, Clock::time_point Now);
    void OnFrames(const Received &R, const Frames &F, Clock::time_point Now);
    void OnRefuse(const std::string &Rid, const Refuse &R);
    void SendHello(const std::string &Rid);
    void SendRefuse(const std::string &Rid, RefuseReason Reason, const std::string &Name);
    // A message refused, told with the peer's address and key.
    void Malformed(const Received &R, const std::string &Why);
    // A message of another protocol version: refused, told, and (binding
    // side, a HELLO) answered with a HELLO of this relay's version.
    void OnOtherVersion(const Received &R, int Version);
    // Binding side: a new connection, admitted to its handshake or closed.
    void OnAccepted(int Fd, Clock::time_point Now);

    Config &Options;
    Counters &Count;
    RelayLog &Log;
    Forwarder &Forward;
    Deliverer &Deliver;
    Sender &Out;
    uint64_t RelayId = 0;
    NameRules Rules;
    Connections Links;
    PeerMap Peers;
    bool HelloDue = false;   // connecting side: announce ourselves
    bool Handshaken = false; // connecting side: the connection is up
    // Connecting side: when it came up, and whether a HELLO left unanswered
    // since was told.
    Clock::time_point HandshakeAt{};
    bool NoAnswerTold = false;
    // Binding side: handshakes failed, told when their connection closes.
    std::deque<unsigned> HandshakeFailures;
    // Connecting side: since when no connection is up, and when to say so.
    Clock::time_point NoPeerSince{}, NextNoPeerLine{};
    bool RefusalTold = false; // connecting side: the refusal was logged
    bool Accepted = true;     // connecting side: not refused since the last handshake
    Clock::time_point RefusedSince{};
    bool TrimDue = false; // memory was let go: give it back to the system
    Clock::time_point NextHello{}, NextWatch{};
    bool GivingUp = false;
};

} // namespace kwelsp_relay

#endif // KWELSP_RELAY_PEERING_H
