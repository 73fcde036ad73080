// A receive that has a whole header waits for its payload: a writer
// preempted between the header's bytes and the payload's leaves the first
// payload read with nothing, and the receive goes on reading, with the same
// bound as for a payload's rest and then waiting in poll, instead of
// returning and leaving the payload to be read as the next header. The seam is read(2) itself: this
// executable defines it, so the library's reads come here, and a given
// number of them find the pipe empty before the real read runs.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kwelsp_test_util.h"
#include "kwelsp_transport_test_util.h"
#include "kwelsptransport.h"

using kwelsp_test::CaptureStdout;
using kwelsp_test::PipeBytes;
using kwelsp_test::TempDir;

namespace {

// Reads of Fd: the first Pass go through, the next Empty fail as on an
// empty non-blocking pipe, the rest go through. Calls counts them all.
struct ReadSeam {
    int Fd = -1;
    int Pass = 0;
    int Empty = 0;
    long Calls = 0;
};
ReadSeam Seam;

} // namespace

extern "C" ssize_t read(int Fd, void *Buffer, size_t Length) {
    if (Fd == Seam.Fd) {
        ++Seam.Calls;
        if (Seam.Pass > 0) {
            --Seam.Pass;
        } else if (Seam.Empty > 0) {
            --Seam.Empty;
            errno = EAGAIN;
            return -1;
        }
    }
    return ::syscall(SYS_read, Fd, Buffer, Length);
}

namespace {

std::string ReadErrorLine(int32_t Handle) {
    return "Read error occurred on Handle " + std::to_string(Handle) +
           "...Resource temporarily unavailable\n";
}

std::string RepeatedLine(long N) {
    return "(last message repeated " + std::to_string(N) + " more times)\n";
}

TEST(PayloadWait, FirstPayloadReadThatFindsNothingIsRetried) {
    constexpr int kRetries = LSP_RECEIVE_RETRIES;
    constexpr int32_t kLength = 100;
    struct Row {
        const char *What;
        int Empty;       // payload reads that find nothing first
        bool WithBuffer; // false: the payload is read and dropped
        int32_t Result;
        long Reads;   // the header's one and the payload's
        int Left;     // bytes still in the pipe afterwards
        long Repeats; // of the read-error message; -1: printed once, no count
    };
    const Row Rows[] = {
        {"one empty read", 1, true, kLength, 3, 0, -1},
        {"empty for all but the last retry", kRetries, true, kLength, 2 + kRetries, 0, kRetries - 1},
        // The retries spent, the receive waits in poll for the payload,
        // which is there, and reads it.
        {"empty for the first read and every retry", kRetries + 1, true, kLength, 3 + kRetries, 0, kRetries},
        {"dropped after empty reads", 3, false, LSP_ERROR_BAD_DATA, 5, 0, 2},
    };
    for (const Row &R : Rows) {
        SCOPED_TRACE(R.What);
        TempDir Dir;
        const int32_t H = OpenLSPTransport(Dir.fifo("w").c_str());
        ASSERT_GE(H, 0);
        LSP_HEADER_PACKET Sent;
        std::memset(&Sent, 0, sizeof Sent);
        Sent.LocalSequenceNumber = 7;
        Sent.DataLength = kLength;
        std::vector<unsigned char> Payload(kLength);
        for (int32_t I = 0; I < kLength; ++I)
            Payload[static_cast<std::size_t>(I)] = static_cast<unsigned char>(I * 7 + 1);
        Sent.DestHandle = H;
        ASSERT_EQ(SendLSPDataRaw(&Sent, Payload.data(), "w"), 0);

        LSP_HEADER_PACKET Got;
        std::memset(&Got, 0x5A, sizeof Got);
        std::vector<unsigned char> Buf(kLength, '#');
        int32_t Rc = 0;
        Seam = ReadSeam{H, 1, R.Empty, 0};
        const std::string Out = CaptureStdout(
            [&] { Rc = ReceiveLSPDataAsyncRaw(H, &Got, R.WithBuffer ? Buf.data() : nullptr, "r"); });
        const long Reads = Seam.Calls;
        Seam = ReadSeam{};

        EXPECT_EQ(Rc, R.Result);
        EXPECT_EQ(Reads, R.Reads);
        EXPECT_EQ(PipeBytes(H), R.Left);
        EXPECT_EQ(Got.LocalSequenceNumber, 7) << "the header is filled in every case";
        EXPECT_EQ(Out, ReadErrorLine(H) + (R.Repeats > 0 ? RepeatedLine(R.Repeats) : ""));
        const std::vector<unsigned char> Untouched(kLength, '#');
        EXPECT_EQ(Buf, R.Result == kLength ? Payload : Untouched);
        CloseLSPTransport(H);
    }
}

} // namespace
