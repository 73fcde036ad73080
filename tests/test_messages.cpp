// Where the library's messages go and how many it prints: KWELSP_MESSAGES
// (standard output, standard error or nothing, read once), a message that
// repeats within one call printed once with a count, a run that never
// reaches into the next call, one run per thread, errno left as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kwelsp_test_util.h"
#include "kwelsptransport.h"

using kwelsp_test::CaptureStdout;
using kwelsp_test::TempDir;

namespace {

std::string ReadErrorLine(int32_t Handle) {
    return "Read error occurred on Handle " + std::to_string(Handle) +
           "...Resource temporarily unavailable\n";
}

std::string HeaderErrorLine() {
    return "Error reading header...rc=-1--Resource temporarily unavailable\n";
}

std::string RepeatedLine(long N) {
    return "(last message repeated " + std::to_string(N) + " more times)\n";
}

std::size_t Count(const std::string &Text, const std::string &Part) {
    std::size_t N = 0;
    for (std::size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + Part.size()))
        ++N;
    return N;
}

class Messages : public ::testing::Test {
protected:
    void SetUp() override {
        DEBUG_FLAG = 0;
        H = OpenLSPTransport(Dir.fifo("m").c_str());
        ASSERT_GE(H, 0);
    }
    void TearDown() override { CloseLSPTransport(H); }
    // The first 20 bytes of a header, and nothing after them.
    void PutCutHeader(int32_t Handle) {
        LSP_HEADER_PACKET Hdr;
        std::memset(&Hdr, 0, sizeof Hdr);
        ASSERT_EQ(::write(Handle, &Hdr, 20), 20);
    }
    TempDir Dir;
    int32_t H = -1;
};

// Each call starts afresh: the same messages in the next call are printed
// again, whole, and each call that repeated one ends with its own count.
TEST_F(Messages, RepeatsAreCountedWithinOneCallOnly) {
    LSP_HEADER_PACKET Got;
    char Buf[8];
    struct Row {
        const char *What;
        bool CutHeader;
        std::string Once; // what one call prints
    };
    const Row Rows[] = {
        {"empty poll", false, ReadErrorLine(H) + HeaderErrorLine()},
        {"header cut short", true, ReadErrorLine(H) + RepeatedLine(LSP_RECEIVE_RETRIES - 1)},
    };
    for (const Row &R : Rows) {
        SCOPED_TRACE(R.What);
        const std::string Out = CaptureStdout([&] {
            for (int Call = 0; Call < 3; ++Call) {
                if (R.CutHeader)
                    PutCutHeader(H);
                ReceiveLSPDataAsyncRaw(H, &Got, Buf, "m");
            }
        });
        EXPECT_EQ(Out, R.Once + R.Once + R.Once);
    }
}

// Lines made for one call are not printed for another that should say
// something else: each names its own handle, result and error text, call
// after call, in whatever order they alternate.
TEST_F(Messages, EachCallPrintsItsOwnNumbersAndErrorText) {
    const int32_t H2 = OpenLSPTransport(Dir.fifo("m2").c_str());
    ASSERT_GE(H2, 0);
    LSP_HEADER_PACKET Got;
    char Buf[8];
    struct Row {
        const char *What;
        int32_t Handle; // -1: a negative handle, the header read refused
        int Errno;      // errno before the call, which a refused read keeps
    };
    const Row Rows[] = {
        {"first transport", H, 0},
        {"second transport", H2, 0},
        {"first again", H, 0},
        {"negative handle, errno 0", -1, 0},
        {"negative handle, EINTR", -1, EINTR},
        {"negative handle, errno 0 again", -1, 0},
        {"second again", H2, 0},
    };
    for (const Row &R : Rows) {
        SCOPED_TRACE(R.What);
        const std::string Out = CaptureStdout([&] {
            errno = R.Errno;
            ReceiveLSPDataAsyncRaw(R.Handle, &Got, Buf, "m");
        });
        const std::string Expected =
            R.Handle >= 0 ? ReadErrorLine(R.Handle) + HeaderErrorLine()
                          : "Error reading header...rc=-2005--" + std::string(std::strerror(R.Errno)) + "\n";
        EXPECT_EQ(Out, Expected);
    }
    CloseLSPTransport(H2);
}

// errno is what the last failing read left, however much was printed.
TEST_F(Messages, ErrnoIsLeftAsTheReadSetIt) {
    LSP_HEADER_PACKET Got;
    char Buf[8];
    for (bool Cut : {false, true}) {
        SCOPED_TRACE(Cut ? "header cut short" : "empty poll");
        if (Cut)
            PutCutHeader(H);
        errno = 0;
        CaptureStdout([&] { ReceiveLSPDataAsyncRaw(H, &Got, Buf, "m"); });
        EXPECT_EQ(errno, EAGAIN);
    }
}

// The count is kept per thread: two threads flooding at once each get one
// message and one count of their own, none swallowed by the other's.
TEST_F(Messages, EachThreadCountsItsOwnRepeats) {
    const int32_t H2 = OpenLSPTransport(Dir.fifo("m2").c_str());
    ASSERT_GE(H2, 0);
    PutCutHeader(H);
    PutCutHeader(H2);
    int32_t Rc1 = 0, Rc2 = 0;
    const std::string Out = CaptureStdout([&] {
        std::thread A([&] {
            LSP_HEADER_PACKET Got;
            Rc1 = ReceiveLSPDataAsyncRaw(H, &Got, nullptr, "a");
        });
        std::thread B([&] {
            LSP_HEADER_PACKET Got;
            Rc2 = ReceiveLSPDataAsyncRaw(H2, &Got, nullptr, "b");
        });
        A.join();
        B.join();
    });
    CloseLSPTransport(H2);
    EXPECT_EQ(Rc1, 20);
    EXPECT_EQ(Rc2, 20);
    EXPECT_EQ(Count(Out, ReadErrorLine(H)), 1u) << Out;
    EXPECT_EQ(Count(Out, ReadErrorLine(H2)), 1u) << Out;
    EXPECT_EQ(Count(Out, RepeatedLine(LSP_RECEIVE_RETRIES - 1)), 2u) << Out;
    EXPECT_EQ(Count(Out, "\n"), 4u) << Out;
}

// ---------------------------------------------------------------------------
// KWELSP_MESSAGES, read by a client program started with it set.

struct Printed {
    int Status = -1;
    std::string Out, Err;
};

std::string Drain(int Fd) {
    std::string Text;
    char Chunk[4096];
    ssize_t N;
    while ((N = ::read(Fd, Chunk, sizeof Chunk)) > 0 || (N < 0 && errno == EINTR))
        if (N > 0)
            Text.append(Chunk, static_cast<std::size_t>(N));
    return Text;
}

// Runs the client with KWELSP_MESSAGES set to Setting (unset for null),
// standard output and standard error into files of their own.
Printed RunClient(const char *Setting) {
    TempDir Dir;
    const std::string OutPath = Dir.path("out"), ErrPath = Dir.path("err");
    std::fflush(stdout);
    const pid_t Pid = ::fork();
    if (Pid == 0) {
        const int Out = ::open(OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int Err = ::open(ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (Out < 0 || Err < 0)
            ::_exit(126);
        ::dup2(Out, STDOUT_FILENO);
        ::dup2(Err, STDERR_FILENO);
        if (Setting == nullptr)
            ::unsetenv("KWELSP_MESSAGES");
        else
            ::setenv("KWELSP_MESSAGES", Setting, 1);
        ::execl(KWELSP_MESSAGES_CLIENT, KWELSP_MESSAGES_CLIENT, Dir.path().c_str(),
                static_cast<char *>(nullptr));
        ::_exit(127);
    }
    Printed P;
    P.Status = kwelsp_test::WaitChild(Pid);
    const int Out = ::open(OutPath.c_str(), O_RDONLY);
    const int Err = ::open(ErrPath.c_str(), O_RDONLY);
    P.Out = Drain(Out);
    P.Err = Drain(Err);
    ::close(Out);
    ::close(Err);
    return P;
}

// The client's own lines, and the rest (the library's), of one output.
void Split(const std::string &Text, std::string &Client, std::string &Library) {
    std::size_t At = 0;
    while (At < Text.size()) {
        std::size_t End = Text.find('\n', At);
        End = End == std::string::npos ? Text.size() : End + 1;
        const std::string Line = Text.substr(At, End - At);
        (Line.compare(0, 7, "client:") == 0 ? Client : Library) += Line;
        At = End;
    }
}

TEST(MessagesSwitch, SendsEveryMessageWhereItSays) {
    // The reference: unset, everything on standard output as always.
    const Printed Default = RunClient(nullptr);
    ASSERT_EQ(Default.Status, 0) << Default.Out << Default.Err;
    std::string Client, Library;
    Split(Default.Out, Client, Library);
    EXPECT_EQ(Default.Err, "");
    EXPECT_EQ(Client.find("client: errno kept\n") != std::string::npos, true) << Client;
    ASSERT_NE(Client.find("client: done\n"), std::string::npos) << Client;
    // Every kind of message is there, word for word, in the client's order.
    const std::size_t Handle = Client.find("client: handle ");
    ASSERT_NE(Handle, std::string::npos);
    const int32_t H = std::atoi(Client.c_str() + Handle + 15);
    const std::string Poll = ReadErrorLine(H) + HeaderErrorLine();
    EXPECT_EQ(Library.compare(0, Poll.size(), Poll), 0) << Library.substr(0, 300);
    EXPECT_NE(Library.find(ReadErrorLine(H) + RepeatedLine(LSP_RECEIVE_RETRIES - 1)), std::string::npos);
    EXPECT_NE(Library.find("We have arrived in SendLSPDataRaw()\n"), std::string::npos);
    EXPECT_NE(Library.find("Header packet found in ReceiveDataAsyncRaw\n"), std::string::npos);
    EXPECT_NE(Library.find("Invalid format found in SendLSPDataRaw...\n"), std::string::npos);
    EXPECT_LT(Default.Out.find("client: empty poll\n"), Default.Out.find(ReadErrorLine(H)));
    EXPECT_LT(Default.Out.find("Invalid format"), Default.Out.find("client: done\n"));

    struct Row {
        const char *Setting;
        bool OnStdout, OnStderr;
    };
    const Row Rows[] = {
        {"stdout", true, false}, {"stderr", false, true},
        {"off", false, false},   {"", true, false}, // not a setting: as unset
        {"STDERR", true, false},                    // settings are lower case
    };
    for (const Row &R : Rows) {
        SCOPED_TRACE(std::string("KWELSP_MESSAGES=") + R.Setting);
        const Printed P = RunClient(R.Setting);
        ASSERT_EQ(P.Status, 0) << P.Out << P.Err;
        std::string OutClient, OutLibrary;
        Split(P.Out, OutClient, OutLibrary);
        EXPECT_EQ(OutClient, Client);
        EXPECT_EQ(OutLibrary, R.OnStdout ? Library : "");
        EXPECT_EQ(P.Err, R.OnStderr ? Library : "");
    }
}

} // namespace
