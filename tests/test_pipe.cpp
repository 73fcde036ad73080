// Pipe layer: argument checks in order, result codes, messages word for
// word, and the reads and writes themselves over a real FIFO.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kwelsptransport.h"
#include "kwelsp_test_util.h"

using kwelsp_test::CaptureStdout;
using kwelsp_test::TempDir;

namespace {

// Drives the pipe calls one at a time on descriptors opened in a temporary directory, checking the
// result, errno and printed text of each, then pins the header's byte layout and the starting
// values of the exported variables. The flags here pass every flag check, so a refused open comes
// from whatever else the case changes. O_RDWR lets one descriptor both write and read a FIFO, with
// no second process.
constexpr int kGoodFlags = O_RDWR | O_CREAT | O_NONBLOCK;

TEST(PipeOpen, ChecksRunInOrder) {
    TempDir Dir;
    const std::string Fifo = Dir.fifo("p");
    struct Row {
        const char *What;
        const char *Name;
        int Flags;
        int Mode;
        int Expected;
    };
    // Rows with several faults at once fix the order of the checks: mode, then flags, then name.
    // The mode must hold both owner bits: 0400 & 0600 is 0400, and 0066 & 0600 is 0, so both are
    // refused.
    const Row Rows[] = {
        {"mode 0 beats flags and name", nullptr, 0, 0, NP_ERROR_NO_MODE},
        {"owner read only", Fifo.c_str(), kGoodFlags, 0400, NP_ERROR_MODE_NOT_READ_WRITE},
        {"owner write only", Fifo.c_str(), kGoodFlags, 0200, NP_ERROR_MODE_NOT_READ_WRITE},
        {"group bits only", Fifo.c_str(), kGoodFlags, 0066, NP_ERROR_MODE_NOT_READ_WRITE},
        {"mode before flags", nullptr, 0, 0400, NP_ERROR_MODE_NOT_READ_WRITE},
        {"no O_NONBLOCK", Fifo.c_str(), O_RDWR | O_CREAT, 0600, NP_ERROR_NOT_NONBLOCKING},
        {"no O_CREAT", Fifo.c_str(), O_RDWR | O_NONBLOCK, 0600, NP_ERROR_NOT_CREATE},
        {"flags before name", nullptr, O_RDWR | O_NONBLOCK, 0600, NP_ERROR_NOT_CREATE},
        {"no name", nullptr, kGoodFlags, 0600, NP_ERROR_NO_NAME},
    };
    for (const Row &R : Rows) {
        SCOPED_TRACE(R.What);
        EXPECT_EQ(KWELSP_OpenPipe(R.Name, R.Flags, R.Mode), R.Expected);
    }
}

TEST(PipeOpen, OpensFifoAndCreatesFile) {
    TempDir Dir;
    const std::string Fifo = Dir.fifo("p");
    const int H = KWELSP_OpenPipe(Fifo.c_str(), kGoodFlags, 0600);
    ASSERT_GE(H, 0);
    EXPECT_EQ(KWELSP_ClosePipe(H), 0);

    const std::string File = Dir.path("new");
    // With the umask cleared, the permission check below sees exactly the mode passed to open. It
    // is restored before the next ASSERT, which could leave the test early with the process-wide
    // mask still changed.
    const mode_t Old = ::umask(0);
    const int F = KWELSP_OpenPipe(File.c_str(), kGoodFlags, 0600);
    ::umask(Old);
    ASSERT_GE(F, 0);
    struct stat St;
    ASSERT_EQ(::stat(File.c_str(), &St), 0);
    // O_CREAT makes a regular file where the name is missing, never a FIFO, so a caller that needs
    // a pipe must create the FIFO first.
    EXPECT_TRUE(S_ISREG(St.st_mode));
    EXPECT_EQ(St.st_mode & 0777, 0600u);
    EXPECT_EQ(KWELSP_ClosePipe(F), 0);
}

TEST(PipeOpen, FailedOpenGivesMinusOneAndLeavesErrno) {
    TempDir Dir;
    // O_CREAT makes only the last component of a path, so missing parent directories still give
    // ENOENT.
    const std::string Missing = Dir.path("no/such/dir");
    errno = 0;
    EXPECT_EQ(KWELSP_OpenPipe(Missing.c_str(), kGoodFlags, 0600), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(PipeClose, NegativeHandleMakesNoCall) {
    errno = 12345; // a close(2) would replace this with EBADF
    EXPECT_EQ(KWELSP_ClosePipe(-1), 0);
    EXPECT_EQ(errno, 12345);
}

TEST(PipeClose, PassesCloseResultThrough) {
    TempDir Dir;
    const int H = KWELSP_OpenPipe(Dir.fifo("p").c_str(), kGoodFlags, 0600);
    ASSERT_GE(H, 0);
    EXPECT_EQ(KWELSP_ClosePipe(H), 0);
    // Nothing may open a descriptor between the two closes: the lowest free number is reused, so H
    // could be live again and this close would succeed.
    EXPECT_EQ(KWELSP_ClosePipe(H), -1); // already closed
    EXPECT_EQ(errno, EBADF);
}

TEST(PipeDelete, RemovesNameOrPassesFailureThrough) {
    errno = 12345;
    EXPECT_EQ(KWELSP_DeletePipe(nullptr), 0);
    EXPECT_EQ(errno, 12345);

    TempDir Dir;
    const std::string Fifo = Dir.fifo("p");
    EXPECT_EQ(KWELSP_DeletePipe(Fifo.c_str()), 0);
    EXPECT_NE(::access(Fifo.c_str(), F_OK), 0);
    EXPECT_EQ(KWELSP_DeletePipe(Fifo.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(PipeWrite, ChecksRunInOrder) {
    const char Byte = 'x';
    // A bad handle wins over a null buffer, and a null buffer over a zero length. The read call
    // differs: there a zero length returns 0 even with no buffer.
    EXPECT_EQ(KWELSP_WritePipe(-1, nullptr, 0), LSP_ERROR_INVALID_HANDLE);
    EXPECT_EQ(KWELSP_WritePipe(-1, &Byte, 1), LSP_ERROR_INVALID_HANDLE);
    EXPECT_EQ(KWELSP_WritePipe(0, nullptr, 0), NP_ERROR_NO_BUFFER);
    EXPECT_EQ(KWELSP_WritePipe(0, &Byte, 0), 0);
}

TEST(PipeReadWrite, BytesGoThroughFifo) {
    TempDir Dir;
    const int H = KWELSP_OpenPipe(Dir.fifo("p").c_str(), kGoodFlags, 0600);
    ASSERT_GE(H, 0);
    EXPECT_EQ(KWELSP_WritePipe(H, "hello", 5), 5);
    char Got[16];
    // The fill shows how far a read wrote: after three bytes the fourth must still be '#'.
    std::memset(Got, '#', sizeof Got);
    EXPECT_EQ(KWELSP_ReadPipe(H, Got, 3), 3);
    EXPECT_EQ(std::string(Got, 4), "hel#");
    // Asks for 16 bytes but gets the 5 - 3 = 2 still in the pipe; a short read is a success.
    EXPECT_EQ(KWELSP_ReadPipe(H, Got, sizeof Got), 2);
    EXPECT_EQ(std::string(Got, 2), "lo");
    KWELSP_ClosePipe(H);
}

TEST(PipeRead, ChecksAndTheirMessages) {
    char Buf[4];
    int Rc = 0;
    std::string Out = CaptureStdout([&] { Rc = KWELSP_ReadPipe(-3, nullptr, 5); });
    EXPECT_EQ(Rc, LSP_ERROR_INVALID_HANDLE);
    EXPECT_EQ(Out, "");

    Out = CaptureStdout([&] { Rc = KWELSP_ReadPipe(0, nullptr, 0); });
    EXPECT_EQ(Rc, 0); // the length is checked before the buffer
    EXPECT_EQ(Out, "");

    Out = CaptureStdout([&] { Rc = KWELSP_ReadPipe(0, Buf, 0); });
    EXPECT_EQ(Rc, 0);
    EXPECT_EQ(Out, "");

    // A null buffer with a non-zero length gives -1 and a message, where the write call returns
    // NP_ERROR_NO_BUFFER silently to its caller.
    Out = CaptureStdout([&] { Rc = KWELSP_ReadPipe(0, nullptr, 5); });
    EXPECT_EQ(Rc, -1);
    EXPECT_EQ(Out, "ReadPipe buffer is NULL!!!!\n");
}

TEST(PipeRead, EmptyFifoPrintsReadError) {
    TempDir Dir;
    const int H = KWELSP_OpenPipe(Dir.fifo("p").c_str(), kGoodFlags, 0600);
    ASSERT_GE(H, 0);
    char Buf[8];
    int Rc = 0;
    int Err = 0;
    const std::string Out = CaptureStdout([&] {
        Rc = KWELSP_ReadPipe(H, Buf, sizeof Buf);
        // Saved inside the capture, because restoring standard output afterwards may change errno.
        Err = errno;
    });
    EXPECT_EQ(Rc, -1);
    EXPECT_EQ(Err, EAGAIN); // the message left errno as the read set it
    EXPECT_EQ(Out,
              "Read error occurred on Handle " + std::to_string(H) + "..." + std::strerror(EAGAIN) + "\n");
    KWELSP_ClosePipe(H);
}

TEST(PipeRead, ZeroReadLeavesBufferUntouched) {
    TempDir Dir;
    // The name does not exist yet, so this creates an empty regular file, whose read returns 0 for
    // end of file. An empty FIFO held open for writing would fail with EAGAIN instead.
    const int H = KWELSP_OpenPipe(Dir.path("empty").c_str(), kGoodFlags, 0600);
    ASSERT_GE(H, 0);
    char Buf[8];
    std::memset(Buf, '#', sizeof Buf);
    int Rc = -99;
    const std::string Out = CaptureStdout([&] { Rc = KWELSP_ReadPipe(H, Buf, sizeof Buf); });
    EXPECT_EQ(Rc, 0);
    EXPECT_EQ(Out, "");
    EXPECT_EQ(std::string(Buf, sizeof Buf), std::string(sizeof Buf, '#'));
    KWELSP_ClosePipe(H);
}

TEST(PipeRead, RequestAboveStagingSizeIsServedShort) {
    TempDir Dir;
    const std::string File = Dir.path("big");
    const int H = KWELSP_OpenPipe(File.c_str(), kGoodFlags, 0600);
    ASSERT_GE(H, 0);
    std::vector<unsigned char> Data(20000);
    for (std::size_t I = 0; I < Data.size(); ++I)
        Data[I] = static_cast<unsigned char>(I * 7 + 1);
    // pwrite leaves the file offset at 0, so the reads below start at the first byte. A plain
    // write would leave it at 20000 and the first read would find end of file.
    ASSERT_EQ(::pwrite(H, Data.data(), Data.size(), 0), static_cast<ssize_t>(Data.size()));

    std::vector<unsigned char> Got(20000, 0xEE);
    EXPECT_EQ(KWELSP_ReadPipe(H, Got.data(), 20000), LSP_MAX_PAYLOAD);
    EXPECT_TRUE(std::equal(Data.begin(), Data.begin() + LSP_MAX_PAYLOAD, Got.begin()));
    for (std::size_t I = LSP_MAX_PAYLOAD; I < Got.size(); ++I)
        ASSERT_EQ(Got[I], 0xEE) << "byte " << I << " written past the most one read takes";
    // The rest is still there for the next read.
    EXPECT_EQ(KWELSP_ReadPipe(H, Got.data(), 20000), 20000 - LSP_MAX_PAYLOAD);
    // The second read resumes where the first stopped. Its expected count holds only while
    // LSP_MAX_PAYLOAD is at least 10000; a smaller limit would cut this read short too.
    EXPECT_TRUE(std::equal(Data.begin() + LSP_MAX_PAYLOAD, Data.end(), Got.begin()));
    KWELSP_ClosePipe(H);
}

// Headers cross the pipe as raw bytes, so moving a field breaks any peer built with the old
// layout. Seven four-byte steps put Data at 28, leaving four bytes up to 32.
TEST(HeaderRecord, IsThirtyTwoBytesWithDataAtTwentyEight) {
    EXPECT_EQ(sizeof(LSP_HEADER_PACKET), 32u);
    EXPECT_EQ(offsetof(LSP_HEADER_PACKET, SrcHandle), 0u);
    EXPECT_EQ(offsetof(LSP_HEADER_PACKET, DestHandle), 4u);
    EXPECT_EQ(offsetof(LSP_HEADER_PACKET, LocalSequenceNumber), 8u);
    EXPECT_EQ(offsetof(LSP_HEADER_PACKET, RemoteSequenceNumber), 12u);
    EXPECT_EQ(offsetof(LSP_HEADER_PACKET, opCode), 16u);
    EXPECT_EQ(offsetof(LSP_HEADER_PACKET, ReturnCode), 20u);
    EXPECT_EQ(offsetof(LSP_HEADER_PACKET, DataLength), 24u);
    EXPECT_EQ(offsetof(LSP_HEADER_PACKET, Data), 28u);
}

// Holds only if no transport is still open in this process, since an open one raises
// NumberOfLibraryUsers and sets HandleMapperPtr. The tests above use just the pipe calls, which
// must leave both alone.
TEST(ExportedVariables, StartAtZero) {
    EXPECT_EQ(DEBUG_FLAG, 0);
    EXPECT_EQ(NumberOfLibraryUsers, 0);
    EXPECT_EQ(HandleMapperPtr, nullptr);
    EXPECT_EQ(COMPLETED, 0);
}

} // namespace
