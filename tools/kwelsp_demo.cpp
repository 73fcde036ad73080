// kwelsp_demo.cpp - "kwelsp demo": an echo service in a child process and a
// client that talks to it over two FIFOs, everything made and removed here.
#include <getopt.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kwelsp_echo.h"
#include "kwelsp_fifos.h"
#include "kwelsp_print.h"
#include "kwelsp_results.h"
#include "kwelsp_tool.h"
#include "kwelsp_values.h"
#include "kwelsp.hpp"

namespace kwelsp_tool {

namespace {

const char kDemoHelp[] = "Usage: kwelsp demo [--count N] [--trace]\n"
                         "Start an echo service in a child process on two FIFOs in a new temporary\n"
                         "directory, send it N typed requests (format %L%S%B), receive and decode\n"
                         "each reply, print every exchange with its round-trip time and a summary,\n"
                         "then stop the service and remove everything made.\n"
                         "\n"
                         "  -n, --count N   number of requests, 1 to 1000 (default 5)\n"
                         "      --trace     set DEBUG_FLAG to 1: the library traces every message\n"
                         "                  sent (on standard error)\n"
                         "  -h, --help      show this help\n";

constexpr int32_t kDefaultCount = 5;
constexpr int32_t kMaxCount = 1000;
constexpr int kReplyTimeoutMs = 5000;
constexpr uint32_t kDemoOpCode = 1;

// The temporary directory the two FIFOs are published in; removed at the end.
class DemoDir {
public:
    ~DemoDir() {
        if (Made_)
            ::rmdir(Path_.c_str());
    }
    bool Make(std::string &Error) {
        const char *Base = std::getenv("TMPDIR");
        std::string Pattern = std::string(Base && *Base ? Base : "/tmp") + "/kwelsp-demo-XXXXXX";
        if (::mkdtemp(&Pattern[0]) == nullptr) {
            Error = "cannot make a temporary directory: " + std::string(std::strerror(errno));
            return false;
        }
        Path_ = Pattern;
        Made_ = true;
        return true;
    }
    const std::string &Path() const { return Path_; }
    std::string Requests() const { return Path_ + "/requests"; }
    std::string Replies() const { return Path_ + "/replies"; }

private:
    std::string Path_;
    bool Made_ = false;
};

// The echo service of the demo, in the child: it serves the requests
// transport it inherited from the parent and replies through a Peer on the
// parent's replies FIFO. It ends with _exit, so it never closes the
// transports (which would remove the parent's names).
int EchoChild(pid_t Parent, const DemoDir &Dir, kwelsp::Transport Requests) {
    // Ends with the parent, whatever ends the parent.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != Parent)
        return kExitFailure;
    Receiver In;
    In.Adopt(Dir.Requests(), std::move(Requests));
    kwelsp::Peer Out;
    std::string Why;
    if (!OpenPeer(Dir.Replies(), Out, Why))
        return Failure("echo service: %s", Why.c_str());
    const int Result = RunEcho(In, Out, Dir.Replies(), 0);
    In.Release();
    return Result;
}

void StopChild(pid_t Child) {
    ::kill(Child, SIGTERM);
    int Status = 0;
    while (::waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
    }
}

// The values of request I: a number that changes sign, a text, a flag.
struct Request {
    std::int32_t Number;
    std::string Text;
    bool Flag;
};

Request RequestFor(int32_t I) {
    return Request{1000 * I - 2500, "request " + std::to_string(I), I % 2 == 1};
}

// "L=-1500 S="request 1" B=true", as recv prints it.
std::string Shown(std::int32_t Number, const std::string &Text, bool Flag) {
    std::vector<Value> V(3);
    V[0].Directive = 'L';
    V[0].Number = Number;
    V[1].Directive = 'S';
    V[1].Text = Text;
    V[2].Directive = 'B';
    V[2].Number = Flag;
    return ValuesText(V);
}

struct Exchange {
    bool Matched;
    long long Micros;
};

// Sends request I and waits for its reply; false (with Why) when none came.
bool RunExchange(int32_t I, kwelsp::Peer &Requests, int RepliesHandle, Receiver &Replies,
                 kwelsp::Message &Reply, Exchange &Done, std::string &Why) {
    const Request R = RequestFor(I);
    // The format is checked against the values' types when this compiles.
    const std::string Payload = kwelsp::encode(KWELSP_FORMAT("%L%S%B"), R.Number, R.Text, R.Flag);
    kwelsp::Header Header{};
    Header.SrcHandle = RepliesHandle; // where the answer is expected
    Header.LocalSequenceNumber = I;
    Header.opCode = kDemoOpCode;

    using Clock = std::chrono::steady_clock;
    const Clock::time_point Start = Clock::now();
    std::error_code Ec;
    Requests.send(Header, Payload, Ec);
    if (Ec) {
        Why = "the send failed with " + Describe(Ec);
        return false;
    }
    Arrival A;
    std::string Problem;
    // A reply to an earlier request that came late would not match: skip it.
    do {
        A = ReceiveOne(Replies, kReplyTimeoutMs, Reply, Problem);
    } while (A == Arrival::Message && Reply.header.LocalSequenceNumber < I);
    const Clock::time_point End = Clock::now();
    switch (A) {
    case Arrival::Message:
        break;
    case Arrival::TimedOut:
        Why = "no reply within " + std::to_string(kReplyTimeoutMs / 1000) + " s";
        return false;
    case Arrival::Stopped:
        Why = "interrupted";
        return false;
    default:
        Why = Problem;
        return false;
    }
    Done.Micros = std::chrono::duration_cast<std::chrono::microseconds>(End - Start).count();
    const auto [Number, Text, Flag] = kwelsp::decode(KWELSP_FORMAT("%L%S%B"), Reply.payload, Ec);
    Done.Matched = !Ec && Reply.header.LocalSequenceNumber == I && Reply.header.opCode == kDemoOpCode &&
                   Reply.payload == Payload;
    std::fprintf(Results(), "#%ld  sent %s (%zu bytes)  reply %s%s  round trip %lld us\n",
                 static_cast<long>(I), Shown(R.Number, R.Text, R.Flag).c_str(), Payload.size(),
                 Ec ? ("undecodable: " + Describe(Ec)).c_str() : Shown(Number, Text, Flag).c_str(),
                 Done.Matched ? "" : " (MISMATCH)", Done.Micros);
    return true;
}

} // namespace

int DemoMain(int argc, char **argv) {
    static const struct option kOptions[] = {
        {"count", required_argument, nullptr, 'n'},
        {"trace", no_argument, nullptr, 'T'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int32_t Count = kDefaultCount;
    bool Trace = false;
    opterr = 0;
    for (int C; (C = getopt_long(argc, argv, ":n:h", kOptions, nullptr)) != -1;) {
        switch (C) {
        case 'n':
            if (!ParseCount(optarg, Count) || Count < 1 || Count > kMaxCount)
                return Usage("demo", "bad count '%s': expected a number from 1 to %ld", optarg,
                             static_cast<long>(kMaxCount));
            break;
        case 'T':
            Trace = true;
            break;
        case 'h':
            std::fputs(kDemoHelp, Results());
            return kExitOk;
        default:
            return BadOption("demo", argv, C);
        }
    }
    if (optind != argc)
        return Usage("demo", "unexpected argument '%s'", argv[optind]);
    if (Trace)
        DEBUG_FLAG = 1;

    std::string Why;
    InstallStopSignals();
    DemoDir Dir;
    if (!Dir.Make(Why))
        return Failure("%s", Why.c_str());

    int Result = kExitOk;
    {
        // The parent publishes the names: closing its transports removes
        // them (the child's copies never do).
        std::error_code Ec;
        kwelsp::Transport Requests = kwelsp::Transport::publish(Dir.Requests(), Ec);
        kwelsp::Transport RepliesOwned;
        if (!Ec)
            RepliesOwned = kwelsp::Transport::publish(Dir.Replies(), Ec);
        if (Ec) {
            Requests.close();
            return Failure("cannot publish the demo's FIFOs: %s", Describe(Ec).c_str());
        }
        const int RepliesHandle = RepliesOwned.native_handle();
        Receiver Replies;
        Replies.Adopt(Dir.Replies(), std::move(RepliesOwned));
        // The parent holds the requests FIFO open for reading and writing, so
        // the peer has its listener before the child runs.
        kwelsp::Peer ToService;
        if (!OpenPeer(Dir.Requests(), ToService, Why))
            return Failure("%s", Why.c_str());
        std::fflush(nullptr);
        const pid_t Parent = ::getpid();
        const pid_t Child = ::fork();
        if (Child < 0)
            return Failure("cannot start the echo service: %s", std::strerror(errno));
        if (Child == 0)
            ::_exit(EchoChild(Parent, Dir, std::move(Requests)));

        std::fprintf(Results(), "echo service (pid %ld) on %s, replying on %s\n", static_cast<long>(Child),
                     Dir.Requests().c_str(), Dir.Replies().c_str());
        kwelsp::Message Reply;
        std::vector<long long> Times;
        int32_t Matched = 0;
        for (int32_t I = 1; I <= Count; ++I) {
            Exchange Done{false, 0};
            if (!RunExchange(I, ToService, RepliesHandle, Replies, Reply, Done, Why)) {
                Result = Failure("request %ld: %s", static_cast<long>(I), Why.c_str());
                break;
            }
            Times.push_back(Done.Micros);
            Matched += Done.Matched ? 1 : 0;
        }
        StopChild(Child);
        if (!Times.empty()) {
            long long Sum = 0;
            for (long long T : Times)
                Sum += T;
            std::fprintf(Results(),
                         "%ld of %ld replies matched their requests; round trip min %lld us, "
                         "mean %lld us, max %lld us\n",
                         static_cast<long>(Matched), static_cast<long>(Count),
                         *std::min_element(Times.begin(), Times.end()),
                         Sum / static_cast<long long>(Times.size()),
                         *std::max_element(Times.begin(), Times.end()));
        }
        if (Result == kExitOk && Matched != Count)
            Result = Failure("%ld of %ld replies did not match", static_cast<long>(Count - Matched),
                             static_cast<long>(Count));
    } // the transports close here, removing both FIFOs
    std::fprintf(Results(), "stopped the echo service, removed %s\n", Dir.Path().c_str());
    return Result;
}

} // namespace kwelsp_tool
