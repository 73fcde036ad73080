// test_binding.cpp - the C++ binding's owners and messages: Transport, Peer,
// send and receive with their timeouts, and the error category, over real
// FIFOs in a temp dir.
#include "kwelsp.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kwelsp_test_util.h"

namespace {

using namespace std::chrono_literals;
using kwelsp_test::TempDir;
using Clock = std::chrono::steady_clock;

// Whatever a generous bound on "returned promptly" is on a loaded machine:
// only there to show a wait stopped, never a speed figure.
constexpr auto kPromptly = 5s;

// Writes raw bytes to Fd (a FIFO's write end), all of them.
void WriteAll(int Fd, const void *Data, std::size_t Size) {
    // write may take fewer bytes than asked, so P and Size move on by what was taken until nothing
    // is left. The ASSERT inside the loop only returns from this helper; the calling test records
    // the failure but carries on with its next statement.
    const auto *P = static_cast<const unsigned char *>(Data);
    while (Size > 0) {
        const ssize_t N = ::write(Fd, P, Size);
        ASSERT_GT(N, 0) << std::strerror(errno);
        P += N;
        Size -= static_cast<std::size_t>(N);
    }
}

// Fills the pipe behind Fd (non-blocking) until it takes no more.
std::size_t FillPipe(int Fd) {
    // Chunks of 4096 bytes are no larger than PIPE_BUF on Linux, so a non-blocking write puts in a
    // whole chunk or nothing, and the total comes out as a multiple of 4096.
    std::vector<char> Chunk(4096, 'x');
    std::size_t Total = 0;
    // The bound ends the loop even on a descriptor that keeps accepting data: at most 100000
    // chunks of 4096 bytes, about 410 MB.
    for (int I = 0; I < 100000; ++I) {
        const ssize_t N = ::write(Fd, Chunk.data(), Chunk.size());
        // A full pipe and a real write error both end the loop here. The caller tells them apart
        // only by checking that the total is above zero.
        if (N <= 0)
            break;
        Total += static_cast<std::size_t>(N);
    }
    return Total;
}

// Each field gets a different value, so a field that is swapped, dropped or left at zero on the
// way shows up in the comparison. The negative numbers and the opCode with its top bit set also
// show a wrong sign or width.
kwelsp::Header SomeHeader() {
    kwelsp::Header H{};
    H.SrcHandle = 11;
    H.DestHandle = 9999; // overwritten by the send
    H.LocalSequenceNumber = 3;
    H.RemoteSequenceNumber = -4;
    H.opCode = 0xdeadbeefu;
    H.ReturnCode = -7;
    H.DataLength = 12345; // overwritten by the send
    return H;
}

// GoogleTest builds a new fixture object for each test, so each one works in its own TempDir and
// can use a name such as svc again without meeting another test's FIFO.
class BindingTest : public ::testing::Test {
protected:
    TempDir Dir;
};

// ---------------------------------------------------------------------------
// Errors

TEST(BindingErrors, EveryCodeHasANameAndAText) {
    // The table is made by expanding the library's own list of codes through ROW, which also turns
    // each identifier into its string. A code added to that list is therefore checked here without
    // touching the test.
    const struct {
        int Value;
        const char *Name;
        const char *Text;
    } LibraryCodes[] = {
#define ROW(NAME, VALUE, TEXT) {NAME, #NAME, TEXT},
        KWELSP_RESULT_CODES(ROW)
#undef ROW
    };
    // The loop below would pass without a word on an empty or shortened list, so the smallest
    // accepted length is stated separately.
    ASSERT_GE(std::size(LibraryCodes), 21u);
    for (const auto &Row : LibraryCodes) {
        SCOPED_TRACE(Row.Name);
        const std::error_code Ec = kwelsp::library_error(Row.Value);
        // Error categories are identified by address, so the pointers are compared and not the
        // category names.
        EXPECT_EQ(&Ec.category(), &kwelsp::category());
        EXPECT_STREQ(kwelsp::code_name(Row.Value), Row.Name);
        EXPECT_EQ(Ec.message(), Row.Text);
    }
    EXPECT_STREQ(kwelsp::code_name(LSP_ERROR_BAD_DATA), "LSP_ERROR_BAD_DATA");
    // Numbers that are not in the list give a null pointer rather than a placeholder text, so
    // callers of code_name have to check before printing.
    EXPECT_EQ(kwelsp::code_name(0), nullptr);
    EXPECT_EQ(kwelsp::code_name(-1), nullptr);
    // A system error is named as such, never as the binding's condition of
    // the same number (ENOENT is 2, as errc::not_a_fifo is).
    EXPECT_STREQ(kwelsp::code_name(std::error_code(ENOENT, std::system_category())), "ENOENT");
    EXPECT_STREQ(kwelsp::code_name(std::error_code(kwelsp::errc::not_a_fifo)), "not_a_fifo");
    EXPECT_STREQ(kwelsp::code_name(kwelsp::library_error(LSP_ERROR_BAD_DATA)), "LSP_ERROR_BAD_DATA");
    // The right side is a std::errc, so this comparison asks the categories whether code and
    // condition are equivalent. It does not compare numbers.
    EXPECT_EQ(std::error_code(kwelsp::errc::pipe_full), std::errc::resource_unavailable_try_again);

    const struct {
        kwelsp::errc E;
        const char *Name;
        const char *InText;
    } Own[] = {
        {kwelsp::errc::no_listener, "no_listener", "no listener"},
        {kwelsp::errc::not_a_fifo, "not_a_fifo", "not a FIFO"},
        {kwelsp::errc::timed_out, "timed_out", "timed out"},
        {kwelsp::errc::payload_too_large, "payload_too_large", "payload too large"},
        {kwelsp::errc::short_frame, "short_frame", "short frame"},
        {kwelsp::errc::field_missing, "field_missing", "field missing"},
        {kwelsp::errc::reader_gone, "reader_gone", "reader gone"},
        {kwelsp::errc::zero_in_text, "zero_in_text", "zero byte"},
        {kwelsp::errc::name_has_zero, "name_has_zero", "zero byte"},
    };
    for (const auto &Row : Own) {
        SCOPED_TRACE(Row.Name);
        const std::error_code Ec = Row.E; // is_error_code_enum
        EXPECT_EQ(&Ec.category(), &kwelsp::category());
        EXPECT_STREQ(kwelsp::code_name(Ec.value()), Row.Name);
        // Only a fragment of each message is required, so the rest of the wording may change
        // without breaking the test.
        EXPECT_NE(Ec.message().find(Row.InText), std::string::npos) << Ec.message();
    }
    EXPECT_STREQ(kwelsp::category().name(), "kwelsp");
    // A value outside the list still yields a usable message, unlike code_name, which has no name
    // to give for such a value.
    EXPECT_NE(kwelsp::library_error(-999).message().find("unknown"), std::string::npos);
}

TEST(BindingErrors, ConditionsAPortableProgramTestsFor) {
    // Code that knows only the standard conditions can handle these three errors without including
    // the binding's own enum in its tests.
    EXPECT_EQ(std::error_code(kwelsp::errc::timed_out), std::errc::timed_out);
    EXPECT_EQ(std::error_code(kwelsp::errc::reader_gone), std::errc::broken_pipe);
    EXPECT_EQ(std::error_code(kwelsp::errc::no_listener), std::errc::no_such_device_or_address);
    // The counter-example: without it, a category that called everything equivalent would pass the
    // three lines above.
    EXPECT_NE(std::error_code(kwelsp::errc::short_frame), std::errc::timed_out);

    const kwelsp::Error E(kwelsp::errc::short_frame, "receive");
    // Binding to a std::system_error reference shows that a handler written for the standard
    // exception also catches the binding's one and sees the same code.
    const std::system_error &Base = E;
    EXPECT_EQ(Base.code(), kwelsp::errc::short_frame);
    EXPECT_NE(std::string(E.what()).find("receive"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Transport

TEST_F(BindingTest, TransportRemovesOnlyTheNameItPublished) {
    // New descriptors get the lowest free number, so if this number is the same at the end,
    // nothing opened in between has kept a descriptor below or at it.
    const int FreeBefore = kwelsp_test::LowestFreeFd();
    // Published: the Transport owns the name and its close removes it.
    const std::string Owned = Dir.path("owned");
    {
        // The inner scope matters: the destructor has to run before the name is looked up below.
        kwelsp::Transport T = kwelsp::Transport::publish(Owned);
        ASSERT_TRUE(T.is_open());
        EXPECT_TRUE(static_cast<bool>(T));
        EXPECT_TRUE(T.owns_name());
        EXPECT_EQ(T.name(), Owned);
        EXPECT_EQ(ValidateHandle(T.native_handle()), 0);
        EXPECT_EQ(NumberOfLibraryUsers, 1);
        // With close-on-exec set, a program started by exec does not inherit the FIFO's read end
        // and so does not keep it open after this process has closed it.
        EXPECT_NE(::fcntl(T.native_handle(), F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_FALSE(kwelsp_test::Exists(Owned));
    // Opened on a FIFO someone else made: read, unregistered on close, and
    // the name left where it is.
    const std::string Theirs = Dir.fifo("theirs");
    {
        kwelsp::Transport T(Theirs);
        ASSERT_TRUE(T.is_open());
        EXPECT_FALSE(T.owns_name());
        EXPECT_EQ(ValidateHandle(T.native_handle()), 0);
        EXPECT_EQ(NumberOfLibraryUsers, 1);
    }
    EXPECT_TRUE(kwelsp_test::Exists(Theirs));
    EXPECT_EQ(NumberOfLibraryUsers, 0);
    // The registry itself is gone once its last user has left, not merely empty. Both transports
    // above must have unregistered for this to hold.
    EXPECT_EQ(HandleMapperPtr, nullptr);
    EXPECT_EQ(kwelsp_test::LowestFreeFd(), FreeBefore);
}

TEST_F(BindingTest, TransportMovesAndReleases) {
    const std::string Name = Dir.path("svc");
    kwelsp::Transport A = kwelsp::Transport::publish(Name);
    // The number is kept so that every move below can be checked to hand on the same descriptor
    // and not a reopened or duplicated one.
    const int Fd = A.native_handle();

    // Reading A after the move is intended here: a moved-from Transport is empty and reports -1,
    // which is what keeps two owners from closing one descriptor.
    kwelsp::Transport B(std::move(A));
    EXPECT_FALSE(A.is_open());
    EXPECT_EQ(A.native_handle(), -1);
    EXPECT_EQ(B.native_handle(), Fd);

    kwelsp::Transport C;
    C = std::move(B);
    EXPECT_EQ(C.native_handle(), Fd);
    // The self-move goes through a second name because compilers may warn about one written with
    // the same variable on both sides.
    kwelsp::Transport &Same = C;
    C = std::move(Same); // a self-move keeps it
    EXPECT_EQ(C.native_handle(), Fd);

    // release hands the descriptor to the caller without closing or unregistering it. From here on
    // the test has to close it itself, through CloseLSPTransport, which also removes the published
    // name.
    const int Released = C.release();
    EXPECT_EQ(Released, Fd);
    EXPECT_FALSE(C.is_open());
    C.close(); // empty: nothing happens
    EXPECT_TRUE(kwelsp_test::Exists(Name));
    EXPECT_EQ(ValidateHandle(Released), 0); // still open and registered
    CloseLSPTransport(Released);
    EXPECT_FALSE(kwelsp_test::Exists(Name));

    // Assigning over an open transport closes the old one.
    kwelsp::Transport D = kwelsp::Transport::publish(Dir.path("third"));
    // The right side is published before the assignment closes the old transport, so both exist
    // for a moment. That is why the two names differ: publishing the same name again would meet
    // its live reader and be refused.
    D = kwelsp::Transport::publish(Dir.path("other"));
    EXPECT_FALSE(kwelsp_test::Exists(Dir.path("third")));
    EXPECT_TRUE(D.owns_name());
}

TEST_F(BindingTest, TransportOpenFailuresCarryTheLibraryCode) {
    // Each row is tried through both constructors: the one that reports in an error_code and the
    // one that throws. Both must give the same code.
    const struct {
        std::string Name;
        std::error_code Expected;
    } Rows[] = {
        {Dir.path("no-such-dir/svc"), std::error_code(ENOENT, std::system_category())},
        {Dir.path("missing"), std::error_code(ENOENT, std::system_category())}, // nothing is created
        {Dir.path(std::string(300, 'n')), kwelsp::library_error(LSP_ERROR_NAME_TOO_LONG)},
        {Dir.path(), kwelsp::errc::not_a_fifo}, // a directory
        {std::string("a\0b", 3), kwelsp::errc::name_has_zero},
    };
    for (const auto &Row : Rows) {
        SCOPED_TRACE(Row.Name);
        std::error_code Ec;
        kwelsp::Transport T(Row.Name, Ec);
        EXPECT_EQ(Ec, Row.Expected) << Ec.message();
        EXPECT_FALSE(T.is_open());
        try {
            kwelsp::Transport Thrown(Row.Name);
            ADD_FAILURE() << "no exception";
        } catch (const kwelsp::Error &E) {
            EXPECT_EQ(E.code(), Row.Expected);
            // what() is a C string and ends at the first zero byte, so a name such as the
            // three-byte a, zero, b could not be found in it whole. The text is checked for the
            // other names only.
            if (Row.Name.find('\0') == std::string::npos) {
                EXPECT_NE(std::string(E.what()).find(Row.Name), std::string::npos) << E.what();
            }
        }
    }
    EXPECT_FALSE(kwelsp_test::Exists(Dir.path("missing")));
    EXPECT_EQ(NumberOfLibraryUsers, 0);
}

TEST_F(BindingTest, PublishMakesAFifoAndRefusesOtherFiles) {
    const std::string Name = Dir.path("published");
    {
        kwelsp::Transport T = kwelsp::Transport::publish(Name);
        struct stat St;
        ASSERT_EQ(::stat(Name.c_str(), &St), 0);
        EXPECT_TRUE(S_ISFIFO(St.st_mode));
        // The permission bits are exactly read and write for the owner, with nothing for group and
        // others.
        EXPECT_EQ(St.st_mode & 0777, 0600u);
        // A name a live reader holds is not published twice.
        std::error_code Ec;
        // T is still open at this point and is the live reader that makes the second publish fail.
        kwelsp::Transport Again = kwelsp::Transport::publish(Name, Ec);
        EXPECT_EQ(Ec, kwelsp::errc::name_in_use);
        EXPECT_EQ(Ec, std::errc::address_in_use);
        EXPECT_FALSE(Again.is_open());
    }
    // The failed second publish must not have taken over or removed the name; it goes when T
    // closes at the end of the scope.
    EXPECT_FALSE(kwelsp_test::Exists(Name));

    const std::string Plain = Dir.path("plain");
    {
        std::FILE *F = std::fopen(Plain.c_str(), "w");
        ASSERT_NE(F, nullptr);
        std::fclose(F);
    }
    std::error_code Ec;
    kwelsp::Transport T = kwelsp::Transport::publish(Plain, Ec);
    EXPECT_EQ(Ec, kwelsp::errc::not_a_fifo);
    EXPECT_FALSE(T.is_open());
    EXPECT_TRUE(kwelsp_test::Exists(Plain)); // left alone

    // The returned Transport is dropped at once, since only the error counts here.
    kwelsp::Transport::publish(Dir.path("no-dir/x"), Ec);
    EXPECT_EQ(Ec, std::errc::no_such_file_or_directory);
    EXPECT_THROW(kwelsp::Transport::publish(Plain), kwelsp::Error);
}

// ---------------------------------------------------------------------------
// Peer

TEST_F(BindingTest, PeerOpensOnlyAFifoWithAListener) {
    // This FIFO exists but nobody has it open for reading. For such a FIFO a non-blocking open for
    // writing fails with ENXIO, the condition that no_listener is equivalent to.
    const std::string Fifo = Dir.fifo("nobody-reads");
    const std::string Plain = Dir.path("plain");
    {
        std::FILE *F = std::fopen(Plain.c_str(), "w");
        ASSERT_NE(F, nullptr);
        std::fputs("keep", F);
        std::fclose(F);
    }
    const std::string Missing = Dir.path("missing");

    const struct {
        std::string Name;
        std::error_code Expected;
    } Rows[] = {
        {Fifo, kwelsp::errc::no_listener},
        {Plain, kwelsp::errc::not_a_fifo},
        {Dir.path(), kwelsp::errc::not_a_fifo},
        {Missing, std::error_code(ENOENT, std::system_category())},
        {std::string(300, 'p'), kwelsp::library_error(LSP_ERROR_NAME_TOO_LONG)},
    };
    // Taken after the plain file has been closed again, so the comparison after the loop covers
    // only what the refused Peer constructors opened, two for each row.
    const int FreeBefore = kwelsp_test::LowestFreeFd();
    for (const auto &Row : Rows) {
        SCOPED_TRACE(Row.Name);
        std::error_code Ec;
        kwelsp::Peer P(Row.Name, Ec);
        EXPECT_EQ(Ec, Row.Expected) << Ec.message();
        EXPECT_FALSE(P.is_open());
        EXPECT_THROW(kwelsp::Peer Thrown(Row.Name), kwelsp::Error);
    }
    EXPECT_EQ(kwelsp_test::LowestFreeFd(), FreeBefore);
    // Nothing made, nothing removed, nothing written.
    EXPECT_FALSE(kwelsp_test::Exists(Missing));
    EXPECT_TRUE(kwelsp_test::Exists(Fifo));
    struct stat St;
    ASSERT_EQ(::stat(Plain.c_str(), &St), 0);
    // The file still holds the four bytes of keep, so the attempt to open it as a peer neither
    // truncated it nor wrote to it.
    EXPECT_EQ(St.st_size, 4);
}

TEST_F(BindingTest, PeerNeverRemovesTheName) {
    // The Transport is the listener that Peer needs. It opened an existing FIFO and so does not
    // own the name either.
    kwelsp::Transport T(Dir.fifo("svc"));
    const std::string Name = Dir.path("svc");
    {
        kwelsp::Peer P(Name);
        EXPECT_TRUE(P.is_open());
        kwelsp::Peer Moved(std::move(P));
        EXPECT_FALSE(P.is_open());
        EXPECT_TRUE(Moved.is_open());
        const int Fd = Moved.release();
        EXPECT_GE(Fd, 0);
        // A successful close proves that release left the descriptor open and that Moved no longer
        // counts it as its own.
        EXPECT_EQ(::close(Fd), 0); // released: still open, ours to close
    }
    EXPECT_TRUE(kwelsp_test::Exists(Name));
    EXPECT_EQ(NumberOfLibraryUsers, 1); // a peer is no transport
}

// ---------------------------------------------------------------------------
// Send and receive

TEST_F(BindingTest, OneFramePerSendWithItsHeader) {
    kwelsp::Transport T = kwelsp::Transport::publish(Dir.path("svc"));
    kwelsp::Peer P(Dir.path("svc"));

    const std::string Text = "hello";
    const std::vector<unsigned char> Bytes = {1, 0, 2, 255};
    const std::array<char, 3> Array = {'a', 'b', 'c'};
    // The expected bytes for these words are read from the same memory, so the rows hold on
    // little-endian and big-endian machines alike.
    const std::uint32_t Words[2] = {0x01020304u, 0xa0b0c0d0u};
    // The zero at the end must arrive as data: Raw gives three bytes. The string literal in the
    // table gives seven, because its terminator is not part of the payload.
    const unsigned char Raw[3] = {0, 7, 0};
    const struct {
        kwelsp::bytes_view Payload;
        std::string Expected;
    } Rows[] = {
        {std::string_view(Text), Text},
        {Bytes, std::string("\x01\x00\x02\xff", 4)},
        {Array, "abc"},
        {kwelsp::bytes_view(Words, sizeof Words), std::string(reinterpret_cast<const char *>(Words), 8)},
        {Words, std::string(reinterpret_cast<const char *>(Words), 8)},
        {Raw, std::string("\0\7\0", 3)},
        {"literal", "literal"},
        {{}, ""},
    };
    for (const auto &Row : Rows) {
        SCOPED_TRACE(Row.Expected.size());
        // Sending and receiving can happen one after the other in one thread because the pipe
        // holds the whole frame until it is read.
        P.send(SomeHeader(), Row.Payload);
        std::optional<kwelsp::Message> M = T.try_receive();
        ASSERT_TRUE(M.has_value());
        EXPECT_EQ(M->payload, Row.Expected);
        EXPECT_EQ(M->header.DataLength, static_cast<int32_t>(Row.Expected.size()));
        // The send puts its own descriptor number into DestHandle, replacing the 9999 from
        // SomeHeader, just as DataLength replaces 12345 with the real size.
        EXPECT_EQ(M->header.DestHandle, P.native_handle());
        EXPECT_EQ(M->header.SrcHandle, 11);
        EXPECT_EQ(M->header.LocalSequenceNumber, 3);
        EXPECT_EQ(M->header.RemoteSequenceNumber, -4);
        EXPECT_EQ(M->header.opCode, 0xdeadbeefu);
        EXPECT_EQ(M->header.ReturnCode, -7);
        EXPECT_FALSE(T.try_receive().has_value()); // exactly one frame
    }
    // Pointer and size, and the largest payload.
    const std::string Largest(kwelsp::max_payload, 'z');
    P.send(SomeHeader(), Largest.data(), Largest.size());
    kwelsp::Message Into;
    // This form fills a Message of the caller's and returns whether one came, where the form above
    // returns an optional.
    ASSERT_TRUE(T.try_receive(Into));
    EXPECT_EQ(Into.payload, Largest);
}

TEST_F(BindingTest, TooLargeIsRefusedBeforeAnythingIsWritten) {
    kwelsp::Transport T = kwelsp::Transport::publish(Dir.path("svc"));
    kwelsp::Peer P(Dir.path("svc"));
    // One byte over the limit, the smallest payload that has to be refused.
    const std::vector<char> TooLarge(kwelsp::max_payload + 1, 'q');
    std::error_code Ec;
    P.send(SomeHeader(), TooLarge, Ec);
    EXPECT_EQ(Ec, kwelsp::errc::payload_too_large);
    // The size is judged before any waiting, so the error is payload_too_large and not timed_out
    // even with a short timeout.
    P.send_for(SomeHeader(), TooLarge, 10ms, Ec);
    EXPECT_EQ(Ec, kwelsp::errc::payload_too_large);
    EXPECT_THROW(P.send(SomeHeader(), TooLarge), kwelsp::Error);
    EXPECT_FALSE(T.try_receive().has_value());
}

TEST_F(BindingTest, AnEmptyPipeGivesNothingAndPrintsNothing) {
    kwelsp::Transport T = kwelsp::Transport::publish(Dir.path("svc"));
    DEBUG_FLAG = 1; // even with traces on
    std::optional<kwelsp::Message> M;
    std::error_code Ec;
    const std::string Printed = kwelsp_test::CaptureStdout([&] {
        M = T.try_receive(Ec);
        (void)T.receive_for(1ms);
    });
    // DEBUG_FLAG is global and outlives this test, so it is reset before the checks.
    DEBUG_FLAG = 0;
    EXPECT_FALSE(M.has_value());
    // An empty pipe is not an error. Callers tell the cases apart by two signs: no message with a
    // clear code means nothing was there, no message with a code set means a receive failed.
    EXPECT_FALSE(Ec);
    EXPECT_EQ(Printed, "");
}

TEST_F(BindingTest, ShortAndRefusedFramesAreErrorsNeverMessages) {
    kwelsp::Transport T = kwelsp::Transport::publish(Dir.path("svc"));
    // A plain descriptor takes the place of Peer, which would set DataLength to the true size and
    // so could not produce these frames.
    const int W = ::open(Dir.path("svc").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(W, 0);

    kwelsp::Header H = SomeHeader();
    // HeaderBytes and PayloadBytes are what is really written, DataLength is what the header
    // claims. In the third row the header claims 10 bytes and only 4 follow it, so 36 bytes reach
    // the pipe in place of 42.
    const struct {
        const char *What;
        int32_t DataLength;
        std::size_t HeaderBytes;
        std::size_t PayloadBytes;
        kwelsp::errc Expected;
    } Rows[] = {
        {"header cut off", 5, 20, 0, kwelsp::errc::short_frame},
        {"payload never came", 10, 32, 0, kwelsp::errc::short_frame},
        {"payload cut off", 10, 32, 4, kwelsp::errc::short_frame},
        {"announces more than 16384", 16385, 32, 0, kwelsp::errc::payload_too_large},
    };
    for (const auto &Row : Rows) {
        SCOPED_TRACE(Row.What);
        H.DataLength = Row.DataLength;
        WriteAll(W, &H, Row.HeaderBytes);
        const std::string Payload(Row.PayloadBytes, 'p');
        if (!Payload.empty())
            WriteAll(W, Payload.data(), Payload.size());
        std::error_code Ec;
        const std::string Printed =
            kwelsp_test::CaptureStdout([&] { EXPECT_FALSE(T.try_receive(Ec).has_value()); });
        EXPECT_EQ(Ec, Row.Expected) << Ec.message();
        // A payload whose header came whole is read without a look first (a
        // sender of the library writes a frame in one piece), so a payload
        // missing there gets the pipe layer's read error, as from the C
        // receive; every other case prints nothing.
        if (Row.HeaderBytes == 32 && Row.PayloadBytes == 0 && Row.DataLength <= 16384)
            EXPECT_NE(Printed.find("Read error occurred"), std::string::npos) << Printed;
        else
            EXPECT_EQ(Printed, "");
        // What the frame brought is gone with it; nothing is left over.
        EXPECT_FALSE(T.try_receive(Ec).has_value());
        // Ec still holds the error of the receive before, so this also shows that a call which
        // finds nothing clears the code it is given.
        EXPECT_FALSE(Ec) << Ec.message();
    }
    ::close(W);
}

TEST_F(BindingTest, TakesExactlyOneFrameOffThePipe) {
    // A frame whose payload is a full frame header: the binding must take
    // DataLength bytes and no more, as the C receive does.
    kwelsp::Transport T = kwelsp::Transport::publish(Dir.path("svc"));
    kwelsp::Peer P(Dir.path("svc"));
    P.send(SomeHeader(), "first");
    kwelsp::Header Second = SomeHeader();
    Second.opCode = 2;
    P.send(Second, "second!");

    kwelsp::Header CHeader{};
    char Buffer[kwelsp::max_payload + 1] = {};
    // The C receive returns the payload length, 5 for first. It takes the first frame and the
    // binding the second, so the binding starts in the right place only if the C call has stopped
    // exactly at the frame's end.
    ASSERT_EQ(ReceiveLSPDataAsyncRaw(T.native_handle(), &CHeader, Buffer, "test"), 5);
    std::optional<kwelsp::Message> M = T.receive_for(1s);
    ASSERT_TRUE(M);
    EXPECT_EQ(M->header.opCode, 2u);
    EXPECT_EQ(M->payload, "second!");
}

TEST_F(BindingTest, ReceivingIntoTheCallersBuffer) {
    kwelsp::Transport T = kwelsp::Transport::publish(Dir.path("svc"));
    kwelsp::Peer P(Dir.path("svc"));
    kwelsp::Header H{};
    // Eight bytes are enough for the four of fits and next, but not for the twelve of does not
    // fit.
    char Buffer[8];

    EXPECT_FALSE(T.try_receive(H, Buffer, sizeof Buffer).has_value());
    P.send(SomeHeader(), "fits");
    // The optional carries the payload size, and the header goes into H. The buffer gets no
    // terminator that the test could rely on, so the string is built with an explicit length.
    std::optional<std::size_t> Got = T.try_receive(H, Buffer, sizeof Buffer);
    ASSERT_TRUE(Got);
    EXPECT_EQ(*Got, 4u);
    EXPECT_EQ(std::string(Buffer, 4), "fits");
    EXPECT_EQ(H.opCode, 0xdeadbeefu);
    EXPECT_EQ(H.DataLength, 4);

    // Too large for the buffer: taken off the pipe and dropped, so the next
    // frame still starts where it should.
    P.send(SomeHeader(), "does not fit");
    kwelsp::Header Next = SomeHeader();
    Next.opCode = 5;
    P.send(Next, "next");
    std::error_code Ec;
    EXPECT_FALSE(T.try_receive(H, Buffer, sizeof Buffer, Ec).has_value());
    EXPECT_EQ(Ec, kwelsp::errc::payload_too_large);
    // Getting next here, and not the tail of the dropped payload, shows that all twelve bytes were
    // taken off the pipe even though they had no place to go.
    Got = T.receive_for(H, Buffer, sizeof Buffer, 1s);
    ASSERT_TRUE(Got);
    EXPECT_EQ(std::string(Buffer, *Got), "next");
    EXPECT_EQ(H.opCode, 5u);

    // A header without payload needs no room at all.
    P.send(Next);
    Got = T.receive_until(H, nullptr, 0, Clock::now() + 1s, Ec);
    ASSERT_TRUE(Got) << Ec.message();
    // A size of zero inside the optional means that a frame without payload arrived; an empty
    // optional would mean that none did. Test the optional itself and not the number.
    EXPECT_EQ(*Got, 0u);

    const auto Start = Clock::now();
    EXPECT_FALSE(T.receive_for(H, Buffer, sizeof Buffer, 60ms, Ec).has_value());
    // Running out of time is reported like an empty pipe, with no value and a clear code, whereas
    // a send that runs out of time sets timed_out.
    EXPECT_FALSE(Ec);
    EXPECT_GE(Clock::now() - Start, 60ms);
    kwelsp::Transport Empty;
    EXPECT_THROW((void)Empty.try_receive(H, Buffer, sizeof Buffer), kwelsp::Error);
}

TEST_F(BindingTest, ReceiveWaitsTheTimeAndStops) {
    kwelsp::Transport T = kwelsp::Transport::publish(Dir.path("svc"));
    // The lower bound is the exact one, since a wait must not end early. The upper bound only
    // shows that it ended.
    for (const auto Timeout : {50ms, 150ms}) {
        const auto Start = Clock::now();
        EXPECT_FALSE(T.receive_for(Timeout).has_value());
        const auto Took = Clock::now() - Start;
        EXPECT_GE(Took, Timeout);
        EXPECT_LT(Took, kPromptly);
    }
    const auto Start = Clock::now();
    EXPECT_FALSE(T.receive_until(Clock::now() + 80ms).has_value());
    EXPECT_GE(Clock::now() - Start, 80ms);

    kwelsp::Message Into;
    const auto IntoStart = Clock::now();
    EXPECT_FALSE(T.receive_for(Into, 40ms));
    EXPECT_GE(Clock::now() - IntoStart, 40ms);

    // A deadline in the past (or no time at all) still looks once.
    kwelsp::Peer P(Dir.path("svc"));
    P.send(SomeHeader(), "x");
    EXPECT_TRUE(T.receive_until(Clock::now() - 1s).has_value());
    P.send(SomeHeader(), "y");
    EXPECT_TRUE(T.receive_for(0s).has_value());
    // The frame y was taken by the line above, so a negative timeout finds an empty pipe and
    // returns without a message.
    EXPECT_FALSE(T.receive_for(-5s).has_value());
    P.send(SomeHeader(), "z");
    // The deadline has already passed when the call looks at it, and the waiting frame is still
    // delivered.
    EXPECT_TRUE(T.receive_until(Into, Clock::now()));
    EXPECT_EQ(Into.payload, "z");
    // A wait "for ever" does not overflow the clock into the past.
    P.send(SomeHeader(), "w");
    // A thousand years is 8,760,000 hours or about 3.2e19 nanoseconds, more than the 9.2e18 a
    // signed 64-bit count can hold. Adding it plainly to the current time would overflow. The
    // frame is already in the pipe, so the call does not really wait.
    EXPECT_TRUE(T.receive_for(std::chrono::hours(24 * 365 * 1000)).has_value());
    P.send(SomeHeader(), "v");
    EXPECT_TRUE(T.receive_until(Into, Clock::time_point::max()));
}

// Where nothing existed the library's open makes an ordinary file, which
// poll calls readable at all times: the wait must still last its time, and
// a frame appended later must still come.
TEST_F(BindingTest, AnOrdinaryFileIsNeitherReadNorRemoved) {
    // Its text would be read as frames, and its close would delete it.
    const std::string Name = Dir.path("notes.txt");
    {
        std::FILE *F = std::fopen(Name.c_str(), "w");
        ASSERT_NE(F, nullptr);
        std::fputs("keep me", F);
        std::fclose(F);
    }
    std::error_code Ec;
    {
        // The scope ends before the file is checked, so the destructor of the refused Transport is
        // covered as well.
        kwelsp::Transport T(Name, Ec);
        EXPECT_FALSE(T.is_open());
    }
    EXPECT_EQ(Ec, kwelsp::errc::not_a_fifo);
    EXPECT_EQ(kwelsp_test::ReadFile(Name), "keep me");
    EXPECT_EQ(NumberOfLibraryUsers, 0);
}

TEST_F(BindingTest, ReceiveReturnsWhenAMessageComesFromAnotherProcess) {
    kwelsp::Transport T = kwelsp::Transport::publish(Dir.path("svc"));
    const std::string Name = Dir.path("svc");
    // The child reports through its exit status, since a failed expectation there would not reach
    // the parent's test result: 1 for a failed open, 2 for a failed send. Its pause lets the
    // parent reach the wait first.
    const pid_t Child = kwelsp_test::StartChild([&] {
        ::usleep(100 * 1000);
        std::error_code Ec;
        kwelsp::Peer P(Name, Ec);
        if (Ec)
            return 1;
        P.send(SomeHeader(), "late", Ec);
        return Ec ? 2 : 0;
    });
    const auto Start = Clock::now();
    // The timeout lies far above kPromptly, so the bound on Took can tell a return on arrival from
    // a return at the deadline.
    std::optional<kwelsp::Message> M = T.receive_for(30s);
    const auto Took = Clock::now() - Start;
    ASSERT_TRUE(M.has_value());
    EXPECT_EQ(M->payload, "late");
    EXPECT_LT(Took, kPromptly); // returned on arrival, not at the timeout
    EXPECT_EQ(kwelsp_test::WaitChild(Child), 0);
}

// The handler does nothing but has to exist: the default action of SIGALRM ends the process, and
// an ignored signal would not interrupt a system call.
extern "C" void OnAlarm(int) {}

TEST_F(BindingTest, SignalsDuringAWaitDoNotCutItShort) {
    kwelsp::Transport T = kwelsp::Transport::publish(Dir.path("svc"));
    struct sigaction Action {};
    Action.sa_handler = OnAlarm;
    sigemptyset(&Action.sa_mask);
    Action.sa_flags = 0; // no SA_RESTART: poll sees EINTR
    struct sigaction Old {};
    ASSERT_EQ(::sigaction(SIGALRM, &Action, &Old), 0);
    // First the interval, then the first delay, both 10000 microseconds. In a wait of 200 ms that
    // makes about 20 interruptions, so a wait that started its full time over after each one would
    // not end while the timer runs.
    itimerval Every10ms{{0, 10000}, {0, 10000}};
    ASSERT_EQ(::setitimer(ITIMER_REAL, &Every10ms, nullptr), 0);

    const auto Start = Clock::now();
    std::error_code Ec;
    const bool Got = T.receive_for(200ms, Ec).has_value();
    const auto Took = Clock::now() - Start;

    // An all-zero value stops the timer. This comes before the old handler is restored, because an
    // alarm arriving after that could meet the default action and end the test process. The
    // expectations follow once both are undone.
    itimerval Off{};
    ::setitimer(ITIMER_REAL, &Off, nullptr);
    ::sigaction(SIGALRM, &Old, nullptr);
    EXPECT_FALSE(Got);
    EXPECT_FALSE(Ec) << Ec.message();
    EXPECT_GE(Took, 200ms);
    EXPECT_LT(Took, kPromptly);
}

TEST_F(BindingTest, SendForWaitsForRoomAndStops) {
    kwelsp::Transport T = kwelsp::Transport::publish(Dir.path("svc"));
    kwelsp::Peer P(Dir.path("svc"));
    // At the size a large frame's write raises the pipe to, so that the
    // pipe filled here stays full.
    ASSERT_GE(::fcntl(P.native_handle(), F_SETPIPE_SZ, kwelsp::frame::large_frame_pipe_bytes), 0);
    // The count is kept because the draining thread must later take off exactly this much filler.
    const std::size_t Filled = FillPipe(P.native_handle());
    ASSERT_GT(Filled, 0u);

    // Full: the plain send fails at once, having written nothing, for a
    // small frame and for one above PIPE_BUF alike.
    std::error_code Ec;
    // FIONREAD gives the number of bytes waiting in the pipe. Comparing it before and after the
    // failed sends shows that not even a part of a frame was written.
    int Queued = 0;
    ASSERT_EQ(::ioctl(T.native_handle(), FIONREAD, &Queued), 0);
    for (std::size_t Size : {std::size_t(1), std::size_t(6000)}) {
        P.send(SomeHeader(), std::string(Size, 'f'), Ec);
        EXPECT_EQ(Ec, kwelsp::errc::pipe_full) << Size;
        EXPECT_EQ(Ec, std::errc::resource_unavailable_try_again);
        try {
            P.send(SomeHeader(), "x");
            ADD_FAILURE() << "no exception";
        } catch (const kwelsp::Error &E) {
            // The text has to name both the cause and the FIFO, so that a logged exception says
            // which peer was full.
            EXPECT_NE(std::string(E.what()).find("pipe full"), std::string::npos) << E.what();
            EXPECT_NE(std::string(E.what()).find(Dir.path("svc")), std::string::npos) << E.what();
        }
    }
    int QueuedAfter = 0;
    ASSERT_EQ(::ioctl(T.native_handle(), FIONREAD, &QueuedAfter), 0);
    EXPECT_EQ(QueuedAfter, Queued);

    const auto Start = Clock::now();
    // The same full pipe gives pipe_full from send and timed_out from send_for, so a caller that
    // handles both calls has to expect both codes.
    P.send_for(SomeHeader(), "x", 150ms, Ec);
    const auto Took = Clock::now() - Start;
    EXPECT_EQ(Ec, kwelsp::errc::timed_out);
    EXPECT_GE(Took, 150ms);
    EXPECT_LT(Took, kPromptly);
    EXPECT_THROW(P.send_until(SomeHeader(), "x", Clock::now() + 10ms), kwelsp::Error);

    // Room made by a reader meanwhile: the send goes through and the frame
    // comes after the filler.
    std::thread Drainer([&] {
        // The pause lets the send below start while the pipe is still full, so that it has to wait
        // for room.
        std::this_thread::sleep_for(100ms);
        std::vector<char> Sink(Filled);
        std::size_t Got = 0;
        while (Got < Filled) {
            // Each read asks only for the filler still missing. Asking for more could swallow the
            // start of the frame that the main thread is writing at the same time. A read that
            // gives nothing is simply repeated.
            const ssize_t N = ::read(T.native_handle(), Sink.data() + Got, Filled - Got);
            if (N > 0)
                Got += static_cast<std::size_t>(N);
        }
    });
    const std::string Big(8000, 'b'); // larger than one atomic write
    P.send_for(SomeHeader(), Big, 30s, Ec);
    // Joining before the receive leaves one reader on the pipe; two at once would split the frame
    // between them.
    Drainer.join();
    EXPECT_FALSE(Ec) << Ec.message();
    std::optional<kwelsp::Message> M = T.receive_for(5s);
    ASSERT_TRUE(M);
    EXPECT_EQ(M->payload, Big);
    EXPECT_EQ(M->header.DataLength, 8000);
}

// The reader goes away: the next send is an error, and the process lives
// with SIGPIPE's default disposition (run in a child so that a death cannot
// take the test runner with it).
TEST_F(BindingTest, AReaderGoneIsAnErrorNotADeath) {
    const std::string Name = Dir.fifo("svc");
    // Each step that fails has its own exit status from 10 to 18, so the value WaitChild reports
    // in the parent says which step it was.
    const pid_t Child = kwelsp_test::StartChild([&] {
        ::signal(SIGPIPE, SIG_DFL);
        // The reader comes first because Peer refuses a FIFO without a listener, and it is
        // non-blocking because a plain open for reading would wait for a writer.
        const int Reader = ::open(Name.c_str(), O_RDONLY | O_NONBLOCK);
        if (Reader < 0)
            return 10;
        std::error_code Ec;
        kwelsp::Peer P(Name, Ec);
        if (Ec)
            return 11;
        P.send(SomeHeader(), "one", Ec);
        if (Ec)
            return 12;
        ::close(Reader);
        P.send(SomeHeader(), "two", Ec);
        if (Ec != kwelsp::errc::reader_gone)
            return 13;
        // A send with a timeout reports the lost reader as such; it does not turn it into
        // timed_out.
        P.send_for(SomeHeader(), "three", 1s, Ec);
        if (Ec != kwelsp::errc::reader_gone)
            return 14;
        try {
            P.send(SomeHeader(), "four");
            return 15;
        } catch (const kwelsp::Error &E) {
            if (E.code() != std::errc::broken_pipe)
                return 16;
        }
        // No SIGPIPE left pending to strike later, and the disposition is
        // the program's own.
        sigset_t Pending;
        // Blocking SIGPIPE around a write would keep the process alive but leave the signal
        // pending, to strike as soon as it is unblocked. The pending set is therefore checked as
        // well.
        sigpending(&Pending);
        if (sigismember(&Pending, SIGPIPE))
            return 17;
        struct sigaction Now {};
        ::sigaction(SIGPIPE, nullptr, &Now);
        // The sigaction call above passes no new action and so only reads the current one, which
        // must still be the default set at the start of the child.
        return Now.sa_handler == SIG_DFL ? 0 : 18;
    });
    EXPECT_EQ(kwelsp_test::WaitChild(Child), 0);
}

TEST_F(BindingTest, ReceivingFromADescriptorThatIsNotOwned) {
    const std::string Name = Dir.fifo("theirs");
    // On Linux a FIFO opened for both reading and writing needs no other end, so the open succeeds
    // at once. It also counts as the listener that Peer looks for below.
    const int Fd = ::open(Name.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(Fd, 0);
    EXPECT_FALSE(kwelsp::try_receive_from(Fd).has_value());
    {
        kwelsp::Peer P(Name);
        P.send(SomeHeader(), "borrowed");
    }
    // The Peer is already closed, but its frame is still in the pipe because Fd keeps the FIFO
    // open.
    std::optional<kwelsp::Message> M = kwelsp::try_receive_from(Fd);
    ASSERT_TRUE(M);
    EXPECT_EQ(M->payload, "borrowed");
    ::close(Fd);
    EXPECT_TRUE(kwelsp_test::Exists(Name)); // nobody removed it
    kwelsp::Message Into;
    std::error_code Ec;
    // A negative number gets the library's own code, while the closed descriptor below gets the
    // system's error for a bad descriptor.
    EXPECT_FALSE(kwelsp::try_receive_from(-1, Into, Ec));
    EXPECT_EQ(Ec, kwelsp::library_error(LSP_ERROR_INVALID_HANDLE));
    // This relies on nothing opening a descriptor since the close, because the system hands out
    // free numbers again and Fd would then refer to something else.
    EXPECT_FALSE(kwelsp::try_receive_from(Fd, Into, Ec)); // closed meanwhile
    EXPECT_EQ(Ec, std::errc::bad_file_descriptor);
}

TEST_F(BindingTest, AnEmptyOwnerRefusesEveryCall) {
    kwelsp::Transport T;
    kwelsp::Peer P;
    std::error_code Ec;
    (void)T.try_receive(Ec);
    // An owner without a descriptor gives the same code for receiving, waiting and sending, and
    // the forms without an error_code throw.
    EXPECT_EQ(Ec, kwelsp::library_error(LSP_ERROR_INVALID_HANDLE));
    (void)T.receive_for(1ms, Ec);
    EXPECT_EQ(Ec, kwelsp::library_error(LSP_ERROR_INVALID_HANDLE));
    P.send(SomeHeader(), "x", Ec);
    EXPECT_EQ(Ec, kwelsp::library_error(LSP_ERROR_INVALID_HANDLE));
    EXPECT_THROW((void)T.try_receive(), kwelsp::Error);
    EXPECT_THROW(P.send(SomeHeader()), kwelsp::Error);
}

// ---------------------------------------------------------------------------
// Threads

// Several threads, each opening its own transport and peer, exchanging
// messages and closing: the registry calls are serialised inside.
TEST_F(BindingTest, ThreadsOnTheirOwnTransports) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    std::vector<std::thread> Threads;
    // The vector has its full size before the threads start and each thread touches only its own
    // element, so no lock is needed. The main thread reads it after the joins.
    std::vector<int> Failures(kThreads, 0);
    for (int I = 0; I < kThreads; ++I) {
        Threads.emplace_back([&, I] {
            for (int R = 0; R < kRounds; ++R) {
                // No two rounds share a name: thread 3 in round 7 uses t3-7. Otherwise one
                // thread's publish could meet another's live reader.
                const std::string Name = Dir.path("t" + std::to_string(I) + "-" + std::to_string(R));
                std::error_code Ec;
                kwelsp::Transport T = kwelsp::Transport::publish(Name, Ec);
                kwelsp::Peer P(Name, Ec);
                if (Ec) {
                    ++Failures[I];
                    continue;
                }
                kwelsp::Header H{};
                // Unique to the thread and round as long as there are fewer than 1000 rounds:
                // thread 3 in round 7 sends 3007. A frame that ended up in the wrong pipe would be
                // noticed.
                H.opCode = static_cast<uint32_t>(I * 1000 + R);
                P.send(H, kwelsp::encode(I, R), Ec);
                std::optional<kwelsp::Message> M = T.receive_for(5s, Ec);
                // The test for a missing message comes first, since the other two look inside it.
                if (!M || M->header.opCode != H.opCode ||
                    kwelsp::decode<std::int32_t, std::int32_t>(M->payload) != std::make_tuple(I, R))
                    ++Failures[I];
            }
        });
    }
    for (std::thread &Th : Threads)
        Th.join();
    for (int I = 0; I < kThreads; ++I)
        EXPECT_EQ(Failures[I], 0) << "thread " << I;
    // Checked only after all joins, when the transports of all 160 rounds have been closed. A lost
    // update to the shared count would leave it different from zero.
    EXPECT_EQ(NumberOfLibraryUsers, 0);
    EXPECT_EQ(HandleMapperPtr, nullptr);
}

TEST_F(BindingTest, ATransportMovedToAnotherThread) {
    kwelsp::Transport T = kwelsp::Transport::publish(Dir.path("svc"));
    kwelsp::Peer P(Dir.path("svc"));
    P.send(SomeHeader(), "before the move");
    std::string Seen;
    // The lambda takes over the Transport, which makes it movable but not copyable; std::thread
    // accepts that. Without mutable the captured object would be const inside the body.
    std::thread Other([&Seen, Owned = std::move(T)]() mutable {
        if (auto M = Owned.receive_for(5s))
            Seen = M->payload;
        // Owned closes here, in this thread.
    });
    Other.join();
    // The join makes it safe to read Seen here, and it also guarantees that Owned has been
    // destroyed before the name is looked up.
    EXPECT_EQ(Seen, "before the move");
    EXPECT_FALSE(kwelsp_test::Exists(Dir.path("svc")));
    // And a peer moved to a thread sends from there (SIGPIPE blocked there).
    kwelsp::Transport U = kwelsp::Transport::publish(Dir.path("svc2"));
    std::thread Sender(
        [Owned = kwelsp::Peer(Dir.path("svc2"))]() mutable { Owned.send(SomeHeader(), "from a thread"); });
    // The Peer goes away with the thread, yet the frame can still be received afterwards because U
    // keeps the FIFO open.
    Sender.join();
    std::optional<kwelsp::Message> M = U.receive_for(5s);
    ASSERT_TRUE(M);
    EXPECT_EQ(M->payload, "from a thread");
}

} // namespace
