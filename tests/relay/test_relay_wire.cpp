// test_relay_wire.cpp - the relay's protocol checks and its FIFO ends, in
// process: every message a peer may send is parsed back as built, every
// malformed one is refused; stand-ins yield whole frames only, destinations
// wait instead of cutting or dropping a frame.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kwelsp/frame.hpp"
#include "relay_fifo.h"
#include "relay_wire.h"

namespace kwelsp_relay {
namespace {

std::string FrameBytes(int32_t DataLength, std::size_t PayloadBytes, char Fill = 'p') {
    LSP_HEADER_PACKET H;
    std::memset(&H, 0, sizeof H);
    H.DataLength = DataLength;
    H.LocalSequenceNumber = 7;
    std::string Out(reinterpret_cast<const char *>(&H), sizeof H);
    Out.append(PayloadBytes, Fill);
    return Out;
}

// The frames a relay carries are sized by the frame module's rule.
TEST(RelayWire, FrameSizeFollowsDataLength) {
    const struct {
        int32_t DataLength;
        std::size_t Size;
    } Rows[] = {{0, 32}, {-5, 32}, {INT32_MIN, 32}, {1, 33}, {16384, 16416}, {16385, 0}, {INT32_MAX, 0}};
    for (const auto &R : Rows) {
        SCOPED_TRACE(R.DataLength);
        const std::string F = FrameBytes(R.DataLength, 0);
        EXPECT_EQ(kwelsp::frame::size_of(reinterpret_cast<const unsigned char *>(F.data())), R.Size);
    }
}

TEST(RelayWire, MessagesParseBackAsBuilt) {
    // Names come back sorted, whatever order they were announced in.
    Parts M{HelloControl(0x1122334455667788u, 3), HelloNames({"/run/b", "/run/a", std::string(255, 'z')})};
    MsgType T;
    std::string Why;
    ASSERT_TRUE(ParseType(M, T, Why)) << Why;
    EXPECT_EQ(T, MsgType::Hello);
    EXPECT_EQ(VersionOf(M), 2);
    Hello H;
    ASSERT_TRUE(ParseHello(M, H, Why)) << Why;
    EXPECT_EQ(H.RelayId, 0x1122334455667788u);
    EXPECT_EQ(H.Names, (std::vector<std::string>{"/run/a", "/run/b", std::string(255, 'z')}));
    M = {HelloControl(7, 0), HelloNames({})};
    ASSERT_TRUE(ParseHello(M, H, Why)) << Why;
    EXPECT_TRUE(H.Names.empty());

    const std::string Data = FrameBytes(3, 3) + FrameBytes(-1, 0) + FrameBytes(16384, 16384);
    M = {FramesControl("/run/svc", 3, 42, 10, 8, 2500, {0, 1999, 0xffffffffu}), Data};
    Frames F;
    ASSERT_TRUE(ParseType(M, T, Why) && T == MsgType::Frames);
    ASSERT_TRUE(ParseFrames(M, F, Why)) << Why;
    EXPECT_EQ(F.Name, "/run/svc");
    EXPECT_EQ(F.Stream, 42u);
    EXPECT_EQ(F.First, 10u);
    EXPECT_EQ(F.Oldest, 8u);
    EXPECT_EQ(F.MaxAgeMs, 2500u);
    EXPECT_EQ(F.AgesMs, (std::vector<uint32_t>{0, 1999, 0xffffffffu}));
    EXPECT_EQ(F.Offsets, (std::vector<std::size_t>{0, 35, 67}));

    Ack A;
    M = {AckControl(MsgType::Resend, 99, 1000)};
    ASSERT_TRUE(ParseType(M, T, Why) && T == MsgType::Resend);
    ASSERT_TRUE(ParseAck(M, A, Why)) << Why;
    EXPECT_EQ(A.Stream, 99u);
    EXPECT_EQ(A.Next, 1000u);

    Refuse R;
    M = {RefuseControl(RefuseReason::NameTaken), "/run/x"};
    ASSERT_TRUE(ParseType(M, T, Why) && T == MsgType::Refuse);
    ASSERT_TRUE(ParseRefuse(M, R, Why)) << Why;
    EXPECT_EQ(R.Reason, RefuseReason::NameTaken);
    EXPECT_EQ(R.Name, "/run/x");
}

// Runs the parser the message's type names; false when any step refuses.
bool Accepted(const Parts &M) {
    MsgType T;
    std::string Why;
    if (!ParseType(M, T, Why))
        return false;
    Hello H;
    Frames F;
    Ack A;
    Refuse R;
    switch (T) {
    case MsgType::Hello:
        return ParseHello(M, H, Why);
    case MsgType::Frames:
        return ParseFrames(M, F, Why);
    case MsgType::Ack:
    case MsgType::Resend:
        return ParseAck(M, A, Why);
    case MsgType::Refuse:
        return ParseRefuse(M, R, Why);
    }
    return false;
}

// A names part of Count names, each Length bytes long (distinct while
// Count allows), packed as a HELLO carries them.
std::string NamesOf(std::size_t Count, std::size_t Length) {
    std::vector<std::string> Names;
    for (std::size_t I = 0; I < Count; ++I) {
        std::string N(Length, '-');
        for (std::size_t K = 0, V = I; K < Length && V > 0; ++K, V /= 26)
            N[K] = static_cast<char>('a' + V % 26);
        Names.push_back(N);
    }
    return HelloNames(Names);
}

TEST(RelayWire, MalformedMessagesAreRefused) {
    const std::string One = FrameBytes(4, 4);
    std::string OtherVersion = HelloControl(1, 0);
    OtherVersion[0] = 1;
    std::string BadType = HelloControl(1, 0);
    BadType[1] = 9;
    std::string HelloPadding = HelloControl(1, 0);
    HelloPadding[3] = 1;
    std::string LongName = FramesControl("x", 1, 1, 1, 1);
    LongName[2] = 5;
    std::string BadReason = RefuseControl(RefuseReason::UnknownPeer);
    BadReason[2] = 0;
    // A name count the two count bytes can carry but no relay may send.
    std::string Over = HelloControl(1, kMaxNames + 1);
    const struct {
        const char *What;
        Parts M;
    } Rows[] = {
        {"no parts", {}},
        {"one byte", {std::string(1, '\2')}},
        {"version 1", {OtherVersion, ""}},
        {"unknown type", {BadType}},
        {"hello without names part", {HelloControl(1, 0)}},
        {"hello with a third part", {HelloControl(1, 1), HelloNames({"a"}), "b"}},
        {"hello padding not zero", {HelloPadding, ""}},
        {"hello count above names", {HelloControl(1, 2), HelloNames({"a"})}},
        {"hello count below names", {HelloControl(1, 1), HelloNames({"a", "b"})}},
        {"hello count above the limit", {Over, NamesOf(kMaxNames + 1, 4)}},
        {"hello names part above the limit",
         {HelloControl(1, 1), HelloNames({"a"}) + std::string(kMaxHelloNamesBytes, 'x')}},
        {"hello length past the part",
         {HelloControl(1, 1), std::string("\x05"
                                          "abc",
                                          4)}},
        {"hello last length past the part",
         {HelloControl(1, 2), std::string("\x01"
                                          "a"
                                          "\xff"
                                          "bc",
                                          5)}},
        {"hello length byte with nothing after",
         {HelloControl(1, 2), std::string("\x01"
                                          "a"
                                          "\x03",
                                          3)}},
        {"hello empty name", {HelloControl(1, 1), std::string(1, '\0')}},
        {"hello name with zero byte",
         {HelloControl(1, 1), std::string("\x03"
                                          "a\0b",
                                          4)}},
        {"hello the same name twice", {HelloControl(1, 2), HelloNames({"a", "a"})}},
        {"frames without data part", {FramesControl("x", 1, 1, 1, 1)}},
        {"frames name length wrong", {LongName, One}},
        {"frames empty name", {FramesControl("", 1, 1, 1, 1), One}},
        {"frames count zero", {FramesControl("x", 0, 1, 1, 1), ""}},
        {"frames count above batch", {FramesControl("x", 65, 1, 1, 1), One}},
        {"frames count far above batch",
         {FramesControl("x", 1, 1, 1, 1).replace(4, 4, "\xff\xff\xff\xff"), One}},
        {"frames ages short", {FramesControl("x", 1, 1, 1, 1).substr(0, kFramesControl + 1 + 3), One}},
        {"frames ages long", {FramesControl("x", 1, 1, 1, 1) + std::string(4, '\0'), One}},
        {"frames oldest zero", {FramesControl("x", 1, 1, 1, 0), One}},
        {"frames first before oldest", {FramesControl("x", 1, 1, 3, 4), One}},
        {"frames beyond a window", {FramesControl("x", 1, 1, (1 << 20) + 1, 1), One}},
        {"frames sequence overflow", {FramesControl("x", 1, 1, UINT64_MAX - 1, UINT64_MAX - 1), One}},
        {"frames count above frames", {FramesControl("x", 2, 1, 1, 1), One}},
        {"frames cut header", {FramesControl("x", 1, 1, 1, 1), One.substr(0, 20)}},
        {"frames cut payload", {FramesControl("x", 1, 1, 1, 1), One.substr(0, 34)}},
        {"frames trailing bytes", {FramesControl("x", 1, 1, 1, 1), One + "z"}},
        {"frames payload above 16384", {FramesControl("x", 1, 1, 1, 1), FrameBytes(16385, 16385)}},
        {"ack short", {AckControl(MsgType::Ack, 1, 1).substr(0, 20)}},
        {"ack extra part", {AckControl(MsgType::Ack, 1, 1), "x"}},
        {"refuse unknown reason", {BadReason}},
        {"refuse bad name", {RefuseControl(RefuseReason::NotDelivered), ""}},
    };
    for (const auto &R : Rows) {
        SCOPED_TRACE(R.What);
        EXPECT_FALSE(Accepted(R.M));
    }
}

// The largest HELLO a relay sends (4096 names filling its names part) and
// the largest batch pass every bound a receiving relay checks a message
// against: ZeroMQ's part limit (with CURVE's envelope), the parts and bytes
// the relay keeps of one message. One name more, or one byte more, is
// refused.
TEST(RelayWire, TheLargestMessagesFitTheBounds) {
    const std::string Names = NamesOf(kMaxNames, kMaxHelloNamesBytes / kMaxNames - 1);
    const Parts Hello{HelloControl(1, kMaxNames), Names};
    ASSERT_TRUE(Accepted(Hello));
    EXPECT_EQ(Names.size(), kMaxHelloNamesBytes);
    std::string Longer = Names;
    Longer[Longer.size() - 64] = 64; // the last name one byte longer
    EXPECT_FALSE(Accepted(Parts{HelloControl(1, kMaxNames), Longer + "x"}));

    std::string Data;
    while (Data.size() + LSP_MAX_FRAME <= kMaxBatchBytes)
        Data += FrameBytes(LSP_MAX_PAYLOAD, LSP_MAX_PAYLOAD);
    const uint32_t Count = static_cast<uint32_t>(Data.size() / LSP_MAX_FRAME);
    const Parts Batch{FramesControl(std::string(kMaxNameLength, 'd'), Count, 1, 1, 1, kMaxAgeMs,
                                    std::vector<uint32_t>(Count, kMaxAgeMs)),
                      Data};
    ASSERT_TRUE(Accepted(Batch));
    std::string Small;
    for (uint32_t I = 0; I < kMaxBatchFrames; ++I)
        Small += FrameBytes(0, 0);
    const Parts Many{FramesControl(std::string(kMaxNameLength, 'd'), kMaxBatchFrames, 1, 1, 1), Small};
    ASSERT_TRUE(Accepted(Many));

    for (const Parts *M : {&Hello, &Batch, &Many}) {
        std::size_t Bytes = 0;
        for (const std::string &P : *M) {
            EXPECT_LE(static_cast<int64_t>(P.size() + kPartEnvelope), kMaxPartBytes);
            Bytes += P.size();
        }
        EXPECT_LE(M->size(), kMaxParts);
        EXPECT_LE(Bytes, kMaxMessageBytes);
    }

    const Parts OneMore{HelloControl(1, kMaxNames + 1), NamesOf(kMaxNames + 1, 8)};
    MsgType T;
    std::string Why;
    struct Hello H;
    ASSERT_TRUE(ParseType(OneMore, T, Why));
    EXPECT_FALSE(ParseHello(OneMore, H, Why));
    EXPECT_NE(Why.find("at most 4096"), std::string::npos) << Why;
}

// A temp dir with a FIFO in it, removed at the end.
class RelayFifo : public ::testing::Test {
protected:
    void SetUp() override {
        char Pattern[] = "/tmp/kwelsp-relay-test-XXXXXX";
        ASSERT_NE(::mkdtemp(Pattern), nullptr);
        Dir_ = Pattern;
    }
    void TearDown() override {
        for (const char *Name : {"/in", "/out"})
            ::unlink((Dir_ + Name).c_str());
        ::rmdir(Dir_.c_str());
    }
    std::string Dir_;
};

TEST_F(RelayFifo, StandInYieldsWholeFramesAndDropsABrokenStream) {
    StandIn S;
    std::string Error, Frame;
    ASSERT_TRUE(S.Open(Dir_ + "/in", 0600, Error)) << Error;
    struct stat St;
    ASSERT_EQ(::stat((Dir_ + "/in").c_str(), &St), 0);
    EXPECT_TRUE(S_ISFIFO(St.st_mode));
    const int W = ::open((Dir_ + "/in").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(W, 0);

    // A frame in two writes comes out once, whole.
    const std::string F = FrameBytes(100, 100, 'q');
    ASSERT_EQ(::write(W, F.data(), 50), 50);
    EXPECT_EQ(S.Next(Frame, Error), StandIn::Result::Empty);
    ASSERT_EQ(::write(W, F.data() + 50, F.size() - 50), static_cast<ssize_t>(F.size() - 50));
    ASSERT_EQ(S.Next(Frame, Error), StandIn::Result::Frame);
    EXPECT_EQ(Frame, F);

    // A header announcing too much: reported, and what followed it in the
    // FIFO is gone with it; the next frame written after is read.
    const std::string Bad = FrameBytes(20000, 500) + FrameBytes(1, 1);
    ASSERT_EQ(::write(W, Bad.data(), Bad.size()), static_cast<ssize_t>(Bad.size()));
    EXPECT_EQ(S.Next(Frame, Error), StandIn::Result::Broken);
    EXPECT_EQ(S.BrokenLength(), 20000);
    EXPECT_EQ(S.Next(Frame, Error), StandIn::Result::Empty);
    const std::string G = FrameBytes(0, 0);
    ASSERT_EQ(::write(W, G.data(), G.size()), static_cast<ssize_t>(G.size()));
    ASSERT_EQ(S.Next(Frame, Error), StandIn::Result::Frame);
    EXPECT_EQ(Frame, G);
    ::close(W);

    // Closing removes the FIFO it made.
    S.Close();
    EXPECT_NE(::stat((Dir_ + "/in").c_str(), &St), 0);
}

// A whole frame: header (DataLength Payload, LocalSequenceNumber Seq) and
// payload bytes that depend on Seq.
std::string FrameOf(uint32_t Seq, int32_t Payload) {
    LSP_HEADER_PACKET H;
    std::memset(&H, 0, sizeof H);
    H.DataLength = Payload;
    H.LocalSequenceNumber = Seq;
    std::string F(reinterpret_cast<const char *>(&H), sizeof H);
    F.append(static_cast<std::size_t>(Payload), static_cast<char>('A' + Seq % 26));
    return F;
}

// A relay killed while local senders kept the stand-in open: the next run
// takes the FIFO back, waits while a sender holds the frame lock (a frame
// on its way in), drops what the pipe held (it may start inside a frame the
// killed relay had half read), and then reads whole frames the senders
// write on their old descriptors.
TEST_F(RelayFifo, AStandInTakenBackReachesItsSendersOldDescriptors) {
    const std::string Path = Dir_ + "/in";
    // The killed relay's stand-in, as it made it; it had read half a frame.
    ASSERT_EQ(::mkfifo(Path.c_str(), 0600), 0);
    const int Killed = ::open(Path.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(Killed, 0);
    const int Sender = ::open(Path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(Sender, 0);
    const std::string First = FrameOf(1, 100);
    ASSERT_EQ(::write(Sender, First.data(), First.size()), static_cast<ssize_t>(First.size()));
    char Half[60];
    ASSERT_EQ(::read(Killed, Half, sizeof Half), static_cast<ssize_t>(sizeof Half));
    ::close(Killed);
    // Nobody reads it now: the sender's write finds no reader.
    ::signal(SIGPIPE, SIG_IGN);
    const std::string Lost = FrameOf(2, 10);
    EXPECT_EQ(::write(Sender, Lost.data(), Lost.size()), -1);
    EXPECT_EQ(errno, EPIPE);

    StandIn Again;
    std::string Error;
    ASSERT_TRUE(Again.Open(Path, 0600, Error)) << Error;
    ASSERT_TRUE(Again.TakenBack());
    // A sender in the middle of a large frame holds the frame lock.
    const int Holder = ::open(Path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(Holder, 0);
    ASSERT_EQ(::flock(Holder, LOCK_EX), 0);
    const std::string Big = FrameOf(3, 5000);
    ASSERT_EQ(::write(Holder, Big.data(), 2000), 2000);
    std::string Frame;
    EXPECT_EQ(Again.Next(Frame, Error), StandIn::Result::Empty) << "nothing taken while the lock is held";
    EXPECT_TRUE(Again.DropPending());
    ASSERT_EQ(::write(Holder, Big.data() + 2000, Big.size() - 2000), static_cast<ssize_t>(Big.size() - 2000));
    ASSERT_EQ(::flock(Holder, LOCK_UN), 0);
    ASSERT_EQ(Again.Next(Frame, Error), StandIn::Result::TakenBack);
    EXPECT_EQ(Again.DroppedBytes(), First.size() - sizeof Half + Big.size())
        << "the half frame and the whole one";
    EXPECT_FALSE(Again.DropPending());
    // From here on the old descriptor's frames come whole, from a boundary.
    const std::string After = FrameOf(4, 300);
    ASSERT_EQ(::write(Sender, After.data(), After.size()), static_cast<ssize_t>(After.size()));
    ASSERT_EQ(Again.Next(Frame, Error), StandIn::Result::Frame) << Error;
    EXPECT_EQ(Frame, After);
    EXPECT_EQ(Again.Next(Frame, Error), StandIn::Result::Empty);
    ::close(Holder);
    ::close(Sender);
}

// A frame begun and not ended by a writer that is gone is dropped, not
// ended with the next writer's bytes: once nobody holds the frame lock and
// nothing more came for a moment (longer for a frame of at most PIPE_BUF,
// which every sender of this project writes whole). A writer still holding
// the lock is waited for. Each time the next writer's frame comes whole.
TEST_F(RelayFifo, AFrameLeftInPartByAWriterThatIsGoneIsDropped) {
    const struct {
        const char *What;
        int32_t Payload;
        std::size_t Written; // of the frame, before its writer goes
        bool Locked;         // its writer held the frame lock
        int WaitMs;          // before the stand-in looks
        bool NextFirst;      // the next writer writes before the stand-in looks
    } Rows[] = {
        {"a large frame, its writer killed holding the lock", 8000, 4032, true, 150, false},
        {"a large frame, its writer gave up without the lock", 8000, 100, false, 150, false},
        {"a small frame written in pieces by a writer that left", 100, 50, false, 600, false},
        {"the next writer's frames already in the pipe", 8000, 4032, true, 150, true},
    };
    for (const auto &R : Rows) {
        SCOPED_TRACE(R.What);
        const std::string Path = Dir_ + "/torn";
        StandIn S;
        std::string Error, Frame;
        ASSERT_TRUE(S.Open(Path, 0600, Error)) << Error;
        const int Dead = ::open(Path.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(Dead, 0);
        if (R.Locked) {
            ASSERT_EQ(::flock(Dead, LOCK_EX), 0);
        }
        const std::string Begun = FrameOf(1, R.Payload);
        ASSERT_EQ(::write(Dead, Begun.data(), R.Written), static_cast<ssize_t>(R.Written));
        EXPECT_EQ(S.Next(Frame, Error), StandIn::Result::Empty) << "just come: given time";
        if (R.Locked) {
            ::usleep(static_cast<useconds_t>(R.WaitMs) * 1000);
            EXPECT_EQ(S.Next(Frame, Error), StandIn::Result::Empty) << "its writer holds the lock";
        }
        ::close(Dead); // the kill: its lock goes with it
        if (!R.Locked) {
            EXPECT_EQ(S.Next(Frame, Error), StandIn::Result::Empty);
            ::usleep(static_cast<useconds_t>(R.WaitMs) * 1000);
        }
        // The next writer's frames, whole, under the lock.
        const int Next = ::open(Path.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(Next, 0);
        const std::string Whole = FrameOf(2, 300) + FrameOf(3, 7000);
        auto WriteNext = [&] {
            ASSERT_EQ(::flock(Next, LOCK_EX), 0);
            ASSERT_EQ(::write(Next, Whole.data(), Whole.size()), static_cast<ssize_t>(Whole.size()));
            ASSERT_EQ(::flock(Next, LOCK_UN), 0);
        };
        if (R.NextFirst)
            WriteNext();
        ASSERT_EQ(S.Next(Frame, Error), StandIn::Result::Torn);
        EXPECT_EQ(S.TornBytes(), R.Written);
        if (!R.NextFirst)
            WriteNext();
        // They come whole, not as the rest of the torn one.
        ASSERT_EQ(S.Next(Frame, Error), StandIn::Result::Frame);
        EXPECT_EQ(Frame, FrameOf(2, 300));
        ASSERT_EQ(S.Next(Frame, Error), StandIn::Result::Frame);
        EXPECT_EQ(Frame, FrameOf(3, 7000));
        EXPECT_EQ(S.Next(Frame, Error), StandIn::Result::Empty);
        ::close(Next);
    }
}

// A large frame whose writer holds the lock while it writes in pieces is
// waited for, however long, and comes whole.
TEST_F(RelayFifo, ALargeFrameOnItsWayInIsWaitedFor) {
    const std::string Path = Dir_ + "/slow";
    StandIn S;
    std::string Error, Frame;
    ASSERT_TRUE(S.Open(Path, 0600, Error)) << Error;
    const int W = ::open(Path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(W, 0);
    ASSERT_EQ(::flock(W, LOCK_EX), 0);
    const std::string F = FrameOf(9, 12000);
    for (std::size_t At = 0; At < F.size(); At += 3000) {
        const std::size_t N = std::min<std::size_t>(3000, F.size() - At);
        ASSERT_EQ(::write(W, F.data() + At, N), static_cast<ssize_t>(N));
        if (At + N < F.size()) {
            ::usleep(200 * 1000);
            EXPECT_EQ(S.Next(Frame, Error), StandIn::Result::Empty);
        }
    }
    ASSERT_EQ(::flock(W, LOCK_UN), 0);
    ASSERT_EQ(S.Next(Frame, Error), StandIn::Result::Frame);
    EXPECT_EQ(Frame, F);
    ::close(W);
}

TEST_F(RelayFifo, StandInIsPublishedByTheFifoRules) {
    const std::string Path = Dir_ + "/in";
    struct stat St;
    // Exactly the mode asked for, whatever the umask.
    const mode_t Old = ::umask(0);
    {
        StandIn S;
        std::string Error;
        ASSERT_TRUE(S.Open(Path, 0600, Error)) << Error;
        ASSERT_EQ(::stat(Path.c_str(), &St), 0);
        EXPECT_EQ(St.st_mode & 0777, 0600u);
    }
    {
        StandIn S;
        std::string Error;
        ASSERT_TRUE(S.Open(Path, 0660, Error)) << Error;
        ASSERT_EQ(::stat(Path.c_str(), &St), 0);
        EXPECT_EQ(St.st_mode & 0777, 0660u);
    }
    ::umask(Old);
    // A FIFO left by a relay killed before (nobody reads it): taken back
    // when it has the mode asked for and its directory is safe, so that its
    // senders' descriptors reach the new relay; otherwise replaced by a
    // fresh one. Either way it is the relay's own and removed at its close.
    const struct {
        const char *What;
        mode_t StaleMode, DirMode;
        bool TakenBack;
    } Stale[] = {
        {"the mode asked for, a private directory", 0600, 0700, true},
        {"the mode asked for, a sticky shared directory", 0600, 01777, true},
        {"another mode", 0640, 0700, false},
    };
    for (const auto &R : Stale) {
        SCOPED_TRACE(R.What);
        ASSERT_EQ(::mkfifo(Path.c_str(), 0600), 0);
        ASSERT_EQ(::chmod(Path.c_str(), R.StaleMode), 0);
        ASSERT_EQ(::chmod(Dir_.c_str(), R.DirMode), 0);
        ASSERT_EQ(::stat(Path.c_str(), &St), 0);
        const ino_t Before = St.st_ino;
        {
            StandIn S;
            std::string Error;
            ASSERT_TRUE(S.Open(Path, 0600, Error)) << Error;
            EXPECT_EQ(S.TakenBack(), R.TakenBack);
            ASSERT_EQ(::stat(Path.c_str(), &St), 0);
            EXPECT_EQ(St.st_ino == Before, R.TakenBack);
            EXPECT_EQ(St.st_mode & 07777, 0600u);
            // A second relay on the same name is refused: two readers would
            // split the frames between them.
            StandIn Second;
            EXPECT_FALSE(Second.Open(Path, 0600, Error));
            EXPECT_NE(Error.find("cannot publish"), std::string::npos) << Error;
            EXPECT_FALSE(Second.TakenBack());
        }
        EXPECT_NE(::stat(Path.c_str(), &St), 0);
        ASSERT_EQ(::chmod(Dir_.c_str(), 0700), 0);
    }
    // In a directory others may write without the sticky bit, anyone could
    // swap the name for a FIFO of their own: the stand-in is refused there,
    // and a stale one left in it is not taken back.
    {
        ASSERT_EQ(::mkfifo(Path.c_str(), 0600), 0);
        ASSERT_EQ(::chmod(Dir_.c_str(), 0777), 0);
        ASSERT_EQ(::stat(Path.c_str(), &St), 0);
        const ino_t Before = St.st_ino;
        StandIn S;
        std::string Error;
        EXPECT_FALSE(S.Open(Path, 0600, Error));
        EXPECT_NE(Error.find("not sticky"), std::string::npos) << Error;
        EXPECT_FALSE(S.TakenBack());
        ASSERT_EQ(::stat(Path.c_str(), &St), 0);
        EXPECT_EQ(St.st_ino, Before);
        ASSERT_EQ(::chmod(Dir_.c_str(), 0700), 0);
        ASSERT_EQ(::unlink(Path.c_str()), 0);
    }
    // Nor is an ordinary file or a symbolic link taken for one.
    const struct {
        const char *What;
        bool Link;
    } Rows[] = {{"an ordinary file", false}, {"a symbolic link", true}};
    for (const auto &R : Rows) {
        SCOPED_TRACE(R.What);
        const std::string Target = Dir_ + "/out";
        ::close(::open(Target.c_str(), O_CREAT | O_WRONLY, 0600));
        if (R.Link)
            ASSERT_EQ(::symlink(Target.c_str(), Path.c_str()), 0);
        else
            ASSERT_EQ(::rename(Target.c_str(), Path.c_str()), 0);
        StandIn S;
        std::string Error;
        EXPECT_FALSE(S.Open(Path, 0600, Error));
        EXPECT_EQ(::lstat(Path.c_str(), &St), 0) << "left in place";
        EXPECT_EQ(S_ISLNK(St.st_mode), R.Link);
        ::unlink(Path.c_str());
        ::unlink(Target.c_str());
    }
}

TEST_F(RelayFifo, DestinationWaitsForAReaderAndForRoom) {
    const std::string Path = Dir_ + "/out";
    Destination D(Path);
    const std::string Small = FrameBytes(100, 100), Large = FrameBytes(16384, 16384);
    // Nothing there yet, then a FIFO without reader: the frame waits.
    EXPECT_EQ(D.Write(Small), Destination::Result::WaitOpen);
    ASSERT_EQ(::mkfifo(Path.c_str(), 0600), 0);
    EXPECT_EQ(D.Write(Small), Destination::Result::WaitOpen);
    EXPECT_EQ(D.Waiting(), "no reader");

    const int R = ::open(Path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(R, 0);
    EXPECT_EQ(D.Write(Small), Destination::Result::Done);
    // Fill the pipe with small frames until it takes no more; a large frame
    // then waits for room and is never written in part.
    long Written = 1;
    Destination::Result Last = Destination::Result::Done;
    for (; Written < 100000; ++Written)
        if ((Last = D.Write(Small)) != Destination::Result::Done)
            break;
    EXPECT_EQ(Last, Destination::Result::WaitWrite);
    EXPECT_EQ(D.Write(Large), Destination::Result::WaitRoom);
    // Once the reader has emptied the pipe, it goes in whole.
    std::vector<char> Buf(1 << 16);
    long Bytes = 0;
    for (ssize_t N; (N = ::read(R, Buf.data(), Buf.size())) > 0;)
        Bytes += N;
    EXPECT_EQ(Bytes, Written * static_cast<long>(Small.size()));
    EXPECT_EQ(D.Write(Large), Destination::Result::Done);
    int Queued = 0;
    ASSERT_EQ(::ioctl(R, FIONREAD, &Queued), 0);
    EXPECT_EQ(Queued, static_cast<int>(Large.size()));
    // The reader gone: the frame waits for the next one, nothing is lost.
    ::close(R);
    EXPECT_EQ(D.Write(Small), Destination::Result::WaitOpen);
}

TEST_F(RelayFifo, DestinationNeverFollowsALink) {
    const std::string Path = Dir_ + "/out", Target = Dir_ + "/in";
    ASSERT_EQ(::mkfifo(Target.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(Target.c_str(), Path.c_str()), 0);
    const int R = ::open(Target.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(R, 0);
    Destination D(Path);
    EXPECT_EQ(D.Write(FrameBytes(1, 1)), Destination::Result::WaitOpen);
    int Queued = -1;
    ASSERT_EQ(::ioctl(R, FIONREAD, &Queued), 0);
    EXPECT_EQ(Queued, 0);
    ::close(R);
}

// Another user's FIFO at a destination's name (planted in a shared
// directory, say) gets no frame, unless --owner names that user.
TEST_F(RelayFifo, DestinationOfAnotherUserIsWrittenOnlyWhenItsOwnerIsNamed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a FIFO to another user";
    const uid_t Other = 65534; // nobody
    const std::string Path = Dir_ + "/out";
    ASSERT_EQ(::mkfifo(Path.c_str(), 0600), 0);
    ASSERT_EQ(::chown(Path.c_str(), Other, Other), 0);
    const int R = ::open(Path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(R, 0);
    int Queued = -1;
    {
        Destination D(Path);
        EXPECT_EQ(D.Write(FrameBytes(1, 1)), Destination::Result::WaitOpen);
        EXPECT_NE(D.Waiting().find("another user"), std::string::npos) << D.Waiting();
        ASSERT_EQ(::ioctl(R, FIONREAD, &Queued), 0);
        EXPECT_EQ(Queued, 0);
    }
    {
        Destination D(Path, ::getuid());
        EXPECT_EQ(D.Write(FrameBytes(1, 1)), Destination::Result::WaitOpen) << "named the wrong owner";
    }
    {
        Destination D(Path, Other);
        EXPECT_EQ(D.Write(FrameBytes(1, 1)), Destination::Result::Done) << D.Waiting();
        ASSERT_EQ(::ioctl(R, FIONREAD, &Queued), 0);
        EXPECT_EQ(Queued, static_cast<int>(FrameBytes(1, 1).size()));
    }
    ::close(R);
}

} // namespace
} // namespace kwelsp_relay
