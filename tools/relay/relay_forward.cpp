// relay_forward.cpp - the sending side's streams: stand-in to window to
// route, and the acknowledgements that free the window.
#include "relay_forward.h"

#include <algorithm>
#include <cinttypes>

namespace kwelsp_relay {

struct Forwarder::Stream {
    Stream(const ForwardSpec &S, uint64_t Frames, std::size_t Bytes, std::size_t Start)
        : Spec(S), Window(Frames, Bytes, Start) {}
    ForwardSpec Spec;
    StandIn Fifo;
    uint64_t Id = 0;
    OutboundWindow Window;
    Journal Saved; // with --journal only
    bool HasRoute = false;
    std::string RouteRid;
    bool Full = false;
    bool Failed = false;
    bool UnroutedTold = false;
    uint64_t FramesOut = 0, BytesOut = 0, Expired = 0, Torn = 0; // its own share of the counters
};

// Options, Count and Log are kept as references, so they must outlive the Forwarder.
Forwarder::Forwarder(const Config &Options, Counters &Count, RelayLog &Log)
    : Options_(Options), Count_(Count), Log_(Log) {}

// Defined here because Stream is incomplete in the header and unique_ptr needs the whole type to
// delete it.
Forwarder::~Forwarder() = default;

bool Forwarder::Open(const std::function<uint64_t()> &NewId, Clock::time_point Now, std::string &Error) {
    for (const ForwardSpec &F : Options_.Forwards) {
        auto S =
            std::make_unique<Stream>(F, Options_.Window, Options_.WindowBytes,
                                     Options_.WindowStart > 0 ? Options_.WindowStart : kWindowStartBytes);
        S->Id = NewId();
        if (!S->Fifo.Open(F.Local, Options_.GroupWritable ? 0660 : 0600, Error)) {
            Close(); // removes the FIFOs made so far
            return false;
        }
        if (!S->Fifo.MarkError().empty())
            Log_.Line(nullptr,
                      "warning: %s: cannot mark it as this relay's stand-in (%s), so a relay of this "
                      "machine told to deliver into it cannot tell, and would send its frames round again",
                      Escape(F.Local).c_str(), Escape(S->Fifo.MarkError()).c_str());
        if (!Options_.JournalDir.empty()) {
            Journal::Held Earlier;
            if (!S->Saved.Open(Options_.JournalDir, F.Local, S->Id, Earlier, Error)) {
                Close();
                return false;
            }
            // The stream goes on where the last run stopped: same id, same
            // sequence numbers, so the receiver drops what it already wrote.
            // A new journal has no id of its own (0); it was made with the
            // one given, which the next run reads back.
            if (Earlier.Stream != 0)
                S->Id = Earlier.Stream;
            if (!Earlier.Frames.empty())
                Log_.Line(nullptr, "%s: %zu frame(s) from the journal, sent again from %" PRIu64,
                          Escape(F.Local).c_str(), Earlier.Frames.size(), Earlier.Base);
            S->Window.Restore(Earlier.Base, std::move(Earlier.Frames), Now,
                              SteadyTimes(Earlier.TakenMs, Now));
        }
        Streams_.push_back(std::move(S));
    }
    return true;
}

namespace {

// The wall clock in milliseconds since the epoch: what a journal records of
// when a frame was read, since the steady clock does not outlast a run.
int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::vector<Clock::time_point> Forwarder::SteadyTimes(const std::vector<int64_t> &TakenMs,
                                                      Clock::time_point Now) {
    // A frame read before the restart is as old now as the wall clock says
    // (a clock set back makes it no younger than new); one the journal has
    // no time for counts from now.
    const int64_t Wall = WallMs();
    std::vector<Clock::time_point> Out;
    for (const int64_t Ms : TakenMs)
        Out.push_back(Ms <= 0 || Ms >= Wall ? Now : Now - std::chrono::milliseconds(Wall - Ms));
    return Out;
}

std::vector<int64_t> Forwarder::WallTimes(const Stream &S, Clock::time_point Now) {
    const int64_t Wall = WallMs();
    std::vector<int64_t> Out;
    for (uint64_t Seq = S.Window.Base(); Seq < S.Window.End(); ++Seq)
        Out.push_back(
            Wall -
            std::chrono::duration_cast<std::chrono::milliseconds>(Now - S.Window.TakenAt(Seq)).count());
    return Out;
}

void Forwarder::Close() {
    // Destroying a stream closes its StandIn, which removes the FIFO, and its Journal, which
    // writes out what is still queued.
    Streams_.clear();
}

void Forwarder::Route(const PeerMap &Peers, Clock::time_point Now) {
    for (auto &S : Streams_) {
        const Peer *Route = nullptr;
        // The first match in map order wins, so with two peers delivering the name the one with
        // the lower key is taken.
        for (auto &[Rid, P] : Peers)
            if (P.Registered && P.Delivers(S->Spec.Remote)) {
                Route = &P;
                break;
            }
        // Comparing routing ids as well catches a switch from one peer straight to another, where
        // HasRoute stays true.
        const bool Changed =
            (Route != nullptr) != S->HasRoute || (Route != nullptr && Route->Rid != S->RouteRid);
        if (!Changed)
            continue;
        S->HasRoute = Route != nullptr;
        S->RouteRid = Route != nullptr ? Route->Rid : std::string();
        if (S->HasRoute)
            S->UnroutedTold = false;
        // A new route (or the same peer over a new connection) has seen
        // none of what was in flight: everything unacknowledged goes again.
        S->Window.Rewind(Now);
    }
}

void Forwarder::Read(Clock::time_point Now) {
    for (auto &S : Streams_) {
        if (S->Failed)
            continue;
        // Not read while the window is full: what came meanwhile is not
        // seen, so a partial frame is no sign of a writer gone.
        if (!S->Window.HasRoom())
            S->Fifo.Paused();
        std::string Frame, Why;
        bool Stamped = false; // this turn's read time is in the journal
        while (S->Window.HasRoom()) {
            const StandIn::Result R = S->Fifo.Next(Frame, Why);
            if (R == StandIn::Result::Frame) {
                if (S->Saved.IsOpen() && !Stamped) {
                    S->Saved.Taken(S->Window.End(), WallMs());
                    Stamped = true;
                }
                if (S->Saved.IsOpen())
                    S->Saved.Add(S->Window.End(), Frame);
                S->Window.Push(std::move(Frame), Now);
                continue;
            }
            if (R == StandIn::Result::TakenBack) {
                Count_.StandInDropped += S->Fifo.DroppedBytes();
                Log_.Line(nullptr,
                          "%s: took back the stand-in an earlier run left, so its senders' open "
                          "descriptors reach this run; dropped the %zu byte(s) it held (not known to "
                          "start at a frame boundary)",
                          Escape(S->Spec.Local).c_str(), S->Fifo.DroppedBytes());
                continue;
            }
            if (R == StandIn::Result::Torn) {
                ++Count_.Torn;
                ++S->Torn;
                Log_.Line("torn",
                          "%s: dropped a frame whose writer went away before its end (%zu byte(s) of "
                          "it had come); the stream goes on with the next frame",
                          Escape(S->Spec.Local).c_str(), S->Fifo.TornBytes());
                continue;
            }
            if (R == StandIn::Result::Broken) {
                ++Count_.Broken;
                Log_.Line("broken",
                          "%s: broken stream: a header announces %ld payload bytes (at most %d); "
                          "nothing of it is forwarded, the FIFO was emptied",
                          Escape(S->Spec.Local).c_str(), static_cast<long>(S->Fifo.BrokenLength()),
                          LSP_MAX_PAYLOAD);
                continue;
            }
            if (R == StandIn::Result::Failed) {
                Log_.Line(nullptr, "%s", Escape(Why).c_str());
                S->Failed = true;
            }
            break;
        }
        // Into the journal before anything of this turn's reads is sent:
        // from here on they count as taken.
        if (S->Saved.IsOpen() && !S->Saved.Flush(Why)) {
            Log_.Line(nullptr, "%s", Escape(Why).c_str());
            S->Failed = true;
        }
        const bool Full = !S->Window.HasRoom();
        if (Full && !S->Full)
            ++Count_.WindowFull;
        S->Full = Full;
    }
}

std::vector<uint32_t> Forwarder::AgesOf(const Stream &S, const OutboundWindow::Batch &B,
                                        Clock::time_point Now) {
    std::vector<uint32_t> Ages;
    Ages.reserve(B.Count);
    for (uint32_t I = 0; I < B.Count; ++I) {
        const auto Ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Now - S.Window.TakenAt(B.First + I))
                .count();
        Ages.push_back(Ms <= 0 ? 0 : Ms >= kMaxAgeMs ? kMaxAgeMs : static_cast<uint32_t>(Ms));
    }
    return Ages;
}

std::vector<std::string> Forwarder::Send(Sender &Wire, Clock::time_point Now) {
    std::vector<std::string> Gone;
    // The receiving relay holds each frame no longer than this less its age.
    const uint32_t MaxAgeMs = static_cast<uint32_t>(std::min<long long>(Options_.MaxAge.count(), kMaxAgeMs));
    for (auto &S : Streams_) {
        // A stream on a connection found closed this turn waits for the
        // loop to route it again.
        if (!S->HasRoute || std::find(Gone.begin(), Gone.end(), S->RouteRid) != Gone.end())
            continue;
        while (S->Window.Pending()) {
            std::string Data;
            const OutboundWindow::Batch B = S->Window.Next(kMaxBatchFrames, kMaxBatchBytes, Data);
            const std::string Control = FramesControl(S->Spec.Remote, B.Count, S->Id, B.First, B.Oldest,
                                                      MaxAgeMs, AgesOf(*S, B, Now));
            const SendResult R = Wire.Send(S->RouteRid, {&Control, &Data});
            if (R == SendResult::Blocked)
                break;
            if (R == SendResult::Gone) {
                Gone.push_back(S->RouteRid);
                break;
            }
            const OutboundWindow::SentCounts C = S->Window.Sent(B, Now);
            Count_.FramesOut += C.New;
            Count_.BytesOut += C.NewBytes;
            S->FramesOut += C.New;
            S->BytesOut += C.NewBytes;
            Count_.Resent += C.Again;
        }
    }
    return Gone;
}

void Forwarder::Done(Stream &S) {
    // This merely queues the record, and the Flush in a later Read writes it. If a kill loses it,
    // the next run sends those frames again and the receiver drops them.
    if (S.Saved.IsOpen())
        S.Saved.Done(S.Window.Base());
}

// False is kept for acknowledgements no peer may send; a late one from a former route returns true
// and changes nothing.
bool Forwarder::OnAck(const std::string &Rid, const Ack &A, bool Resend, Clock::time_point Now,
                      std::string &Why) {
    Stream *S = nullptr;
    for (auto &Candidate : Streams_)
        if (Candidate->Id == A.Stream)
            S = Candidate.get();
    if (S == nullptr) {
        Why = "acknowledgement for an unknown stream";
        return false;
    }
    if (!S->HasRoute || S->RouteRid != Rid)
        return true; // from a peer this stream no longer goes to
    // The base tells whether anything was freed: a repeated acknowledgement leaves it as it was
    // and adds no journal record.
    const uint64_t Before = S->Window.Base();
    if (S->Window.OnAck(A.Next, Resend, Now) == OutboundWindow::AckResult::Impossible) {
        Why = "acknowledgement of frames never sent";
        return false;
    }
    if (S->Window.Base() != Before)
        Done(*S);
    return true;
}

void Forwarder::Tick(Clock::time_point Now, bool AnyPeer) {
    for (auto &S : Streams_) {
        if (S->HasRoute)
            S->Window.CheckTimeout(Now, kAckTimeout);
        if (Options_.MaxAge.count() > 0) {
            const std::size_t Dropped = S->Window.Expire(Now, Options_.MaxAge);
            if (Dropped > 0) {
                Count_.Expired += Dropped;
                S->Expired += Dropped;
                Done(*S);
                Log_.Line("expired", "%s: dropped %zu frame(s) held longer than --max-age",
                          Escape(S->Spec.Local).c_str(), Dropped);
            }
        }
        if (!S->HasRoute && AnyPeer && S->Window.Held() > 0 && !S->UnroutedTold) {
            S->UnroutedTold = true;
            ++Count_.Unrouted;
            Log_.Line("unrouted", "%s: no connected relay delivers %s; %zu frame(s) held until one does",
                      Escape(S->Spec.Local).c_str(), Escape(S->Spec.Remote).c_str(), S->Window.Held());
        }
    }
}

void Forwarder::Sweep() {
    for (auto &S : Streams_) {
        S->Fifo.AnswerProbes();
        std::string Why;
        if (S->Saved.IsOpen() && !S->Saved.CompactIfLarge(S->Window.Base(), S->Window.HeldFrames(), Why,
                                                          WallTimes(*S, Clock::now())))
            Log_.Line("journal", "%s", Escape(Why).c_str());
    }
}

int Forwarder::Poll(std::vector<PollFd> &Fds, bool Blocked) const {
    int Timeout = kIdlePollMs;
    for (auto &S : Streams_) {
        // A stand-in taken back waits for the frame lock: looked at again
        // shortly, not on POLLIN, which its bytes would keep raising.
        // Part of a frame whose writer may be gone: looked at again within
        // a few milliseconds, so that it is known before another writes.
        if (S->Fifo.DropPending()) {
            Timeout = std::min(Timeout, kLockPollMs);
        } else {
            if (S->Fifo.PartialWaiting())
                Timeout = std::min(Timeout, kLockPollMs * 5);
            if (!S->Failed && S->Window.HasRoom())
                Fds.push_back({S->Fifo.Fd(), false});
        }
        if (S->HasRoute && S->Window.Pending() && !Blocked)
            Timeout = 0;
    }
    return Timeout;
}

void Forwarder::AddNames(const PeerMap &Peers, const std::string &ServerKey,
                         std::vector<NameFigures> &Out) const {
    for (auto &S : Streams_) {
        NameFigures N;
        N.Name = S->Spec.Local;
        N.Forward = true;
        if (S->HasRoute) {
            auto P = Peers.find(S->RouteRid);
            N.Peer = P != Peers.end() && !P->second.Key.empty() ? P->second.Key : ServerKey;
        }
        N.Held = S->Window.Held();
        N.HeldBytes = S->Window.HeldBytes();
        N.FramesOut = S->FramesOut;
        N.BytesOut = S->BytesOut;
        N.Expired = S->Expired;
        N.Torn = S->Torn;
        Out.push_back(std::move(N));
    }
}

void Forwarder::AddGauges(Gauges &G) const {
    for (auto &S : Streams_) {
        G.Held += S->Window.Held();
        G.HeldBytes += S->Window.HeldBytes();
        G.WindowBytes += S->Window.Limit();
        // Amounts are summed over the streams, but for the round trip the longest one is kept.
        G.RoundTripUs = std::max<long long>(
            G.RoundTripUs,
            std::chrono::duration_cast<std::chrono::microseconds>(S->Window.RoundTrip()).count());
    }
}

} // namespace kwelsp_relay
