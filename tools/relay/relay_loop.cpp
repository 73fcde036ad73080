// relay_loop.cpp - the relay: one zmq_poll loop over the ZeroMQ socket, its
// monitor, the ZAP handler, the stand-in FIFOs and the destination FIFOs.
//
// Sending side, per forwarded name (a stream with a random 64-bit id):
// frames read from the stand-in get consecutive sequence numbers and stay
// in a window until the peer acknowledges them. A full window stops the
// reading, so local senders find the pipe full. After a reconnect, a new
// route, a RESEND or two seconds without any acknowledgement, sending starts
// again at the oldest unacknowledged frame.
//
// Receiving side, per stream: frames are taken in sequence order only, queued
// for their destination, written whole, and only then acknowledged. A frame
// below the next expected sequence is a duplicate and dropped; one above it
// means frames were lost on the way, and the peer is asked to resend. A
// receiver that restarted knows nothing of a stream and starts at the oldest
// unacknowledged sequence the frame carries.
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>

#include <zmq.hpp>

#include "kwelsp_tool.h"
#include "relay.h"
#include "relay_fifo.h"
#include "relay_keys.h"
#include "relay_wire.h"

namespace kwelsp_relay {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kHelloEvery = milliseconds(1000);  // keepalive from the connecting side
// A peer this quiet is gone. Generous: a closed connection is found at once
// anyway (the monitor, a refused send), and a loaded machine may hold up a
// keepalive for seconds.
constexpr auto kPeerSilence = milliseconds(10000);
constexpr auto kAckTimeout = milliseconds(2000);  // then the window is sent again
constexpr auto kStatsEvery = milliseconds(2000);
constexpr auto kRetryOpen = milliseconds(100);    // a destination without reader
constexpr auto kResendEvery = milliseconds(200);  // at most one RESEND per stream
constexpr auto kQueuedAckEvery = milliseconds(500);
constexpr auto kLogAgain = milliseconds(10000);   // the same line once per this
constexpr int kIdlePollMs = 100;
constexpr int kRoomPollMs = 1;  // a large frame waiting for room in a pipe
constexpr int kBlockedPollMs = 2;
constexpr std::size_t kMaxInbound = 4096;           // streams remembered
constexpr std::size_t kMaxQueuedBytes = 64u << 20;  // frames waiting for FIFOs
constexpr int kMaxMessagesPerTurn = 512;
// The most of one message from a peer the relay keeps: a full batch, its
// control part and a HELLO's names fit; anything larger is refused unread.
constexpr std::size_t kMaxMessageBytes =
    kMaxBatchBytes + kFramesControl + kMaxNames * (kMaxNameLength + 1);
constexpr const char *kZapEndpoint = "inproc://zeromq.zap.01";
constexpr const char *kMonitorEndpoint = "inproc://kwelsp-relay-monitor";

volatile sig_atomic_t StopSignal = 0;
void OnStop(int Signal) { StopSignal = Signal; }

struct Counters {
    uint64_t FramesOut = 0, BytesOut = 0, FramesIn = 0, BytesIn = 0, Resent = 0,
             Duplicates = 0, Refused = 0, Malformed = 0, Broken = 0, WindowFull = 0,
             PeersRefused = 0, DestinationWaits = 0;
};

struct Peer {
    std::string Rid; // ROUTER routing id; empty on the connecting side
    uint64_t RelayId = 0;
    std::vector<std::string> Names;
    bool Registered = false;
    bool RefusalLogged = false;
    Clock::time_point LastHeard;
    std::string Address;
    std::string Key; // the public key it authenticated with ("" without CURVE)
    bool Delivers(const std::string &Name) const {
        return std::find(Names.begin(), Names.end(), Name) != Names.end();
    }
};

struct Outbound {
    ForwardSpec Spec;
    StandIn Fifo;
    uint64_t Id = 0;
    std::deque<std::string> Window;
    uint64_t Base = 1;        // sequence of Window.front()
    uint64_t SendSeq = 1;     // next to send
    uint64_t HighestSent = 0;
    bool HasRoute = false;
    std::string RouteRid;
    bool Full = false;
    bool Failed = false;
    Clock::time_point LastProgress;
    uint64_t End() const { return Base + Window.size(); }
};

struct Inbound {
    uint64_t Id = 0;
    std::string Name;
    std::string Rid;
    uint64_t Accepted = 0; // next sequence taken into the queue
    uint64_t Written = 0;  // next sequence not yet written
    std::size_t Queued = 0;
    bool AckDue = false, WantResend = false;
    Clock::time_point LastResend, LastUsed, LastAck;
};

struct QueuedFrame {
    uint64_t Stream;
    uint64_t Seq;
    std::string Bytes;
};

struct Delivery {
    explicit Delivery(const std::string &Name) : Dest(Name) {}
    Destination Dest;
    std::deque<QueuedFrame> Queue;
    std::size_t Offset = 0;
    Destination::Result State = Destination::Result::Done;
    Clock::time_point RetryAt;
    std::string LoggedWait;
};

bool IsLoopback(const std::string &Endpoint) {
    const std::string Prefix = "tcp://";
    if (Endpoint.compare(0, Prefix.size(), Prefix) != 0)
        return false;
    const std::string Rest = Endpoint.substr(Prefix.size());
    const std::size_t Colon = Rest.rfind(':');
    if (Colon == std::string::npos)
        return false;
    const std::string Host = Rest.substr(0, Colon);
    if (Host == "localhost" || Host == "[::1]")
        return true;
    // 127.0.0.0/8 in dotted form only: four numbers, the first 127.
    unsigned A, B, C2, D;
    char Tail;
    return std::sscanf(Host.c_str(), "%u.%u.%u.%u%c", &A, &B, &C2, &D, &Tail) == 4 && A == 127 &&
           B < 256 && C2 < 256 && D < 256;
}

std::string Hex(uint64_t V) {
    char Buf[17];
    std::snprintf(Buf, sizeof Buf, "%016" PRIx64, V);
    return Buf;
}

uint64_t RandomId(std::mt19937_64 &Rng) {
    uint64_t V;
    do
        V = Rng();
    while (V == 0);
    return V;
}

class Relay {
public:
    explicit Relay(Config &C) : C_(C) {}
    int Run();

private:
    bool Setup();
    void Loop();
    void Shutdown();

    // Time-driven work: keepalives, expiries, timeouts, statistics.
    void Tick(Clock::time_point Now);
    void RecomputeRoutes(Clock::time_point Now);
    Peer *FindPeer(const std::string &Rid);
    void Unregister(Peer &P, const char *Why);

    // The socket.
    enum class SendResult { Sent, Blocked, Gone };
    SendResult Send(const std::string &Rid, const std::vector<const std::string *> &Parts);
    void ReadSocket(Clock::time_point Now);
    bool ReceiveMessage(std::string &Rid, Parts &M, bool &TooMany, std::string &Address);
    void OnMessage(const std::string &Rid, const Parts &M, const std::string &Address,
                   Clock::time_point Now);
    void OnHello(const std::string &Rid, const Hello &H, const std::string &Address,
                 Clock::time_point Now);
    void OnFrames(const std::string &Rid, const Frames &F, Clock::time_point Now);
    void OnAck(const std::string &Rid, const Ack &A, bool Resend, Clock::time_point Now);
    void OnRefuse(const std::string &Rid, const Refuse &R);
    void SendHello(const std::string &Rid);
    void SendRefuse(const std::string &Rid, RefuseReason Reason, const std::string &Name);
    void Malformed(const std::string &Why);

    // The monitor and the ZAP handler.
    void ReadMonitor();
    void ReadZap();

    // FIFOs.
    void ReadStandIns(Clock::time_point Now);
    void SendWindows(Clock::time_point Now);
    void WriteDeliveries(Clock::time_point Now);
    void SendAcks(Clock::time_point Now);

    void WriteStats(bool Final);
    void Log(const char *Format, ...) __attribute__((format(printf, 2, 3)));
    bool LogOnce(const std::string &Key, Clock::time_point Now);

    Config &C_;
    zmq::context_t Ctx_;
    std::unique_ptr<zmq::socket_t> Sock_, Monitor_, Zap_;
    std::mt19937_64 Rng_{std::random_device{}()};
    uint64_t RelayId_ = 0;
    Counters N_;
    std::vector<std::unique_ptr<Outbound>> Out_;
    std::map<std::string, std::unique_ptr<Delivery>> Deliveries_;
    std::map<uint64_t, Inbound> In_;
    std::map<std::string, Peer> Peers_;
    std::string UserId_; // of the message being handled
    std::size_t QueuedBytes_ = 0;
    bool Blocked_ = false;   // a send hit a full peer queue this turn
    bool HelloDue_ = false;  // connecting side: announce ourselves
    bool Handshaken_ = false; // connecting side: the connection is up
    bool HandshakeFailedLogged_ = false;
    std::size_t Up_ = 0, FailedHandshakes_ = 0; // binding side's connections
    Clock::time_point NextHello_, NextStats_;
    std::map<std::string, Clock::time_point> Logged_;
    std::FILE *Stats_ = nullptr;
    bool StatsOwned_ = false;
};

void Relay::Log(const char *Format, ...) {
    std::fputs("kwelsp relay: ", stderr);
    va_list Args;
    va_start(Args, Format);
    std::vfprintf(stderr, Format, Args);
    va_end(Args);
    std::fputc('\n', stderr);
}

bool Relay::LogOnce(const std::string &Key, Clock::time_point Now) {
    auto It = Logged_.find(Key);
    if (It != Logged_.end() && Now - It->second < kLogAgain)
        return false;
    if (Logged_.size() > 1024)
        Logged_.clear();
    Logged_[Key] = Now;
    return true;
}

void Relay::Malformed(const std::string &Why) {
    ++N_.Malformed;
    if (LogOnce("malformed " + Why, Clock::now()))
        Log("refused a malformed message from a peer: %s", Why.c_str());
}

bool Relay::Setup() {
    RelayId_ = RandomId(Rng_);
    try {
        if (!C_.Insecure && C_.Bind) {
            // The ZAP handler is bound before the socket, so no connection
            // is ever authenticated without it; with no handler at this
            // address libzmq would let every CURVE key in.
            Zap_ = std::make_unique<zmq::socket_t>(Ctx_, zmq::socket_type::rep);
            Zap_->set(zmq::sockopt::linger, 0);
            Zap_->bind(kZapEndpoint);
        }
        Sock_ = std::make_unique<zmq::socket_t>(
            Ctx_, C_.Bind ? zmq::socket_type::router : zmq::socket_type::dealer);
        zmq::socket_t &S = *Sock_;
        S.set(zmq::sockopt::linger, 0);
        S.set(zmq::sockopt::maxmsgsize, kMaxPartBytes);
        S.set(zmq::sockopt::heartbeat_ivl, 1000);
        S.set(zmq::sockopt::heartbeat_timeout, 3000);
        S.set(zmq::sockopt::heartbeat_ttl, 3000);
        S.set(zmq::sockopt::sndhwm, 4000);
        S.set(zmq::sockopt::rcvhwm, 4000);
        if (C_.Bind) {
            S.set(zmq::sockopt::router_mandatory, true);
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
        if (!C_.Insecure) {
            if (C_.Bind) {
                S.set(zmq::sockopt::curve_server, true);
                S.set(zmq::sockopt::curve_secretkey, C_.SecretKey);
                S.set(zmq::sockopt::zap_domain, "kwelsp-relay");
            } else {
                S.set(zmq::sockopt::curve_serverkey, C_.ServerKey);
                S.set(zmq::sockopt::curve_publickey, C_.PublicKey);
                S.set(zmq::sockopt::curve_secretkey, C_.SecretKey);
            }
        }
        Wipe(C_.SecretKey);
        if (zmq_socket_monitor(S.handle(), kMonitorEndpoint,
                               ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED |
                                   ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                                   ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                                   ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) != 0)
            throw zmq::error_t();
        Monitor_ = std::make_unique<zmq::socket_t>(Ctx_, zmq::socket_type::pair);
        Monitor_->set(zmq::sockopt::linger, 0);
        Monitor_->connect(kMonitorEndpoint);
        if (C_.Bind)
            S.bind(C_.Endpoint);
        else
            S.connect(C_.Endpoint);
    } catch (const zmq::error_t &E) {
        Wipe(C_.SecretKey);
        kwelsp_tool::Error("relay: %s %s: %s", C_.Bind ? "cannot bind" : "cannot connect to",
                           C_.Endpoint.c_str(), E.what());
        return false;
    }

    for (const std::string &Name : C_.Delivers)
        if (Deliveries_.find(Name) == Deliveries_.end())
            Deliveries_.emplace(Name, std::make_unique<Delivery>(Name));
    const Clock::time_point Now = Clock::now();
    for (const ForwardSpec &F : C_.Forwards) {
        auto O = std::make_unique<Outbound>();
        O->Spec = F;
        O->Id = RandomId(Rng_);
        O->LastProgress = Now;
        std::string Why;
        if (!O->Fifo.Open(F.Local, Why)) {
            kwelsp_tool::Error("relay: %s", Why.c_str());
            Out_.clear(); // removes the FIFOs made so far
            return false;
        }
        Out_.push_back(std::move(O));
    }
    if (!C_.StatsPath.empty()) {
        if (C_.StatsPath == "-") {
            Stats_ = kwelsp_tool::Results();
        } else {
            Stats_ = std::fopen(C_.StatsPath.c_str(), "a");
            if (Stats_ == nullptr) {
                kwelsp_tool::Error("relay: cannot open %s: %s", C_.StatsPath.c_str(),
                                   std::strerror(errno));
                Out_.clear();
                return false;
            }
            StatsOwned_ = true;
        }
    }
    if (!C_.Bind)
        Peers_[""].Rid = "";
    NextHello_ = NextStats_ = Now;
    Log("%s %s (%s), forwarding %zu name(s), delivering %zu", C_.Bind ? "bound to" : "connecting to",
        C_.Endpoint.c_str(), C_.Insecure ? "insecure" : "CURVE", Out_.size(), Deliveries_.size());
    return true;
}

Peer *Relay::FindPeer(const std::string &Rid) {
    auto It = Peers_.find(Rid);
    return It == Peers_.end() ? nullptr : &It->second;
}

void Relay::Unregister(Peer &P, const char *Why) {
    if (P.Registered)
        Log("relay %s%s%s gone: %s", Hex(P.RelayId).c_str(), P.Address.empty() ? "" : " at ",
            P.Address.c_str(), Why);
    P.Registered = false;
    P.Names.clear();
}

void Relay::RecomputeRoutes(Clock::time_point Now) {
    for (auto &O : Out_) {
        const Peer *Route = nullptr;
        for (auto &[Rid, P] : Peers_)
            if (P.Registered && P.Delivers(O->Spec.Remote)) {
                Route = &P;
                break;
            }
        const bool Changed = (Route != nullptr) != O->HasRoute ||
                             (Route != nullptr && Route->Rid != O->RouteRid);
        if (!Changed)
            continue;
        O->HasRoute = Route != nullptr;
        O->RouteRid = Route != nullptr ? Route->Rid : std::string();
        // A new route (or the same peer over a new connection) has seen
        // none of what was in flight: everything unacknowledged goes again.
        O->SendSeq = O->Base;
        O->LastProgress = Now;
    }
}

Relay::SendResult Relay::Send(const std::string &Rid,
                              const std::vector<const std::string *> &Parts) {
    void *S = Sock_->handle();
    if (C_.Bind) {
        if (zmq_send(S, Rid.data(), Rid.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) {
            if (zmq_errno() == EAGAIN) {
                Blocked_ = true;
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
                Blocked_ = true;
                return SendResult::Blocked;
            }
            return SendResult::Gone;
        }
    }
    return SendResult::Sent;
}

void Relay::SendHello(const std::string &Rid) {
    std::vector<std::string> Names;
    for (auto &[Name, D] : Deliveries_)
        Names.push_back(Name);
    const std::string Control = HelloControl(RelayId_, Names.size());
    std::vector<const std::string *> Parts{&Control};
    for (const std::string &N : Names)
        Parts.push_back(&N);
    if (Send(Rid, Parts) == SendResult::Sent && !C_.Bind)
        HelloDue_ = false;
}

void Relay::SendRefuse(const std::string &Rid, RefuseReason Reason, const std::string &Name) {
    const std::string Control = RefuseControl(Reason);
    std::vector<const std::string *> Parts{&Control};
    if (!Name.empty())
        Parts.push_back(&Name);
    Send(Rid, Parts);
}

bool Relay::ReceiveMessage(std::string &Rid, Parts &M, bool &TooMany, std::string &Address) {
    M.clear();
    Rid.clear();
    Address.clear();
    UserId_.clear();
    TooMany = false;
    bool First = true;
    std::size_t Kept = 0;
    for (;;) {
        zmq::message_t Part;
        if (zmq_msg_recv(Part.handle(), Sock_->handle(), ZMQ_DONTWAIT) < 0)
            return !First; // EAGAIN before the first part: nothing waiting
        // The routing id part a ROUTER makes up carries no metadata; the
        // peer's own parts do.
        if (Address.empty() && !(First && C_.Bind)) {
            const char *A = zmq_msg_gets(Part.handle(), "Peer-Address");
            if (A != nullptr)
                Address = A;
            // The key the ZAP handler let in (empty without CURVE).
            const char *U = zmq_msg_gets(Part.handle(), "User-Id");
            UserId_ = U != nullptr ? U : "";
        }
        if (First && C_.Bind)
            Rid.assign(static_cast<const char *>(Part.data()), Part.size());
        else if (M.size() < kMaxParts && Kept + Part.size() <= kMaxMessageBytes) {
            Kept += Part.size();
            M.emplace_back(static_cast<const char *>(Part.data()), Part.size());
        } else {
            TooMany = true; // read to the end of the message, keep none of it
        }
        First = false;
        if (!Part.more())
            return true;
    }
}

void Relay::ReadSocket(Clock::time_point Now) {
    std::string Rid, Address;
    Parts M;
    bool TooMany;
    for (int I = 0; I < kMaxMessagesPerTurn; ++I) {
        if (!ReceiveMessage(Rid, M, TooMany, Address))
            return;
        if (TooMany) {
            Malformed("too many parts, or too large");
            continue;
        }
        OnMessage(Rid, M, Address, Now);
    }
}

void Relay::OnMessage(const std::string &Rid, const Parts &M, const std::string &Address,
                      Clock::time_point Now) {
    MsgType Type;
    std::string Why;
    if (!ParseType(M, Type, Why))
        return Malformed(Why);
    if (Peer *P = FindPeer(Rid))
        P->LastHeard = Now;
    switch (Type) {
    case MsgType::Hello: {
        Hello H;
        if (!ParseHello(M, H, Why))
            return Malformed(Why);
        return OnHello(Rid, H, Address, Now);
    }
    case MsgType::Frames: {
        Frames F;
        if (!ParseFrames(M, F, Why))
            return Malformed(Why);
        return OnFrames(Rid, F, Now);
    }
    case MsgType::Ack:
    case MsgType::Resend: {
        Ack A;
        if (!ParseAck(M, A, Why))
            return Malformed(Why);
        return OnAck(Rid, A, Type == MsgType::Resend, Now);
    }
    case MsgType::Refuse: {
        Refuse R;
        if (!ParseRefuse(M, R, Why))
            return Malformed(Why);
        return OnRefuse(Rid, R);
    }
    }
}

void Relay::OnHello(const std::string &Rid, const Hello &H, const std::string &Address,
                    Clock::time_point Now) {
    if (!C_.Bind) {
        Peer &P = Peers_[""];
        const bool Changed = !P.Registered || P.Names != H.Names || P.RelayId != H.RelayId;
        if (Changed) {
            P.Registered = true;
            P.RelayId = H.RelayId;
            P.Names = H.Names;
            P.Address = C_.Endpoint;
            Log("relay %s at %s connected; it delivers %zu name(s)", Hex(H.RelayId).c_str(),
                C_.Endpoint.c_str(), H.Names.size());
            RecomputeRoutes(Now);
        }
        P.LastHeard = Now;
        return;
    }
    if (Peers_.size() >= 1024 && FindPeer(Rid) == nullptr) {
        ++N_.PeersRefused;
        return SendRefuse(Rid, RefuseReason::UnknownPeer, "");
    }
    // The same relay over a new connection (the same id, authenticated with
    // the same key) replaces its old entry; another relay announcing a name
    // already delivered by a live one is refused.
    for (auto It = Peers_.begin(); It != Peers_.end();) {
        if (It->first != Rid && It->second.RelayId == H.RelayId && It->second.Key == UserId_) {
            It->second.Registered = false;
            It = Peers_.erase(It);
        } else {
            ++It;
        }
    }
    // A relay that went away without a word still holds its names until it
    // has been silent for long enough; a probe finds a closed connection at
    // once (the ROUTER refuses to route to it).
    for (auto It = Peers_.begin(); It != Peers_.end();) {
        Peer &Other = It->second;
        const bool Conflicts =
            It->first != Rid && Other.Registered &&
            std::any_of(H.Names.begin(), H.Names.end(),
                        [&](const std::string &N) { return Other.Delivers(N); });
        const std::string Probe = HelloControl(RelayId_, 0);
        if (Conflicts && Send(It->first, {&Probe}) == SendResult::Gone) {
            Unregister(Other, "its connection closed");
            It = Peers_.erase(It);
            RecomputeRoutes(Now);
        } else {
            ++It;
        }
    }
    for (auto &[OtherRid, Other] : Peers_) {
        if (OtherRid == Rid || !Other.Registered)
            continue;
        for (const std::string &Name : H.Names) {
            if (!Other.Delivers(Name))
                continue;
            Peer &P = Peers_[Rid];
            P.Rid = Rid;
            P.LastHeard = Now;
            P.Address = Address;
            if (!P.RefusalLogged) {
                ++N_.PeersRefused;
                P.RefusalLogged = true;
                Log("refused relay %s at %s: it announces %s, which relay %s delivers",
                    Hex(H.RelayId).c_str(), Address.c_str(), Name.c_str(),
                    Hex(Other.RelayId).c_str());
            }
            return SendRefuse(Rid, RefuseReason::NameTaken, Name);
        }
    }
    Peer &P = Peers_[Rid];
    const bool Changed = !P.Registered || P.Names != H.Names;
    P.Rid = Rid;
    P.Key = UserId_;
    P.RelayId = H.RelayId;
    P.Names = H.Names;
    P.Registered = true;
    P.RefusalLogged = false;
    P.LastHeard = Now;
    P.Address = Address;
    if (Changed) {
        Log("relay %s at %s%s%s connected; it delivers %zu name(s)", Hex(H.RelayId).c_str(),
            Address.c_str(), UserId_.empty() ? "" : " with key ", UserId_.c_str(),
            H.Names.size());
        RecomputeRoutes(Now);
    }
    SendHello(Rid);
}

void Relay::OnFrames(const std::string &Rid, const Frames &F, Clock::time_point Now) {
    if (C_.Bind) {
        const Peer *P = FindPeer(Rid);
        if (P == nullptr || !P->Registered) {
            N_.Refused += F.Count;
            if (LogOnce("unknown " + Rid, Now))
                Log("refused %" PRIu32 " frame(s) from a relay that has not announced itself",
                    F.Count);
            return SendRefuse(Rid, RefuseReason::UnknownPeer, "");
        }
    }
    auto D = Deliveries_.find(F.Name);
    if (D == Deliveries_.end()) {
        // Never written: the peer must not reach any FIFO not listed here.
        N_.Refused += F.Count;
        if (LogOnce("undelivered " + F.Name, Now)) {
            Log("refused frames for %s: not a name this relay delivers", F.Name.c_str());
            SendRefuse(Rid, RefuseReason::NotDelivered, F.Name);
        }
        return;
    }
    auto It = In_.find(F.Stream);
    if (It == In_.end()) {
        if (In_.size() >= kMaxInbound) {
            // Forget the stream unused longest that has nothing queued.
            auto Victim = In_.end();
            for (auto J = In_.begin(); J != In_.end(); ++J)
                if (J->second.Queued == 0 &&
                    (Victim == In_.end() || J->second.LastUsed < Victim->second.LastUsed))
                    Victim = J;
            if (Victim == In_.end())
                return; // not taken, not acknowledged: the peer sends again
            In_.erase(Victim);
        }
        Inbound S;
        S.Id = F.Stream;
        S.Name = F.Name;
        S.Accepted = S.Written = F.Oldest;
        It = In_.emplace(F.Stream, std::move(S)).first;
    }
    Inbound &S = It->second;
    if (S.Name != F.Name)
        return Malformed("a stream changed its destination");
    S.Rid = Rid;
    S.LastUsed = Now;
    // Frames below the oldest unacknowledged one were acknowledged by an
    // earlier run of this relay: the stream goes on from there.
    if (F.Oldest > S.Accepted && S.Queued == 0)
        S.Accepted = S.Written = F.Oldest;
    Delivery &Dest = *D->second;
    for (uint32_t I = 0; I < F.Count; ++I) {
        const uint64_t Seq = F.First + I;
        if (Seq < S.Accepted) {
            ++N_.Duplicates;
            S.AckDue = true;
            continue;
        }
        const std::size_t At = F.Offsets[I];
        const std::size_t Size = (I + 1 < F.Count ? F.Offsets[I + 1] : F.Data->size()) - At;
        if (Seq > S.Accepted || S.Queued >= kMaxWindow || QueuedBytes_ + Size > kMaxQueuedBytes) {
            S.WantResend = true;
            break;
        }
        Dest.Queue.push_back(QueuedFrame{S.Id, Seq, F.Data->substr(At, Size)});
        ++S.Queued;
        QueuedBytes_ += Size;
        ++S.Accepted;
    }
}

void Relay::OnAck(const std::string &Rid, const Ack &A, bool Resend, Clock::time_point Now) {
    Outbound *O = nullptr;
    for (auto &Candidate : Out_)
        if (Candidate->Id == A.Stream)
            O = Candidate.get();
    if (O == nullptr)
        return Malformed("acknowledgement for an unknown stream");
    if (!O->HasRoute || O->RouteRid != Rid)
        return; // from a peer this stream no longer goes to
    if (A.Next > O->HighestSent + 1)
        return Malformed("acknowledgement of frames never sent");
    O->LastProgress = Now;
    while (O->Base < A.Next && !O->Window.empty()) {
        O->Window.pop_front();
        ++O->Base;
    }
    if (O->SendSeq < O->Base)
        O->SendSeq = O->Base;
    if (Resend && A.Next >= O->Base && A.Next < O->SendSeq)
        O->SendSeq = A.Next;
}

void Relay::OnRefuse(const std::string &Rid, const Refuse &R) {
    const Clock::time_point Now = Clock::now();
    switch (R.Reason) {
    case RefuseReason::UnknownPeer:
        if (!C_.Bind) {
            // The binding side lost track of us (it restarted, or timed us
            // out): announce again; the window is resent once it answers.
            Peer &P = Peers_[""];
            if (P.Registered)
                Unregister(P, "it does not know this relay");
            RecomputeRoutes(Now);
            HelloDue_ = true;
        }
        return;
    case RefuseReason::NotDelivered:
        if (LogOnce("refused " + Rid + R.Name, Now))
            Log("the peer refused frames for %s: it does not deliver that name", R.Name.c_str());
        return;
    case RefuseReason::NameTaken:
        if (LogOnce("taken " + R.Name, Now))
            Log("refused by the peer: %s is delivered there by another relay", R.Name.c_str());
        return;
    }
}

void Relay::ReadMonitor() {
    for (int I = 0; I < 64; ++I) {
        zmq::message_t Event, Address;
        if (zmq_msg_recv(Event.handle(), Monitor_->handle(), ZMQ_DONTWAIT) < 0)
            return;
        if (!Event.more() || zmq_msg_recv(Address.handle(), Monitor_->handle(), 0) < 0)
            return;
        if (Event.size() < 6)
            continue;
        uint16_t Id;
        uint32_t Value;
        std::memcpy(&Id, Event.data(), 2);
        std::memcpy(&Value, static_cast<const char *>(Event.data()) + 2, 4);
        const std::string Where(static_cast<const char *>(Address.data()), Address.size());
        const Clock::time_point Now = Clock::now();
        // Handshake events carry no descriptor, so connections are counted:
        // a close after a failed handshake was reported as a refusal already.
        switch (Id) {
        case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
            ++Up_;
            Log("peer connected on %s", Where.c_str());
            if (!C_.Bind) {
                Handshaken_ = true;
                HandshakeFailedLogged_ = false;
                HelloDue_ = true;
            }
            break;
        case ZMQ_EVENT_DISCONNECTED:
            if (C_.Bind) {
                if (FailedHandshakes_ > 0) {
                    --FailedHandshakes_;
                } else if (Up_ > 0) {
                    --Up_;
                    Log("peer disconnected on %s", Where.c_str());
                }
                break;
            }
            if (Handshaken_) {
                Log("peer disconnected on %s", Where.c_str());
            } else if (!HandshakeFailedLogged_) {
                ++N_.PeersRefused;
                HandshakeFailedLogged_ = true;
                Log("refused: the connection to %s closed during the handshake (wrong "
                    "--server-key, or this relay's key is not allowed there)",
                    Where.c_str());
            }
            Handshaken_ = false;
            Unregister(Peers_[""], "disconnected");
            RecomputeRoutes(Now);
            break;
        case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
        case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
        case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
            if (C_.Bind) {
                ++FailedHandshakes_;
                // Refused keys are reported by the ZAP handler, with the key.
                if (Id != ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) {
                    ++N_.PeersRefused;
                    if (LogOnce("handshake " + Where, Now))
                        Log("refused a connection on %s: the handshake failed (error 0x%x; a "
                            "peer with the wrong server key, or not speaking CURVE)",
                            Where.c_str(), static_cast<unsigned>(Value));
                }
            } else if (!HandshakeFailedLogged_) {
                ++N_.PeersRefused;
                HandshakeFailedLogged_ = true;
                Log("refused by %s: %s", Where.c_str(),
                    Id == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH
                        ? "this relay's key is not allowed there"
                        : "the handshake failed (wrong --server-key?)");
            }
            break;
        default:
            break;
        }
    }
}

void Relay::ReadZap() {
    for (int I = 0; I < 64; ++I) {
        // version, request id, domain, address, identity, mechanism,
        // credentials...; only the first seven are kept.
        std::vector<std::string> Req;
        bool More = true, Any = false;
        while (More) {
            zmq::message_t Part;
            if (zmq_msg_recv(Part.handle(), Zap_->handle(), Any ? 0 : ZMQ_DONTWAIT) < 0)
                return;
            Any = true;
            if (Req.size() < 7)
                Req.emplace_back(static_cast<const char *>(Part.data()), Part.size());
            More = Part.more();
        }
        std::string Key;
        bool Ok = false;
        if (Req.size() == 7 && Req[0] == "1.0" && Req[5] == "CURVE" && Req[6].size() == 32) {
            char Z85[kZ85KeyLength + 1];
            if (zmq_z85_encode(Z85, reinterpret_cast<const uint8_t *>(Req[6].data()), 32)) {
                Key = Z85;
                Ok = C_.Allowed.count(Key) > 0;
            }
        }
        const std::string Address = Req.size() > 3 ? Req[3] : "";
        if (!Ok) {
            ++N_.PeersRefused;
            if (LogOnce("zap " + Key + Address, Clock::now()))
                Log("refused a relay from %s: its key %s is not in %s", Address.c_str(),
                    Key.empty() ? "(none)" : Key.c_str(), C_.AllowFile.c_str());
        }
        const std::string Version = "1.0", Status = Ok ? "200" : "400",
                          Text = Ok ? "OK" : "key not allowed", Empty;
        const std::string Id = Req.size() > 1 ? Req[1] : "";
        const std::string *Reply[] = {&Version, &Id, &Status, &Text, Ok ? &Key : &Empty, &Empty};
        for (std::size_t J = 0; J < 6; ++J)
            zmq_send(Zap_->handle(), Reply[J]->data(), Reply[J]->size(), J < 5 ? ZMQ_SNDMORE : 0);
    }
}

void Relay::ReadStandIns(Clock::time_point Now) {
    for (auto &O : Out_) {
        if (O->Failed)
            continue;
        std::string Frame, Why;
        while (O->Window.size() < C_.Window) {
            const StandIn::Result R = O->Fifo.Next(Frame, Why);
            if (R == StandIn::Result::Frame) {
                if (O->Window.empty())
                    O->LastProgress = Now;
                O->Window.push_back(std::move(Frame));
                continue;
            }
            if (R == StandIn::Result::Broken) {
                ++N_.Broken;
                Log("%s: broken stream: a header announces %ld payload bytes (at most %d); "
                    "nothing of it is forwarded, the FIFO was emptied",
                    O->Spec.Local.c_str(), static_cast<long>(O->Fifo.BrokenLength()),
                    LSP_MAX_PAYLOAD);
                continue;
            }
            if (R == StandIn::Result::Failed) {
                Log("%s", Why.c_str());
                O->Failed = true;
            }
            break;
        }
        const bool Full = O->Window.size() >= C_.Window;
        if (Full && !O->Full)
            ++N_.WindowFull;
        O->Full = Full;
    }
}

void Relay::SendWindows(Clock::time_point Now) {
    for (auto &O : Out_) {
        if (!O->HasRoute)
            continue;
        while (O->SendSeq < O->End()) {
            std::string Data;
            uint32_t Count = 0;
            for (uint64_t Seq = O->SendSeq; Seq < O->End() && Count < kMaxBatchFrames; ++Seq) {
                const std::string &Frame = O->Window[Seq - O->Base];
                if (Count > 0 && Data.size() + Frame.size() > kMaxBatchBytes)
                    break;
                Data += Frame;
                ++Count;
            }
            const std::string Control =
                FramesControl(O->Spec.Remote, Count, O->Id, O->SendSeq, O->Base);
            const SendResult R = Send(O->RouteRid, {&Control, &Data});
            if (R == SendResult::Blocked)
                break;
            if (R == SendResult::Gone) {
                if (Peer *P = FindPeer(O->RouteRid))
                    Unregister(*P, "its connection closed");
                Peers_.erase(O->RouteRid);
                RecomputeRoutes(Now);
                break;
            }
            for (uint32_t I = 0; I < Count; ++I) {
                const uint64_t Seq = O->SendSeq + I;
                const std::size_t Size = O->Window[Seq - O->Base].size();
                if (Seq <= O->HighestSent) {
                    ++N_.Resent;
                } else {
                    ++N_.FramesOut;
                    N_.BytesOut += Size;
                    O->HighestSent = Seq;
                }
            }
            O->SendSeq += Count;
        }
    }
}

void Relay::WriteDeliveries(Clock::time_point Now) {
    for (auto &[Name, D] : Deliveries_) {
        if (D->State == Destination::Result::WaitOpen && Now < D->RetryAt)
            continue;
        while (!D->Queue.empty()) {
            QueuedFrame &F = D->Queue.front();
            const Destination::Result Before = D->State;
            D->State = D->Dest.Write(F.Bytes, D->Offset);
            if (D->State != Destination::Result::Done) {
                if (Before == Destination::Result::Done)
                    ++N_.DestinationWaits;
                break;
            }
            D->Offset = 0;
            ++N_.FramesIn;
            N_.BytesIn += F.Bytes.size();
            QueuedBytes_ -= F.Bytes.size();
            auto S = In_.find(F.Stream);
            if (S != In_.end()) {
                S->second.Written = F.Seq + 1;
                S->second.AckDue = true;
                --S->second.Queued;
            }
            D->Queue.pop_front();
        }
        if (D->State == Destination::Result::WaitOpen) {
            D->RetryAt = Now + kRetryOpen;
            if (D->LoggedWait != D->Dest.Waiting()) {
                D->LoggedWait = D->Dest.Waiting();
                Log("%s: frames wait: %s", Name.c_str(), D->LoggedWait.c_str());
            }
        } else if (!D->LoggedWait.empty()) {
            D->LoggedWait.clear();
            Log("%s: writing again", Name.c_str());
        }
    }
}

void Relay::SendAcks(Clock::time_point Now) {
    for (auto &[Id, S] : In_) {
        // While frames wait for a full FIFO, an acknowledgement that moves
        // nothing tells the sender the receiver is alive, so it does not
        // resend a window that is only waiting.
        if (S.Queued > 0 && Now - S.LastAck >= kQueuedAckEvery)
            S.AckDue = true;
        if (S.AckDue) {
            const std::string Control = AckControl(MsgType::Ack, Id, S.Written);
            if (Send(S.Rid, {&Control}) == SendResult::Blocked)
                continue;
            S.AckDue = false;
            S.LastAck = Now;
        }
        if (S.WantResend && S.Queued < kMaxWindow / 2 && Now - S.LastResend >= kResendEvery) {
            const std::string Control = AckControl(MsgType::Resend, Id, S.Accepted);
            if (Send(S.Rid, {&Control}) == SendResult::Blocked)
                continue;
            S.WantResend = false;
            S.LastResend = Now;
        }
    }
}

void Relay::Tick(Clock::time_point Now) {
    if (!C_.Bind && Now >= NextHello_) {
        NextHello_ = Now + kHelloEvery;
        // Also the keepalive: the binding side answers every HELLO.
        HelloDue_ = true;
    }
    if (!C_.Bind && HelloDue_)
        SendHello("");
    bool Expired = false;
    for (auto It = Peers_.begin(); It != Peers_.end();) {
        Peer &P = It->second;
        if (Now - P.LastHeard > kPeerSilence && (P.Registered || C_.Bind)) {
            Unregister(P, "silent for 10 s");
            Expired = true;
            if (C_.Bind) {
                It = Peers_.erase(It);
                continue;
            }
        }
        ++It;
    }
    if (Expired)
        RecomputeRoutes(Now);
    for (auto &O : Out_) {
        if (O->HasRoute && !O->Window.empty() && Now - O->LastProgress > kAckTimeout) {
            O->SendSeq = O->Base;
            O->LastProgress = Now;
        }
    }
    if (Stats_ != nullptr && Now >= NextStats_) {
        NextStats_ = Now + kStatsEvery;
        WriteStats(false);
    }
}

void Relay::WriteStats(bool Final) {
    struct timeval Tv;
    ::gettimeofday(&Tv, nullptr);
    std::size_t Peers = 0, Held = 0, Queued = 0;
    for (auto &[Rid, P] : Peers_)
        Peers += P.Registered ? 1 : 0;
    for (auto &O : Out_)
        Held += O->Window.size();
    for (auto &[Name, D] : Deliveries_)
        Queued += D->Queue.size();
    std::fprintf(Stats_,
                 "{\"time\":%ld.%03ld,\"final\":%s,\"peers\":%zu,\"frames_out\":%" PRIu64
                 ",\"bytes_out\":%" PRIu64 ",\"frames_in\":%" PRIu64 ",\"bytes_in\":%" PRIu64
                 ",\"resent\":%" PRIu64 ",\"duplicates\":%" PRIu64 ",\"refused\":%" PRIu64
                 ",\"malformed\":%" PRIu64 ",\"broken\":%" PRIu64 ",\"window_full\":%" PRIu64
                 ",\"peers_refused\":%" PRIu64 ",\"destination_waits\":%" PRIu64
                 ",\"held\":%zu,\"queued\":%zu}\n",
                 static_cast<long>(Tv.tv_sec), static_cast<long>(Tv.tv_usec / 1000),
                 Final ? "true" : "false", Peers, N_.FramesOut, N_.BytesOut, N_.FramesIn,
                 N_.BytesIn, N_.Resent, N_.Duplicates, N_.Refused, N_.Malformed, N_.Broken,
                 N_.WindowFull, N_.PeersRefused, N_.DestinationWaits, Held, Queued);
    std::fflush(Stats_);
}

void Relay::Loop() {
    std::vector<zmq_pollitem_t> Items;
    while (StopSignal == 0) {
        Clock::time_point Now = Clock::now();
        Tick(Now);

        Items.clear();
        Items.push_back({Sock_->handle(), 0, static_cast<short>(ZMQ_POLLIN | (Blocked_ ? ZMQ_POLLOUT : 0)), 0});
        Items.push_back({Monitor_->handle(), 0, ZMQ_POLLIN, 0});
        if (Zap_)
            Items.push_back({Zap_->handle(), 0, ZMQ_POLLIN, 0});
        int Timeout = kIdlePollMs;
        for (auto &O : Out_) {
            if (!O->Failed && O->Window.size() < C_.Window) {
                Items.push_back({nullptr, O->Fifo.Fd(), ZMQ_POLLIN, 0});
            }
            if (O->HasRoute && O->SendSeq < O->End() && !Blocked_)
                Timeout = 0;
        }
        for (auto &[Name, D] : Deliveries_) {
            if (D->Queue.empty())
                continue;
            if (D->State == Destination::Result::WaitWrite && D->Dest.Fd() >= 0) {
                Items.push_back({nullptr, D->Dest.Fd(), ZMQ_POLLOUT, 0});
            } else if (D->State == Destination::Result::WaitRoom) {
                Timeout = std::min(Timeout, kRoomPollMs);
            } else if (D->State == Destination::Result::Done) {
                Timeout = 0;
            }
        }
        if (Blocked_)
            Timeout = std::min(Timeout, kBlockedPollMs);
        Blocked_ = false;

        if (zmq_poll(Items.data(), static_cast<int>(Items.size()), Timeout) < 0) {
            if (zmq_errno() == EINTR)
                continue;
            kwelsp_tool::Error("relay: zmq_poll: %s", zmq_strerror(zmq_errno()));
            return;
        }
        Now = Clock::now();
        if (Items[1].revents & ZMQ_POLLIN)
            ReadMonitor();
        if (Zap_ && (Items[2].revents & ZMQ_POLLIN))
            ReadZap();
        if (Items[0].revents & ZMQ_POLLIN)
            ReadSocket(Now);
        WriteDeliveries(Now);
        SendAcks(Now);
        // Every turn, not only on POLLIN: frames read earlier may wait in a
        // stand-in's buffer for room an acknowledgement just made.
        ReadStandIns(Now);
        SendWindows(Now);
    }
}

void Relay::Shutdown() {
    if (Stats_ != nullptr) {
        WriteStats(true);
        if (StatsOwned_)
            std::fclose(Stats_);
        Stats_ = nullptr;
    }
    std::size_t Held = 0, Queued = 0;
    for (auto &O : Out_)
        Held += O->Window.size();
    for (auto &[Name, D] : Deliveries_)
        Queued += D->Queue.size();
    Out_.clear(); // removes the stand-in FIFOs this relay made
    Deliveries_.clear();
    if (Held + Queued > 0)
        Log("stopping with %zu frame(s) not acknowledged by the peer and %zu not yet "
            "written here", Held, Queued);
    Log("stopped");
    Monitor_.reset();
    if (Sock_)
        zmq_socket_monitor(Sock_->handle(), nullptr, 0);
    Sock_.reset();
    Zap_.reset();
}

int Relay::Run() {
    struct sigaction Sa;
    std::memset(&Sa, 0, sizeof Sa);
    Sa.sa_handler = OnStop;
    sigemptyset(&Sa.sa_mask);
    sigaction(SIGINT, &Sa, nullptr);
    sigaction(SIGTERM, &Sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (!Setup())
        return kwelsp_tool::kExitFailure;
    Loop();
    Shutdown();
    return kwelsp_tool::kExitOk;
}

} // namespace

bool EndpointIsLoopback(const std::string &Endpoint) { return IsLoopback(Endpoint); }

int RunRelay(Config &C) {
    Relay R(C);
    return R.Run();
}

} // namespace kwelsp_relay
