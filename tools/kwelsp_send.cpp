// kwelsp_send.cpp - "kwelsp send": one message, its payload built from a
// format and command-line values.
#include <getopt.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kwelsp_fifos.h"
#include "kwelsp_payload.h"
#include "kwelsp_results.h"
#include "kwelsp_tool.h"
#include "kwelsp_values.h"
#include "kwelsp.hpp"

namespace kwelsp_tool {

namespace {

// Builds one message from the command line and either sends it to a FIFO through kwelsp::Peer or
// appends it to a frame log. The options fill a HeaderOptions, and the remaining arguments are
// NAME, then FORMAT, then one value per directive. Values are parsed and encoded into the payload
// first, the target is opened next, and the header is finished last, because its default SrcHandle
// is the handle that opening yields.
const char kSendHelp[] = "Usage: kwelsp send NAME [OPTION...] [FORMAT [VALUE...]]\n"
                         "Send one message to the service at NAME. The payload is built from FORMAT\n"
                         "and one VALUE per directive; without FORMAT the message has no payload.\n"
                         "\n"
                         "Directives:\n"
                         "  %B  flag: 0, 1, true or false     %L  signed 32-bit decimal\n"
                         "  %C  one byte                      %U  unsigned 32-bit, decimal or 0x hex\n"
                         "  %X  byte: 0 to 255                %S  text\n"
                         "The payload holds at most 16384 bytes. A negative value goes after '--':\n"
                         "  kwelsp send NAME %L%S -- -5 text\n"
                         "\n"
                         "Header fields (default 0; --src defaults to the sender's handle):\n"
                         "      --op N    opCode (unsigned 32-bit, decimal or 0x hex)\n"
                         "      --src N   SrcHandle\n"
                         "      --lsn N   LocalSequenceNumber\n"
                         "      --rsn N   RemoteSequenceNumber\n"
                         "      --rc N    ReturnCode\n"
                         "\n"
                         "      --owner USER  send only if NAME belongs to USER (a name or a uid);\n"
                         "                    without it NAME must be yours, root's or its directory\n"
                         "                    owner's\n"
                         "      --append-log  append the frame to the frame log file NAME (made when\n"
                         "                    nothing is there) instead of sending it to a service\n"
                         "  -h, --help    show this help\n"
                         "\n"
                         "NAME is opened, not published: the name stays when kwelsp exits. NAME must\n"
                         "be a FIFO that a process is reading: nothing at NAME, anything but a FIFO,\n"
                         "or a FIFO that no process holds open is refused and nothing is sent or\n"
                         "created, as is a FIFO of another user (one planted in a shared directory\n"
                         "would read what is sent). With --append-log NAME must be an ordinary file\n"
                         "or nothing.\n";

// The values start above the range of a character, so a long-only option cannot be confused with
// 'h', ':' or '?'. Their order must match the start of kOptions in SendMain, which is indexed by C
// - kOptOp for error messages.
enum : int { kOptOp = 256, kOptSrc, kOptLsn, kOptRsn, kOptRc, kOptAppendLog, kOptOwner };

// What the options ask for, kept until the target is open and the header can be completed.
struct HeaderOptions {
    uint32_t Op = 0;
    int32_t Src = 0;
    // Tells an explicit "--src 0" from no --src at all; only the latter is replaced by the opened
    // handle.
    bool SrcGiven = false;
    int32_t Lsn = 0;
    int32_t Rsn = 0;
    int32_t Rc = 0;
    bool AppendLog = false;
    // Empty when --owner was not given, which leaves OpenPeer to its default ownership rule.
    std::optional<uid_t> Owner;
};

// A long value, shortened for an error message.
std::string Shown(const char *Text) {
    constexpr std::size_t kMax = 32;
    const std::size_t Length = std::strlen(Text);
    if (Length <= kMax)
        return Text;
    // A 40-character value comes out as its first 32 characters followed by "... (40 characters)";
    // one of exactly 32 is shown whole.
    return std::string(Text, kMax) + "... (" + std::to_string(Length) + " characters)";
}

// "kwelsp send --append-log": the frame goes to the end of a frame log, as
// a transport writes it, for "kwelsp dump" to read.
int AppendToLog(const std::string &Name, kwelsp::Header Header, const HeaderOptions &Opt,
                const std::string &Payload) {
    FrameLog Log;
    std::string Why;
    if (!Log.Open(Name, Why))
        return Failure("%s", Why.c_str());
    // The log's handle is the default source, so this has to wait until Open has succeeded.
    Header.SrcHandle = Opt.SrcGiven ? Opt.Src : Log.Handle();
    // SendLSPDataRaw below gets no handle and no length of its own, so both must reach it through
    // the header, which is completed here from the log's handle and the payload size.
    Header = kwelsp::frame::header_for(Header, Log.Handle(), Payload.size());
    // A message without payload passes null instead of a pointer to an empty string.
    const int32_t Rc = SendLSPDataRaw(&Header, Payload.empty() ? nullptr : Payload.data(), "kwelsp send");
    if (Rc != 0)
        return Failure("could not append to %s: %s", Name.c_str(), DescribeResult(Rc).c_str());
    return kExitOk;
}

} // namespace

// Checks run from cheap to costly: options, NAME, format, number of values, each value, payload
// size. Only then is a file or FIFO opened, so a usage error cannot leave a log file created or a
// frame half sent.
int SendMain(int argc, char **argv) {
    static const struct option kOptions[] = {
        {"op", required_argument, nullptr, kOptOp},
        {"src", required_argument, nullptr, kOptSrc},
        {"lsn", required_argument, nullptr, kOptLsn},
        {"rsn", required_argument, nullptr, kOptRsn},
        {"rc", required_argument, nullptr, kOptRc},
        {"append-log", no_argument, nullptr, kOptAppendLog},
        {"owner", required_argument, nullptr, kOptOwner},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    HeaderOptions Opt;
    opterr = 0;
    for (int C; (C = getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1;) {
        // The numeric options only record whether their value parsed, and the check after the
        // switch reports a failure for all of them. Options without a number leave this true.
        bool Ok = true;
        switch (C) {
        case kOptOp:
            Ok = ParseUnsigned32(optarg, Opt.Op);
            break;
        case kOptSrc:
            Ok = ParseSigned32(optarg, Opt.Src);
            Opt.SrcGiven = true;
            break;
        case kOptLsn:
            Ok = ParseSigned32(optarg, Opt.Lsn);
            break;
        case kOptRsn:
            Ok = ParseSigned32(optarg, Opt.Rsn);
            break;
        case kOptRc:
            Ok = ParseSigned32(optarg, Opt.Rc);
            break;
        case kOptAppendLog:
            Opt.AppendLog = true;
            break;
        case kOptOwner: {
            uid_t Uid = 0;
            // Reported here because a user name is accepted too, so the shared message about a
            // 32-bit number would not fit.
            if (!ParseOwner(optarg, Uid))
                return Usage("send", "bad --owner '%s': expected a user's name or a uid", optarg);
            Opt.Owner = Uid;
            break;
        }
        case 'h':
            std::fputs(kSendHelp, Results());
            return kExitOk;
        default:
            return BadOption("send", argv, C);
        }
        // Only the five numeric options can get here with Ok false, so the index stays within the
        // first five table entries. For --lsn, C is 258 and 258 - 256 = 2 picks "lsn". The last
        // argument completes "an unsigned" or "a signed".
        if (!Ok)
            return Usage("send", "bad value '%s' for --%s: expected a%s 32-bit number", optarg,
                         kOptions[C - kOptOp].name, C == kOptOp ? "n unsigned" : " signed");
    }
    if (optind >= argc)
        return Usage("send", "missing NAME");
    // Stepping past NAME leaves optind at FORMAT, or equal to argc when there is none.
    const std::string Name = argv[optind++];
    if (!NameFits(Name))
        return Usage("send", "bad name '%s': a name has 1 to 255 bytes", Shown(Name.c_str()).c_str());

    // Everything about the payload is settled before anything is opened.
    std::string Directives, Why;
    // With no FORMAT, Directives stays empty, and the count checks below then expect no values.
    if (optind < argc && !ParseFormat(argv[optind], Directives, Why))
        return Usage("send", "bad format '%s': %s", argv[optind], Why.c_str());
    const bool HaveFormat = optind < argc;
    const int First = HaveFormat ? optind + 1 : optind;
    // This cannot go below zero: First is argc without a format, and at most argc with one.
    const std::size_t Given = static_cast<std::size_t>(argc - First);
    // Too few values implies a format, since an empty Directives asks for none, so argv[optind]
    // exists. For %L%S with one value, Given is 1 and Directives[1] names %S as the one missing.
    if (Given < Directives.size())
        return Usage("send",
                     "too few values: format '%s' takes %zu, got %zu (missing a value "
                     "for %%%c)",
                     argv[optind], Directives.size(), Given, Directives[Given]);
    // The first surplus value sits right after those the format uses: %L with the values 5 and 6
    // names '6'.
    if (Given > Directives.size())
        return Usage("send", "too many values: format '%s' takes %zu, and '%s' is one more",
                     HaveFormat ? argv[optind] : "", Directives.size(),
                     Shown(argv[First + Directives.size()]).c_str());
    // From here the counts are equal, so Directives[I], argv[First + I] and Values[I] belong
    // together. Messages count values from 1.
    std::vector<Value> Values(Given);
    for (std::size_t I = 0; I < Given; ++I)
        if (!ParseValue(Directives[I], argv[First + I], Values[I], Why))
            return Usage("send", "bad value '%s' for %%%c (value %zu): %s", Shown(argv[First + I]).c_str(),
                         Directives[I], I + 1, Why.c_str());
    std::string Payload;
    std::size_t Over = 0, Size = 0;
    // False means the codec refused a value. A payload that is too large still returns true and
    // shows only in Over, so the next check is needed as well.
    if (!EncodePayload(Values, Payload, Over, Size, Why))
        return Failure("%s", Why.c_str());
    // Over equals the number of values when all of them fit. If the second of three crosses the
    // limit, Over is 1, the message names value 2, and Payload holds only the first field, so it
    // must not be sent.
    if (Over < Values.size())
        return Usage("send",
                     "value %zu ('%s') for %%%c brings the payload to %zu bytes, over "
                     "the limit of %d",
                     Over + 1, Shown(argv[First + Over]).c_str(), Values[Over].Directive, Size,
                     LSP_MAX_PAYLOAD);

    // The braces zero the whole header, and SrcHandle stays 0 until a target is open.
    kwelsp::Header Header{};
    Header.LocalSequenceNumber = Opt.Lsn;
    Header.RemoteSequenceNumber = Opt.Rsn;
    Header.opCode = Opt.Op;
    Header.ReturnCode = Opt.Rc;
    // This has to branch off before OpenPeer, which refuses anything but a FIFO, while a frame log
    // is an ordinary file.
    if (Opt.AppendLog)
        return AppendToLog(Name, Header, Opt, Payload);

    kwelsp::Peer Target;
    if (!OpenPeer(Name, Opt.Owner, Target, Why))
        return Failure("%s", Why.c_str());
    // The default source is the handle number in this process, known only once the FIFO is open.
    Header.SrcHandle = Opt.SrcGiven ? Opt.Src : Target.native_handle();
    std::error_code Ec;
    Target.send(Header, Payload, Ec);
    // OpenPeer already refused a FIFO without a reader, so this is a reader that left between the
    // open and the end of the write.
    if (Ec == kwelsp::errc::reader_gone)
        return Failure("could not send to %s: the service closed the FIFO while the frame "
                       "was written",
                       Name.c_str());
    // Kept apart from the general case below because part of the frame may already be in the pipe,
    // which the user should know before sending again.
    if (Ec == kwelsp::library_error(LSP_ERROR_SEND_RETRIES))
        return Failure("could not send to %s: the frame was still incomplete after %d "
                       "further writes; the pipe is full (is the service reading?), and "
                       "part of the frame may be left in it",
                       Name.c_str(), LSP_SEND_RETRIES);
    if (Ec)
        return Failure("could not send to %s: %s", Name.c_str(), Describe(Ec).c_str());
    return kExitOk;
}

} // namespace kwelsp_tool
