// Send and receive over a real FIFO: frames between two processes, headers
// and payloads that arrive in pieces or not at all, the bounded retries
// counted by the system calls they make, the traces word for word, and the
// refusals that keep frames inside the caller's buffers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kwelspnp.h"
#include "kwelsptransport.h"
#include "kwelsp_test_util.h"
#include "kwelsp_transport_test_util.h"

using kwelsp_test::CaptureStdout;
using kwelsp_test::GetData;
using kwelsp_test::LowestFreeFd;
using kwelsp_test::PipeBytes;
using kwelsp_test::ResultInChild;
using kwelsp_test::SetData;
using kwelsp_test::StartChild;
using kwelsp_test::TempDir;
using kwelsp_test::WaitChild;
using kwelsp_test::WriteCalls;

namespace {

constexpr int kRetries = 10000;

std::string Bytes(const void *P, std::size_t N) {
    return std::string(static_cast<const char *>(P), N);
}

// Every field distinct, a negative one, and an opCode with the top bit set
// so "%d" and "%lu" traces tell signed from unsigned.
LSP_HEADER_PACKET SampleHeader(int32_t Dest, int32_t DataLength) {
    LSP_HEADER_PACKET P;
    std::memset(&P, 0, sizeof P);
    P.SrcHandle = 11;
    P.DestHandle = Dest;
    P.LocalSequenceNumber = -3;
    P.RemoteSequenceNumber = 4;
    P.opCode = 0x80000001u;
    P.ReturnCode = -2005;
    P.DataLength = DataLength;
    SetData(P, 0xA1B2C3D4u);
    return P;
}

LSP_HEADER_PACKET JunkHeader() {
    LSP_HEADER_PACKET P;
    std::memset(&P, 0x5A, sizeof P);
    return P;
}

std::vector<unsigned char> Pattern(std::size_t N) {
    std::vector<unsigned char> V(N);
    for (std::size_t I = 0; I < N; ++I)
        V[I] = static_cast<unsigned char>(I * 37 + 11);
    return V;
}

bool WaitReadable(int Fd) {
    struct pollfd P = {Fd, POLLIN, 0};
    return ::poll(&P, 1, 10000) == 1;
}

std::string ReadErrorLine(int32_t Handle) {
    return "Read error occurred on Handle " + std::to_string(Handle) +
           "...Resource temporarily unavailable\n";
}

// The line that ends a run of a message printed once and then repeated N
// more times within one call.
std::string RepeatedLine(long N) {
    return "(last message repeated " + std::to_string(N) + " more times)\n";
}

// What a call prints for lines printed one by one: every run of identical
// lines as its first line and one line with the count of the rest.
std::string CollapseRepeats(const std::string &Text) {
    std::string Out, Last;
    long Repeats = 0;
    std::size_t At = 0;
    while (At < Text.size()) {
        std::size_t End = Text.find('\n', At);
        End = End == std::string::npos ? Text.size() : End + 1;
        const std::string Line = Text.substr(At, End - At);
        At = End;
        if (Line == Last) {
            ++Repeats;
            continue;
        }
        if (Repeats > 0)
            Out += RepeatedLine(Repeats);
        Repeats = 0;
        Out += Line;
        Last = Line;
    }
    if (Repeats > 0)
        Out += RepeatedLine(Repeats);
    return Out;
}

class SendRecv : public ::testing::Test {
protected:
    void SetUp() override {
        DEBUG_FLAG = 0;
        Fifo = Dir.fifo("p");
        H = OpenLSPTransport(Fifo.c_str());
        ASSERT_GE(H, 0);
    }
    void TearDown() override {
        DEBUG_FLAG = 0;
        while (HandleMapperPtr != nullptr)
            CloseLSPTransport(HandleMapperPtr->HandleAllocated);
    }
    // Puts raw bytes into the FIFO, as a peer that writes frames by hand.
    void Put(const void *P, std::size_t N) { ASSERT_EQ(::write(H, P, N), static_cast<ssize_t>(N)); }

    // A child opens its own transport on the FIFO's name and sends Hdr (with
    // its own handle as DestHandle) and Payload, or no payload when
    // WithPayload is false. Returns the header as the child sent it.
    LSP_HEADER_PACKET SendFromChild(LSP_HEADER_PACKET Hdr, const std::vector<unsigned char> &Payload,
                                    bool WithPayload) {
        Hdr.DestHandle = LowestFreeFd(); // what the child's open will return
        const pid_t Pid = StartChild([&] {
            const int32_t Mine = OpenLSPTransport(Fifo.c_str());
            if (Mine != Hdr.DestHandle)
                return 3;
            LSP_HEADER_PACKET Out = Hdr;
            // The child exits without closing: closing would remove the name.
            return SendLSPDataRaw(&Out, WithPayload ? Payload.data() : nullptr, "child") == 0 ? 0 : 1;
        });
        EXPECT_EQ(WaitChild(Pid), 0) << "the child could not send";
        return Hdr;
    }

    TempDir Dir;
    std::string Fifo;
    int32_t H = -1;
};

TEST_F(SendRecv, FramesCrossBetweenProcesses) {
    struct Row {
        const char *What;
        int32_t DataLength;
        int32_t Expected;
    };
    const Row Rows[] = {
        {"header only", 0, 32},
        {"payload of 5", 5, 5},
        {"largest payload", LSP_MAX_PAYLOAD, LSP_MAX_PAYLOAD},
    };
    for (const Row &R : Rows) {
        SCOPED_TRACE(R.What);
        const std::vector<unsigned char> Payload = Pattern(static_cast<std::size_t>(R.DataLength));
        const LSP_HEADER_PACKET Sent =
            SendFromChild(SampleHeader(0, R.DataLength), Payload, R.DataLength > 0);
        ASSERT_EQ(PipeBytes(H), 32 + R.DataLength) << "the frame as written";
        ASSERT_TRUE(WaitReadable(H));

        LSP_HEADER_PACKET Got = JunkHeader();
        std::vector<unsigned char> Buf(LSP_MAX_PAYLOAD + 1, '#');
        int32_t Rc = 0;
        const std::string Out =
            CaptureStdout([&] { Rc = ReceiveLSPDataAsyncRaw(H, &Got, Buf.data(), "parent"); });
        EXPECT_EQ(Rc, R.Expected);
        EXPECT_EQ(Out, "");
        EXPECT_EQ(Bytes(&Got, 32), Bytes(&Sent, 32)) << "all eight fields, Data included";
        EXPECT_EQ(GetData(Got), 0xA1B2C3D4u);
        EXPECT_EQ(Bytes(Buf.data(), Payload.size()), Bytes(Payload.data(), Payload.size()));
        EXPECT_EQ(Buf[Payload.size()], '#') << "written past the payload";
        EXPECT_EQ(PipeBytes(H), 0);
    }
}

TEST_F(SendRecv, HeaderInTwoPiecesIsAssembledInOrder) {
    const LSP_HEADER_PACKET Sent = SampleHeader(7, 0);
    // The writer's descriptor is in packet mode, so each write stays a piece
    // of its own and the first read gets only the first 20 bytes however
    // fast the second piece follows.
    const pid_t Pid = StartChild([&] {
        const int Fd = ::open(Fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (Fd < 0 || ::fcntl(Fd, F_SETFL, O_NONBLOCK | O_DIRECT) != 0)
            return 2;
        const char *P = reinterpret_cast<const char *>(&Sent);
        return ::write(Fd, P, 20) == 20 && ::write(Fd, P + 20, 12) == 12 ? 0 : 1;
    });
    ASSERT_EQ(WaitChild(Pid), 0);
    ASSERT_EQ(PipeBytes(H), 32);

    LSP_HEADER_PACKET Got = JunkHeader();
    char Buf[8];
    std::memset(Buf, '#', sizeof Buf);
    int32_t Rc = 0;
    const std::string Out = CaptureStdout([&] { Rc = ReceiveLSPDataAsyncRaw(H, &Got, Buf, "parent"); });
    EXPECT_EQ(Rc, 32) << "a header without payload counts 32 however it came";
    EXPECT_EQ(Out, "");
    EXPECT_EQ(Bytes(&Got, 32), Bytes(&Sent, 32));
    EXPECT_EQ(Bytes(Buf, sizeof Buf), std::string(sizeof Buf, '#'));
}

TEST_F(SendRecv, PayloadThatNeverComes) {
    // No payload given although the header announces 10 bytes: only the
    // header goes out, still saying 10.
    const LSP_HEADER_PACKET Sent = SendFromChild(SampleHeader(0, 10), {}, false);
    ASSERT_EQ(PipeBytes(H), 32);

    LSP_HEADER_PACKET Got = JunkHeader();
    char Buf[16];
    std::memset(Buf, '#', sizeof Buf);
    int32_t Rc = 0;
    const std::string Out = CaptureStdout([&] { Rc = ReceiveLSPDataAsyncRaw(H, &Got, Buf, "parent"); });
    // The payload is waited for as its rest would be: the first read and
    // 10000 further ones, all failing, then the first read's result.
    EXPECT_EQ(Rc, -1);
    EXPECT_EQ(Out, ReadErrorLine(H) + RepeatedLine(kRetries));
    EXPECT_EQ(Bytes(&Got, 32), Bytes(&Sent, 32));
    EXPECT_EQ(Got.DataLength, 10);
    EXPECT_EQ(Bytes(Buf, sizeof Buf), std::string(sizeof Buf, '#'));
}

TEST_F(SendRecv, EmptyPipeAndBadHandleLeaveCallerUntouched) {
    LSP_HEADER_PACKET Got = JunkHeader();
    char Buf[8];
    std::memset(Buf, '#', sizeof Buf);
    int32_t Rc = 0;
    std::string Out = CaptureStdout([&] { Rc = ReceiveLSPDataAsyncRaw(H, &Got, Buf, "parent"); });
    EXPECT_EQ(Rc, -1);
    EXPECT_EQ(Out, "Read error occurred on Handle " + std::to_string(H) +
                       "...Resource temporarily unavailable\n"
                       "Error reading header...rc=-1--Resource temporarily unavailable\n");

    errno = 0;
    Out = CaptureStdout([&] { Rc = ReceiveLSPDataAsyncRaw(-1, &Got, Buf, "parent"); });
    EXPECT_EQ(Rc, LSP_ERROR_INVALID_HANDLE);
    EXPECT_EQ(Out, std::string("Error reading header...rc=-2005--") + std::strerror(0) + "\n");

    const LSP_HEADER_PACKET Junk = JunkHeader();
    EXPECT_EQ(Bytes(&Got, 32), Bytes(&Junk, 32));
    EXPECT_EQ(Bytes(Buf, sizeof Buf), std::string(sizeof Buf, '#'));
}

TEST_F(SendRecv, OrdinaryFileTransport) {
    const std::string File = Dir.path("file");
    const int32_t F = OpenLSPTransport(File.c_str());
    ASSERT_GE(F, 0);
    LSP_HEADER_PACKET Got = JunkHeader();
    char Buf[8];
    std::memset(Buf, '#', sizeof Buf);
    int32_t Rc = 0;

    // Nothing new: the read finds the end of the file, quietly.
    DEBUG_FLAG = 1;
    std::string Out = CaptureStdout([&] { Rc = ReceiveLSPDataAsyncRaw(F, &Got, Buf, "p"); });
    DEBUG_FLAG = 0;
    EXPECT_EQ(Rc, -1);
    EXPECT_EQ(Out, "");
    const LSP_HEADER_PACKET Junk = JunkHeader();
    EXPECT_EQ(Bytes(&Got, 32), Bytes(&Junk, 32));

    // A header announcing 5 bytes and then the end of the file: the first
    // payload read gives 0, and so does the call.
    const LSP_HEADER_PACKET Sent = SampleHeader(F, 5);
    const int W = ::open(File.c_str(), O_WRONLY);
    ASSERT_GE(W, 0);
    ASSERT_EQ(::write(W, &Sent, 32), 32);
    ::close(W);
    Out = CaptureStdout([&] { Rc = ReceiveLSPDataAsyncRaw(F, &Got, Buf, "p"); });
    EXPECT_EQ(Rc, 0);
    EXPECT_EQ(Out, "");
    EXPECT_EQ(Bytes(&Got, 32), Bytes(&Sent, 32));
    EXPECT_EQ(Bytes(Buf, sizeof Buf), std::string(sizeof Buf, '#'));
}

TEST_F(SendRecv, OneWritePerFrame) {
    struct Row {
        const char *What;
        int32_t DataLength;
        bool WithPayload;
        int Written;
    };
    const Row Rows[] = {
        {"header only", 0, false, 32},
        {"announced 10, no payload given", 10, false, 32},
        {"payload of 10", 10, true, 42},
        {"largest payload", LSP_MAX_PAYLOAD, true, 32 + LSP_MAX_PAYLOAD},
    };
    ASSERT_GE(WriteCalls(), 0) << "no write accounting in /proc/self/io";
    for (const Row &R : Rows) {
        SCOPED_TRACE(R.What);
        LSP_HEADER_PACKET Hdr = SampleHeader(H, R.DataLength);
        const std::vector<unsigned char> Payload = Pattern(static_cast<std::size_t>(R.DataLength));
        const long Before = WriteCalls();
        EXPECT_EQ(SendLSPDataRaw(&Hdr, R.WithPayload ? Payload.data() : nullptr, "me"), 0);
        EXPECT_EQ(WriteCalls() - Before, 1);
        ASSERT_EQ(PipeBytes(H), R.Written);

        std::vector<unsigned char> Wire(static_cast<std::size_t>(R.Written));
        ASSERT_EQ(::read(H, Wire.data(), Wire.size()), R.Written);
        EXPECT_EQ(Bytes(Wire.data(), 32), Bytes(&Hdr, 32));
        if (R.WithPayload) {
            EXPECT_EQ(Bytes(Wire.data() + 32, Payload.size()), Bytes(Payload.data(), Payload.size()));
        }
    }
}

// A pipe that takes nothing of a frame: the first write and 100 further
// ones, made at once, then -114 with nothing written, so the caller may
// send the frame again.
TEST_F(SendRecv, FullPipeGetsAtMostHundredFurtherWrites) {
    // The FIFO at its default size of 16 pages, filled page by page.
    ASSERT_EQ(::fcntl(H, F_SETPIPE_SZ, 65536), 65536);
    ASSERT_GE(WriteCalls(), 0) << "no write accounting in /proc/self/io";
    const std::vector<unsigned char> Page(4096, 'f');
    for (int I = 0; I < 16; ++I)
        Put(Page.data(), Page.size());
    const std::vector<unsigned char> Payload = Pattern(LSP_MAX_PAYLOAD);
    for (const int32_t DataLength : {100, LSP_MAX_PAYLOAD}) {
        SCOPED_TRACE(DataLength);
        LSP_HEADER_PACKET Hdr = SampleHeader(H, DataLength);
        int32_t Rc = 0;
        long Calls = 0;
        const std::string Out = CaptureStdout([&] {
            const long Before = WriteCalls();
            Rc = SendLSPDataRaw(&Hdr, Payload.data(), "me");
            Calls = WriteCalls() - Before;
        });
        EXPECT_EQ(Rc, LSP_ERROR_SEND_RETRIES);
        EXPECT_EQ(Calls, 101) << "one write and 100 further ones";
        EXPECT_EQ(Out, "");
        EXPECT_EQ(PipeBytes(H), 16 * 4096) << "nothing of the frame went in";
    }
}

// A frame above PIPE_BUF of which the pipe took a part is finished, not
// cut: the send waits in poll(2) for room for the rest while the lock keeps
// other senders out, and a reader that reads within the wait gets the frame
// whole behind what was there before. Only a pipe nobody reads for about a
// second ends the send with -114 and the part in the pipe; the wait makes
// a handful of writes, not a spin of them.
TEST_F(SendRecv, ABegunFrameWaitsForRoomForItsRest) {
    ASSERT_EQ(::fcntl(H, F_SETPIPE_SZ, 65536), 65536);
    ASSERT_GE(WriteCalls(), 0) << "no write accounting in /proc/self/io";
    constexpr int kFillerPages = 14; // room for two pages of the frame
    constexpr int kHeld = kFillerPages * 4096;
    const std::vector<unsigned char> Payload = Pattern(LSP_MAX_PAYLOAD);
    const std::vector<unsigned char> Page(4096, 'f');
    std::vector<unsigned char> Frame(LSP_MAX_FRAME);
    LSP_HEADER_PACKET Hdr = SampleHeader(H, LSP_MAX_PAYLOAD);
    std::memcpy(Frame.data(), &Hdr, 32);
    std::memcpy(Frame.data() + 32, Payload.data(), Payload.size());
    using Clock = std::chrono::steady_clock;

    {
        SCOPED_TRACE("nobody reads");
        for (int I = 0; I < kFillerPages; ++I)
            Put(Page.data(), Page.size());
        const long Before = WriteCalls();
        const Clock::time_point Start = Clock::now();
        EXPECT_EQ(SendLSPDataRaw(&Hdr, Payload.data(), "me"), LSP_ERROR_SEND_RETRIES);
        const auto Waited = Clock::now() - Start;
        EXPECT_LE(WriteCalls() - Before, 3) << "the rest is waited for, not retried in a spin";
        EXPECT_GE(Waited, std::chrono::milliseconds(900));
        EXPECT_LT(Waited, std::chrono::seconds(5));
        ASSERT_EQ(PipeBytes(H), kHeld + 8192) << "the part written stays";
        std::vector<unsigned char> All(kHeld + 8192);
        ASSERT_EQ(::read(H, All.data(), All.size()), static_cast<ssize_t>(All.size()));
        EXPECT_EQ(Bytes(All.data() + kHeld, 8192), Bytes(Frame.data(), 8192))
            << "the frame from its first byte";
    }
    {
        SCOPED_TRACE("a reader drains the pipe 50 ms into the wait");
        for (int I = 0; I < kFillerPages; ++I)
            Put(Page.data(), Page.size());
        const pid_t Reader = StartChild([&] {
            const int Fd = ::open(Fifo.c_str(), O_RDONLY | O_NONBLOCK);
            if (Fd < 0)
                return 2;
            ::usleep(50000);
            std::vector<unsigned char> Got;
            std::vector<unsigned char> Chunk(65536);
            while (Got.size() < static_cast<std::size_t>(kHeld) + Frame.size()) {
                struct pollfd P = {Fd, POLLIN, 0};
                if (::poll(&P, 1, 5000) != 1)
                    return 3;
                const ssize_t N = ::read(Fd, Chunk.data(), Chunk.size());
                if (N > 0)
                    Got.insert(Got.end(), Chunk.begin(), Chunk.begin() + N);
            }
            return Got.size() == static_cast<std::size_t>(kHeld) + Frame.size() &&
                           std::memcmp(Got.data() + kHeld, Frame.data(), Frame.size()) == 0
                       ? 0
                       : 1;
        });
        EXPECT_EQ(SendLSPDataRaw(&Hdr, Payload.data(), "me"), 0);
        EXPECT_EQ(WaitChild(Reader), 0) << "the reader did not get the frame whole";
        EXPECT_EQ(PipeBytes(H), 0);
    }
}

// A frame above PIPE_BUF goes out only under the FIFO's exclusive flock(2),
// tried without waiting at every attempt: while another open file of the
// FIFO holds it, each of the 101 attempts writes nothing and the send ends
// with -114 and an empty pipe. A frame of at most PIPE_BUF bytes, which the
// pipe takes whole, takes no lock and goes out all the same. Whatever the
// send took, it has given back when it returns.
TEST_F(SendRecv, FramesAbovePipeBufWaitForTheLockWithoutBlocking) {
    ASSERT_GE(WriteCalls(), 0) << "no write accounting in /proc/self/io";
    struct Row {
        const char *What;
        int32_t DataLength;
        bool HeldElsewhere;
        int32_t Result;
        long Writes;
        int InPipe;
    };
    const int32_t kWhole = LSP_PIPE_BUF - LSP_HEADER_SIZE; // frame of exactly 4096
    const Row Rows[] = {
        {"largest whole frame, lock held", kWhole, true, 0, 1, LSP_PIPE_BUF},
        {"one byte more, lock held", kWhole + 1, true, LSP_ERROR_SEND_RETRIES, 0, 0},
        {"largest payload, lock held", LSP_MAX_PAYLOAD, true, LSP_ERROR_SEND_RETRIES, 0, 0},
        {"one byte more, lock free", kWhole + 1, false, 0, 1, LSP_PIPE_BUF + 1},
        {"largest payload, lock free", LSP_MAX_PAYLOAD, false, 0, 1, LSP_MAX_FRAME},
    };
    const std::vector<unsigned char> Payload = Pattern(LSP_MAX_PAYLOAD);
    for (const Row &R : Rows) {
        SCOPED_TRACE(R.What);
        // Another open file of the same FIFO, as another writer has.
        const int Other = ::open(Fifo.c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(Other, 0);
        if (R.HeldElsewhere) {
            ASSERT_EQ(::flock(Other, LOCK_EX | LOCK_NB), 0);
        }
        LSP_HEADER_PACKET Hdr = SampleHeader(H, R.DataLength);
        const long Before = WriteCalls();
        EXPECT_EQ(SendLSPDataRaw(&Hdr, Payload.data(), "me"), R.Result);
        EXPECT_EQ(WriteCalls() - Before, R.Writes);
        EXPECT_EQ(PipeBytes(H), R.InPipe);
        if (R.HeldElsewhere) {
            ::flock(Other, LOCK_UN);
        } else {
            // Given back: the other open file gets it at once.
            EXPECT_EQ(::flock(Other, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
        }
        ::close(Other);
        std::vector<unsigned char> Scrap(65536);
        while (::read(H, Scrap.data(), Scrap.size()) > 0) {
        }
    }
}

// Processes that share one open file of the FIFO (a sender and the child it
// forked after opening) share its flock: the process's record lock is what
// keeps a large frame of the one out of the other's. While a child holds
// the lock on the very descriptor the parent sends with, the parent's large
// frame waits (writes nothing, -114) and its small frame goes out.
TEST_F(SendRecv, AForkedChildOnTheSameDescriptorHoldsOffALargeFrame) {
    int Ready[2], Done[2];
    ASSERT_EQ(::pipe(Ready), 0);
    ASSERT_EQ(::pipe(Done), 0);
    const pid_t Child = ::fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
        struct flock Range {};
        Range.l_type = F_WRLCK;
        Range.l_whence = SEEK_SET;
        const char Byte = ::fcntl(H, F_SETLK, &Range) == 0 && ::flock(H, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        (void)!::write(Ready[1], &Byte, 1);
        char Wait;
        (void)!::read(Done[0], &Wait, 1);
        ::_exit(0);
    }
    char Locked = 0;
    ASSERT_EQ(::read(Ready[0], &Locked, 1), 1);
    ASSERT_EQ(Locked, 'y');
    const std::vector<unsigned char> Payload = Pattern(LSP_MAX_PAYLOAD);
    LSP_HEADER_PACKET Large = SampleHeader(H, LSP_MAX_PAYLOAD);
    EXPECT_EQ(SendLSPDataRaw(&Large, Payload.data(), "parent"), LSP_ERROR_SEND_RETRIES);
    EXPECT_EQ(PipeBytes(H), 0);
    LSP_HEADER_PACKET Small = SampleHeader(H, 100);
    EXPECT_EQ(SendLSPDataRaw(&Small, Payload.data(), "parent"), 0);
    EXPECT_EQ(PipeBytes(H), 132);
    (void)!::write(Done[1], "x", 1);
    int Status = 0;
    ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
    // The child is gone and its lock with it: the large frame goes out.
    EXPECT_EQ(SendLSPDataRaw(&Large, Payload.data(), "parent"), 0);
    EXPECT_EQ(PipeBytes(H), 132 + static_cast<int>(LSP_MAX_FRAME));
    for (int Fd : {Ready[0], Ready[1], Done[0], Done[1]})
        ::close(Fd);
}

// A descriptor this process opened itself since it last forked shares its
// open file with no other process, so its flock alone keeps every other
// sender out and its send takes no record lock: another process's record
// lock on the FIFO does not hold off its large frame. A descriptor opened
// before a fork (the child shares its open file) takes the record lock
// too, and is held off by it. Small frames take no lock at all.
TEST_F(SendRecv, OnlyDescriptorsThatMayBeSharedTakeTheRecordLock) {
    const int32_t BeforeFork = H;
    // Its own open of the FIFO, a record lock on it and no flock.
    kwelsp_test::RecordLockHolder Other(Fifo, O_RDWR | O_NONBLOCK);
    ASSERT_TRUE(Other.locked());
    const int32_t AfterFork = OpenLSPTransport(Fifo.c_str());
    ASSERT_GE(AfterFork, 0);
    struct Row {
        const char *What;
        int32_t Dest;
        int32_t DataLength;
        int32_t Result;
    };
    const Row Rows[] = {
        {"opened after the fork, large frame", AfterFork, LSP_MAX_PAYLOAD, 0},
        {"opened before the fork, large frame", BeforeFork, LSP_MAX_PAYLOAD, LSP_ERROR_SEND_RETRIES},
        {"opened before the fork, small frame", BeforeFork, 100, 0},
    };
    const std::vector<unsigned char> Payload = Pattern(LSP_MAX_PAYLOAD);
    for (const Row &R : Rows) {
        SCOPED_TRACE(R.What);
        LSP_HEADER_PACKET Hdr = SampleHeader(R.Dest, R.DataLength);
        EXPECT_EQ(SendLSPDataRaw(&Hdr, Payload.data(), "parent"), R.Result);
        EXPECT_EQ(PipeBytes(H), R.Result == 0 ? 32 + R.DataLength : 0);
        std::vector<unsigned char> Scrap(65536);
        while (::read(H, Scrap.data(), Scrap.size()) > 0) {
        }
    }
    EXPECT_EQ(Other.release(), 0);
}

// A fork while a thread is in the middle of a large frame on a descriptor
// of this process's own waits until that send has ended: the child would
// otherwise share the open file, and with it the very flock the frame is
// written under, and could start a frame of its own inside it.
TEST_F(SendRecv, AForkWaitsForALargeSendInFlight) {
    ASSERT_EQ(::fcntl(H, F_SETPIPE_SZ, 65536), 65536);
    constexpr int kHeld = 14 * 4096; // room for two pages of the frame
    const std::vector<unsigned char> Page(4096, 'f');
    for (int I = 0; I < 14; ++I)
        Put(Page.data(), Page.size());
    const std::vector<unsigned char> Payload = Pattern(LSP_MAX_PAYLOAD);
    LSP_HEADER_PACKET Hdr = SampleHeader(H, LSP_MAX_PAYLOAD);
    int32_t Rc = 1;
    std::thread Sender([&] { Rc = SendLSPDataRaw(&Hdr, Payload.data(), "sender"); });
    // The sender has written what fits and waits for room for the rest.
    for (int I = 0; I < 5000 && PipeBytes(H) < kHeld + 8192; ++I)
        ::usleep(1000);
    ASSERT_EQ(PipeBytes(H), kHeld + 8192);
    std::vector<unsigned char> Drained;
    std::thread Drainer([&] {
        ::usleep(200000);
        std::vector<unsigned char> Chunk(65536);
        while (Drained.size() < static_cast<std::size_t>(kHeld) + LSP_MAX_FRAME) {
            struct pollfd P = {H, POLLIN, 0};
            if (::poll(&P, 1, 5000) != 1)
                return;
            const ssize_t N = ::read(H, Chunk.data(), Chunk.size());
            if (N > 0)
                Drained.insert(Drained.end(), Chunk.begin(), Chunk.begin() + N);
        }
    });
    const auto Start = std::chrono::steady_clock::now();
    std::fflush(stdout);
    const pid_t Child = ::fork();
    if (Child == 0)
        ::_exit(0);
    const auto Waited = std::chrono::steady_clock::now() - Start;
    ASSERT_GT(Child, 0);
    Sender.join();
    Drainer.join();
    EXPECT_GE(Waited, std::chrono::milliseconds(150)) << "the fork went ahead of the send";
    EXPECT_EQ(Rc, 0);
    ASSERT_EQ(Drained.size(), static_cast<std::size_t>(kHeld) + LSP_MAX_FRAME);
    std::vector<unsigned char> Frame(LSP_MAX_FRAME);
    std::memcpy(Frame.data(), &Hdr, 32);
    std::memcpy(Frame.data() + 32, Payload.data(), Payload.size());
    EXPECT_TRUE(std::memcmp(Drained.data() + kHeld, Frame.data(), Frame.size()) == 0);
    EXPECT_EQ(WaitChild(Child), 0);
}

TEST_F(SendRecv, NegativeDestinationIsRetriedAndRefused) {
    LSP_HEADER_PACKET Hdr = SampleHeader(-1, 0);
    int32_t Rc = 0;
    long Calls = -1;
    const std::string Out = CaptureStdout([&] {
        const long Before = WriteCalls();
        Rc = SendLSPDataRaw(&Hdr, nullptr, "me");
        Calls = WriteCalls() - Before;
    });
    EXPECT_EQ(Rc, LSP_ERROR_SEND_RETRIES);
    EXPECT_EQ(Calls, 0) << "the pipe layer refuses every attempt itself";
    EXPECT_EQ(Out, "");
}

// The traces of one message with a payload, sent and received in this
// process, with the switch at 1; with any other value, nothing.
TEST_F(SendRecv, TracesOfOneMessage) {
    const std::string Hs = std::to_string(H);
    const std::string SendText = "We have arrived in SendLSPDataRaw()\n"
                                 "Sending opCode -2147483647 by request of sender"
                                 "\nSendLSPDataRaw Outgoing SrcHandle is 11\n"
                                 "SendLSPDataRaw Outgoing DestHandle is " +
                                 Hs +
                                 "\n"
                                 "SendLSPDataRaw Outgoing Local SequenceNumber is -3\n"
                                 "SendLSPDataRaw Outgoing Remote Sequence Number is 4\n"
                                 "SendLSPDataRaw Outgoing HIP opCode is 2147483649\n"
                                 "SendLSPDataRaw Outgoing Return Code is -2005\n"
                                 "SendLSPDataRaw Outgoing Data Length is 5\n\n"
                                 " Source Handle " +
                                 Hs +
                                 "   Amount sent 37   LSN is -3   RSN is 4\n"
                                 "Exiting SendLSPDataRaw\n";
    const std::string ReceiveText =
        "ReceiveLSPDataAsyncRaw received request from receiver to read for a packet.\n"
        "Header packet found in ReceiveDataAsyncRaw\n"
        "memcpy of InternalHeader to Header complete.  Amount read is 32\n"
        "Received Handle " +
        Hs +
        "   opCode -2147483647  Header size is 32"
        "\nHeader Received\n\tSrcHandle\t\t\t11\n\tDestHandle\t\t\t" +
        Hs +
        "\n"
        "\tLocalSequenceNumber\t\t-3\n\tRemoteSequenceNumber\t\t4\n"
        "\topCode\t\t\t\t2147483649\n\tReturnCode\t\t\t-2005\n\tDataLength\t\t\t5\n\n"
        "Now reading an internal DataBuffer.\n"
        "Read an internal buffer of length 5\n"
        "\nReceiveLSPDataRaw Incoming SrcHandle is 11\n"
        "ReceiveLSPDataRaw Incoming DestHandle is " +
        Hs +
        "\n"
        "ReceiveLSPDataRaw Incoming Local SequenceNumber is -3\n"
        "ReceiveLSPDataRaw Incoming Remote Sequence Number is 4\n"
        "ReceiveLSPDataRaw Incoming HIP opCode is 2147483649\n"
        "ReceiveLSPDataRaw Incoming Return Code is -2005\n"
        "ReceiveLSPDataRaw Incoming Data Length is 5\n\n"
        "Header->ReturnCode is -2005\n"
        "AmountRead is 5\n";

    struct Row {
        int32_t Flag;
        std::string Send, Receive;
    };
    const Row Rows[] = {{1, SendText, ReceiveText}, {2, "", ""}, {0, "", ""}, {-1, "", ""}};
    for (const Row &R : Rows) {
        SCOPED_TRACE("DEBUG_FLAG " + std::to_string(R.Flag));
        LSP_HEADER_PACKET Hdr = SampleHeader(H, 5);
        LSP_HEADER_PACKET Got = JunkHeader();
        char Buf[8] = {};
        int32_t SendRc = -99, RecvRc = -99;
        DEBUG_FLAG = R.Flag;
        const std::string SendOut = CaptureStdout([&] { SendRc = SendLSPDataRaw(&Hdr, "abcde", "sender"); });
        const std::string RecvOut =
            CaptureStdout([&] { RecvRc = ReceiveLSPDataAsyncRaw(H, &Got, Buf, "receiver"); });
        DEBUG_FLAG = 0;
        EXPECT_EQ(SendRc, 0);
        EXPECT_EQ(RecvRc, 5);
        EXPECT_EQ(SendOut, R.Send);
        EXPECT_EQ(RecvOut, R.Receive);
        EXPECT_EQ(std::string(Buf, 5), "abcde");
    }
}

TEST_F(SendRecv, TracesNameMissingRequesterAsNull) {
    const std::string Hs = std::to_string(H);
    LSP_HEADER_PACKET Hdr = SampleHeader(H, 0);
    LSP_HEADER_PACKET Got = JunkHeader();
    DEBUG_FLAG = 1;
    const std::string SendOut = CaptureStdout([&] { EXPECT_EQ(SendLSPDataRaw(&Hdr, nullptr, nullptr), 0); });
    const std::string RecvOut =
        CaptureStdout([&] { EXPECT_EQ(ReceiveLSPDataAsyncRaw(H, &Got, nullptr, nullptr), 32); });
    DEBUG_FLAG = 0;
    EXPECT_EQ(SendOut, "We have arrived in SendLSPDataRaw()\n"
                       "Sending opCode -2147483647 by request of (null)"
                       "\nSendLSPDataRaw Outgoing SrcHandle is 11\n"
                       "SendLSPDataRaw Outgoing DestHandle is " +
                           Hs +
                           "\n"
                           "SendLSPDataRaw Outgoing Local SequenceNumber is -3\n"
                           "SendLSPDataRaw Outgoing Remote Sequence Number is 4\n"
                           "SendLSPDataRaw Outgoing HIP opCode is 2147483649\n"
                           "SendLSPDataRaw Outgoing Return Code is -2005\n"
                           "SendLSPDataRaw Outgoing Data Length is 0\n\n"
                           " Source Handle " +
                           Hs +
                           "   Amount sent 32   LSN is -3   RSN is 4\n"
                           "Exiting SendLSPDataRaw\n");
    // A frame without payload ends after the header block.
    EXPECT_EQ(RecvOut, "ReceiveLSPDataAsyncRaw received request from (null) to read for a packet.\n"
                       "Header packet found in ReceiveDataAsyncRaw\n"
                       "memcpy of InternalHeader to Header complete.  Amount read is 32\n"
                       "Received Handle " +
                           Hs +
                           "   opCode -2147483647  Header size is 32"
                           "\nHeader Received\n\tSrcHandle\t\t\t11\n\tDestHandle\t\t\t" +
                           Hs +
                           "\n"
                           "\tLocalSequenceNumber\t\t-3\n\tRemoteSequenceNumber\t\t4\n"
                           "\topCode\t\t\t\t2147483649\n\tReturnCode\t\t\t-2005\n\tDataLength\t\t\t0\n\n");
    EXPECT_EQ(Bytes(&Got, 32), Bytes(&Hdr, 32));
}

TEST_F(SendRecv, ShortHeaderAfterTenThousandReads) {
    const LSP_HEADER_PACKET Sent = SampleHeader(H, 0);
    Put(&Sent, 20);
    LSP_HEADER_PACKET Got = JunkHeader();
    char Buf[8];
    std::memset(Buf, '#', sizeof Buf);
    int32_t Rc = 0;
    DEBUG_FLAG = 1;
    const std::string Out = CaptureStdout([&] { Rc = ReceiveLSPDataAsyncRaw(H, &Got, Buf, "r"); });
    DEBUG_FLAG = 0;
    EXPECT_EQ(Rc, 20);

    const std::string Head = "ReceiveLSPDataAsyncRaw received request from r to read for a packet.\n"
                             "Header packet found in ReceiveDataAsyncRaw\n";
    // 10000 further reads, each failing: the first message, then the count
    // of its repeats before the next trace.
    EXPECT_EQ(Out, Head + ReadErrorLine(H) + RepeatedLine(kRetries - 1) +
                       "memcpy of InternalHeader to Header complete.  Amount read is 20\n"
                       "Amount read was less than a header packet...AmountRead 20   Expected  32\n");

    LSP_HEADER_PACKET Expected = JunkHeader();
    std::memcpy(&Expected, &Sent, 20);
    Expected.ReturnCode = LSP_ERROR_BAD_DATA;
    EXPECT_EQ(Bytes(&Got, 32), Bytes(&Expected, 32));
    EXPECT_EQ(Bytes(Buf, sizeof Buf), std::string(sizeof Buf, '#'));
}

TEST_F(SendRecv, PayloadCutShortAfterTenThousandReads) {
    const LSP_HEADER_PACKET Sent = SampleHeader(H, 10);
    Put(&Sent, 32);
    Put("WXYZ", 4);
    LSP_HEADER_PACKET Got = JunkHeader();
    char Buf[16];
    std::memset(Buf, '#', sizeof Buf);
    int32_t Rc = 0;
    const std::string Out = CaptureStdout([&] { Rc = ReceiveLSPDataAsyncRaw(H, &Got, Buf, "r"); });
    EXPECT_EQ(Rc, 4);
    EXPECT_EQ(Out, ReadErrorLine(H) + RepeatedLine(kRetries - 1))
        << "10000 failing reads, tracing off: one message and its count";

    LSP_HEADER_PACKET Expected = Sent;
    Expected.ReturnCode = LSP_ERROR_BAD_DATA;
    EXPECT_EQ(Bytes(&Got, 32), Bytes(&Expected, 32));
    EXPECT_EQ(Bytes(Buf, sizeof Buf), "WXYZ" + std::string(12, '#'));
}

// A frame whose rest comes only after the immediate retries are spent (its
// writer preempted, or waiting for room) is still taken whole: the receive
// waits in poll for the rest of a header, for a payload's first bytes and
// for a payload's rest, and then returns the frame as sent.
TEST_F(SendRecv, TheRestOfAFrameThatComesLateIsWaitedFor) {
    struct Row {
        const char *What;
        int32_t DataLength;
        int FirstPiece; // bytes of the frame written at once; the rest 200 ms later
    };
    const Row Rows[] = {
        {"the header's rest", 0, 20},
        {"the payload's first bytes", 1000, 32},
        {"the payload's rest", LSP_MAX_PAYLOAD, 32 + 5000},
    };
    for (const Row &R : Rows) {
        SCOPED_TRACE(R.What);
        const LSP_HEADER_PACKET Sent = SampleHeader(H, R.DataLength);
        const std::vector<unsigned char> Payload = Pattern(static_cast<std::size_t>(R.DataLength));
        std::vector<unsigned char> Frame(32 + Payload.size());
        std::memcpy(Frame.data(), &Sent, 32);
        if (!Payload.empty())
            std::memcpy(Frame.data() + 32, Payload.data(), Payload.size());
        const pid_t Writer = StartChild([&] {
            const int Fd = ::open(Fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (Fd < 0 || ::write(Fd, Frame.data(), static_cast<std::size_t>(R.FirstPiece)) != R.FirstPiece)
                return 2;
            ::usleep(200000);
            const std::size_t Rest = Frame.size() - static_cast<std::size_t>(R.FirstPiece);
            return ::write(Fd, Frame.data() + R.FirstPiece, Rest) == static_cast<ssize_t>(Rest) ? 0 : 1;
        });
        ASSERT_TRUE(WaitReadable(H));
        LSP_HEADER_PACKET Got = JunkHeader();
        std::vector<unsigned char> Buf(LSP_MAX_PAYLOAD, '#');
        int32_t Rc = 0;
        (void)CaptureStdout([&] { Rc = ReceiveLSPDataAsyncRaw(H, &Got, Buf.data(), "r"); });
        EXPECT_EQ(Rc, R.DataLength > 0 ? R.DataLength : 32);
        EXPECT_EQ(Bytes(&Got, 32), Bytes(&Sent, 32)) << "ReturnCode as sent: nothing came short";
        EXPECT_EQ(Bytes(Buf.data(), Payload.size()), Bytes(Frame.data() + 32, Payload.size()));
        EXPECT_EQ(WaitChild(Writer), 0);
        EXPECT_EQ(PipeBytes(H), 0);
    }
}

TEST_F(SendRecv, SendRefusesWhatTheStagingBufferCannotHold) {
    struct Row {
        const char *What;
        int32_t DataLength;
        bool WithPayload;
        int32_t Expected;
        int Written;
    };
    const std::vector<unsigned char> Big = Pattern(LSP_MAX_PAYLOAD + 1);
    const Row Rows[] = {
        {"payload one byte too long", LSP_MAX_PAYLOAD + 1, true, LSP_ERROR_BAD_DATA, 0},
        {"negative length with a payload", -1, true, LSP_ERROR_BAD_DATA, 0},
        {"too long but no payload: header only", LSP_MAX_PAYLOAD + 1, false, 0, 32},
        {"negative length, no payload", -1, false, 0, 32},
    };
    for (const Row &R : Rows) {
        SCOPED_TRACE(R.What);
        LSP_HEADER_PACKET Hdr = SampleHeader(H, R.DataLength);
        int32_t Rc = 0;
        long Calls = -1;
        const std::string Out = CaptureStdout([&] {
            const long Before = WriteCalls();
            Rc = SendLSPDataRaw(&Hdr, R.WithPayload ? Big.data() : nullptr, "me");
            Calls = WriteCalls() - Before;
        });
        EXPECT_EQ(Rc, R.Expected);
        EXPECT_EQ(Calls, R.Written ? 1 : 0);
        EXPECT_EQ(PipeBytes(H), R.Written);
        EXPECT_EQ(Out, "");
        std::vector<unsigned char> Drain(64);
        if (R.Written) {
            ASSERT_EQ(::read(H, Drain.data(), Drain.size()), R.Written);
        }
    }

    // With tracing on, the entry trace comes first, then the refusal: a null
    // header, or a payload the frame cannot hold.
    LSP_HEADER_PACKET TooLong = SampleHeader(H, LSP_MAX_PAYLOAD + 1);
    for (PLSP_HEADER_PACKET Hdr : {static_cast<PLSP_HEADER_PACKET>(nullptr), &TooLong}) {
        SCOPED_TRACE(Hdr ? "too long" : "null header");
        DEBUG_FLAG = 1;
        int32_t Rc = 0;
        const std::string Out = CaptureStdout([&] { Rc = SendLSPDataRaw(Hdr, Big.data(), "me"); });
        DEBUG_FLAG = 0;
        EXPECT_EQ(Rc, LSP_ERROR_BAD_DATA);
        EXPECT_EQ(Out, "We have arrived in SendLSPDataRaw()\n");
        EXPECT_EQ(PipeBytes(H), 0);
    }
}

TEST_F(SendRecv, ReceiveRefusesAnOversizedPayload) {
    const LSP_HEADER_PACKET Sent = SampleHeader(H, LSP_MAX_PAYLOAD + 1);
    Put(&Sent, 32);
    Put("12345678", 8);
    LSP_HEADER_PACKET Got = JunkHeader();
    char Buf[8];
    std::memset(Buf, '#', sizeof Buf);
    int32_t Rc = 0;
    const std::string Out = CaptureStdout([&] { Rc = ReceiveLSPDataAsyncRaw(H, &Got, Buf, "r"); });
    EXPECT_EQ(Rc, LSP_ERROR_BAD_DATA);
    EXPECT_EQ(Out, "");
    LSP_HEADER_PACKET Expected = Sent;
    Expected.ReturnCode = LSP_ERROR_BAD_DATA;
    EXPECT_EQ(Bytes(&Got, 32), Bytes(&Expected, 32)) << "the header as received";
    EXPECT_EQ(Bytes(Buf, sizeof Buf), std::string(sizeof Buf, '#'));
    EXPECT_EQ(PipeBytes(H), 8) << "no payload byte was read";

    // A null header: nothing is read.
    EXPECT_EQ(ReceiveLSPDataAsyncRaw(H, nullptr, Buf, "r"), LSP_ERROR_BAD_DATA);
    EXPECT_EQ(PipeBytes(H), 8);
}

// A payload announced to a caller who gave no buffer is refused, but taken
// off the pipe, so that the next receive starts at the next frame rather than
// reading payload bytes as a header.
TEST_F(SendRecv, ReceiveWithoutBufferDropsThePayloadAndStaysInStep) {
    for (int32_t Length : {1, 5, LSP_MAX_PAYLOAD}) {
        SCOPED_TRACE(Length);
        const LSP_HEADER_PACKET Sent = SampleHeader(H, Length);
        const std::vector<unsigned char> Payload = Pattern(static_cast<std::size_t>(Length));
        Put(&Sent, 32);
        Put(Payload.data(), Payload.size());
        const LSP_HEADER_PACKET Next = SampleHeader(H, 3);
        Put(&Next, 32);
        Put("xyz", 3);

        LSP_HEADER_PACKET Got = JunkHeader();
        int32_t Rc = 0;
        const std::string Out = CaptureStdout([&] { Rc = ReceiveLSPDataAsyncRaw(H, &Got, nullptr, "r"); });
        EXPECT_EQ(Rc, LSP_ERROR_BAD_DATA);
        EXPECT_EQ(Out, "");
        LSP_HEADER_PACKET Expected = Sent;
        Expected.ReturnCode = LSP_ERROR_BAD_DATA;
        EXPECT_EQ(Bytes(&Got, 32), Bytes(&Expected, 32));
        EXPECT_EQ(PipeBytes(H), 35) << "the payload was not taken off the pipe";

        char Buf[8] = {};
        Got = JunkHeader();
        EXPECT_EQ(ReceiveLSPDataAsyncRaw(H, &Got, Buf, "r"), 3);
        EXPECT_EQ(Bytes(&Got, 32), Bytes(&Next, 32));
        EXPECT_EQ(Bytes(Buf, 3), "xyz");
    }

    // A frame without payload needs no buffer.
    const LSP_HEADER_PACKET Bare = SampleHeader(H, 0);
    Put(&Bare, 32);
    LSP_HEADER_PACKET Got = JunkHeader();
    EXPECT_EQ(ReceiveLSPDataAsyncRaw(H, &Got, nullptr, "r"), 32);
    EXPECT_EQ(Bytes(&Got, 32), Bytes(&Bare, 32));
}

// The dropped payload arrives in pieces: it is waited for with the bounded
// retries of a normal receive, and only its own bytes are taken.
TEST_F(SendRecv, ReceiveWithoutBufferWaitsForTheRestOfThePayload) {
    const LSP_HEADER_PACKET Sent = SampleHeader(H, 3000);
    const std::vector<unsigned char> Payload = Pattern(3000);
    Put(&Sent, 32);
    Put(Payload.data(), 1000);
    const pid_t Pid = StartChild([&] {
        ::usleep(500);
        const LSP_HEADER_PACKET Next = SampleHeader(H, 0);
        std::string Rest(reinterpret_cast<const char *>(Payload.data()) + 1000, 2000);
        Rest.append(reinterpret_cast<const char *>(&Next), 32);
        return ::write(H, Rest.data(), Rest.size()) == static_cast<ssize_t>(Rest.size()) ? 0 : 1;
    });
    LSP_HEADER_PACKET Got = JunkHeader();
    int32_t Rc = 0;
    CaptureStdout([&] { Rc = ReceiveLSPDataAsyncRaw(H, &Got, nullptr, "r"); });
    EXPECT_EQ(WaitChild(Pid), 0);
    EXPECT_EQ(Rc, LSP_ERROR_BAD_DATA);
    ASSERT_TRUE(WaitReadable(H));
    if (PipeBytes(H) != 32)
        GTEST_SKIP() << "the rest came after the retries ended";
    EXPECT_EQ(ReceiveLSPDataAsyncRaw(H, &Got, nullptr, "r"), 32);
    EXPECT_EQ(Got.LocalSequenceNumber, -3);
    EXPECT_EQ(Got.DataLength, 0);
}

// Send and receive need no heap memory: with none to be had, a frame still
// goes out and comes in whole.
TEST_F(SendRecv, NoHeapMemoryNeededToSendOrReceive) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator aborts instead of failing";
#else
    const int32_t Rc = ResultInChild([&]() -> int32_t {
        LSP_HEADER_PACKET Hdr = SampleHeader(H, 3);
        LSP_HEADER_PACKET Got = JunkHeader();
        char Buf[8] = {};
        if (!kwelsp_test::ExhaustHeap())
            return kwelsp_test::kChildCannot;
        if (SendLSPDataRaw(&Hdr, "abc", "me") != 0 || PipeBytes(H) != 35)
            return 1;
        const int32_t R = ReceiveLSPDataAsyncRaw(H, &Got, Buf, "r");
        return std::memcmp(&Got, &Hdr, 32) == 0 && std::memcmp(Buf, "abc", 3) == 0 ? R : 2;
    });
    if (Rc == kwelsp_test::kChildCannot)
        GTEST_SKIP() << "cannot exhaust the heap here";
    EXPECT_EQ(Rc, 3);
    EXPECT_EQ(PipeBytes(H), 0);
#endif
}

// A full pipe whose last page has room for 10 bytes takes, of a frame of
// three pages and 10 bytes, the first 10 bytes (Linux fills the last page
// with the part of a large write beyond whole pages): the frame from its
// first byte, then nothing more, and -114 after the retries.
TEST_F(SendRecv, PartWrittenHeaderIsTheFramesStart) {
    ASSERT_EQ(::fcntl(H, F_SETPIPE_SZ, 65536), 65536);
    const std::vector<unsigned char> Filler(65536 - 10, 'f');
    Put(Filler.data(), Filler.size());
    ASSERT_EQ(PipeBytes(H), 65526);
    constexpr int32_t kLength = 3 * 4096 + 10 - 32;
    LSP_HEADER_PACKET Hdr = SampleHeader(H, kLength);
    const std::vector<unsigned char> Payload = Pattern(kLength);
    EXPECT_EQ(SendLSPDataRaw(&Hdr, Payload.data(), "me"), LSP_ERROR_SEND_RETRIES);
    const int Taken = PipeBytes(H) - 65526;
    if (Taken == 0)
        GTEST_SKIP() << "this kernel does not fill the last page of a pipe";
    EXPECT_EQ(Taken, 10);
    std::vector<unsigned char> All(65536);
    ASSERT_EQ(::read(H, All.data(), All.size()), 65536);
    EXPECT_EQ(Bytes(All.data() + 65526, 10), Bytes(&Hdr, 10));
}

// The parts a send writes after a partial write: for every point the frame
// can be cut at, what is left is exactly the frame from that byte on.
TEST(FrameRest, WhatIsLeftIsTheFrameFromTheCut) {
    for (int32_t Length : {0, 1, 5, 4064, LSP_MAX_PAYLOAD}) {
        SCOPED_TRACE(Length);
        LSP_HEADER_PACKET Hdr = SampleHeader(3, Length);
        std::vector<unsigned char> Payload = Pattern(static_cast<std::size_t>(Length));
        std::string Frame = Bytes(&Hdr, 32) + Bytes(Payload.data(), Payload.size());
        auto *HeaderBytes = reinterpret_cast<unsigned char *>(&Hdr);
        for (int32_t Sent = 0; Sent < 32 + Length; ++Sent) {
            struct iovec Rest[2];
            const int Parts = kwelsp::FrameRest(HeaderBytes, Payload.data(), Length, Sent, Rest);
            ASSERT_TRUE(Parts == 1 || Parts == 2) << Sent;
            std::string Got;
            for (int P = 0; P < Parts; ++P)
                Got += Bytes(Rest[P].iov_base, Rest[P].iov_len);
            ASSERT_EQ(Got, Frame.substr(static_cast<std::size_t>(Sent))) << "cut at " << Sent;
        }
    }
}

// What a receive gave its caller when it read through staging buffers: the
// header read into one, the payload into another, and only the bytes that
// came copied out at the end. The receive now reads into the caller's
// memory directly; the caller must see the same, byte for byte. Each read
// here is a call of its own, so it prints every message; the receive
// counts the repeats within it (CollapseRepeats).
int32_t StagedReceive(int32_t Handle, LSP_HEADER_PACKET *Header, void *Buffer) {
    std::vector<unsigned char> HeaderIn(32), PayloadIn(LSP_MAX_FRAME);
    const int32_t First = KWELSP_ReadPipe(Handle, HeaderIn.data(), 32);
    if (First == 0)
        return -1;
    if (First < 0) {
        std::printf("Error reading header...rc=%d--%s\n", First, std::strerror(errno));
        return First;
    }
    int32_t HeaderRead = First;
    for (int R = 0; HeaderRead < 32 && R < kRetries; ++R) {
        const int32_t Rc =
            KWELSP_ReadPipe(Handle, HeaderIn.data() + HeaderRead, static_cast<uint32_t>(32 - HeaderRead));
        if (Rc > 0)
            HeaderRead += Rc;
    }
    std::memcpy(Header, HeaderIn.data(), static_cast<std::size_t>(HeaderRead));
    if (HeaderRead < 32) {
        Header->ReturnCode = LSP_ERROR_BAD_DATA;
        return HeaderRead;
    }
    const int32_t DataLength = Header->DataLength;
    if (DataLength <= 0)
        return 32;
    if (DataLength > LSP_MAX_PAYLOAD) {
        Header->ReturnCode = LSP_ERROR_BAD_DATA;
        return LSP_ERROR_BAD_DATA;
    }
    // The payload's first bytes are waited for as its rest is: one read
    // and at most 10000 further ones in all.
    int R = 0;
    int32_t FirstData = KWELSP_ReadPipe(Handle, PayloadIn.data(), static_cast<uint32_t>(DataLength));
    for (; FirstData <= 0 && R < kRetries; ++R)
        FirstData = KWELSP_ReadPipe(Handle, PayloadIn.data(), static_cast<uint32_t>(DataLength));
    if (FirstData <= 0)
        return FirstData;
    int32_t DataRead = FirstData;
    for (; DataRead != DataLength && R < kRetries; ++R) {
        const int32_t Rc = KWELSP_ReadPipe(Handle, PayloadIn.data() + DataRead,
                                           static_cast<uint32_t>(DataLength - DataRead));
        if (Rc > 0)
            DataRead += Rc;
    }
    std::memcpy(Buffer, PayloadIn.data(), static_cast<std::size_t>(DataRead));
    if (DataRead != DataLength)
        Header->ReturnCode = LSP_ERROR_BAD_DATA;
    return DataRead;
}

TEST_F(SendRecv, DirectReceiveGivesWhatStagingGave) {
    struct Outcome {
        int32_t Result;
        std::string Header, Buffer, Printed;
        int Left;
    };
    auto Run = [&](const std::string &Wire, bool Staged) {
        if (!Wire.empty())
            Put(Wire.data(), Wire.size());
        LSP_HEADER_PACKET Got = JunkHeader();
        std::vector<unsigned char> Buf(LSP_MAX_PAYLOAD + 1, '#');
        Outcome O{};
        O.Printed = CaptureStdout([&] {
            O.Result = Staged ? StagedReceive(H, &Got, Buf.data())
                              : ReceiveLSPDataAsyncRaw(H, &Got, Buf.data(), "r");
        });
        O.Header = Bytes(&Got, 32);
        O.Buffer = Bytes(Buf.data(), Buf.size());
        O.Left = PipeBytes(H);
        std::vector<unsigned char> Scrap(65536);
        while (::read(H, Scrap.data(), Scrap.size()) > 0) {
        }
        return O;
    };
    auto Wire = [](int32_t DataLength, std::size_t Cut) {
        const LSP_HEADER_PACKET Hdr = SampleHeader(9, DataLength);
        const std::vector<unsigned char> P =
            Pattern(DataLength > 0 ? static_cast<std::size_t>(DataLength) : 0);
        const std::string All = Bytes(&Hdr, 32) + Bytes(P.data(), P.size()) + "NEXT";
        return All.substr(0, Cut);
    };
    struct Row {
        const char *What;
        std::string Wire;
    };
    const Row Rows[] = {
        {"empty pipe", ""},
        {"one header byte", Wire(0, 1)},
        {"short header", Wire(5, 31)},
        {"header only", Wire(0, 32)},
        {"negative length", Wire(-7, 32)},
        {"payload never comes", Wire(5, 32)},
        {"payload cut short", Wire(5, 35)},
        {"whole frame and more", Wire(5, 41)},
        {"largest payload", Wire(LSP_MAX_PAYLOAD, 32 + LSP_MAX_PAYLOAD)},
        {"largest payload cut", Wire(LSP_MAX_PAYLOAD, 32 + 5000)},
        {"oversized length", Wire(LSP_MAX_PAYLOAD + 1, 32 + 100)},
    };
    for (const Row &R : Rows) {
        SCOPED_TRACE(R.What);
        const Outcome Old = Run(R.Wire, true);
        const Outcome New = Run(R.Wire, false);
        EXPECT_EQ(New.Result, Old.Result);
        EXPECT_EQ(New.Header, Old.Header);
        EXPECT_EQ(New.Buffer, Old.Buffer);
        // Repeats within the call are counted, not printed again.
        EXPECT_EQ(New.Printed, CollapseRepeats(Old.Printed));
        EXPECT_EQ(New.Left, Old.Left);
    }
}

} // namespace
