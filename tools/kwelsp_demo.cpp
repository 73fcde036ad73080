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

#include "kwelsp_endpoint.h"
#include "kwelsp_payload.h"
#include "kwelsp_print.h"
#include "kwelsp_results.h"
#include "kwelsp_tool.h"
#include "kwelsp_values.h"
#include "kwelsptransport.h"

namespace kwelsp_tool {

namespace {

const char kDemoHelp[] =
    "Usage: kwelsp demo [--count N] [--trace]\n"
    "Start an echo service in a child process on two FIFOs in a new temporary\n"
    "directory, send it N typed requests (format %L%S%B), receive and decode\n"
    "each reply, print every exchange with its round-trip time and a summary,\n"
    "then stop the service and remove everything made.\n"
    "\n"
    "  -n, --count N   number of requests, 1 to 1000 (default 5)\n"
    "      --trace     set DEBUG_FLAG to 1: the library traces every message\n"
    "                  (on standard error)\n"
    "  -h, --help      show this help\n";

constexpr int32_t kDefaultCount = 5;
constexpr int32_t kMaxCount = 1000;
constexpr int kReplyTimeoutMs = 5000;
constexpr uint32_t kDemoOpCode = 1;
const char kDemoFormat[] = "%L%S%B";

// The temporary directory and the two FIFOs in it; removes what it made.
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
        for (const std::string &F : {Requests(), Replies()})
            if (::mkfifo(F.c_str(), 0600) != 0) {
                Error = "cannot make a FIFO at " + F + ": " + std::strerror(errno);
                ::unlink(Requests().c_str());
                return false;
            }
        return true;
    }
    const std::string &Path() const { return Path_; }
    std::string Requests() const { return Path_ + "/requests"; }
    std::string Replies() const { return Path_ + "/replies"; }

private:
    std::string Path_;
    bool Made_ = false;
};

// The echo service of the demo. It opens the names through the pipe layer:
// they belong to the parent, which removes them.
int EchoChild(pid_t Parent, const DemoDir &Dir) {
    // Ends with the parent, whatever ends the parent.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != Parent)
        return kExitFailure;
    Endpoint In, Out;
    std::string Why;
    if (!In.Open(Dir.Requests(), false, Why) || !Out.Open(Dir.Replies(), false, Why))
        return Failure("echo service: %s", Why.c_str());
    return RunEcho(In, Out, 0);
}

void StopChild(pid_t Child) {
    ::kill(Child, SIGTERM);
    int Status = 0;
    while (::waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
    }
}

// The values of request I: a number that changes sign, a text, a flag.
std::vector<Value> RequestValues(int32_t I) {
    std::vector<Value> V(3);
    V[0].Directive = 'L';
    V[0].Number = 1000 * I - 2500;
    V[1].Directive = 'S';
    V[1].Text = "request " + std::to_string(I);
    V[2].Directive = 'B';
    V[2].Number = I % 2;
    return V;
}

struct Exchange {
    bool Matched;
    long long Micros;
};

// Sends request I and waits for its reply; false (with Why) when none came.
bool RunExchange(int32_t I, const Endpoint &Requests, const Endpoint &Replies,
                 const std::string &Directives, Received &Reply, Exchange &Done,
                 std::string &Why) {
    const std::vector<Value> Values = RequestValues(I);
    std::vector<char> Payload;
    if (!EncodePayload(Values, Payload, Why))
        return false;
    LSP_HEADER_PACKET Header;
    std::memset(&Header, 0, sizeof Header);
    Header.SrcHandle = Replies.Handle(); // where the answer is expected
    Header.DestHandle = Requests.Handle();
    Header.LocalSequenceNumber = I;
    Header.opCode = kDemoOpCode;
    Header.DataLength = static_cast<int32_t>(Payload.size());

    using Clock = std::chrono::steady_clock;
    const Clock::time_point Start = Clock::now();
    const int32_t Rc = SendLSPDataRaw(&Header, Payload.data(), "kwelsp demo");
    if (Rc != 0) {
        Why = "the send failed with " + DescribeResult(Rc);
        return false;
    }
    Arrival A;
    // A reply to an earlier request that came late would not match: skip it.
    do {
        A = ReceiveOne(Replies, kReplyTimeoutMs, Reply);
    } while (A == Arrival::Message && Reply.Header.LocalSequenceNumber < I);
    const Clock::time_point End = Clock::now();
    switch (A) {
    case Arrival::Message:
    case Arrival::Damaged:
        break;
    case Arrival::TimedOut:
        Why = "no reply within " + std::to_string(kReplyTimeoutMs / 1000) + " s";
        return false;
    case Arrival::Stopped:
        Why = "interrupted";
        return false;
    default:
        Why = Reply.Problem;
        return false;
    }
    Done.Micros = std::chrono::duration_cast<std::chrono::microseconds>(End - Start).count();
    Done.Matched = A == Arrival::Message && Reply.Header.LocalSequenceNumber == I &&
                   Reply.Header.opCode == kDemoOpCode && Reply.Length == Payload.size() &&
                   std::memcmp(Reply.Payload.data(), Payload.data(), Payload.size()) == 0;
    std::fprintf(Results(), "#%ld  sent %s (%zu bytes)  reply %s%s  round trip %lld us\n",
                 static_cast<long>(I), ValuesText(Values).c_str(), Payload.size(),
                 ValuesText(DecodePayload(Reply.Payload.data(), Reply.Length, Directives).Values)
                     .c_str(),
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
        case 'T': Trace = true; break;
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

    std::string Directives, Why;
    ParseFormat(kDemoFormat, Directives, Why);
    InstallStopSignals();
    DemoDir Dir;
    if (!Dir.Make(Why))
        return Failure("%s", Why.c_str());

    int Result = kExitOk;
    {
        // The parent owns the names: closing its transports removes them.
        Endpoint Requests, Replies;
        if (!Requests.OpenOwned(Dir.Requests(), Why) || !Replies.OpenOwned(Dir.Replies(), Why)) {
            KWELSP_DeletePipe(Dir.Requests().c_str());
            KWELSP_DeletePipe(Dir.Replies().c_str());
            return Failure("%s", Why.c_str());
        }
        std::fflush(nullptr);
        const pid_t Parent = ::getpid();
        const pid_t Child = ::fork();
        if (Child < 0)
            return Failure("cannot start the echo service: %s", std::strerror(errno));
        if (Child == 0)
            ::_exit(EchoChild(Parent, Dir));

        std::fprintf(Results(), "echo service (pid %ld) on %s, replying on %s\n",
                     static_cast<long>(Child), Dir.Requests().c_str(), Dir.Replies().c_str());
        Received Reply;
        std::vector<long long> Times;
        int32_t Matched = 0;
        for (int32_t I = 1; I <= Count; ++I) {
            Exchange Done{false, 0};
            if (!RunExchange(I, Requests, Replies, Directives, Reply, Done, Why)) {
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
