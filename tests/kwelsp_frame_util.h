// kwelsp_frame_util.h - frames whose every byte is known, for the fault
// suites: build one, send it, and take one off a pipe checking that it is
// exactly the frame that went in.
#ifndef KWELSP_FRAME_UTIL_H
#define KWELSP_FRAME_UTIL_H

#include <gtest/gtest.h>

#include <poll.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kwelsptransport.h"

namespace kwelsp_test {

struct Frame {
    LSP_HEADER_PACKET Header;
    std::vector<unsigned char> Payload;

    // The frame's bytes as they stand on the pipe.
    std::string Wire() const {
        std::string W(reinterpret_cast<const char *>(&Header), sizeof Header);
        W.append(reinterpret_cast<const char *>(Payload.data()), Payload.size());
        return W;
    }
};

// Frame Seq for handle Dest with Length payload bytes; fields and payload
// differ from one Seq to the next, so a frame in the wrong place shows.
inline Frame MakeFrame(int32_t Dest, int32_t Seq, int32_t Length) {
    Frame F;
    std::memset(&F.Header, 0, sizeof F.Header);
    F.Header.SrcHandle = 100 + Seq;
    F.Header.DestHandle = Dest;
    F.Header.LocalSequenceNumber = Seq;
    F.Header.RemoteSequenceNumber = -Seq;
    F.Header.opCode = 0x80000000u | static_cast<uint32_t>(Seq);
    F.Header.ReturnCode = 7;
    F.Header.DataLength = Length;
    F.Payload.resize(static_cast<std::size_t>(Length));
    for (int32_t I = 0; I < Length; ++I)
        F.Payload[static_cast<std::size_t>(I)] = static_cast<unsigned char>(Seq * 31 + I * 7 + 1);
    return F;
}

inline int32_t SendFrame(Frame &F) {
    return SendLSPDataRaw(&F.Header, F.Payload.data(), "fault test");
}

// Waits up to TimeoutMs for Handle to become readable.
inline bool WaitReadable(int32_t Handle, int TimeoutMs) {
    struct pollfd P = {Handle, POLLIN, 0};
    return ::poll(&P, 1, TimeoutMs) == 1 && (P.revents & POLLIN) != 0;
}

// Receives one frame into a heap buffer of exactly 16384 bytes and checks
// it is F: the result, all 32 header bytes, the payload, and no byte of the
// buffer written past it.
inline void ExpectFrame(int32_t Handle, const Frame &F) {
    SCOPED_TRACE("frame " + std::to_string(F.Header.LocalSequenceNumber));
    constexpr unsigned char kUntouched = 0xEE;
    std::unique_ptr<unsigned char[]> Buf(new unsigned char[LSP_MAX_PAYLOAD]);
    std::memset(Buf.get(), kUntouched, LSP_MAX_PAYLOAD);
    LSP_HEADER_PACKET Got;
    std::memset(&Got, 0x5A, sizeof Got);
    const int32_t Rc = ReceiveLSPDataAsyncRaw(Handle, &Got, Buf.get(), "fault test");
    const int32_t Length = F.Header.DataLength;
    ASSERT_EQ(Rc, Length > 0 ? Length : LSP_HEADER_SIZE);
    EXPECT_EQ(std::memcmp(&Got, &F.Header, sizeof Got), 0) << "header differs";
    if (!F.Payload.empty()) {
        EXPECT_EQ(std::memcmp(Buf.get(), F.Payload.data(), F.Payload.size()), 0) << "payload differs";
    }
    for (std::size_t I = F.Payload.size(); I < LSP_MAX_PAYLOAD; ++I)
        ASSERT_EQ(Buf[I], kUntouched) << "buffer written at byte " << I;
}

} // namespace kwelsp_test

#endif // KWELSP_FRAME_UTIL_H
