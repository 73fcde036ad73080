// relay_deliver.cpp - the receiving side's streams and destinations: batches
// in, frames out to the FIFOs in order, acknowledgements back.
#include "relay_deliver.h"

#include <algorithm>
#include <cinttypes>

namespace kwelsp_relay {

Deliverer::Deliverer(const std::vector<std::string> &Names, Counters &Count, RelayLog &Log,
                     DeliveryLimits Limits, std::optional<uid_t> Owner)
    : Limits_(Limits), Count_(Count), Log_(Log) {
    for (const std::string &Name : Names)
        if (Deliveries_.find(Name) == Deliveries_.end())
            Deliveries_.emplace(Name, std::make_unique<Delivery>(Name, Owner));
}

Deliverer::~Deliverer() = default;

std::vector<std::string> Deliverer::Names() const {
    std::vector<std::string> Out;
    for (auto &[Name, D] : Deliveries_)
        Out.push_back(Name);
    return Out;
}

// The extra one is the frame being asked about: with two frames of 300 bytes in total waiting, a
// frame of 100 fits if 400 bytes plus three times kHeldFrameCost is within the limit.
bool Deliverer::HasRoom(const Delivery &D, std::size_t Size) const {
    // Each frame waiting counts its bytes and what holding it costs.
    return D.QueuedBytes + (D.Queue.size() + 1) * kHeldFrameCost + Size <= Limits_.DestinationBytes;
}

// Takes a stream off its connection's count. An orphan is skipped because PeerGone has already
// erased the share that counted it; a share found under that Rid now would be a different one.
void Deliverer::Disown(const Stream &S) {
    if (S.Orphan)
        return;
    auto Owner = Shares_.find(S.Rid);
    if (Owner != Shares_.end() && Owner->second.Streams > 0)
        --Owner->second.Streams;
}

Deliverer::Stream *Deliverer::StreamFor(const std::string &Key, const std::string &Rid, const Peer &From,
                                        const Frames &F, Delivery *D) {
    Share &Mine = Shares_[Rid];
    // Rid is not part of the key, so a stream is found again when its relay returns under another
    // Rid.
    const StreamKey Id{Key, F.Stream};
    auto It = Streams_.find(Id);
    if (It != Streams_.end()) {
        Stream &S = It->second;
        if (S.Rid != Rid || S.Orphan) {
            // Its relay on a new connection: the stream goes on.
            Disown(S);
            // Disown must run before this, as it finds the old share through the old Rid.
            S.Rid = Rid;
            S.Orphan = false;
            ++Mine.Streams;
        }
        return &S;
    }
    // A new stream: within the peer's share, then within the table. Only a
    // stream with nothing queued can be forgotten: one of this peer's own
    // first, then (for the table) any, the one unused longest.
    auto Forget = [&](bool OwnOnly) {
        // A stream with frames queued must stay, because each queued frame points to its stream
        // and Write follows that pointer.
        auto Victim = Streams_.end();
        for (auto J = Streams_.begin(); J != Streams_.end(); ++J)
            if (J->second.Order.Queued() == 0 && (!OwnOnly || (J->second.Rid == Rid && !J->second.Orphan)) &&
                (Victim == Streams_.end() || J->second.LastUsed < Victim->second.LastUsed))
                Victim = J;
        if (Victim == Streams_.end())
            return false;
        Disown(Victim->second);
        Streams_.erase(Victim);
        return true;
    };
    // The peer's own limit comes first: forgetting one of its streams also frees a place in the
    // table, so another peer's stream is less likely to be dropped. If either limit cannot be met,
    // no stream is made.
    if ((Mine.Streams >= Limits_.StreamsPerPeer && !Forget(true)) ||
        (Streams_.size() >= Limits_.Streams && !Forget(false))) {
        Count_.PushedBack += F.Count;
        Log_.Line("stream limit",
                  "pushed back %" PRIu32 " frame(s) of a new stream from relay %s at %s: it has %zu "
                  "stream(s) here with frames waiting",
                  F.Count, Hex(From.RelayId).c_str(), Escape(From.Address).c_str(), Mine.Streams);
        return nullptr; // not taken, not acknowledged: the peer sends again
    }
    Stream S(F.Oldest, D);
    S.Name = F.Name;
    S.Rid = Rid;
    ++Mine.Streams;
    // Queued frames keep this address, so the table must not move its entries while they wait.
    return &Streams_.emplace(Id, std::move(S)).first->second;
}

Deliverer::Intake Deliverer::OnFrames(const std::string &Key, const std::string &Rid, const Peer &From,
                                      const Frames &F, Clock::time_point Now, std::string &Why) {
    auto D = Deliveries_.find(F.Name);
    if (D == Deliveries_.end()) {
        // Never written: the peer must not reach any FIFO not listed here.
        Count_.Refused += F.Count;
        Log_.Line("undelivered", "refused frames for %s: not a name this relay delivers",
                  Escape(F.Name).c_str());
        return Intake::NotDelivered;
    }
    if (!Rules_.May(Key, F.Name)) {
        // A listed key reaches only the destinations its line lists: the
        // frames are not written and not acknowledged (its relay holds
        // them, as for a name nobody delivers).
        Count_.FramesRefused += F.Count;
        D->second->Refused += F.Count;
        if (ToldRefused_.size() < kMaxStreams && ToldRefused_.emplace(Key, F.Name).second)
            Log_.Line(nullptr,
                      "refused frames for %s from relay %s at %s with key %s: the allow file does not list "
                      "that destination for the key (deliver=DEST)",
                      Escape(F.Name).c_str(), Hex(From.RelayId).c_str(), Escape(From.Address).c_str(),
                      Escape(Key).c_str());
        return Intake::NotListed;
    }
    Delivery &Dest = *D->second;
    Dest.LastKey = Key;
    Stream *S = StreamFor(Key, Rid, From, F, &Dest);
    if (S == nullptr)
        return Intake::Handled;
    if (S->Name != F.Name) {
        Why = "a stream changed its destination";
        return Intake::Malformed;
    }
    Share &Mine = Shares_[Rid];
    S->LastUsed = Now;
    S->Order.OnBatch(F.Oldest);
    // Each frame may wait here for what its sender's --max-age leaves of
    // it; the deadline is this relay's own clock, so the two machines'
    // clocks need not agree.
    auto DeadlineOf = [&](uint32_t I) {
        if (F.MaxAgeMs == 0)
            return Clock::time_point::max();
        const uint32_t Age = I < F.AgesMs.size() ? F.AgesMs[I] : 0;
        return Now + std::chrono::milliseconds(Age >= F.MaxAgeMs ? 0 : F.MaxAgeMs - Age);
    };
    for (uint32_t I = 0; I < F.Count; ++I) {
        const uint64_t Seq = F.First + I;
        const std::size_t At = F.Offsets[I];
        const std::size_t Size = (I + 1 < F.Count ? F.Offsets[I + 1] : F.Data->size()) - At;
        const bool Room = S->Order.Queued() < kMaxWindow && HasRoom(Dest, Size) &&
                          Mine.Charged + Size + kHeldFrameCost <= Limits_.PeerBytes;
        const InboundOrder::Verdict V = S->Order.Offer(Seq, Room);
        if (V == InboundOrder::Verdict::Duplicate) {
            ++Count_.Duplicates;
            continue;
        }
        if (V == InboundOrder::Verdict::NoRoom)
            Count_.PushedBack += F.Count - I;
        if (V != InboundOrder::Verdict::Take)
            break;
        Dest.Queue.push_back(QueuedFrame{S, Seq, F.Data->substr(At, Size), DeadlineOf(I)});
        Dest.QueuedBytes += Size;
        Mine.Charged += Size + kHeldFrameCost;
    }
    return Intake::Handled;
}

// Streams are marked rather than erased: their queued frames still get written, and a returning
// relay can take them up again.
void Deliverer::PeerGone(const std::string &Rid) {
    for (auto &[Id, S] : Streams_)
        if (S.Rid == Rid)
            S.Orphan = true;
    Shares_.erase(Rid);
}

void Deliverer::PopFront(Delivery &D) {
    QueuedFrame &F = D.Queue.front();
    D.QueuedBytes -= F.Bytes.size();
    F.From->Order.Written(F.Seq);
    if (!F.From->Orphan) {
        auto Owner = Shares_.find(F.From->Rid);
        if (Owner != Shares_.end())
            Owner->second.Charged -= std::min(Owner->second.Charged, F.Bytes.size() + kHeldFrameCost);
    }
    D.Queue.pop_front();
}

std::size_t Deliverer::ExpireFront(Delivery &D, Clock::time_point Now) {
    // Only from the front: a stream's frames are acknowledged in order, so
    // one behind a frame still waiting cannot be let go before it. It is
    // looked at again before it is written, which is what counts.
    std::size_t Dropped = 0;
    while (!D.Queue.empty() && Now >= D.Queue.front().Deadline) {
        PopFront(D);
        ++Dropped;
    }
    return Dropped;
}

void Deliverer::Write(Clock::time_point Now) {
    for (auto &[Name, D] : Deliveries_) {
        std::size_t Expired = ExpireFront(*D, Now);
        if (!D->Queue.empty() && !(D->State == Destination::Result::WaitOpen && Now < D->RetryAt))
            D->Dest.Verify();
        bool Wrote = false;
        while (!D->Queue.empty() && !(D->State == Destination::Result::WaitOpen && Now < D->RetryAt)) {
            QueuedFrame &F = D->Queue.front();
            const Destination::Result Before = D->State;
            D->State = D->Dest.Write(F.Bytes);
            if (D->State != Destination::Result::Done) {
                if (Before == Destination::Result::Done)
                    ++Count_.DestinationWaits;
                break;
            }
            Wrote = true;
            ++Count_.FramesIn;
            Count_.BytesIn += F.Bytes.size();
            ++D->FramesIn;
            D->BytesIn += F.Bytes.size();
            PopFront(*D);
            Expired += ExpireFront(*D, Now);
        }
        if (Expired > 0) {
            Count_.DeliveryExpired += Expired;
            D->Expired += Expired;
            Log_.Line("expired",
                      "%s: dropped %zu frame(s) that waited here longer than their sender's --max-age "
                      "(%s); never written",
                      Escape(Name).c_str(), Expired,
                      D->LoggedWait.empty() ? "they came too late, or its reader is slow"
                                            : D->LoggedWait.c_str());
        }
        if (D->State == Destination::Result::WaitOpen && Now < D->RetryAt && !Wrote)
            continue;
        // A reader that takes nothing while frames wait (its pipe stays
        // full): told once, by the name given to --deliver, and again once
        // what waited is written.
        const bool Full = !D->Queue.empty() && (D->State == Destination::Result::WaitWrite ||
                                                D->State == Destination::Result::WaitRoom);
        if (Wrote || !Full)
            D->Stuck = false; // it took something: the time counts from here
        if (Full && !D->Stuck) {
            D->Stuck = true;
            D->StuckSince = Now;
        }
        if (D->Stuck && !D->StuckTold && Now - D->StuckSince >= kStalledTold) {
            D->StuckTold = true;
            Log_.Line(nullptr,
                      "%s: its reader has taken nothing for %ld s; %zu frame(s) (%zu bytes) wait for it",
                      Escape(Name).c_str(),
                      static_cast<long>(
                          std::chrono::duration_cast<std::chrono::seconds>(Now - D->StuckSince).count()),
                      D->Queue.size(), D->QueuedBytes);
        } else if (D->StuckTold && D->Queue.empty()) {
            D->StuckTold = false;
            if (Wrote)
                Log_.Line(nullptr, "%s: its reader takes frames again; what waited is written",
                          Escape(Name).c_str());
            else
                Log_.Line(nullptr,
                          "%s: nothing waits for its reader any more: what waited was dropped for "
                          "its sender's --max-age",
                          Escape(Name).c_str());
        }
        if (D->State == Destination::Result::WaitOpen) {
            D->RetryAt = Now + kRetryOpen;
            if (D->LoggedWait != D->Dest.Waiting()) {
                D->LoggedWait = D->Dest.Waiting();
                if (D->Dest.LoopWith() != 0)
                    ++Count_.Loops;
                Log_.Line("frames wait", "%s: frames wait: %s", Escape(Name).c_str(), D->LoggedWait.c_str());
            }
        } else if (!D->LoggedWait.empty()) {
            D->LoggedWait.clear();
            Log_.Line("frames wait", "%s: writing again", Escape(Name).c_str());
        }
    }
}

void Deliverer::SendAcks(Sender &Wire, Clock::time_point Now) {
    for (auto &[Id, S] : Streams_) {
        // An orphan's Rid belongs to a connection that is gone, so there is nobody to answer.
        if (S.Orphan)
            continue;
        if (S.Order.AckDue(Now, kQueuedAckEvery)) {
            const std::string Control = AckControl(MsgType::Ack, Id.second, S.Order.AckNext());
            // When the send is blocked, AckSent is not called, so the acknowledgement stays due
            // for a later call.
            if (Wire.Send(S.Rid, {&Control}) == SendResult::Blocked)
                continue;
            S.Order.AckSent(Now);
        }
        // Asked for again only once its destination has room for a good
        // part of a window, so a full one is not flooded with resends.
        const bool Room = HasRoom(*S.Dest, Limits_.DestinationBytes / 2);
        // Asking for room for half the limit means that what waits, with its holding costs, fills
        // no more than about the other half.
        if (S.Order.ResendDue(Now, kResendEvery, kMaxWindow, Room)) {
            const std::string Control = AckControl(MsgType::Resend, Id.second, S.Order.ResendFrom());
            if (Wire.Send(S.Rid, {&Control}) == SendResult::Blocked)
                continue;
            S.Order.ResendSent(Now);
        }
    }
}

// The age runs from the stream's last batch, not from when its peer left, so one long idle by then
// can go at the next sweep. No share needs correcting, as only orphans are erased.
void Deliverer::Sweep(Clock::time_point Now) {
    for (auto It = Streams_.begin(); It != Streams_.end();)
        if (It->second.Orphan && It->second.Order.Queued() == 0 && Now - It->second.LastUsed > kOrphanKept)
            It = Streams_.erase(It);
        else
            ++It;
}

int Deliverer::Poll(std::vector<PollFd> &Fds) const {
    int Timeout = kIdlePollMs;
    for (auto &[Name, D] : Deliveries_) {
        if (D->Queue.empty())
            continue;
        // A descriptor can wake the poll for WaitWrite; WaitRoom relies on a short timeout
        // instead. Done with frames queued means that they came after the last Write, so the
        // timeout is 0. WaitOpen keeps the idle timeout.
        if (D->State == Destination::Result::WaitWrite && D->Dest.Fd() >= 0)
            Fds.push_back({D->Dest.Fd(), true});
        else if (D->State == Destination::Result::WaitRoom)
            Timeout = std::min(Timeout, kRoomPollMs);
        else if (D->State == Destination::Result::Done)
            Timeout = 0;
    }
    return Timeout;
}

void Deliverer::AddNames(std::vector<NameFigures> &Out) const {
    for (auto &[Name, D] : Deliveries_) {
        NameFigures N;
        N.Name = Name;
        N.Peer = D->LastKey;
        N.Queued = D->Queue.size();
        N.QueuedBytes = D->QueuedBytes;
        N.FramesIn = D->FramesIn;
        N.BytesIn = D->BytesIn;
        N.Refused = D->Refused;
        N.Expired = D->Expired;
        N.Reader = D->State == Destination::Result::WaitOpen || D->Dest.Fd() < 0 ? "none"
                   : D->StuckTold                                                ? "stalled"
                   : D->Stuck                                                    ? "full"
                                                                                 : "writing";
        if (D->State == Destination::Result::WaitOpen && D->Dest.LoopWith() != 0)
            N.Reader = "loop"; // not written: a relay's stand-in
        Out.push_back(std::move(N));
    }
}

// Adds to what G already holds. QueuedBytes is frame bytes alone, without the holding cost that
// HasRoom counts.
void Deliverer::AddGauges(Gauges &G) const {
    for (auto &[Name, D] : Deliveries_) {
        G.Queued += D->Queue.size();
        G.QueuedBytes += D->QueuedBytes;
    }
    G.Streams += Streams_.size();
}

// Streams go first, since they point into the deliveries. Frames still queued are dropped without
// being marked written, and any later batch is refused because no name is left.
void Deliverer::Close() {
    Streams_.clear();
    Deliveries_.clear();
}

} // namespace kwelsp_relay
