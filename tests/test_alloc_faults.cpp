// Allocation failure, one allocation at a time. This executable puts its own
// malloc, calloc, realloc and free in front of the C library's, so that the
// n-th allocation made inside one library call can be made to fail. For every
// n until the call succeeds, the call must give its documented result, free
// every block it took, and leave the pipe, the registry and the count of
// transports as a failed call should.
//
// Built only without the sanitizers: they bring an allocator of their own,
// which these definitions would displace. The valgrind stage leaves it out for
// the same reason.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kwelsp_frame_util.h"
#include "kwelsp_test_util.h"
#include "kwelsp_transport_test_util.h"
#include "kwelsptransport.h"

// The C library's own allocator, under the names it exports for exactly this.
extern "C" void *__libc_malloc(std::size_t Size);
extern "C" void *__libc_calloc(std::size_t Count, std::size_t Size);
extern "C" void *__libc_realloc(void *Block, std::size_t Size);
extern "C" void __libc_free(void *Block);

namespace {

// While armed: counts allocations, fails the FailAt-th one, and keeps the
// blocks handed out so the ones never freed can be named. Nothing here
// allocates.
struct Injector {
    bool Armed = false;
    long Count = 0;
    long FailAt = 0;
    static constexpr int kMaxBlocks = 64;
    void *Blocks[kMaxBlocks] = {};
    int Live = 0;
    bool Overflow = false;
};
Injector G;

bool FailThisOne() {
    if (!G.Armed)
        return false;
    if (++G.Count != G.FailAt)
        return false;
    errno = ENOMEM;
    return true;
}

void Track(void *Block) {
    if (!G.Armed || Block == nullptr)
        return;
    if (G.Live == Injector::kMaxBlocks) {
        G.Overflow = true;
        return;
    }
    G.Blocks[G.Live++] = Block;
}

void Untrack(void *Block) {
    if (!G.Armed || Block == nullptr)
        return;
    for (int I = 0; I < G.Live; ++I)
        if (G.Blocks[I] == Block) {
            G.Blocks[I] = G.Blocks[--G.Live];
            return;
        }
}

} // namespace

extern "C" void *malloc(std::size_t Size) noexcept {
    if (FailThisOne())
        return nullptr;
    void *Block = __libc_malloc(Size);
    Track(Block);
    return Block;
}

extern "C" void *calloc(std::size_t Count, std::size_t Size) noexcept {
    if (FailThisOne())
        return nullptr;
    void *Block = __libc_calloc(Count, Size);
    Track(Block);
    return Block;
}

extern "C" void *realloc(void *Block, std::size_t Size) noexcept {
    if (FailThisOne())
        return nullptr;
    Untrack(Block);
    void *Moved = __libc_realloc(Block, Size);
    Track(Moved);
    return Moved;
}

extern "C" void free(void *Block) noexcept {
    Untrack(Block);
    __libc_free(Block);
}

namespace {

using kwelsp_test::Exists;
using kwelsp_test::ExpectFrame;
using kwelsp_test::Frame;
using kwelsp_test::LowestFreeFd;
using kwelsp_test::MakeFrame;
using kwelsp_test::PipeBytes;
using kwelsp_test::RegistryEntries;
using kwelsp_test::SendFrame;
using kwelsp_test::TempDir;

// What one armed call did.
struct Outcome {
    int32_t Result;
    long Allocations;         // made (or tried) during the call
    bool Injected;            // the FailAt-th allocation was reached and failed
    std::vector<void *> Kept; // blocks taken during the call and not freed
};

template <typename Call> Outcome Armed(long FailAt, Call &&Body) {
    G = Injector();
    G.FailAt = FailAt;
    G.Armed = true;
    const int32_t Result = Body();
    G.Armed = false;
    Outcome O{Result, G.Count, G.Count >= FailAt, {}};
    O.Kept.assign(G.Blocks, G.Blocks + G.Live);
    EXPECT_FALSE(G.Overflow) << "more live blocks than the injector can follow";
    return O;
}

// Guards the n-th-allocation loops: no call here makes more than a few.
constexpr long kMostAllocations = 16;

class AllocFaults : public ::testing::Test {
protected:
    void SetUp() override {
        // Standard output gets a buffer of its own now, so the first message
        // the library prints does not allocate one inside an armed call.
        static char Buffer[BUFSIZ];
        std::fflush(stdout);
        std::setvbuf(stdout, Buffer, _IOLBF, sizeof Buffer);
    }
    TempDir Dir;
};

// Send and receive take no heap memory at all, in every case: whole frames
// of every size, traced or not, and the short and failing receives. So no
// allocation can fail them, and the per-message cost has no allocator in it.
TEST_F(AllocFaults, SendAndReceiveAllocateNothing) {
    const int32_t H = OpenLSPTransport(Dir.fifo("none").c_str());
    ASSERT_GE(H, 0);
    std::vector<unsigned char> Buf(LSP_MAX_PAYLOAD);
    for (int32_t Flag : {0, 1})
        for (int32_t Length : {0, 1, 3000, LSP_MAX_PAYLOAD}) {
            SCOPED_TRACE("DEBUG_FLAG " + std::to_string(Flag) + ", payload " + std::to_string(Length));
            Frame F = MakeFrame(H, Length, Length);
            LSP_HEADER_PACKET Got;
            Outcome Sent{}, Received{};
            DEBUG_FLAG = Flag;
            kwelsp_test::CaptureStdout([&] {
                Sent = Armed(1, [&] { return SendFrame(F); });
                Received = Armed(1, [&] { return ReceiveLSPDataAsyncRaw(H, &Got, Buf.data(), "r"); });
            });
            DEBUG_FLAG = 0;
            EXPECT_EQ(Sent.Allocations, 0);
            EXPECT_EQ(Sent.Result, 0);
            EXPECT_EQ(Received.Allocations, 0);
            EXPECT_EQ(Received.Result, Length > 0 ? Length : LSP_HEADER_SIZE);
            EXPECT_EQ(std::memcmp(&Got, &F.Header, sizeof Got), 0);
            EXPECT_EQ(std::memcmp(Buf.data(), F.Payload.data(), F.Payload.size()), 0);
        }

    // The failing and short receives, each of which prints.
    struct Row {
        const char *What;
        std::string Wire; // what the pipe holds
        bool WithBuffer;
        int32_t Expected;
    };
    const Frame Five = MakeFrame(H, 5, 5);
    const std::string FiveWire = Five.Wire();
    const Row Rows[] = {
        {"empty pipe", "", true, -1},
        {"short header", FiveWire.substr(0, 20), true, 20},
        {"payload never comes", FiveWire.substr(0, 32), true, -1},
        {"payload cut short", FiveWire.substr(0, 34), true, 2},
        {"no buffer: payload dropped", FiveWire, false, LSP_ERROR_BAD_DATA},
    };
    for (const Row &R : Rows) {
        SCOPED_TRACE(R.What);
        if (!R.Wire.empty()) {
            ASSERT_EQ(::write(H, R.Wire.data(), R.Wire.size()), static_cast<ssize_t>(R.Wire.size()));
        }
        LSP_HEADER_PACKET Got;
        Outcome O{};
        kwelsp_test::CaptureStdout([&] {
            O = Armed(
                1, [&] { return ReceiveLSPDataAsyncRaw(H, &Got, R.WithBuffer ? Buf.data() : nullptr, "r"); });
        });
        EXPECT_EQ(O.Allocations, 0);
        EXPECT_EQ(O.Result, R.Expected);
        char Scrap[64];
        while (::read(H, Scrap, sizeof Scrap) > 0) {
        }
    }
    CloseLSPTransport(H);
}

TEST_F(AllocFaults, ReadPipeNeedsNoHeapMemory) {
    const int32_t H = KWELSP_OpenPipe(Dir.fifo("read").c_str(), O_RDWR | O_CREAT | O_NONBLOCK, 0600);
    ASSERT_GE(H, 0);
    ASSERT_EQ(KWELSP_WritePipe(H, "abcdef", 6), 6);
    char Got[8] = {};
    const Outcome O = Armed(1, [&] { return KWELSP_ReadPipe(H, Got, sizeof Got); });
    EXPECT_FALSE(O.Injected);
    EXPECT_EQ(O.Allocations, 0);
    EXPECT_EQ(O.Result, 6);
    EXPECT_STREQ(Got, "abcdef");
    EXPECT_EQ(PipeBytes(H), 0);
    KWELSP_ClosePipe(H);
}

TEST_F(AllocFaults, AddHandleFailureLeavesTheListAsItWas) {
    const std::string A = Dir.path("a");
    const std::string B = Dir.path("b");
    ASSERT_EQ(AddHandle(A.c_str(), 3), 0);
    const auto Before = RegistryEntries();
    long FailAt = 1;
    for (;; ++FailAt) {
        ASSERT_LE(FailAt, kMostAllocations);
        SCOPED_TRACE("allocation " + std::to_string(FailAt) + " fails");
        const Outcome O = Armed(FailAt, [&] { return AddHandle(B.c_str(), 4); });
        if (!O.Injected) {
            ASSERT_EQ(O.Result, 0);
            // What it kept is exactly the new entry and its name.
            ASSERT_EQ(O.Kept.size(), 2u);
            PHANDLEMAPPER Tail = HandleMapperPtr;
            while (Tail->Next != nullptr)
                Tail = Tail->Next;
            EXPECT_TRUE((O.Kept[0] == Tail && O.Kept[1] == Tail->WellKnownName) ||
                        (O.Kept[1] == Tail && O.Kept[0] == Tail->WellKnownName));
            break;
        }
        EXPECT_EQ(O.Result, LSP_ERROR_NO_MEMORY);
        EXPECT_TRUE(O.Kept.empty()) << O.Kept.size() << " blocks leaked";
        EXPECT_EQ(RegistryEntries(), Before);
    }
    EXPECT_EQ(FailAt, 3) << "an entry and a copy of the name";
    EXPECT_EQ(RegistryEntries(), (std::vector<std::pair<int32_t, std::string>>{{3, A}, {4, B}}));
    EXPECT_EQ(DeleteHandle(4), 0);
    EXPECT_EQ(DeleteHandle(3), 0);
}

// A registry failure after a successful open takes the open back: the
// handle is closed and the name removed, here a FIFO someone published.
TEST_F(AllocFaults, OpenWhoseRegistrationFailsClosesAndRemovesTheName) {
    const std::string Name = Dir.path("published");
    long FailAt = 1;
    for (;; ++FailAt) {
        ASSERT_LE(FailAt, kMostAllocations);
        SCOPED_TRACE("allocation " + std::to_string(FailAt) + " fails");
        if (!Exists(Name)) {
            ASSERT_EQ(::mkfifo(Name.c_str(), 0600), 0);
        }
        const auto Before = RegistryEntries();
        const int32_t UsersBefore = NumberOfLibraryUsers;
        const int FreeFd = LowestFreeFd();
        const Outcome O = Armed(FailAt, [&] { return OpenLSPTransport(Name.c_str()); });
        if (!O.Injected) {
            ASSERT_GE(O.Result, 0);
            EXPECT_EQ(O.Kept.size(), 2u);
            EXPECT_EQ(NumberOfLibraryUsers, UsersBefore + 1);
            EXPECT_TRUE(Exists(Name));
            EXPECT_EQ(CloseLSPTransport(O.Result), 0);
            break;
        }
        EXPECT_EQ(O.Result, LSP_ERROR_NO_MEMORY);
        EXPECT_TRUE(O.Kept.empty()) << O.Kept.size() << " blocks leaked";
        EXPECT_EQ(LowestFreeFd(), FreeFd) << "the handle was left open";
        EXPECT_FALSE(Exists(Name)) << "the name was left behind";
        EXPECT_EQ(RegistryEntries(), Before);
        EXPECT_EQ(NumberOfLibraryUsers, UsersBefore);
    }
    EXPECT_EQ(FailAt, 3) << "the registry's two allocations";
    EXPECT_EQ(HandleMapperPtr, nullptr);
    EXPECT_EQ(NumberOfLibraryUsers, 0);
}

} // namespace
