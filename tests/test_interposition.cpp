// A client that defines functions of its own under the library's exported
// names. Those names carry no prefix, so a client may well have an AddHandle
// or a Tokenize of its own; the library's own calls must still reach the
// library's functions, or OpenLSPTransport would register nothing and close
// would never remove the name. This executable is that client: the
// definitions below count their calls and do nothing useful, and the library
// must never call them.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kwelsptransport.h"
#include "kwelsp_test_util.h"

namespace {
int ClientCalls = 0;
} // namespace

// The client's own functions, under the library's names. Each only counts:
// one that the library reached would leave a transport unregistered, a
// frame unwritten or a name in place, and the count shows it.
extern "C" {

int32_t AddHandle(const char *, int32_t) noexcept {
    ++ClientCalls;
    return 0;
}

int32_t Tokenize(char *, const char *, ...) noexcept {
    ++ClientCalls;
    return LSP_ERROR_BAD_DATA;
}

int32_t KWELSP_DeletePipe(const char *) noexcept {
    ++ClientCalls;
    return 0;
}

int32_t KWELSP_WritePipe(int32_t, const void *, uint32_t) noexcept {
    ++ClientCalls;
    return -1;
}

int32_t KWELSP_ReadPipe(int32_t, void *, uint32_t) noexcept {
    ++ClientCalls;
    return -1;
}

} // extern "C"

namespace {

using kwelsp_test::Exists;
using kwelsp_test::TempDir;

TEST(Interposition, LibraryCallsItsOwnFunctions) {
    TempDir Dir;
    const std::string Name = Dir.fifo("service");
    const int32_t H = OpenLSPTransport(Name.c_str());
    ASSERT_GE(H, 0);
    EXPECT_EQ(ValidateHandle(H), 0) << "the transport was not registered";
    ASSERT_NE(HandleMapperPtr, nullptr);
    EXPECT_EQ(HandleMapperPtr->HandleAllocated, H);
    EXPECT_EQ(NumberOfLibraryUsers, 1);

    // The field string of "%L%S" with 42 and "abc", written by hand: this
    // client's Tokenize is its own.
    static const char Payload[] = "      42\0abc";
    LSP_HEADER_PACKET Out;
    std::memset(&Out, 0, sizeof Out);
    Out.DestHandle = H;
    Out.opCode = 7;
    Out.DataLength = sizeof Payload; // 13: both zero bytes
    ASSERT_EQ(SendLSPDataRaw(&Out, Payload, "client"), 0);

    struct pollfd Ready = {H, POLLIN, 0};
    ASSERT_EQ(::poll(&Ready, 1, 5000), 1);
    LSP_HEADER_PACKET In;
    char Buf[LSP_MAX_PAYLOAD + 1] = {};
    ASSERT_EQ(ReceiveLSPDataAsyncRaw(H, &In, Buf, "client"), Out.DataLength);
    EXPECT_EQ(std::memcmp(&In, &Out, sizeof Out), 0);
    int32_t Number = 0;
    char Text[8] = {};
    EXPECT_EQ(DeTokenize(Buf, "%L%S", &Number, Text), Out.DataLength);
    EXPECT_EQ(Number, 42);
    EXPECT_STREQ(Text, "abc");

    EXPECT_EQ(CloseLSPTransport(H), 0);
    EXPECT_FALSE(Exists(Name)) << "close did not remove the name";
    EXPECT_EQ(HandleMapperPtr, nullptr);

    // DeleteHandle removes the name through the library's pipe layer too.
    const std::string Other = Dir.fifo("other");
    const int32_t H2 = OpenLSPTransport(Other.c_str());
    ASSERT_GE(H2, 0);
    EXPECT_EQ(DeleteHandle(H2), 0);
    EXPECT_FALSE(Exists(Other)) << "DeleteHandle did not remove the name";
    ::close(H2);

    EXPECT_EQ(ClientCalls, 0) << "the library called the client's functions";
}

} // namespace
