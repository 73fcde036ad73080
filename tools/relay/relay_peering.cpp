// relay_peering.cpp - the peers as the loop meets them: their messages
// (HELLO, FRAMES, ACK, REFUSE) handed on to the part each concerns, the
// monitor's connection events, keepalives, expiries and the limits on
// connections.
#include "relay_peering.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "kwelsp_tool.h"

namespace kwelsp_relay {

namespace {

using std::chrono::milliseconds;

constexpr auto kHelloEvery = milliseconds(1000); // keepalive from the connecting side
// A peer this quiet is gone. Generous: a closed connection is found at once
// anyway (the monitor, a refused send), and a loaded machine may hold up a
// keepalive for seconds.
constexpr auto kPeerSilence = milliseconds(10000);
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

} // namespace

Peering::Peering(Config &C, Counters &N, RelayLog &L, Forwarder &F, Deliverer &D, Sender &S)
    : Options(C), Count(N), Log(L), Forward(F), Deliver(D), Out(S) {}

void Peering::Start(uint64_t Id, Clock::time_point Now) {
    RelayId = Id;
    Rules = NameRules(Options.Allowed);
    if (!Options.Bind)
        Peers[""].Rid = "";
    NextHello = NoPeerSince = Now;
    NextNoPeerLine = Now + kNoPeerTold;
}

bool Peering::AnyPeer() const {
    bool Any = false;
    for (auto &[Rid, P] : Peers)
        Any = Any || P.Registered;
    return Any;
}

void Peering::AddGauges(Gauges &G) const {
    for (auto &[Rid, P] : Peers)
        G.Peers += P.Registered ? 1 : 0;
    G.Accepted = Accepted;
}

void Peering::OnReceived(const Received &R, Clock::time_point Now) {
    if (Options.Bind && R.Fd >= 0)
        Links.Heard(R.Fd, R.Key, Now);
    if (R.TooLarge)
        OnTooLarge(R, Now);
    else
        OnMessage(R, Now);
}

void Peering::Tick(Clock::time_point Now) {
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
            Escape(Options.Address).c_str(),
            static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(Now - NoPeerSince).count()));
        NextNoPeerLine = Now + kNoPeerEvery;
    }
    if (!Options.Bind && Handshaken && !NoAnswerTold && Now - HandshakeAt >= kNoPeerTold) {
        auto It = Peers.find("");
        if (It != Peers.end() && !It->second.Registered) {
            // Connected, and no HELLO has come back: a relay of another
            // protocol version refuses every message of this one (and says
            // so in its own log), or one that cannot take another peer.
            NoAnswerTold = true;
            Log.Line(nullptr,
                     "the relay at %s has not answered this relay's HELLO in the %ld s since the connection "
                     "came up: it may speak another protocol version than this relay's %d (see its log), "
                     "or hold as many peers as it takes; trying on",
                     Escape(Options.Address).c_str(),
                     static_cast<long>(
                         std::chrono::duration_cast<std::chrono::seconds>(Now - HandshakeAt).count()),
                     kWireVersion);
        }
    }
    if (!Options.Bind && !Accepted && Now - RefusedSince > kRefusedGiveUp) {
        Log.Line(nullptr, "giving up: refused by %s and not accepted for %ld s",
                 Escape(Options.Address).c_str(), static_cast<long>(kRefusedGiveUp.count()));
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
}

void Peering::Malformed(const Received &R, const std::string &Why) {
    ++Count.Malformed;
    Log.Line("malformed", "refused a malformed message from the peer at %s%s%s: %s",
             R.Address.empty() ? "an unknown address" : Escape(R.Address).c_str(),
             R.Key.empty() ? "" : " with key ", Escape(R.Key).c_str(), Why.c_str());
}

void Peering::OnOtherVersion(const Received &R, int Version) {
    ++Count.Malformed;
    ++Count.PeersRefused;
    Log.Line("version",
             "refused the relay at %s%s%s: it speaks protocol version %d, this relay speaks %d (run the "
             "same version of kwelsp relay on both sides)",
             R.Address.empty() ? "an unknown address" : Escape(R.Address).c_str(),
             R.Key.empty() ? "" : " with key ", Escape(R.Key).c_str(), Version, kWireVersion);
    // The binding side answers a HELLO of any version with one of its own,
    // so the other relay, which checks the version first too, says on its
    // side which version it met. Without names: a peer that keeps sending
    // such HELLOs gets 20 bytes back for each, not this relay's names. The
    // connecting side answers nothing: two relays of different versions
    // never keep answering each other.
    if (Options.Bind && R.M[0].size() >= 2 &&
        static_cast<uint8_t>(R.M[0][1]) == static_cast<uint8_t>(MsgType::Hello)) {
        const std::string Control = HelloControl(RelayId, 0), NoNames;
        Send(R.Rid, {&Control, &NoNames});
    }
}

Peer *Peering::FindPeer(const std::string &Rid) {
    auto It = Peers.find(Rid);
    return It == Peers.end() ? nullptr : &It->second;
}

void Peering::Unregister(Peer &P, const char *Why) {
    if (P.Registered)
        Log.Line("gone", "relay %s%s%s gone: %s", Hex(P.RelayId).c_str(), P.Address.empty() ? "" : " at ",
                 Escape(P.Address).c_str(), Why);
    P.Registered = false;
    P.Names.clear();
}

// Forgets a peer of the binding side and what it held here; its streams
// stay (without it) so that a reconnect goes on where it stopped.
void Peering::ReleasePeer(const std::string &Rid, const char *Why) {
    auto It = Peers.find(Rid);
    if (It == Peers.end())
        return;
    Unregister(It->second, Why);
    Deliver.PeerGone(Rid);
    Peers.erase(It);
    TrimDue = true;
}

void Peering::LosePeer(const std::string &Rid, const char *Why) {
    if (Options.Bind)
        ReleasePeer(Rid, Why);
    else
        Unregister(Peers[Rid], Why);
}

void Peering::Refused(Clock::time_point Now) {
    ++Count.PeersRefused;
    RefusalTold = true;
    if (Accepted)
        RefusedSince = Now;
    Accepted = false;
}

void Peering::CloseConnection(int Fd) {
    // libzmq has no call to close one connection of a ROUTER; shutting the
    // socket down makes its I/O thread see the end of the stream and drop
    // the connection with all it held, as a peer that went away would.
    if (Fd >= 0)
        ::shutdown(Fd, SHUT_RDWR);
}

void Peering::SendHello(const std::string &Rid) {
    const std::vector<std::string> Names = Deliver.Names();
    const std::string Control = HelloControl(RelayId, Names.size());
    const std::string Packed = HelloNames(Names);
    if (Send(Rid, {&Control, &Packed}) == SendResult::Sent && !Options.Bind)
        HelloDue = false;
}

void Peering::SendRefuse(const std::string &Rid, RefuseReason Reason, const std::string &Name) {
    const std::string Control = RefuseControl(Reason);
    std::vector<const std::string *> Parts{&Control};
    if (!Name.empty())
        Parts.push_back(&Name);
    Send(Rid, Parts);
}

void Peering::OnTooLarge(const Received &R, Clock::time_point Now) {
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

void Peering::WatchUnfinished(Clock::time_point Now, bool Drained) {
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

int Peering::WatchPoll(Clock::time_point Now) const {
    if (!Options.Bind || Links.Count() == 0)
        return kIdlePollMs;
    if (Now >= NextWatch)
        return 0;
    const auto Left = std::chrono::duration_cast<milliseconds>(NextWatch - Now).count() + 1;
    return static_cast<int>(std::min<long long>(Left, kIdlePollMs));
}

void Peering::OnMessage(const Received &R, Clock::time_point Now) {
    MsgType Type;
    std::string Why;
    const int Version = VersionOf(R.M);
    if (Version >= 0 && Version != kWireVersion)
        return OnOtherVersion(R, Version);
    if (!ParseType(R.M, Type, Why))
        return Malformed(R, Why);
    if (Peer *P = FindPeer(R.Rid))
        P->LastHeard = Now;
    switch (Type) {
    case MsgType::Hello: {
        Hello H;
        if (!ParseHello(R.M, H, Why))
            return Malformed(R, Why);
        return OnHello(R, H, Now);
    }
    case MsgType::Frames: {
        Frames F;
        if (!ParseFrames(R.M, F, Why))
            return Malformed(R, Why);
        return OnFrames(R, F, Now);
    }
    case MsgType::Ack:
    case MsgType::Resend: {
        Ack A;
        if (!ParseAck(R.M, A, Why))
            return Malformed(R, Why);
        if (!Forward.OnAck(R.Rid, A, Type == MsgType::Resend, Now, Why))
            Malformed(R, Why);
        return;
    }
    case MsgType::Refuse: {
        Refuse F;
        if (!ParseRefuse(R.M, F, Why))
            return Malformed(R, Why);
        return OnRefuse(R.Rid, F);
    }
    }
}

void Peering::OnHello(const Received &R, const Hello &H, Clock::time_point Now) {
    const std::string &Rid = R.Rid;
    if (!Options.Bind) {
        Peer &P = Peers[""];
        const bool Changed = !P.Registered || P.Names != H.Names || P.RelayId != H.RelayId;
        if (Changed) {
            P.Registered = true;
            P.RelayId = H.RelayId;
            P.Names = H.Names;
            P.Address = Options.Address;
            P.Fd = R.Fd;
            Log.Line("connected", "relay %s at %s connected; it delivers %zu name(s)", Hex(H.RelayId).c_str(),
                     Escape(Options.Address).c_str(), H.Names.size());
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
            const std::string Probe = HelloControl(RelayId, 0), NoNames;
            if (V.What == NameVerdict::TakeBack) {
                Other.Names.erase(std::find(Other.Names.begin(), Other.Names.end(), Name));
                Log.Line("name taken back", "%s takes %s back from relay %s at %s", Who.c_str(),
                         Escape(Name).c_str(), Hex(Other.RelayId).c_str(), Escape(Other.Address).c_str());
                SendRefuse(Holder, RefuseReason::NameTaken, Name);
                RoutesChanged = true;
            } else if (Send(Holder, {&Probe, &NoNames}) == SendResult::Gone) {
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

void Peering::OnFrames(const Received &R, const Frames &F, Clock::time_point Now) {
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
        return Malformed(R, Why);
    }
}

void Peering::OnRefuse(const std::string &Rid, const Refuse &R) {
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

namespace {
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
} // namespace

void Peering::OnAccepted(int Fd, Clock::time_point Now) {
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

void Peering::ReadMonitor(zmq::socket_t &Monitor) {
    // Many at a time: a flood of connections makes many events, and each
    // must be seen to bound what it holds.
    for (int I = 0; I < 1024; ++I) {
        zmq::message_t Event, Address;
        if (zmq_msg_recv(Event.handle(), Monitor.handle(), ZMQ_DONTWAIT) < 0)
            return;
        if (!Event.more() || zmq_msg_recv(Address.handle(), Monitor.handle(), 0) < 0)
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
                HandshakeAt = Now;
                NoAnswerTold = false;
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

void Peering::SendWindows(Clock::time_point Now) {
    const std::vector<std::string> Gone = Forward.Send(Out, Now);
    for (const std::string &Rid : Gone)
        LosePeer(Rid, "its connection closed");
    if (!Gone.empty())
        Forward.Route(Peers, Now);
}

} // namespace kwelsp_relay
