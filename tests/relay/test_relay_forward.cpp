// test_relay_forward.cpp - the relay's sending side in process: real
// stand-in FIFOs in a temp dir, a fake sender in place of the socket. What
// a route takes and what a full queue or a closed connection leaves, what
// an acknowledgement frees, and a restart from the journal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay_forward.h"
#include "relay_journal.h"

namespace kwelsp_relay {
namespace {

using std::chrono::milliseconds;

std::string FrameOf(uint32_t Seq, std::size_t Payload = 40) {
    LSP_HEADER_PACKET H;
    std::memset(&H, 0, sizeof H);
    H.DataLength = static_cast<int32_t>(Payload);
    H.LocalSequenceNumber = Seq;
    std::string Out(reinterpret_cast<const char *>(&H), sizeof H);
    Out.append(Payload, static_cast<char>('a' + Seq % 26));
    return Out;
}

// Takes the place of the socket: answers each send from a script (Sent
// once the script is used up) and keeps what was sent.
class FakeSender : public Sender {
public:
    struct Message {
        std::string Rid;
        Parts M;
    };
    SendResult Send(const std::string &Rid, const std::vector<const std::string *> &P) override {
        ++Calls;
        SendResult R = SendResult::Sent;
        if (!Script.empty()) {
            R = Script.front();
            Script.pop_front();
        }
        if (R == SendResult::Sent) {
            Message Out{Rid, {}};
            for (const std::string *Part : P)
                Out.M.push_back(*Part);
            Sent.push_back(std::move(Out));
        }
        return R;
    }
    // The FRAMES message sent at I, parsed as a receiving relay would.
    Frames Batch(std::size_t I) const {
        Frames F;
        std::string Why;
        EXPECT_TRUE(ParseFrames(Sent.at(I).M, F, Why)) << Why;
        return F;
    }
    std::deque<SendResult> Script;
    std::vector<Message> Sent;
    int Calls = 0;
};

Peer Delivering(const std::string &Rid, std::vector<std::string> Names) {
    Peer P;
    P.Rid = Rid;
    P.Registered = true;
    P.Names = std::move(Names);
    return P;
}

class RelayForward : public ::testing::Test {
protected:
    void SetUp() override {
        char Pattern[] = "/tmp/kwelsp-forward-test-XXXXXX";
        ASSERT_NE(::mkdtemp(Pattern), nullptr);
        Dir_ = Pattern;
        Options_.Forwards = {{Dir_ + "/in1", "remote1"}, {Dir_ + "/in2", "remote2"}};
    }
    void TearDown() override {
        CloseWriters();
        const std::string Command = "rm -rf '" + Dir_ + "'";
        EXPECT_EQ(std::system(Command.c_str()), 0);
    }
    // Writes frames First..First+Count-1 into stand-in I (from 0), as a
    // local sender would.
    void Write(std::size_t I, uint32_t First, uint32_t Count) {
        while (Writers_.size() <= I) {
            const int Fd = ::open(Options_.Forwards[Writers_.size()].Local.c_str(), O_WRONLY | O_NONBLOCK);
            ASSERT_GE(Fd, 0);
            Writers_.push_back(Fd);
        }
        for (uint32_t Seq = First; Seq < First + Count; ++Seq) {
            const std::string F = FrameOf(Seq);
            ASSERT_EQ(::write(Writers_[I], F.data(), F.size()), static_cast<ssize_t>(F.size()));
        }
    }
    void CloseWriters() {
        for (int Fd : Writers_)
            ::close(Fd);
        Writers_.clear();
    }
    // Stream ids as the loop makes them: each new.
    static uint64_t NewId() {
        static uint64_t Last = 0x1000;
        return ++Last;
    }
    std::string Dir_;
    Config Options_;
    RelayLog Log_;
    std::vector<int> Writers_;
};

TEST_F(RelayForward, SendsWhatItReadsToItsRouteAndKeepsWhatTheSocketDidNotTake) {
    // Two streams on one route, three frames each; the socket answers the
    // first send of the turn as the row says, every later one Sent.
    const struct {
        const char *What;
        SendResult First;
        int Calls;                     // sends tried this turn
        std::vector<std::string> Gone; // reported to the loop
        uint64_t FramesOut;            // taken by the socket this turn
    } Rows[] = {
        {"both taken", SendResult::Sent, 2, {}, 6},
        {"a full queue keeps that batch; the other stream still goes", SendResult::Blocked, 2, {}, 3},
        {"a closed connection ends the turn of every stream on it", SendResult::Gone, 1, {"r1"}, 0},
    };
    for (const auto &R : Rows) {
        SCOPED_TRACE(R.What);
        Counters Count;
        Forwarder Fwd(Options_, Count, Log_);
        std::string Error;
        ASSERT_TRUE(Fwd.Open(NewId, Clock::now(), Error)) << Error;
        Write(0, 1, 3);
        Write(1, 1, 3);
        const Clock::time_point Now = Clock::now();
        Fwd.Read(Now);
        // Nothing goes before there is a route.
        FakeSender Wire;
        EXPECT_TRUE(Fwd.Send(Wire, Now).empty());
        EXPECT_EQ(Wire.Calls, 0);
        const PeerMap Peers{{"r1", Delivering("r1", {"remote1", "remote2"})}};
        Fwd.Route(Peers, Now);
        std::vector<PollFd> Fds;
        EXPECT_EQ(Fwd.Poll(Fds, false), 0) << "frames to send: no wait";
        EXPECT_EQ(Fwd.Poll(Fds, true), kIdlePollMs) << "the socket was full: wait for it";

        Wire.Script = {R.First};
        EXPECT_EQ(Fwd.Send(Wire, Now), R.Gone);
        EXPECT_EQ(Wire.Calls, R.Calls);
        EXPECT_EQ(Count.FramesOut, R.FramesOut);
        for (std::size_t I = 0; I < Wire.Sent.size(); ++I) {
            const Frames F = Wire.Batch(I);
            EXPECT_EQ(Wire.Sent[I].Rid, "r1");
            EXPECT_EQ(F.Count, 3u);
            EXPECT_EQ(F.First, 1u);
            EXPECT_EQ(F.Oldest, 1u);
            EXPECT_EQ(*F.Data, FrameOf(1) + FrameOf(2) + FrameOf(3));
        }
        Gauges G;
        Fwd.AddGauges(G);
        EXPECT_EQ(G.Held, 6u) << "held until acknowledged, whatever the socket did";

        // The next turn sends what was kept. After a closed connection the
        // loop forgot the peer and routed again; here it comes back.
        if (!R.Gone.empty()) {
            Fwd.Route(PeerMap{}, Now);
            Fwd.Route(Peers, Now);
        }
        FakeSender Next;
        EXPECT_TRUE(Fwd.Send(Next, Now).empty());
        EXPECT_EQ(Count.FramesOut, 6u);
        EXPECT_EQ(Count.Resent, 0u);
        EXPECT_EQ(Next.Sent.size(), (6 - R.FramesOut) / 3);
        Fds.clear();
        EXPECT_EQ(Fwd.Poll(Fds, false), kIdlePollMs) << "all sent: nothing due";
        EXPECT_EQ(Fds.size(), 2u) << "both stand-ins read while their windows have room";
        CloseWriters();
    }
}

// Each batch carries the sender's --max-age and every frame's age when the
// batch goes out, from when it was read: the receiving relay can hold a
// frame no longer than that leaves, whatever its clock says. A frame sent
// again carries its age at that sending.
TEST_F(RelayForward, BatchesCarryTheMaxAgeAndEachFramesAgeAtSending) {
    const struct {
        const char *What;
        std::chrono::milliseconds MaxAge;
        uint32_t WireMaxAge;
    } Rows[] = {
        {"no --max-age", milliseconds(0), 0},
        {"--max-age 30", milliseconds(30000), 30000},
    };
    for (const auto &R : Rows) {
        SCOPED_TRACE(R.What);
        Options_.MaxAge = R.MaxAge;
        Counters Count;
        Forwarder Fwd(Options_, Count, Log_);
        std::string Error;
        const Clock::time_point T0 = Clock::now();
        ASSERT_TRUE(Fwd.Open(NewId, T0, Error)) << Error;
        Write(0, 1, 2);
        Fwd.Read(T0);
        Write(0, 3, 1);
        Fwd.Read(T0 + milliseconds(700));
        const PeerMap Peers{{"r1", Delivering("r1", {"remote1"})}};
        Fwd.Route(Peers, T0);
        FakeSender Wire;
        EXPECT_TRUE(Fwd.Send(Wire, T0 + milliseconds(1500)).empty());
        ASSERT_EQ(Wire.Sent.size(), 1u);
        Frames F = Wire.Batch(0);
        EXPECT_EQ(F.MaxAgeMs, R.WireMaxAge);
        EXPECT_EQ(F.AgesMs, (std::vector<uint32_t>{1500, 1500, 800}));
        // No acknowledgement for the timeout: sent again, older.
        Fwd.Tick(T0 + milliseconds(5000), true);
        EXPECT_TRUE(Fwd.Send(Wire, T0 + milliseconds(5000)).empty());
        ASSERT_EQ(Wire.Sent.size(), 2u);
        F = Wire.Batch(1);
        EXPECT_EQ(F.AgesMs, (std::vector<uint32_t>{5000, 5000, 4300}));
        CloseWriters();
    }
}

TEST_F(RelayForward, AnAcknowledgementFromTheRouteFreesTheWindow) {
    const struct {
        const char *What;
        std::string Rid;
        bool OwnStream; // else an id no stream here has
        uint64_t Next;
        bool Resend;
        bool Ok;
        const char *Why;
        std::size_t Held;
        uint64_t ResentNext; // frames the next turn sends again
    } Rows[] = {
        {"all of it", "r1", true, 4, false, true, "", 0, 0},
        {"part of it", "r1", true, 2, false, true, "", 2, 0},
        {"a resend request", "r1", true, 2, true, true, "", 2, 2},
        {"from a peer the stream does not go to", "r2", true, 4, false, true, "", 3, 0},
        {"for an unknown stream", "r1", false, 4, false, false, "acknowledgement for an unknown stream", 3,
         0},
        {"of frames never sent", "r1", true, 5, false, false, "acknowledgement of frames never sent", 3, 0},
    };
    for (const auto &R : Rows) {
        SCOPED_TRACE(R.What);
        Counters Count;
        Forwarder Fwd(Options_, Count, Log_);
        std::string Error;
        ASSERT_TRUE(Fwd.Open(NewId, Clock::now(), Error)) << Error;
        Write(0, 1, 3);
        const Clock::time_point Now = Clock::now();
        Fwd.Read(Now);
        Fwd.Route(PeerMap{{"r1", Delivering("r1", {"remote1"})}, {"r2", Delivering("r2", {"remote2"})}}, Now);
        FakeSender Wire;
        Fwd.Send(Wire, Now);
        ASSERT_EQ(Wire.Sent.size(), 1u);
        const uint64_t Stream = Wire.Batch(0).Stream;

        std::string Why;
        EXPECT_EQ(Fwd.OnAck(R.Rid, Ack{R.OwnStream ? Stream : ~Stream, R.Next}, R.Resend, Now, Why), R.Ok);
        EXPECT_EQ(Why, R.Why);
        Gauges G;
        Fwd.AddGauges(G);
        EXPECT_EQ(G.Held, R.Held);
        FakeSender Next;
        Fwd.Send(Next, Now);
        EXPECT_EQ(Count.Resent, R.ResentNext);
        if (R.ResentNext > 0) {
            ASSERT_EQ(Next.Sent.size(), 1u);
            EXPECT_EQ(Next.Batch(0).First, R.Next);
            EXPECT_EQ(Next.Batch(0).Oldest, R.Next);
        }
        CloseWriters();
    }
}

TEST_F(RelayForward, RoutesAndTimeDecideWhatGoesAgain) {
    Options_.MaxAge = std::chrono::seconds(10);
    Counters Count;
    Forwarder Fwd(Options_, Count, Log_);
    std::string Error;
    const Clock::time_point T0 = Clock::now();
    ASSERT_TRUE(Fwd.Open(NewId, T0, Error)) << Error;
    Write(0, 1, 3);
    Fwd.Read(T0);

    // Held with nowhere to go: told once, and only while some relay is
    // connected (else the log would say so of every name).
    Fwd.Tick(T0, false);
    EXPECT_EQ(Count.Unrouted, 0u);
    Fwd.Tick(T0, true);
    Fwd.Tick(T0, true);
    EXPECT_EQ(Count.Unrouted, 1u);

    const PeerMap First{{"r1", Delivering("r1", {"remote1"})}};
    Fwd.Route(First, T0);
    FakeSender Wire;
    Fwd.Send(Wire, T0);
    EXPECT_EQ(Count.FramesOut, 3u);
    // The same routes again change nothing: nothing is sent twice.
    Fwd.Route(First, T0);
    Fwd.Send(Wire, T0);
    EXPECT_EQ(Wire.Sent.size(), 1u);
    // Another peer takes the name over: it has seen nothing, all goes again.
    const PeerMap Second{{"r2", Delivering("r2", {"remote1"})}};
    Fwd.Route(Second, T0);
    Fwd.Send(Wire, T0);
    ASSERT_EQ(Wire.Sent.size(), 2u);
    EXPECT_EQ(Wire.Sent[1].Rid, "r2");
    EXPECT_EQ(Count.Resent, 3u);
    // No acknowledgement for longer than the timeout: sent again.
    Fwd.Tick(T0 + kAckTimeout / 2, true);
    Fwd.Send(Wire, T0 + kAckTimeout / 2);
    EXPECT_EQ(Wire.Sent.size(), 2u);
    Fwd.Tick(T0 + kAckTimeout + milliseconds(1), true);
    Fwd.Send(Wire, T0 + kAckTimeout + milliseconds(1));
    EXPECT_EQ(Wire.Sent.size(), 3u);
    EXPECT_EQ(Count.Resent, 6u);
    // Routed once since: the next time it has no route is told again.
    Fwd.Route(PeerMap{}, T0);
    Fwd.Tick(T0 + std::chrono::seconds(3), true);
    EXPECT_EQ(Count.Unrouted, 2u);
    // Past --max-age the frames are dropped, acknowledged or not.
    Fwd.Tick(T0 + std::chrono::seconds(11), true);
    EXPECT_EQ(Count.Expired, 3u);
    Gauges G;
    Fwd.AddGauges(G);
    EXPECT_EQ(G.Held, 0u);
}

// Ids from 77 on the first run, from 99 on the next ones.
TEST_F(RelayForward, ARestartSendsAgainWhatTheJournalHeldUnderTheSameStream) {
    Options_.JournalDir = Dir_ + "/journal";
    ASSERT_EQ(::mkdir(Options_.JournalDir.c_str(), 0700), 0);
    Options_.MaxAge = std::chrono::seconds(10);
    const PeerMap Peers{{"r1", Delivering("r1", {"remote1", "remote2"})}};
    // What a turn sends, by stream id: "COUNT from FIRST, oldest OLDEST".
    auto SendAll = [&](Forwarder &Fwd, Clock::time_point Now) {
        FakeSender Wire;
        Fwd.Route(Peers, Now);
        Fwd.Send(Wire, Now);
        std::map<uint64_t, std::string> Out;
        for (std::size_t I = 0; I < Wire.Sent.size(); ++I) {
            const Frames F = Wire.Batch(I);
            EXPECT_EQ(Out.count(F.Stream), 0u) << "two streams under one id";
            Out[F.Stream] = std::to_string(F.Count) + " from " + std::to_string(F.First) + ", oldest " +
                            std::to_string(F.Oldest);
        }
        return Out;
    };
    {
        Counters Count;
        Forwarder Fwd(Options_, Count, Log_);
        std::string Error, Why;
        const Clock::time_point Now = Clock::now();
        uint64_t Id = 77;
        ASSERT_TRUE(Fwd.Open([&] { return Id++; }, Now, Error)) << Error;
        Write(0, 1, 3);
        Write(1, 1, 1);
        Fwd.Read(Now);
        const auto Sent = SendAll(Fwd, Now);
        ASSERT_EQ(Sent.size(), 2u);
        EXPECT_EQ(Sent.count(77), 1u) << "a new journal's stream has the id the loop gave it";
        EXPECT_EQ(Sent.count(78), 1u);
        EXPECT_EQ(Sent.at(77), "3 from 1, oldest 1");
        ASSERT_TRUE(Fwd.OnAck("r1", Ack{77, 2}, false, Now, Why)) << Why;
        Fwd.Read(Now); // each turn's read writes what the journal took
        CloseWriters();
    }
    {
        // The next run goes on under the same ids, from the first frame
        // not acknowledged.
        Counters Count;
        Forwarder Fwd(Options_, Count, Log_);
        std::string Error;
        const Clock::time_point Now = Clock::now();
        uint64_t Id = 99;
        ASSERT_TRUE(Fwd.Open([&] { return Id++; }, Now, Error)) << Error;
        const auto Sent = SendAll(Fwd, Now);
        ASSERT_EQ(Sent.size(), 2u);
        ASSERT_EQ(Sent.count(77), 1u);
        ASSERT_EQ(Sent.count(78), 1u);
        EXPECT_EQ(Sent.at(77), "2 from 2, oldest 2");
        EXPECT_EQ(Sent.at(78), "1 from 1, oldest 1");
        // Expired frames are done too: the journal forgets them.
        Fwd.Tick(Now + std::chrono::seconds(11), true);
        EXPECT_EQ(Count.Expired, 3u);
        Fwd.Read(Now + std::chrono::seconds(11));
    }
    {
        Counters Count;
        Forwarder Fwd(Options_, Count, Log_);
        std::string Error;
        ASSERT_TRUE(Fwd.Open(NewId, Clock::now(), Error)) << Error;
        Gauges G;
        Fwd.AddGauges(G);
        EXPECT_EQ(G.Held, 0u);
    }
}

// Frames a journal kept count their age from when the earlier run read
// them, by the wall clock, not from the restart: past --max-age they are
// dropped at once, within it they go with that age.
TEST_F(RelayForward, AgesOfFramesFromTheJournalOutlastARestart) {
    Options_.JournalDir = Dir_ + "/journal";
    ASSERT_EQ(::mkdir(Options_.JournalDir.c_str(), 0700), 0);
    Options_.Forwards.resize(1);
    const int64_t Wall =
        std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const struct {
        const char *What;
        std::chrono::milliseconds MaxAge;
        uint64_t Expired;
        std::size_t Batches;
    } Rows[] = {
        {"read 60 s ago, --max-age 30", milliseconds(30000), 2, 0},
        {"read 60 s ago, --max-age 120", milliseconds(120000), 0, 1},
    };
    for (const auto &R : Rows) {
        SCOPED_TRACE(R.What);
        {
            // What an earlier run left: two frames read a minute ago.
            Journal J;
            Journal::Held None;
            std::string Error;
            ASSERT_TRUE(J.Open(Options_.JournalDir, Options_.Forwards[0].Local, 5, None, Error)) << Error;
            J.Taken(1, Wall - 60000);
            J.Add(1, FrameOf(1));
            J.Add(2, FrameOf(2));
            ASSERT_TRUE(J.Flush(Error)) << Error;
        }
        Options_.MaxAge = R.MaxAge;
        Counters Count;
        Forwarder Fwd(Options_, Count, Log_);
        std::string Error;
        const Clock::time_point Now = Clock::now();
        ASSERT_TRUE(Fwd.Open(NewId, Now, Error)) << Error;
        Fwd.Tick(Now, true);
        EXPECT_EQ(Count.Expired, R.Expired);
        Fwd.Route(PeerMap{{"r1", Delivering("r1", {"remote1"})}}, Now);
        FakeSender Wire;
        Fwd.Send(Wire, Now);
        ASSERT_EQ(Wire.Sent.size(), R.Batches);
        if (R.Batches > 0) {
            const Frames F = Wire.Batch(0);
            ASSERT_EQ(F.AgesMs.size(), 2u);
            for (const uint32_t Age : F.AgesMs) {
                EXPECT_GE(Age, 60000u);
                EXPECT_LT(Age, 62000u);
            }
        }
        Fwd.Close();
        ASSERT_EQ(std::system(("rm -f '" + Options_.JournalDir + "'/*").c_str()), 0);
    }
}

TEST_F(RelayForward, AFailedStartLeavesNoStandIn) {
    // The second stand-in's name is taken by an ordinary file.
    ::close(::open(Options_.Forwards[1].Local.c_str(), O_CREAT | O_WRONLY, 0600));
    Counters Count;
    Forwarder Fwd(Options_, Count, Log_);
    std::string Error;
    EXPECT_FALSE(Fwd.Open(NewId, Clock::now(), Error));
    EXPECT_NE(Error.find("cannot publish"), std::string::npos) << Error;
    struct stat St;
    EXPECT_NE(::lstat(Options_.Forwards[0].Local.c_str(), &St), 0) << "the first one made is removed";
    EXPECT_EQ(Fwd.Size(), 0u);
}

} // namespace
} // namespace kwelsp_relay
