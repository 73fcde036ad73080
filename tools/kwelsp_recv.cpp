// kwelsp_recv.cpp - "kwelsp recv": print the messages that arrive on a name.
#include <getopt.h>

#include <string>

#include "kwelsp_fifos.h"
#include "kwelsp_print.h"
#include "kwelsp_tool.h"
#include "kwelsp_values.h"

namespace kwelsp_tool {

namespace {

// Turns the command line into a format, a message limit and a wait limit, opens one Receiver, then
// loops: ReceiveOne waits for a message and takes it, and PrintMessage writes it out. Bad usage is
// reported before the FIFO is opened. Once it is open, the ways out are a reached count, a
// timeout, a stop signal or a failed read, while a damaged frame only costs a line of error
// output.
const char kRecvHelp[] =
    "Usage: kwelsp recv NAME [--format FMT] [--count N] [--timeout MS] [--json] [--mkfifo]\n"
    "Print one line per message that arrives on NAME: the header fields and\n"
    "the payload, decoded with FMT or, without it, as escaped text.\n"
    "\n"
    "  -f, --format FMT  decode payloads with FMT (directives %B %C %X %L %U %S)\n"
    "  -n, --count N     exit 0 after N messages (default: run until SIGINT/SIGTERM)\n"
    "  -t, --timeout MS  exit 1 when no message comes for MS milliseconds\n"
    "  -j, --json        one JSON object per line: header fields, \"values\",\n"
    "                    \"payload_hex\"\n"
    "  -m, --mkfifo      publish NAME: make a fresh FIFO there (mode 0600; a\n"
    "                    stale one nobody reads is replaced), and remove it on\n"
    "                    exit (also on SIGINT and SIGTERM)\n"
    "  -h, --help        show this help\n"
    "\n"
    "NAME must be a FIFO; without --mkfifo it must exist. Anything else at NAME\n"
    "is refused, also with --mkfifo; a frame log is read with 'kwelsp dump'.\n"
    "--mkfifo refuses a FIFO another process reads, another user's, or a link,\n"
    "and a directory that other users may write and that is not sticky.\n"
    "The wait is poll(2) on the handle.\n";

} // namespace

int RecvMain(int argc, char **argv) {
    static const struct option kOptions[] = {
        {"format", required_argument, nullptr, 'f'},
        {"count", required_argument, nullptr, 'n'},
        {"timeout", required_argument, nullptr, 't'},
        {"json", no_argument, nullptr, 'j'},
        {"mkfifo", no_argument, nullptr, 'm'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    std::string Directives, Why;
    bool HaveFormat = false, Json = false, Publish = false;
    // These starting values mean no limit: the loop reads a Count of 0 as endless, and ReceiveOne
    // reads -1 as waiting forever.
    int32_t Count = 0, TimeoutMs = -1;
    opterr = 0;
    // The leading colon makes getopt_long return ':' for a missing argument and '?' for an unknown
    // option. Both land in the default case, where BadOption words the error, since opterr = 0
    // keeps getopt itself quiet.
    for (int C; (C = getopt_long(argc, argv, ":f:n:t:jmh", kOptions, nullptr)) != -1;) {
        switch (C) {
        case 'f':
            if (!ParseFormat(optarg, Directives, Why))
                return Usage("recv", "bad format '%s': %s", optarg, Why.c_str());
            HaveFormat = true;
            break;
        case 'n':
            // Zero is refused because it already stands for no limit, so "--count 0" would run
            // forever instead of ending at once.
            if (!ParseCount(optarg, Count) || Count == 0)
                return Usage("recv", "bad count '%s': expected a number from 1 to 2147483647", optarg);
            break;
        case 't':
            if (!ParseCount(optarg, TimeoutMs))
                return Usage("recv", "bad timeout '%s': expected milliseconds, 0 to 2147483647", optarg);
            break;
        case 'j':
            Json = true;
            break;
        case 'm':
            Publish = true;
            break;
        case 'h':
            std::fputs(kRecvHelp, Results());
            return kExitOk;
        default:
            return BadOption("recv", argv, C);
        }
    }
    if (argc - optind != 1)
        return Usage("recv", "expected one NAME, got %d", argc - optind);
    const std::string Name = argv[optind];
    if (!NameFits(Name))
        return Usage("recv", "bad name '%s': a name has 1 to 255 bytes", Name.c_str());

    // The handlers must be in place before Open: with --mkfifo a signal that killed the process
    // outright would leave the published name behind, because no destructor would run.
    InstallStopSignals();
    Receiver Source;
    if (!Source.Open(Name, Publish, Why))
        return Failure("%s", Why.c_str());

    kwelsp::Message Message;
    std::string Problem;
    int32_t Seen = 0;
    // The limit handed to ReceiveOne covers one wait, so the time starts afresh after each message
    // and after each damaged frame.
    while (Count == 0 || Seen < Count) {
        switch (ReceiveOne(Source, TimeoutMs, Message, Problem)) {
        case Arrival::Message:
            break;
        case Arrival::Damaged:
            Error("%s: damaged frame skipped: %s", Name.c_str(), Problem.c_str());
            // This continues the while loop, not the switch, so a skipped frame is neither printed
            // nor counted.
            continue;
        case Arrival::TimedOut:
            return Failure("no message on %s within %ld ms", Name.c_str(), static_cast<long>(TimeoutMs));
        case Arrival::Stopped:
            // Without a count a signal is the normal way to end. With one it means too few
            // messages came: --count 5 stopped after two reports "interrupted after 2 of 5
            // messages".
            if (Count == 0)
                return kExitOk;
            return Failure("interrupted after %ld of %ld messages", static_cast<long>(Seen),
                           static_cast<long>(Count));
        case Arrival::Failed:
            return Failure("%s: %s", Name.c_str(), Problem.c_str());
        }
        // The view only points into Message and Directives, so it has to be printed before the
        // next ReceiveOne refills Message.
        const MessageView View{&Message.header, Message.payload.data(), Message.payload.size(),
                               HaveFormat ? &Directives : nullptr};
        // A payload that does not match the format still counts as a message; its line carries the
        // decoding error and the loop goes on.
        PrintMessage(Results(), View, Json);
        ++Seen;
    }
    return kExitOk;
}

} // namespace kwelsp_tool
