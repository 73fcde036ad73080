// test_relay_window.cpp - a stream's sequence rules in process: the sending
// window and the receiving order, case by case and together over a link
// that loses, doubles and reorders batches and acknowledgements, and with
// a receiver that restarts.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay_window.h"

namespace kwelsp_relay {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string FrameOf(uint64_t Seq) {
    return "frame " + std::to_string(Seq);
}

TEST(RelayInboundOrder, TakesFramesInOrderOnly) {
    struct Batch {
        uint64_t Oldest, First, Count;
        bool Room = true;
    };
    const struct {
        const char *What;
        uint64_t Start;   // the first batch's oldest
        bool WriteAtOnce; // each taken frame written before the next batch
        std::vector<Batch> Batches;
        std::vector<uint64_t> Taken;
        uint64_t Duplicates;
        bool ResendDue;
        uint64_t ResendFrom, AckNext;
    } Rows[] = {
        {"in order", 1, true, {{1, 1, 3}, {1, 4, 2}}, {1, 2, 3, 4, 5}, 0, false, 6, 6},
        {"a batch twice", 1, true, {{1, 1, 3}, {1, 1, 3}}, {1, 2, 3}, 3, false, 4, 4},
        {"overlapping batches", 1, true, {{1, 1, 3}, {1, 2, 3}}, {1, 2, 3, 4}, 2, false, 5, 5},
        {"a batch lost", 1, true, {{1, 1, 2}, {1, 5, 2}}, {1, 2}, 0, true, 3, 3},
        {"batches reordered", 1, true, {{1, 3, 2}, {1, 1, 2}, {1, 3, 2}}, {1, 2, 3, 4}, 0, true, 5, 5},
        {"a receiver that restarted starts at the sender's oldest",
         50,
         true,
         {{50, 50, 2}},
         {50, 51},
         0,
         false,
         52,
         52},
        {"after a restart, frames past the oldest are missing", 10, true, {{10, 12, 2}}, {}, 0, true, 10, 10},
        {"the sender moved on while nothing was queued",
         1,
         true,
         {{1, 1, 2}, {7, 7, 1}},
         {1, 2, 7},
         0,
         false,
         8,
         8},
        {"no jump past frames still queued", 1, false, {{1, 1, 2}, {7, 7, 1}}, {1, 2}, 0, true, 3, 1},
        {"no room: pushed back, nothing taken", 1, true, {{1, 1, 3, false}}, {}, 0, true, 1, 1},
        {"room again after a push back", 1, true, {{1, 1, 3, false}, {1, 1, 3}}, {1, 2, 3}, 0, true, 4, 4},
    };
    for (const auto &R : Rows) {
        SCOPED_TRACE(R.What);
        InboundOrder O(R.Start);
        std::vector<uint64_t> Taken;
        uint64_t Duplicates = 0;
        for (const Batch &B : R.Batches) {
            O.OnBatch(B.Oldest);
            for (uint64_t Seq = B.First; Seq < B.First + B.Count; ++Seq) {
                const InboundOrder::Verdict V = O.Offer(Seq, B.Room);
                if (V == InboundOrder::Verdict::Duplicate) {
                    ++Duplicates;
                    continue;
                }
                if (V != InboundOrder::Verdict::Take)
                    break;
                Taken.push_back(Seq);
                if (R.WriteAtOnce)
                    O.Written(Seq);
            }
        }
        EXPECT_EQ(Taken, R.Taken);
        EXPECT_EQ(Duplicates, R.Duplicates);
        const Clock::time_point Now = Clock::now();
        EXPECT_EQ(O.ResendDue(Now, milliseconds(200), 1024, true), R.ResendDue);
        EXPECT_EQ(O.ResendFrom(), R.ResendFrom);
        EXPECT_EQ(O.AckNext(), R.AckNext);
        EXPECT_EQ(O.Queued(), R.WriteAtOnce ? 0u : Taken.size());
    }
}

TEST(RelayInboundOrder, AcknowledgesWhatWaitsAndAsksForResendsSparingly) {
    const Clock::time_point T0 = Clock::now();
    InboundOrder O(1);
    ASSERT_EQ(O.Offer(1, true), InboundOrder::Verdict::Take);
    // Queued, not written: no acknowledgement moves anything, but one that
    // says the receiver lives is due every keepalive.
    EXPECT_TRUE(O.AckDue(T0, milliseconds(500)));
    O.AckSent(T0);
    EXPECT_FALSE(O.AckDue(T0 + milliseconds(100), milliseconds(500)));
    EXPECT_TRUE(O.AckDue(T0 + milliseconds(600), milliseconds(500)));
    O.Written(1);
    EXPECT_TRUE(O.AckDue(T0 + milliseconds(100), milliseconds(500)));
    EXPECT_EQ(O.AckNext(), 2u);

    ASSERT_EQ(O.Offer(5, true), InboundOrder::Verdict::Gap);
    EXPECT_FALSE(O.ResendDue(T0, milliseconds(200), 1024, false)) << "no room: not yet";
    ASSERT_TRUE(O.ResendDue(T0, milliseconds(200), 1024, true));
    O.ResendSent(T0);
    ASSERT_EQ(O.Offer(6, true), InboundOrder::Verdict::Gap);
    EXPECT_FALSE(O.ResendDue(T0 + milliseconds(100), milliseconds(200), 1024, true));
    EXPECT_TRUE(O.ResendDue(T0 + milliseconds(300), milliseconds(200), 1024, true));
}

TEST(RelayOutboundWindow, HoldsSendsAndFreesByTheRules) {
    enum Op { Push, Send, AckOp, ResendOp, Timeout, Expire, Later };
    struct Step {
        Op What;
        uint64_t N = 0; // frames to push, the ack's next, seconds later
    };
    const struct {
        const char *What;
        std::vector<Step> Steps;
        uint64_t Base, SendSeq, Held, New, Again, Impossible;
    } Rows[] = {
        {"acknowledgements free the window", {{Push, 5}, {Send}, {AckOp, 3}}, 3, 6, 3, 5, 0, 0},
        {"a resend goes back", {{Push, 5}, {Send}, {ResendOp, 2}, {Send}}, 2, 6, 4, 5, 4, 0},
        {"a resend of what was acknowledged moves nothing back",
         {{Push, 5}, {Send}, {AckOp, 4}, {ResendOp, 2}},
         4,
         6,
         2,
         5,
         0,
         0},
        {"an acknowledgement of frames never sent", {{Push, 5}, {Send}, {AckOp, 9}}, 1, 6, 5, 5, 0, 1},
        {"no progress for the timeout: all again",
         {{Push, 3}, {Send}, {Later, 3}, {Timeout}, {Send}},
         1,
         4,
         3,
         3,
         3,
         0},
        {"progress keeps the timeout away",
         {{Push, 3}, {Send}, {Later, 1}, {AckOp, 2}, {Later, 1}, {Timeout}},
         2,
         4,
         2,
         3,
         0,
         0},
        {"frames past --max-age dropped from the front",
         {{Push, 3}, {Later, 5}, {Push, 2}, {Later, 1}, {Expire}, {Send}, {AckOp, 6}},
         6,
         6,
         0,
         2,
         0,
         0},
        {"sent frames expire too, and what follows goes on",
         {{Push, 2}, {Send}, {Later, 9}, {Push, 1}, {Expire}, {Send}, {AckOp, 4}},
         4,
         4,
         0,
         3,
         0,
         0},
    };
    for (const auto &R : Rows) {
        SCOPED_TRACE(R.What);
        OutboundWindow W(16, 1 << 20);
        Clock::time_point Now = Clock::now();
        uint64_t Pushed = 0, New = 0, Again = 0, Impossible = 0;
        for (const Step &S : R.Steps) {
            switch (S.What) {
            case Push:
                for (uint64_t I = 0; I < S.N; ++I)
                    W.Push(FrameOf(++Pushed), Now);
                break;
            case Send:
                while (W.Pending()) {
                    std::string Data;
                    const OutboundWindow::Batch B = W.Next(64, 1 << 20, Data);
                    ASSERT_GT(B.Count, 0u);
                    const OutboundWindow::SentCounts C = W.Sent(B, Now);
                    New += C.New;
                    Again += C.Again;
                }
                break;
            case AckOp:
            case ResendOp:
                if (W.OnAck(S.N, S.What == ResendOp, Now) == OutboundWindow::AckResult::Impossible)
                    ++Impossible;
                break;
            case Timeout:
                W.CheckTimeout(Now, seconds(2));
                break;
            case Expire:
                W.Expire(Now, seconds(3));
                break;
            case Later:
                Now += seconds(S.N);
                break;
            }
        }
        EXPECT_EQ(W.Base(), R.Base);
        EXPECT_EQ(W.SendSeq(), R.SendSeq);
        EXPECT_EQ(W.Held(), R.Held);
        EXPECT_EQ(New, R.New);
        EXPECT_EQ(Again, R.Again);
        EXPECT_EQ(Impossible, R.Impossible);
    }
}

TEST(RelayOutboundWindow, BatchesAndRoomKeepTheirBounds) {
    OutboundWindow W(4, 1 << 20);
    const Clock::time_point Now = Clock::now();
    int Taken = 0;
    while (W.HasRoom() && Taken < 10) {
        W.Push(std::string(100 * 1024, 'x'), Now);
        ++Taken;
    }
    EXPECT_EQ(Taken, 4);
    std::string Data;
    // Two frames of 100 KiB fit 256 KiB, a third does not.
    const OutboundWindow::Batch B = W.Next(64, 256 * 1024, Data);
    EXPECT_EQ(B.Count, 2u);
    EXPECT_EQ(Data.size(), 200u * 1024);
    // A window in bytes: past its first frame, no more than MaxBytes.
    OutboundWindow Bytes(1024, 150 * 1024);
    Taken = 0;
    while (Bytes.HasRoom() && Taken < 10) {
        Bytes.Push(std::string(100 * 1024, 'x'), Now);
        ++Taken;
    }
    EXPECT_EQ(Taken, 2);
    EXPECT_EQ(Bytes.HeldBytes(), 200u * 1024);
}

// The two sides over a link: each row says how often (one in N, drawn from
// a fixed seed, so a run repeats) the link loses a batch or an
// acknowledgement, delivers a batch twice, or lets a batch overtake the one
// before it, and when the receiver restarts. Every frame
// must be written; with no restart each exactly once and in order; with one,
// again only frames written before it and not acknowledged, at most one
// window.
TEST(RelayWindowAndOrder, EveryFrameArrivesOverABadLink) {
    const struct {
        const char *What;
        unsigned LoseBatch, DoubleBatch, SwapBatch, LoseAck; // one in N (0: never)
        int RestartAt;                                       // the step (0: never)
    } Rows[] = {
        {"a good link", 0, 0, 0, 0, 0},
        {"every third batch lost", 3, 0, 0, 0, 0},
        {"every second batch delivered twice", 0, 2, 0, 0, 0},
        {"every third batch overtaken by the next", 0, 0, 3, 0, 0},
        {"every second acknowledgement lost", 0, 0, 0, 2, 0},
        {"all of it at once", 4, 3, 5, 2, 0},
        {"the receiver restarts", 0, 0, 0, 0, 40},
        {"the receiver restarts on a bad link", 4, 3, 5, 3, 60},
    };
    constexpr uint64_t kFrames = 2000, kWindow = 32;
    for (const auto &R : Rows) {
        SCOPED_TRACE(R.What);
        OutboundWindow W(kWindow, 1 << 20);
        std::unique_ptr<InboundOrder> In;
        Clock::time_point Now = Clock::now();
        struct InFlight {
            OutboundWindow::Batch B;
            std::string Data;
        };
        std::deque<InFlight> Link;
        std::vector<uint64_t> Written;
        uint64_t Pushed = 0;
        int Batches = 0;
        bool Restarted = false;
        std::mt19937 Rng(20261224);
        auto OneIn = [&](unsigned N) { return N != 0 && Rng() % N == 0; };
        for (int Step = 0; Step < 200000 && (Written.empty() || Written.back() < kFrames || W.Held() > 0);
             ++Step) {
            while (W.HasRoom() && Pushed < kFrames)
                W.Push(FrameOf(++Pushed), Now);
            // Two batches a step, so the link has something to reorder.
            for (int K = 0; K < 2 && W.Pending(); ++K) {
                InFlight F;
                F.B = W.Next(4, 1 << 20, F.Data);
                W.Sent(F.B, Now);
                ++Batches;
                if (!OneIn(R.LoseBatch)) {
                    Link.push_back(F);
                    if (OneIn(R.DoubleBatch))
                        Link.push_back(F);
                }
            }
            if (Link.size() >= 2 && OneIn(R.SwapBatch))
                std::swap(Link[0], Link[1]);
            if (R.RestartAt && Step == R.RestartAt) {
                In.reset(); // all it knew is gone; what it wrote stays written
                Restarted = true;
            }
            while (!Link.empty()) {
                const InFlight F = Link.front();
                Link.pop_front();
                if (!In)
                    In = std::make_unique<InboundOrder>(F.B.Oldest);
                In->OnBatch(F.B.Oldest);
                for (uint64_t Seq = F.B.First; Seq < F.B.First + F.B.Count; ++Seq) {
                    const InboundOrder::Verdict V = In->Offer(Seq, true);
                    if (V == InboundOrder::Verdict::Duplicate)
                        continue;
                    if (V != InboundOrder::Verdict::Take)
                        break;
                    Written.push_back(Seq);
                    In->Written(Seq);
                }
            }
            if (In && In->AckDue(Now, milliseconds(500))) {
                const uint64_t Next = In->AckNext();
                In->AckSent(Now);
                if (!OneIn(R.LoseAck)) {
                    ASSERT_EQ(W.OnAck(Next, false, Now), OutboundWindow::AckResult::Moved);
                }
            }
            if (In && In->ResendDue(Now, milliseconds(200), 1024, true)) {
                const uint64_t From = In->ResendFrom();
                In->ResendSent(Now);
                ASSERT_EQ(W.OnAck(From, true, Now), OutboundWindow::AckResult::Moved);
            }
            Now += milliseconds(50);
            W.CheckTimeout(Now, seconds(2));
        }
        ASSERT_EQ(W.Held(), 0u) << "frames never acknowledged";
        std::vector<bool> Seen(kFrames + 1, false);
        uint64_t Again = 0;
        for (std::size_t I = 0; I < Written.size(); ++I) {
            ASSERT_GE(Written[I], 1u);
            ASSERT_LE(Written[I], kFrames);
            if (Seen[Written[I]])
                ++Again;
            Seen[Written[I]] = true;
            if (!Restarted && I > 0) {
                ASSERT_EQ(Written[I], Written[I - 1] + 1) << "out of order at " << I;
            }
        }
        for (uint64_t Seq = 1; Seq <= kFrames; ++Seq)
            ASSERT_TRUE(Seen[Seq]) << "frame " << Seq << " never written";
        if (Restarted)
            EXPECT_LE(Again, kWindow);
        else
            EXPECT_EQ(Again, 0u);
    }
}

// A stream over a link of a given one-way delay and rate (a queue served
// at the rate, then the delay each way; the receiver acknowledges what
// arrives at once), its senders offering Offered bytes a second (0: as
// much as the window takes). Run returns the window's limit at the end and
// the rate delivered over the last half of the run; what is in flight
// stays in flight from one run to the next. A lossy link loses one batch in
// LoseOneIn (drawn from a fixed seed) the way TCP does: it arrives late,
// sent again (by LateBy, a retransmission timeout; by default a round
// trip, once the loss is seen), and everything behind it waits for it.
struct LinkRun {
    std::size_t Limit;
    double Delivered; // bytes per second
};
class Link {
public:
    explicit Link(unsigned LoseOneIn = 0, std::chrono::milliseconds LateBy = std::chrono::milliseconds(0))
        : LoseOneIn_(LoseOneIn), LateBy_(LateBy) {}
    LinkRun Run(OutboundWindow &W, std::chrono::microseconds Delay, double Rate, double Offered,
                std::chrono::seconds For, Clock::time_point &Now) {
        const Clock::time_point End = Now + For, Half = Now + For / 2;
        const std::string Frame(1024, 'f');
        std::size_t Late = 0;
        const double PerTick = Offered * 1e-4;
        for (; Now < End; Now += std::chrono::microseconds(100)) {
            while (!Acks_.empty() && Acks_.front().AckAt <= Now) {
                EXPECT_EQ(W.OnAck(Acks_.front().Next, false, Now), OutboundWindow::AckResult::Moved);
                if (Acks_.front().ArriveAt >= Half)
                    Late += Acks_.front().Bytes;
                Acks_.pop_front();
            }
            Credit_ += PerTick;
            while (W.HasRoom() && (Offered == 0 || Credit_ >= Frame.size())) {
                W.Push(Frame, Now);
                Credit_ -= Offered == 0 ? 0 : Frame.size();
            }
            if (!W.HasRoom())
                Credit_ = 0; // a sender held back by a full window offers no more
            while (W.Pending()) {
                std::string Data;
                const OutboundWindow::Batch B = W.Next(64, 256 * 1024, Data);
                W.Sent(B, Now);
                Free_ = std::max(Free_, Now) + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(Data.size() / Rate));
                Clock::time_point Arrive = Free_ + Delay;
                if (LoseOneIn_ != 0 && Rng_() % LoseOneIn_ == 0)
                    Arrive += LateBy_.count() != 0 ? Clock::duration(LateBy_) : Clock::duration(2 * Delay);
                Arrive = std::max(Arrive, LastArrive_);
                LastArrive_ = Arrive;
                Acks_.push_back({Arrive, Arrive + Delay, B.First + B.Count, Data.size()});
            }
        }
        return {W.Limit(), static_cast<double>(Late) / std::chrono::duration<double>(For / 2).count()};
    }

private:
    struct InFlight {
        Clock::time_point ArriveAt, AckAt;
        uint64_t Next;
        std::size_t Bytes;
    };
    std::deque<InFlight> Acks_;
    Clock::time_point Free_{}, LastArrive_{};
    double Credit_ = 0;
    unsigned LoseOneIn_;
    std::chrono::milliseconds LateBy_;
    std::mt19937 Rng_{20270103};
};

// The window follows the stream: over a long fat link it grows until the
// link is full (or to its ceiling), losses or not; for senders slower than
// the link it stays at its start, and falls back there when a fast stream
// slows down.
TEST(RelayOutboundWindow, FollowsTheLinksRoundTrip) {
    using std::chrono::microseconds;
    constexpr std::size_t kStart = 1 << 20, kCeiling = 16 << 20;
    const struct {
        const char *What;
        microseconds Delay;
        double Rate, Offered;
        unsigned LoseOneIn; // batches (0: none lost)
        milliseconds LateBy;
        std::size_t LimitAtLeast, LimitAtMost;
        double DeliveredAtLeast; // bytes per second
    } Cases[] = {
        // The queue in front of the link grows with the window: it stops
        // once the round trip has doubled, well below the ceiling.
        {"20 ms at 50 MB/s, senders as fast as it goes", microseconds(20000), 50e6, 0, 0, milliseconds(0),
         3 << 20, 10 << 20, 45e6},
        {"20 ms at 400 MB/s: the ceiling", microseconds(20000), 400e6, 0, 0, milliseconds(0), kCeiling,
         kCeiling, 0.9 * kCeiling / 0.04},
        {"100 ms at 20 MB/s", microseconds(100000), 20e6, 0, 0, milliseconds(0), 4 << 20, 12 << 20, 18e6},
        {"20 ms at 400 MB/s, senders at 5 MB/s", microseconds(20000), 400e6, 5e6, 0, milliseconds(0), kStart,
         kStart, 4.5e6},
        {"50 us at 200 MB/s, senders at 100 MB/s", microseconds(50), 200e6, 100e6, 0, milliseconds(0), kStart,
         kStart, 90e6},
        // A batch sent again after a timeout holds back what follows it:
        // the smoothed round trip is far above twice the shortest, but the
        // shortest of each round trip mostly is not, and the window grows
        // to what the link needs (judged by the smoothed one it stayed at
        // its start, at half these rates and less).
        {"20 ms at 20 MB/s, one batch in 100 late by 200 ms", microseconds(20000), 20e6, 0, 100,
         milliseconds(200), 2 << 20, kCeiling, 18e6},
        {"20 ms at 50 MB/s, one batch in 40 late by 200 ms", microseconds(20000), 50e6, 0, 40,
         milliseconds(200), 4 << 20, kCeiling, 40e6},
        // Losses seen at once (a round trip late) move neither the ceiling
        // nor the start of a window its senders do not fill.
        {"20 ms at 400 MB/s, one batch in 40 lost: the ceiling", microseconds(20000), 400e6, 0, 40,
         milliseconds(0), kCeiling, kCeiling, 0.45 * kCeiling / 0.04},
        {"20 ms at 400 MB/s, senders at 5 MB/s, one batch in 20 lost", microseconds(20000), 400e6, 5e6, 20,
         milliseconds(0), kStart, kStart, 4.5e6},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.What);
        OutboundWindow W(65536, kCeiling, kStart);
        Clock::time_point Now{};
        Now += seconds(1);
        Link L(C.LoseOneIn, C.LateBy);
        const LinkRun R = L.Run(W, C.Delay, C.Rate, C.Offered, seconds(4), Now);
        EXPECT_GE(R.Limit, C.LimitAtLeast);
        EXPECT_LE(R.Limit, C.LimitAtMost);
        EXPECT_GE(R.Delivered, C.DeliveredAtLeast);
        EXPECT_GE(std::chrono::duration_cast<microseconds>(W.RoundTrip()), 2 * C.Delay);
        // The same stream when its senders slow down: back to the start.
        const LinkRun Slow = L.Run(W, C.Delay, C.Rate, 2e6, seconds(4), Now);
        EXPECT_EQ(Slow.Limit, kStart);
        EXPECT_GE(Slow.Delivered, 1.8e6);
    }
    // A fixed window (no start given) never moves.
    OutboundWindow Fixed(65536, 2 << 20);
    Clock::time_point Now{};
    EXPECT_EQ(Link().Run(Fixed, microseconds(20000), 1e9, 0, seconds(1), Now).Limit, std::size_t{2} << 20);
}

// A window grown wide on a fast link that then slows down (another route,
// other traffic on it) meets a queue that stays: it shrinks back towards
// what the slower link needs instead of keeping the queue, and the link
// stays busy.
TEST(RelayOutboundWindow, ShrinksUnderAStandingQueue) {
    using std::chrono::microseconds;
    constexpr std::size_t kStart = 1 << 20, kCeiling = 16 << 20;
    const struct {
        const char *What;
        unsigned LoseOneIn;
        std::size_t LimitAtMost;
    } Cases[] = {
        // 25 MB/s across 40 ms is 1 MB; the bound on the shortest round trip
        // (85 ms) lets 2.1 MB stand, and growth overshoots by up to twice.
        {"a clean link", 0, 6 << 20},
        {"one batch in 20 lost", 20, 8 << 20},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.What);
        OutboundWindow W(65536, kCeiling, kStart);
        Clock::time_point Now{};
        Now += seconds(1);
        Link L(C.LoseOneIn);
        ASSERT_EQ(L.Run(W, microseconds(20000), 1e9, 0, seconds(2), Now).Limit, kCeiling);
        const LinkRun Slow = L.Run(W, microseconds(20000), 25e6, 0, seconds(6), Now);
        EXPECT_LE(Slow.Limit, C.LimitAtMost);
        EXPECT_GE(Slow.Limit, kStart * 2);
        EXPECT_GE(Slow.Delivered, 0.9 * 25e6);
    }
}

// What goes again is not timed: an acknowledgement after a resend may
// answer the first sending, and timing it from the second would make the
// round trip look short.
TEST(RelayOutboundWindow, ResentFramesAreNotTimed) {
    OutboundWindow W(65536, 16 << 20, 1 << 20);
    Clock::time_point Now{};
    W.Push(FrameOf(1), Now);
    std::string Data;
    OutboundWindow::Batch B = W.Next(64, 1 << 20, Data);
    W.Sent(B, Now);
    Now += milliseconds(40);
    ASSERT_EQ(W.OnAck(2, false, Now), OutboundWindow::AckResult::Moved);
    EXPECT_EQ(W.RoundTrip(), milliseconds(40));
    W.Push(FrameOf(2), Now);
    B = W.Next(64, 1 << 20, Data);
    W.Sent(B, Now);
    Now += milliseconds(500);
    W.Rewind(Now); // a timeout or a new route: sent again
    B = W.Next(64, 1 << 20, Data);
    W.Sent(B, Now);
    Now += milliseconds(1);
    ASSERT_EQ(W.OnAck(3, false, Now), OutboundWindow::AckResult::Moved);
    EXPECT_EQ(W.RoundTrip(), milliseconds(40));
}

} // namespace
} // namespace kwelsp_relay
