// kwelsp_dump.cpp - "kwelsp dump": the frames of a frame log, read offline.
// A frame log is an ordinary file that frames were appended to ("kwelsp
// send --append-log" writes one; so does a transport opened on a name that
// had nothing behind it). It is parsed here rather
// than through the library's receive so that a damaged tail is reported
// with its offset instead of being consumed.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "kwelsp/frame.hpp"

#include "kwelsp_print.h"
#include "kwelsp_tool.h"
#include "kwelsp_values.h"

namespace kwelsp_tool {

namespace {

const char kDumpHelp[] = "Usage: kwelsp dump FILE [--format FMT] [--json]\n"
                         "Print the frames of a frame log, an ordinary file that transports\n"
                         "appended frames to, one line each as 'kwelsp recv' prints them.\n"
                         "A truncated last frame or a DataLength above 16384 is reported with its\n"
                         "offset and ends the dump with exit status 1. With --format, a frame whose\n"
                         "payload does not decode under FMT is shown with its error, and the exit\n"
                         "status is 1 once every frame has been shown.\n"
                         "\n"
                         "  -f, --format FMT  decode payloads with FMT (directives %B %C %X %L %U %S)\n"
                         "  -j, --json        one JSON object per line\n"
                         "  -h, --help        show this help\n";

} // namespace

int DumpMain(int argc, char **argv) {
    static const struct option kOptions[] = {
        {"format", required_argument, nullptr, 'f'},
        {"json", no_argument, nullptr, 'j'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    std::string Directives, Why;
    const char *FormatText = "";
    bool HaveFormat = false, Json = false;
    opterr = 0;
    for (int C; (C = getopt_long(argc, argv, ":f:jh", kOptions, nullptr)) != -1;) {
        switch (C) {
        case 'f':
            if (!ParseFormat(optarg, Directives, Why))
                return Usage("dump", "bad format '%s': %s", optarg, Why.c_str());
            FormatText = optarg;
            HaveFormat = true;
            break;
        case 'j':
            Json = true;
            break;
        case 'h':
            std::fputs(kDumpHelp, Results());
            return kExitOk;
        default:
            return BadOption("dump", argv, C);
        }
    }
    if (argc - optind != 1)
        return Usage("dump", "expected one FILE, got %d", argc - optind);
    const char *Path = argv[optind];

    // Without blocking: opening a FIFO for reading would wait for a writer.
    const int Fd = ::open(Path, O_RDONLY | O_NONBLOCK);
    if (Fd < 0)
        return Failure("cannot open %s: %s", Path, std::strerror(errno));
    struct stat St;
    if (::fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode)) {
        ::close(Fd);
        return Failure("%s is not an ordinary file (a FIFO is read with 'kwelsp recv')", Path);
    }
    // Frames are cut out of large reads by the same code that cuts them
    // out of a pipe.
    kwelsp::FrameCutter Cutter;
    // As for a receive: one byte more than a payload, zeroed for each frame.
    std::vector<char> Payload(LSP_MAX_PAYLOAD + 1);
    long long Offset = 0;
    long long Frames = 0, Undecoded = 0;
    int Result = kExitOk;
    for (bool End = false; !End && Result == kExitOk;) {
        std::error_code Ec;
        while (std::optional<kwelsp::FrameView> F = Cutter.cut(Ec)) {
            const std::size_t Length = F->payload.size();
            std::fill(Payload.begin(), Payload.end(), '\0');
            std::copy(F->payload.begin(), F->payload.end(), Payload.begin());
            const MessageView View{&F->header, Payload.data(), Length, HaveFormat ? &Directives : nullptr};
            if (!PrintMessage(Results(), View, Json))
                ++Undecoded;
            ++Frames;
            Offset += static_cast<long long>(kwelsp::header_size + Length);
        }
        if (Cutter.broken()) {
            Result = Failure("%s: impossible DataLength %ld in the frame at offset %lld (at most %d)", Path,
                             static_cast<long>(Cutter.broken_length()), Offset, LSP_MAX_PAYLOAD);
            break;
        }
        const long Got = Cutter.fill(Fd, Ec);
        if (Got < 0) {
            Result = Failure("%s: read error at offset %lld", Path, Offset);
            break;
        }
        End = Got == 0;
    }
    ::close(Fd);
    const std::size_t Left = Cutter.buffered();
    if (Result == kExitOk && Left > 0 && Left < kwelsp::header_size)
        Result = Failure("%s: truncated frame at offset %lld: %zu of 32 header bytes", Path, Offset, Left);
    else if (Result == kExitOk && Left > 0)
        Result = Failure("%s: truncated frame at offset %lld: %zu of %zu payload bytes", Path, Offset,
                         Left - kwelsp::header_size, Cutter.next_payload_bytes());
    // The frames are all shown, each with its error; the status then tells a
    // script that the log does not hold what the format says.
    if (Undecoded > 0 && Result == kExitOk)
        Result =
            Failure("%s: %lld of %lld frames did not decode under '%s'", Path, Undecoded, Frames, FormatText);
    return Result;
}

} // namespace kwelsp_tool
