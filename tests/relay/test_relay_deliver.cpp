// test_relay_deliver.cpp - the relay's receiving side in process: real
// destination FIFOs in a temp dir, a fake sender in place of the socket.
// Frames in order are written and acknowledged, duplicates dropped, gaps
// asked for again; each bound pushes back only the streams behind it; a
// peer that reconnects goes on where it stopped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay_deliver.h"

namespace kwelsp_relay {
namespace {

using std::chrono::milliseconds;

// Drives a Deliverer by hand through the turn a relay would make: a Batch is built and parsed,
// OnFrames takes it in, Write moves queued frames into the FIFOs, and SendAcks hands the answers
// to a FakeSender. The checks then compare what a reader finds in the pipe, what the sender kept,
// and the Counters and Gauges. Time is a value passed to these calls, so timeouts are tested by
// adding to Now instead of sleeping. Each Counters object is declared before the Deliverer that
// updates it and so outlives it.
constexpr std::size_t kPayload = 40;
constexpr std::size_t kFrame = sizeof(LSP_HEADER_PACKET) + kPayload;

// Builds the same bytes for the same number each time, which lets Read rebuild a frame from its
// header alone and compare it whole. The payload letter follows the number: frame 1 is filled with
// 'b', frame 40 with 'o' (40 % 26 is 14).
std::string FrameOf(uint64_t Seq) {
    LSP_HEADER_PACKET H;
    // Clears padding and unset fields too; frames are compared byte by byte, so leftover stack
    // bytes would make equal frames differ.
    std::memset(&H, 0, sizeof H);
    H.DataLength = static_cast<int32_t>(kPayload);
    H.LocalSequenceNumber = static_cast<uint32_t>(Seq);
    std::string Out(reinterpret_cast<const char *>(&H), sizeof H);
    Out.append(kPayload, static_cast<char>('a' + Seq % 26));
    return Out;
}

// A FRAMES message as a sending relay builds it, parsed as the loop does.
struct Batch {
    Batch(const std::string &Name, uint64_t Stream, uint64_t First, uint32_t Count, uint64_t Oldest,
          uint32_t MaxAgeMs = 0, const std::vector<uint32_t> &AgesMs = {}) {
        std::string Data;
        for (uint64_t Seq = First; Seq < First + Count; ++Seq)
            Data += FrameOf(Seq);
        M = {FramesControl(Name, Count, Stream, First, Oldest, MaxAgeMs, AgesMs), Data};
        std::string Why;
        EXPECT_TRUE(ParseFrames(M, F, Why)) << Why;
    }
    Batch(const Batch &) = delete;
    Parts M;
    Frames F;
};

// Takes the place of the socket: keeps every ACK and RESEND.
class FakeSender : public Sender {
public:
    struct Answer {
        std::string Rid;
        MsgType Type;
        Ack A;
    };
    // Copies the parts, since P only points at strings of the caller, and parses them the way the
    // peer would. An answer that is neither well typed nor a readable acknowledgement fails the
    // test but is still kept. It reports Sent each time, so a full or closed socket is not covered
    // here.
    SendResult Send(const std::string &Rid, const std::vector<const std::string *> &P) override {
        Parts M;
        for (const std::string *Part : P)
            M.push_back(*Part);
        // Hello only fills the field until ParseType overwrites it.
        Answer Out{Rid, MsgType::Hello, {}};
        std::string Why;
        EXPECT_TRUE(ParseType(M, Out.Type, Why) && ParseAck(M, Out.A, Why)) << Why;
        Sent.push_back(Out);
        return SendResult::Sent;
    }
    // The last answer of this type (Next 0: none).
    Answer Last(MsgType Type) const {
        // Searches from the newest answer back, because one test can collect several of the same
        // type.
        for (auto It = Sent.rbegin(); It != Sent.rend(); ++It)
            if (It->Type == Type)
                return *It;
        return Answer{"", Type, {}};
    }
    std::size_t CountOf(MsgType Type) const {
        std::size_t N = 0;
        for (const Answer &A : Sent)
            N += A.Type == Type ? 1 : 0;
        return N;
    }
    std::vector<Answer> Sent;
};

// All peers share one RelayId and address, so the tests tell them apart by connection id and by
// the key given to OnFrames.
Peer PeerAt(const std::string &Rid) {
    Peer P;
    P.Rid = Rid;
    P.Registered = true;
    P.RelayId = 0xabc;
    P.Address = "127.0.0.1";
    return P;
}

// Gives each test its own directory with two FIFOs, a and b, as destinations. Neither has a reader
// until a test calls Reader, and that absence is how tests keep frames queued.
class RelayDeliver : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char Pattern[] = "/tmp/kwelsp-deliver-test-XXXXXX";
        ASSERT_NE(::mkdtemp(Pattern), nullptr);
        Dir_ = Pattern;
        A_ = Dir_ + "/a";
        B_ = Dir_ + "/b";
        ASSERT_EQ(::mkfifo(A_.c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo(B_.c_str(), 0600), 0);
    }
    void TearDown() override {
        CloseReaders();
        const std::string Command = "rm -rf '" + Dir_ + "'";
        EXPECT_EQ(std::system(Command.c_str()), 0);
    }
    int Reader(const std::string &Path) {
        // Without O_NONBLOCK the open would wait for a writer, and in this single thread none
        // could come. It also lets Read stop at an empty pipe. The descriptor belongs to Readers_,
        // so callers must not close it.
        const int Fd = ::open(Path.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(Fd, 0);
        Readers_.push_back(Fd);
        return Fd;
    }
    void CloseReaders() {
        for (int Fd : Readers_)
            ::close(Fd);
        Readers_.clear();
    }
    // The sequence numbers of the frames waiting in a reader's pipe.
    static std::vector<uint64_t> Read(int Fd) {
        std::string All;
        char Buf[4096];
        // Ends at 0 (no writer left) or -1 (pipe empty for now), so it drains what is there
        // without waiting for more.
        for (ssize_t N; (N = ::read(Fd, Buf, sizeof Buf)) > 0;)
            All.append(Buf, static_cast<std::size_t>(N));
        std::vector<uint64_t> Seqs;
        for (std::size_t At = 0; At + kFrame <= All.size(); At += kFrame) {
            LSP_HEADER_PACKET H;
            std::memcpy(&H, All.data() + At, sizeof H);
            EXPECT_EQ(All.compare(At, kFrame, FrameOf(H.LocalSequenceNumber)), 0) << "a frame written whole";
            Seqs.push_back(H.LocalSequenceNumber);
        }
        // Bytes left over after the last whole frame would mean a frame was written in part.
        EXPECT_EQ(All.size() % kFrame, 0u);
        return Seqs;
    }
    // Counts frames accepted so far, whether still queued or already written. Write moves a frame
    // from one term to the other, so the sum grows only when OnFrames takes something.
    static std::size_t Taken(const Deliverer &D, const Counters &Count) {
        Gauges G;
        D.AddGauges(G);
        return G.Queued + Count.FramesIn;
    }
    std::string Dir_, A_, B_;
    RelayLog Log_;
    std::vector<int> Readers_;
};

TEST_F(RelayDeliver, WritesFramesInOrderAndAnswersEachBatch) {
    struct Step {
        uint64_t First;
        uint32_t Count;
        uint64_t Oldest;
    };
    // In the overlap row the second batch is 2, 3, 4: two duplicates and one new frame, so the
    // next number wanted is 5. In the lost row frame 5 arrives while 3 is wanted; it is not
    // written, and both answers name 3. The last row starts at 40 without a resend because the
    // sender's oldest is 40 as well, so nothing earlier can be had.
    const struct {
        const char *What;
        std::vector<Step> Batches;
        std::vector<uint64_t> Written;
        uint64_t Duplicates;
        uint64_t AckNext;    // the last ACK's
        uint64_t ResendFrom; // the last RESEND's; 0: none
    } Rows[] = {
        {"in order", {{1, 3, 1}, {4, 2, 1}}, {1, 2, 3, 4, 5}, 0, 6, 0},
        {"a batch twice: dropped, and acknowledged again", {{1, 3, 1}, {1, 3, 1}}, {1, 2, 3}, 3, 4, 0},
        {"overlapping batches", {{1, 3, 1}, {2, 3, 1}}, {1, 2, 3, 4}, 2, 5, 0},
        {"a batch lost: the rest is asked for again", {{1, 2, 1}, {5, 1, 1}}, {1, 2}, 0, 3, 3},
        {"a stream first seen late starts at the sender's oldest", {{40, 2, 40}}, {40, 41}, 0, 42, 0},
    };
    for (const auto &R : Rows) {
        SCOPED_TRACE(R.What);
        Counters Count;
        Deliverer D({A_, B_}, Count, Log_);
        // Opened before the first Write: a destination found without a reader is tried again only
        // after kRetryOpen, and Now does not move in this test.
        const int Fd = Reader(A_);
        const Peer P = PeerAt("r1");
        FakeSender Wire;
        std::vector<uint64_t> AckNexts;
        const Clock::time_point Now = Clock::now();
        for (const Step &S : R.Batches) {
            const Batch B(A_, 7, S.First, S.Count, S.Oldest);
            std::string Why;
            ASSERT_EQ(D.OnFrames("k1", "r1", P, B.F, Now, Why), Deliverer::Intake::Handled) << Why;
            D.Write(Now);
            D.SendAcks(Wire, Now);
        }
        EXPECT_EQ(Read(Fd), R.Written);
        EXPECT_EQ(Count.FramesIn, R.Written.size());
        EXPECT_EQ(Count.BytesIn, R.Written.size() * kFrame);
        EXPECT_EQ(Count.Duplicates, R.Duplicates);
        const FakeSender::Answer Ack = Wire.Last(MsgType::Ack);
        EXPECT_EQ(Ack.Rid, "r1");
        EXPECT_EQ(Ack.A.Stream, 7u);
        EXPECT_EQ(Ack.A.Next, R.AckNext);
        // Where no RESEND was sent, Last gives Next 0, which matches the 0 in the row.
        EXPECT_EQ(Wire.Last(MsgType::Resend).A.Next, R.ResendFrom);
        // Each answer once: nothing more is due at the same moment.
        const std::size_t Before = Wire.Sent.size();
        D.SendAcks(Wire, Now);
        EXPECT_EQ(Wire.Sent.size(), Before);
        CloseReaders();
    }
}

// A frame waits for its destination no longer than its sender's --max-age
// leaves of it (the age it came with counted): past that it is dropped,
// never written, not even to a reader that comes later, and acknowledged
// like a written one so the sender does not send it again.
TEST_F(RelayDeliver, FramesPastTheirSendersMaxAgeAreDroppedNotWritten) {
    const struct {
        const char *What;
        uint32_t MaxAgeMs;
        std::vector<uint32_t> AgesMs;
        bool ReaderFirst; // a reader from the start; else one comes after WaitMs
        long WaitMs;
        std::vector<uint64_t> Written;
        uint64_t Expired;
    } Rows[] = {
        {"none past its time yet", 10000, {9000, 5000, 0}, false, 500, {1, 2, 3}, 0},
        {"the oldest past its time", 10000, {9000, 5000, 0}, false, 2000, {2, 3}, 1},
        {"all past their time", 10000, {9000, 5000, 0}, false, 10001, {}, 3},
        {"no --max-age at the sender: they wait", 0, {9000, 5000, 0}, false, 3600 * 1000, {1, 2, 3}, 0},
        {"one came too old: dropped with a reader there", 10000, {10000, 0, 0}, true, 0, {2, 3}, 1},
    };
    for (const auto &R : Rows) {
        SCOPED_TRACE(R.What);
        Counters Count;
        Deliverer D({A_, B_}, Count, Log_);
        const Peer P = PeerAt("r1");
        FakeSender Wire;
        const Clock::time_point T0 = Clock::now();
        int Fd = R.ReaderFirst ? Reader(A_) : -1;
        const Batch B(A_, 7, 1, 3, 1, R.MaxAgeMs, R.AgesMs);
        std::string Why;
        ASSERT_EQ(D.OnFrames("k1", "r1", P, B.F, T0, Why), Deliverer::Intake::Handled) << Why;
        D.Write(T0);
        // Time passes with no reader (the relay's turns come meanwhile).
        const Clock::time_point Later = T0 + milliseconds(R.WaitMs);
        D.Write(Later);
        if (Fd < 0)
            Fd = Reader(A_);
        // The next try to open the destination, a moment on.
        const Clock::time_point Open = Later + kRetryOpen;
        D.Write(Open);
        D.SendAcks(Wire, Open);
        EXPECT_EQ(Read(Fd), R.Written);
        EXPECT_EQ(Count.FramesIn, R.Written.size());
        EXPECT_EQ(Count.DeliveryExpired, R.Expired);
        std::vector<NameFigures> Names;
        D.AddNames(Names);
        ASSERT_EQ(Names.size(), 2u);
        EXPECT_EQ(Names[0].Expired, R.Expired) << Names[0].Name;
        Gauges G;
        D.AddGauges(G);
        EXPECT_EQ(G.Queued, 0u);
        EXPECT_EQ(G.QueuedBytes, 0u);
        EXPECT_EQ(Wire.Last(MsgType::Ack).A.Next, 4u) << "dropped frames are acknowledged too";
        CloseReaders();
    }
}

// Only the front of a queue is dropped: a stream is acknowledged in order,
// so a frame past its time behind one that still waits is kept until that
// one is done, and is then dropped before it can be written.
TEST_F(RelayDeliver, AFramePastItsTimeBehindAWaitingOneIsDroppedWhenItsTurnComes) {
    Counters Count;
    Deliverer D({A_}, Count, Log_);
    const Peer P = PeerAt("r1");
    FakeSender Wire;
    const Clock::time_point T0 = Clock::now();
    std::string Why;
    // Frame 1 may wait 10 s, frame 2 only 1 s (as after a change of
    // --max-age at the sender, or a resend of an older frame).
    const Batch First(A_, 7, 1, 1, 1, 10000, {0});
    const Batch Second(A_, 7, 2, 1, 1, 1000, {0});
    ASSERT_EQ(D.OnFrames("k1", "r1", P, First.F, T0, Why), Deliverer::Intake::Handled) << Why;
    ASSERT_EQ(D.OnFrames("k1", "r1", P, Second.F, T0, Why), Deliverer::Intake::Handled) << Why;
    D.Write(T0 + milliseconds(2000));
    D.SendAcks(Wire, T0 + milliseconds(2000));
    EXPECT_EQ(Count.DeliveryExpired, 0u) << "frame 2 waits behind frame 1";
    EXPECT_LE(Wire.Last(MsgType::Ack).A.Next, 1u) << "nothing acknowledged yet";
    const int Fd = Reader(A_);
    D.Write(T0 + milliseconds(2200));
    D.SendAcks(Wire, T0 + milliseconds(2200));
    EXPECT_EQ(Read(Fd), (std::vector<uint64_t>{1}));
    EXPECT_EQ(Count.DeliveryExpired, 1u);
    EXPECT_EQ(Wire.Last(MsgType::Ack).A.Next, 3u);
}

TEST_F(RelayDeliver, EachBoundPushesBackOnlyTheStreamsBehindIt) {
    struct Step {
        std::string Rid;
        uint64_t Stream;
        bool ToA; // else to b
        uint32_t Count;
        std::size_t Taken;
        std::string Key = ""; // "": the peer's own
    };
    // States the byte bounds in whole frames, so that a row reads as "three frames fit".
    auto Limits = [](std::size_t DestinationFrames, std::size_t PeerFrames, std::size_t Streams,
                     std::size_t PerPeer) {
        DeliveryLimits L;
        // Each frame held counts its bytes and what holding it costs.
        L.DestinationBytes = DestinationFrames * (kFrame + kHeldFrameCost);
        L.PeerBytes = PeerFrames * (kFrame + kHeldFrameCost);
        L.Streams = Streams;
        L.StreamsPerPeer = PerPeer;
        return L;
    };
    // a never has a reader, so what is taken for it stays queued.
    const struct {
        // In the first row a holds 3 frames: r1 gets 3 of 5 in and r2 none, while both still reach
        // b. In the second, r1 has 3 frames queued for a and room for 1 more of its 4, so b takes
        // only 1 from it but all 3 from r2. In the fourth, r2 repeats frame 1 under the shared
        // key, so of its two frames one is a duplicate and one is taken.
        const char *What;
        DeliveryLimits L;
        bool ReaderOnB;
        std::vector<Step> Steps;
    } Rows[] = {
        {"a full destination",
         Limits(3, 100, 100, 100),
         true,
         {{"r1", 1, true, 5, 3}, {"r1", 2, false, 2, 2}, {"r2", 3, true, 1, 0}, {"r2", 4, false, 2, 2}}},
        {"a peer at its share of bytes",
         Limits(100, 4, 100, 100),
         false,
         {{"r1", 1, true, 3, 3}, {"r1", 2, false, 3, 1}, {"r2", 3, false, 3, 3}}},
        {"a peer at its share of streams: one of its own with nothing queued is forgotten",
         Limits(100, 100, 100, 1),
         true,
         {{"r1", 1, true, 1, 1}, {"r1", 2, false, 1, 0}, {"r2", 3, false, 1, 1}, {"r2", 4, false, 1, 1}}},
        {"a stream its key goes on with elsewhere no longer counts where it was",
         Limits(100, 100, 100, 1),
         true,
         {{"r1", 1, false, 1, 1, "k"}, {"r2", 1, false, 2, 1, "k"}, {"r1", 2, true, 1, 1, "k"}}},
        {"the table of streams full",
         Limits(100, 100, 2, 100),
         false,
         {{"r1", 1, true, 1, 1}, {"r2", 2, false, 1, 1}, {"r3", 3, true, 1, 0}}},
    };
    for (const auto &R : Rows) {
        SCOPED_TRACE(R.What);
        Counters Count;
        Deliverer D({A_, B_}, Count, Log_, R.L);
        if (R.ReaderOnB)
            Reader(B_);
        const Clock::time_point Now = Clock::now();
        uint64_t PushedBack = 0;
        for (const Step &S : R.Steps) {
            SCOPED_TRACE(S.Rid + " stream " + std::to_string(S.Stream));
            const Batch B(S.ToA ? A_ : B_, S.Stream, 1, S.Count, 1);
            const std::size_t Before = Taken(D, Count);
            const uint64_t Duplicates = Count.Duplicates;
            std::string Why;
            // A batch pushed back in part or in full is still Handled; only the counters show what
            // was not taken.
            ASSERT_EQ(
                D.OnFrames(S.Key.empty() ? "key of " + S.Rid : S.Key, S.Rid, PeerAt(S.Rid), B.F, Now, Why),
                Deliverer::Intake::Handled);
            // Empties b's queue where it has a reader, which the third row needs: stream 3 has to
            // have nothing queued before stream 4 can take its place.
            D.Write(Now);
            EXPECT_EQ(Taken(D, Count) - Before, S.Taken);
            // What was neither taken nor a duplicate was pushed back. For r2 in the fourth row
            // that is 2 - 1 - 1 = 0.
            PushedBack += S.Count - S.Taken - (Count.Duplicates - Duplicates);
        }
        EXPECT_EQ(Count.PushedBack, PushedBack);
        // Closes b's reader as well, so a following row that wants no reader on b does not inherit
        // one.
        CloseReaders();
    }
}

TEST_F(RelayDeliver, AFullDestinationIsAskedToResendOnlyOnceItHasRoom) {
    DeliveryLimits L;
    L.DestinationBytes = 4 * (kFrame + kHeldFrameCost);
    Counters Count;
    Deliverer D({A_, B_}, Count, Log_, L);
    const Peer P = PeerAt("r1");
    FakeSender Wire;
    Clock::time_point Now = Clock::now();
    std::string Why;
    // Six frames against room for four: 1 to 4 are queued, 5 and 6 pushed back.
    const Batch First(A_, 9, 1, 6, 1);
    ASSERT_EQ(D.OnFrames("k1", "r1", P, First.F, Now, Why), Deliverer::Intake::Handled);
    std::vector<PollFd> Fds;
    EXPECT_EQ(D.Poll(Fds), 0) << "frames to write: no wait";
    D.Write(Now);
    EXPECT_EQ(D.Poll(Fds), kIdlePollMs) << "no reader: looked at again later";
    EXPECT_TRUE(Fds.empty());
    D.SendAcks(Wire, Now);
    EXPECT_EQ(Count.PushedBack, 2u);
    EXPECT_EQ(Wire.CountOf(MsgType::Resend), 0u) << "no resend into a full destination";

    // A reader comes; once the retry is due, the queue goes in and the
    // rest is asked for.
    const int Fd = Reader(A_);
    Now += kRetryOpen / 2;
    D.Write(Now);
    EXPECT_EQ(Count.FramesIn, 0u) << "not before the retry";
    // The failed open is now one and a half intervals old, so this Write tries again and frames 1
    // to 4 go in. That makes 5 the next number in both answers.
    Now += kRetryOpen;
    D.Write(Now);
    D.SendAcks(Wire, Now);
    EXPECT_EQ(Wire.Last(MsgType::Ack).A.Next, 5u);
    EXPECT_EQ(Wire.Last(MsgType::Resend).A.Next, 5u);
    const Batch Rest(A_, 9, 5, 2, 1);
    ASSERT_EQ(D.OnFrames("k1", "r1", P, Rest.F, Now, Why), Deliverer::Intake::Handled);
    D.Write(Now);
    D.SendAcks(Wire, Now);
    EXPECT_EQ(Read(Fd), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(Wire.Last(MsgType::Ack).A.Next, 7u);
}

TEST_F(RelayDeliver, AStreamOutlivesItsConnectionAndBelongsToItsKey) {
    Counters Count;
    Deliverer D({A_, B_}, Count, Log_);
    const int Fd = Reader(A_);
    FakeSender Wire;
    const Clock::time_point Now = Clock::now();
    std::string Why;
    const Batch First(A_, 5, 1, 3, 1);
    ASSERT_EQ(D.OnFrames("k1", "r1", PeerAt("r1"), First.F, Now, Why), Deliverer::Intake::Handled);
    D.Write(Now);
    // Its connection closes before the acknowledgement goes: none is sent
    // to where nobody listens.
    D.PeerGone("r1");
    D.SendAcks(Wire, Now);
    EXPECT_TRUE(Wire.Sent.empty());

    // The same relay on a new connection sends the window again: what was
    // written is dropped, the rest taken, the answer goes to the new one.
    const Batch Again(A_, 5, 1, 5, 1);
    // Same key and stream id on a new connection id: the position is found by key and stream, so
    // frames 1 to 3 count as duplicates and only 4 and 5 are written.
    ASSERT_EQ(D.OnFrames("k1", "r2", PeerAt("r2"), Again.F, Now, Why), Deliverer::Intake::Handled);
    D.Write(Now);
    D.SendAcks(Wire, Now);
    EXPECT_EQ(Count.Duplicates, 3u);
    EXPECT_EQ(Wire.Last(MsgType::Ack).Rid, "r2");
    EXPECT_EQ(Wire.Last(MsgType::Ack).A.Next, 6u);
    // Another key with the same stream id has a stream of its own.
    const Batch Other(A_, 5, 1, 2, 1);
    ASSERT_EQ(D.OnFrames("k2", "r3", PeerAt("r3"), Other.F, Now, Why), Deliverer::Intake::Handled);
    D.Write(Now);
    EXPECT_EQ(Count.Duplicates, 3u);
    // Both streams go to the same FIFO, so the second one's 1 and 2 follow the first one's 5.
    EXPECT_EQ(Read(Fd), (std::vector<uint64_t>{1, 2, 3, 4, 5, 1, 2}));

    // A stream whose peer is gone is kept for a while, then forgotten.
    auto Streams = [&] {
        // Starts from a fresh Gauges on each call, so an earlier count cannot carry over.
        Gauges G;
        D.AddGauges(G);
        return G.Streams;
    };
    EXPECT_EQ(Streams(), 2u);
    D.PeerGone("r2");
    D.Sweep(Now + kOrphanKept / 2);
    EXPECT_EQ(Streams(), 2u);
    // Just past the limit the stream of k1 goes, while that of k2 stays because r3 never left.
    D.Sweep(Now + kOrphanKept + milliseconds(1));
    EXPECT_EQ(Streams(), 1u) << "the live peer's stream stays";
}

// The allow file's deliver=DEST: a key whose line lists destinations
// reaches only those; a key listed alone reaches only what no line lists;
// without any token every key reaches every destination. What is refused
// is counted, never written, never acknowledged.
TEST_F(RelayDeliver, AKeyDeliversOnlyIntoTheDestinationsItsLineLists) {
    const struct {
        const char *What;
        DestinationRules::Bindings Rules;
        const char *Key;
        bool IntoA, IntoB;
    } Rows[] = {
        {"no line lists destinations", {}, "k1", true, true},
        {"its line lists A", {{"k1", {"A"}}}, "k1", true, false},
        {"its line lists both", {{"k1", {"A", "B"}}}, "k1", true, true},
        {"another line lists A; this key has no list", {{"k2", {"A"}}}, "k1", false, true},
        {"another line lists both", {{"k2", {"A", "B"}}}, "k1", false, false},
        {"without CURVE there is no key to bind", {{"k2", {"A"}}}, "", true, true},
    };
    for (const auto &R : Rows) {
        SCOPED_TRACE(R.What);
        Counters Count;
        Deliverer D({A_, B_}, Count, Log_);
        DestinationRules::Bindings Rules;
        for (const auto &[Key, Names] : R.Rules)
            for (const std::string &N : Names)
                Rules[Key].insert(N == "A" ? A_ : B_);
        D.Restrict(DestinationRules(Rules));
        const int FdA = Reader(A_), FdB = Reader(B_);
        const Peer P = PeerAt("r1");
        FakeSender Wire;
        const Clock::time_point Now = Clock::now();
        uint64_t Refused = 0;
        for (const auto &[Name, Allowed] : {std::make_pair(A_, R.IntoA), std::make_pair(B_, R.IntoB)}) {
            const Batch B(Name, Name == A_ ? 1 : 2, 1, 3, 1);
            std::string Why;
            // Twice: the relay behind the key sends what was not
            // acknowledged again, and it is refused again.
            for (int Again = 0; Again < 2; ++Again)
                EXPECT_EQ(D.OnFrames(R.Key, "r1", P, B.F, Now, Why),
                          Allowed ? Deliverer::Intake::Handled : Deliverer::Intake::NotListed);
            Refused += Allowed ? 0 : 6;
        }
        D.Write(Now);
        D.SendAcks(Wire, Now);
        EXPECT_EQ(Read(FdA), R.IntoA ? std::vector<uint64_t>({1, 2, 3}) : std::vector<uint64_t>());
        EXPECT_EQ(Read(FdB), R.IntoB ? std::vector<uint64_t>({1, 2, 3}) : std::vector<uint64_t>());
        EXPECT_EQ(Count.FramesRefused, Refused);
        EXPECT_EQ(Wire.CountOf(MsgType::Ack), (R.IntoA ? 1u : 0u) + (R.IntoB ? 1u : 0u));
        CloseReaders();
    }
}

TEST_F(RelayDeliver, RefusesWhatNoRelayMaySend) {
    // SecondName "b" stands for the path of the second FIFO; any other name is used as it is.
    // Refused counts frames, not batches, hence 2 for the undelivered name, while the malformed
    // batch leaves it at 0.
    const struct {
        const char *What;
        std::string SecondName;
        Deliverer::Intake Result;
        const char *Why;
        uint64_t Refused;
    } Rows[] = {
        {"a name not delivered here", "elsewhere", Deliverer::Intake::NotDelivered, "", 2},
        {"a stream that changes its destination", "b", Deliverer::Intake::Malformed,
         "a stream changed its destination", 0},
    };
    for (const auto &R : Rows) {
        SCOPED_TRACE(R.What);
        Counters Count;
        Deliverer D({A_, B_}, Count, Log_);
        const Peer P = PeerAt("r1");
        const Clock::time_point Now = Clock::now();
        std::string Why;
        const Batch First(A_, 3, 1, 1, 1);
        ASSERT_EQ(D.OnFrames("k1", "r1", P, First.F, Now, Why), Deliverer::Intake::Handled);
        // Goes on with stream 3 at frame 2, right after the first batch, so the destination is the
        // only thing wrong with it.
        const Batch Second(R.SecondName == "b" ? B_ : R.SecondName, 3, 2, 2, 1);
        EXPECT_EQ(D.OnFrames("k1", "r1", P, Second.F, Now, Why), R.Result);
        EXPECT_EQ(Why, R.Why);
        EXPECT_EQ(Count.Refused, R.Refused);
        Gauges G;
        D.AddGauges(G);
        // Write is not called in this test, so the queue still shows exactly what OnFrames let in.
        EXPECT_EQ(G.Queued, 1u) << "only the first batch's frame is queued";
    }
}

// A destination that is a relay's stand-in (here this process's own, as
// when a --forward and a --deliver name are one FIFO) gets nothing: its
// frames wait, found once in loops however often looked at, shown as
// reader "loop", and go to a reader once, after the stand-in is gone. Rows:
// the stand-in is there at the first open; the destination was open (a
// reader took frame 1) when a relay took the same FIFO back as its
// stand-in.
TEST_F(RelayDeliver, NeverWritesIntoARelaysStandIn) {
    for (const bool HeldOpen : {false, true}) {
        SCOPED_TRACE(HeldOpen ? "taken back while held open" : "a stand-in at the first open");
        Counters Count;
        Deliverer D({A_}, Count, Log_);
        const Peer P = PeerAt("r1");
        Clock::time_point Now = Clock::now();
        std::string Why;
        uint64_t First = 1;
        if (HeldOpen) {
            const int Fd = Reader(A_);
            const Batch B(A_, 5, 1, 1, 1);
            ASSERT_EQ(D.OnFrames("k1", "r1", P, B.F, Now, Why), Deliverer::Intake::Handled) << Why;
            D.Write(Now);
            EXPECT_EQ(Read(Fd), std::vector<uint64_t>({1}));
            CloseReaders();
            First = 2;
        } else {
            ASSERT_EQ(::unlink(A_.c_str()), 0);
        }
        StandIn S;
        ASSERT_TRUE(S.Open(A_, 0600, Why)) << Why;
        ASSERT_EQ(S.TakenBack(), HeldOpen);
        EXPECT_EQ(S.MarkError(), "");
        const Batch B(A_, 5, First, 3, First);
        ASSERT_EQ(D.OnFrames("k1", "r1", P, B.F, Now, Why), Deliverer::Intake::Handled) << Why;
        for (int Turn = 0; Turn < 3; ++Turn, Now += milliseconds(150))
            D.Write(Now);
        std::string Frame;
        if (HeldOpen) {
            EXPECT_EQ(S.Next(Frame, Why), StandIn::Result::TakenBack);
        }
        EXPECT_EQ(S.Next(Frame, Why), StandIn::Result::Empty) << "nothing was written into the stand-in";
        EXPECT_EQ(Count.Loops, 1u);
        EXPECT_EQ(Count.FramesIn, HeldOpen ? 1u : 0u);
        std::vector<NameFigures> Names;
        D.AddNames(Names);
        ASSERT_EQ(Names.size(), 1u);
        EXPECT_EQ(Names[0].Reader, "loop");
        EXPECT_EQ(Names[0].Queued, 3u);
        S.Close();
        ASSERT_EQ(::mkfifo(A_.c_str(), 0600), 0);
        const int Fd = Reader(A_);
        D.Write(Now + kRetryOpen);
        EXPECT_EQ(Read(Fd), std::vector<uint64_t>({First, First + 1, First + 2}));
        CloseReaders();
    }
}

} // namespace
} // namespace kwelsp_relay
