// kwelsp_echo.cpp - "kwelsp echo": a service that sends every message back.
// The loop is shared with the demo, which runs it in a child process.
#include <getopt.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kwelsp_endpoint.h"
#include "kwelsp_results.h"
#include "kwelsp_tool.h"
#include "kwelsp_values.h"
#include "kwelsptransport.h"

namespace kwelsp_tool {

namespace {

const char kEchoHelp[] =
    "Usage: kwelsp echo IN OUT [--count N] [--mkfifo]\n"
    "Receive each message on IN and send it back on OUT, until interrupted.\n"
    "The reply carries the request's header (DestHandle set to OUT's handle)\n"
    "and its payload unchanged.\n"
    "\n"
    "  -n, --count N   stop after N messages (default: run until SIGINT/SIGTERM)\n"
    "  -m, --mkfifo    publish IN and OUT: make a FIFO at each name where\n"
    "                  nothing is, and remove those FIFOs on exit\n"
    "  -h, --help      show this help\n"
    "\n"
    "IN and OUT must be FIFOs; without --mkfifo they must exist.\n";

} // namespace

int RunEcho(const Endpoint &In, const Endpoint &Out, int32_t Count) {
    Received Message;
    int32_t Echoed = 0;
    while (Count == 0 || Echoed < Count) {
        switch (ReceiveOne(In, -1, Message)) {
        case Arrival::Message:
            break;
        case Arrival::Damaged:
        case Arrival::BrokenFrame:
            Error("%s: message dropped: %s", In.Name().c_str(), Message.Problem.c_str());
            continue;
        case Arrival::Stopped:
            return kExitOk;
        case Arrival::TimedOut:
        case Arrival::Failed:
            return Failure("%s: %s", In.Name().c_str(), Message.Problem.c_str());
        }
        LSP_HEADER_PACKET Reply = Message.Header;
        Reply.DestHandle = Out.Handle();
        const bool HasPayload = Reply.DataLength > 0;
        const int32_t Rc = SendLSPDataRaw(&Reply, HasPayload ? Message.Payload.data() : nullptr,
                                          "kwelsp echo");
        if (Rc != 0)
            Error("%s: reply lost: the send failed with %s", Out.Name().c_str(),
                  DescribeResult(Rc).c_str());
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
                return Usage("echo", "bad count '%s': expected a number from 0 to 2147483647",
                             optarg);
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
    Endpoint In, Out;
    std::string Why;
    if (!In.Open(InName, Publish, Why) || !Out.Open(OutName, Publish, Why))
        return Failure("%s", Why.c_str());
    return RunEcho(In, Out, Count);
}

} // namespace kwelsp_tool
