// bench_relay.cpp - kwelsp-bench-relay: frames per second and round trip
// through two relays on loopback (FIFO -> relay -> CURVE over TCP -> relay
// -> FIFO), beside a plain ZeroMQ DEALER/ROUTER pair with the same CURVE
// setting carrying the same frames, one message per frame. The ratio is the
// relay's share of the cost: its FIFOs, its protocol and its second hop
// through the kernel.
//
//   kwelsp-bench-relay [--frames N] [--round-trips N] [--sizes A,B,...]
//                      [--insecure] [--smoke] [--show-stats] [--relay PATH]
//
// Every frame is checked on arrival (sequence and length); a lost or
// reordered one stops the run with status 1.
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "kwelsp.h"

namespace {

struct Options {
    long Frames = 200000;
    long RoundTrips = 20000;
    std::vector<long> Sizes{16, 1024, 16384};
    bool Insecure = false;
    bool ShowStats = false;
    std::string Relay = KWELSP_TOOL_PATH;
};

uint64_t NowNs() {
    timespec T;
    clock_gettime(CLOCK_MONOTONIC, &T);
    return static_cast<uint64_t>(T.tv_sec) * 1000000000u + static_cast<uint64_t>(T.tv_nsec);
}

[[noreturn]] void Die(const std::string &Why) {
    std::fprintf(stderr, "kwelsp-bench-relay: %s\n", Why.c_str());
    std::exit(1);
}

std::vector<unsigned char> MakeFrame(long Payload, long Seq) {
    std::vector<unsigned char> F(LSP_HEADER_SIZE + static_cast<std::size_t>(Payload));
    LSP_HEADER_PACKET H;
    std::memset(&H, 0, sizeof H);
    H.LocalSequenceNumber = static_cast<int32_t>(Seq);
    H.DataLength = static_cast<int32_t>(Payload);
    std::memcpy(F.data(), &H, sizeof H);
    for (long I = 0; I < Payload; ++I)
        F[LSP_HEADER_SIZE + static_cast<std::size_t>(I)] = static_cast<unsigned char>(I * 7 + Seq);
    return F;
}

int32_t SeqOf(const unsigned char *Frame) {
    LSP_HEADER_PACKET H;
    std::memcpy(&H, Frame, sizeof H);
    return H.LocalSequenceNumber;
}

// ---------------------------------------------------------------------------
// FIFO ends, as a local client of the relay uses them.

int OpenFifo(const std::string &Path, int Flags) {
    for (int I = 0; I < 200; ++I) {
        const int Fd = ::open(Path.c_str(), Flags | O_NONBLOCK | O_CLOEXEC);
        if (Fd >= 0)
            return Fd;
        ::usleep(10000);
    }
    Die("cannot open " + Path + ": " + std::strerror(errno));
}

// A frame above PIPE_BUF waits until the pipe's page slots surely have room
// for all of it (the relay's own rule: at most two slots per page queued,
// plus two), so it goes in one write; smaller ones wait for POLLOUT on
// EAGAIN.
bool Room(int Fd, std::size_t Size) {
    int Queued = 0;
    const int Capacity = ::fcntl(Fd, F_GETPIPE_SZ);
    if (Capacity <= 0 || ::ioctl(Fd, FIONREAD, &Queued) != 0)
        return false;
    const std::size_t Page = 4096, Slots = static_cast<std::size_t>(Capacity) / Page;
    const std::size_t Used = Queued == 0 ? 0 : 2 * (static_cast<std::size_t>(Queued) / Page) + 3;
    return Used + (Size + Page - 1) / Page + 1 <= Slots;
}

void WriteFrame(int Fd, const std::vector<unsigned char> &F) {
    for (;;) {
        if (F.size() > PIPE_BUF && !Room(Fd, F.size())) {
            ::usleep(20);
            continue;
        }
        const ssize_t N = ::write(Fd, F.data(), F.size());
        if (N == static_cast<ssize_t>(F.size()))
            return;
        if (N > 0)
            Die("a frame was cut by a partial write");
        if (errno != EAGAIN)
            Die(std::string("write: ") + std::strerror(errno));
        pollfd P{Fd, POLLOUT, 0};
        ::poll(&P, 1, 100);
    }
}

// Reads frames from a FIFO whole, buffering what a read brings.
class FrameReader {
public:
    explicit FrameReader(int Fd) : Fd_(Fd), Buf_(1 << 20) {}
    // The next frame's start, valid until the next call; waits for it.
    const unsigned char *Next(std::size_t &Size) {
        for (;;) {
            if (End_ - Start_ >= LSP_HEADER_SIZE) {
                LSP_HEADER_PACKET H;
                std::memcpy(&H, Buf_.data() + Start_, sizeof H);
                Size = LSP_HEADER_SIZE + static_cast<std::size_t>(H.DataLength > 0 ? H.DataLength : 0);
                if (End_ - Start_ >= Size) {
                    const unsigned char *P = Buf_.data() + Start_;
                    Start_ += Size;
                    return P;
                }
            }
            if (Start_ > 0) {
                std::memmove(Buf_.data(), Buf_.data() + Start_, End_ - Start_);
                End_ -= Start_;
                Start_ = 0;
            }
            const ssize_t N = ::read(Fd_, Buf_.data() + End_, Buf_.size() - End_);
            if (N > 0) {
                End_ += static_cast<std::size_t>(N);
                continue;
            }
            if (N < 0 && errno != EAGAIN)
                Die(std::string("read: ") + std::strerror(errno));
            pollfd P{Fd_, POLLIN, 0};
            if (::poll(&P, 1, 10000) == 0)
                Die("no frame for 10 s");
        }
    }

private:
    int Fd_;
    std::vector<unsigned char> Buf_;
    std::size_t Start_ = 0, End_ = 0;
};

// ---------------------------------------------------------------------------
// The two relays, as child processes.

struct Keys {
    char ServerPublic[41], ServerSecret[41], ClientPublic[41], ClientSecret[41];
};

void WriteKey(const std::string &Path, const char *Key, mode_t Mode) {
    const int Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, Mode);
    if (Fd < 0 || ::fchmod(Fd, Mode) != 0 || ::write(Fd, Key, 40) != 40 || ::close(Fd) != 0)
        Die("cannot write " + Path);
}

pid_t Spawn(const std::string &Tool, const std::vector<std::string> &Args, const std::string &Log) {
    const pid_t Pid = ::fork();
    if (Pid == 0) {
        const int Fd = ::open(Log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (Fd >= 0) {
            ::dup2(Fd, STDERR_FILENO);
            ::dup2(Fd, STDOUT_FILENO);
        }
        std::vector<char *> Argv{const_cast<char *>(Tool.c_str()), const_cast<char *>("relay")};
        for (const std::string &A : Args)
            Argv.push_back(const_cast<char *>(A.c_str()));
        Argv.push_back(nullptr);
        ::execv(Tool.c_str(), Argv.data());
        ::_exit(127);
    }
    return Pid;
}

void Stop(pid_t Pid) {
    if (Pid <= 0)
        return;
    ::kill(Pid, SIGTERM);
    int Status;
    ::waitpid(Pid, &Status, 0);
}

int FreePort() {
    return 20000 + static_cast<int>((NowNs() / 1000 + static_cast<uint64_t>(::getpid()) * 7) % 40000);
}

class Relays {
public:
    Relays(const Options &O, const std::string &Dir, const Keys &K) : Dir_(Dir) {
        static int Run = 0;
        const std::string Tag = std::to_string(++Run);
        const std::string Ep = "tcp://127.0.0.1:" + std::to_string(FreePort());
        std::vector<std::string> B{
            "--stats",   Dir + "/b" + Tag + ".stats",     "--bind",   Ep,    "--deliver", Dir + "/b.in",
            "--forward", Dir + "/b.out=" + Dir + "/a.in", "--window", "1024"};
        std::vector<std::string> A{
            "--stats",   Dir + "/a" + Tag + ".stats",     "--connect", Ep,    "--deliver", Dir + "/a.in",
            "--forward", Dir + "/a.out=" + Dir + "/b.in", "--window",  "1024"};
        if (O.Insecure) {
            B.push_back("--insecure");
            A.push_back("--insecure");
        } else {
            WriteKey(Dir + "/b.key", K.ServerSecret, 0600);
            WriteKey(Dir + "/b.pub", K.ServerPublic, 0644);
            WriteKey(Dir + "/a.key", K.ClientSecret, 0600);
            WriteKey(Dir + "/a.pub", K.ClientPublic, 0644);
            B.insert(B.end(), {"--key", Dir + "/b.key", "--allow", Dir + "/a.pub"});
            A.insert(A.end(), {"--key", Dir + "/a.key", "--server-key", Dir + "/b.pub"});
        }
        ::mkfifo((Dir + "/a.in").c_str(), 0600);
        ::mkfifo((Dir + "/b.in").c_str(), 0600);
        BPid_ = Spawn(O.Relay, B, Dir + "/relays.log");
        APid_ = Spawn(O.Relay, A, Dir + "/relays.log");
        // Wait until each relay has made its stand-in and learnt what the
        // other delivers: a frame into a.out comes out of b.in.
        struct stat St;
        for (int I = 0; I < 500; ++I) {
            if (::stat((Dir + "/a.out").c_str(), &St) == 0 && ::stat((Dir + "/b.out").c_str(), &St) == 0)
                break;
            ::usleep(10000);
        }
    }
    ~Relays() {
        Stop(APid_);
        Stop(BPid_);
    }

private:
    std::string Dir_;
    pid_t APid_ = -1, BPid_ = -1;
};

// ---------------------------------------------------------------------------
// Measurements

struct Result {
    double FramesPerSec = 0, MBPerSec = 0, MedianUs = 0, P99Us = 0;
};

double Quantile(std::vector<double> &V, double Q) {
    std::sort(V.begin(), V.end());
    return V.empty() ? 0 : V[std::min(V.size() - 1, static_cast<std::size_t>(Q * V.size()))];
}

Result RelayStream(const std::string &Dir, long Payload, long Count) {
    const int Out = OpenFifo(Dir + "/a.out", O_WRONLY);
    const int In = OpenFifo(Dir + "/b.in", O_RDWR);
    FrameReader R(In);
    std::vector<std::vector<unsigned char>> Frames;
    for (long I = 0; I < 64; ++I)
        Frames.push_back(MakeFrame(Payload, 0));
    // Warm up: the relays have met once a frame went through.
    WriteFrame(Out, MakeFrame(Payload, -1));
    std::size_t Size;
    R.Next(Size);
    const uint64_t T0 = NowNs();
    std::thread Sender([&] {
        for (long I = 0; I < Count; ++I) {
            std::vector<unsigned char> &F = Frames[static_cast<std::size_t>(I % 64)];
            LSP_HEADER_PACKET *H = reinterpret_cast<LSP_HEADER_PACKET *>(F.data());
            H->LocalSequenceNumber = static_cast<int32_t>(I);
            WriteFrame(Out, F);
        }
    });
    for (long I = 0; I < Count; ++I) {
        const unsigned char *F = R.Next(Size);
        if (SeqOf(F) != I || Size != static_cast<std::size_t>(LSP_HEADER_SIZE + Payload))
            Die("relay stream: frame " + std::to_string(I) + " out of order or cut");
    }
    const double Secs = static_cast<double>(NowNs() - T0) / 1e9;
    Sender.join();
    ::close(Out);
    ::close(In);
    Result Res;
    Res.FramesPerSec = static_cast<double>(Count) / Secs;
    Res.MBPerSec = Res.FramesPerSec * static_cast<double>(LSP_HEADER_SIZE + Payload) / 1e6;
    return Res;
}

// A client writes into a.out and waits for the reply on a.in; an echo on
// the other side reads b.in and writes into b.out.
Result RelayRoundTrip(const std::string &Dir, long Payload, long Count) {
    std::atomic<bool> Done{false};
    std::thread Echo([&] {
        const int In = OpenFifo(Dir + "/b.in", O_RDWR);
        const int Out = OpenFifo(Dir + "/b.out", O_WRONLY);
        FrameReader R(In);
        for (long I = 0; I <= Count; ++I) {
            std::size_t Size;
            const unsigned char *F = R.Next(Size);
            WriteFrame(Out, std::vector<unsigned char>(F, F + Size));
        }
        Done = true;
        ::close(In);
        ::close(Out);
    });
    const int Out = OpenFifo(Dir + "/a.out", O_WRONLY);
    const int In = OpenFifo(Dir + "/a.in", O_RDWR);
    FrameReader R(In);
    std::vector<double> Us;
    std::vector<unsigned char> F = MakeFrame(Payload, 0);
    for (long I = 0; I <= Count; ++I) {
        reinterpret_cast<LSP_HEADER_PACKET *>(F.data())->LocalSequenceNumber = static_cast<int32_t>(I);
        const uint64_t T0 = NowNs();
        WriteFrame(Out, F);
        std::size_t Size;
        const unsigned char *Reply = R.Next(Size);
        if (SeqOf(Reply) != I)
            Die("relay round trip: reply out of order");
        if (I > 0) // the first one waits for the relays to meet
            Us.push_back(static_cast<double>(NowNs() - T0) / 1e3);
    }
    Echo.join();
    ::close(Out);
    ::close(In);
    Result Res;
    Res.MedianUs = Quantile(Us, 0.5);
    Res.P99Us = Quantile(Us, 0.99);
    return Res;
}

struct ZmqPair {
    ZmqPair(const Options &O, const Keys &K) {
        Ctx = zmq_ctx_new();
        Server = zmq_socket(Ctx, ZMQ_ROUTER);
        Client = zmq_socket(Ctx, ZMQ_DEALER);
        const int Zero = 0, One = 1, Hwm = 4000;
        for (void *S : {Server, Client}) {
            zmq_setsockopt(S, ZMQ_LINGER, &Zero, sizeof Zero);
            zmq_setsockopt(S, ZMQ_SNDHWM, &Hwm, sizeof Hwm);
            zmq_setsockopt(S, ZMQ_RCVHWM, &Hwm, sizeof Hwm);
        }
        if (!O.Insecure) {
            zmq_setsockopt(Server, ZMQ_CURVE_SERVER, &One, sizeof One);
            zmq_setsockopt(Server, ZMQ_CURVE_SECRETKEY, K.ServerSecret, 40);
            zmq_setsockopt(Client, ZMQ_CURVE_SERVERKEY, K.ServerPublic, 40);
            zmq_setsockopt(Client, ZMQ_CURVE_PUBLICKEY, K.ClientPublic, 40);
            zmq_setsockopt(Client, ZMQ_CURVE_SECRETKEY, K.ClientSecret, 40);
        }
        const std::string Ep = "tcp://127.0.0.1:" + std::to_string(FreePort() + 1);
        if (zmq_bind(Server, Ep.c_str()) != 0 || zmq_connect(Client, Ep.c_str()) != 0)
            Die(std::string("plain pair: ") + zmq_strerror(zmq_errno()));
    }
    ~ZmqPair() {
        zmq_close(Client);
        zmq_close(Server);
        zmq_ctx_term(Ctx);
    }
    void *Ctx, *Server, *Client;
};

Result PlainStream(const Options &O, const Keys &K, long Payload, long Count) {
    ZmqPair P(O, K);
    std::vector<unsigned char> F = MakeFrame(Payload, -1);
    zmq_send(P.Client, F.data(), F.size(), 0);
    std::vector<unsigned char> Rid(256), Buf(LSP_MAX_FRAME);
    zmq_recv(P.Server, Rid.data(), Rid.size(), 0);
    zmq_recv(P.Server, Buf.data(), Buf.size(), 0);
    const uint64_t T0 = NowNs();
    std::thread Sender([&] {
        std::vector<unsigned char> G = MakeFrame(Payload, 0);
        for (long I = 0; I < Count; ++I) {
            reinterpret_cast<LSP_HEADER_PACKET *>(G.data())->LocalSequenceNumber = static_cast<int32_t>(I);
            zmq_send(P.Client, G.data(), G.size(), 0);
        }
    });
    for (long I = 0; I < Count; ++I) {
        zmq_recv(P.Server, Rid.data(), Rid.size(), 0);
        const int N = zmq_recv(P.Server, Buf.data(), Buf.size(), 0);
        if (N != static_cast<int>(LSP_HEADER_SIZE + Payload) || SeqOf(Buf.data()) != I)
            Die("plain stream: message out of order or cut");
    }
    const double Secs = static_cast<double>(NowNs() - T0) / 1e9;
    Sender.join();
    Result Res;
    Res.FramesPerSec = static_cast<double>(Count) / Secs;
    Res.MBPerSec = Res.FramesPerSec * static_cast<double>(LSP_HEADER_SIZE + Payload) / 1e6;
    return Res;
}

Result PlainRoundTrip(const Options &O, const Keys &K, long Payload, long Count) {
    ZmqPair P(O, K);
    std::thread Echo([&] {
        std::vector<unsigned char> Rid(256), Buf(LSP_MAX_FRAME);
        for (long I = 0; I <= Count; ++I) {
            const int R = zmq_recv(P.Server, Rid.data(), Rid.size(), 0);
            const int N = zmq_recv(P.Server, Buf.data(), Buf.size(), 0);
            zmq_send(P.Server, Rid.data(), static_cast<std::size_t>(R), ZMQ_SNDMORE);
            zmq_send(P.Server, Buf.data(), static_cast<std::size_t>(N), 0);
        }
    });
    std::vector<unsigned char> F = MakeFrame(Payload, 0), Buf(LSP_MAX_FRAME);
    std::vector<double> Us;
    for (long I = 0; I <= Count; ++I) {
        const uint64_t T0 = NowNs();
        zmq_send(P.Client, F.data(), F.size(), 0);
        zmq_recv(P.Client, Buf.data(), Buf.size(), 0);
        if (I > 0)
            Us.push_back(static_cast<double>(NowNs() - T0) / 1e3);
    }
    Echo.join();
    Result Res;
    Res.MedianUs = Quantile(Us, 0.5);
    Res.P99Us = Quantile(Us, 0.99);
    return Res;
}

std::vector<long> ParseSizes(const char *Text) {
    std::vector<long> Out;
    for (const char *P = Text; *P;) {
        char *End;
        const long V = std::strtol(P, &End, 10);
        if (End == P || V < 0 || V > LSP_MAX_PAYLOAD)
            Die(std::string("bad --sizes '") + Text + "'");
        Out.push_back(V);
        P = *End == ',' ? End + 1 : End;
    }
    return Out;
}

} // namespace

int main(int argc, char **argv) {
    Options O;
    static const struct option kOptions[] = {
        {"frames", required_argument, nullptr, 'f'},
        {"round-trips", required_argument, nullptr, 'r'},
        {"sizes", required_argument, nullptr, 's'},
        {"insecure", no_argument, nullptr, 'i'},
        {"smoke", no_argument, nullptr, 'S'},
        {"relay", required_argument, nullptr, 'R'},
        {"show-stats", no_argument, nullptr, 'T'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    for (int C; (C = getopt_long(argc, argv, "f:r:s:iSR:Th", kOptions, nullptr)) != -1;) {
        switch (C) {
        case 'f':
            O.Frames = std::atol(optarg);
            break;
        case 'r':
            O.RoundTrips = std::atol(optarg);
            break;
        case 's':
            O.Sizes = ParseSizes(optarg);
            break;
        case 'i':
            O.Insecure = true;
            break;
        case 'S':
            O.Frames = 2000;
            O.RoundTrips = 200;
            break;
        case 'R':
            O.Relay = optarg;
            break;
        case 'T':
            O.ShowStats = true;
            break;
        case 'h':
            std::puts("Usage: kwelsp-bench-relay [--frames N] [--round-trips N] [--sizes A,B,...]\n"
                      "                          [--insecure] [--smoke] [--show-stats] [--relay KWELSP]");
            return 0;
        default:
            return 2;
        }
    }
    if (O.Frames < 1 || O.RoundTrips < 1)
        Die("--frames and --round-trips must be at least 1");
    ::signal(SIGPIPE, SIG_IGN);
    Keys K;
    if (zmq_curve_keypair(K.ServerPublic, K.ServerSecret) != 0 ||
        zmq_curve_keypair(K.ClientPublic, K.ClientSecret) != 0)
        Die("no CURVE in this libzmq");
    const char *Base = std::getenv("TMPDIR");
    std::string Dir = std::string(Base && *Base ? Base : "/tmp") + "/kwelsp-bench-relay-XXXXXX";
    if (::mkdtemp(&Dir[0]) == nullptr)
        Die("cannot make a temp dir");

    std::printf("kwelsp relay beside a plain ZeroMQ DEALER/ROUTER pair, loopback, %s\n",
                O.Insecure ? "plain TCP" : "CURVE");
    std::printf("%-7s %7s  %-6s %12s %10s %11s %9s  %s\n", "test", "payload", "path", "frames/s", "MB/s",
                "median us", "p99 us", "relay/plain");
    int Status = 0;
    for (long Size : O.Sizes) {
        Result RS, RR, PS, PR;
        {
            Relays R(O, Dir, K);
            RS = RelayStream(Dir, Size, O.Frames);
        }
        {
            Relays R(O, Dir, K);
            RR = RelayRoundTrip(Dir, Size, O.RoundTrips);
        }
        PS = PlainStream(O, K, Size, O.Frames);
        PR = PlainRoundTrip(O, K, Size, O.RoundTrips);
        std::printf("%-7s %7ld  %-6s %12.0f %10.1f %11s %9s  %.2fx\n", "stream", Size, "relay",
                    RS.FramesPerSec, RS.MBPerSec, "-", "-", RS.FramesPerSec / PS.FramesPerSec);
        std::printf("%-7s %7ld  %-6s %12.0f %10.1f %11s %9s\n", "stream", Size, "plain", PS.FramesPerSec,
                    PS.MBPerSec, "-", "-");
        std::printf("%-7s %7ld  %-6s %12s %10s %11.1f %9.1f  %.2fx\n", "rtt", Size, "relay", "-", "-",
                    RR.MedianUs, RR.P99Us, RR.MedianUs / PR.MedianUs);
        std::printf("%-7s %7ld  %-6s %12s %10s %11.1f %9.1f\n", "rtt", Size, "plain", "-", "-", PR.MedianUs,
                    PR.P99Us);
        std::fflush(stdout);
    }
    // The relays' last counters (destination waits, window full, resent)
    // say where a slow row spent its time.
    if (O.ShowStats && std::system(("tail -n 1 " + Dir + "/*.stats").c_str()) != 0)
        Status = 1;
    const std::string Cleanup = "rm -rf '" + Dir + "'";
    if (std::system(Cleanup.c_str()) != 0)
        Status = 1;
    return Status;
}
