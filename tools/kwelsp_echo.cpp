// kwelsp_echo.cpp - "kwelsp echo": a service that sends every message back.
// The loop is shared with the demo, which runs it in a child process.
#include <getopt.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kwelsp_echo.h"
#include "kwelsp_fifos.h"
#include "kwelsp_results.h"
#include "kwelsp_tool.h"
#include "kwelsp_values.h"

namespace kwelsp_tool {

namespace {

const char kEchoHelp[] = "Usage: kwelsp echo IN OUT [--count N] [--mkfifo]\n"
                         "Receive each message on IN and send it back on OUT, until interrupted.\n"
                         "The reply carries the request's header (DestHandle set to OUT's handle)\n"
                         "and its payload unchanged.\n"
                         "\n"
                         "  -n, --count N   stop after N messages (default: run until SIGINT/SIGTERM)\n"
                         "  -m, --mkfifo    publish IN and OUT: make a fresh FIFO at each name (a\n"
                         "                  stale one is replaced), and remove both on exit\n"
                         "  -h, --help      show this help\n"
                         "\n"
                         "IN and OUT must be FIFOs; without --mkfifo they must exist.\n";

} // namespace

int RunEcho(Receiver &In, kwelsp::Peer &Out, const std::string &OutName, int32_t Count) {
    kwelsp::Message Message;
    std::string Problem;
    int32_t Echoed = 0;
    while (Count == 0 || Echoed < Count) {
        switch (ReceiveOne(In, -1, Message, Problem)) {
        case Arrival::Message:
            break;
        case Arrival::Damaged:
            Error("%s: message dropped: %s", In.Name().c_str(), Problem.c_str());
            continue;
        case Arrival::Stopped:
            return kExitOk;
        case Arrival::TimedOut:
        case Arrival::Failed:
            return Failure("%s: %s", In.Name().c_str(), Problem.c_str());
        }
        // The reply keeps the request's header; the Peer sets DestHandle.
        std::error_code Ec;
        Out.send(Message.header, Message.payload, Ec);
        if (Ec)
            Error("%s: reply lost: the send failed with %s", OutName.c_str(), Describe(Ec).c_str());
        ++Echoed;
    }
    return kExitOk;
}

int EchoMain(int argc, char **argv) {
    static const struct option kOptions[] = {
        {"count", required_argument, nullptr, 'n'},
        {"mkfifo", no_argument, nullptr, 'm'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int32_t Count = 0;
    bool Publish = false;
    opterr = 0;
    for (int C; (C = getopt_long(argc, argv, ":n:mh", kOptions, nullptr)) != -1;) {
        switch (C) {
        case 'n':
            if (!ParseCount(optarg, Count))
                return Usage("echo", "bad count '%s': expected a number from 0 to 2147483647", optarg);
            break;
        case 'm':
            Publish = true;
            break;
        case 'h':
            std::fputs(kEchoHelp, Results());
            return kExitOk;
        default:
            return BadOption("echo", argv, C);
        }
    }
    if (argc - optind != 2)
        return Usage("echo", "expected IN and OUT, got %d name(s)", argc - optind);
    const std::string InName = argv[optind];
    const std::string OutName = argv[optind + 1];
    for (const std::string *Name : {&InName, &OutName})
        if (!NameFits(*Name))
            return Usage("echo", "bad name '%s': a name has 1 to 255 bytes", Name->c_str());
    // A service that answers on its own request pipe would read its replies
    // back as requests, for ever.
    if (InName == OutName)
        return Usage("echo", "IN and OUT must differ");

    InstallStopSignals();
    // While nobody reads OUT yet, the echo holds it open for reading too
    // (publishing it with --mkfifo), so that replies wait in the FIFO until
    // a client reads them. A FIFO that someone reads already (a client's, a
    // relay's stand-in) is only sent to.
    Receiver In, OutHolder;
    kwelsp::Peer Out;
    std::string Why;
    if (!In.Open(InName, Publish, Why))
        return Failure("%s", Why.c_str());
    std::error_code Ec;
    kwelsp::Peer Probe(OutName, Ec);
    if (Ec && !(Ec == kwelsp::errc::no_listener || Ec == std::errc::no_such_file_or_directory))
        Ec.clear(); // not a FIFO, a link, ...: OpenPeer below says what
    if (Ec && !OutHolder.Open(OutName, Publish, Why))
        return Failure("%s", Why.c_str());
    Probe.close();
    if (!OpenPeer(OutName, Out, Why))
        return Failure("%s", Why.c_str());
    return RunEcho(In, Out, OutName, Count);
}

} // namespace kwelsp_tool
