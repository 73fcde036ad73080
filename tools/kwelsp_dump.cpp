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
#include <string>
#include <vector>

#include "kwelsp_print.h"
#include "kwelsp_tool.h"
#include "kwelsp_values.h"

namespace kwelsp_tool {

namespace {

const char kDumpHelp[] =
    "Usage: kwelsp dump FILE [--format FMT] [--json]\n"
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

// Reads up to Length bytes; fewer only at the end of the file or on error.
std::size_t ReadUpTo(std::FILE *In, char *Into, std::size_t Length) {
    return std::fread(Into, 1, Length, In);
}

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
        case 'j': Json = true; break;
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
    std::FILE *In = ::fdopen(Fd, "rb");
    if (In == nullptr) {
        ::close(Fd);
        return Failure("cannot read %s: %s", Path, std::strerror(errno));
    }

    LSP_HEADER_PACKET Header;
    // As for a receive: one byte more than a payload, zeroed for each frame.
    std::vector<char> Payload(LSP_MAX_PAYLOAD + 1);
    long long Offset = 0;
    long long Frames = 0, Undecoded = 0;
    int Result = kExitOk;
    for (;;) {
        const std::size_t Got = ReadUpTo(In, reinterpret_cast<char *>(&Header), sizeof Header);
        if (Got == 0 && !std::ferror(In))
            break;
        if (Got < sizeof Header) {
            Result = std::ferror(In)
                         ? Failure("%s: read error at offset %lld", Path, Offset)
                         : Failure("%s: truncated frame at offset %lld: %zu of 32 header "
                                   "bytes", Path, Offset, Got);
            break;
        }
        const int32_t Announced = Header.DataLength;
        if (Announced > LSP_MAX_PAYLOAD) {
            Result = Failure("%s: impossible DataLength %ld in the frame at offset %lld "
                             "(at most %d)", Path, static_cast<long>(Announced), Offset,
                             LSP_MAX_PAYLOAD);
            break;
        }
        const std::size_t Length = Announced > 0 ? static_cast<std::size_t>(Announced) : 0;
        std::fill(Payload.begin(), Payload.end(), '\0');
        const std::size_t Arrived = ReadUpTo(In, Payload.data(), Length);
        if (Arrived < Length) {
            Result = Failure("%s: truncated frame at offset %lld: %zu of %zu payload bytes",
                             Path, Offset, Arrived, Length);
            break;
        }
        const MessageView View{&Header, Payload.data(), Length,
                               HaveFormat ? &Directives : nullptr};
        if (!PrintMessage(Results(), View, Json))
            ++Undecoded;
        ++Frames;
        Offset += static_cast<long long>(sizeof Header + Length);
    }
    std::fclose(In);
    // The frames are all shown, each with its error; the status then tells a
    // script that the log does not hold what the format says.
    if (Undecoded > 0 && Result == kExitOk)
        Result = Failure("%s: %lld of %lld frames did not decode under '%s'", Path, Undecoded,
                         Frames, FormatText);
    return Result;
}

} // namespace kwelsp_tool
