// relay_loop.cpp - the relay's loop: one zmq_poll over the ZeroMQ socket,
// its monitor, the ZAP handler, the stand-in FIFOs and the destination
// FIFOs, in fixed steps each turn. This file keeps the socket and the peers
// (HELLO, REFUSE, the connections behind them) and hands each message to
// the part whose state it concerns: batches and their acknowledgements to
// the sending side (relay_forward) and the receiving side (relay_deliver),
// which put their own messages on the wire through the loop's Sender and
// say what they need from each poll. The rest lives in its own parts: the
// wire (relay_wire), peers, keys and connections (relay_peers), counters
// and the log (relay_log).
#include <malloc.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <random>

#include <zmq.hpp>

#include "kwelsp_stop.h"
#include "kwelsp_tool.h"
#include "relay.h"
#include "relay_deliver.h"
#include "relay_forward.h"
#include "relay_keys.h"
#include "relay_log.h"
#include "relay_peers.h"
#include "relay_turn.h"
#include "relay_wire.h"
#include "relay_zap.h"

namespace kwelsp_relay {

namespace {

using std::chrono::milliseconds;

constexpr auto kHelloEvery = milliseconds(1000); // keepalive from the connecting side
// A peer this quiet is gone. Generous: a closed connection is found at once
// anyway (the monitor, a refused send), and a loaded machine may hold up a
// keepalive for seconds.
constexpr auto kPeerSilence = milliseconds(10000);
constexpr auto kStatsEvery = milliseconds(2000);
// Connecting side: refused by the binding side and not accepted since for
// this long, the relay gives up with status 1 (a service manager restarts
// it, a person sees it exit).
constexpr auto kRefusedGiveUp = std::chrono::seconds(15);
// Connecting side: no connection up for this long is logged, and again
// every kNoPeerEvery while it lasts.
constexpr auto kNoPeerTold = std::chrono::seconds(10);
constexpr auto kNoPeerEvery = std::chrono::seconds(60);
// How often the binding side looks at what its connections' sockets gave
// libzmq (and, after a connection was over the limit once, how soon again):
// an unfinished message grows by what a connection carries in that time
// before it is closed.
constexpr auto kWatchEvery = milliseconds(10);
constexpr auto kSuspectWatchEvery = milliseconds(1);
constexpr int kBlockedPollMs = 2;
constexpr std::size_t kMaxPeers = 1024;
constexpr int kMaxMessagesPerTurn = 512;
constexpr int kReceiveQueue = 128;
constexpr const char *kMonitorEndpoint = "inproc://kwelsp-relay-monitor";

bool IsLoopback(const std::string &Endpoint) {
    const std::string Prefix = "tcp://";
    if (Endpoint.compare(0, Prefix.size(), Prefix) != 0)
        return false;
    const std::string Rest = Endpoint.substr(Prefix.size());
    const std::size_t Colon = Rest.rfind(':');
    if (Colon == std::string::npos)
        return false;
    const std::string Host = Rest.substr(0, Colon);
    if (Host == "[::1]")
        return true;
    // 127.0.0.0/8 in dotted form only: four numbers, the first 127.
    unsigned A, B, C2, D;
    char Tail;
    return std::sscanf(Host.c_str(), "%u.%u.%u.%u%c", &A, &B, &C2, &D, &Tail) == 4 && A == 127 && B < 256 &&
           C2 < 256 && D < 256;
}

uint64_t RandomId(std::mt19937_64 &Rng) {
    uint64_t V;
    do
        V = Rng();
    while (V == 0);
    return V;
}

// One message as it came off the socket.
struct Received {
    std::string Rid;
    Parts M;
    std::string Address, Key;
    int Fd = -1;
    bool TooLarge = false; // beyond the protocol's parts or bytes: none of it kept
    std::size_t PartCount = 0, Bytes = 0;
};

class Relay : private Sender {
public:
    explicit Relay(Config &C) : Options(C) {}
    int Run();

private:
    bool Setup();
    void Loop();
    void Shutdown();

    // Time-driven work: keepalives, expiries, timeouts, statistics.
    void Tick(Clock::time_point Now);
    Peer *FindPeer(const std::string &Rid);
    void Unregister(Peer &P, const char *Why);
    void ReleasePeer(const std::string &Rid, const char *Why);
    // A peer found gone: the binding side forgets it, the connecting side
    // unregisters its one peer. The caller routes again.
    void LosePeer(const std::string &Rid, const char *Why);
    // Connecting side: refused by the binding side (told once).
    void Refused(Clock::time_point Now);
    void CloseConnection(int Fd);

    // The socket; the parts send through it too.
    SendResult Send(const std::string &Rid, const std::vector<const std::string *> &Parts) override;
    // Reads what waits; true when it read to the end.
    bool ReadSocket(Clock::time_point Now);
    bool ReceiveMessage(Received &R);
    // Binding side: closes connections that hold an unfinished message
    // beyond the protocol's, and says when to look next (poll timeout).
    // Drained: this turn read the socket to its end (or had nothing to read).
    void WatchUnfinished(Clock::time_point Now, bool Drained);
    int WatchPoll(Clock::time_point Now) const;
    void OnTooLarge(const Received &R, Clock::time_point Now);
    void OnMessage(const Received &R, Clock::time_point Now);
    void OnHello(const Received &R, const Hello &H, Clock::time_point Now);
    void OnFrames(const Received &R, const Frames &F, Clock::time_point Now);
    void OnRefuse(const std::string &Rid, const Refuse &R);
    void SendHello(const std::string &Rid);
    void SendRefuse(const std::string &Rid, RefuseReason Reason, const std::string &Name);
    void Malformed(const std::string &Why);

    // The monitor.
    void ReadMonitor();
    // Binding side: a new connection, admitted to its handshake or closed.
    void OnAccepted(int Fd, Clock::time_point Now);

    // The sending side's batches; a connection found closed loses its peer.
    void SendWindows(Clock::time_point Now);

    // What every part holds now, for --stats and the last line.
    Gauges Measure() const;
    void WriteStats(bool Final);

    Config &Options;
    zmq::context_t Context;
    std::unique_ptr<zmq::socket_t> Socket, Monitor;
    std::mt19937_64 Rng{std::random_device{}()};
    uint64_t RelayId = 0;
    Counters Count;
    RelayLog Log;
    NameRules Rules;
    Connections Links;
    ZapHandler Zap{Options.Allowed, Options.AllowFile, Links, Count, Log};
    Forwarder Forward{Options, Count, Log};
    Deliverer Deliver{Options.Delivers, Count, Log, DeliveryLimits(), Options.DeliverOwner};
    PeerMap Peers;
    bool Blocked = false;    // a send hit a full peer queue this turn
    bool HelloDue = false;   // connecting side: announce ourselves
    bool Handshaken = false; // connecting side: the connection is up
    // Binding side: handshakes failed, told when their connection closes.
    std::deque<unsigned> HandshakeFailures;
    // Connecting side: since when no connection is up, and when to say so.
    Clock::time_point NoPeerSince{}, NextNoPeerLine{};
    bool RefusalTold = false; // connecting side: the refusal was logged
    bool Accepted = true;     // connecting side: not refused since the last handshake
    Clock::time_point RefusedSince{};
    bool TrimDue = false; // memory was let go: give it back to the system
    Clock::time_point NextHello{}, NextStats{}, NextSweep{}, NextWatch{};
    StatsFile Stats;
    MetricsFile Metrics;
    int ExitCode = kwelsp_tool::kExitOk;
    bool GivingUp = false;
    bool Stopping() const { return GivingUp || kwelsp_tool::StopRequested() != 0; }
};

void Relay::Malformed(const std::string &Why) {
    ++Count.Malformed;
    Log.Line("malformed", "refused a malformed message from a peer: %s", Why.c_str());
}

bool Relay::Setup() {
    RelayId = RandomId(Rng);
    Rules = NameRules(Options.Allowed);
    Deliver.Restrict(DestinationRules(Options.Destinations));
    try {
        if (!Options.Insecure && Options.Bind) {
            // The ZAP handler is bound before the socket, so no connection
            // is ever authenticated without it; with no handler at this
            // address libzmq would let every CURVE key in.
            Zap.Bind(Context);
        }
        Socket = std::make_unique<zmq::socket_t>(Context, Options.Bind ? zmq::socket_type::router
                                                                       : zmq::socket_type::dealer);
        zmq::socket_t &S = *Socket;
        S.set(zmq::sockopt::linger, 0);
        S.set(zmq::sockopt::maxmsgsize, kMaxPartBytes);
        S.set(zmq::sockopt::heartbeat_ivl, 1000);
        S.set(zmq::sockopt::heartbeat_timeout, 3000);
        S.set(zmq::sockopt::heartbeat_ttl, 3000);
        S.set(zmq::sockopt::sndhwm, 4000);
        // Whole messages ZeroMQ may hold per connection before the relay
        // reads them: with the largest message the protocol has, this is
        // what a peer can make it hold besides one unfinished message. The
        // relay reads up to kMaxMessagesPerTurn each turn, so the link
        // does not wait on it.
        S.set(zmq::sockopt::rcvhwm, kReceiveQueue);
        if (Options.Bind) {
            S.set(zmq::sockopt::router_mandatory, true);
            // Room in the accept queue for a burst of as many connections
            // as may be in their handshake: a flood that fills a shorter
            // queue makes the system drop a listed peer's connect (to be
            // tried again only a second or more later).
            S.set(zmq::sockopt::backlog, static_cast<int>(kMaxHandshakes));
            // A connection that has not finished its handshake by then is
            // dropped by libzmq itself, however busy the loop is.
            S.set(zmq::sockopt::handshake_ivl,
                  static_cast<int>(std::chrono::duration_cast<milliseconds>(kHandshakeTime).count()));
        } else {
            // Messages go only into a live connection: while there is none,
            // frames wait in the window, where a reconnect resends them.
            S.set(zmq::sockopt::immediate, true);
            S.set(zmq::sockopt::reconnect_ivl, 200);
            S.set(zmq::sockopt::reconnect_ivl_max, 2000);
            // A connect whose SYNs are lost (a partition) is given up and
            // tried again, rather than left to the system's minutes.
            S.set(zmq::sockopt::connect_timeout, 2000);
        }
        if (!Options.Insecure) {
            if (Options.Bind) {
                S.set(zmq::sockopt::curve_server, true);
                S.set(zmq::sockopt::curve_secretkey, Options.SecretKey);
                S.set(zmq::sockopt::zap_domain, "kwelsp-relay");
            } else {
                S.set(zmq::sockopt::curve_serverkey, Options.ServerKey);
                S.set(zmq::sockopt::curve_publickey, Options.PublicKey);
                S.set(zmq::sockopt::curve_secretkey, Options.SecretKey);
            }
        }
        Wipe(Options.SecretKey);
        if (zmq_socket_monitor(S.handle(), kMonitorEndpoint,
                               ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED |
                                   ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                                   ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) !=
            0)
            throw zmq::error_t();
        Monitor = std::make_unique<zmq::socket_t>(Context, zmq::socket_type::pair);
        Monitor->set(zmq::sockopt::linger, 0);
        // No high-water mark: an event dropped for a full queue would leave
        // a connection uncounted (or counted after it closed).
        Monitor->set(zmq::sockopt::rcvhwm, 0);
        Monitor->connect(kMonitorEndpoint);
        if (Options.Bind)
            S.bind(Options.Endpoint);
        else
            S.connect(Options.Endpoint);
    } catch (const zmq::error_t &E) {
        Wipe(Options.SecretKey);
        // A name that is not an address of this machine fails with ENODEV
        // ("No such device": libzmq took it for an interface name).
        const bool NotLocal = Options.Bind && E.num() == ENODEV;
        Log.Line(nullptr, "%s %s: %s", Options.Bind ? "cannot bind" : "cannot connect to",
                 Escape(Options.Endpoint).c_str(),
                 NotLocal ? "binding needs a local address or interface (an IP address of this machine, "
                            "* for all, or an interface name such as eth0), not a host name"
                          : E.what());
        return false;
    }

    const Clock::time_point Now = Clock::now();
    std::string Why;
    if (!Forward.Open([this] { return RandomId(Rng); }, Now, Why)) {
        Log.Line(nullptr, "%s", Escape(Why).c_str());
        return false;
    }
    if (!Options.StatsPath.empty() && !Stats.Open(Options.StatsPath, kwelsp_tool::Results(), Why)) {
        Log.Line(nullptr, "%s", Escape(Why).c_str());
        Forward.Close();
        return false;
    }
    if (!Options.MetricsPath.empty() && !Metrics.Open(Options.MetricsPath, Why)) {
        Log.Line(nullptr, "%s", Escape(Why).c_str());
        Forward.Close();
        return false;
    }
    if (!Options.Bind)
        Peers[""].Rid = "";
    NextHello = NextStats = NextSweep = NoPeerSince = Now;
    NextNoPeerLine = Now + kNoPeerTold;
    Log.Line(nullptr, "%s %s (%s), forwarding %zu name(s), delivering %zu",
             Options.Bind ? "bound to" : "connecting to", Escape(Options.Endpoint).c_str(),
             Options.Insecure ? "insecure" : "CURVE", Forward.Size(), Deliver.Size());
    if (Options.Bind && !Options.Insecure && !Rules.Binds())
        Log.Line(nullptr,
                 "warning: no line of %s binds a key to names, so every listed key may "
                 "deliver every name (write 'KEY NAME...' to bind them)",
                 Escape(Options.AllowFile).c_str());
    if (Options.Bind && !Options.Insecure && !Options.Delivers.empty() && Options.Destinations.empty())
        Log.Line(nullptr,
                 "warning: no line of %s lists destinations, so every listed key may deliver into "
                 "every --deliver destination (write 'KEY deliver=DEST...' to bind them)",
                 Escape(Options.AllowFile).c_str());
    return true;
}

Peer *Relay::FindPeer(const std::string &Rid) {
    auto It = Peers.find(Rid);
    return It == Peers.end() ? nullptr : &It->second;
}

void Relay::Unregister(Peer &P, const char *Why) {
    if (P.Registered)
        Log.Line("gone", "relay %s%s%s gone: %s", Hex(P.RelayId).c_str(), P.Address.empty() ? "" : " at ",
                 Escape(P.Address).c_str(), Why);
    P.Registered = false;
    P.Names.clear();
}

// Forgets a peer of the binding side and what it held here; its streams
// stay (without it) so that a reconnect goes on where it stopped.
void Relay::ReleasePeer(const std::string &Rid, const char *Why) {
    auto It = Peers.find(Rid);
    if (It == Peers.end())
        return;
    Unregister(It->second, Why);
    Deliver.PeerGone(Rid);
    Peers.erase(It);
    TrimDue = true;
}

void Relay::LosePeer(const std::string &Rid, const char *Why) {
    if (Options.Bind)
        ReleasePeer(Rid, Why);
    else
        Unregister(Peers[Rid], Why);
}

void Relay::Refused(Clock::time_point Now) {
    ++Count.PeersRefused;
    RefusalTold = true;
    if (Accepted)
        RefusedSince = Now;
    Accepted = false;
}

void Relay::CloseConnection(int Fd) {
    // libzmq has no call to close one connection of a ROUTER; shutting the
    // socket down makes its I/O thread see the end of the stream and drop
    // the connection with all it held, as a peer that went away would.
    if (Fd >= 0)
        ::shutdown(Fd, SHUT_RDWR);
}

SendResult Relay::Send(const std::string &Rid, const std::vector<const std::string *> &Parts) {
    void *S = Socket->handle();
    if (Options.Bind) {
        if (zmq_send(S, Rid.data(), Rid.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) {
            if (zmq_errno() == EAGAIN) {
                Blocked = true;
                return SendResult::Blocked;
            }
            return SendResult::Gone; // EHOSTUNREACH: that connection is closed
        }
    }
    for (std::size_t I = 0; I < Parts.size(); ++I) {
        const int Flags = ZMQ_DONTWAIT | (I + 1 < Parts.size() ? ZMQ_SNDMORE : 0);
        if (zmq_send(S, Parts[I]->data(), Parts[I]->size(), Flags) < 0) {
            // Only the first part can be refused: once it is queued, ZeroMQ
            // takes the rest of the message.
            if (zmq_errno() == EAGAIN) {
                Blocked = true;
                return SendResult::Blocked;
            }
            return SendResult::Gone;
        }
    }
    return SendResult::Sent;
}

void Relay::SendHello(const std::string &Rid) {
    const std::vector<std::string> Names = Deliver.Names();
    const std::string Control = HelloControl(RelayId, Names.size());
    std::vector<const std::string *> Parts{&Control};
    for (const std::string &N : Names)
        Parts.push_back(&N);
    if (Send(Rid, Parts) == SendResult::Sent && !Options.Bind)
        HelloDue = false;
}

void Relay::SendRefuse(const std::string &Rid, RefuseReason Reason, const std::string &Name) {
    const std::string Control = RefuseControl(Reason);
    std::vector<const std::string *> Parts{&Control};
    if (!Name.empty())
        Parts.push_back(&Name);
    Send(Rid, Parts);
}

bool Relay::ReceiveMessage(Received &R) {
    R = Received();
    bool First = true;
    std::size_t Kept = 0;
    for (;;) {
        zmq::message_t Part;
        if (zmq_msg_recv(Part.handle(), Socket->handle(), ZMQ_DONTWAIT) < 0)
            return !First; // EAGAIN before the first part: nothing waiting
        // The routing id part a ROUTER makes up carries no metadata; the
        // peer's own parts do.
        const bool Own = !(First && Options.Bind);
        if (Own && R.Fd < 0) {
            const char *A = zmq_msg_gets(Part.handle(), "Peer-Address");
            if (A != nullptr)
                R.Address = A;
            // The key the ZAP handler let in (empty without CURVE).
            const char *U = zmq_msg_gets(Part.handle(), "User-Id");
            R.Key = U != nullptr ? U : "";
            R.Fd = zmq_msg_get(Part.handle(), ZMQ_SRCFD);
        }
        if (!Own) {
            R.Rid.assign(static_cast<const char *>(Part.data()), Part.size());
        } else {
            ++R.PartCount;
            R.Bytes += Part.size();
            if (!R.TooLarge && R.M.size() < kMaxParts && Kept + Part.size() <= kMaxMessageBytes) {
                Kept += Part.size();
                R.M.emplace_back(static_cast<const char *>(Part.data()), Part.size());
            } else if (!R.TooLarge) {
                // Read to the end of the message, keep none of it.
                R.TooLarge = true;
                Parts().swap(R.M);
            }
        }
        First = false;
        if (!Part.more())
            return true;
    }
}

void Relay::OnTooLarge(const Received &R, Clock::time_point Now) {
    ++Count.Malformed;
    ++Count.PeersDropped;
    // A peer that sends what no relay sends is not one: its connection is
    // closed and (with CURVE) its key refused for a while, so it cannot
    // make the relay hold such a message again at once.
    // On the binding side only a descriptor still open: the message may
    // have been read after its connection closed, and the number reused.
    if (!Options.Bind || Links.Knows(R.Fd))
        CloseConnection(R.Fd);
    if (Options.Bind && !R.Key.empty())
        Links.Ban(R.Key, Now);
    Log.Line("dropped",
             "dropped the peer at %s%s%s: a message of %zu part(s) and %zu bytes, beyond the "
             "protocol's %zu parts and %zu bytes%s",
             Escape(R.Address).c_str(), R.Key.empty() ? "" : " with key ", R.Key.c_str(), R.PartCount,
             R.Bytes, kMaxParts, kMaxMessageBytes,
             Options.Bind && !R.Key.empty() ? "; its key is refused for 60 s" : "");
    if (Options.Bind)
        ReleasePeer(R.Rid, "dropped");
    TrimDue = true;
}

bool Relay::ReadSocket(Clock::time_point Now) {
    Received R;
    for (int I = 0; I < kMaxMessagesPerTurn; ++I) {
        if (!ReceiveMessage(R))
            return true;
        if (Options.Bind && R.Fd >= 0)
            Links.Heard(R.Fd, R.Key, Now);
        if (R.TooLarge) {
            OnTooLarge(R, Now);
            continue;
        }
        OnMessage(R, Now);
    }
    return false;
}

void Relay::WatchUnfinished(Clock::time_point Now, bool Drained) {
    // Best right after the socket was read to its end: a whole message
    // still waiting in libzmq counts against its connection until read. A
    // turn that stopped reading early leaves the look to the next one
    // (reading more here would take more than the turn's writes can place),
    // but not for long, or a flood on one connection would hide another's
    // unfinished message: a connection whose whole messages wait is read
    // in turn with the others, and heard before the second look.
    if (!Options.Bind || Links.Count() == 0 || Now < NextWatch ||
        (!Drained && Now < NextWatch + kWatchEvery * 5))
        return;
    for (int Fd : Links.Unfinished(kMaxUnfinishedBytes)) {
        ++Count.PeersDropped;
        const std::string Key = Links.KeyOf(Fd);
        if (!Key.empty())
            Links.Ban(Key, Now);
        Log.Line("unfinished",
                 "closed a connection%s%s that sent more than %zu bytes of one message without "
                 "ending it%s",
                 Key.empty() ? "" : " with key ", Key.c_str(), kMaxUnfinishedBytes,
                 Key.empty() ? "" : "; its key is refused for 60 s");
        CloseConnection(Fd);
        TrimDue = true;
    }
    NextWatch = Now + (Links.Suspect() ? kSuspectWatchEvery : kWatchEvery);
}

int Relay::WatchPoll(Clock::time_point Now) const {
    if (!Options.Bind || Links.Count() == 0)
        return kIdlePollMs;
    if (Now >= NextWatch)
        return 0;
    const auto Left = std::chrono::duration_cast<milliseconds>(NextWatch - Now).count() + 1;
    return static_cast<int>(std::min<long long>(Left, kIdlePollMs));
}

void Relay::OnMessage(const Received &R, Clock::time_point Now) {
    MsgType Type;
    std::string Why;
    if (!ParseType(R.M, Type, Why))
        return Malformed(Why);
    if (Peer *P = FindPeer(R.Rid))
        P->LastHeard = Now;
    switch (Type) {
    case MsgType::Hello: {
        Hello H;
        if (!ParseHello(R.M, H, Why))
            return Malformed(Why);
        return OnHello(R, H, Now);
    }
    case MsgType::Frames: {
        Frames F;
        if (!ParseFrames(R.M, F, Why))
            return Malformed(Why);
        return OnFrames(R, F, Now);
    }
    case MsgType::Ack:
    case MsgType::Resend: {
        Ack A;
        if (!ParseAck(R.M, A, Why))
            return Malformed(Why);
        if (!Forward.OnAck(R.Rid, A, Type == MsgType::Resend, Now, Why))
            Malformed(Why);
        return;
    }
    case MsgType::Refuse: {
        Refuse F;
        if (!ParseRefuse(R.M, F, Why))
            return Malformed(Why);
        return OnRefuse(R.Rid, F);
    }
    }
}

void Relay::OnHello(const Received &R, const Hello &H, Clock::time_point Now) {
    const std::string &Rid = R.Rid;
    if (!Options.Bind) {
        Peer &P = Peers[""];
        const bool Changed = !P.Registered || P.Names != H.Names || P.RelayId != H.RelayId;
        if (Changed) {
            P.Registered = true;
            P.RelayId = H.RelayId;
            P.Names = H.Names;
            P.Address = Options.Endpoint;
            P.Fd = R.Fd;
            Log.Line("connected", "relay %s at %s connected; it delivers %zu name(s)", Hex(H.RelayId).c_str(),
                     Escape(Options.Endpoint).c_str(), H.Names.size());
            Forward.Route(Peers, Now);
        }
        P.LastHeard = Now;
        return;
    }
    if (Peers.size() >= kMaxPeers && FindPeer(Rid) == nullptr) {
        ++Count.PeersRefused;
        return SendRefuse(Rid, RefuseReason::UnknownPeer, "");
    }
    // The same relay over a new connection (the same id, authenticated with
    // the same key) replaces its old entry.
    for (const std::string &Old : SameRelayElsewhere(Peers, Rid, H.RelayId, R.Key))
        ReleasePeer(Old, "replaced by its new connection");

    Peer &P = Peers[Rid];
    // A first HELLO on this connection, or other names: the announcement is
    // new (an owner's claim on a name counts only then).
    const bool Changed = !P.Registered || P.Announced != H.Names || P.RelayId != H.RelayId;
    P.Rid = Rid;
    P.Key = R.Key;
    P.RelayId = H.RelayId;
    P.Announced = H.Names;
    P.LastHeard = Now;
    P.Address = R.Address;
    P.Fd = R.Fd;
    const std::string Who =
        "relay " + Hex(H.RelayId) + " at " + Escape(R.Address) + (R.Key.empty() ? "" : " with key " + R.Key);

    std::vector<std::string> Names;
    std::set<std::string> Refused;
    bool RoutesChanged = false;
    for (const std::string &Name : H.Names) {
        const NameVerdict V = JudgeName(Peers, Rules, Rid, R.Key, Name, Changed);
        if (V.What == NameVerdict::NotBound) {
            Refused.insert(Name);
            if (!P.Refused.count(Name)) {
                ++Count.NamesRefused;
                Log.Line("name refused", "refused %s from %s: its key is not bound to that name in %s",
                         Escape(Name).c_str(), Who.c_str(), Escape(Options.AllowFile).c_str());
            }
            SendRefuse(Rid, RefuseReason::NotBound, Name);
            continue;
        }
        // A relay that went away without a word holds its names until it
        // has been silent long enough; a probe finds a closed connection at
        // once (the ROUTER refuses to route to it).
        if (V.What != NameVerdict::Deliver) {
            const std::string &Holder = V.Holder;
            Peer &Other = Peers[Holder];
            const std::string Probe = HelloControl(RelayId, 0);
            if (V.What == NameVerdict::TakeBack) {
                Other.Names.erase(std::find(Other.Names.begin(), Other.Names.end(), Name));
                Log.Line("name taken back", "%s takes %s back from relay %s at %s", Who.c_str(),
                         Escape(Name).c_str(), Hex(Other.RelayId).c_str(), Escape(Other.Address).c_str());
                SendRefuse(Holder, RefuseReason::NameTaken, Name);
                RoutesChanged = true;
            } else if (Send(Holder, {&Probe}) == SendResult::Gone) {
                ReleasePeer(Holder, "its connection closed");
                RoutesChanged = true;
            } else {
                Refused.insert(Name);
                if (!P.Refused.count(Name)) {
                    ++Count.PeersRefused;
                    Log.Line("name taken", "refused %s: it announces %s, which relay %s delivers",
                             Who.c_str(), Escape(Name).c_str(), Hex(Other.RelayId).c_str());
                }
                SendRefuse(Rid, RefuseReason::NameTaken, Name);
                continue;
            }
        }
        Names.push_back(Name);
    }
    Peer &Q = Peers[Rid]; // ReleasePeer above may have moved nothing, but look again
    const bool NamesChanged = !Q.Registered || Q.Names != Names;
    Q.Names = Names;
    Q.Refused = Refused;
    Q.Registered = true;
    if (NamesChanged) {
        Log.Line("connected", "%s connected; it delivers %zu name(s)", Who.c_str(), Names.size());
        RoutesChanged = true;
    }
    if (RoutesChanged)
        Forward.Route(Peers, Now);
    SendHello(Rid);
}

void Relay::OnFrames(const Received &R, const Frames &F, Clock::time_point Now) {
    Peer *P = FindPeer(Options.Bind ? R.Rid : std::string());
    if (Options.Bind && (P == nullptr || !P->Registered)) {
        Count.Refused += F.Count;
        Log.Line("unknown peer", "refused %" PRIu32 " frame(s) from a relay that has not announced itself",
                 F.Count);
        return SendRefuse(R.Rid, RefuseReason::UnknownPeer, "");
    }
    std::string Why;
    switch (Deliver.OnFrames(R.Key, R.Rid, *P, F, Now, Why)) {
    case Deliverer::Intake::Handled:
        return;
    case Deliverer::Intake::NotDelivered:
        return SendRefuse(R.Rid, RefuseReason::NotDelivered, F.Name);
    case Deliverer::Intake::NotListed:
        return SendRefuse(R.Rid, RefuseReason::NotBound, F.Name);
    case Deliverer::Intake::Malformed:
        return Malformed(Why);
    }
}

void Relay::OnRefuse(const std::string &Rid, const Refuse &R) {
    const Clock::time_point Now = Clock::now();
    switch (R.Reason) {
    case RefuseReason::UnknownPeer:
        if (!Options.Bind) {
            // The binding side lost track of us (it restarted, or timed us
            // out): announce again; the window is resent once it answers.
            Peer &P = Peers[""];
            if (P.Registered)
                Unregister(P, "it does not know this relay");
            Forward.Route(Peers, Now);
            HelloDue = true;
        }
        return;
    case RefuseReason::NotDelivered:
        Log.Line("peer refused", "the peer refused frames for %s: it does not deliver that name",
                 Escape(R.Name).c_str());
        return;
    case RefuseReason::NameTaken:
        Log.Line("peer refused", "refused by the peer: %s is delivered there by another relay",
                 Escape(R.Name).c_str());
        (void)Rid;
        return;
    case RefuseReason::NotBound:
        Log.Line("peer refused", "refused by the peer: this relay's key is not bound to %s there",
                 Escape(R.Name).c_str());
        return;
    }
}

std::string PeerAddressOf(int Fd) {
    sockaddr_storage A;
    socklen_t Size = sizeof A;
    if (::getpeername(Fd, reinterpret_cast<sockaddr *>(&A), &Size) != 0)
        return "";
    char Text[INET6_ADDRSTRLEN] = "";
    if (A.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&A)->sin_addr, Text, sizeof Text);
    else if (A.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&A)->sin6_addr, Text, sizeof Text);
    return Text;
}

void Relay::OnAccepted(int Fd, Clock::time_point Now) {
    if (!Options.Bind)
        return;
    // Before any key is checked a connection costs a descriptor and a
    // handshake's work: bounded per address and in all, so that a flood of
    // connections that never authenticate cannot take the descriptors or
    // the I/O thread a listed peer needs.
    const std::string Address = PeerAddressOf(Fd);
    const Connections::Handshake H = Links.Accepted(Fd, Now, Address);
    if (H == Connections::Handshake::Ok)
        return;
    ++Count.HandshakesDropped;
    Log.Line("handshake limit", "closed a connection from %s at once: %s",
             Address.empty() ? "an unknown address" : Escape(Address).c_str(),
             H == Connections::Handshake::AddressFull
                 ? "that address has 64 connections in their handshake already"
                 : "512 connections are in their handshake already");
    CloseConnection(Fd);
}

void Relay::ReadMonitor() {
    // Many at a time: a flood of connections makes many events, and each
    // must be seen to bound what it holds.
    for (int I = 0; I < 1024; ++I) {
        zmq::message_t Event, Address;
        if (zmq_msg_recv(Event.handle(), Monitor->handle(), ZMQ_DONTWAIT) < 0)
            return;
        if (!Event.more() || zmq_msg_recv(Address.handle(), Monitor->handle(), 0) < 0)
            return;
        if (Event.size() < 6)
            continue;
        uint16_t Id;
        uint32_t Value;
        std::memcpy(&Id, Event.data(), 2);
        std::memcpy(&Value, static_cast<const char *>(Event.data()) + 2, 4);
        const std::string Where =
            Escape(std::string(static_cast<const char *>(Address.data()), Address.size()));
        const Clock::time_point Now = Clock::now();
        // Handshake events carry no descriptor, so connections are counted:
        // a close after a failed handshake was reported as a refusal already.
        switch (Id) {
        case ZMQ_EVENT_ACCEPTED:
            OnAccepted(static_cast<int>(Value), Now);
            break;
        case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
            Log.Line("connection", "peer connected on %s", Where.c_str());
            if (!Options.Bind) {
                Handshaken = true;
                RefusalTold = false;
                Accepted = true;
                HelloDue = true;
            }
            break;
        case ZMQ_EVENT_DISCONNECTED:
            if (Options.Bind) {
                const std::string From = Links.AddressOf(static_cast<int>(Value));
                const bool WasPeer = Links.Closed(static_cast<int>(Value));
                // A handshake failure is told with the address of the
                // connection it closed (the event itself names only the
                // bound endpoint): failures and closes come in order.
                if (!WasPeer && !HandshakeFailures.empty()) {
                    Log.Line("handshake",
                             "refused a connection from %s: the handshake failed (error 0x%x; a peer with "
                             "the wrong server key, or not speaking CURVE)",
                             From.empty() ? "an unknown address" : Escape(From).c_str(),
                             HandshakeFailures.front());
                    HandshakeFailures.pop_front();
                }
                std::vector<std::string> Gone;
                for (auto &[Rid, P] : Peers)
                    if (P.Fd == static_cast<int>(Value))
                        Gone.push_back(Rid);
                for (const std::string &Rid : Gone)
                    ReleasePeer(Rid, "disconnected");
                if (!Gone.empty())
                    Forward.Route(Peers, Now);
                // Only a connection that was a peer: one closed in or after a
                // failed handshake was reported (or counted) already.
                if (WasPeer)
                    Log.Line("connection", "peer disconnected on %s", Where.c_str());
                break;
            }
            if (Handshaken) {
                Log.Line("connection", "peer disconnected on %s", Where.c_str());
            } else if (!RefusalTold) {
                Refused(Now);
                Log.Line(nullptr,
                         "refused: the connection to %s closed during the handshake (wrong "
                         "--server-key, or this relay's key is not allowed there); giving up "
                         "unless accepted within %ld s",
                         Where.c_str(), static_cast<long>(kRefusedGiveUp.count()));
            }
            if (Handshaken) {
                NoPeerSince = Now;
                NextNoPeerLine = Now + kNoPeerTold;
            }
            Handshaken = false;
            Unregister(Peers[""], "disconnected");
            Forward.Route(Peers, Now);
            break;
        case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
        case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
        case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
            if (Options.Bind) {
                // Refused keys are reported by the ZAP handler, with the key.
                if (Id != ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) {
                    ++Count.PeersRefused;
                    if (HandshakeFailures.size() >= kMaxHandshakes)
                        HandshakeFailures.pop_front();
                    HandshakeFailures.push_back(static_cast<unsigned>(Value));
                }
            } else if (!RefusalTold) {
                Refused(Now);
                Log.Line(nullptr, "refused by %s: %s; giving up unless accepted within %ld s", Where.c_str(),
                         Id == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH ? "this relay's key is not allowed there"
                                                               : "the handshake failed (wrong --server-key?)",
                         static_cast<long>(kRefusedGiveUp.count()));
            }
            break;
        default:
            break;
        }
    }
}

void Relay::SendWindows(Clock::time_point Now) {
    const std::vector<std::string> Gone = Forward.Send(*this, Now);
    for (const std::string &Rid : Gone)
        LosePeer(Rid, "its connection closed");
    if (!Gone.empty())
        Forward.Route(Peers, Now);
}

void Relay::Tick(Clock::time_point Now) {
    if (!Options.Bind && Now >= NextHello) {
        NextHello = Now + kHelloEvery;
        // Also the keepalive: the binding side answers every HELLO.
        HelloDue = true;
    }
    if (!Options.Bind && HelloDue)
        SendHello("");
    if (!Options.Bind && !Handshaken && Accepted && Now >= NextNoPeerLine) {
        // Nothing answers at the address (or the link is cut): said after
        // a while, then now and then, rather than never.
        Log.Line(
            nullptr,
            "no peer at %s: nothing has answered there for %ld s (is the binding relay up, and "
            "the address right?); trying on",
            Escape(Options.Endpoint).c_str(),
            static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(Now - NoPeerSince).count()));
        NextNoPeerLine = Now + kNoPeerEvery;
    }
    if (!Options.Bind && !Accepted && Now - RefusedSince > kRefusedGiveUp) {
        Log.Line(nullptr, "giving up: refused by %s and not accepted for %ld s",
                 Escape(Options.Endpoint).c_str(), static_cast<long>(kRefusedGiveUp.count()));
        ExitCode = kwelsp_tool::kExitFailure;
        GivingUp = true;
    }
    bool Expired = false;
    std::vector<std::string> Silent;
    for (auto &[Rid, P] : Peers)
        if (Now - P.LastHeard > kPeerSilence && (P.Registered || Options.Bind))
            Silent.push_back(Rid);
    for (const std::string &Rid : Silent) {
        Expired = true;
        LosePeer(Rid, "silent for 10 s");
    }
    if (Options.Bind)
        for (int Fd : Links.Silent(Now)) {
            // Nothing whole for that long: either it says nothing at all,
            // or it is sending a message libzmq keeps unseen until its
            // end. Either way the connection goes, and what it held.
            ++Count.ConnectionsDropped;
            Log.Line("silent", "closed a connection that sent nothing whole for %ld s",
                     static_cast<long>(
                         std::chrono::duration_cast<std::chrono::seconds>(kConnectionSilence).count()));
            CloseConnection(Fd);
        }
    if (Expired)
        Forward.Route(Peers, Now);
    bool AnyPeer = false;
    for (auto &[Rid, P] : Peers)
        AnyPeer = AnyPeer || P.Registered;
    Forward.Tick(Now, AnyPeer);
    if (Now >= NextSweep) {
        NextSweep = Now + kStatsEvery;
        Deliver.Sweep(Now);
        Forward.Sweep();
        if (TrimDue) {
            // A peer's messages and connection buffers were let go; give
            // the pages back, so the memory a peer made the relay take does
            // not stay after it.
            TrimDue = false;
            ::malloc_trim(0);
        }
    }
    Log.Flush(Now);
    if ((Stats.IsOpen() || Metrics.IsOpen()) && Now >= NextStats) {
        NextStats = Now + kStatsEvery;
        WriteStats(false);
    }
}

Gauges Relay::Measure() const {
    Gauges G;
    for (auto &[Rid, P] : Peers)
        G.Peers += P.Registered ? 1 : 0;
    Forward.AddGauges(G);
    Deliver.AddGauges(G);
    G.Accepted = Accepted;
    return G;
}

void Relay::WriteStats(bool Final) {
    const Gauges G = Measure();
    Count.LogSuppressed = Log.Suppressed();
    std::vector<NameFigures> Names;
    Forward.AddNames(Peers, Options.ServerKey, Names);
    Deliver.AddNames(Names);
    if (Stats.IsOpen())
        Stats.Write(StatsLine(Count, G, Final, Names));
    std::string Why;
    if (Metrics.IsOpen() && !Metrics.Write(MetricsText(Names), Why))
        Log.Line("metrics", "%s", Escape(Why).c_str());
}

void Relay::Loop() {
    // The fixed slots first; the FIFOs' descriptors follow them.
    enum Slot { kSocketSlot = 0, kMonitorSlot = 1, kZapSlot = 2 };
    std::vector<zmq_pollitem_t> Items;
    std::vector<PollFd> Fds;
    while (!Stopping()) {
        Clock::time_point Now = Clock::now();
        Tick(Now);
        if (Stopping())
            break;

        Items.clear();
        Items.push_back(
            {Socket->handle(), 0, static_cast<short>(ZMQ_POLLIN | (Blocked ? ZMQ_POLLOUT : 0)), 0});
        Items.push_back({Monitor->handle(), 0, ZMQ_POLLIN, 0});
        if (Zap.IsOpen())
            Items.push_back(Zap.PollItem());
        Fds.clear();
        int Timeout = std::min({Forward.Poll(Fds, Blocked), Deliver.Poll(Fds), WatchPoll(Now)});
        for (const PollFd &F : Fds)
            Items.push_back({nullptr, F.Fd, static_cast<short>(F.Out ? ZMQ_POLLOUT : ZMQ_POLLIN), 0});
        if (Blocked)
            Timeout = std::min(Timeout, kBlockedPollMs);
        Blocked = false;

        if (zmq_poll(Items.data(), static_cast<int>(Items.size()), Timeout) < 0) {
            if (zmq_errno() == EINTR)
                continue;
            Log.Line(nullptr, "zmq_poll: %s", zmq_strerror(zmq_errno()));
            ExitCode = kwelsp_tool::kExitFailure;
            return;
        }
        Now = Clock::now();
        if (Items[kMonitorSlot].revents & ZMQ_POLLIN)
            ReadMonitor();
        if (Zap.IsOpen() && (Items[kZapSlot].revents & ZMQ_POLLIN))
            Zap.Read();
        bool Drained = true;
        if (Items[kSocketSlot].revents & ZMQ_POLLIN)
            Drained = ReadSocket(Now);
        WatchUnfinished(Now, Drained);
        Deliver.Write(Now);
        Deliver.SendAcks(*this, Now);
        // Every turn, not only on POLLIN: frames read earlier may wait in a
        // stand-in's buffer for room an acknowledgement just made.
        Forward.Read(Now);
        SendWindows(Now);
    }
}

void Relay::Shutdown() {
    if (Stats.IsOpen() || Metrics.IsOpen()) {
        WriteStats(true);
        Stats.Close();
    }
    const Gauges G = Measure();
    Forward.Close(); // removes the stand-in FIFOs this relay made
    Deliver.Close();
    if (G.Held + G.Queued > 0)
        Log.Line(nullptr,
                 "stopping with %zu frame(s) not acknowledged by the peer and %zu not yet "
                 "written here",
                 G.Held, G.Queued);
    Log.Line(nullptr, "stopped");
    Monitor.reset();
    if (Socket)
        zmq_socket_monitor(Socket->handle(), nullptr, 0);
    Socket.reset();
    Zap.Close();
}

// The soft descriptor limit raised to the hard one: each stand-in,
// destination and connection takes a descriptor, and the soft limit's
// usual 1024 is what a flood of connections (or a few thousand names)
// reaches first. Not fatal where it cannot be raised.
void RaiseDescriptorLimit() {
    struct rlimit L;
    if (::getrlimit(RLIMIT_NOFILE, &L) == 0 && L.rlim_cur < L.rlim_max) {
        L.rlim_cur = L.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &L);
    }
}

int Relay::Run() {
    // zmq_poll is the loop's one wait: a stop signal interrupts it.
    kwelsp_tool::InstallStopSignals(kwelsp_tool::StopStyle::Interrupts);
    RaiseDescriptorLimit();
    if (!Setup())
        return kwelsp_tool::kExitFailure;
    Loop();
    Shutdown();
    return ExitCode;
}

} // namespace

bool EndpointIsLoopback(const std::string &Endpoint) {
    return IsLoopback(Endpoint);
}

int RunRelay(Config &C) {
    Relay R(C);
    return R.Run();
}

} // namespace kwelsp_relay
