// test_stream.cpp - the batched Writer and Reader on real FIFOs: every frame
// size through them and through the C operations on the other side, many
// writer processes into one Reader, frames split across reads, hostile
// lengths, the batching itself, and a full pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "kwelsp.hpp"
#include "kwelsptransport.h"
#include "kwelsp_test_util.h"

namespace {

using namespace std::chrono_literals;
using kwelsp_test::StartChild;
using kwelsp_test::TempDir;
using kwelsp_test::WaitChild;

// Every payload size from 0 to 16384, shuffled the same way in every process.
std::vector<int32_t> ShuffledSizes() {
    std::vector<int32_t> Sizes(LSP_MAX_PAYLOAD + 1);
    std::iota(Sizes.begin(), Sizes.end(), 0);
    std::mt19937 Random(12);
    std::shuffle(Sizes.begin(), Sizes.end(), Random);
    return Sizes;
}

unsigned char PayloadByte(int32_t Seq, std::size_t I) {
    return static_cast<unsigned char>(static_cast<uint32_t>(Seq) * 131u + I * 7u + 1u);
}

LSP_HEADER_PACKET MakeHeader(int32_t Seq, int32_t Length) {
    LSP_HEADER_PACKET H;
    std::memset(&H, 0, sizeof H);
    H.SrcHandle = 100 + Seq;
    H.LocalSequenceNumber = Seq;
    H.RemoteSequenceNumber = -Seq;
    H.opCode = 0x80000000u | static_cast<uint32_t>(Seq);
    H.ReturnCode = 7;
    H.DataLength = Length;
    return H;
}

std::vector<unsigned char> MakePayload(int32_t Seq, int32_t Length) {
    std::vector<unsigned char> P(static_cast<std::size_t>(Length));
    for (std::size_t I = 0; I < P.size(); ++I)
        P[I] = PayloadByte(Seq, I);
    return P;
}

// "" when header and payload are those of frame Seq with Length bytes,
// otherwise what differs.
std::string CheckFrame(LSP_HEADER_PACKET H, const unsigned char *Data, std::size_t Size, int32_t Seq,
                       int32_t Length) {
    // Senders put the descriptor they write to into DestHandle.
    H.DestHandle = 0;
    const LSP_HEADER_PACKET Want = MakeHeader(Seq, Length);
    if (std::memcmp(&H, &Want, sizeof H) != 0)
        return "header of frame " + std::to_string(Seq) + " differs (LSN " +
               std::to_string(H.LocalSequenceNumber) + ", DataLength " + std::to_string(H.DataLength) + ")";
    if (Size != static_cast<std::size_t>(Length))
        return "frame " + std::to_string(Seq) + " has " + std::to_string(Size) + " bytes, not " +
               std::to_string(Length);
    for (std::size_t I = 0; I < Size; ++I)
        if (Data[I] != PayloadByte(Seq, I))
            return "frame " + std::to_string(Seq) + " byte " + std::to_string(I) + " differs";
    return {};
}

// Sends one frame with SendLSPDataRaw, which does not wait between its
// attempts. A frame of at most PIPE_BUF bytes goes in all or nothing, so a
// full pipe is simply tried again; a larger one could go in part, so it waits
// until the reader has emptied the pipe (bytes queued say little about the
// page slots free). Bounded by time.
bool SendWhole(LSP_HEADER_PACKET &H, const std::vector<unsigned char> &P) {
    const auto Deadline = std::chrono::steady_clock::now() + 20s;
    const void *Payload = P.empty() ? nullptr : P.data();
    while (std::chrono::steady_clock::now() < Deadline) {
        if (sizeof H + P.size() > PIPE_BUF) {
            int Queued = 0;
            if (::ioctl(H.DestHandle, FIONREAD, &Queued) != 0)
                return false;
            if (Queued > 0) {
                ::usleep(20);
                continue;
            }
        }
        const int32_t Rc = SendLSPDataRaw(&H, Payload, "test");
        if (Rc == 0)
            return true;
        if (Rc != LSP_ERROR_SEND_RETRIES || sizeof H + P.size() > PIPE_BUF)
            return false;
        ::usleep(20);
    }
    return false;
}

int PipeQueued(int Fd) {
    int Queued = -1;
    ::ioctl(Fd, FIONREAD, &Queued);
    return Queued;
}

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        Path_ = Dir_.fifo("stream");
        Handle_ = OpenLSPTransport(Path_.c_str());
        ASSERT_GE(Handle_, 0);
    }
    void TearDown() override {
        if (Handle_ >= 0)
            CloseLSPTransport(Handle_);
    }
    // Writes raw bytes to the pipe, as a sender would.
    void Put(const void *Data, std::size_t Size) {
        ASSERT_EQ(::write(Handle_, Data, Size), static_cast<ssize_t>(Size));
    }

    TempDir Dir_;
    std::string Path_;
    int32_t Handle_ = -1;
};

// ---------------------------------------------------------------------------
// Every size, with the C operations on either side

enum class Side { Stream, C };

struct EverySizeCase {
    const char *Name;
    Side Sender;
    Side Receiver;
};

// Shown in test listings in place of the raw bytes of the case.
void PrintTo(const EverySizeCase &C, std::ostream *Os) {
    *Os << C.Name;
}

class EverySize : public StreamTest, public ::testing::WithParamInterface<EverySizeCase> {};

// Sends every size in the shuffled order from a child; 0 on success.
int SendEverySize(int32_t Handle, Side How) {
    const std::vector<int32_t> Sizes = ShuffledSizes();
    kwelsp::Writer W(Handle, 20s);
    for (std::size_t Seq = 0; Seq < Sizes.size(); ++Seq) {
        const int32_t S = static_cast<int32_t>(Seq);
        LSP_HEADER_PACKET H = MakeHeader(S, Sizes[Seq]);
        const std::vector<unsigned char> P = MakePayload(S, Sizes[Seq]);
        if (How == Side::Stream) {
            std::error_code Ec;
            W.write(H, P.data(), P.size(), Ec);
            if (Ec)
                return 10;
        } else {
            // SendLSPDataRaw writes to DestHandle and sends the field too.
            H.DestHandle = Handle;
            if (!SendWhole(H, P))
                return 12;
        }
    }
    std::error_code Ec;
    W.flush(Ec);
    return Ec ? 13 : 0;
}

TEST_P(EverySize, ArriveWholeAndInOrder) {
    const EverySizeCase &C = GetParam();
    const std::vector<int32_t> Sizes = ShuffledSizes();
    const int32_t Handle = Handle_;
    const pid_t Child = StartChild([&] { return SendEverySize(Handle, C.Sender); });
    ASSERT_GT(Child, 0);

    kwelsp::Reader R(Handle_);
    std::vector<unsigned char> Buffer(LSP_MAX_PAYLOAD);
    std::string Failure;
    std::size_t Seq = 0;
    while (Seq < Sizes.size() && Failure.empty()) {
        const int32_t S = static_cast<int32_t>(Seq);
        if (C.Receiver == Side::Stream) {
            std::error_code Ec;
            const std::optional<kwelsp::FrameView> F = R.receive_view_for(20s, Ec);
            if (Ec || !F) {
                Failure = "no frame " + std::to_string(Seq) + ": " + Ec.message();
                break;
            }
            Failure = CheckFrame(F->header, F->payload.data(), F->payload.size(), S, Sizes[Seq]);
        } else {
            // ReceiveLSPDataAsyncRaw gives up on a payload whose rest is
            // late (it tries again without pausing), whoever wrote it: a
            // frame above PIPE_BUF can reach the pipe in parts. Wait for the
            // whole frame first.
            const auto Deadline = std::chrono::steady_clock::now() + 20s;
            while (PipeQueued(Handle_) < LSP_HEADER_SIZE + Sizes[Seq] &&
                   std::chrono::steady_clock::now() < Deadline)
                ::usleep(20);
            if (PipeQueued(Handle_) < LSP_HEADER_SIZE + Sizes[Seq]) {
                Failure = "no frame " + std::to_string(Seq);
                break;
            }
            LSP_HEADER_PACKET H;
            const int32_t Rc = ReceiveLSPDataAsyncRaw(Handle_, &H, Buffer.data(), "test");
            const int32_t Want = Sizes[Seq] > 0 ? Sizes[Seq] : LSP_HEADER_SIZE;
            if (Rc != Want)
                Failure = "receive of frame " + std::to_string(Seq) + " returned " + std::to_string(Rc);
            else
                Failure = CheckFrame(H, Buffer.data(), static_cast<std::size_t>(Sizes[Seq]), S, Sizes[Seq]);
        }
        ++Seq;
    }
    EXPECT_EQ(Failure, "");
    EXPECT_EQ(WaitChild(Child), 0);
    // Nothing more than was sent.
    EXPECT_EQ(PipeQueued(Handle_), 0);
    EXPECT_EQ(R.buffered(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Stream, EverySize,
                         ::testing::Values(EverySizeCase{"WriterToReader", Side::Stream, Side::Stream},
                                           EverySizeCase{"CSendToReader", Side::C, Side::Stream},
                                           EverySizeCase{"WriterToCReceive", Side::Stream, Side::C}),
                         [](const ::testing::TestParamInfo<EverySizeCase> &I) {
                             return std::string(I.param.Name);
                         });

// ---------------------------------------------------------------------------
// Eight writer processes, one Reader

// A checksum of the payload, carried in the header, so that a payload mixed
// with another writer's bytes shows even where the lengths still agree.
uint32_t Checksum(const unsigned char *Data, std::size_t Size) {
    uint32_t H = 2166136261u;
    for (std::size_t I = 0; I < Size; ++I)
        H = (H ^ Data[I]) * 16777619u;
    return H;
}

constexpr int kWriters = 8;
constexpr int32_t kFramesPerWriter = 4000;

// Sizes up to what one batch holds: a frame larger than PIPE_BUF may be cut
// into by another writer, as with SendLSPDataRaw.
int32_t WriterFrameSize(int Writer, int32_t Seq) {
    return static_cast<int32_t>(
        (static_cast<uint32_t>(Writer) * 7919u + static_cast<uint32_t>(Seq) * 104729u) %
        (PIPE_BUF - LSP_HEADER_SIZE + 1));
}

unsigned char WriterByte(int Writer, int32_t Seq, std::size_t I) {
    return static_cast<unsigned char>(static_cast<uint32_t>(Writer) * 37u + static_cast<uint32_t>(Seq) * 11u +
                                      I);
}

int RunWriter(const std::string &Path, int Writer) {
    // Each writer opens the FIFO on its own, as a separate program would.
    const int Fd = ::open(Path.c_str(), O_WRONLY | O_NONBLOCK);
    if (Fd < 0)
        return 20;
    int Rc = 0;
    {
        kwelsp::Writer W(Fd, 20s);
        std::vector<unsigned char> P(PIPE_BUF);
        for (int32_t Seq = 0; Seq < kFramesPerWriter && Rc == 0; ++Seq) {
            const int32_t Size = WriterFrameSize(Writer, Seq);
            for (int32_t I = 0; I < Size; ++I)
                P[static_cast<std::size_t>(I)] = WriterByte(Writer, Seq, static_cast<std::size_t>(I));
            LSP_HEADER_PACKET H = MakeHeader(Seq, Size);
            H.SrcHandle = Writer;
            H.opCode = Checksum(P.data(), static_cast<std::size_t>(Size));
            std::error_code Ec;
            W.write(H, P.data(), static_cast<std::size_t>(Size), Ec);
            if (Ec)
                Rc = 21;
        }
        std::error_code Ec;
        W.flush(Ec);
        if (Ec && Rc == 0)
            Rc = 22;
    }
    ::close(Fd);
    return Rc;
}

TEST_F(StreamTest, EightWritersIntoOneReaderLoseMixAndRepeatNothing) {
    std::vector<pid_t> Children;
    for (int Writer = 0; Writer < kWriters; ++Writer) {
        const std::string Path = Path_;
        const pid_t Pid = StartChild([Path, Writer] { return RunWriter(Path, Writer); });
        ASSERT_GT(Pid, 0);
        Children.push_back(Pid);
    }

    kwelsp::Reader R(Handle_);
    std::vector<int32_t> Next(kWriters, 0); // the sequence number due from each writer
    long Total = 0;
    std::string Failure;
    const auto Check = [&](const kwelsp::FrameView &F) {
        if (!Failure.empty())
            return;
        const int Writer = F.header.SrcHandle;
        const int32_t Seq = F.header.LocalSequenceNumber;
        if (Writer < 0 || Writer >= kWriters) {
            Failure = "frame from unknown writer " + std::to_string(Writer);
            return;
        }
        if (Seq != Next[static_cast<std::size_t>(Writer)]) {
            Failure = "writer " + std::to_string(Writer) + ": frame " + std::to_string(Seq) + " where " +
                      std::to_string(Next[static_cast<std::size_t>(Writer)]) + " was due";
            return;
        }
        const int32_t Size = WriterFrameSize(Writer, Seq);
        if (F.header.DataLength != Size || F.payload.size() != static_cast<std::size_t>(Size) ||
            F.header.opCode != Checksum(F.payload.data(), F.payload.size())) {
            Failure = "writer " + std::to_string(Writer) + ": frame " + std::to_string(Seq) + " corrupted";
            return;
        }
        for (std::size_t I = 0; I < F.payload.size(); ++I)
            if (F.payload.data()[I] != WriterByte(Writer, Seq, I)) {
                Failure = "writer " + std::to_string(Writer) + ": frame " + std::to_string(Seq) + " byte " +
                          std::to_string(I) + " differs";
                return;
            }
        ++Next[static_cast<std::size_t>(Writer)];
        ++Total;
    };
    const long Expected = static_cast<long>(kWriters) * kFramesPerWriter;
    while (Total < Expected && Failure.empty())
        if (R.receive_batch_for(20s, Check) == 0)
            Failure = "no frame for 20 s after " + std::to_string(Total);
    EXPECT_EQ(Failure, "");
    EXPECT_EQ(Total, Expected);
    for (pid_t Pid : Children)
        EXPECT_EQ(WaitChild(Pid), 0);
    // Nothing duplicated or left over after the last frame.
    EXPECT_FALSE(R.try_receive_view().has_value());
    EXPECT_EQ(R.buffered(), 0u);
}

// ---------------------------------------------------------------------------
// Frames split across reads

TEST_F(StreamTest, FrameCutByTheEndOfAReadWaitsForItsRest) {
    const int32_t Length = 1000;
    const LSP_HEADER_PACKET H = MakeHeader(5, Length);
    const std::vector<unsigned char> P = MakePayload(5, Length);
    std::string Wire(reinterpret_cast<const char *>(&H), sizeof H);
    Wire.append(reinterpret_cast<const char *>(P.data()), P.size());
    // Cuts inside the header, right after it, inside the payload, one short.
    for (std::size_t Cut : {std::size_t{1}, std::size_t{20}, std::size_t{32}, std::size_t{33},
                            std::size_t{500}, Wire.size() - 1}) {
        SCOPED_TRACE("cut after " + std::to_string(Cut));
        kwelsp::Reader R(Handle_);
        Put(Wire.data(), Cut);
        EXPECT_FALSE(R.try_receive_view().has_value());
        EXPECT_EQ(R.buffered(), Cut);
        EXPECT_FALSE(R.receive_view_for(10ms).has_value());
        Put(Wire.data() + Cut, Wire.size() - Cut);
        const std::optional<kwelsp::FrameView> F = R.try_receive_view();
        ASSERT_TRUE(F.has_value());
        EXPECT_EQ(CheckFrame(F->header, F->payload.data(), F->payload.size(), 5, Length), "");
        EXPECT_EQ(R.buffered(), 0u);
    }
}

TEST_F(StreamTest, LargeFramesCutAtEveryReadKeepTheirBytes) {
    // Three 16 KiB frames per read at most: some frame is always cut by the
    // end of a 64 KiB read, and its start is moved to the front of the buffer.
    const int32_t Handle = Handle_;
    constexpr int32_t kFrames = 40;
    const pid_t Child = StartChild([Handle] {
        kwelsp::Writer W(Handle, 20s);
        for (int32_t Seq = 0; Seq < kFrames; ++Seq) {
            const std::vector<unsigned char> P = MakePayload(Seq, LSP_MAX_PAYLOAD - Seq);
            std::error_code Ec;
            W.write(MakeHeader(Seq, LSP_MAX_PAYLOAD - Seq), P.data(), P.size(), Ec);
            if (Ec)
                return 1;
        }
        return 0;
    });
    kwelsp::Reader R(Handle_);
    for (int32_t Seq = 0; Seq < kFrames; ++Seq) {
        const std::optional<kwelsp::FrameView> F = R.receive_view_for(20s);
        ASSERT_TRUE(F.has_value()) << "frame " << Seq;
        ASSERT_EQ(CheckFrame(F->header, F->payload.data(), F->payload.size(), Seq, LSP_MAX_PAYLOAD - Seq),
                  "");
    }
    EXPECT_EQ(WaitChild(Child), 0);
}

// ---------------------------------------------------------------------------
// Lengths

TEST_F(StreamTest, LengthAboveTheLargestPayloadBreaksTheStream) {
    for (int32_t Hostile : {LSP_MAX_PAYLOAD + 1, 1 << 20, INT32_MAX}) {
        SCOPED_TRACE(Hostile);
        kwelsp::Reader R(Handle_);
        const LSP_HEADER_PACKET Good = MakeHeader(1, 0);
        const LSP_HEADER_PACKET Bad = MakeHeader(2, Hostile);
        Put(&Good, sizeof Good);
        Put(&Bad, sizeof Bad);
        Put(&Good, sizeof Good);
        // The frame before it still comes out.
        const std::optional<kwelsp::FrameView> First = R.try_receive_view();
        ASSERT_TRUE(First.has_value());
        EXPECT_EQ(First->header.LocalSequenceNumber, 1);
        std::error_code Ec;
        EXPECT_FALSE(R.try_receive_view(Ec).has_value());
        EXPECT_EQ(Ec, kwelsp::errc::broken_stream);
        EXPECT_TRUE(R.broken());
        // And it stays broken: the frame after it cannot be trusted.
        try {
            (void)R.receive_view_for(10ms);
            ADD_FAILURE() << "no exception";
        } catch (const kwelsp::Error &E) {
            EXPECT_EQ(E.code(), kwelsp::errc::broken_stream);
            EXPECT_EQ(E.code(), std::errc::bad_message);
        }
        EXPECT_EQ(R.try_receive_batch([](const kwelsp::FrameView &) {}, Ec), 0u);
        EXPECT_EQ(Ec, kwelsp::errc::broken_stream);
        // Empty the pipe for the next case.
        char Sink[256];
        while (::read(Handle_, Sink, sizeof Sink) > 0) {
        }
    }
}

TEST_F(StreamTest, LengthZeroOrBelowCarriesNoPayloadAsTheCReceiveReadsIt) {
    // SendLSPDataRaw with a null payload writes the header alone whatever
    // DataLength says; ReceiveLSPDataAsyncRaw reads DataLength <= 0 as no
    // payload. The Reader agrees, so the frames after it stay in step.
    kwelsp::Reader R(Handle_);
    for (int32_t Length : {0, -1, INT32_MIN}) {
        LSP_HEADER_PACKET H = MakeHeader(3, Length);
        H.DestHandle = Handle_;
        ASSERT_EQ(SendLSPDataRaw(&H, nullptr, "test"), 0);
    }
    LSP_HEADER_PACKET After = MakeHeader(4, 3);
    After.DestHandle = Handle_;
    const unsigned char Three[3] = {1, 2, 3};
    ASSERT_EQ(SendLSPDataRaw(&After, Three, "test"), 0);

    std::vector<int32_t> Lengths;
    std::size_t Bytes = 0;
    EXPECT_EQ(R.try_receive_batch([&](const kwelsp::FrameView &F) {
        Lengths.push_back(F.header.DataLength);
        Bytes += F.payload.size();
    }),
              4u);
    EXPECT_EQ(Lengths, (std::vector<int32_t>{0, -1, INT32_MIN, 3}));
    EXPECT_EQ(Bytes, 3u);
}

// ---------------------------------------------------------------------------
// The Writer's batches

TEST_F(StreamTest, WriterSendsABatchWhenTheNextFrameWouldNotFit) {
    const std::vector<unsigned char> P = MakePayload(0, 1000); // 1032-byte frames
    {
        kwelsp::Writer W(Handle_);
        for (int I = 0; I < 3; ++I)
            W.write(MakeHeader(I, 1000), P.data(), P.size());
        EXPECT_EQ(W.buffered(), 3u * 1032);
        EXPECT_EQ(PipeQueued(Handle_), 0);
        W.write(MakeHeader(3, 1000), P.data(), P.size()); // 4 * 1032 > 4096
        EXPECT_EQ(PipeQueued(Handle_), 3 * 1032);
        EXPECT_EQ(W.buffered(), 1032u);
        W.flush();
        EXPECT_EQ(PipeQueued(Handle_), 4 * 1032);
        EXPECT_EQ(W.buffered(), 0u);
        // A frame above PIPE_BUF goes into the large batch, after what the
        // small one held has gone out.
        W.write(MakeHeader(4, 0));
        const std::vector<unsigned char> Big = MakePayload(5, 5000);
        W.write(MakeHeader(5, 5000), Big.data(), Big.size());
        EXPECT_EQ(W.buffered(), 5032u);
        EXPECT_EQ(PipeQueued(Handle_), 4 * 1032 + 32);
        // A small frame sends the large batch first, so the order holds.
        W.write(MakeHeader(6, 0));
        EXPECT_EQ(W.buffered(), 32u);
        EXPECT_EQ(PipeQueued(Handle_), 4 * 1032 + 32 + 5032);
        W.flush();
        // Frame 5's batch raised the pipe: the large batch now holds four of
        // the largest frames; a fifth sends them first, and the destructor
        // sends the rest.
        ASSERT_EQ(::fcntl(Handle_, F_GETPIPE_SZ), kwelsp::frame::large_frame_pipe_bytes);
        EXPECT_EQ(W.large_batch_limit(), kwelsp::Writer::raised_large_batch_bytes);
        const std::vector<unsigned char> Largest = MakePayload(7, LSP_MAX_PAYLOAD);
        for (int32_t I = 7; I < 11; ++I)
            W.write(MakeHeader(I, LSP_MAX_PAYLOAD), Largest.data(), Largest.size());
        EXPECT_EQ(W.buffered(), 4u * LSP_MAX_FRAME);
        EXPECT_EQ(PipeQueued(Handle_), 4 * 1032 + 32 + 5032 + 32);
        W.write(MakeHeader(11, LSP_MAX_PAYLOAD), Largest.data(), Largest.size());
        EXPECT_EQ(W.buffered(), static_cast<std::size_t>(LSP_MAX_FRAME));
        EXPECT_EQ(PipeQueued(Handle_), 4 * 1032 + 32 + 5032 + 32 + 4 * LSP_MAX_FRAME);
    }
    EXPECT_EQ(PipeQueued(Handle_), 4 * 1032 + 32 + 5032 + 32 + 5 * LSP_MAX_FRAME);
    kwelsp::Reader R(Handle_);
    int32_t Seq = 0;
    R.drain([&](const kwelsp::FrameView &F) {
        EXPECT_EQ(F.header.LocalSequenceNumber, Seq);
        ++Seq;
    });
    EXPECT_EQ(Seq, 12);
}

// A Writer whose large batch has not yet gone out does not know the pipe's
// capacity: its first batch holds three of the largest frames, which fit a
// pipe of the default 64 KiB, and only later ones four.
TEST_F(StreamTest, TheFirstLargeBatchHoldsWhatAPipeOfTheDefaultSizeTakes) {
    ASSERT_EQ(::fcntl(Handle_, F_SETPIPE_SZ, 65536), 65536);
    const std::vector<unsigned char> Largest = MakePayload(1, LSP_MAX_PAYLOAD);
    kwelsp::Writer W(Handle_);
    EXPECT_EQ(W.large_batch_limit(), kwelsp::Writer::large_batch_bytes);
    for (int32_t I = 0; I < 4; ++I)
        W.write(MakeHeader(I, LSP_MAX_PAYLOAD), Largest.data(), Largest.size());
    EXPECT_EQ(PipeQueued(Handle_), 3 * LSP_MAX_FRAME);
    EXPECT_EQ(W.buffered(), static_cast<std::size_t>(LSP_MAX_FRAME));
    kwelsp::Reader R(Handle_);
    int32_t Seq = 0;
    R.drain([&](const kwelsp::FrameView &F) {
        EXPECT_EQ(F.header.LocalSequenceNumber, Seq);
        ++Seq;
    });
    EXPECT_EQ(Seq, 3);
    W.flush();
    R.drain([&](const kwelsp::FrameView &F) {
        EXPECT_EQ(F.header.LocalSequenceNumber, Seq);
        ++Seq;
    });
    EXPECT_EQ(Seq, 4);
}

TEST_F(StreamTest, WriterTakesLengthAndDestinationAsASendDoesAndRefusesTooMuch) {
    kwelsp::Writer W(Handle_);
    // The header's own DataLength and DestHandle are replaced, as
    // Peer::send replaces them.
    W.write(MakeHeader(1, 999), std::string("\x09\x08"));
    std::error_code Ec;
    const std::vector<unsigned char> TooMuch(LSP_MAX_PAYLOAD + 1);
    W.write(MakeHeader(2, 0), TooMuch, Ec);
    EXPECT_EQ(Ec, kwelsp::errc::payload_too_large);
    EXPECT_THROW(W.write(MakeHeader(2, 0), TooMuch), kwelsp::Error);
    EXPECT_EQ(W.buffered(), 34u);
    W.flush();
    kwelsp::Reader R(Handle_);
    const std::optional<kwelsp::FrameView> F = R.try_receive_view();
    ASSERT_TRUE(F.has_value());
    EXPECT_EQ(F->header.DataLength, 2);
    EXPECT_EQ(F->header.DestHandle, Handle_);
    EXPECT_EQ(F->payload.as_chars(), "\x09\x08");
    EXPECT_FALSE(R.try_receive_view().has_value());
}

TEST_F(StreamTest, FullPipeTimesOutAndKeepsTheBatch) {
    // Fill the pipe to the last byte.
    std::vector<char> Fill(4096, 'f');
    long Filled = 0;
    for (int I = 0; I < 1000; ++I) {
        const ssize_t N = ::write(Handle_, Fill.data(), Fill.size());
        if (N <= 0)
            break;
        Filled += N;
    }
    for (int I = 0; I < 10000; ++I) {
        if (::write(Handle_, Fill.data(), 1) != 1)
            break;
        ++Filled;
    }
    ASSERT_EQ(PipeQueued(Handle_), Filled);

    kwelsp::Writer W(Handle_, 30ms);
    EXPECT_EQ(W.timeout(), 30ms);
    W.write(MakeHeader(1, 0));
    std::error_code Ec;
    const auto T0 = std::chrono::steady_clock::now();
    W.flush(Ec);
    EXPECT_GE(std::chrono::steady_clock::now() - T0, 30ms);
    EXPECT_EQ(Ec, kwelsp::errc::timed_out);
    EXPECT_EQ(W.buffered(), 32u); // nothing dropped
    W.set_timeout(1ms);
    try {
        W.flush();
        ADD_FAILURE() << "no exception";
    } catch (const kwelsp::Error &E) {
        EXPECT_EQ(E.code(), kwelsp::errc::timed_out);
    }
    // A frame above PIPE_BUF waits the same way.
    const std::vector<unsigned char> Big = MakePayload(2, 5000);
    W.write(MakeHeader(2, 5000), Big.data(), Big.size(), Ec);
    EXPECT_EQ(Ec, kwelsp::errc::timed_out);

    // Once the pipe has room the batch goes out whole.
    std::vector<char> Sink(Filled);
    ASSERT_EQ(::read(Handle_, Sink.data(), Sink.size()), Filled);
    W.flush();
    kwelsp::Reader R(Handle_);
    const std::optional<kwelsp::FrameView> F = R.try_receive_view();
    ASSERT_TRUE(F.has_value());
    EXPECT_EQ(F->header.LocalSequenceNumber, 1);
}

TEST_F(StreamTest, LargeFrameIntoANearlyFullPipeIsResumedWhereItStopped) {
    // All but one page slot of the pipe taken: the pipe takes one page of
    // the frame, and the rest goes in as a reader makes room.
    const int Slots = ::fcntl(Handle_, F_GETPIPE_SZ) / PIPE_BUF;
    ASSERT_GT(Slots, 1);
    const std::vector<char> Page(PIPE_BUF, 'p');
    for (int I = 0; I + 1 < Slots; ++I)
        Put(Page.data(), Page.size());
    const long Filler = static_cast<long>(Slots - 1) * PIPE_BUF;

    const int32_t Handle = Handle_;
    const pid_t Child = StartChild([Handle, Filler] {
        ::usleep(50000); // let the writer find the pipe full first
        std::vector<char> Sink(static_cast<std::size_t>(Filler));
        long Got = 0;
        while (Got < Filler) {
            const ssize_t N = ::read(Handle, Sink.data() + Got, static_cast<std::size_t>(Filler - Got));
            if (N > 0)
                Got += N;
            else
                ::usleep(100);
        }
        kwelsp::Reader R(Handle);
        const std::optional<kwelsp::FrameView> F = R.receive_view_for(5s);
        if (!F)
            return 1;
        return CheckFrame(F->header, F->payload.data(), F->payload.size(), 9, LSP_MAX_PAYLOAD).empty() ? 0
                                                                                                       : 2;
    });
    kwelsp::Writer W(Handle_, 5s);
    const std::vector<unsigned char> P = MakePayload(9, LSP_MAX_PAYLOAD);
    std::error_code Ec;
    W.write(MakeHeader(9, LSP_MAX_PAYLOAD), P, Ec);
    EXPECT_FALSE(Ec) << Ec.message();
    W.flush(Ec); // the large batch goes out here
    EXPECT_FALSE(Ec) << Ec.message();
    EXPECT_EQ(WaitChild(Child), 0);
}

TEST_F(StreamTest, DestructorSwallowsAFailedFlush) {
    const int Fd = ::dup(Handle_);
    ASSERT_GE(Fd, 0);
    EXPECT_NO_THROW({
        kwelsp::Writer W(Fd);
        W.write(MakeHeader(1, 0));
        ::close(Fd); // the last write fails with EBADF
    });
    EXPECT_EQ(PipeQueued(Handle_), 0);
}

TEST_F(StreamTest, ReaderWaitsNoLongerThanItsTimeout) {
    kwelsp::Reader R(Handle_);
    const auto T0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(R.receive_view_for(20ms).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - T0, 20ms);
    EXPECT_EQ(R.receive_batch_for(5ms, [](const kwelsp::FrameView &) {}), 0u);
}

// ---------------------------------------------------------------------------
// On the binding's Peer and Transport

TEST_F(StreamTest, WriterOnAPeerIntoAReaderOnATransportAsMessages) {
    const std::string Name = Dir_.path("service");
    kwelsp::Transport In = kwelsp::Transport::publish(Name);
    kwelsp::Peer To(Name);
    kwelsp::Reader R(In);
    EXPECT_EQ(R.native_handle(), In.native_handle());
    {
        kwelsp::Writer W(To, 2s);
        EXPECT_EQ(W.native_handle(), To.native_handle());
        EXPECT_EQ(W.timeout(), 2s);
        for (int32_t Seq = 0; Seq < 60; ++Seq)
            W.write(MakeHeader(Seq, Seq * 7), MakePayload(Seq, Seq * 7));
    }
    for (int32_t Seq = 0; Seq < 60; ++Seq) {
        const std::optional<kwelsp::Message> M = Seq % 2 ? R.try_receive() : R.receive_for(1s);
        ASSERT_TRUE(M.has_value()) << Seq;
        EXPECT_EQ(M->header.DestHandle, To.native_handle());
        EXPECT_EQ(CheckFrame(M->header, reinterpret_cast<const unsigned char *>(M->payload.data()),
                             M->payload.size(), Seq, Seq * 7),
                  "");
    }
    std::error_code Ec;
    EXPECT_FALSE(R.try_receive(Ec).has_value());
    EXPECT_FALSE(Ec);
    EXPECT_FALSE(R.receive_for(5ms, Ec).has_value());
    EXPECT_FALSE(Ec);
}

// ---------------------------------------------------------------------------
// The frame lock of a Writer over a Peer, across fork

// A descriptor a Peer of this process opened, with no fork since, shares
// its open file with no other process: its flock alone keeps every other
// writer out, so its large frames take no record lock, and another
// process's record lock on the FIFO does not hold them off. A Peer opened
// before a fork (the child holds the same open file) takes the record lock
// again, in the parent too; so does a Writer on a descriptor the binding did
// not open. Small frames take no lock at all.
TEST_F(StreamTest, OnlyAPeerOpenedSinceTheLastForkSkipsTheRecordLock) {
    kwelsp::Peer Before(Path_);
    // Its own open of the FIFO, a record lock on it and no flock.
    kwelsp_test::RecordLockHolder Other(Path_, O_WRONLY | O_NONBLOCK);
    ASSERT_TRUE(Other.locked());
    kwelsp::Peer After(Path_);
    const int ByHand = ::open(Path_.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(ByHand, 0);

    struct Row {
        const char *What;
        kwelsp::Peer *Through; // null: a Writer on ByHand
        int32_t Length;
        bool Goes;
    };
    const Row Rows[] = {
        {"a Peer opened after the fork, large frame", &After, LSP_MAX_PAYLOAD, true},
        {"a Peer opened before the fork, large frame", &Before, LSP_MAX_PAYLOAD, false},
        {"a descriptor opened by hand, large frame", nullptr, LSP_MAX_PAYLOAD, false},
        {"a Peer opened before the fork, small frame", &Before, 100, true},
    };
    for (const Row &R : Rows) {
        SCOPED_TRACE(R.What);
        const std::vector<unsigned char> P = MakePayload(1, R.Length);
        const int32_t Expected = R.Goes ? LSP_HEADER_SIZE + R.Length : 0;
        {
            kwelsp::Writer W = R.Through ? kwelsp::Writer(*R.Through, 100ms) : kwelsp::Writer(ByHand, 100ms);
            std::error_code Ec;
            W.write(MakeHeader(1, R.Length), P, Ec);
            if (!Ec)
                W.flush(Ec);
            EXPECT_EQ(Ec, R.Goes ? std::error_code() : make_error_code(kwelsp::errc::timed_out))
                << Ec.message();
            EXPECT_EQ(PipeQueued(Handle_), Expected);
            W.set_timeout(0ms); // its last flush only looks
        }
        std::vector<unsigned char> Scrap(65536);
        while (::read(Handle_, Scrap.data(), Scrap.size()) > 0) {
        }
        if (R.Through == nullptr)
            continue;
        // The Peer's own send of the frame, without waiting, the same way.
        std::error_code Ec;
        R.Through->send(MakeHeader(2, R.Length), P, Ec);
        EXPECT_EQ(Ec, R.Goes ? std::error_code() : make_error_code(kwelsp::errc::pipe_full)) << Ec.message();
        EXPECT_EQ(PipeQueued(Handle_), Expected);
        while (::read(Handle_, Scrap.data(), Scrap.size()) > 0) {
        }
    }
    EXPECT_EQ(Other.release(), 0);
    ::close(ByHand);
}

// One Writer over one Peer, opened and used before a fork; after it the
// parent and the child both write large frames on its descriptor, that is
// through one open file, whose flock they share. The child begins a frame
// as the C send would, under the frame lock taken on that descriptor, and
// stops half way; the parent's Writer must wait for it rather than write
// into the middle of the child's frame (the shared flock alone would let
// it), and goes once the child has finished and given the lock back.
TEST_F(StreamTest, AWriterOpenedBeforeAForkWaitsForTheChildsFrame) {
    kwelsp::Peer Out(Path_);
    kwelsp::Writer W(Out, 100ms);
    // Used before the fork, while the descriptor is still the process's own.
    const std::vector<unsigned char> Early = MakePayload(1, LSP_MAX_PAYLOAD);
    W.write(MakeHeader(1, LSP_MAX_PAYLOAD), Early);
    W.flush();
    kwelsp::Reader R(Handle_);
    std::optional<kwelsp::FrameView> F = R.receive_view_for(5s);
    ASSERT_TRUE(F.has_value());
    EXPECT_EQ(CheckFrame(F->header, F->payload.data(), F->payload.size(), 1, LSP_MAX_PAYLOAD), "");

    int Half[2], Finish[2];
    ASSERT_EQ(::pipe(Half), 0);
    ASSERT_EQ(::pipe(Finish), 0);
    const int Fd = Out.native_handle();
    const pid_t Child = StartChild([&] {
        // Frame 2 with the lock held as a sender of this project holds it.
        LSP_HEADER_PACKET H = MakeHeader(2, LSP_MAX_PAYLOAD);
        H.DestHandle = Fd;
        std::vector<unsigned char> Frame(LSP_MAX_FRAME);
        std::memcpy(Frame.data(), &H, sizeof H);
        const std::vector<unsigned char> P = MakePayload(2, LSP_MAX_PAYLOAD);
        std::memcpy(Frame.data() + sizeof H, P.data(), P.size());
        struct flock Range {};
        Range.l_type = F_WRLCK;
        Range.l_whence = SEEK_SET;
        if (::fcntl(Fd, F_SETLK, &Range) != 0 || ::flock(Fd, LOCK_EX | LOCK_NB) != 0)
            return 1;
        const std::size_t First = Frame.size() / 2;
        char Byte = 'h';
        if (::write(Fd, Frame.data(), First) != static_cast<ssize_t>(First) ||
            ::write(Half[1], &Byte, 1) != 1 || ::read(Finish[0], &Byte, 1) != 1)
            return 2;
        if (::write(Fd, Frame.data() + First, Frame.size() - First) !=
            static_cast<ssize_t>(Frame.size() - First))
            return 3;
        ::flock(Fd, LOCK_UN);
        return 0;
    });
    char Byte;
    ASSERT_EQ(::read(Half[0], &Byte, 1), 1);
    const int HalfBytes = static_cast<int>(LSP_MAX_FRAME / 2);
    ASSERT_EQ(PipeQueued(Handle_), HalfBytes);

    const std::vector<unsigned char> Late = MakePayload(3, LSP_MAX_PAYLOAD);
    W.write(MakeHeader(3, LSP_MAX_PAYLOAD), Late);
    std::error_code Ec;
    W.flush(Ec);
    EXPECT_EQ(Ec, kwelsp::errc::timed_out) << Ec.message();
    EXPECT_EQ(PipeQueued(Handle_), HalfBytes) << "written into the middle of the child's frame";

    ASSERT_EQ(::write(Finish[1], "f", 1), 1);
    EXPECT_EQ(WaitChild(Child), 0);
    W.set_timeout(5s);
    W.flush(Ec);
    EXPECT_FALSE(Ec) << Ec.message();
    for (int32_t Seq : {2, 3}) {
        F = R.receive_view_for(5s);
        ASSERT_TRUE(F.has_value()) << Seq;
        EXPECT_EQ(CheckFrame(F->header, F->payload.data(), F->payload.size(), Seq, LSP_MAX_PAYLOAD), "");
    }
    EXPECT_FALSE(R.try_receive_view().has_value());
    for (int P : {Half[0], Half[1], Finish[0], Finish[1]})
        ::close(P);
}

TEST_F(StreamTest, WriterWhoseReaderWentAwaySaysSoAndLives) {
    const std::string Name = Dir_.path("gone");
    std::optional<kwelsp::Transport> In(kwelsp::Transport::publish(Name));
    kwelsp::Peer To(Name);
    In.reset(); // the only reader closes (and removes the name)
    kwelsp::Writer W(To);
    W.write(MakeHeader(1, 3), std::string("abc"));
    std::error_code Ec;
    W.flush(Ec); // SIGPIPE would end the test here
    EXPECT_EQ(Ec, kwelsp::errc::reader_gone);
    const std::vector<unsigned char> Big = MakePayload(2, 9000);
    W.write(MakeHeader(2, 9000), Big, Ec);
    EXPECT_EQ(Ec, kwelsp::errc::reader_gone);
}

} // namespace
