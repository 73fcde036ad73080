// bench.h - what the benchmark's parts share: options, the result table,
// timing, the two waiting strategies, and the channel-end interface behind which
// every transport under test (this library, the raw pipe and the peers)
// sends and receives the same frames.
#ifndef KWELSP_BENCH_H
#define KWELSP_BENCH_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "kwelsp.h"

namespace bench {

// ---------------------------------------------------------------------------
// Options

struct Options {
    long RoundTrips = 100000;     // timed round trips per ping-pong row
    long Warmup = 2000;           // untimed round trips / messages before each round
    long StreamMessages = 200000; // timed messages per streaming row
    long Rounds = 5;              // each row's count is split over this many rounds
    // A round still running after this many seconds has lost a message or a
    // process: the run stops instead of spinning for ever.
    unsigned RowTimeout = 300;
    std::vector<long> Sizes{16, 1024, 16384};
    std::vector<std::string> Transports{"raw-pipe", "kwelsp",    "kwelsp-cxx",        "kwelsp-batched",
                                        "mqueue",   "seqpacket", "seqpacket-batched", "zmq"};
    std::vector<std::string> Waits{"busy", "wait", "spin"};
    std::vector<std::string> Tests{"rtt", "stream", "streams", "codec", "scale", "call"};
    int Senders = 4; // sender processes of the streams rows
    std::vector<long> ScaleCounts{1000, 10000};
    double CodecMinTime = 0.2; // seconds per codec measurement
    int CodecRepetitions = 5;  // the median of these is reported
    bool Pin = true;           // pin the two processes to different CPUs
    std::string CsvPath;
    std::string CommandLine;
};

bool Wanted(const std::vector<std::string> &List, const std::string &Name);

// ---------------------------------------------------------------------------
// Results

// One figure of a row: a value, its unit, and its ratio to the same figure
// of the row's reference (the raw pipe, the libc codec, raw open/close).
struct Figure {
    std::string Name; // "median", "p99", "msg/s", ...
    double Value = 0;
    std::string Unit;
    double Ratio = 0; // 0: no reference measured
    bool Present = false;
};

struct Row {
    std::string Test;      // rtt, stream, codec, scale
    std::string Size;      // "16B", "%L%S%B", "1000"
    std::string Wait;      // busy, wait, or "-"
    std::string Transport; // raw-pipe, kwelsp, ...
    std::string Reference; // transport name of the row the ratios refer to
    // The test of that row, when it is not this row's own (the rows of
    // several senders refer to the one-sender raw pipe).
    std::string ReferenceTest;
    Figure A, B;
    std::string Note;
    bool Skipped = false;
};

class Table {
public:
    void Add(Row R) { Rows_.push_back(std::move(R)); }
    // Fills every figure's ratio from the row of the same test, size and
    // wait whose transport is that row's reference.
    void ComputeRatios();
    void Print(std::FILE *Out) const;
    bool WriteCsv(const std::string &Path) const;
    const std::vector<Row> &rows() const { return Rows_; }

private:
    std::vector<Row> Rows_;
};

std::string SizeLabel(long Bytes);

// ---------------------------------------------------------------------------
// Timing and statistics

inline uint64_t NowNs() {
    timespec T;
    clock_gettime(CLOCK_MONOTONIC, &T);
    return static_cast<uint64_t>(T.tv_sec) * 1000000000u + static_cast<uint64_t>(T.tv_nsec);
}

// The value at fraction Q (0.5: median) of Samples, which it reorders.
double Quantile(std::vector<uint32_t> &Samples, double Q);

// ---------------------------------------------------------------------------
// Channel ends

// Busy: poll(2) with timeout 0 in a loop; Block: poll(2) with no timeout;
// Spin: no poll before a receive, the receive itself called again and again
// until a frame comes (a send waits as Busy does).
enum class Wait { Busy, Block, Spin };

// A frame as the benchmark moves it: the 32-byte header followed directly by
// the payload, so that every transport starts from the same bytes and none
// has to assemble them (the raw pipe writes it as it is).
struct Frame {
    explicit Frame(std::size_t PayloadBytes);
    LSP_HEADER_PACKET *header() { return reinterpret_cast<LSP_HEADER_PACKET *>(Bytes.data()); }
    unsigned char *payload() { return Bytes.data() + LSP_HEADER_SIZE; }
    std::size_t size() const { return Bytes.size(); }
    std::vector<unsigned char> Bytes;
};

// Result of a send: sent, or try again (nothing or only part went out; the
// count of retries is reported), or a hard failure.
enum class SendResult { Sent, Retry, Failed };

// One process's end of a channel between two processes: it writes frames to
// the other end and reads the frames the other end wrote.
class ChannelEnd {
public:
    virtual ~ChannelEnd() = default;
    // Waits until a frame can be read. false on error.
    virtual bool WaitReadable(Wait How) = 0;
    // Waits until a frame of Bytes bytes can be written whole. false on error.
    virtual bool WaitWritable(Wait How, std::size_t Bytes) = 0;
    virtual SendResult Send(Frame &F) = 0;
    // Reads one frame into F; returns the payload length, or -1.
    virtual long Receive(Frame &F) = 0;
    // As Receive, but the payload may stay where the channel end read it: a
    // channel end that takes many frames per system call into a buffer of its
    // own hands the payload out there (valid until its next receive), as its
    // users would read it. Either way the kernel copied the frame once.
    virtual long ReceiveInPlace(Frame &F, const unsigned char *&Payload) {
        Payload = F.payload();
        return Receive(F);
    }
    // Receives one frame into F without a poll first, trying again at once
    // while nothing has come (Wait::Spin). Only channel ends whose transport
    // Spins() have it.
    virtual long ReceiveSpinning(Frame &F) {
        (void)F;
        Error = "no spinning receive";
        return -1;
    }
    // Sends what a batching channel end still holds; the others hold nothing.
    virtual bool Flush(Wait How) {
        (void)How;
        return true;
    }
    // What went wrong last, for the row's note.
    std::string Error;
    // Sends that did not get the whole frame out at the first try.
    long Retries = 0;
};

// A channel end that takes many frames per system call into a buffer of its
// own and hands payloads out there: its plain Receive copies the payload
// out into the frame, as a user who keeps it would.
class InPlaceEnd : public ChannelEnd {
public:
    long Receive(Frame &F) override;
    long ReceiveInPlace(Frame &F, const unsigned char *&Payload) override = 0;
};

// A kind of channel. Prepare runs in the parent before fork and makes what
// both processes need to find each other (FIFOs, queue names, a socket
// pair); Open runs in each process after fork; Cleanup in the parent when
// both are done.
class Transport {
public:
    virtual ~Transport() = default;
    virtual std::string Name() const = 0;
    // Empty when usable for frames of this payload size; otherwise why not.
    virtual std::string Unusable(std::size_t PayloadBytes) {
        (void)PayloadBytes;
        return {};
    }
    virtual bool Prepare(const std::string &Dir, std::size_t PayloadBytes) = 0;
    // Side 0 is the parent, side 1 the child.
    virtual std::unique_ptr<ChannelEnd> Open(int Side) = 0;
    virtual void Cleanup() = 0;
    // Counted retries are called this in the note ("-114", "EAGAIN").
    virtual std::string RetryName() const { return "EAGAIN"; }
    // A transport that batches frames takes part in streaming only: a round
    // trip has one frame in flight, nothing to batch.
    virtual bool Batches() const { return false; }
    // Whether its channel ends can be polled by receiving (Wait::Spin): the
    // FIFO transports, whose receive on an empty pipe returns at once.
    virtual bool Spins() const { return false; }
    // Empty when several processes may send frames of this payload size
    // into one receiver over it; otherwise why not.
    virtual std::string NoSeveralSenders(std::size_t PayloadBytes) const {
        (void)PayloadBytes;
        return {};
    }
    // Why the last Prepare or Open failed, when it can say.
    std::string Error;
};

std::unique_ptr<Transport> MakeTransport(const std::string &Name);
// The batching transports (kwelsp-batched, seqpacket-batched), or null.
std::unique_ptr<Transport> MakeBatchedTransport(const std::string &Name);

// poll(2) for Events on Fd: in a loop with timeout 0 (busy, spin), or once
// with none (wait).
bool PollFd(int Fd, short Events, Wait How);

// One side's two library transports over a FifoTransport's FIFOs, the one
// it writes and the one it reads; closing them on destruction removes the
// names, as the library's close does.
struct LibraryPair {
    LibraryPair(const std::string &WritePath, const std::string &ReadPath);
    ~LibraryPair();
    LibraryPair(const LibraryPair &) = delete;
    LibraryPair &operator=(const LibraryPair &) = delete;
    // 0 when both opened, otherwise the first failing open's result.
    int32_t openResult() const { return Write < 0 ? Write : (Read < 0 ? Read : 0); }

    const int32_t Write;
    const int32_t Read;
};

// Two FIFOs in the run's temp dir, one per direction.
class FifoTransport : public Transport {
public:
    bool Prepare(const std::string &Dir, std::size_t PayloadBytes) override;
    void Cleanup() override;

protected:
    // Side 0 writes the first FIFO and reads the second; side 1 the reverse.
    const std::string &WritePath(int Side) const { return Paths_[Side]; }
    const std::string &ReadPath(int Side) const { return Paths_[1 - Side]; }

    // The channel end E for Side, built from its two paths over a LibraryPair;
    // null, with Error set, when either open failed.
    template <class E> std::unique_ptr<ChannelEnd> OpenLibraryEnd(int Side) {
        auto Ep = std::make_unique<E>(WritePath(Side), ReadPath(Side));
        if (const int32_t Rc = Ep->openResult(); Rc < 0) {
            Error = "OpenLSPTransport returned " + std::to_string(Rc);
            return nullptr;
        }
        return Ep;
    }

private:
    std::string Paths_[2];
};
// An AF_UNIX SOCK_SEQPACKET socket pair: each process keeps its own end and
// closes the other's copy.
class SocketPairTransport : public Transport {
public:
    ~SocketPairTransport() override;
    bool Prepare(const std::string &Dir, std::size_t PayloadBytes) override;
    std::unique_ptr<ChannelEnd> Open(int Side) override;
    void Cleanup() override;

protected:
    // The channel end over this process's end, for frames of PayloadBytes.
    virtual std::unique_ptr<ChannelEnd> MakeEnd(int Fd, std::size_t PayloadBytes) = 0;

private:
    int Fds_[2] = {-1, -1};
    std::size_t PayloadBytes_ = 0;
};

// Puts back what the transports changed on the machine for the run (the
// POSIX queues' message size limit).
void RestoreSystemLimits();
// Why a transport is missing from this build ("" when it is built in).
std::string NotBuiltReason(const std::string &Name);

// ---------------------------------------------------------------------------
// The parts of a run

// A private temp dir, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return Path_; }

private:
    std::string Path_;
};

// Pins the calling process to one CPU of the set it was allowed when the
// benchmark started, by index into that set. Returns the CPU, or -1.
int PinToCpu(int Index);
int AllowedCpuCount();

// While it lives, the calling thread may run on every CPU it started with,
// so that threads it starts (ZeroMQ's I/O thread) are not pinned beside it;
// its own pinning comes back at the end of the scope.
class ScopedUnpin {
public:
    ScopedUnpin();
    ~ScopedUnpin();
    ScopedUnpin(const ScopedUnpin &) = delete;
    ScopedUnpin &operator=(const ScopedUnpin &) = delete;

private:
    bool Saved_ = false;
    unsigned char Mask_[128]; // a cpu_set_t
};

void RunRoundTrips(const Options &O, Table &T);
void RunStreaming(const Options &O, Table &T);
// Streaming from Options::Senders sender processes into one receiver.
void RunSeveralSenders(const Options &O, Table &T);
void RunCodec(const Options &O, Table &T);
void RunScale(const Options &O, Table &T);
// One Client::call round trip beside Peer::send + Transport::receive_for.
void RunCall(const Options &O, Table &T);

// Prints to standard error: progress and notes stay off the table.
void Note(const char *Format, ...) __attribute__((format(printf, 1, 2)));

// Counts a measurement that failed its checks; the run then exits non-zero.
void CountFailure();
int Failures();

} // namespace bench

#endif // KWELSP_BENCH_H
