// multi_writers.cpp - frames larger than PIPE_BUF from several writer
// processes into one FIFO stay whole. Each writer sends its frames one way:
// the C library's SendLSPDataRaw, the C++ binding (Peer::send_for or
// kwelsp::Writer) or the Python module (Peer.send, in a python3 process of
// its own). One reader, a kwelsp::Reader or the C library's
// ReceiveLSPDataAsyncRaw, drains the FIFO as fast as it can (or pausing now
// and then) and checks every frame: its writer, its sequence number and its
// payload, so that a frame torn by another writer's bytes, lost, duplicated
// or out of its writer's order is counted, and a stream that lost its
// framing (broken_stream) ends the run. A C send that gives up after part
// of its frame fails the run too.
//
// usage: multi_writers [--writers N] [--frames N] [--payload N]
//                      [--via WAY[,WAY...]] [--reader binding|c] [--pausing]
//                      [--small-writers N] [--shared-peer]
//                      [--inject lose|duplicate|tear]
// --via gives the ways of writing (c, peer, writer, python) that the writers
// take in turn. A python writer runs tests/multi_writers_sender.py under
// KWELSP_PYTHON_SOURCE (the checkout) with the library KWELSP_LIBRARY names.
// --pausing makes the reader stop for 20 ms after every 500 frames, so that
// the writers meet a full pipe in the middle of their frames.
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

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kwelsp.hpp"
#include "kwelsp_test_util.h"
#include "kwelsp_writev_count.h"

namespace {

using namespace std::chrono_literals;

// How long a writer waits for room for one frame before it tries again (a
// time out writes nothing, so the retry is safe), and how long the reader
// waits for anything before it gives up on the writers.
constexpr auto kSendTimeout = 10s;
constexpr double kIdleSeconds = 20.0;
constexpr int kReapIntervalMs = 20;

enum class Via { C, Peer, Writer, Python };
enum class ReadVia { Binding, C };
enum class Fault { None, Lose, Duplicate, Tear };

struct Options {
    int Writers = 4;
    int Frames = 20000;
    int Payload = 10000;
    int SmallWriters = 0;
    bool SharedPeer = false;
    bool Pausing = false;
    std::vector<Via> Ways{Via::Peer};
    ReadVia Reader = ReadVia::Binding;
    Fault Inject = Fault::None;
};

// A pausing reader's pauses: long enough for the writers to fill the pipe
// and wait in the middle of their frames, well within the time a send
// waits for room for a frame it has begun.
constexpr long kPauseEvery = 500;
constexpr useconds_t kPauseMicroseconds = 20000;

// The frame of writer 0 that an injected fault hits.
constexpr int kFaultyFrame = 10;

// The payload of a small writer's frames: the frame is PIPE_BUF bytes.
constexpr int kSmallPayload = static_cast<int>(kwelsp::frame::atomic_bytes - kwelsp::header_size);

// The way writer W writes.
Via WayOf(int W, const Options &O) {
    return O.Ways[static_cast<std::size_t>(W) % O.Ways.size()];
}

// The payload size of every frame of writer W.
std::size_t LengthOf(int W, const Options &O) {
    return static_cast<std::size_t>(W >= O.Writers - O.SmallWriters ? kSmallPayload : O.Payload);
}

// What each writer reports back through shared memory.
struct WriterStats {
    long Retries; // sends that timed out or were refused (nothing written), repeated
    long Cut;     // C sends that gave up after part of their frame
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

// Every writer's payloads are slices of a pool of random bytes of its own:
// frame Seq carries the bytes from PoolOffset(Seq) on, which differ from
// frame to frame, so a piece of one frame inside another is seen. The
// Python writer reads its pool from a file (multi_writers_sender.py).
constexpr std::size_t kPoolSpan = kwelsp::max_payload;
constexpr std::size_t kPoolStride = 4099; // odd: all 16384 offsets in turn
constexpr std::size_t kPoolBytes = kPoolSpan + kwelsp::max_payload;

std::size_t PoolOffset(int Seq) {
    return static_cast<std::size_t>(Seq) * kPoolStride % kPoolSpan;
}

std::vector<unsigned char> PoolOf(int W) {
    std::vector<unsigned char> Pool(kPoolBytes);
    uint64_t State = Mix64((static_cast<uint64_t>(W) << 32) ^ 0x9e3779b97f4a7c15ull);
    for (std::size_t I = 0; I < kPoolBytes; I += 8) {
        State ^= State << 13;
        State ^= State >> 7;
        State ^= State << 17;
        std::memcpy(&Pool[I], &State, 8);
    }
    return Pool;
}

double Now() {
    timespec T;
    ::clock_gettime(CLOCK_MONOTONIC, &T);
    return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) / 1e9;
}

kwelsp::Header HeaderFor(int W, int Seq, std::size_t Length) {
    kwelsp::Header H{};
    H.SrcHandle = W;
    H.LocalSequenceNumber = Seq;
    H.RemoteSequenceNumber = static_cast<int32_t>(Length);
    H.ReturnCode = ~Seq;
    H.opCode = static_cast<uint32_t>(PoolOffset(Seq));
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

// Sends one writer's frames: through a Peer of its own, or through Shared,
// one the parent opened; by the binding or by the C library's send on that
// Peer's descriptor.
class Sender {
public:
    Sender(const std::string &Name, Via Way, kwelsp::Peer *Shared)
        : Own_(Shared ? kwelsp::Peer() : kwelsp::Peer::open_for(Name, 10s)), Peer_(Shared ? *Shared : Own_),
          Writer_(Peer_, kSendTimeout), Way_(Way) {}

    // Sends one frame whole; a send that wrote nothing is tried again.
    bool send(const kwelsp::Header &H, kwelsp::bytes_view Payload, WriterStats &Stats) {
        return Way_ == Via::C ? send_c(H, Payload, Stats) : send_binding(H, Payload, Stats);
    }
    bool flush() {
        std::error_code Ec;
        Writer_.flush(Ec);
        return !Ec;
    }
    int fd() const { return Peer_.native_handle(); }

private:
    bool send_binding(const kwelsp::Header &H, kwelsp::bytes_view Payload, WriterStats &Stats) {
        for (;;) {
            std::error_code Ec;
            if (Way_ == Via::Peer)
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
    // SendLSPDataRaw as a C client calls it: a send refused with nothing
    // written (the lock busy, the pipe full) waits for room and goes again;
    // one that gave up after part of its frame has cut the stream.
    bool send_c(kwelsp::Header H, kwelsp::bytes_view Payload, WriterStats &Stats) {
        H.DestHandle = fd();
        H.DataLength = static_cast<int32_t>(Payload.size());
        for (;;) {
            const long long Before = kwelsp_test::WritevBytes;
            const int32_t Rc = SendLSPDataRaw(&H, Payload.data(), "multi_writers");
            if (Rc == 0)
                return true;
            if (Rc != LSP_ERROR_SEND_RETRIES) {
                std::fprintf(stderr, "multi_writers: SendLSPDataRaw gave %d\n", static_cast<int>(Rc));
                return false;
            }
            if (kwelsp_test::WritevBytes != Before) {
                ++Stats.Cut;
                std::fprintf(stderr, "multi_writers: SendLSPDataRaw gave up after %lld bytes of a frame\n",
                             kwelsp_test::WritevBytes - Before);
                return false;
            }
            ++Stats.Retries;
            pollfd P = {fd(), POLLOUT, 0};
            ::poll(&P, 1, 1000);
        }
    }

    kwelsp::Peer Own_;
    kwelsp::Peer &Peer_;
    kwelsp::Writer Writer_;
    const Via Way_;
};

int RunWriter(const std::string &Name, int W, const Options &O, kwelsp::Peer *Shared, WriterStats &Stats) {
    try {
        Sender S(Name, WayOf(W, O), Shared);
        const std::size_t Length = LengthOf(W, O);
        const std::vector<unsigned char> Pool = PoolOf(W);
        for (int Seq = 0; Seq < O.Frames; ++Seq) {
            kwelsp::Header H = HeaderFor(W, Seq, Length);
            const kwelsp::bytes_view View(&Pool[PoolOffset(Seq)], Length);
            const bool Faulty = W == 0 && Seq == kFaultyFrame;
            if (Faulty && O.Inject == Fault::Lose)
                continue;
            if (Faulty && O.Inject == Fault::Tear && Seq + 1 < O.Frames) {
                // The first half, the next frame whole, then the rest.
                H.DestHandle = S.fd();
                H.DataLength = static_cast<int32_t>(Length);
                std::vector<unsigned char> Wire(kwelsp::header_size + Length);
                std::memcpy(Wire.data(), &H, kwelsp::header_size);
                std::memcpy(Wire.data() + kwelsp::header_size, View.data(), Length);
                const std::size_t Half = Wire.size() / 2;
                if (!S.flush() || !WriteRaw(S.fd(), Wire.data(), Half) ||
                    !S.send(HeaderFor(W, Seq + 1, Length),
                            kwelsp::bytes_view(&Pool[PoolOffset(Seq + 1)], Length), Stats) ||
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

// A Python writer: python3 runs multi_writers_sender.py with the writer's
// pool in a file of the temp dir. The child's exit status is the result.
int RunPythonWriter(const std::string &Name, int W, const Options &O, const kwelsp_test::TempDir &Dir) {
    const char *Source = std::getenv("KWELSP_PYTHON_SOURCE");
    if (Source == nullptr || std::getenv("KWELSP_LIBRARY") == nullptr) {
        std::fprintf(stderr,
                     "multi_writers: a python writer needs KWELSP_PYTHON_SOURCE and KWELSP_LIBRARY\n");
        return 1;
    }
    const std::string PoolFile = Dir.path("pool." + std::to_string(W));
    const std::vector<unsigned char> Pool = PoolOf(W);
    std::ofstream(PoolFile, std::ios::binary)
        .write(reinterpret_cast<const char *>(Pool.data()), static_cast<std::streamsize>(Pool.size()));
    const std::string Script = std::string(Source) + "/tests/multi_writers_sender.py";
    const std::string PythonPath = std::string(Source) + "/python";
    ::setenv("PYTHONPATH", PythonPath.c_str(), 1);
    const std::string Writer = std::to_string(W), Frames = std::to_string(O.Frames),
                      Length = std::to_string(LengthOf(W, O));
    ::execlp("python3", "python3", Script.c_str(), Name.c_str(), Writer.c_str(), Frames.c_str(),
             Length.c_str(), PoolFile.c_str(), static_cast<char *>(nullptr));
    std::perror("multi_writers: exec python3");
    return 1;
}

struct Tally {
    long Frames = 0;
    long long Bytes = 0;
    long Lost = 0;
    long Duplicated = 0; // seen before, or out of its writer's order
    long Torn = 0;       // a header or payload that is not the frame it names
};

// Checks one frame against what its writer must have sent.
void Account(const kwelsp::FrameView &F, const Options &O,
             const std::vector<std::vector<unsigned char>> &Pools, std::vector<int> &Next, Tally &T) {
    const int W = F.header.SrcHandle;
    const int Seq = F.header.LocalSequenceNumber;
    if (W < 0 || W >= O.Writers || Seq < 0 || Seq >= O.Frames) {
        ++T.Torn;
        return;
    }
    const std::size_t Length = LengthOf(W, O);
    if (F.header.ReturnCode != ~Seq || F.header.DataLength != static_cast<int32_t>(Length) ||
        F.header.RemoteSequenceNumber != static_cast<int32_t>(Length) || F.payload.size() != Length ||
        F.header.opCode != PoolOffset(Seq) ||
        std::memcmp(F.payload.data(), &Pools[static_cast<std::size_t>(W)][PoolOffset(Seq)], Length) != 0) {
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

bool ParseWays(const char *List, std::vector<Via> &Ways) {
    Ways.clear();
    std::string Rest = List;
    while (!Rest.empty()) {
        const std::size_t Comma = Rest.find(',');
        const std::string Way = Rest.substr(0, Comma);
        if (Way == "c")
            Ways.push_back(Via::C);
        else if (Way == "peer")
            Ways.push_back(Via::Peer);
        else if (Way == "writer")
            Ways.push_back(Via::Writer);
        else if (Way == "python")
            Ways.push_back(Via::Python);
        else
            return false;
        Rest = Comma == std::string::npos ? "" : Rest.substr(Comma + 1);
    }
    return !Ways.empty();
}

bool ParseOptions(int Argc, char **Argv, Options &O) {
    static const option kLong[] = {
        {"writers", required_argument, nullptr, 'w'},
        {"frames", required_argument, nullptr, 'f'},
        {"payload", required_argument, nullptr, 'p'},
        {"via", required_argument, nullptr, 'v'},
        {"reader", required_argument, nullptr, 'r'},
        {"pausing", no_argument, nullptr, 'P'},
        {"inject", required_argument, nullptr, 'i'},
        {"small-writers", required_argument, nullptr, 's'},
        {"shared-peer", no_argument, nullptr, 'S'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int C;
    while ((C = ::getopt_long(Argc, Argv, "w:f:p:v:r:Ps:Si:h", kLong, nullptr)) != -1) {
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
        case 'P':
            O.Pausing = true;
            break;
        case 'v':
            if (!ParseWays(optarg, O.Ways))
                return false;
            break;
        case 'r':
            if (std::strcmp(optarg, "binding") == 0)
                O.Reader = ReadVia::Binding;
            else if (std::strcmp(optarg, "c") == 0)
                O.Reader = ReadVia::C;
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
                        "                     [--via WAY[,WAY...]] [--reader binding|c] [--pausing]\n"
                        "                     [--small-writers N] [--shared-peer]\n"
                        "                     [--inject lose|duplicate|tear]\n"
                        "  N writer processes (default 4) each send N frames (default 20000) of\n"
                        "  N payload bytes (default 10000, at most 16384) to one FIFO, each one\n"
                        "  WAY (c: SendLSPDataRaw, peer: Peer::send_for, writer: kwelsp::Writer,\n"
                        "  python: the Python module's Peer.send; the writers take them in turn;\n"
                        "  default peer); one reader checks every frame: a kwelsp::Reader, or\n"
                        "  ReceiveLSPDataAsyncRaw with --reader c.\n"
                        "  --pausing: the reader stops for 20 ms after every 500 frames.\n"
                        "  --small-writers: the last N writers send frames of PIPE_BUF bytes.\n"
                        "  --shared-peer: all writers share one Peer opened before the fork.\n"
                        "  --inject: writer 0 drops, repeats or tears one frame.\n"
                        "  python writers need KWELSP_PYTHON_SOURCE (the checkout) and\n"
                        "  KWELSP_LIBRARY (a library python3 can load).\n");
            std::exit(0);
        default:
            return false;
        }
    }
    const bool PythonFirst = O.Ways.front() == Via::Python;
    const bool PythonAny = std::find(O.Ways.begin(), O.Ways.end(), Via::Python) != O.Ways.end();
    return optind == Argc && O.Writers > 0 && O.Frames > kFaultyFrame + 1 && O.SmallWriters >= 0 &&
           O.SmallWriters < O.Writers && O.Payload >= 0 &&
           O.Payload <= static_cast<int>(kwelsp::max_payload) && !(PythonFirst && O.Inject != Fault::None) &&
           !(PythonAny && O.SharedPeer);
}

std::string WaysName(const Options &O) {
    static const char *const kNames[] = {"SendLSPDataRaw", "Peer::send_for", "kwelsp::Writer",
                                         "Python Peer.send"};
    std::string Out;
    for (Via V : O.Ways)
        Out += (Out.empty() ? "" : ", ") + std::string(kNames[static_cast<int>(V)]);
    return Out;
}

// Takes one frame with the C library's receive into Buf, as a view.
// False when nothing was there (another look at poll).
bool ReceiveC(int Fd, std::vector<unsigned char> &Buf, kwelsp::FrameView &F) {
    LSP_HEADER_PACKET Hdr;
    std::memset(&Hdr, 0, sizeof Hdr);
    const int32_t Rc = ReceiveLSPDataAsyncRaw(Fd, &Hdr, Buf.data(), "multi_writers");
    if (Rc == -1 && errno == EAGAIN)
        return false;
    F.header = Hdr;
    // A result that is not the payload's length leaves a payload that
    // cannot match, so the frame counts as torn.
    const std::size_t Got = Rc > 0 && Hdr.DataLength > 0 ? static_cast<std::size_t>(Rc) : 0;
    F.payload = kwelsp::bytes_view(Buf.data(), Got);
    if (Rc < 0)
        F.header.ReturnCode = Rc;
    return true;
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
    std::vector<std::vector<unsigned char>> Pools;
    for (int W = 0; W < O.Writers; ++W)
        Pools.push_back(PoolOf(W));

    const double Start = Now();
    std::vector<pid_t> Pids;
    for (int W = 0; W < O.Writers; ++W) {
        Pids.push_back(kwelsp_test::StartChild([&, W] {
            T.close(); // the child's copy: the name stays the parent's
            if (WayOf(W, O) == Via::Python)
                return RunPythonWriter(Name, W, O, Dir);
            return RunWriter(Name, W, O, O.SharedPeer ? &Shared : nullptr, Stats[W]);
        }));
    }

    // Drains whatever is there after every wake-up; stops once every writer
    // has ended and nothing is left, so a frame too many shows as well as one
    // too few.
    kwelsp::Reader R(T);
    std::vector<unsigned char> Buf(kwelsp::max_payload);
    std::vector<int> Next(static_cast<std::size_t>(O.Writers), 0);
    std::vector<int> ExitStatus(static_cast<std::size_t>(O.Writers), -2);
    int Running = O.Writers;
    Tally Count;
    bool Broken = false;
    int32_t BrokenAt = -1;
    double LastFrame = Start;
    long NextPause = kPauseEvery;
    for (;;) {
        pollfd P = {T.native_handle(), POLLIN, 0};
        const int Ready = ::poll(&P, 1, kReapIntervalMs);
        if (Ready < 0 && errno == EINTR)
            continue;
        if (Ready > 0) {
            std::error_code Ec;
            std::size_t Got = 0;
            if (O.Reader == ReadVia::Binding) {
                Got = R.drain([&](const kwelsp::FrameView &F) { Account(F, O, Pools, Next, Count); }, Ec);
            } else {
                kwelsp::FrameView F;
                if (ReceiveC(T.native_handle(), Buf, F)) {
                    Account(F, O, Pools, Next, Count);
                    Got = 1;
                }
            }
            if (Got > 0)
                LastFrame = Now();
            if (Ec) {
                Broken = R.broken();
                BrokenAt = Count.Frames;
                std::fprintf(stderr, "multi_writers: the reader stopped: %s\n", Ec.message().c_str());
                break;
            }
            if (O.Pausing && Count.Frames + Count.Torn >= NextPause) {
                NextPause += kPauseEvery;
                ::usleep(kPauseMicroseconds);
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
    long Retries = 0, Cut = 0;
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
        Cut += Stats[W].Cut;
    }
    for (int W = 0; W < O.Writers; ++W)
        Count.Lost += O.Frames - Next[static_cast<std::size_t>(W)];
    const bool LeftOver = R.buffered() > 0;

    std::printf("%s%s into %s%s, writers %d (%d of them small) x frames %d of %d payload bytes: "
                "frames %ld  seconds %.3f  frames/s %.0f  MB/s %.1f  repeated sends %ld\n",
                WaysName(O).c_str(), O.SharedPeer ? " (one Peer shared)" : "",
                O.Reader == ReadVia::Binding ? "kwelsp::Reader" : "ReceiveLSPDataAsyncRaw",
                O.Pausing ? " (pausing)" : "", O.Writers, O.SmallWriters, O.Frames, O.Payload, Count.Frames,
                Seconds, static_cast<double>(Count.Frames) / Seconds,
                static_cast<double>(Count.Bytes) / Seconds / 1e6, Retries);
    std::printf("torn %ld  lost %ld  duplicated %ld  broken stream %s  bytes left %s  sends cut %ld  "
                "writer failures %d\n",
                Count.Torn, Count.Lost, Count.Duplicated, Broken ? "yes" : "no", LeftOver ? "yes" : "no", Cut,
                WriterFailures);
    if (Broken)
        std::printf("the stream broke after frame %ld\n", static_cast<long>(BrokenAt));
    const bool Whole = Count.Torn == 0 && Count.Lost == 0 && Count.Duplicated == 0 && !Broken && !LeftOver &&
                       Cut == 0 && WriterFailures == 0;
    return Whole ? 0 : 1;
}
