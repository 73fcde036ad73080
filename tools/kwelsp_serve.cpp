// kwelsp_serve.cpp - "kwelsp serve": a service on kwelsp::Service that
// answers each request by running a program (its fields as the program's
// arguments where the command line has {}, else after a --; its output
// lines as the reply's fields) or by echoing it.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kwelsp_fifos.h"
#include "kwelsp_payload.h"
#include "kwelsp_print.h"
#include "kwelsp_rpc.h"
#include "kwelsp_tool.h"
#include "kwelsp_values.h"
#include "kwelsp.hpp"

namespace kwelsp_tool {

namespace {

const char kServeHelp[] = "Usage: kwelsp serve NAME --format FMT --reply-format FMT --exec PROGRAM [ARG...]\n"
                          "       kwelsp serve NAME --echo\n"
                          "Publish NAME and answer every request sent to it (by 'kwelsp call', a\n"
                          "kwelsp::Client or any client of the request convention), one at a time,\n"
                          "until SIGINT or SIGTERM.\n"
                          "\n"
                          "  -f, --format FMT        the requests' fields\n"
                          "  -r, --reply-format FMT  the replies' fields\n"
                          "  -e, --exec PROGRAM      run PROGRAM for each request, with the ARGs given\n"
                          "                          after NAME; each ARG that is {} is replaced by the\n"
                          "                          request's next field (one {} per field of FMT);\n"
                          "                          without any {}, the fields follow a -- that is\n"
                          "                          added after the ARGs, so that a field never reads\n"
                          "                          as an option. Its standard output, one line per\n"
                          "                          field of the reply format, is the reply. No shell\n"
                          "                          is involved; for one, write\n"
                          "                            --exec sh -c 'SCRIPT' sh {} {}\n"
                          "                          (the fields are then $1, $2, ...)\n"
                          "      --exec-timeout MS   end a program still running after MS milliseconds\n"
                          "                          (default 10000)\n"
                          "      --echo              answer every request with its own fields\n"
                          "  -n, --count N           stop after N requests (default: no limit)\n"
                          "  -h, --help              show this help\n"
                          "\n"
                          "A program that exits with status S above 0 gets its request answered with\n"
                          "ReturnCode S and no fields; one killed, timed out, or whose output does not\n"
                          "fit the reply format, with ReturnCode -105 (LSP_ERROR_BAD_DATA), as does a\n"
                          "request whose fields do not fit FMT. The program's standard input is\n"
                          "/dev/null; its standard error is the tool's. What the tool prints of a\n"
                          "request (its reply name, its fields) is escaped.\n"
                          "\n"
                          "NAME's directory must not be writable by other users unless it is sticky\n"
                          "(mode 1770 or 1777): there another user could take the name away. The\n"
                          "service watches its name and exits with status 1 when another process\n"
                          "has renamed, removed or replaced its FIFO.\n";

// Values from 256 up cannot collide with the characters that stand for the short options in the
// same switch.
enum : int { kOptEcho = 256, kOptExecTimeout };

// Output kept per request, in bytes. It is a threshold for taking another chunk, not an exact cap;
// see the read loop in RunCommand.
constexpr std::size_t kMaxOutput = 64 * 1024;

// The argument of a command line that a request's field replaces.
constexpr char kPlaceholder[] = "{}";

struct ExecSpec {
    std::vector<std::string> Command; // the program and its arguments, {} among them
    std::string Directives;
    std::string ReplyDirectives;
    int TimeoutMs = 10000;
};

// How many arguments of Command are {}.
std::size_t Placeholders(const std::vector<std::string> &Command) {
    std::size_t N = 0;
    for (const std::string &A : Command)
        N += A == kPlaceholder;
    return N;
}

// The command line for a request: each {} replaced by the next value, or,
// with no {} in it, the values after a "--", so that a field such as
// "-o/path" reaches the program as an operand and never as an option.
std::vector<std::string> CommandFor(const std::vector<std::string> &Command,
                                    const std::vector<Value> &Values) {
    std::vector<std::string> Args;
    std::size_t Next = 0;
    const bool Placed = Placeholders(Command) > 0;
    for (const std::string &A : Command) {
        if (Placed && A == kPlaceholder)
            Args.push_back(Next < Values.size() ? ValueArgument(Values[Next++]) : std::string());
        else
            Args.push_back(A);
    }
    if (!Placed) {
        Args.push_back("--");
        for (const Value &V : Values)
            Args.push_back(ValueArgument(V));
    }
    return Args;
}

// What a request brought, as it may be printed: escaped, so that a newline
// or a terminal's escape sequence in it cannot forge a line of the log.
std::string Shown(std::string_view Text) {
    return EscapeText(Text.data(), Text.size());
}

// Where the program's command line begins: just after --exec PROGRAM (or
// --exec=PROGRAM, -ePROGRAM); argc without one. The values of the other
// options that take one are stepped over, so a format is never taken for
// --exec.
int CommandStart(int argc, char **argv) {
    static const char *const kWithValue[] = {"-f",      "--format",      "-r", "--reply-format", "-n",
                                             "--count", "--exec-timeout"};
    for (int I = 1; I < argc; ++I) {
        const std::string_view A = argv[I];
        if (A == "--")
            return argc;
        if (A == "-e" || A == "--exec")
            return I + 2 <= argc ? I + 2 : argc;
        if (A.substr(0, 7) == "--exec=" || (A.size() > 2 && A.substr(0, 2) == "-e"))
            return I + 1;
        for (const char *Option : kWithValue)
            if (A == Option) {
                ++I;
                break;
            }
    }
    return argc;
}

// Runs the command with the values in it; its output in Output. The
// exit status, or -1 when it was killed, timed out or could not run.
int RunCommand(const ExecSpec &Spec, const std::vector<Value> &Values, std::string &Output) {
    const std::vector<std::string> Args = CommandFor(Spec.Command, Values);
    std::vector<char *> Argv;
    for (const std::string &A : Args)
        Argv.push_back(const_cast<char *>(A.c_str()));
    Argv.push_back(nullptr);
    int Pipe[2];
    if (::pipe2(Pipe, O_CLOEXEC) != 0)
        return -1;
    std::fflush(nullptr);
    const pid_t Pid = ::fork();
    if (Pid < 0) {
        ::close(Pipe[0]);
        ::close(Pipe[1]);
        return -1;
    }
    if (Pid == 0) {
        // The tool blocks its stop signals and SIGPIPE outside its waits; the
        // program starts with none blocked.
        sigset_t None;
        sigemptyset(&None);
        ::sigprocmask(SIG_SETMASK, &None, nullptr);
        const int Null = ::open("/dev/null", O_RDONLY);
        if (Null >= 0)
            ::dup2(Null, STDIN_FILENO);
        ::dup2(Pipe[1], STDOUT_FILENO);
        ::execvp(Argv[0], Argv.data());
        std::fprintf(stderr, "kwelsp: cannot run %s: %s\n", Argv[0], std::strerror(errno));
        ::_exit(127);
    }
    ::close(Pipe[1]);
    const auto Deadline = kwelsp::steady_clock::now() + std::chrono::milliseconds(Spec.TimeoutMs);
    bool Killed = false;
    for (;;) {
        // Rounded up: the program has its whole time, not up to 1 ms less.
        const int Left = kwelsp::detail::poll_ms(Deadline);
        const int Ready = Left <= 0 || StopRequested() ? -1 : WaitReadable(Pipe[0], Left);
        if (Ready < 0) {
            ::kill(Pid, SIGKILL);
            Killed = true;
            break;
        }
        if (Ready == 0)
            continue; // the time, or a stop signal: looked at above
        char Chunk[4096];
        const ssize_t N = ::read(Pipe[0], Chunk, sizeof Chunk);
        if (N == 0)
            break;
        if (N < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            ::kill(Pid, SIGKILL);
            Killed = true;
            break;
        }
        if (Output.size() < kMaxOutput)
            Output.append(Chunk, static_cast<std::size_t>(N));
    }
    ::close(Pipe[0]);
    int Status = 0;
    while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
    }
    if (Killed || !WIFEXITED(Status))
        return -1;
    return WEXITSTATUS(Status);
}

// The program's output lines as the reply's fields.
bool ReplyFromOutput(const std::string &Output, const std::string &Directives, std::string &Payload,
                     std::string &Why) {
    std::vector<std::string> Lines;
    std::size_t At = 0;
    // A line end closes a line and does not open another: "a\nb\n" and "a\nb" both give two lines,
    // "a\n\nb" gives three with an empty one in the middle, and empty output gives none.
    while (At < Output.size()) {
        std::size_t End = Output.find('\n', At);
        if (End == std::string::npos)
            End = Output.size();
        Lines.push_back(Output.substr(At, End - At));
        At = End + 1;
    }
    // The counts must match exactly, so an extra blank line at the end is refused as well. A reply
    // format without fields needs a program that prints nothing.
    if (Lines.size() != Directives.size()) {
        Why = "the program printed " + std::to_string(Lines.size()) + " line(s) for a reply of " +
              std::to_string(Directives.size()) + " field(s)";
        return false;
    }
    // These pointers refer to the strings in Lines, which is complete by now and must not grow
    // while they are in use.
    std::vector<const char *> Texts;
    for (const std::string &L : Lines)
        Texts.push_back(L.c_str());
    std::string Ignored;
    // BuildFields takes a format as the user writes it, so the bare letters get their percent
    // signs back: "LS" becomes "%L%S". The directives it returns are the ones already known, hence
    // Ignored.
    const std::string Format = [&] {
        std::string F;
        for (char D : Directives)
            F += std::string("%") + D;
        return F;
    }();
    return BuildFields(Format.c_str(), Texts, Ignored, Payload, Why);
}

std::optional<kwelsp::Reply> Answer(const ExecSpec &Spec, const kwelsp::Request &R) {
    const kwelsp::bytes_view P = R.payload();
    const Decoded In = DecodePayload(reinterpret_cast<const char *>(P.data()), P.size(), Spec.Directives);
    if (!In.Error.empty()) {
        Error("request %ld from %s: %s", static_cast<long>(R.number()), Shown(R.reply_to()).c_str(),
              Shown(In.Error).c_str());
        return R.reply({}, LSP_ERROR_BAD_DATA);
    }
    std::string Output, Payload, Why;
    const int Status = RunCommand(Spec, In.Values, Output);
    if (Status > 0)
        return R.reply({}, Status);
    if (Status < 0) {
        Error("request %ld: %s was killed, timed out or could not run", static_cast<long>(R.number()),
              Spec.Command[0].c_str());
        return R.reply({}, LSP_ERROR_BAD_DATA);
    }
    if (!ReplyFromOutput(Output, Spec.ReplyDirectives, Payload, Why)) {
        Error("request %ld from %s: %s", static_cast<long>(R.number()), Shown(R.reply_to()).c_str(),
              Shown(Why).c_str());
        return R.reply({}, LSP_ERROR_BAD_DATA);
    }
    return R.reply(Payload);
}

} // namespace

int ServeMain(int argc, char **argv) {
    static const struct option kOptions[] = {
        {"format", required_argument, nullptr, 'f'},
        {"reply-format", required_argument, nullptr, 'r'},
        {"exec", required_argument, nullptr, 'e'},
        {"exec-timeout", required_argument, nullptr, kOptExecTimeout},
        {"echo", no_argument, nullptr, kOptEcho},
        {"count", required_argument, nullptr, 'n'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    ExecSpec Spec;
    const char *Format = nullptr;
    const char *ReplyFormat = nullptr;
    const char *Program = nullptr;
    bool Echo = false;
    int32_t Count = 0;
    std::string Why;
    // Options are read only up to --exec PROGRAM: what follows is the
    // program's own command line (sh -c SCRIPT ...), which getopt would
    // otherwise take for the tool's options.
    const int OptionsEnd = CommandStart(argc, argv);
    opterr = 0;
    for (int C; (C = getopt_long(OptionsEnd, argv, ":f:r:e:n:h", kOptions, nullptr)) != -1;) {
        switch (C) {
        case 'f':
            Format = optarg;
            break;
        case 'r':
            ReplyFormat = optarg;
            break;
        case 'e':
            Program = optarg;
            break;
        case kOptEcho:
            Echo = true;
            break;
        case kOptExecTimeout: {
            int32_t Ms = 0;
            if (!ParseCount(optarg, Ms) || Ms == 0)
                return Usage("serve", "bad --exec-timeout '%s': expected milliseconds above 0", optarg);
            Spec.TimeoutMs = Ms;
            break;
        }
        case 'n':
            if (!ParseCount(optarg, Count))
                return Usage("serve", "bad count '%s': expected a number from 0 to 2147483647", optarg);
            break;
        case 'h':
            std::fputs(kServeHelp, Results());
            return kExitOk;
        default:
            return BadOption("serve", argv, C);
        }
    }
    if (optind >= OptionsEnd)
        return Usage("serve", "missing NAME");
    const std::string Name = argv[optind++];
    if (!NameFits(Name))
        return Usage("serve", "bad name: a name has 1 to 255 bytes");
    if (Echo == (Program != nullptr))
        return Usage("serve", "give exactly one of --exec PROGRAM and --echo");
    if (optind < OptionsEnd)
        return Usage("serve",
                     "unexpected argument '%s' after NAME (the program's arguments follow --exec PROGRAM)",
                     argv[optind]);
    if (Program != nullptr) {
        if (Format == nullptr || ReplyFormat == nullptr)
            return Usage("serve", "--exec needs --format and --reply-format");
        if (!ParseFormat(Format, Spec.Directives, Why))
            return Usage("serve", "bad format '%s': %s", Format, Why.c_str());
        if (!ParseFormat(ReplyFormat, Spec.ReplyDirectives, Why))
            return Usage("serve", "bad reply format '%s': %s", ReplyFormat, Why.c_str());
        Spec.Command.push_back(Program);
        for (int I = OptionsEnd; I < argc; ++I)
            Spec.Command.push_back(argv[I]);
        const std::size_t Holes = Placeholders(Spec.Command);
        if (Holes != 0 && Holes != Spec.Directives.size())
            return Usage("serve",
                         "the command has %zu {} for the %zu field(s) of format '%s': give one {} a field",
                         Holes, Spec.Directives.size(), Format);
    }

    InstallStopSignals();
    int32_t Answered = 0;
    std::error_code Ec;
    kwelsp::Service Service(
        Name,
        [&](const kwelsp::Request &R) -> std::optional<kwelsp::Reply> {
            ++Answered;
            if (Echo)
                return R.reply(R.payload(), R.header().ReturnCode);
            return Answer(Spec, R);
        },
        {}, Ec);
    if (Ec)
        return Failure("%s", PublishFailure(Name, Ec).c_str());
    auto NextLook = std::chrono::steady_clock::now();
    while (!StopRequested() && (Count == 0 || Answered < Count)) {
        // Looked at twice a second: once another process has taken the
        // name, clients reach it and not this service, and a supervisor
        // should start one that owns its name again.
        if (std::chrono::steady_clock::now() >= NextLook) {
            if (!Service.name_held())
                return Failure("%s no longer names this service's FIFO: another process renamed, "
                               "removed or replaced it; stopping",
                               Name.c_str());
            NextLook = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        }
        // The tool's own wait, so that a stop signal ends it (the binding's
        // waits retry EINTR); the Service then does what is ready.
        if (WaitReadable(Service.native_handle(), 100) < 0)
            return Failure("%s: poll failed: %s", Name.c_str(), std::strerror(errno));
        Service.process_ready();
    }
    // Replies still queued get one more chance to go out.
    Service.process_ready();
    return kExitOk;
}

} // namespace kwelsp_tool
