// bench_relay.cpp - kwelsp-bench-relay: frames per second and round trip
// through two relays (FIFO -> relay -> CURVE over TCP -> relay -> FIFO),
// beside a plain ZeroMQ DEALER/ROUTER pair with the same CURVE setting
// carrying the same frames, one message per frame. The ratio is the relay's
// share of the cost: its FIFOs, its protocol and its second hop through the
// kernel.
//
//   kwelsp-bench-relay [--frames N] [--round-trips N] [--sizes A,B,...]
//                      [--insecure] [--smoke] [--show-stats] [--relay PATH]
//                      [--relay-arg ARG]... [--near-netns NAME]
//                      [--far-netns NAME --far-address IP]
//
// Each path has a near end, which sends and times, and a far end in another
// process: the receiving relay, and a forked process holding the plain
// pair's ROUTER. Both far ends bind on --far-address (default 127.0.0.1,
// loopback). With --far-netns the far processes join that network
// namespace (a name under /run/netns, as `ip netns add` makes, or a path)
// with setns() before they make a socket, and with --near-netns this
// process and the sending relay join theirs first: so the two ends can sit
// on either side of a link made slow on purpose (bench/relay_link.sh). The
// FIFOs between the benchmark and the relays are files, reached from any
// namespace.
//
// An address other than loopback is taken only with both namespaces given,
// for a link between namespaces made for the run (bench/relay_link.sh
// makes one): the benchmark is not for sending to other machines.
//
// --relay-arg passes one more argument to both relays (repeatable, e.g.
// --relay-arg=--window=256); without it they run with their defaults.
//
// Every frame is checked on arrival (sequence and length); a lost or
// reordered one stops the run with status 1.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kwelsp.h"
#include "kwelsp/frame.hpp"

namespace {

struct Options {
    long Frames = 200000;
    long RoundTrips = 20000;
    std::vector<long> Sizes{16, 1024, 16384};
    bool Insecure = false;
    bool ShowStats = false;
    std::string Relay = KWELSP_TOOL_PATH;
    std::vector<std::string> RelayArgs; // appended to both relays' arguments
    std::string NearNetns, FarNetns;    // "" stays in this process's namespace
    std::string FarAddress = "127.0.0.1";
};

// The far end's address for a port.
std::string FarAddress(const Options &O, int Port) {
    return "tcp://" + O.FarAddress + ":" + std::to_string(Port);
}

uint64_t NowNs() {
    timespec T;
    clock_gettime(CLOCK_MONOTONIC, &T);
    return static_cast<uint64_t>(T.tv_sec) * 1000000000u + static_cast<uint64_t>(T.tv_nsec);
}

// Child processes still running (relays, far ends), ended when the run
// stops early so none outlives it. A forked far end starts with the list
// empty: its parent owns them.
std::vector<pid_t> Children;
pid_t MainPid = ::getpid();
std::string TempDir; // removed at the end, an early one too

[[noreturn]] void Die(const std::string &Why) {
    // The first thread to fail ends the run; another one failing because
    // of it (a relay gone, a pipe broken) waits for the end, unheard.
    static std::atomic<bool> Dying{false};
    if (Dying.exchange(true))
        for (;;)
            ::pause();
    std::fprintf(stderr, "kwelsp-bench-relay: %s\n", Why.c_str());
    if (::getpid() != MainPid)
        ::_exit(1);
    for (pid_t Pid : Children)
        ::kill(Pid, SIGTERM);
    for (pid_t Pid : Children) {
        int Status;
        ::waitpid(Pid, &Status, 0);
    }
    if (!TempDir.empty() && std::system(("rm -rf '" + TempDir + "'").c_str()) != 0)
        std::fprintf(stderr, "kwelsp-bench-relay: could not remove %s\n", TempDir.c_str());
    std::exit(1);
}

// Joins a network namespace: a name as `ip netns add` gives one (a file
// under /run/netns), or a path such as /proc/PID/ns/net. Only the calling
// thread moves: call it before threads or sockets are made.
bool JoinNetns(const std::string &Name, std::string &Why) {
    const std::string Path = Name.find('/') == std::string::npos ? "/run/netns/" + Name : Name;
    const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0 || ::setns(Fd, CLONE_NEWNET) != 0) {
        Why = "cannot join the network namespace " + Path + ": " + std::strerror(errno);
        if (Fd >= 0)
            ::close(Fd);
        return false;
    }
    ::close(Fd);
    return true;
}

// In a new child: it dies with this process, and joins Netns (if any).
void EnterChild(const std::string &Netns) {
    Children.clear();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != MainPid) // the parent died before the line above
        ::_exit(1);
    std::string Why;
    if (!Netns.empty() && !JoinNetns(Netns, Why)) {
        std::fprintf(stderr, "kwelsp-bench-relay: %s\n", Why.c_str());
        ::_exit(126);
    }
}

void Forget(pid_t Pid) {
    Children.erase(std::remove(Children.begin(), Children.end(), Pid), Children.end());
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

// How long a FIFO end waits for room or for a frame before the run counts
// as stuck.
constexpr std::chrono::seconds kStuck{10};

// Writes one frame whole through the frame module, as the project's own
// writers do: a frame above PIPE_BUF under the frame lock once the pipe has
// room for all of it, a smaller one in one write; a full pipe is waited for.
void WriteFrame(int Fd, const std::vector<unsigned char> &F) {
    std::error_code Ec;
    kwelsp::frame::write_whole_until(Fd, kwelsp::bytes_view(F.data(), F.size()),
                                     kwelsp::steady_clock::now() + kStuck, Ec);
    if (Ec)
        Die("write: " + Ec.message());
}

// Reads frames from a FIFO whole through the frame module's cutter, as the
// Reader and the relay's stand-in do.
class FrameReader {
public:
    explicit FrameReader(int Fd) : Fd_(Fd) {}
    // The next frame's start (its header, then its payload), valid until
    // the next call; waits for it.
    const unsigned char *Next(std::size_t &Size) {
        for (;;) {
            std::error_code Ec;
            if (const std::optional<kwelsp::FrameView> F = Cutter_.cut(Ec)) {
                Size = LSP_HEADER_SIZE + F->payload.size();
                return F->payload.data() - LSP_HEADER_SIZE;
            }
            if (Ec)
                Die("read: " + Ec.message());
            if (Cutter_.fill(Fd_, Ec) > 0)
                continue;
            if (Ec)
                Die("read: " + Ec.message());
            pollfd P{Fd_, POLLIN, 0};
            if (::poll(&P, 1, static_cast<int>(std::chrono::milliseconds(kStuck).count())) == 0)
                Die("no frame for 10 s");
        }
    }

private:
    int Fd_;
    kwelsp::FrameCutter Cutter_;
};

// ---------------------------------------------------------------------------
// The two relays, as child processes.

struct Keys {
    char ServerPublic[41], ServerSecret[41], ClientPublic[41], ClientSecret[41];
};

// The last lines of a log, for a message.
std::string Tail(const std::string &Path) {
    std::string Text;
    if (FILE *F = std::fopen(Path.c_str(), "r")) {
        char Buf[4096];
        for (std::size_t N; (N = std::fread(Buf, 1, sizeof Buf, F)) > 0;)
            Text.append(Buf, N);
        std::fclose(F);
    }
    return Text.size() > 2000 ? Text.substr(Text.size() - 2000) : Text;
}

void WriteKey(const std::string &Path, const char *Key, mode_t Mode) {
    const int Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, Mode);
    if (Fd < 0 || ::fchmod(Fd, Mode) != 0 || ::write(Fd, Key, 40) != 40 || ::close(Fd) != 0)
        Die("cannot write " + Path);
}

pid_t Spawn(const std::string &Tool, const std::vector<std::string> &Args, const std::string &Log,
            const std::string &Netns) {
    const pid_t Pid = ::fork();
    if (Pid < 0)
        Die(std::string("fork: ") + std::strerror(errno));
    if (Pid == 0) {
        EnterChild(Netns);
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
    Children.push_back(Pid);
    return Pid;
}

void Stop(pid_t Pid) {
    if (Pid <= 0)
        return;
    ::kill(Pid, SIGTERM);
    int Status;
    ::waitpid(Pid, &Status, 0);
    Forget(Pid);
}

int FreePort() {
    return 20000 + static_cast<int>((NowNs() / 1000 + static_cast<uint64_t>(::getpid()) * 7) % 40000);
}

// The binding relay B is the far end: it delivers b.in and binds on the
// far address in the far namespace; A, the near end, connects to it.
class Relays {
public:
    Relays(const Options &O, const std::string &Dir, const Keys &K) : Dir_(Dir) {
        static int Run = 0;
        const std::string Tag = std::to_string(++Run);
        const std::string Ep = FarAddress(O, FreePort());
        std::vector<std::string> B{
            "--stats",   Dir + "/b" + Tag + ".stats",    "--bind", Ep, "--deliver", Dir + "/b.in",
            "--forward", Dir + "/b.out=" + Dir + "/a.in"};
        std::vector<std::string> A{
            "--stats",   Dir + "/a" + Tag + ".stats",    "--connect", Ep, "--deliver", Dir + "/a.in",
            "--forward", Dir + "/a.out=" + Dir + "/b.in"};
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
        B.insert(B.end(), O.RelayArgs.begin(), O.RelayArgs.end());
        A.insert(A.end(), O.RelayArgs.begin(), O.RelayArgs.end());
        ::mkfifo((Dir + "/a.in").c_str(), 0600);
        ::mkfifo((Dir + "/b.in").c_str(), 0600);
        BPid_ = Spawn(O.Relay, B, Dir + "/relays.log", O.FarNetns);
        APid_ = Spawn(O.Relay, A, Dir + "/relays.log", "");
        // Wait until each relay has made its stand-in and learnt what the
        // other delivers: a frame into a.out comes out of b.in.
        struct stat St;
        for (int I = 0; I < 500; ++I) {
            if (::stat((Dir + "/a.out").c_str(), &St) == 0 && ::stat((Dir + "/b.out").c_str(), &St) == 0)
                break;
            for (pid_t Pid : {BPid_, APid_}) {
                int Status;
                if (::waitpid(Pid, &Status, WNOHANG) == Pid) {
                    Forget(Pid);
                    Die("a relay stopped at its start:\n" + Tail(Dir + "/relays.log"));
                }
            }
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

// The plain pair: the near end holds the DEALER, a forked far end (in the
// far namespace) the ROUTER, each with its own context made after the fork.
// They meet over a pipe: the far end reports that the warm-up message came
// and, at the end of a stream, when the last one came (CLOCK_MONOTONIC is
// one clock for all processes of the machine). A far end that finds a
// message missing or wrong exits with status 1, which the near end sees.

void *PlainSocket(void *Ctx, int Type, const Options &O, const Keys &K) {
    void *S = zmq_socket(Ctx, Type);
    const int Zero = 0, One = 1, Hwm = 4000, Timeout = 10000;
    zmq_setsockopt(S, ZMQ_LINGER, &Zero, sizeof Zero);
    zmq_setsockopt(S, ZMQ_SNDHWM, &Hwm, sizeof Hwm);
    zmq_setsockopt(S, ZMQ_RCVHWM, &Hwm, sizeof Hwm);
    // A peer gone quiet (or gone: a DEALER with no peer blocks its
    // sender) for this long has failed.
    zmq_setsockopt(S, ZMQ_RCVTIMEO, &Timeout, sizeof Timeout);
    zmq_setsockopt(S, ZMQ_SNDTIMEO, &Timeout, sizeof Timeout);
    if (!O.Insecure && Type == ZMQ_ROUTER) {
        zmq_setsockopt(S, ZMQ_CURVE_SERVER, &One, sizeof One);
        zmq_setsockopt(S, ZMQ_CURVE_SECRETKEY, K.ServerSecret, 40);
    } else if (!O.Insecure) {
        zmq_setsockopt(S, ZMQ_CURVE_SERVERKEY, K.ServerPublic, 40);
        zmq_setsockopt(S, ZMQ_CURVE_PUBLICKEY, K.ClientPublic, 40);
        zmq_setsockopt(S, ZMQ_CURVE_SECRETKEY, K.ClientSecret, 40);
    }
    return S;
}

struct PlainFar {
    pid_t Pid = -1;
    int Pipe = -1; // read end
};

// Forks the far end: Body(Router, ReportFd) runs with a bound ROUTER.
template <class F> PlainFar StartPlainFar(const Options &O, const Keys &K, const std::string &Ep, F Body) {
    int P[2];
    if (::pipe2(P, O_CLOEXEC) != 0)
        Die(std::string("pipe: ") + std::strerror(errno));
    std::fflush(stdout);
    const pid_t Pid = ::fork();
    if (Pid < 0)
        Die(std::string("fork: ") + std::strerror(errno));
    if (Pid == 0) {
        EnterChild(O.FarNetns);
        ::close(P[0]);
        void *Ctx = zmq_ctx_new();
        void *Router = PlainSocket(Ctx, ZMQ_ROUTER, O, K);
        if (zmq_bind(Router, Ep.c_str()) != 0)
            Die("plain pair: bind " + Ep + ": " + zmq_strerror(zmq_errno()));
        const int Code = Body(Router, P[1]);
        zmq_close(Router);
        zmq_ctx_term(Ctx);
        ::_exit(Code);
    }
    Children.push_back(Pid);
    ::close(P[1]);
    return PlainFar{Pid, P[0]};
}

// Reads exactly Size bytes from the far end's pipe, or stops the run.
void ReadReport(int Fd, void *Out, std::size_t Size, const char *What) {
    std::size_t Got = 0;
    while (Got < Size) {
        pollfd P{Fd, POLLIN, 0};
        // The far end stops by itself when its messages stay away for
        // 10 s; this is the last resort should it hang.
        if (::poll(&P, 1, 120000) == 0)
            Die(std::string("plain pair: no word from the far end (") + What + ") for 120 s");
        const ssize_t N = ::read(Fd, static_cast<char *>(Out) + Got, Size - Got);
        if (N == 0)
            Die(std::string("plain pair: the far end stopped (") + What + ")");
        if (N < 0 && errno != EINTR)
            Die(std::string("plain pair: read: ") + std::strerror(errno));
        if (N > 0)
            Got += static_cast<std::size_t>(N);
    }
}

void FinishPlainFar(PlainFar &Far) {
    ::close(Far.Pipe);
    int Status = 0;
    ::waitpid(Far.Pid, &Status, 0);
    Forget(Far.Pid);
    if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
        Die("plain pair: the far end failed");
}

Result PlainStream(const Options &O, const Keys &K, long Payload, long Count) {
    const std::string Ep = FarAddress(O, FreePort() + 1);
    PlainFar Far = StartPlainFar(O, K, Ep, [&](void *Router, int Report) {
        std::vector<unsigned char> Rid(256), Buf(LSP_MAX_FRAME);
        // The warm-up message: the two ends have met.
        if (zmq_recv(Router, Rid.data(), Rid.size(), 0) < 0 ||
            zmq_recv(Router, Buf.data(), Buf.size(), 0) < 0)
            Die("plain stream: no warm-up message in 10 s");
        const char Ready = 'r';
        if (::write(Report, &Ready, 1) != 1)
            return 1;
        for (long I = 0; I < Count; ++I) {
            if (zmq_recv(Router, Rid.data(), Rid.size(), 0) < 0)
                Die("plain stream: message " + std::to_string(I) + " missing after 10 s");
            const int N = zmq_recv(Router, Buf.data(), Buf.size(), 0);
            if (N != static_cast<int>(LSP_HEADER_SIZE + Payload) || SeqOf(Buf.data()) != I)
                Die("plain stream: message " + std::to_string(I) + " out of order or cut");
        }
        const uint64_t LastNs = NowNs(); // when the last message arrived
        return ::write(Report, &LastNs, sizeof LastNs) == static_cast<ssize_t>(sizeof LastNs) ? 0 : 1;
    });
    void *Ctx = zmq_ctx_new();
    void *Dealer = PlainSocket(Ctx, ZMQ_DEALER, O, K);
    if (zmq_connect(Dealer, Ep.c_str()) != 0)
        Die(std::string("plain pair: connect: ") + zmq_strerror(zmq_errno()));
    std::vector<unsigned char> F = MakeFrame(Payload, -1);
    if (zmq_send(Dealer, F.data(), F.size(), 0) < 0)
        Die(std::string("plain stream: send: ") + zmq_strerror(zmq_errno()));
    char Ready;
    ReadReport(Far.Pipe, &Ready, 1, "warm-up");
    const uint64_t T0 = NowNs();
    for (long I = 0; I < Count; ++I) {
        reinterpret_cast<LSP_HEADER_PACKET *>(F.data())->LocalSequenceNumber = static_cast<int32_t>(I);
        if (zmq_send(Dealer, F.data(), F.size(), 0) < 0)
            Die(zmq_errno() == EAGAIN ? "plain stream: the far end took nothing for 10 s"
                                      : std::string("plain stream: send: ") + zmq_strerror(zmq_errno()));
    }
    uint64_t LastNs;
    ReadReport(Far.Pipe, &LastNs, sizeof LastNs, "stream");
    FinishPlainFar(Far);
    zmq_close(Dealer);
    zmq_ctx_term(Ctx);
    const double Secs = static_cast<double>(LastNs - T0) / 1e9;
    Result Res;
    Res.FramesPerSec = static_cast<double>(Count) / Secs;
    Res.MBPerSec = Res.FramesPerSec * static_cast<double>(LSP_HEADER_SIZE + Payload) / 1e6;
    return Res;
}

Result PlainRoundTrip(const Options &O, const Keys &K, long Payload, long Count) {
    const std::string Ep = FarAddress(O, FreePort() + 1);
    PlainFar Far = StartPlainFar(O, K, Ep, [&](void *Router, int Report) {
        std::vector<unsigned char> Rid(256), Buf(LSP_MAX_FRAME);
        for (long I = 0; I <= Count; ++I) {
            const int R = zmq_recv(Router, Rid.data(), Rid.size(), 0);
            const int N = R < 0 ? -1 : zmq_recv(Router, Buf.data(), Buf.size(), 0);
            if (N < 0)
                Die("plain round trip: no message for 10 s");
            zmq_send(Router, Rid.data(), static_cast<std::size_t>(R), ZMQ_SNDMORE);
            zmq_send(Router, Buf.data(), static_cast<std::size_t>(N), 0);
        }
        const char Done = 'd';
        return ::write(Report, &Done, 1) == 1 ? 0 : 1;
    });
    void *Ctx = zmq_ctx_new();
    void *Dealer = PlainSocket(Ctx, ZMQ_DEALER, O, K);
    if (zmq_connect(Dealer, Ep.c_str()) != 0)
        Die(std::string("plain pair: connect: ") + zmq_strerror(zmq_errno()));
    std::vector<unsigned char> F = MakeFrame(Payload, 0), Buf(LSP_MAX_FRAME);
    std::vector<double> Us;
    for (long I = 0; I <= Count; ++I) {
        reinterpret_cast<LSP_HEADER_PACKET *>(F.data())->LocalSequenceNumber = static_cast<int32_t>(I);
        const uint64_t T0 = NowNs();
        if (zmq_send(Dealer, F.data(), F.size(), 0) < 0)
            Die(std::string("plain round trip: send: ") + zmq_strerror(zmq_errno()));
        const int N = zmq_recv(Dealer, Buf.data(), Buf.size(), 0);
        if (N < 0)
            Die("plain round trip: no reply for 10 s");
        if (N != static_cast<int>(F.size()) || SeqOf(Buf.data()) != I)
            Die("plain round trip: reply out of order or cut");
        if (I > 0) // the first one waits for the two ends to meet
            Us.push_back(static_cast<double>(NowNs() - T0) / 1e3);
    }
    char Done;
    ReadReport(Far.Pipe, &Done, 1, "round trip");
    FinishPlainFar(Far);
    zmq_close(Dealer);
    zmq_ctx_term(Ctx);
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

const char kUsage[] = "Usage: kwelsp-bench-relay [--frames N] [--round-trips N] [--sizes A,B,...]\n"
                      "                          [--insecure] [--smoke] [--show-stats] [--relay KWELSP]\n"
                      "                          [--relay-arg ARG]... [--near-netns NAME]\n"
                      "                          [--far-netns NAME --far-address IP]\n"
                      "Two relays beside a plain ZeroMQ DEALER/ROUTER pair: stream rate and round\n"
                      "trip per payload size; every frame is checked, a lost or reordered one\n"
                      "stops the run with status 1.\n"
                      "\n"
                      "  --frames N          frames per stream (default 200000)\n"
                      "  --round-trips N     round trips per size (default 20000)\n"
                      "  --sizes A,B,...     payload sizes in bytes (default 16,1024,16384)\n"
                      "  --insecure          plain TCP instead of CURVE (loopback only)\n"
                      "  --smoke             a short run: 2000 frames, 200 round trips\n"
                      "  --show-stats        print the relays' last counters at the end\n"
                      "  --relay KWELSP      the kwelsp tool to run the relays with\n"
                      "  --relay-arg ARG     one more argument for both relays, e.g.\n"
                      "                      --relay-arg=--window=256; repeatable\n"
                      "  --near-netns NAME   run the sending ends in this network namespace\n"
                      "                      (a name under /run/netns, or a path)\n"
                      "  --far-netns NAME    run the receiving relay and the plain pair's ROUTER\n"
                      "                      in this one; both bind on --far-address\n"
                      "  --far-address IP    the far ends' address (default 127.0.0.1); another\n"
                      "                      than loopback needs both namespaces\n";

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
        {"relay-arg", required_argument, nullptr, 'A'},
        {"near-netns", required_argument, nullptr, 'N'},
        {"far-netns", required_argument, nullptr, 'F'},
        {"far-address", required_argument, nullptr, 'a'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    for (int C; (C = getopt_long(argc, argv, "f:r:s:iSR:TA:N:F:a:h", kOptions, nullptr)) != -1;) {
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
        case 'A':
            O.RelayArgs.push_back(optarg);
            break;
        case 'N':
            O.NearNetns = optarg;
            break;
        case 'F':
            O.FarNetns = optarg;
            break;
        case 'a':
            O.FarAddress = optarg;
            break;
        case 'h':
            std::fputs(kUsage, stdout);
            return 0;
        default:
            return 2;
        }
    }
    if (optind < argc)
        Die(std::string("unexpected argument '") + argv[optind] + "'");
    if (O.Frames < 1 || O.RoundTrips < 1)
        Die("--frames and --round-trips must be at least 1");
    const bool Loopback = O.FarAddress.rfind("127.", 0) == 0 || O.FarAddress == "[::1]";
    if (O.Insecure && !Loopback)
        Die("--insecure runs on loopback only; the relay refuses plain TCP to " + O.FarAddress);
    if (!O.FarNetns.empty() && O.FarNetns != O.NearNetns && Loopback)
        Die("--far-netns needs --far-address: the far namespace's loopback is not reachable from the near "
            "one");
    // An address off loopback is only ever one inside namespaces made for
    // the run: the benchmark sends nothing to a machine outside.
    if (!Loopback && (O.NearNetns.empty() || O.FarNetns.empty()))
        Die("--far-address " + O.FarAddress + " needs --near-netns and --far-netns");
    // Both namespaces are checked before anything starts, so no sending
    // end ever looks for a far end that could not be made.
    std::string Why;
    for (const std::string &Ns : {O.FarNetns, O.NearNetns}) {
        const std::string Path = Ns.find('/') == std::string::npos ? "/run/netns/" + Ns : Ns;
        if (!Ns.empty() && ::access(Path.c_str(), R_OK) != 0)
            Die("no network namespace " + Path + ": " + std::strerror(errno));
    }
    // Before any thread or socket: everything made from here on (the
    // sending relay, the plain pair's DEALER) is in the near namespace.
    if (!O.NearNetns.empty() && !JoinNetns(O.NearNetns, Why))
        Die(Why);
    ::signal(SIGPIPE, SIG_IGN);
    Keys K;
    if (zmq_curve_keypair(K.ServerPublic, K.ServerSecret) != 0 ||
        zmq_curve_keypair(K.ClientPublic, K.ClientSecret) != 0)
        Die("no CURVE in this libzmq");
    const char *Base = std::getenv("TMPDIR");
    std::string Dir = std::string(Base && *Base ? Base : "/tmp") + "/kwelsp-bench-relay-XXXXXX";
    if (::mkdtemp(&Dir[0]) == nullptr)
        Die("cannot make a temp dir");
    TempDir = Dir;

    const std::string Where =
        O.NearNetns.empty() && O.FarNetns.empty()
            ? (Loopback ? "loopback" : "to " + O.FarAddress)
            : "namespace " + (O.NearNetns.empty() ? std::string("(this one)") : O.NearNetns) + " to " +
                  (O.FarNetns.empty() ? std::string("(this one)") : O.FarNetns) + " at " + O.FarAddress;
    std::printf("kwelsp relay beside a plain ZeroMQ DEALER/ROUTER pair, %s, %s\n", Where.c_str(),
                O.Insecure ? "plain TCP" : "CURVE");
    std::string Extra;
    for (const std::string &A : O.RelayArgs)
        Extra += " " + A;
    std::printf("relay arguments:%s\n", Extra.empty() ? " (defaults)" : Extra.c_str());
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
