// Field codec end to end: payloads built with Tokenize in one process, sent
// over a real FIFO, received and taken apart in another.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kwelsptransport.h"
#include "kwelsp_test_util.h"

using kwelsp_test::StartChild;
using kwelsp_test::TempDir;
using kwelsp_test::WaitChild;

namespace {

// All six directives; with a text of this length the payload is exactly the
// largest one a frame may carry.
const char kBigFormat[] = "%L%U%S%B%C%X%L%S";
constexpr std::size_t kBigTextLength = LSP_MAX_PAYLOAD - 43;
const char kSmallFormat[] = "%L%S";

std::string BigText() {
    std::string Text(kBigTextLength, '\0');
    for (std::size_t I = 0; I < Text.size(); ++I)
        Text[I] = static_cast<char>(1 + I % 255); // every byte value but zero
    return Text;
}

// Sends one field string as a frame on Handle; 0 when sent.
int SendPayload(int32_t Handle, int32_t Sequence, const char *Payload, int32_t Length) {
    LSP_HEADER_PACKET Header;
    std::memset(&Header, 0, sizeof Header);
    Header.SrcHandle = Handle;
    Header.DestHandle = Handle;
    Header.LocalSequenceNumber = Sequence;
    Header.opCode = 0xc0dec;
    Header.DataLength = Length;
    return SendLSPDataRaw(&Header, Payload, "codec sender");
}

// Waits for a frame and receives it into a zeroed buffer one byte larger
// than the largest payload, as the decoders expect.
int32_t ReceivePayload(int32_t Handle, LSP_HEADER_PACKET &Header, std::vector<char> &Buffer) {
    Buffer.assign(LSP_MAX_PAYLOAD + 1, '\0');
    pollfd Ready = {Handle, POLLIN, 0};
    if (::poll(&Ready, 1, 10000) != 1)
        return INT32_MIN;
    return ReceiveLSPDataAsyncRaw(Handle, &Header, Buffer.data(), "codec receiver");
}

TEST(CodecEndToEnd, TypedPayloadsCrossProcesses) {
    TempDir Dir;
    const std::string Fifo = Dir.fifo("codec");
    const int32_t Receiver = OpenLSPTransport(Fifo.c_str());
    ASSERT_GE(Receiver, 0);

    // The sender: a largest-size payload, then two small ones, so a length
    // that Tokenize got wrong would shift every frame after it.
    const pid_t Sender = StartChild([&] {
        const int32_t Mine = OpenLSPTransport(Fifo.c_str());
        if (Mine < 0)
            return 10;
        const std::string Text = BigText();
        std::vector<char> Payload(LSP_MAX_PAYLOAD);
        const int32_t Big = Tokenize(Payload.data(), kBigFormat, INT32_MIN, UINT32_MAX, Text.c_str(), 1, 'k',
                                     200, 123456789, "tail");
        if (Big != LSP_MAX_PAYLOAD)
            return 11;
        if (SendPayload(Mine, 1, Payload.data(), Big) != 0)
            return 12;
        for (int32_t Sequence = 2; Sequence <= 3; ++Sequence) {
            const int32_t Small =
                Tokenize(Payload.data(), kSmallFormat, -Sequence, Sequence == 2 ? "two" : "");
            if (Small < 0 || SendPayload(Mine, Sequence, Payload.data(), Small) != 0)
                return 13;
        }
        return 0; // the receiver holds the FIFO open, so the frames stay
    });
    // Receiving only after the sender is done keeps the test free of
    // partial-frame timing; the frames wait in the pipe.
    ASSERT_EQ(WaitChild(Sender), 0);

    LSP_HEADER_PACKET Header;
    std::vector<char> Buffer;
    ASSERT_EQ(ReceivePayload(Receiver, Header, Buffer), LSP_MAX_PAYLOAD);
    EXPECT_EQ(Header.LocalSequenceNumber, 1);
    EXPECT_EQ(Header.opCode, 0xc0decu);
    EXPECT_EQ(Header.DataLength, LSP_MAX_PAYLOAD);
    EXPECT_EQ(Header.ReturnCode, 0);

    const std::string Want = BigText();
    int32_t Low = 0, Nine = 0;
    uint32_t High = 0;
    std::vector<char> Text(Want.size() + 1, '#');
    int8_t Flag = 0;
    char Letter = 0;
    uint8_t Byte = 0;
    char Tail[5] = "####";
    EXPECT_EQ(
        DeTokenize(Buffer.data(), kBigFormat, &Low, &High, Text.data(), &Flag, &Letter, &Byte, &Nine, Tail),
        LSP_MAX_PAYLOAD);
    EXPECT_EQ(Low, INT32_MIN);
    EXPECT_EQ(High, UINT32_MAX);
    EXPECT_EQ(std::string(Text.data()), Want);
    EXPECT_EQ(Flag, 1);
    EXPECT_EQ(Letter, 'k');
    EXPECT_EQ(Byte, 200);
    EXPECT_EQ(Nine, 123456789);
    EXPECT_STREQ(Tail, "tail");

    // The same payload in three calls, each going on where the last ended.
    Low = 0;
    High = 0;
    Nine = 0;
    std::fill(Text.begin(), Text.end(), '#');
    std::memcpy(Tail, "####", 5);
    int32_t Offset = DeTokenizeWithOffset(Buffer.data(), "%L%U", 0, &Low, &High);
    EXPECT_EQ(Offset, 12 + 9);
    Offset = DeTokenizeWithOffset(Buffer.data(), "%S", Offset, Text.data());
    EXPECT_EQ(Offset, static_cast<int32_t>(12 + 9 + Want.size() + 1));
    Offset = DeTokenizeWithOffset(Buffer.data(), "%B%C%X%L%S", Offset, &Flag, &Letter, &Byte, &Nine, Tail);
    EXPECT_EQ(Offset, LSP_MAX_PAYLOAD);
    EXPECT_EQ(Low, INT32_MIN);
    EXPECT_EQ(High, UINT32_MAX);
    EXPECT_EQ(std::string(Text.data()), Want);
    EXPECT_EQ(Nine, 123456789);
    EXPECT_STREQ(Tail, "tail");

    // The small frames follow in order, each decoding to what was sent.
    struct Small {
        int32_t Number;
        const char *Text;
    };
    const Small Smalls[] = {{-2, "two"}, {-3, ""}};
    for (int32_t I = 0; I < 2; ++I) {
        SCOPED_TRACE("small frame " + std::to_string(I + 2));
        const int32_t Length = 9 + static_cast<int32_t>(std::strlen(Smalls[I].Text)) + 1;
        ASSERT_EQ(ReceivePayload(Receiver, Header, Buffer), Length);
        EXPECT_EQ(Header.LocalSequenceNumber, I + 2);
        int32_t Number = 0;
        char Got[4] = "###";
        EXPECT_EQ(DeTokenize(Buffer.data(), kSmallFormat, &Number, Got), Length);
        EXPECT_EQ(Number, Smalls[I].Number);
        EXPECT_STREQ(Got, Smalls[I].Text);
    }
    EXPECT_EQ(CloseLSPTransport(Receiver), 0);
}

} // namespace
