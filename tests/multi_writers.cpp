// multi_writers.cpp - frames larger than PIPE_BUF from several writer
// processes into one FIFO stay whole. Each writer sends its frames through
// the C++ binding (Peer::send_for, or kwelsp::Writer); one kwelsp::Reader
// drains the FIFO as fast as it can and checks every frame: its writer, its
// sequence number and the checksum of its payload, so that a frame torn by
// another writer's bytes, lost, duplicated or out of its writer's order is
// counted, and a stream that lost its framing (broken_stream) ends the run.
//
// usage: multi_writers [--writers N] [--frames N] [--payload N]
//                      [--via peer|writer] [--small-writers N]
//                      [--shared-peer] [--inject lose|duplicate|tear]
// --small-writers makes the last N writers send frames of exactly PIPE_BUF
// bytes instead, which take no lock: the room test's margin is what keeps
// the large frames whole then, and it is sized for few of them at a time.
// --shared-peer opens one Peer before the writers are forked, so that all of
// them write through the descriptor they inherited, which shares one open
// file description (and its flock) among them.
// --inject makes writer 0 drop, repeat or tear one frame (its first half,
// another whole frame, then its rest), to show that the checks notice.
// Exit status: 0 when every frame came whole, once and in order; 1 when not;
// 2 on bad usage.
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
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

#include "kwelsp.hpp"
#include "kwelsp_test_util.h"

namespace {

using namespace std::chrono_literals;

// How long a writer waits for room for one frame before it tries again (a
// time out writes nothing, so the retry is safe), and how long the reader
// waits for anything before it gives up on the writers.
constexpr auto kSendTimeout = 10s;
constexpr double kIdleSeconds = 20.0;
constexpr int kReapIntervalMs = 20;

enum class Via { Peer, Writer };
enum class Fault { None, Lose, Duplicate, Tear };

struct Options {
    int Writers = 4;
    int Frames = 20000;
    int Payload = 10000;
    int SmallWriters = 0;
    bool SharedPeer = false;
    Via Through = Via::Peer;
    Fault Inject = Fault::None;
};

// The frame of writer 0 that an injected fault hits.
constexpr int kFaultyFrame = 10;

// The payload of a small writer's frames: the frame is PIPE_BUF bytes.
constexpr int kSmallPayload = static_cast<int>(kwelsp::frame::atomic_bytes - kwelsp::header_size);

// The payload size of every frame of writer W.
std::size_t LengthOf(int W, const Options &O) {
    return static_cast<std::size_t>(W >= O.Writers - O.SmallWriters ? kSmallPayload : O.Payload);
}

// What each writer reports back through shared memory.
struct WriterStats {
    long Retries; // sends that timed out (nothing written) and were repeated
    int Failed;   // a send failed for another reason
};

uint64_t Mix64(uint64_t X) {
    X ^= X >> 33;
    X *= 0xff51afd7ed558ccdull;
    X ^= X >> 33;
    X *= 0xc4ceb9fe1a85ec53ull;
    X ^= X >> 33;
    return X;
}

// The payload of frame Seq of writer W: different for every frame, so a
// piece of one inside another changes the checksum.
void FillPayload(int W, int Seq, unsigned char *Out, std::size_t Length) {
    uint64_t State =
        Mix64((static_cast<uint64_t>(W) << 32) ^ static_cast<uint64_t>(Seq) ^ 0x9e3779b97f4a7c15ull);
    std::size_t I = 0;
    for (; I + 8 <= Length; I += 8) {
        State ^= State << 13;
        State ^= State >> 7;
        State ^= State << 17;
        std::memcpy(Out + I, &State, 8);
    }
    for (; I < Length; ++I)
        Out[I] = static_cast<unsigned char>(State >> (8 * (I & 7)));
}

// FNV-1a over 64-bit words (and the odd bytes), folded to the 32 bits that
// opCode carries.
uint32_t Checksum(const unsigned char *P, std::size_t Length) {
    uint64_t H = 0xcbf29ce484222325ull;
    std::size_t I = 0;
    for (; I + 8 <= Length; I += 8) {
        uint64_t Word;
        std::memcpy(&Word, P + I, 8);
        H = (H ^ Word) * 0x100000001b3ull;
    }
    for (; I < Length; ++I)
        H = (H ^ P[I]) * 0x100000001b3ull;
    return static_cast<uint32_t>(H ^ (H >> 32));
}

double Now() {
    timespec T;
    ::clock_gettime(CLOCK_MONOTONIC, &T);
    return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) / 1e9;
}

kwelsp::Header HeaderFor(int W, int Seq, const unsigned char *Payload, std::size_t Length) {
    kwelsp::Header H{};
    H.SrcHandle = W;
    H.LocalSequenceNumber = Seq;
    H.RemoteSequenceNumber = static_cast<int32_t>(Length);
    H.ReturnCode = ~Seq;
    H.opCode = Checksum(Payload, Length);
    return H;
}

// Writes all of Bytes to Fd, waiting for room with poll: a writer that does
// not keep frames whole (the injected tear).
bool WriteRaw(int Fd, const void *Bytes, std::size_t Size) {
    const auto *P = static_cast<const unsigned char *>(Bytes);
    while (Size > 0) {
        const ssize_t N = ::write(Fd, P, Size);
        if (N > 0) {
            P += N;
            Size -= static_cast<std::size_t>(N);
            continue;
        }
        if (N < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        pollfd Pfd = {Fd, POLLOUT, 0};
        ::poll(&Pfd, 1, 1000);
    }
    return true;
}

// Sends through a Peer of its own, or through Shared, one the parent opened.
class Sender {
public:
    Sender(const std::string &Name, const Options &O, kwelsp::Peer *Shared)
        : Own_(Shared ? kwelsp::Peer() : kwelsp::Peer::open_for(Name, 10s)), Peer_(Shared ? *Shared : Own_),
          Writer_(Peer_, kSendTimeout), O_(O) {}

    // Sends one frame whole; a time out wrote nothing and is tried again.
    bool send(const kwelsp::Header &H, kwelsp::bytes_view Payload, WriterStats &Stats) {
        for (;;) {
            std::error_code Ec;
            if (O_.Through == Via::Peer)
                Peer_.send_for(H, Payload, kSendTimeout, Ec);
            else
                Writer_.write(H, Payload, Ec);
            if (!Ec)
                return true;
            if (Ec != kwelsp::errc::timed_out) {
                std::fprintf(stderr, "multi_writers: send: %s\n", Ec.message().c_str());
                return false;
            }
            ++Stats.Retries;
        }
    }
    bool flush() {
        std::error_code Ec;
        Writer_.flush(Ec);
        return !Ec;
    }
    int fd() const { return Peer_.native_handle(); }

private:
    kwelsp::Peer Own_;
    kwelsp::Peer &Peer_;
    kwelsp::Writer Writer_;
    const Options &O_;
};

int RunWriter(const std::string &Name, int W, const Options &O, kwelsp::Peer *Shared, WriterStats &Stats) {
    try {
        Sender S(Name, O, Shared);
        const std::size_t Length = LengthOf(W, O);
        std::vector<unsigned char> Payload(Length + 1);
        std::vector<unsigned char> Other(Length + 1);
        for (int Seq = 0; Seq < O.Frames; ++Seq) {
            FillPayload(W, Seq, Payload.data(), Length);
            kwelsp::Header H = HeaderFor(W, Seq, Payload.data(), Length);
            const kwelsp::bytes_view View(Payload.data(), Length);
            const bool Faulty = W == 0 && Seq == kFaultyFrame;
            if (Faulty && O.Inject == Fault::Lose)
                continue;
            if (Faulty && O.Inject == Fault::Tear && Seq + 1 < O.Frames) {
                // The first half, the next frame whole, then the rest.
                H.DestHandle = S.fd();
                H.DataLength = static_cast<int32_t>(Length);
                std::vector<unsigned char> Wire(kwelsp::header_size + Length);
                std::memcpy(Wire.data(), &H, kwelsp::header_size);
                std::memcpy(Wire.data() + kwelsp::header_size, Payload.data(), Length);
                const std::size_t Half = Wire.size() / 2;
                FillPayload(W, Seq + 1, Other.data(), Length);
                if (!S.flush() || !WriteRaw(S.fd(), Wire.data(), Half) ||
                    !S.send(HeaderFor(W, Seq + 1, Other.data(), Length),
                            kwelsp::bytes_view(Other.data(), Length), Stats) ||
                    !S.flush() || !WriteRaw(S.fd(), Wire.data() + Half, Wire.size() - Half))
                    return 1;
                ++Seq;
                continue;
            }
            for (int Copies = Faulty && O.Inject == Fault::Duplicate ? 2 : 1; Copies > 0; --Copies) {
                if (!S.send(H, View, Stats)) {
                    Stats.Failed = 1;
                    return 1;
                }
            }
        }
        if (!S.flush()) {
            Stats.Failed = 1;
            return 1;
        }
        return 0;
    } catch (const std::exception &E) {
        std::fprintf(stderr, "multi_writers: writer %d: %s\n", W, E.what());
        Stats.Failed = 1;
        return 1;
    }
}

struct Tally {
    long Frames = 0;
    long long Bytes = 0;
    long Lost = 0;
    long Duplicated = 0; // seen before, or out of its writer's order
    long Torn = 0;       // a header or payload that is not the frame it names
};

// Checks one frame against what its writer must have sent.
void Account(const kwelsp::FrameView &F, const Options &O, std::vector<int> &Next, Tally &T) {
    const int W = F.header.SrcHandle;
    const int Seq = F.header.LocalSequenceNumber;
    if (W < 0 || W >= O.Writers || Seq < 0 || Seq >= O.Frames) {
        ++T.Torn;
        return;
    }
    const std::size_t Length = LengthOf(W, O);
    if (F.header.ReturnCode != ~Seq || F.header.DataLength != static_cast<int32_t>(Length) ||
        F.header.RemoteSequenceNumber != static_cast<int32_t>(Length) || F.payload.size() != Length ||
        Checksum(F.payload.data(), Length) != F.header.opCode) {
        ++T.Torn;
        return;
    }
    ++T.Frames;
    T.Bytes += static_cast<long long>(kwelsp::header_size + Length);
    int &N = Next[static_cast<std::size_t>(W)];
    if (Seq == N) {
        ++N;
    } else if (Seq > N) {
        T.Lost += Seq - N;
        N = Seq + 1;
    } else {
        ++T.Duplicated;
    }
}

bool ParseOptions(int Argc, char **Argv, Options &O) {
    static const option kLong[] = {
        {"writers", required_argument, nullptr, 'w'},
        {"frames", required_argument, nullptr, 'f'},
        {"payload", required_argument, nullptr, 'p'},
        {"via", required_argument, nullptr, 'v'},
        {"inject", required_argument, nullptr, 'i'},
        {"small-writers", required_argument, nullptr, 's'},
        {"shared-peer", no_argument, nullptr, 'S'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int C;
    while ((C = ::getopt_long(Argc, Argv, "w:f:p:v:s:Si:h", kLong, nullptr)) != -1) {
        switch (C) {
        case 'w':
            O.Writers = std::atoi(optarg);
            break;
        case 'f':
            O.Frames = std::atoi(optarg);
            break;
        case 'p':
            O.Payload = std::atoi(optarg);
            break;
        case 's':
            O.SmallWriters = std::atoi(optarg);
            break;
        case 'S':
            O.SharedPeer = true;
            break;
        case 'v':
            if (std::strcmp(optarg, "peer") == 0)
                O.Through = Via::Peer;
            else if (std::strcmp(optarg, "writer") == 0)
                O.Through = Via::Writer;
            else
                return false;
            break;
        case 'i':
            if (std::strcmp(optarg, "lose") == 0)
                O.Inject = Fault::Lose;
            else if (std::strcmp(optarg, "duplicate") == 0)
                O.Inject = Fault::Duplicate;
            else if (std::strcmp(optarg, "tear") == 0)
                O.Inject = Fault::Tear;
            else
                return false;
            break;
        case 'h':
            std::printf("usage: multi_writers [--writers N] [--frames N] [--payload N]\n"
                        "                     [--via peer|writer] [--small-writers N]\n"
                        "                     [--shared-peer] [--inject lose|duplicate|tear]\n"
                        "  N writer processes (default 4) each send N frames (default 20000) of\n"
                        "  N payload bytes (default 10000, at most 16384) to one FIFO, through\n"
                        "  Peer::send_for or kwelsp::Writer; one kwelsp::Reader checks every frame.\n"
                        "  --small-writers: the last N writers send frames of PIPE_BUF bytes.\n"
                        "  --shared-peer: all writers share one Peer opened before the fork.\n"
                        "  --inject: writer 0 drops, repeats or tears one frame.\n");
            std::exit(0);
        default:
            return false;
        }
    }
    return optind == Argc && O.Writers > 0 && O.Frames > kFaultyFrame + 1 && O.SmallWriters >= 0 &&
           O.SmallWriters < O.Writers && O.Payload >= 0 && O.Payload <= static_cast<int>(kwelsp::max_payload);
}

const char *ViaName(Via V) {
    return V == Via::Peer ? "Peer::send_for" : "kwelsp::Writer";
}

} // namespace

int main(int Argc, char **Argv) {
    Options O;
    if (!ParseOptions(Argc, Argv, O)) {
        std::fprintf(stderr, "multi_writers: bad usage (try --help)\n");
        return 2;
    }
    kwelsp_test::TempDir Dir;
    const std::string Name = Dir.path("large");
    kwelsp::Transport T = kwelsp::Transport::publish(Name);

    auto *Stats =
        static_cast<WriterStats *>(::mmap(nullptr, sizeof(WriterStats) * static_cast<std::size_t>(O.Writers),
                                          PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (Stats == MAP_FAILED) {
        std::perror("multi_writers: mmap");
        return 1;
    }
    std::memset(Stats, 0, sizeof(WriterStats) * static_cast<std::size_t>(O.Writers));

    kwelsp::Peer Shared;
    if (O.SharedPeer)
        Shared = kwelsp::Peer(Name);

    const double Start = Now();
    std::vector<pid_t> Pids;
    for (int W = 0; W < O.Writers; ++W) {
        Pids.push_back(kwelsp_test::StartChild([&, W] {
            T.close(); // the child's copy: the name stays the parent's
            return RunWriter(Name, W, O, O.SharedPeer ? &Shared : nullptr, Stats[W]);
        }));
    }

    // Drains whatever is there after every wake-up; stops once every writer
    // has ended and nothing is left, so a frame too many shows as well as one
    // too few.
    kwelsp::Reader R(T);
    std::vector<int> Next(static_cast<std::size_t>(O.Writers), 0);
    std::vector<int> ExitStatus(static_cast<std::size_t>(O.Writers), -2);
    int Running = O.Writers;
    Tally Count;
    bool Broken = false;
    int32_t BrokenAt = -1;
    double LastFrame = Start;
    for (;;) {
        pollfd P = {T.native_handle(), POLLIN, 0};
        const int Ready = ::poll(&P, 1, kReapIntervalMs);
        if (Ready < 0 && errno == EINTR)
            continue;
        if (Ready > 0) {
            std::error_code Ec;
            const std::size_t Got =
                R.drain([&](const kwelsp::FrameView &F) { Account(F, O, Next, Count); }, Ec);
            if (Got > 0)
                LastFrame = Now();
            if (Ec) {
                Broken = R.broken();
                BrokenAt = Count.Frames;
                std::fprintf(stderr, "multi_writers: the reader stopped: %s\n", Ec.message().c_str());
                break;
            }
            continue;
        }
        for (int W = 0; W < O.Writers; ++W) {
            const std::size_t I = static_cast<std::size_t>(W);
            int Status;
            if (ExitStatus[I] == -2 && ::waitpid(Pids[I], &Status, WNOHANG) == Pids[I]) {
                ExitStatus[I] = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
                --Running;
            }
        }
        int Queued = -1;
        if (Running == 0 && ::ioctl(T.native_handle(), FIONREAD, &Queued) == 0 && Queued == 0)
            break;
        if (Now() - LastFrame > kIdleSeconds) {
            std::fprintf(stderr, "multi_writers: nothing for %.0f s, %d writers still running\n",
                         kIdleSeconds, Running);
            break;
        }
    }
    const double Seconds = LastFrame - Start;

    int WriterFailures = 0;
    long Retries = 0;
    for (int W = 0; W < O.Writers; ++W) {
        const std::size_t I = static_cast<std::size_t>(W);
        if (ExitStatus[I] == -2) { // still running: the reader stopped early
            ::kill(Pids[I], SIGKILL);
            kwelsp_test::WaitChild(Pids[I]);
            ExitStatus[I] = -1;
        }
        if (ExitStatus[I] != 0 || Stats[W].Failed)
            ++WriterFailures;
        Retries += Stats[W].Retries;
    }
    for (int W = 0; W < O.Writers; ++W)
        Count.Lost += O.Frames - Next[static_cast<std::size_t>(W)];
    const bool LeftOver = R.buffered() > 0;

    std::printf("%s%s, writers %d (%d of them small) x frames %d of %d payload bytes: frames %ld  "
                "seconds %.3f  frames/s %.0f  MB/s %.1f  timed-out retries %ld\n",
                ViaName(O.Through), O.SharedPeer ? " (one Peer shared)" : "", O.Writers, O.SmallWriters,
                O.Frames, O.Payload, Count.Frames, Seconds, static_cast<double>(Count.Frames) / Seconds,
                static_cast<double>(Count.Bytes) / Seconds / 1e6, Retries);
    std::printf("torn %ld  lost %ld  duplicated %ld  broken stream %s  bytes left %s  writer failures %d\n",
                Count.Torn, Count.Lost, Count.Duplicated, Broken ? "yes" : "no", LeftOver ? "yes" : "no",
                WriterFailures);
    if (Broken)
        std::printf("the stream broke after frame %ld\n", static_cast<long>(BrokenAt));
    const bool Whole = Count.Torn == 0 && Count.Lost == 0 && Count.Duplicated == 0 && !Broken && !LeftOver &&
                       WriterFailures == 0;
    return Whole ? 0 : 1;
}
