// relay_loop.cpp - the relay's loop: one zmq_poll over the ZeroMQ socket,
// its monitor, the ZAP handler, the stand-in FIFOs and the destination
// FIFOs, in fixed steps each turn. This file keeps the socket and the
// wiring; each part owns its state and says what it needs from each poll:
// the peers (relay_peering), which hand batches and their acknowledgements
// to the sending side (relay_forward) and the receiving side
// (relay_deliver), the ZAP handler (relay_zap). The parts put their own
// messages on the wire through the loop's Sender. The rest lives in its own
// parts: the wire (relay_wire), peers, keys and connections (relay_peers),
// counters and the log (relay_log).
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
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
#include "relay_peering.h"
#include "relay_peers.h"
#include "relay_socket.h"
#include "relay_turn.h"
#include "relay_wire.h"
#include "relay_zap.h"

namespace kwelsp_relay {

namespace {

using std::chrono::milliseconds;

constexpr auto kStatsEvery = milliseconds(2000);
constexpr int kBlockedPollMs = 2;
constexpr int kMaxMessagesPerTurn = 512;

uint64_t RandomId(std::mt19937_64 &Rng) {
    uint64_t V;
    do
        V = Rng();
    while (V == 0);
    return V;
}

class Relay {
public:
    explicit Relay(Config &C) : Options(C) {}
    int Run();

private:
    bool Setup();
    void Loop();
    void Shutdown();

    // Time-driven work: the peers', the sides' sweeps, statistics.
    void Tick(Clock::time_point Now);

    // Reads what waits; true when it read to the end.
    bool ReadSocket(Clock::time_point Now);

    // What every part holds now, for --stats and the last line.
    Gauges Measure() const;
    void WriteStats(bool Final);

    Config &Options;
    zmq::context_t Context;
    RelaySocket Socket; // the parts send through it too
    std::mt19937_64 Rng{std::random_device{}()};
    Counters Count;
    RelayLog Log;
    Forwarder Forward{Options, Count, Log};
    Deliverer Deliver{Options.Delivers, Count, Log, DeliveryLimits(), Options.DeliverOwner};
    Peering Peers{Options, Count, Log, Forward, Deliver, Socket};
    ZapHandler Zap{Options.Allowed, Options.AllowFile, Peers.Conns(), Count, Log};
    Clock::time_point NextStats{}, NextSweep{};
    StatsFile Stats;
    MetricsFile Metrics;
    int ExitCode = kwelsp_tool::kExitOk;
    bool Stopping() const { return Peers.GaveUp() || kwelsp_tool::StopRequested() != 0; }
};

bool Relay::Setup() {
    const uint64_t RelayId = RandomId(Rng);
    Deliver.Restrict(DestinationRules(Options.Destinations));
    try {
        if (!Options.Insecure && Options.Bind) {
            // The ZAP handler is bound before the socket, so no connection
            // is ever authenticated without it; with no handler at this
            // address libzmq would let every CURVE key in.
            Zap.Bind(Context);
        }
        Socket.Open(Context, Options);
    } catch (const zmq::error_t &E) {
        Wipe(Options.SecretKey);
        // A name that is not an address of this machine fails with ENODEV
        // ("No such device": libzmq took it for an interface name).
        const bool NotLocal = Options.Bind && E.num() == ENODEV;
        Log.Line(nullptr, "%s %s: %s", Options.Bind ? "cannot bind" : "cannot connect to",
                 Escape(Options.Address).c_str(),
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
    Peers.Start(RelayId, Now);
    NextStats = NextSweep = Now;
    Log.Line(nullptr, "%s %s (%s), forwarding %zu name(s), delivering %zu",
             Options.Bind ? "bound to" : "connecting to", Escape(Options.Address).c_str(),
             Options.Insecure ? "insecure" : "CURVE", Forward.Size(), Deliver.Size());
    if (Options.Bind && !Options.Insecure && !Peers.BindsNames())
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

bool Relay::ReadSocket(Clock::time_point Now) {
    Received R;
    for (int I = 0; I < kMaxMessagesPerTurn; ++I) {
        if (!Socket.Receive(R))
            return true;
        Peers.OnReceived(R, Now);
    }
    return false;
}

void Relay::Tick(Clock::time_point Now) {
    Peers.Tick(Now);
    Forward.Tick(Now, Peers.AnyPeer());
    if (Now >= NextSweep) {
        NextSweep = Now + kStatsEvery;
        Deliver.Sweep(Now);
        Forward.Sweep();
        if (Peers.TakeTrim()) {
            // A peer's messages and connection buffers were let go; give
            // the pages back, so the memory a peer made the relay take does
            // not stay after it.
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
    Peers.AddGauges(G);
    Forward.AddGauges(G);
    Deliver.AddGauges(G);
    return G;
}

void Relay::WriteStats(bool Final) {
    const Gauges G = Measure();
    Count.LogSuppressed = Log.Suppressed();
    std::vector<NameFigures> Names;
    Forward.AddNames(Peers.Map(), Options.ServerKey, Names);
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
        Items.push_back(Socket.PollItem());
        Items.push_back(Socket.MonitorPollItem());
        if (Zap.IsOpen())
            Items.push_back(Zap.PollItem());
        Fds.clear();
        const bool Blocked = Socket.TakeBlocked();
        int Timeout = std::min({Forward.Poll(Fds, Blocked), Deliver.Poll(Fds), Peers.WatchPoll(Now)});
        for (const PollFd &F : Fds)
            Items.push_back({nullptr, F.Fd, static_cast<short>(F.Out ? ZMQ_POLLOUT : ZMQ_POLLIN), 0});
        if (Blocked)
            Timeout = std::min(Timeout, kBlockedPollMs);

        if (zmq_poll(Items.data(), static_cast<int>(Items.size()), Timeout) < 0) {
            if (zmq_errno() == EINTR)
                continue;
            Log.Line(nullptr, "zmq_poll: %s", zmq_strerror(zmq_errno()));
            ExitCode = kwelsp_tool::kExitFailure;
            return;
        }
        Now = Clock::now();
        if (Items[kMonitorSlot].revents & ZMQ_POLLIN)
            Peers.ReadMonitor(Socket.Monitor());
        if (Zap.IsOpen() && (Items[kZapSlot].revents & ZMQ_POLLIN))
            Zap.Read();
        bool Drained = true;
        if (Items[kSocketSlot].revents & ZMQ_POLLIN)
            Drained = ReadSocket(Now);
        Peers.WatchUnfinished(Now, Drained);
        Deliver.Write(Now);
        Deliver.SendAcks(Socket, Now);
        // Every turn, not only on POLLIN: frames read earlier may wait in a
        // stand-in's buffer for room an acknowledgement just made.
        Forward.Read(Now);
        Peers.SendWindows(Now);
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
    Socket.Close();
    Zap.Close();
}

// The soft descriptor limit raised to the hard one: each stand-in,
// destination and connection takes a descriptor, and the soft limit's
// usual 1024 is what a flood of connections (or a few thousand names)
// reaches first. Not fatal where it cannot be raised. Returns the limit
// the relay runs with (0: unknown).
rlim_t RaiseDescriptorLimit() {
    struct rlimit L;
    if (::getrlimit(RLIMIT_NOFILE, &L) != 0)
        return 0;
    if (L.rlim_cur < L.rlim_max) {
        const rlim_t Soft = L.rlim_cur;
        L.rlim_cur = L.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &L) != 0)
            return Soft;
    }
    return L.rlim_cur;
}

// What the relay's descriptors are spent on, apart from its names: standard
// streams, ZeroMQ's context (its I/O thread's poller and the signalling
// descriptor of each socket), the socket, its monitor and the ZAP handler,
// the --stats and --metrics files and a journal being rewritten.
constexpr std::size_t kBaseDescriptors = 64;

// Whether the descriptor limit holds every name: each forwarded name keeps
// its stand-in open (and its journal with --journal), each delivered name
// its destination while a reader has it. Below that the relay would fail
// name by name later, so it does not start; below that plus the
// connections it admits (the binding side: every handshake and peer) it
// warns.
bool CheckDescriptors(const Config &C, std::size_t Forwards, std::size_t Delivers, rlim_t Limit,
                      RelayLog &Log) {
    if (Limit == 0 || Limit == RLIM_INFINITY)
        return true;
    const std::size_t PerForward = C.JournalDir.empty() ? 1 : 2;
    const std::size_t Names = Forwards * PerForward + Delivers + kBaseDescriptors;
    const std::size_t Links = C.Bind ? kMaxHandshakes + kMaxPeers : 1;
    const unsigned long Have = static_cast<unsigned long>(Limit);
    if (Have < Names) {
        Log.Line(nullptr,
                 "cannot start: the descriptor limit is %lu (RLIMIT_NOFILE, raised to its hard limit), and "
                 "%zu forwarded name(s) (%zu descriptor(s) each) and %zu delivered name(s) (one each) "
                 "need %zu with the relay's own %zu; raise the hard limit (LimitNOFILE= in a systemd "
                 "unit, ulimit -Hn in a shell) or give fewer names",
                 Have, Forwards, PerForward, Delivers, Names, kBaseDescriptors);
        return false;
    }
    if (Have < Names + Links)
        Log.Line(nullptr,
                 "warning: the descriptor limit is %lu (RLIMIT_NOFILE, its hard limit); the names take "
                 "%zu, which leaves %lu of the %zu connection(s) this relay may hold; raise the hard limit "
                 "to %zu (LimitNOFILE=)",
                 Have, Names, Have - Names, Links, Names + Links);
    return true;
}

int Relay::Run() {
    // zmq_poll is the loop's one wait: a stop signal interrupts it.
    kwelsp_tool::InstallStopSignals(kwelsp_tool::StopStyle::Interrupts);
    const rlim_t Limit = RaiseDescriptorLimit();
    if (!CheckDescriptors(Options, Options.Forwards.size(), Deliver.Size(), Limit, Log))
        return kwelsp_tool::kExitFailure;
    if (!Setup())
        return kwelsp_tool::kExitFailure;
    Loop();
    Shutdown();
    return Peers.GaveUp() ? kwelsp_tool::kExitFailure : ExitCode;
}

} // namespace

int RunRelay(Config &C) {
    Relay R(C);
    return R.Run();
}

} // namespace kwelsp_relay
