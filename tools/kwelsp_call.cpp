// kwelsp_call.cpp - "kwelsp call": one request to a service and its reply,
// through kwelsp::Client (the reply FIFO, the wait for the service and the
// matching of the reply are the Client's).
#include <getopt.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>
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

// Printed on Results() for -h, so asking for help is a success and not a usage error. The option
// letters and the 5000 ms default are written here by hand; change them together with kOptions,
// the option string and TimeoutMs in CallMain.
const char kCallHelp[] = "Usage: kwelsp call NAME [--format FMT] [OPTION...] [VALUE...]\n"
                         "Send one request to the service at NAME and print its reply. The request's\n"
                         "fields are built from FMT and one VALUE per directive (see 'kwelsp send\n"
                         "--help' for the directives); the reply FIFO's name goes before them, as\n"
                         "every request carries it.\n"
                         "\n"
                         "  -f, --format FMT        the request's fields (default: none)\n"
                         "  -r, --reply-format FMT  decode the reply's fields under FMT (default: show\n"
                         "                          the reply's payload as escaped text)\n"
                         "  -t, --timeout MS        wait at most MS milliseconds for the service to be\n"
                         "                          there and to answer (default 5000)\n"
                         "      --op N              the request's opCode (unsigned 32-bit)\n"
                         "      --owner USER        call only if NAME belongs to USER (a name or a\n"
                         "                          uid); without it NAME must be yours, root's or\n"
                         "                          its directory owner's\n"
                         "  -j, --json              print the reply as one JSON object\n"
                         "  -h, --help              show this help\n"
                         "\n"
                         "The reply is printed as 'kwelsp recv' prints a message. Exit status 1 when\n"
                         "no reply came in time, the service went away before it answered, the\n"
                         "reply did not decode under the reply format, or its ReturnCode is not 0.\n";

// Long options without a letter start at 256, above any character value, so getopt_long's result
// cannot be mistaken for a short option such as 'f'.
enum : int { kOptOp = 256, kOptOwner };

} // namespace

// Turns the format and the texts into an encoded payload in three steps: parse the directives,
// parse one value per directive, encode. Each failure returns false with a complete message in
// Error. With "%L%B", Directives becomes "LB", so a single text is refused as "takes 2 value(s),
// got 1".
bool BuildFields(const char *Format, const std::vector<const char *> &Texts, std::string &Directives,
                 std::string &Payload, std::string &Error) {
    // A null Format skips ParseFormat, so this clearing is what makes it mean no fields; any text
    // given then fails the count check.
    Directives.clear();
    if (Format != nullptr && !ParseFormat(Format, Directives, Error)) {
        Error = "bad format '" + std::string(Format) + "': " + Error;
        return false;
    }
    // Has to come before the loop, which indexes Directives by the position of each text.
    if (Texts.size() != Directives.size()) {
        Error = "format '" + std::string(Format ? Format : "") + "' takes " +
                std::to_string(Directives.size()) + " value(s), got " + std::to_string(Texts.size());
        return false;
    }
    std::vector<Value> Values(Texts.size());
    for (std::size_t I = 0; I < Texts.size(); ++I) {
        std::string Why;
        if (!ParseValue(Directives[I], Texts[I], Values[I], Why)) {
            Error = "bad value '" + std::string(Texts[I]) + "' for %" + Directives[I] + " (value " +
                    std::to_string(I + 1) + "): " + Why;
            return false;
        }
    }
    std::size_t Over = 0, Size = 0;
    if (!EncodePayload(Values, Payload, Over, Size, Error))
        return false;
    // EncodePayload can succeed and still report through Over that the values did not all fit.
    // With no values both sides are 0 and the empty payload passes.
    if (Over < Values.size()) {
        Error = "the fields take more than " + std::to_string(LSP_MAX_PAYLOAD) + " bytes";
        return false;
    }
    return true;
}

// Writes a value as plain text, without quotes or a directive letter: B with 1 gives "true", C
// with 65 gives "A", L with -1500 gives "-1500". B and C keep their value in Number too, so they
// must be picked out before the decimal fallback.
std::string ValueArgument(const Value &V) {
    if (V.Directive == 'B')
        return V.Number ? "true" : "false";
    if (V.Directive == 'C')
        return std::string(1, static_cast<char>(V.Number));
    if (DirectiveKind(V.Directive) == LSP_FIELD_TEXT)
        return V.Text;
    return std::to_string(V.Number);
}

// Everything on the command line is checked before the Client is made, so a usage error creates no
// reply FIFO and sends nothing.
int CallMain(int argc, char **argv) {
    static const struct option kOptions[] = {
        {"format", required_argument, nullptr, 'f'},
        {"reply-format", required_argument, nullptr, 'r'},
        {"timeout", required_argument, nullptr, 't'},
        {"op", required_argument, nullptr, kOptOp},
        {"owner", required_argument, nullptr, kOptOwner},
        {"json", no_argument, nullptr, 'j'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    const char *Format = nullptr;
    const char *ReplyFormat = nullptr;
    int32_t TimeoutMs = 5000;
    uint32_t Op = 0;
    bool Json = false;
    kwelsp::ClientOptions Options;
    opterr = 0;
    // The leading ':' makes a missing argument come back as ':' rather than '?', which BadOption
    // receives in C. GNU getopt also looks for options after NAME, so a negative VALUE such as -5
    // has to follow "--".
    for (int C; (C = getopt_long(argc, argv, ":f:r:t:jh", kOptions, nullptr)) != -1;) {
        switch (C) {
        case 'f':
            Format = optarg;
            break;
        case 'r':
            ReplyFormat = optarg;
            break;
        case 't':
            if (!ParseCount(optarg, TimeoutMs))
                return Usage("call", "bad timeout '%s': expected milliseconds, 0 to 2147483647", optarg);
            break;
        case kOptOp:
            if (!ParseUnsigned32(optarg, Op))
                return Usage("call", "bad value '%s' for --op: expected an unsigned 32-bit number", optarg);
            break;
        // The braces are needed: without them the later case labels would jump past the
        // initialisation of Uid, which C++ rejects.
        case kOptOwner: {
            uid_t Uid = 0;
            if (!ParseOwner(optarg, Uid))
                return Usage("call", "bad --owner '%s': expected a user's name or a uid", optarg);
            Options.service_owner = Uid;
            break;
        }
        case 'j':
            Json = true;
            break;
        case 'h':
            std::fputs(kCallHelp, Results());
            return kExitOk;
        default:
            return BadOption("call", argv, C);
        }
    }
    if (optind >= argc)
        return Usage("call", "missing NAME");
    const std::string Name = argv[optind++];
    if (!NameFits(Name))
        return Usage("call", "bad name: a name has 1 to 255 bytes");
    std::string Directives, Payload, Why, ReplyDirectives;
    // Holds pointers into argv, not copies; the list is empty when nothing follows NAME.
    const std::vector<const char *> Texts(argv + optind, argv + argc);
    // Why goes through "%s" because it can itself contain a percent sign, as in "for %L".
    if (!BuildFields(Format, Texts, Directives, Payload, Why))
        return Usage("call", "%s", Why.c_str());
    if (ReplyFormat != nullptr && !ParseFormat(ReplyFormat, ReplyDirectives, Why))
        return Usage("call", "bad reply format '%s': %s", ReplyFormat, Why.c_str());

    std::error_code Ec;
    kwelsp::Client Client(Name, Options, Ec);
    if (Ec)
        return Failure("cannot make a reply FIFO: %s", Describe(Ec).c_str());
    kwelsp::Header Head{};
    Head.opCode = Op;
    const std::optional<kwelsp::Message> Reply =
        Client.call(Head, Payload, std::chrono::milliseconds(TimeoutMs), Ec);
    // The three specific codes must be tested before the general check below, which would
    // otherwise catch them with a less helpful message.
    if (Ec == kwelsp::errc::timed_out)
        return Failure("no reply from %s within %ld ms", Name.c_str(), static_cast<long>(TimeoutMs));
    if (Ec == kwelsp::errc::reader_gone)
        return Failure("the service at %s went away before it replied", Name.c_str());
    if (Ec == kwelsp::errc::foreign_owner)
        return Failure("%s", OwnerProblem(Name, Options.service_owner).c_str());
    if (Ec)
        return Failure("could not call %s: %s", Name.c_str(), Describe(Ec).c_str());
    // The view only points into Reply and ReplyDirectives, so both must outlive the printing. The
    // test is on ReplyFormat and not on the directives, so an empty format still counts as a
    // format, unlike none at all.
    const MessageView View{&Reply->header, Reply->payload.data(), Reply->payload.size(),
                           ReplyFormat != nullptr ? &ReplyDirectives : nullptr};
    const bool Decoded = PrintMessage(Results(), View, Json);
    // The status is decided after printing, so a reply with a ReturnCode of -2005 is still shown
    // before the command fails.
    return Decoded && Reply->header.ReturnCode == 0 ? kExitOk : kExitFailure;
}

} // namespace kwelsp_tool
