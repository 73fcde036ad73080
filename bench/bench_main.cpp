// bench_main.cpp - kwelsp-bench: measures this library beside the raw pipe
// and the transports a user would pick instead, in one run, and prints one
// table (standard output, optionally CSV) with every figure's ratio to its
// reference row. Progress and notes go to standard error.
#include <getopt.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "bench.h"

namespace {

// Turns the command line into one bench::Options, runs the chosen tests and prints what they
// measured. main parses and checks every option before any test starts, then adds the reference
// transports, pins the CPUs if it can and prints the machine's description. The tests then run one
// after another in a fixed order, whatever order --tests names them in, and share the same options
// and one bench::Table. Ratios are worked out once the last test is done, and the table goes to
// standard output before the CSV. The exit status is 2 for a bad command line, 1 for a failed
// check or an unwritable CSV, and 0 otherwise.
const char kUsage[] =
    "usage: kwelsp-bench [options]\n"
    "  --count N            timed round trips per ping-pong row (default 100000)\n"
    "  --warmup N           untimed round trips or messages per round (default 2000)\n"
    "  --stream-count N     timed messages per streaming row (default 200000)\n"
    "  --rounds N           rounds per row, the transports taking turns (default 5)\n"
    "  --sizes LIST         payload sizes in bytes (default 16,1024,16384)\n"
    "  --transports LIST    raw-pipe,kwelsp,kwelsp-cxx,kwelsp-batched,mqueue,seqpacket,\n"
    "                       seqpacket-batched,zmq (also raw-pipe-dsync); the batched\n"
    "                       ones stream only\n"
    "  --waits LIST         busy (poll with timeout 0 in a loop), wait (poll, no timeout),\n"
    "                       spin (no poll: receive in a loop; FIFO transports only, the\n"
    "                       library's messages to /dev/null) (default all three)\n"
    "  --tests LIST         rtt,stream,streams,codec,scale,call (streams: several\n"
    "                       senders into one receiver)\n"
    "  --senders N          sender processes of the streams rows (default 4)\n"
    "  --scale LIST         transports opened then closed (default 1000,10000)\n"
    "  --codec-min-time S   seconds per codec measurement (default 0.2)\n"
    "  --codec-reps N       codec repetitions, the median reported (default 5)\n"
    "  --no-pin             do not pin the two processes to different CPUs\n"
    "  --csv PATH           also write the table as CSV\n"
    "  --smoke              a short run that checks everything works\n"
    "  --help\n";

// Empty items are dropped, so "a,,b," gives {a, b} and "" gives an empty list.
std::vector<std::string> SplitWords(const std::string &Text) {
    std::vector<std::string> Out;
    std::stringstream In(Text);
    std::string Word;
    while (std::getline(In, Word, ','))
        if (!Word.empty())
            Out.push_back(Word);
    return Out;
}

// Accepts text only if strtol consumed all of it: "" and "abc" fail because End stays at Text,
// "10k" because End stops at the k. Negative numbers are refused too. Value is overwritten even
// when the result is false.
bool ParseLong(const char *Text, long &Value) {
    char *End = nullptr;
    Value = std::strtol(Text, &End, 10);
    return End != Text && *End == '\0' && Value >= 0;
}

// Replaces the list in Out rather than adding to it, so an option's defaults disappear. On a bad
// item Out keeps those read before it: "16,3" with Min 4 returns false and leaves {16}, so a
// caller must not use Out after false.
bool SplitLongs(const std::string &Text, std::vector<long> &Out, long Min, long Max) {
    Out.clear();
    for (const std::string &W : SplitWords(Text)) {
        long V;
        if (!ParseLong(W.c_str(), V) || V < Min || V > Max)
            return false;
        Out.push_back(V);
    }
    // A list with no items, such as ",", counts as an error.
    return !Out.empty();
}

// Returns the exit status, so that main can report and leave in one statement.
int Usage(const char *Why) {
    std::fprintf(stderr, "kwelsp-bench: %s\n%s", Why, kUsage);
    return 2;
}

std::string CpuModel() {
    std::ifstream In("/proc/cpuinfo");
    std::string Line;
    while (std::getline(In, Line))
        if (Line.rfind("model name", 0) == 0) {
            const std::size_t Colon = Line.find(':');
            // Skips the colon and the space after it: "model name : X" gives "X".
            return Colon == std::string::npos ? Line : Line.substr(Colon + 2);
        }
    // Reached when /proc/cpuinfo cannot be read or has no "model name" line, as on some
    // architectures.
    return "unknown";
}

// A negative PinnedA alone means "not pinned"; PinnedB is then not looked at.
void PrintMachine(const bench::Options &O, int PinnedA, int PinnedB) {
    // Zeroed, so that the names print as empty strings should uname fail.
    utsname U{};
    ::uname(&U);
    std::printf("# machine: %ld CPUs (nproc %d), %s, kernel %s %s\n", ::sysconf(_SC_NPROCESSORS_ONLN),
                bench::AllowedCpuCount(), CpuModel().c_str(), U.sysname, U.release);
    std::printf("# build: %s, %d-bit\n", KWELSP_BENCH_BUILD, static_cast<int>(sizeof(void *) * 8));
    if (PinnedA >= 0)
        std::printf("# pinned: parent on CPU %d, child on CPU %d\n", PinnedA, PinnedB);
    else
        std::printf("# pinned: no\n");
    std::printf("# command: %s\n", O.CommandLine.c_str());
    std::printf("# rtt: %ld round trips, stream: %ld messages per row, each in %ld rounds\n"
                "#   (the transports of a size and wait take turns), every round after\n"
                "#   %ld untimed ones; rtt median and p99 over all, stream median round\n",
                O.RoundTrips, O.StreamMessages, O.Rounds, O.Warmup);
    std::printf("# x ref: ratio to the row of the same test, size and wait named by the\n"
                "#   figure's reference: raw-pipe (rtt, stream; kwelsp for kwelsp-cxx),\n"
                "#   snprintf/sscanf (codec),\n"
                "#   raw-open-close (scale), peer+receive (call)\n\n");
}

} // namespace

int main(int Argc, char **Argv) {
    bench::Options O;
    for (int I = 0; I < Argc; ++I)
        O.CommandLine += (I ? " " : "") + std::string(Argv[I]);

    // Values start at 1000 to stay clear of character codes: getopt_long returns '?' for an
    // unknown option or a missing argument, and that must reach the default case.
    enum {
        kCount = 1000,
        kWarmup,
        kStream,
        kRounds,
        kSizes,
        kTransports,
        kWaits,
        kTests,
        kSenders,
        kScale,
        kCodecTime,
        kCodecReps,
        kNoPin,
        kCsv,
        kSmoke,
        kHelp
    };
    const option Long[] = {
        {"count", required_argument, nullptr, kCount},
        {"warmup", required_argument, nullptr, kWarmup},
        {"stream-count", required_argument, nullptr, kStream},
        {"rounds", required_argument, nullptr, kRounds},
        {"sizes", required_argument, nullptr, kSizes},
        {"transports", required_argument, nullptr, kTransports},
        {"waits", required_argument, nullptr, kWaits},
        {"tests", required_argument, nullptr, kTests},
        {"senders", required_argument, nullptr, kSenders},
        {"scale", required_argument, nullptr, kScale},
        {"codec-min-time", required_argument, nullptr, kCodecTime},
        {"codec-reps", required_argument, nullptr, kCodecReps},
        {"no-pin", no_argument, nullptr, kNoPin},
        {"csv", required_argument, nullptr, kCsv},
        {"smoke", no_argument, nullptr, kSmoke},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    int C;
    long V;
    // Options take effect in the order given, so a later one wins: "--smoke --count 50" times 50
    // round trips, "--count 50 --smoke" times 2000.
    while ((C = getopt_long(Argc, Argv, "", Long, nullptr)) != -1) {
        switch (C) {
        case kCount:
            if (!ParseLong(optarg, V) || V < 1)
                return Usage("--count takes a positive number");
            O.RoundTrips = V;
            break;
        case kWarmup:
            // Zero is allowed here, unlike for the other counts: it means no warm-up.
            if (!ParseLong(optarg, V))
                return Usage("--warmup takes a number");
            O.Warmup = V;
            break;
        case kStream:
            if (!ParseLong(optarg, V) || V < 1)
                return Usage("--stream-count takes a positive number");
            O.StreamMessages = V;
            break;
        case kRounds:
            if (!ParseLong(optarg, V) || V < 1)
                return Usage("--rounds takes a positive number");
            O.Rounds = V;
            break;
        case kSizes:
            // Each payload carries a 4-byte sequence number.
            if (!SplitLongs(optarg, O.Sizes, 4, LSP_MAX_PAYLOAD))
                return Usage("--sizes takes sizes from 4 to 16384");
            break;
        case kTransports:
            // Names are checked after the loop, once the whole command line is read.
            O.Transports = SplitWords(optarg);
            break;
        case kWaits:
            O.Waits = SplitWords(optarg);
            for (const std::string &W : O.Waits)
                if (W != "busy" && W != "wait" && W != "spin")
                    return Usage("--waits takes busy, wait and spin");
            break;
        case kTests:
            O.Tests = SplitWords(optarg);
            break;
        case kSenders:
            // The upper bound also keeps the cast to int below exact.
            if (!ParseLong(optarg, V) || V < 2 || V > 64)
                return Usage("--senders takes a number from 2 to 64");
            O.Senders = static_cast<int>(V);
            break;
        case kScale:
            if (!SplitLongs(optarg, O.ScaleCounts, 1, 1000000))
                return Usage("--scale takes counts from 1 to 1000000");
            break;
        case kCodecTime:
            O.CodecMinTime = std::atof(optarg);
            // atof gives 0 for text that is not a number, so this one test catches "abc" as well
            // as zero and negative times.
            if (O.CodecMinTime <= 0)
                return Usage("--codec-min-time takes seconds");
            break;
        case kCodecReps:
            if (!ParseLong(optarg, V) || V < 1)
                return Usage("--codec-reps takes a positive number");
            O.CodecRepetitions = static_cast<int>(V);
            break;
        case kNoPin:
            O.Pin = false;
            break;
        case kCsv:
            O.CsvPath = optarg;
            break;
        case kSmoke:
            // Shortens counts and times only; sizes, transports, waits, tests and senders stay as
            // they are. RowTimeout has no option of its own.
            O.RoundTrips = 2000;
            O.Warmup = 200;
            O.StreamMessages = 5000;
            O.Rounds = 2;
            O.RowTimeout = 30;
            O.ScaleCounts = {100};
            O.CodecMinTime = 0.01;
            O.CodecRepetitions = 1;
            break;
        case kHelp:
            // Help that was asked for goes to standard output with status 0; Usage writes the same
            // text to standard error.
            std::fputs(kUsage, stdout);
            return 0;
        default:
            return Usage("unknown option");
        }
    }
    // getopt_long leaves optind at the first argument that is not an option, so anything short of
    // Argc is a stray word.
    if (optind != Argc)
        return Usage("no arguments are taken");
    // A transport that is known but not built into this binary passes; only an unknown name stops
    // the run.
    for (const std::string &Name : O.Transports)
        if (!bench::MakeTransport(Name) && bench::NotBuiltReason(Name) == "unknown transport")
            return Usage(("unknown transport " + Name).c_str());

    // The raw pipe is every transport row's reference: measure it first.
    if (!bench::Wanted(O.Transports, "raw-pipe"))
        O.Transports.insert(O.Transports.begin(), "raw-pipe");
    // The binding's rows are compared with the C library's.
    if (bench::Wanted(O.Transports, "kwelsp-cxx") && !bench::Wanted(O.Transports, "kwelsp"))
        O.Transports.insert(O.Transports.begin() + 1, "kwelsp");

    int PinnedA = -1, PinnedB = -1;
    if (O.Pin && bench::AllowedCpuCount() >= 2) {
        // With three or more CPUs the pair is 1 and 2, leaving 0 alone; with exactly two it is 0
        // and 1.
        const int Base = bench::AllowedCpuCount() >= 3 ? 1 : 0;
        // The child pins itself after fork; find out which CPU it gets.
        PinnedB = bench::PinToCpu(Base + 1);
        // The parent's own CPU must be pinned last, because the call above moved this process to
        // the child's.
        PinnedA = bench::PinToCpu(Base);
        if (PinnedA < 0 || PinnedB < 0) {
            O.Pin = false;
            PinnedA = -1;
        }
    } else {
        // Reached with --no-pin or fewer than two allowed CPUs; clearing Pin makes the options
        // match what is really done.
        O.Pin = false;
    }

    // Comes after pinning, since it prints the CPU numbers obtained there.
    PrintMachine(O, PinnedA, PinnedB);
    bench::Table T;
    if (bench::Wanted(O.Tests, "rtt"))
        bench::RunRoundTrips(O, T);
    if (bench::Wanted(O.Tests, "stream"))
        bench::RunStreaming(O, T);
    if (bench::Wanted(O.Tests, "streams"))
        bench::RunSeveralSenders(O, T);
    if (bench::Wanted(O.Tests, "codec"))
        bench::RunCodec(O, T);
    if (bench::Wanted(O.Tests, "scale"))
        bench::RunScale(O, T);
    if (bench::Wanted(O.Tests, "call"))
        bench::RunCall(O, T);

    // Every earlier return happens before a test has started, so this point is reached whenever
    // one ran.
    bench::RestoreSystemLimits();
    // Needs the rows of all tests, and must come before both outputs.
    T.ComputeRatios();
    T.Print(stdout);
    // Puts the table out ahead of the error messages below when both streams go to the same place.
    std::fflush(stdout);
    // An empty path means no CSV was asked for. The table is already printed, so a failed write
    // loses only the file.
    if (!O.CsvPath.empty() && !T.WriteCsv(O.CsvPath)) {
        std::fprintf(stderr, "kwelsp-bench: cannot write %s\n", O.CsvPath.c_str());
        return 1;
    }
    // The table is still printed when checks failed; the status tells a calling script.
    if (bench::Failures() > 0) {
        std::fprintf(stderr, "kwelsp-bench: %d measurement(s) failed their checks\n", bench::Failures());
        return 1;
    }
    return 0;
}
