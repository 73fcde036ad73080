// kwelsp_main.cpp - the kwelsp tool's entry point: separates the tool's
// results from the library's messages, then hands over to a subcommand.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kwelsp_tool.h"

namespace kwelsp_tool {

namespace {

// Subcommands reach this stream through Results(). It is plain stdout until SeparateResults()
// succeeds; from then on, text written straight to stdout lands on standard error instead.
std::FILE *ResultStream = stdout;

// Takes an already started va_list; the variadic wrappers below each start and end their own.
void VError(const char *Format, va_list Args) {
    std::fputs("kwelsp: ", stderr);
    std::vfprintf(stderr, Format, Args);
    std::fputc('\n', stderr);
}

// The library writes its read-error messages and traces to standard output.
// Scripts read the tool's results there, so the original descriptor is kept
// for results and standard output is pointed at standard error, where the
// library's messages then land.
bool SeparateResults() {
    // Flushed while descriptor 1 still leads to the original output, as text left in the buffer
    // would later come out on standard error.
    std::fflush(stdout);
    // The duplicate has to be made before dup2 below, which closes the original descriptor 1.
    const int ResultFd = ::dup(STDOUT_FILENO);
    if (ResultFd < 0)
        return false;
    std::FILE *Stream = ::fdopen(ResultFd, "w");
    if (Stream == nullptr || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        return false;
    // Line buffered, so a reader of a pipe sees each message as it comes.
    std::setvbuf(Stream, nullptr, _IOLBF, 0);
    // Without this, stdout could hold library messages in a block when standard error is a file or
    // pipe, and they would appear long after the tool's own errors.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Set only once every step has worked, so after a failure Results() still returns a usable
    // stream.
    ResultStream = Stream;
    return true;
}

const char kTopHelp[] = "Usage: kwelsp COMMAND [OPTION...] [ARG...]\n"
                        "Talk to services over libkwelsptransport's named pipes.\n"
                        "\n"
                        "Commands:\n"
                        "  send NAME [FORMAT [VALUE...]]   send one message to NAME\n"
                        "  recv NAME                       print the messages that arrive on NAME\n"
                        "  dump FILE                       print the frames in a frame log\n"
                        "  codes [CODE...]                 name and explain the library's result codes\n"
                        "  echo IN OUT                     send every message from IN back on OUT\n"
                        "  demo                            run an echo service and talk to it\n"
                        "  call NAME [-f FMT] [VALUE...]   send one request and print its reply\n"
                        "  serve NAME --exec PROG|--echo   answer requests by running a program\n"
                        "  relay --bind|--connect EP       carry frames to FIFOs on another machine\n"
                        "\n"
                        "'kwelsp COMMAND --help' describes a command. Results go to standard\n"
                        "output; the tool's errors and the library's messages to standard error.\n"
                        "Exit status: 0 success, 1 failure, 2 bad usage.\n";

struct Command {
    const char *Name;
    int (*Main)(int, char **);
};

// main() compares these names exactly. The list in kTopHelp is separate text, so a new command has
// to be added in both places.
constexpr Command kCommands[] = {
    {"send", SendMain}, {"recv", RecvMain}, {"dump", DumpMain},   {"codes", CodesMain}, {"echo", EchoMain},
    {"demo", DemoMain}, {"call", CallMain}, {"serve", ServeMain}, {"relay", RelayMain},
};

} // namespace

std::FILE *Results() {
    return ResultStream;
}

void Error(const char *Format, ...) {
    va_list Args;
    va_start(Args, Format);
    VError(Format, Args);
    va_end(Args);
}

// Returns the status instead of exiting, so a caller can write "return Failure(...)" and its local
// objects, such as an Endpoint, are still destroyed.
int Failure(const char *Format, ...) {
    va_list Args;
    va_start(Args, Format);
    VError(Format, Args);
    va_end(Args);
    return kExitFailure;
}

int Usage(const char *Command, const char *Format, ...) {
    va_list Args;
    va_start(Args, Format);
    VError(Format, Args);
    va_end(Args);
    std::fprintf(stderr, "Try 'kwelsp %s --help'.\n", Command);
    return kExitUsage;
}

// Result is what getopt_long returned: ':' for a missing value, since the option strings begin
// with a colon, otherwise '?'. It reads getopt's globals optind and optopt, so it must run before
// any further getopt_long call.
int BadOption(const char *Command, char **argv, int Result) {
    const char *Arg = optind > 0 ? argv[optind - 1] : "";
    if (Result == ':')
        return Usage(Command, "option '%s' needs a value", Arg);
    // An unknown long option has no letter to show from optopt, so the argument is quoted whole.
    if (std::strncmp(Arg, "--", 2) == 0)
        return Usage(Command,
                     "unknown option, or a value given to an option that takes "
                     "none: '%s'",
                     Arg);
    // getopt reads an argument such as -5 as an option named '5', which leaves '5' in optopt.
    if (optopt >= '0' && optopt <= '9')
        return Usage(Command,
                     "unknown option '-%c': a negative value goes after '--', "
                     "as in 'kwelsp send NAME %%L -- -5'",
                     optopt);
    return Usage(Command, "unknown option '-%c'", optopt);
}

} // namespace kwelsp_tool

int main(int argc, char **argv) {
    using namespace kwelsp_tool;
    // Comes before any command runs, so that no library message can reach the results.
    if (!SeparateResults())
        return Failure("cannot set up standard output: %s", std::strerror(errno));

    if (argc < 2) {
        // A missing command is a usage error, so the help goes to standard error with status 2;
        // help that was asked for is a result with status 0.
        std::fputs(kTopHelp, stderr);
        return kExitUsage;
    }
    const char *Name = argv[1];
    if (std::strcmp(Name, "--help") == 0 || std::strcmp(Name, "-h") == 0 || std::strcmp(Name, "help") == 0) {
        std::fputs(kTopHelp, Results());
        return kExitOk;
    }
    if (std::strcmp(Name, "--version") == 0) {
        std::fprintf(Results(), "kwelsp %s\n", KWELSP_VERSION);
        return kExitOk;
    }
    // The command name becomes argv[0] of the subcommand, where getopt expects a program name. For
    // "kwelsp dump log", DumpMain gets argc 2 and {"dump", "log"}; parsing leaves optind at 1, so
    // one FILE remains.
    for (const Command &C : kCommands)
        if (std::strcmp(Name, C.Name) == 0)
            return C.Main(argc - 1, argv + 1);

    // Usage() is not used here because its hint would suggest --help for a command that does not
    // exist.
    Error("unknown command '%s'", Name);
    std::fputs("Try 'kwelsp --help'.\n", stderr);
    return kExitUsage;
}
