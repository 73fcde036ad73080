// stress_writers.cpp - many writer processes, one reader, one FIFO, under
// load. Each writer sends its frames as fast as the pipe takes them. A frame
// of at most PIPE_BUF bytes goes into a FIFO whole or not at all; a larger
// one may go in parts, and the send holds the FIFO's frame lock from its
// first write to its last, so that no other writer's bytes fall between
// them, and finishes a frame it has begun. A writer whose send reports
// LSP_ERROR_SEND_RETRIES having written nothing (a full pipe, or the lock
// held by another writer) waits for room with poll(2) and sends the same
// frame again; one that reports it after writing part of the frame is a
// failure. The reader checks that every frame arrives exactly once, in its
// writer's order, with the payload its header's checksum describes, and
// prints the figures.
//
// usage: stress_writers [--writers N] [--frames N] [--max-payload N]
//                       [--payloads LIST] [--pausing]
//                       [--inject lose|duplicate|corrupt]
// --payloads gives fixed payload sizes (up to 16384) that each writer's
// frames take in turn, instead of random ones up to --max-payload.
// --pausing makes the reader stop for 20 ms after every 500 frames, so that
// the writers meet a full pipe and wait for it in the middle of frames.
// --inject makes writer 0 drop, repeat or damage one frame, to show that the
// reader's checks notice. Exit status: 0 when nothing was lost, duplicated or
// corrupted; 1 when something was; 2 on bad usage.
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kwelsp_test_util.h"
#include "kwelsp_writev_count.h"
#include "kwelsptransport.h"

namespace {

// The largest payload whose frame still fits PIPE_BUF (4096 - 32 = 4064).
constexpr int kLargestAtomicPayload = PIPE_BUF - LSP_HEADER_SIZE;
// How long the reader waits for a frame before it gives up on the rest, and
// how often, while the pipe is empty, it looks for writers that have ended.
constexpr int kIdleTimeoutMs = 10000;
constexpr int kReapIntervalMs = 20;
// A pausing reader's pauses: long enough for the writers to fill the pipe
// and wait in the middle of their frames, well within the time a send
// waits for room for a frame it has begun.
constexpr int kPauseEvery = 500;
constexpr useconds_t kPauseMicroseconds = 20000;

enum class Fault { None, Lose, Duplicate, Corrupt };

struct Options {
    int Writers = 8;
    int Frames = 20000;
    int MaxPayload = kLargestAtomicPayload;
    std::vector<int> Payloads; // fixed sizes taken in turn; empty: random
    bool Pausing = false;
    Fault Inject = Fault::None;
};

// The library's flock(2) calls, counted: every lock a send takes it gives
// back, and only sends of frames above PIPE_BUF take one.
long Locks = 0;
long Unlocks = 0;

// The frame an injected fault hits (or the last one, for short runs).
int FaultyFrame(const Options &O) {
    return O.Frames > 10 ? 10 : O.Frames - 1;
}

// What each writer reports back through shared memory.
struct WriterStats {
    long FullPipeWaits; // sends refused with nothing written and repeated
    long CutOff;        // sends that gave up with part of the frame written
    long Locks;         // the library's flock(2) calls that took the lock
    long Unlocks;       // and that gave it back
    long SmallLocks;    // flock(2) calls during sends of at most PIPE_BUF
    int Failed;         // a send failed for another reason
};

uint32_t Mix(uint32_t X) {
    X ^= X >> 16;
    X *= 0x7feb352du;
    X ^= X >> 15;
    X *= 0x846ca68bu;
    X ^= X >> 16;
    return X;
}

// Frame Seq of writer W is fully determined by (W, Seq), so the reader can
// rebuild the payload it should have received.
int PayloadLength(int W, int Seq, const Options &O) {
    if (!O.Payloads.empty())
        return O.Payloads[static_cast<std::size_t>(W + Seq) % O.Payloads.size()];
    return static_cast<int>(Mix(static_cast<uint32_t>(W) * 0x9e3779b9u ^ static_cast<uint32_t>(Seq)) %
                            static_cast<uint32_t>(O.MaxPayload + 1));
}

void FillPayload(int W, int Seq, unsigned char *Out, int Length) {
    uint32_t State = Mix(static_cast<uint32_t>(W) << 20 ^ static_cast<uint32_t>(Seq) ^ 0x5bd1e995u);
    for (int I = 0; I < Length; ++I) {
        if ((I & 3) == 0)
            State = Mix(State + 0x6d2b79f5u);
        Out[I] = static_cast<unsigned char>(State >> (8 * (I & 3)));
    }
}

// FNV-1a: a checksum the header carries in opCode.
uint32_t Checksum(const unsigned char *P, int Length) {
    uint32_t H = 2166136261u;
    for (int I = 0; I < Length; ++I)
        H = (H ^ P[I]) * 16777619u;
    return H;
}

bool PipeEmpty(int Fd) {
    int N = 0;
    return ::ioctl(Fd, FIONREAD, &N) == 0 && N == 0;
}

double Now() {
    struct timespec T;
    ::clock_gettime(CLOCK_MONOTONIC, &T);
    return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) / 1e9;
}

int RunWriter(const std::string &Fifo, int W, const Options &O, WriterStats *Stats) {
    // A transport of its own on the published name. It is never closed with
    // CloseLSPTransport: that would remove the name while the others still
    // use it. The descriptor goes when the process ends.
    const int32_t H = OpenLSPTransport(Fifo.c_str());
    if (H < 0) {
        std::fprintf(stderr, "stress_writers: writer %d: open gave %d\n", W, H);
        Stats->Failed = 1;
        return 1;
    }
    std::vector<unsigned char> Payload(LSP_MAX_PAYLOAD + 1);
    for (int Seq = 0; Seq < O.Frames; ++Seq) {
        const int Length = PayloadLength(W, Seq, O);
        FillPayload(W, Seq, Payload.data(), Length);
        LSP_HEADER_PACKET Hdr;
        std::memset(&Hdr, 0, sizeof Hdr);
        Hdr.SrcHandle = W;
        Hdr.DestHandle = H;
        Hdr.LocalSequenceNumber = Seq;
        Hdr.RemoteSequenceNumber = Length;
        Hdr.opCode = Checksum(Payload.data(), Length);
        Hdr.DataLength = Length;
        const bool Faulty = W == 0 && Seq == FaultyFrame(O);
        if (Faulty && O.Inject == Fault::Lose)
            continue;
        if (Faulty && O.Inject == Fault::Corrupt)
            Hdr.opCode ^= 1; // as if a payload byte had changed on the way
        for (int Copies = Faulty && O.Inject == Fault::Duplicate ? 2 : 1; Copies > 0;) {
            const long long Before = kwelsp_test::WritevBytes;
            const long LocksBefore = Locks, UnlocksBefore = Unlocks;
            const int32_t Rc = SendLSPDataRaw(&Hdr, Payload.data(), "stress");
            if (Length + LSP_HEADER_SIZE <= PIPE_BUF)
                Stats->SmallLocks += Locks - LocksBefore;
            Stats->Locks += Locks - LocksBefore;
            Stats->Unlocks += Unlocks - UnlocksBefore;
            if (Rc == 0) {
                --Copies;
                continue;
            }
            if (Rc != LSP_ERROR_SEND_RETRIES) {
                std::fprintf(stderr, "stress_writers: writer %d frame %d: send gave %d\n", W, Seq, Rc);
                Stats->Failed = 1;
                return 1;
            }
            if (kwelsp_test::WritevBytes != Before) {
                // The send gave up on a frame it had begun: the stream is
                // out of step from here on.
                ++Stats->CutOff;
                std::fprintf(stderr, "stress_writers: writer %d frame %d: send cut off after %lld bytes\n", W,
                             Seq, kwelsp_test::WritevBytes - Before);
                return 1;
            }
            ++Stats->FullPipeWaits;
            struct pollfd P = {H, POLLOUT, 0};
            while (::poll(&P, 1, -1) < 0 && errno == EINTR) {
            }
        }
    }
    return 0;
}

struct Tally {
    long Frames = 0;
    long long Bytes = 0;
    long Lost = 0;
    long Duplicated = 0;
    long Corrupted = 0;
};

// Checks one received frame against what its writer must have sent.
void Account(int32_t Rc, const LSP_HEADER_PACKET &Hdr, const unsigned char *Buf, const Options &O,
             std::vector<int> &Next, std::vector<unsigned char> &Want, Tally &T) {
    const int W = Hdr.SrcHandle;
    const int Seq = Hdr.LocalSequenceNumber;
    if (W < 0 || W >= O.Writers || Seq < 0 || Seq >= O.Frames) {
        ++T.Corrupted;
        return;
    }
    const int Length = PayloadLength(W, Seq, O);
    const int32_t Expected = Length > 0 ? Length : LSP_HEADER_SIZE;
    FillPayload(W, Seq, Want.data(), Length);
    if (Rc != Expected || Hdr.DataLength != Length || Hdr.RemoteSequenceNumber != Length ||
        Hdr.ReturnCode != 0 || Checksum(Buf, Length) != Hdr.opCode ||
        std::memcmp(Buf, Want.data(), static_cast<std::size_t>(Length)) != 0) {
        ++T.Corrupted;
        return;
    }
    ++T.Frames;
    T.Bytes += LSP_HEADER_SIZE + Length;
    if (Seq == Next[W]) {
        ++Next[W];
    } else if (Seq > Next[W]) {
        T.Lost += Seq - Next[W]; // frames skipped; each counted once
        Next[W] = Seq + 1;
    } else {
        ++T.Duplicated; // already seen, or out of its writer's order
    }
}

bool ParseOptions(int Argc, char **Argv, Options &O) {
    static const struct option kLong[] = {
        {"writers", required_argument, nullptr, 'w'},
        {"frames", required_argument, nullptr, 'f'},
        {"max-payload", required_argument, nullptr, 'p'},
        {"payloads", required_argument, nullptr, 's'},
        {"inject", required_argument, nullptr, 'i'},
        {"pausing", no_argument, nullptr, 'P'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int C;
    while ((C = ::getopt_long(Argc, Argv, "w:f:p:s:i:Ph", kLong, nullptr)) != -1) {
        switch (C) {
        case 'w':
            O.Writers = std::atoi(optarg);
            break;
        case 'f':
            O.Frames = std::atoi(optarg);
            break;
        case 'p':
            O.MaxPayload = std::atoi(optarg);
            break;
        case 's':
            for (const char *At = optarg; *At != '\0';) {
                char *End = nullptr;
                const long Size = std::strtol(At, &End, 10);
                if (End == At || Size < 0 || Size > LSP_MAX_PAYLOAD)
                    return false;
                O.Payloads.push_back(static_cast<int>(Size));
                At = *End == ',' ? End + 1 : End;
                if (*End != ',' && *End != '\0')
                    return false;
            }
            break;
        case 'P':
            O.Pausing = true;
            break;
        case 'i':
            if (std::strcmp(optarg, "lose") == 0)
                O.Inject = Fault::Lose;
            else if (std::strcmp(optarg, "duplicate") == 0)
                O.Inject = Fault::Duplicate;
            else if (std::strcmp(optarg, "corrupt") == 0)
                O.Inject = Fault::Corrupt;
            else
                return false;
            break;
        case 'h':
            std::printf("usage: stress_writers [--writers N] [--frames N] [--max-payload N]\n"
                        "                      [--payloads LIST] [--pausing]\n"
                        "                      [--inject lose|duplicate|corrupt]\n"
                        "  N writer processes (default 8) each send N frames (default 20000)\n"
                        "  of 0 to N payload bytes (default and largest %d: a frame fits\n"
                        "  PIPE_BUF) to one FIFO; one reader checks every frame.\n"
                        "  --payloads: fixed sizes (up to %d, comma-separated) taken in turn.\n"
                        "  --pausing: the reader stops for 20 ms after every 500 frames.\n"
                        "  --inject: writer 0 drops, repeats or damages one frame.\n",
                        kLargestAtomicPayload, LSP_MAX_PAYLOAD);
            std::exit(0);
        default:
            return false;
        }
    }
    return optind == Argc && O.Writers > 0 && O.Frames > 0 && O.MaxPayload >= 0 &&
           O.MaxPayload <= kLargestAtomicPayload;
}

} // namespace

// The flock(2) every call in this program makes (only the library's send
// makes any): the system call, counted.
extern "C" int flock(int Fd, int Operation) {
    const int Rc = static_cast<int>(::syscall(SYS_flock, Fd, Operation));
    if (Rc == 0 && (Operation & LOCK_EX) != 0)
        ++Locks;
    if (Rc == 0 && Operation == LOCK_UN)
        ++Unlocks;
    return Rc;
}

int main(int Argc, char **Argv) {
    Options O;
    if (!ParseOptions(Argc, Argv, O)) {
        std::fprintf(stderr, "stress_writers: bad usage (try --help)\n");
        return 2;
    }

    kwelsp_test::TempDir Dir;
    const std::string Fifo = Dir.fifo("stress");
    const int32_t Reader = OpenLSPTransport(Fifo.c_str());
    if (Reader < 0) {
        std::fprintf(stderr, "stress_writers: reader open gave %d\n", Reader);
        return 1;
    }

    auto *Stats =
        static_cast<WriterStats *>(::mmap(nullptr, sizeof(WriterStats) * static_cast<std::size_t>(O.Writers),
                                          PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (Stats == MAP_FAILED) {
        std::perror("stress_writers: mmap");
        return 1;
    }
    std::memset(Stats, 0, sizeof(WriterStats) * static_cast<std::size_t>(O.Writers));

    const double Start = Now();
    std::vector<pid_t> Pids;
    for (int W = 0; W < O.Writers; ++W)
        Pids.push_back(kwelsp_test::StartChild([&, W] { return RunWriter(Fifo, W, O, &Stats[W]); }));

    // The reader polls before every receive: a receive on an empty pipe would
    // print the pipe layer's read-error message. It stops once every writer
    // has ended and the pipe is empty, so a frame too many is seen as well
    // as one too few.
    std::vector<int> Next(static_cast<std::size_t>(O.Writers), 0);
    std::vector<unsigned char> Want(LSP_MAX_PAYLOAD + 1);
    auto *Buf = static_cast<unsigned char *>(std::malloc(LSP_MAX_PAYLOAD));
    std::vector<int> ExitStatus(static_cast<std::size_t>(O.Writers), -2);
    int Running = O.Writers;
    Tally T;
    double LastFrame = Start;
    int SincePause = 0;
    auto ReapWriters = [&] {
        for (int W = 0; W < O.Writers; ++W) {
            int Status;
            const std::size_t I = static_cast<std::size_t>(W);
            if (ExitStatus[I] == -2 && ::waitpid(Pids[I], &Status, WNOHANG) == Pids[I]) {
                ExitStatus[I] = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
                --Running;
            }
        }
    };
    for (;;) {
        struct pollfd P = {Reader, POLLIN, 0};
        const int Ready = ::poll(&P, 1, kReapIntervalMs);
        if (Ready < 0 && errno == EINTR)
            continue;
        if (Ready > 0) {
            LSP_HEADER_PACKET Hdr;
            std::memset(&Hdr, 0, sizeof Hdr);
            const int32_t Rc = ReceiveLSPDataAsyncRaw(Reader, &Hdr, Buf, "stress");
            Account(Rc, Hdr, Buf, O, Next, Want, T);
            LastFrame = Now();
            if (O.Pausing && ++SincePause == kPauseEvery) {
                SincePause = 0;
                ::usleep(kPauseMicroseconds);
            }
            continue;
        }
        ReapWriters();
        if (Running == 0 && PipeEmpty(Reader))
            break;
        if (Now() - LastFrame > kIdleTimeoutMs / 1000.0) {
            std::fprintf(stderr, "stress_writers: nothing for %d ms, %d writers still running\n",
                         kIdleTimeoutMs, Running);
            break;
        }
    }
    const double Seconds = LastFrame - Start;

    int WriterFailures = 0;
    long CutOff = 0, Locks = 0, Unlocks = 0, SmallLocks = 0;
    long Waits = 0;
    for (int W = 0; W < O.Writers; ++W) {
        const std::size_t I = static_cast<std::size_t>(W);
        if (ExitStatus[I] == -2) { // still running after the idle timeout
            ::kill(Pids[I], SIGKILL);
            kwelsp_test::WaitChild(Pids[I]);
        }
        if (ExitStatus[I] != 0 || Stats[W].Failed)
            ++WriterFailures;
        CutOff += Stats[W].CutOff;
        Locks += Stats[W].Locks;
        Unlocks += Stats[W].Unlocks;
        SmallLocks += Stats[W].SmallLocks;
        Waits += Stats[W].FullPipeWaits;
    }
    // Whatever a writer sent that never arrived.
    for (int W = 0; W < O.Writers; ++W)
        T.Lost += O.Frames - Next[static_cast<std::size_t>(W)];
    std::free(Buf);
    CloseLSPTransport(Reader);

    std::printf("writers %d x frames %d: frames %ld  bytes %lld  seconds %.3f  "
                "frames/s %.0f  MB/s %.1f  refused sends %ld\n",
                O.Writers, O.Frames, T.Frames, T.Bytes, Seconds, static_cast<double>(T.Frames) / Seconds,
                static_cast<double>(T.Bytes) / Seconds / 1e6, Waits);
    std::printf("lost %ld  duplicated %ld  corrupted %ld  writer failures %d\n", T.Lost, T.Duplicated,
                T.Corrupted, WriterFailures);
    std::printf("locks taken %ld  given back %ld  (by sends of at most PIPE_BUF: %ld)  "
                "sends cut off %ld\n",
                Locks, Unlocks, SmallLocks, CutOff);
    // Every lock a send took it gave back before returning, and only sends
    // of frames above PIPE_BUF took one.
    const bool LocksRight = Locks == Unlocks && SmallLocks == 0;
    if (!LocksRight)
        std::printf("the sends' locks do not add up\n");
    return T.Lost == 0 && T.Duplicated == 0 && T.Corrupted == 0 && WriterFailures == 0 && CutOff == 0 &&
                   LocksRight
               ? 0
               : 1;
}
