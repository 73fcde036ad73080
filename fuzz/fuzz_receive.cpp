// fuzz_receive.cpp - ReceiveLSPDataAsyncRaw draining a stream of hostile
// bytes. The input is written to the transport's name (a FIFO when
// KWELSP_FUZZ_RECEIVE_FIFO is 1, an ordinary file otherwise) and received
// until nothing is left. Every call is checked against what the bytes
// announce: the result, the header and payload it fills, how many bytes it
// takes off the stream, and that it writes nothing past what arrived. The
// caller's header and 16384-byte buffer are heap blocks of exactly that size,
// so a write past them is an AddressSanitizer report whatever DataLength the
// bytes claim.
//
// Input: [control][stream bytes...]. A stream that ends inside a frame sends
// the receiver through its 10000 further reads, close to 0.1 s under the
// sanitizers; so unless the control byte is 0, the harness completes the
// last frame with zero bytes and the fuzzer spends its time on what the
// frames say rather than on waiting.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "kwelsptransport.h"

using kwelsp_fuzz::Check;
using kwelsp_fuzz::HeapBytes;

#ifndef KWELSP_FUZZ_RECEIVE_FIFO
#define KWELSP_FUZZ_RECEIVE_FIFO 1
#endif

namespace {

constexpr bool kFifo = KWELSP_FUZZ_RECEIVE_FIFO != 0;
constexpr unsigned char kUntouched = 0xA5;
constexpr int kPipeCapacity = 1 << 20;

std::string Dir;
std::string Name;
int32_t Handle = -1;
std::size_t Capacity = 0;

void Cleanup() {
    if (Handle >= 0)
        CloseLSPTransport(Handle); // removes the name
    ::rmdir(Dir.c_str());
}

// Bytes the stream still holds for the next receive.
std::size_t Remaining(std::size_t Total) {
    if (kFifo) {
        int Avail = 0;
        if (::ioctl(Handle, FIONREAD, &Avail) != 0)
            std::abort();
        return static_cast<std::size_t>(Avail);
    }
    const off_t At = ::lseek(Handle, 0, SEEK_CUR);
    return Total - static_cast<std::size_t>(At);
}

void Load(const uint8_t *Data, std::size_t Size) {
    if (!kFifo) {
        if (::ftruncate(Handle, 0) != 0 || ::lseek(Handle, 0, SEEK_SET) != 0)
            std::abort();
    }
    std::size_t Done = 0;
    while (Done < Size) {
        const ssize_t N = ::write(Handle, Data + Done, Size - Done);
        if (N <= 0)
            std::abort();
        Done += static_cast<std::size_t>(N);
    }
    if (!kFifo && ::lseek(Handle, 0, SEEK_SET) != 0)
        std::abort();
}

int32_t Field(const uint8_t *Header, std::size_t Offset) {
    int32_t V;
    std::memcpy(&V, Header + Offset, sizeof V);
    return V;
}

constexpr std::size_t kReturnCodeOffset = 20;
constexpr std::size_t kDataLengthOffset = 24;

// One receive at stream position Pos of Data[0, Size); returns the new
// position.
std::size_t ReceiveOne(const uint8_t *Data, std::size_t Size, std::size_t Pos) {
    HeapBytes Header(LSP_HEADER_SIZE);
    HeapBytes Buffer(LSP_MAX_PAYLOAD);
    std::memset(Header.Data.get(), kUntouched, Header.Size);
    std::memset(Buffer.Data.get(), kUntouched, Buffer.Size);

    const int32_t Got = ReceiveLSPDataAsyncRaw(
        Handle, reinterpret_cast<PLSP_HEADER_PACKET>(Header.Data.get()), Buffer.Data.get(), "fuzz");
    const uint8_t *H = Header.Data.get();
    const uint8_t *B = Buffer.Data.get();
    const uint8_t *Frame = Data + Pos;
    const std::size_t Left = Size - Pos;

    std::size_t HeaderGot = Left < LSP_HEADER_SIZE ? Left : LSP_HEADER_SIZE;
    std::size_t PayloadGot = 0;
    long Want;
    bool Short = false;
    if (HeaderGot < LSP_HEADER_SIZE) {
        Want = static_cast<long>(HeaderGot);
        Short = true;
    } else {
        const int32_t Announced = Field(Frame, kDataLengthOffset);
        const std::size_t After = Left - LSP_HEADER_SIZE;
        if (Announced <= 0) {
            Want = LSP_HEADER_SIZE;
        } else if (Announced > LSP_MAX_PAYLOAD) {
            Want = LSP_ERROR_BAD_DATA; // refused, payload left unread
        } else if (After == 0) {
            // The first payload read finds nothing: a FIFO with a writer
            // (the transport's own handle) would block, a file is at its end.
            Want = kFifo ? -1 : 0;
        } else {
            PayloadGot =
                After < static_cast<std::size_t>(Announced) ? After : static_cast<std::size_t>(Announced);
            Want = static_cast<long>(PayloadGot);
            Short = PayloadGot < static_cast<std::size_t>(Announced);
        }
    }
    Check(Got == Want, "receive result", Got, Want);

    // The header holds the bytes that arrived, the rest as it was, and the
    // short mark when the frame came short.
    // How much of a refused header reaches the caller is the library's
    // choice; every other header is checked byte by byte.
    for (std::size_t I = 0; Want != LSP_ERROR_BAD_DATA && I < LSP_HEADER_SIZE; ++I) {
        const bool IsReturnCode = I >= kReturnCodeOffset && I < kReturnCodeOffset + 4;
        if (Short && IsReturnCode)
            continue;
        const unsigned Expected = I < HeaderGot ? Frame[I] : kUntouched;
        Check(H[I] == Expected, "header byte", H[I], Expected);
    }
    if (Short)
        Check(Field(H, kReturnCodeOffset) == LSP_ERROR_BAD_DATA, "ReturnCode of a short frame",
              Field(H, kReturnCodeOffset), LSP_ERROR_BAD_DATA);

    // memcmp rather than a loop: the harness is instrumented for coverage
    // too, and a byte loop over 16 KiB would cost more than the receive.
    static const std::vector<uint8_t> kUntouchedBlock(LSP_MAX_PAYLOAD, kUntouched);
    Check(PayloadGot == 0 || std::memcmp(B, Frame + LSP_HEADER_SIZE, PayloadGot) == 0, "payload bytes",
          static_cast<long>(PayloadGot), static_cast<long>(PayloadGot));
    Check(std::memcmp(B + PayloadGot, kUntouchedBlock.data(), LSP_MAX_PAYLOAD - PayloadGot) == 0,
          "buffer bytes past the payload were written", static_cast<long>(PayloadGot), 0);

    const std::size_t Next = Pos + HeaderGot + PayloadGot;
    Check(Remaining(Size) == Size - Next, "bytes left on the stream", static_cast<long>(Remaining(Size)),
          static_cast<long>(Size - Next));
    return Next;
}

// The stream with its last frame made whole by zero bytes.
std::vector<uint8_t> Completed(const uint8_t *Data, std::size_t Size) {
    std::vector<uint8_t> Stream(Data, Data + Size);
    std::size_t Pos = 0;
    while (Pos < Stream.size()) {
        if (Stream.size() - Pos < LSP_HEADER_SIZE)
            Stream.resize(Pos + LSP_HEADER_SIZE, 0);
        const int32_t Announced = Field(Stream.data() + Pos, kDataLengthOffset);
        Pos += LSP_HEADER_SIZE;
        if (Announced > 0 && Announced <= LSP_MAX_PAYLOAD) {
            if (Stream.size() - Pos < static_cast<std::size_t>(Announced))
                Stream.resize(Pos + static_cast<std::size_t>(Announced), 0);
            Pos += static_cast<std::size_t>(Announced);
        }
    }
    return Stream;
}

} // namespace

// A small quarantine keeps AddressSanitizer's bookkeeping cheap across the
// many receives of a run; a few megabytes still hold every block the
// harness frees between two inputs.
extern "C" const char *__asan_default_options() {
    return "quarantine_size_mb=4";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kwelsp_fuzz::SilenceStdout();
    const char *Base = std::getenv("TMPDIR");
    std::string Pattern = std::string(Base && *Base ? Base : "/tmp") + "/kwelsp-fuzz-XXXXXX";
    if (::mkdtemp(&Pattern[0]) == nullptr)
        std::abort();
    Dir = Pattern;
    Name = Dir + (kFifo ? "/fifo" : "/file");
    if (kFifo && ::mkfifo(Name.c_str(), 0600) != 0)
        std::abort();
    Handle = OpenLSPTransport(Name.c_str());
    if (Handle < 0)
        std::abort();
    std::atexit(Cleanup);
    Capacity = static_cast<std::size_t>(kPipeCapacity);
    if (kFifo) {
        const int Got = ::fcntl(Handle, F_SETPIPE_SZ, kPipeCapacity);
        Capacity = Got > 0 ? static_cast<std::size_t>(Got) : 65536;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Input, std::size_t InputSize) {
    if (InputSize < 1)
        return 0;
    const bool KeepShortTail = Input[0] == 0;
    const std::vector<uint8_t> Stream = KeepShortTail ? std::vector<uint8_t>(Input + 1, Input + InputSize)
                                                      : Completed(Input + 1, InputSize - 1);
    const uint8_t *Data = Stream.data();
    const std::size_t Size = Stream.size();
    if (Size > Capacity)
        return 0; // more than the pipe holds: a writer would have to wait
    Load(Data, Size);
    std::size_t Pos = 0;
    while (Pos < Size) {
        const std::size_t Next = ReceiveOne(Data, Size, Pos);
        if (Next == Pos)
            kwelsp_fuzz::Fail("a receive with bytes waiting took none", static_cast<long>(Pos),
                              static_cast<long>(Size));
        Pos = Next;
    }
    // Drained: one more poll finds nothing.
    LSP_HEADER_PACKET Header;
    static unsigned char Buffer[LSP_MAX_PAYLOAD];
    const int32_t Got = ReceiveLSPDataAsyncRaw(Handle, &Header, Buffer, "fuzz");
    Check(Got == -1, "receive on a drained stream", Got, -1);
    return 0;
}
