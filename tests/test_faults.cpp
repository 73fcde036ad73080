// Faults from outside the library: no descriptors left, a FIFO that stays
// full, a reader that goes away in the middle of a stream, a writer killed
// in the middle of a frame. In each case the call gives its documented
// result without hanging or overflowing, and what the library had accepted
// before the fault arrives afterwards intact and in order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kwelsp_frame_util.h"
#include "kwelsp_test_util.h"
#include "kwelsp_transport_test_util.h"
#include "kwelsptransport.h"

using kwelsp_test::CaptureStdout;
using kwelsp_test::Exists;
using kwelsp_test::ExpectFrame;
using kwelsp_test::Frame;
using kwelsp_test::LowestFreeFd;
using kwelsp_test::MakeFrame;
using kwelsp_test::PipeBytes;
using kwelsp_test::RegistryEntries;
using kwelsp_test::SendFrame;
using kwelsp_test::StartChild;
using kwelsp_test::TempDir;
using kwelsp_test::WaitChild;
using kwelsp_test::WaitReadable;

namespace {

constexpr int kWaitMs = 5000;

// Sends F, waiting with poll(2) while the pipe is full. A frame of at most
// PIPE_BUF bytes that the send refused was not written at all, so sending it
// again cannot duplicate any of it.
int32_t SendWaitingForRoom(int32_t Handle, Frame &F) {
    for (;;) {
        const int32_t Rc = SendFrame(F);
        if (Rc != LSP_ERROR_SEND_RETRIES)
            return Rc;
        struct pollfd P = {Handle, POLLOUT, 0};
        if (::poll(&P, 1, kWaitMs) != 1)
            return Rc;
    }
}

// Reads whatever the pipe holds, raw.
std::string DrainRaw(int Fd) {
    std::string Out;
    char Chunk[4096];
    ssize_t N;
    while ((N = ::read(Fd, Chunk, sizeof Chunk)) > 0)
        Out.append(Chunk, static_cast<std::size_t>(N));
    return Out;
}

class Faults : public ::testing::Test {
protected:
    TempDir Dir;
};

TEST_F(Faults, DescriptorExhaustionLeavesOpenTransportsWhole) {
    const std::string Fifo = Dir.fifo("server");
    const int32_t H = OpenLSPTransport(Fifo.c_str());
    ASSERT_GE(H, 0);
    std::vector<Frame> Sent;
    for (int32_t Seq = 0; Seq < 3; ++Seq) {
        Sent.push_back(MakeFrame(H, Seq, 1000 * Seq));
        ASSERT_EQ(SendFrame(Sent.back()), 0);
    }
    const auto RegistryBefore = RegistryEntries();
    const int32_t UsersBefore = NumberOfLibraryUsers;
    const std::string Other = Dir.path("other");

    struct rlimit Saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &Saved), 0);
    struct rlimit Tight = Saved;
    Tight.rlim_cur = static_cast<rlim_t>(LowestFreeFd()); // every one below is taken
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &Tight), 0);
    // Only library calls until the limit is lifted: the test framework's
    // checks (and the sanitizers behind them) may need a descriptor.
    const int32_t Refused = OpenLSPTransport(Other.c_str());
    // With no descriptor to be had, the open transport still works both ways.
    LSP_HEADER_PACKET Got;
    std::vector<unsigned char> Buf(LSP_MAX_PAYLOAD);
    const int32_t ReceivedDuring = ReceiveLSPDataAsyncRaw(H, &Got, Buf.data(), "r");
    Sent.push_back(MakeFrame(H, 3, 4000));
    const int32_t SentDuring = SendFrame(Sent.back());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &Saved), 0);

    EXPECT_EQ(Refused, LSP_ERROR_TOO_MANY_HANDLES);
    EXPECT_EQ(ReceivedDuring, LSP_HEADER_SIZE); // frame 0 has no payload
    EXPECT_EQ(std::memcmp(&Got, &Sent[0].Header, sizeof Got), 0);
    EXPECT_FALSE(Exists(Other)) << "a refused open created its name";
    EXPECT_EQ(RegistryEntries(), RegistryBefore);
    EXPECT_EQ(NumberOfLibraryUsers, UsersBefore);
    EXPECT_EQ(SentDuring, 0);
    for (std::size_t I = 1; I < Sent.size(); ++I)
        ExpectFrame(H, Sent[I]);
    EXPECT_EQ(PipeBytes(H), 0);

    // Descriptors back: opening works again.
    const int32_t H2 = OpenLSPTransport(Other.c_str());
    EXPECT_GE(H2, 0);
    CloseLSPTransport(H2);
    CloseLSPTransport(H);
}

TEST_F(Faults, FullFifoRefusesSmallFramesWholeAndKeepsEarlierOnes) {
    const int32_t H = OpenLSPTransport(Dir.fifo("full").c_str());
    ASSERT_GE(H, 0);
    // 1032-byte frames: within PIPE_BUF, so each is written whole or not at all.
    std::vector<Frame> Accepted;
    Frame Refused;
    for (int32_t Seq = 0;; ++Seq) {
        ASSERT_LT(Seq, 10000) << "the pipe never filled";
        Frame F = MakeFrame(H, Seq, 1000);
        const int Before = PipeBytes(H);
        const int32_t Rc = SendFrame(F);
        if (Rc == 0) {
            ASSERT_EQ(PipeBytes(H), Before + 1032);
            Accepted.push_back(F);
            continue;
        }
        ASSERT_EQ(Rc, LSP_ERROR_SEND_RETRIES);
        EXPECT_EQ(PipeBytes(H), Before) << "a refused frame left bytes behind";
        Refused = F;
        break;
    }
    ASSERT_FALSE(Accepted.empty());

    for (const Frame &F : Accepted)
        ExpectFrame(H, F);
    EXPECT_EQ(PipeBytes(H), 0);
    // With room again, the refused frame goes through whole.
    ASSERT_EQ(SendFrame(Refused), 0);
    ExpectFrame(H, Refused);
}

TEST_F(Faults, FullFifoCutsALargeFrameButNotTheOnesBefore) {
    const int32_t H = OpenLSPTransport(Dir.fifo("full").c_str());
    ASSERT_GE(H, 0);
    std::vector<Frame> Accepted;
    for (int32_t Seq = 0;; ++Seq) {
        ASSERT_LT(Seq, 10000) << "the pipe never filled";
        Frame F = MakeFrame(H, Seq, 1000);
        if (SendFrame(F) != 0)
            break;
        Accepted.push_back(F);
    }
    // A frame above PIPE_BUF may go in part: the pipe takes what fits.
    Frame Large = MakeFrame(H, 99, LSP_MAX_PAYLOAD);
    const int Before = PipeBytes(H);
    EXPECT_EQ(SendFrame(Large), LSP_ERROR_SEND_RETRIES);
    const int Cut = PipeBytes(H) - Before;

    for (const Frame &F : Accepted)
        ExpectFrame(H, F);
    // What is left is the large frame's beginning, nothing else.
    const std::string Rest = DrainRaw(H);
    EXPECT_EQ(static_cast<int>(Rest.size()), Cut);
    EXPECT_LT(Rest.size(), static_cast<std::size_t>(LSP_MAX_FRAME));
    EXPECT_EQ(Rest, Large.Wire().substr(0, Rest.size()));
}

// The reader closes its descriptor in the middle of a stream and another
// reader opens the name: every frame the writer sent arrives exactly once.
// The writer's own transport handle reads as well as writes, so the pipe and
// what it holds outlive the first reader, and a full pipe just waits.
TEST_F(Faults, ReaderReplacedMidStreamLosesNothing) {
    const std::string Fifo = Dir.fifo("swap");
    constexpr int32_t kFrames = 200; // about 400 KB: several times the pipe
    constexpr int32_t kFirstReaderTakes = 20;
    auto Nth = [](int32_t Dest, int32_t Seq) { return MakeFrame(Dest, Seq, (Seq * 977) % 4065); };

    const int32_t R1 = KWELSP_OpenPipe(Fifo.c_str(), O_RDWR | O_CREAT | O_NONBLOCK, 0600);
    ASSERT_GE(R1, 0);
    int Ready[2], Done[2];
    ASSERT_EQ(::pipe(Ready), 0);
    ASSERT_EQ(::pipe(Done), 0);
    const pid_t Writer = StartChild([&] {
        ::close(Ready[0]);
        ::close(Done[1]);
        const int32_t W = OpenLSPTransport(Fifo.c_str());
        if (::write(Ready[1], &W, sizeof W) != sizeof W || W < 0)
            return 2;
        for (int32_t Seq = 0; Seq < kFrames; ++Seq) {
            Frame F = Nth(W, Seq);
            if (SendWaitingForRoom(W, F) != 0)
                return 3;
        }
        char Byte;
        return ::read(Done[0], &Byte, 1) == 1 ? 0 : 4; // hold the pipe open
    });
    ::close(Ready[1]);
    ::close(Done[0]);
    int32_t W = -1;
    ASSERT_EQ(::read(Ready[0], &W, sizeof W), static_cast<ssize_t>(sizeof W));
    ::close(Ready[0]);
    ASSERT_GE(W, 0);

    int32_t Seq = 0;
    for (; Seq < kFirstReaderTakes; ++Seq) {
        ASSERT_TRUE(WaitReadable(R1, kWaitMs)) << "frame " << Seq << " never came";
        ExpectFrame(R1, Nth(W, Seq));
    }
    ASSERT_EQ(KWELSP_ClosePipe(R1), 0);
    ::usleep(50 * 1000); // no reader for a while: the writer fills the pipe and waits

    const int32_t R2 = OpenLSPTransport(Fifo.c_str());
    ASSERT_GE(R2, 0);
    for (; Seq < kFrames; ++Seq) {
        ASSERT_TRUE(WaitReadable(R2, kWaitMs)) << "frame " << Seq << " never came";
        ExpectFrame(R2, Nth(W, Seq));
        if (HasFailure())
            break;
    }
    ASSERT_EQ(::write(Done[1], "x", 1), 1);
    ::close(Done[1]);
    EXPECT_EQ(WaitChild(Writer), 0);
    EXPECT_EQ(PipeBytes(R2), 0) << "more than was sent";
    CloseLSPTransport(R2);
}

// A writer with a write-only descriptor whose last reader has gone: each
// write fails with EPIPE, so the send gives up after its bounded retries
// instead of hanging. (Without SIGPIPE ignored, the first write would end
// the process: a client that writes through such a descriptor ignores it.)
TEST_F(Faults, WriterWhoseReaderLeftGetsBoundedFailure) {
    const std::string Fifo = Dir.fifo("gone");
    const int32_t R = KWELSP_OpenPipe(Fifo.c_str(), O_RDWR | O_CREAT | O_NONBLOCK, 0600);
    ASSERT_GE(R, 0);
    int ToChild[2], ToParent[2];
    ASSERT_EQ(::pipe(ToChild), 0);
    ASSERT_EQ(::pipe(ToParent), 0);
    const pid_t Writer = StartChild([&] {
        ::close(R); // the inherited copy would be a reader too
        ::signal(SIGPIPE, SIG_IGN);
        const int32_t W = KWELSP_OpenPipe(Fifo.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK, 0600);
        Frame Before = MakeFrame(W, 0, 100);
        const int32_t First = SendFrame(Before);
        char Byte = 0;
        if (::write(ToParent[1], &First, sizeof First) != sizeof First || ::read(ToChild[0], &Byte, 1) != 1)
            return 2;
        Frame After = MakeFrame(W, 1, 100);
        const int32_t Second = SendFrame(After);
        return ::write(ToParent[1], &Second, sizeof Second) == sizeof Second ? 0 : 3;
    });
    int32_t First = 0, Second = 0;
    ASSERT_EQ(::read(ToParent[0], &First, sizeof First), static_cast<ssize_t>(sizeof First));
    EXPECT_EQ(First, 0);
    ASSERT_TRUE(WaitReadable(R, kWaitMs));
    Frame Expected = MakeFrame(0, 0, 100);
    LSP_HEADER_PACKET Got;
    std::vector<unsigned char> Buf(LSP_MAX_PAYLOAD);
    ASSERT_EQ(ReceiveLSPDataAsyncRaw(R, &Got, Buf.data(), "r"), 100);
    EXPECT_EQ(std::memcmp(Buf.data(), Expected.Payload.data(), 100), 0);

    ASSERT_EQ(KWELSP_ClosePipe(R), 0); // the last reader goes
    ASSERT_EQ(::write(ToChild[1], "x", 1), 1);
    ASSERT_EQ(::read(ToParent[0], &Second, sizeof Second), static_cast<ssize_t>(sizeof Second));
    EXPECT_EQ(Second, LSP_ERROR_SEND_RETRIES);
    EXPECT_EQ(WaitChild(Writer), 0);
    for (int Fd : {ToChild[0], ToChild[1], ToParent[0], ToParent[1]})
        ::close(Fd);
}

// A writer killed inside a frame: the reader's call returns the bytes that
// came, marks the header short, and stops after its bounded retries; the
// next frame on the pipe is read whole.
TEST_F(Faults, WriterKilledInsideAFrame) {
    struct Row {
        const char *What;
        std::size_t PipeSize;     // 0: leave it as it is
        std::size_t WriterGetsTo; // bytes of the frame in the pipe when it dies
        bool KillWhileBlocked;    // killed by the reader inside a blocking write
    };
    const Row Rows[] = {
        {"inside the header", 0, 20, false},
        {"inside a payload larger than PIPE_BUF", 4096, 4096, true},
    };
    for (const Row &R : Rows) {
        SCOPED_TRACE(R.What);
        const std::string Fifo = Dir.fifo(std::string("killed-") + (R.KillWhileBlocked ? "b" : "h"));
        const int32_t H = OpenLSPTransport(Fifo.c_str());
        ASSERT_GE(H, 0);
        if (R.PipeSize != 0) {
            ASSERT_EQ(::fcntl(H, F_SETPIPE_SZ, static_cast<int>(R.PipeSize)), static_cast<int>(R.PipeSize));
        }
        const Frame Cut = MakeFrame(H, 1, LSP_MAX_PAYLOAD);
        const std::string Wire = Cut.Wire();

        const pid_t Writer = StartChild([&] {
            // An outside writer: a blocking descriptor of its own.
            const int Fd = ::open(Fifo.c_str(), O_WRONLY);
            if (Fd < 0)
                return 2;
            const std::size_t Amount = R.KillWhileBlocked ? Wire.size() : R.WriterGetsTo;
            if (::write(Fd, Wire.data(), Amount) < 0)
                return 3;
            ::raise(SIGKILL);
            return 4;
        });
        if (R.KillWhileBlocked) {
            for (int Waited = 0; PipeBytes(H) < static_cast<int>(R.WriterGetsTo); ++Waited) {
                ASSERT_LT(Waited, kWaitMs) << "the writer never filled the pipe";
                ::usleep(1000);
            }
            ::kill(Writer, SIGKILL);
        }
        EXPECT_EQ(WaitChild(Writer), -1) << "the writer was not killed";
        ASSERT_EQ(PipeBytes(H), static_cast<int>(R.WriterGetsTo));

        constexpr unsigned char kUntouched = 0xEE;
        std::unique_ptr<unsigned char[]> Buf(new unsigned char[LSP_MAX_PAYLOAD]);
        std::memset(Buf.get(), kUntouched, LSP_MAX_PAYLOAD);
        LSP_HEADER_PACKET Got;
        std::memset(&Got, kUntouched, sizeof Got);
        int32_t Rc = 0;
        CaptureStdout([&] { Rc = ReceiveLSPDataAsyncRaw(H, &Got, Buf.get(), "r"); });

        const std::size_t HeaderGot = std::min<std::size_t>(R.WriterGetsTo, LSP_HEADER_SIZE);
        const std::size_t PayloadGot = R.WriterGetsTo - HeaderGot;
        EXPECT_EQ(Rc, static_cast<int32_t>(HeaderGot < LSP_HEADER_SIZE ? HeaderGot : PayloadGot));
        EXPECT_EQ(Got.ReturnCode, LSP_ERROR_BAD_DATA);
        const auto *G = reinterpret_cast<const unsigned char *>(&Got);
        for (std::size_t I = 0; I < LSP_HEADER_SIZE; ++I) {
            if (I >= offsetof(LSP_HEADER_PACKET, ReturnCode) && I < offsetof(LSP_HEADER_PACKET, DataLength))
                continue;
            ASSERT_EQ(G[I], I < HeaderGot ? static_cast<unsigned char>(Wire[I]) : kUntouched)
                << "header byte " << I;
        }
        EXPECT_EQ(std::memcmp(Buf.get(), Cut.Payload.data(), PayloadGot), 0);
        for (std::size_t I = PayloadGot; I < LSP_MAX_PAYLOAD; ++I)
            ASSERT_EQ(Buf[I], kUntouched) << "buffer written at byte " << I;
        EXPECT_EQ(PipeBytes(H), 0);

        // The pipe is at a frame boundary again.
        Frame Next = MakeFrame(H, 2, 300);
        ASSERT_EQ(SendFrame(Next), 0);
        ExpectFrame(H, Next);
        CloseLSPTransport(H);
    }
}

} // namespace
