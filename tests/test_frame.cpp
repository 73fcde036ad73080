// test_frame.cpp - the frame module against real FIFOs: the length rule, the
// page-slot room test checked by writing, whole-frame writes that write
// nothing when they run out of time or meet another writer's lock, and the
// cutter that hands whole frames out of a read buffer.
#include "kwelsp.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "kwelsp_test_util.h"

namespace {

using namespace std::chrono_literals;
using kwelsp_test::TempDir;
using Clock = std::chrono::steady_clock;

constexpr auto kPromptly = 5s;
constexpr std::size_t kHeader = kwelsp::header_size;

// A FIFO in a temp dir with a reading and a writing end of its own, both
// without blocking; the pipe sized to Capacity bytes.
class Fifo {
public:
    Fifo(const TempDir &Dir, const std::string &Leaf, int Capacity = 65536) : Name_(Dir.fifo(Leaf)) {
        Rd_ = ::open(Name_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        Wr_ = ::open(Name_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (Rd_ < 0 || Wr_ < 0 || ::fcntl(Wr_, F_SETPIPE_SZ, Capacity) != Capacity)
            throw std::runtime_error("cannot make the FIFO " + Name_);
    }
    ~Fifo() {
        ::close(Rd_);
        ::close(Wr_);
        ::unlink(Name_.c_str());
    }
    Fifo(const Fifo &) = delete;
    Fifo &operator=(const Fifo &) = delete;

    const std::string &name() const { return Name_; }
    int rd() const { return Rd_; }
    int wr() const { return Wr_; }

    int queued() const {
        int N = -1;
        return ::ioctl(Rd_, FIONREAD, &N) == 0 ? N : -1;
    }
    // One write(2) of Size bytes: the count written, or -1.
    ssize_t write_once(std::size_t Size) const {
        const std::vector<char> Bytes(Size, 'w');
        return ::write(Wr_, Bytes.data(), Size);
    }
    // Size bytes off the front.
    void read_exactly(std::size_t Size) const {
        std::vector<char> Bytes(Size);
        if (::read(Rd_, Bytes.data(), Size) != static_cast<ssize_t>(Size))
            throw std::runtime_error("short read");
    }
    // Fills the pipe until it takes not one byte more.
    void fill() const {
        while (write_once(4096) > 0) {
        }
        while (write_once(1) > 0) {
        }
    }

private:
    std::string Name_;
    int Rd_ = -1;
    int Wr_ = -1;
};

// Frame Seq with DataLength Length: a header whose fields say which frame it
// is, then the payload bytes the length rule says follow it.
// frame Seq's header alone; for a length that breaks the stream, that is all
// there is of it.
std::string HeaderWire(int32_t Seq, int32_t Length) {
    kwelsp::Header H{};
    H.SrcHandle = 3;
    H.LocalSequenceNumber = Seq;
    H.opCode = 0xf000u + static_cast<uint32_t>(Seq);
    H.DataLength = Length;
    return std::string(reinterpret_cast<const char *>(&H), kHeader);
}

std::string Wire(int32_t Seq, int32_t Length) {
    std::string W = HeaderWire(Seq, Length);
    if (kwelsp::frame::breaks_stream(Length))
        return W;
    const std::size_t Payload = kwelsp::frame::payload_bytes(Length);
    for (std::size_t I = 0; I < Payload; ++I)
        W.push_back(static_cast<char>(Seq * 13 + static_cast<int>(I) * 7));
    return W;
}

std::string PayloadOf(int32_t Seq, int32_t Length) {
    return Wire(Seq, Length).substr(kHeader);
}

// Writes all of Bytes into a FIFO that is being read elsewhere.
void WriteAll(int Fd, const std::string &Bytes) {
    std::size_t Done = 0;
    while (Done < Bytes.size()) {
        const ssize_t N = ::write(Fd, Bytes.data() + Done, Bytes.size() - Done);
        ASSERT_GT(N, 0) << std::strerror(errno);
        Done += static_cast<std::size_t>(N);
    }
}

class FrameTest : public ::testing::Test {
protected:
    TempDir Dir;
};

// ---------------------------------------------------------------------------
// The length rule

TEST(FrameLength, PayloadAndBrokenStream) {
    const struct {
        int32_t Length;
        std::size_t Payload;
        bool Breaks;
    } Rows[] = {
        {INT32_MIN, 0, false}, {-1, 0, false},        {0, 0, false},        {1, 1, false},
        {4064, 4064, false},   {16384, 16384, false}, {16385, 16385, true}, {INT32_MAX, 0, true},
    };
    for (const auto &Row : Rows) {
        SCOPED_TRACE("DataLength " + std::to_string(Row.Length));
        EXPECT_EQ(kwelsp::frame::breaks_stream(Row.Length), Row.Breaks);
        const std::string Header = HeaderWire(0, Row.Length);
        const auto *Bytes = reinterpret_cast<const unsigned char *>(Header.data());
        EXPECT_EQ(kwelsp::frame::announced(Bytes), Row.Length);
        if (Row.Breaks) {
            EXPECT_EQ(kwelsp::frame::size_of(Bytes), 0u);
        } else {
            EXPECT_EQ(kwelsp::frame::payload_bytes(Row.Length), Row.Payload);
            EXPECT_EQ(kwelsp::frame::size_of(Bytes), kHeader + Row.Payload);
        }
    }
}

// ---------------------------------------------------------------------------
// The room test

// Known states of a pipe and what the room test must answer. Free bytes are
// not room: writes of 3000 bytes take a page slot each, so 13 of them leave
// 26536 bytes free but only three slots, and a 16416-byte write goes in
// partly (the row proves that by writing).
TEST_F(FrameTest, RoomForKnownStatesOfThePipe) {
    const struct {
        const char *State;
        int Capacity;
        int Writes; // writes of WriteSize bytes before the test
        std::size_t WriteSize;
        std::size_t Size; // the write asked about
        bool Room;
    } Rows[] = {
        {"empty", 65536, 0, 0, 16416, true},
        {"empty", 65536, 0, 0, 4097, true},
        {"empty, 32 KiB pipe", 32768, 0, 0, 16416, true},
        {"empty, 16 KiB pipe", 16384, 0, 0, 16416, false},
        {"one small frame", 65536, 1, 100, 16416, true},
        {"ten small frames", 65536, 10, 100, 16416, true},
        {"13 slots of 3000 bytes", 65536, 13, 3000, 16416, false},
        {"nearly full", 65536, 15, 4096, 4097, false},
        {"full", 65536, 16, 4096, 1, false},
    };
    int N = 0;
    for (const auto &Row : Rows) {
        SCOPED_TRACE(std::string(Row.State) + ", " + std::to_string(Row.Size) + " bytes");
        Fifo F(Dir, "room" + std::to_string(N++), Row.Capacity);
        for (int I = 0; I < Row.Writes; ++I)
            ASSERT_EQ(F.write_once(Row.WriteSize), static_cast<ssize_t>(Row.WriteSize));
        const int Before = F.queued();
        EXPECT_EQ(kwelsp::frame::has_room_for(F.wr(), Row.Size), Row.Room);
        EXPECT_EQ(F.queued(), Before) << "the test wrote";
        const ssize_t Wrote = F.write_once(Row.Size);
        if (Row.Room) {
            EXPECT_EQ(Wrote, static_cast<ssize_t>(Row.Size)) << "room was reported, the write was partial";
        }
        if (std::string(Row.State) == "13 slots of 3000 bytes") {
            // The fixture's point: enough free bytes, yet a partial write.
            EXPECT_GE(Row.Capacity - Before, static_cast<int>(Row.Size));
            EXPECT_GT(Wrote, 0);
            EXPECT_LT(Wrote, static_cast<ssize_t>(Row.Size));
        }
    }
    // Not a pipe: no room to speak of.
    EXPECT_FALSE(kwelsp::frame::has_room_for(-1, 100));
    const std::string Plain = Dir.path("plain");
    const int Fd = ::open(Plain.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(Fd, 0);
    EXPECT_FALSE(kwelsp::frame::has_room_for(Fd, 100));
    ::close(Fd);
}

// A pipe smaller than 64 KiB (set with F_SETPIPE_SZ, or given to a user over
// the kernel's pipe-user-pages-soft limit, who gets two pages) can hold a
// frame above PIPE_BUF whole when it is empty, yet the room test's margin
// asks for more slots than such a pipe has, so the frame is never written:
// every send times out. DISABLED until the rule for small pipes is decided
// (see the frame module's has_room_for).
TEST_F(FrameTest, AnEmptySmallPipeTakesAFrameThatFitsIt) {
    const struct {
        int Capacity;
        int32_t Payload;
    } Rows[] = {{16384, 5000}, {16384, 10000}, {16384, 16000}, {8192, 5000}};
    int N = 0;
    for (const auto &Row : Rows) {
        SCOPED_TRACE(std::to_string(Row.Capacity) + "-byte pipe, payload " + std::to_string(Row.Payload));
        Fifo F(Dir, "small" + std::to_string(N++), Row.Capacity);
        const std::string Frame = Wire(1, Row.Payload);
        ASSERT_LE(Frame.size(), static_cast<std::size_t>(Row.Capacity));
        std::error_code Ec;
        kwelsp::frame::write_whole_until(F.wr(), kwelsp::bytes_view(Frame.data(), Frame.size()),
                                         Clock::now() + 500ms, Ec);
        EXPECT_FALSE(Ec) << Ec.message();
        EXPECT_EQ(F.queued(), static_cast<int>(Frame.size()));
    }
}

// Many states of the pipe: writes of many sizes, a part of the first slot
// read. Wherever the room test says yes, one write of the frame goes in whole
// with O_NONBLOCK, even after the small frames (up to two) another writer
// could slip in between the test and the write.
TEST_F(FrameTest, WhereRoomIsReportedTheWriteIsWhole) {
    const std::size_t WriteSizes[] = {1, 100, 1000, 2000, 3000, 4000, 4095, 4096, 4097, 6000, 10032, 16416};
    const std::size_t ReadFirst[] = {0, 1, 1500};
    const std::size_t Frames[] = {4097, 10032, 16416};
    int Yes = 0;
    int No = 0;
    int N = 0;
    for (const std::size_t WriteSize : WriteSizes) {
        for (int Writes = 0; Writes <= 20; ++Writes) {
            for (const std::size_t Read : ReadFirst) {
                if (Read > 0 && Read >= WriteSize * static_cast<std::size_t>(Writes))
                    continue;
                for (const std::size_t Frame : Frames) {
                    for (int SlippedIn = 0; SlippedIn <= 2; ++SlippedIn) {
                        const std::string Case = std::to_string(Writes) + " writes of " +
                                                 std::to_string(WriteSize) + ", " + std::to_string(Read) +
                                                 " read, " + std::to_string(SlippedIn) +
                                                 " slipped in, frame " + std::to_string(Frame);
                        Fifo F(Dir, "sweep" + std::to_string(N++));
                        bool Full = false;
                        for (int I = 0; I < Writes && !Full; ++I)
                            Full = F.write_once(WriteSize) != static_cast<ssize_t>(WriteSize);
                        if (Full)
                            break; // the pipe took no more: a state already seen
                        if (Read > 0)
                            F.read_exactly(Read);
                        if (!kwelsp::frame::has_room_for(F.wr(), Frame)) {
                            ++No;
                            continue;
                        }
                        ++Yes;
                        for (int I = 0; I < SlippedIn; ++I)
                            ASSERT_EQ(F.write_once(4000), 4000) << Case;
                        ASSERT_EQ(F.write_once(Frame), static_cast<ssize_t>(Frame)) << Case;
                    }
                }
            }
        }
    }
    // Both answers came up: the sweep checked something.
    EXPECT_GT(Yes, 100);
    EXPECT_GT(No, 100);
}

// ---------------------------------------------------------------------------
// Whole-frame writes

// A pipe without room for the frame: nothing is written, whether the call
// looks once (pipe_full) or waits (timed_out), through the module and
// through the Peer that uses it.
TEST_F(FrameTest, NoRoomWritesNothing) {
    const struct {
        const char *State;
        std::size_t Payload;
        bool Wait; // a 100 ms deadline, or time_point::min()
    } Rows[] = {
        {"full", 100, false},
        {"full", 100, true},
        {"full", 10000, false},
        {"full", 10000, true},
        {"room for small", 10000, false},
        {"room for small", 10000, true},
    };
    int N = 0;
    for (const auto &Row : Rows) {
        for (const bool ThroughPeer : {false, true}) {
            SCOPED_TRACE(std::string(Row.State) + ", payload " + std::to_string(Row.Payload) +
                         (Row.Wait ? ", 100 ms" : ", no wait") + (ThroughPeer ? ", Peer" : ", module"));
            // At the capacity a large frame's write raises a pipe to, so
            // that the raise itself makes no room.
            Fifo F(Dir, "full" + std::to_string(N++), kwelsp::frame::large_frame_pipe_bytes);
            const int Slots = kwelsp::frame::large_frame_pipe_bytes / 4096;
            if (std::string(Row.State) == "full") {
                F.fill();
            } else {
                for (int I = 0; I < Slots - 2; ++I)
                    ASSERT_EQ(F.write_once(4096), 4096);
            }
            const int Before = F.queued();
            const std::string Payload = PayloadOf(1, static_cast<int32_t>(Row.Payload));
            const kwelsp::bytes_view View(Payload.data(), Payload.size());
            kwelsp::Header H{};
            H.DataLength = static_cast<int32_t>(Row.Payload);
            const auto Start = Clock::now();
            std::error_code Ec;
            if (ThroughPeer) {
                kwelsp::Peer P(F.name());
                if (Row.Wait)
                    P.send_for(H, View, 100ms, Ec);
                else
                    P.send(H, View, Ec);
            } else {
                kwelsp::frame::write_whole_until(
                    F.wr(), H, View, Row.Wait ? Clock::now() + 100ms : Clock::time_point::min(), Ec);
            }
            const auto Took = Clock::now() - Start;
            EXPECT_EQ(Ec, Row.Wait ? kwelsp::errc::timed_out : kwelsp::errc::pipe_full) << Ec.message();
            EXPECT_EQ(F.queued(), Before) << "bytes were written";
            if (Row.Wait) {
                EXPECT_GE(Took, 100ms) << "did not wait";
            }
            EXPECT_LT(Took, kPromptly);
        }
    }
}

// With room, a frame goes in whole; and once the reader makes room, a
// waiting write of a large frame goes in whole too.
TEST_F(FrameTest, AWaitingLargeWriteGoesInWholeOnceThereIsRoom) {
    Fifo F(Dir, "wait");
    F.fill();
    const std::string Frame = Wire(4, 10000);
    const pid_t Drainer = kwelsp_test::StartChild([&F] {
        const timespec Pause{0, 50 * 1000 * 1000};
        ::nanosleep(&Pause, nullptr);
        F.read_exactly(65536); // all the filler, so what follows is the frame
        return 0;
    });
    std::error_code Ec;
    kwelsp::frame::write_whole_until(F.wr(), kwelsp::bytes_view(Frame.data(), Frame.size()),
                                     Clock::now() + kPromptly, Ec);
    EXPECT_FALSE(Ec) << Ec.message();
    EXPECT_EQ(kwelsp_test::WaitChild(Drainer), 0);
    ASSERT_EQ(F.queued(), static_cast<int>(Frame.size()));
    std::string Got(Frame.size(), '\0');
    ASSERT_EQ(::read(F.rd(), &Got[0], Got.size()), static_cast<ssize_t>(Got.size()));
    EXPECT_TRUE(Got == Frame);
}

// A frame above PIPE_BUF waits for the lock another writer's open file holds
// and writes nothing when its time runs out; a small frame takes no lock.
TEST_F(FrameTest, LargeFramesWaitForTheLockSmallOnesDoNot) {
    Fifo F(Dir, "lock");
    const int Other = ::open(F.name().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(Other, 0);
    ASSERT_EQ(::flock(Other, LOCK_EX | LOCK_NB), 0);

    const std::string Large = Wire(1, 10000);
    const std::string Small = Wire(2, 100 - static_cast<int32_t>(kHeader));
    std::error_code Ec;
    const auto Start = Clock::now();
    kwelsp::frame::write_whole_until(F.wr(), kwelsp::bytes_view(Large.data(), Large.size()),
                                     Clock::now() + 100ms, Ec);
    const auto Took = Clock::now() - Start;
    EXPECT_EQ(Ec, kwelsp::errc::timed_out) << Ec.message();
    EXPECT_GE(Took, 100ms);
    EXPECT_LT(Took, kPromptly);
    EXPECT_EQ(F.queued(), 0);
    kwelsp::frame::write_whole_until(F.wr(), kwelsp::bytes_view(Large.data(), Large.size()),
                                     Clock::time_point::min(), Ec);
    EXPECT_EQ(Ec, kwelsp::errc::pipe_full) << Ec.message();
    EXPECT_EQ(F.queued(), 0);

    kwelsp::frame::write_whole_until(F.wr(), kwelsp::bytes_view(Small.data(), Small.size()),
                                     Clock::time_point::min(), Ec);
    EXPECT_FALSE(Ec) << Ec.message();
    EXPECT_EQ(F.queued(), 100);

    ASSERT_EQ(::flock(Other, LOCK_UN), 0);
    kwelsp::frame::write_whole_until(F.wr(), kwelsp::bytes_view(Large.data(), Large.size()),
                                     Clock::time_point::min(), Ec);
    EXPECT_FALSE(Ec) << Ec.message();
    EXPECT_EQ(F.queued(), static_cast<int>(100 + Large.size()));
    // The writes gave the lock back.
    EXPECT_EQ(::flock(Other, LOCK_EX | LOCK_NB), 0);
    ::close(Other);
}

// A descriptor inherited across fork shares its open file description, and
// so its flock, with the parent: the lock must still keep a large frame of
// the parent out while the child writes one through the same descriptor.
TEST_F(FrameTest, TheLockHoldsBetweenProcessesSharingADescriptor) {
    Fifo F(Dir, "shared");
    int Held[2];
    int Release[2];
    ASSERT_EQ(::pipe(Held), 0);
    ASSERT_EQ(::pipe(Release), 0);
    const pid_t Child = kwelsp_test::StartChild([&] {
        // The lock as the child's own whole-frame write would hold it.
        kwelsp::detail::frame_lock Lock;
        std::error_code ChildEc;
        if (!Lock.acquire(F.wr(), true, Clock::now() + kPromptly, ChildEc))
            return 1;
        char Byte = 'h';
        if (::write(Held[1], &Byte, 1) != 1 || ::read(Release[0], &Byte, 1) != 1)
            return 1;
        return 0;
    });
    char Byte;
    ASSERT_EQ(::read(Held[0], &Byte, 1), 1);

    const std::string Large = Wire(1, 10000);
    std::error_code Ec;
    kwelsp::frame::write_whole_until(F.wr(), kwelsp::bytes_view(Large.data(), Large.size()),
                                     Clock::now() + 100ms, Ec);
    EXPECT_EQ(Ec, kwelsp::errc::timed_out) << Ec.message();
    EXPECT_EQ(F.queued(), 0) << "written while the child held the lock";

    ASSERT_EQ(::write(Release[1], "r", 1), 1);
    EXPECT_EQ(kwelsp_test::WaitChild(Child), 0);
    kwelsp::frame::write_whole_until(F.wr(), kwelsp::bytes_view(Large.data(), Large.size()),
                                     Clock::now() + kPromptly, Ec);
    EXPECT_FALSE(Ec) << Ec.message();
    EXPECT_EQ(F.queued(), static_cast<int>(Large.size()));
    for (const int Fd : {Held[0], Held[1], Release[0], Release[1]})
        ::close(Fd);
}

// ---------------------------------------------------------------------------
// FrameCutter

// A stream of frames fed to a cutter in reads that end at the offsets given;
// after each read every whole frame is cut out. Frames up to the first one
// that breaks the stream come out whole and in order, and nothing after it.
TEST_F(FrameTest, CutterHandsOutWholeFrames) {
    struct Row {
        const char *What;
        std::vector<int32_t> Lengths;  // DataLength of frame 0, 1, ...
        std::vector<std::size_t> Ends; // where reads end, ascending
        std::size_t ReadBytes;
        int32_t BreakingLength; // 0: the stream stays whole
    };
    std::vector<int32_t> Many;
    for (int I = 0; I < 150; ++I)
        Many.push_back(I * 37 % 300);
    const std::vector<Row> Rows = {
        {"split in the header", {100}, {10}, kwelsp::FrameCutter::default_read_bytes, 0},
        {"split right after the header", {100}, {32}, kwelsp::FrameCutter::default_read_bytes, 0},
        {"split in the payload", {100}, {82}, kwelsp::FrameCutter::default_read_bytes, 0},
        {"the largest frame in five pieces",
         {16384},
         {1, 31, 32, 8000, 16415},
         kwelsp::FrameCutter::default_read_bytes,
         0},
        {"many frames in one read", Many, {}, kwelsp::FrameCutter::default_read_bytes, 0},
        {"reads shorter than two frames", std::vector<int32_t>(20, 10000), {}, kwelsp::frame::max_frame, 0},
        {"no payload for zero and negative lengths",
         {0, -1, INT32_MIN, 5, 0},
         {33, 40},
         kwelsp::FrameCutter::default_read_bytes,
         0},
        {"16385 breaks the stream", {7, 16385, 7}, {}, kwelsp::FrameCutter::default_read_bytes, 16385},
        {"INT32_MAX breaks the stream",
         {7, 7, INT32_MAX, 7},
         {},
         kwelsp::FrameCutter::default_read_bytes,
         INT32_MAX},
    };
    int N = 0;
    for (const Row &R : Rows) {
        SCOPED_TRACE(R.What);
        std::string Stream;
        std::size_t Whole = 0; // frames before the one that breaks
        for (std::size_t I = 0; I < R.Lengths.size(); ++I) {
            if (kwelsp::frame::breaks_stream(R.Lengths[I])) {
                // Its header and some bytes where a payload would be.
                Stream += HeaderWire(static_cast<int32_t>(I), R.Lengths[I]) + std::string(64, 'z');
                Whole = I;
                break;
            }
            Stream += Wire(static_cast<int32_t>(I), R.Lengths[I]);
        }
        if (!R.BreakingLength)
            Whole = R.Lengths.size();
        std::vector<std::size_t> Ends = R.Ends;
        Ends.push_back(Stream.size());

        Fifo F(Dir, "cut" + std::to_string(N++));
        kwelsp::FrameCutter Cutter(R.ReadBytes);
        std::vector<kwelsp::Message> Got;
        std::error_code Ec;
        auto CutAll = [&] {
            while (std::optional<kwelsp::FrameView> V = Cutter.cut(Ec)) {
                kwelsp::Message M;
                M.header = V->header;
                M.payload.assign(V->payload.as_chars());
                Got.push_back(M);
            }
        };
        std::size_t Sent = 0;
        for (const std::size_t End : Ends) {
            while (Sent < End) {
                // No more than the pipe holds, then read it all.
                const std::size_t Chunk = std::min<std::size_t>(End - Sent, 65536);
                WriteAll(F.wr(), Stream.substr(Sent, Chunk));
                Sent += Chunk;
                while (F.queued() > 0) {
                    ASSERT_GT(Cutter.fill(F.rd(), Ec), 0) << Ec.message();
                    CutAll();
                }
            }
        }
        EXPECT_EQ(F.queued(), 0);
        ASSERT_EQ(Got.size(), Whole);
        for (std::size_t I = 0; I < Got.size(); ++I) {
            const int32_t Length = R.Lengths[I];
            EXPECT_EQ(Got[I].header.LocalSequenceNumber, static_cast<int32_t>(I));
            EXPECT_EQ(Got[I].header.DataLength, Length);
            EXPECT_TRUE(Got[I].payload == PayloadOf(static_cast<int32_t>(I), Length)) << "frame " << I;
        }
        EXPECT_EQ(Cutter.broken(), R.BreakingLength != 0);
        EXPECT_EQ(Cutter.broken_length(), R.BreakingLength);
        EXPECT_FALSE(Cutter.has_frame());
        if (R.BreakingLength) {
            EXPECT_EQ(Ec, kwelsp::errc::broken_stream);
            EXPECT_FALSE(Cutter.cut(Ec).has_value()) << "a frame after the break";
            EXPECT_EQ(Ec, kwelsp::errc::broken_stream);
        } else {
            EXPECT_FALSE(Ec) << Ec.message();
            EXPECT_EQ(Cutter.buffered(), 0u);
        }
    }
}

// After a break, clear() forgets everything and frames come out again.
TEST_F(FrameTest, ClearRecoversABrokenCutter) {
    Fifo F(Dir, "clear");
    kwelsp::FrameCutter Cutter;
    WriteAll(F.wr(), HeaderWire(0, 16385) + Wire(1, 10));
    std::error_code Ec;
    ASSERT_GT(Cutter.fill(F.rd(), Ec), 0);
    EXPECT_FALSE(Cutter.cut(Ec).has_value());
    EXPECT_EQ(Ec, kwelsp::errc::broken_stream);
    EXPECT_TRUE(Cutter.broken());
    EXPECT_EQ(Cutter.broken_length(), 16385);

    Cutter.clear();
    EXPECT_FALSE(Cutter.broken());
    EXPECT_EQ(Cutter.broken_length(), 0);
    EXPECT_EQ(Cutter.buffered(), 0u);
    WriteAll(F.wr(), Wire(2, 20));
    ASSERT_GT(Cutter.fill(F.rd(), Ec), 0);
    Ec.clear();
    const std::optional<kwelsp::FrameView> V = Cutter.cut(Ec);
    ASSERT_TRUE(V.has_value()) << Ec.message();
    EXPECT_EQ(V->header.LocalSequenceNumber, 2);
    EXPECT_TRUE(std::string(V->payload.as_chars()) == PayloadOf(2, 20));
    EXPECT_FALSE(Cutter.has_frame());
}

// A moved-from cutter or Reader is empty and every call on it is safe.
TEST_F(FrameTest, MovedFromCutterAndReaderAreEmpty) {
    Fifo F(Dir, "moved");
    const std::string Two = Wire(0, 50) + Wire(1, 60);
    const std::string Half = Wire(2, 5000).substr(0, 100);
    WriteAll(F.wr(), Two + Half);

    kwelsp::FrameCutter A;
    std::error_code Ec;
    ASSERT_GT(A.fill(F.rd(), Ec), 0);
    ASSERT_TRUE(A.cut(Ec).has_value());
    kwelsp::FrameCutter B(std::move(A));
    kwelsp::FrameCutter C;
    C = std::move(B);
    for (kwelsp::FrameCutter *Empty : {&A, &B}) {
        EXPECT_FALSE(Empty->has_frame());
        EXPECT_EQ(Empty->buffered(), 0u);
        EXPECT_FALSE(Empty->broken());
        Ec.clear();
        EXPECT_FALSE(Empty->cut(Ec).has_value());
        EXPECT_FALSE(Ec) << Ec.message();
        EXPECT_EQ(Empty->fill(F.rd(), Ec), -1);
        EXPECT_EQ(Ec, kwelsp::errc::closed);
        Empty->clear();
        EXPECT_EQ(Empty->buffered(), 0u);
    }
    EXPECT_EQ(F.queued(), 0) << "an empty cutter read";
    EXPECT_TRUE(C.has_frame());
    Ec.clear();
    const std::optional<kwelsp::FrameView> V = C.cut(Ec);
    ASSERT_TRUE(V.has_value());
    EXPECT_EQ(V->header.LocalSequenceNumber, 1);
    EXPECT_EQ(C.buffered(), Half.size());

    // A Reader holding a whole frame and the start of another.
    WriteAll(F.wr(), Two + Half);
    kwelsp::Reader R(F.rd());
    ASSERT_TRUE(R.try_receive_view(Ec).has_value());
    kwelsp::Reader S(std::move(R));
    kwelsp::Reader T(-1);
    T = std::move(S);
    for (kwelsp::Reader *Empty : {&R, &S}) {
        EXPECT_EQ(Empty->native_handle(), -1);
        EXPECT_FALSE(Empty->has_frame());
        EXPECT_EQ(Empty->buffered(), 0u);
        EXPECT_FALSE(Empty->broken());
        EXPECT_FALSE(Empty->try_receive_view(Ec).has_value());
        EXPECT_TRUE(Ec);
        EXPECT_FALSE(Empty->receive_view_for(10ms, Ec).has_value());
        EXPECT_TRUE(Ec);
        EXPECT_EQ(Empty->drain([](const kwelsp::FrameView &) {}, Ec), 0u);
        EXPECT_THROW((void)Empty->try_receive(), kwelsp::Error);
    }
    EXPECT_TRUE(T.has_frame());
    const std::optional<kwelsp::Message> M = T.try_receive(Ec);
    ASSERT_TRUE(M.has_value()) << Ec.message();
    EXPECT_EQ(M->header.LocalSequenceNumber, 1);
    EXPECT_EQ(T.buffered(), Half.size());
}

} // namespace

// A frame above PIPE_BUF raises a default-sized pipe, where the system
// allows it, so that the worst-case slot count does not make every large
// frame wait for a nearly empty pipe; small frames leave the pipe as it is.
TEST_F(FrameTest, ALargeFrameRaisesTheDefaultPipe) {
    Fifo Small(Dir, "small-frames");
    std::error_code Ec;
    const std::string Frame = Wire(1, 100);
    kwelsp::frame::write_whole_until(Small.wr(), kwelsp::bytes_view(Frame.data(), Frame.size()),
                                     Clock::time_point::min(), Ec);
    ASSERT_FALSE(Ec) << Ec.message();
    EXPECT_EQ(::fcntl(Small.wr(), F_GETPIPE_SZ), 65536);

    Fifo Large(Dir, "large-frames");
    const std::string Big = Wire(2, 10000);
    kwelsp::frame::write_whole_until(Large.wr(), kwelsp::bytes_view(Big.data(), Big.size()),
                                     Clock::time_point::min(), Ec);
    ASSERT_FALSE(Ec) << Ec.message();
    EXPECT_EQ(::fcntl(Large.wr(), F_GETPIPE_SZ), kwelsp::frame::large_frame_pipe_bytes);
    EXPECT_EQ(Large.queued(), static_cast<int>(Big.size()));
}
