// relay_main.cpp - "kwelsp relay": its command line, key generation, and
// the checks made before any socket is opened.
#include <getopt.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "kwelsp_fifos.h"
#include "kwelsp_tool.h"
#include "relay.h"
#include "relay_keys.h"
#include "relay_log.h"
#include "relay_wire.h"

namespace kwelsp_tool {

namespace {

// tcp:// on 127.0.0.0/8 or [::1]: where --insecure may be used. A host
// name (localhost too) is not taken: binding needs an address.
bool IsLoopback(const std::string &Address) {
    // The decision rests on the text alone, with no name lookup: the scheme must match exactly in
    // lower case, and anything not recognised below counts as not loopback, so --insecure is
    // refused for it.
    const std::string Prefix = "tcp://";
    if (Address.compare(0, Prefix.size(), Prefix) != 0)
        return false;
    const std::string Rest = Address.substr(Prefix.size());
    const std::size_t Colon = Rest.rfind(':');
    if (Colon == std::string::npos)
        return false;
    const std::string Host = Rest.substr(0, Colon);
    if (Host == "[::1]")
        return true;
    // 127.0.0.0/8 in dotted form only: four numbers, the first 127.
    unsigned A, B, C2, D;
    char Tail;
    // The count is tested first, so the four numbers are read only once sscanf has set them all. A
    // host name such as "localhost" converts nothing and is refused here.
    return std::sscanf(Host.c_str(), "%u.%u.%u.%u%c", &A, &B, &C2, &D, &Tail) == 4 && A == 127 && B < 256 &&
           C2 < 256 && D < 256;
}

// The help below is plain text and cannot follow the constants, so changing either limit stops the
// build until the wording is looked at again. The integer division drops the odd milliseconds.
static_assert(kwelsp_relay::kMaxNames == 4096 && kwelsp_relay::kMaxAgeMs / 1000 == 4294967,
              "the help text states both limits");

// Printed with fputs, so a percent sign would need no doubling here. The assertion above covers
// the name count and the age only; the --window limit and the 64K to 256M range must be kept in
// step by hand with kMaxWindow and the ParseBytes calls in RelayMain.
const char kRelayHelp[] = "Usage: kwelsp relay (--bind ENDPOINT | --connect ENDPOINT) [OPTION...]\n"
                          "       kwelsp relay keygen PREFIX\n"
                          "Carry frames between FIFOs on two machines over ZeroMQ, in order, with\n"
                          "nothing lost, authenticated and encrypted with CURVE.\n"
                          "\n"
                          "  -b, --bind tcp://ADDR:PORT     wait for relays to connect (many may)\n"
                          "  -c, --connect tcp://HOST:PORT  connect to a binding relay\n"
                          "  -f, --forward NAME[=REMOTE]    make a FIFO at NAME; every frame written\n"
                          "                                 into it goes to the relay that delivers\n"
                          "                                 REMOTE (default: NAME); repeatable, up\n"
                          "                                 to 4096 names\n"
                          "  -d, --deliver NAME             write frames arriving for NAME into the\n"
                          "                                 FIFO NAME; other names are refused;\n"
                          "                                 repeatable, up to 4096 names\n"
                          "      --owner USER               write only into --deliver FIFOs that\n"
                          "                                 belong to USER (a name or a uid); by\n"
                          "                                 default the relay's user, root or the\n"
                          "                                 owner of the FIFO's directory\n"
                          "  -k, --key FILE                 this relay's secret key (from keygen)\n"
                          "  -a, --allow FILE               binding side: public keys allowed in,\n"
                          "                                 one per line, each optionally followed\n"
                          "                                 by the names that key may deliver\n"
                          "  -s, --server-key FILE          connecting side: the binding relay's\n"
                          "                                 public key\n"
                          "      --insecure                 plain TCP, no keys; loopback only\n"
                          "  -w, --window N                 most unacknowledged frames held per\n"
                          "                                 forwarded name, 1 to 1048576 (default)\n"
                          "      --window-bytes SIZE        most bytes of them, each counted 64 bytes\n"
                          "                                 larger (K, M: KiB, MiB; 64K to 256M;\n"
                          "                                 default 16M); the window starts at 1M\n"
                          "                                 and follows the link's round trip\n"
                          "      --window-start SIZE        where the window starts, and the least it\n"
                          "                                 shrinks to (same syntax and range; default\n"
                          "                                 1M): for a link whose round trip is known\n"
                          "      --max-age SECONDS          drop frames held longer than this\n"
                          "                                 unacknowledged, here or still unwritten\n"
                          "                                 at the receiving relay (default: keep\n"
                          "                                 them; at most 4294967, 49 days)\n"
                          "      --group                    make the FIFOs at --forward names 0660\n"
                          "                                 (group senders) instead of 0600\n"
                          "      --journal DIR              keep each forwarded name's unacknowledged\n"
                          "                                 frames in a file in DIR, and send them\n"
                          "                                 again after a restart\n"
                          "      --stats FILE               append counters as JSON lines every 2 s\n"
                          "                                 and at exit ('-': standard output)\n"
                          "      --metrics FILE             write each name's figures to FILE in the\n"
                          "                                 Prometheus text format, replaced every 2 s\n"
                          "  -h, --help                     show this help\n"
                          "\n"
                          "keygen writes PREFIX.key (the secret key, mode 0600) and PREFIX.pub.\n"
                          "SIGINT or SIGTERM stops the relay and removes the FIFOs it made.\n";

const char kKeygenHelp[] = "Usage: kwelsp relay keygen PREFIX\n"
                           "Write a new CURVE key pair: PREFIX.key, the secret key (mode 0600; give\n"
                           "it to this machine's relay with --key), and PREFIX.pub, the public key\n"
                           "(for the other side's --allow or --server-key). Existing files are\n"
                           "never replaced.\n";

// A start-up failure: on the log, with the time stamp of every later line.
int StartFailure(const char *Format, ...) __attribute__((format(printf, 1, 2)));
// Returns the failure exit code so that a caller can log and leave in one return statement. It is
// for trouble met after the command line was accepted, such as an unreadable key file; mistakes in
// the options go through Usage instead.
int StartFailure(const char *Format, ...) {
    // vsnprintf cuts a longer message to 4095 bytes and still ends it with a zero byte.
    char Buf[4096];
    va_list Args;
    va_start(Args, Format);
    std::vsnprintf(Buf, sizeof Buf, Format, Args);
    va_end(Args);
    // The finished text goes through "%s", so a percent sign that came in with a file name is not
    // taken as a format a second time.
    kwelsp_relay::RelayLog().Line(nullptr, "%s", Buf);
    return kExitFailure;
}

// Takes a whole decimal number from 1 to kMaxWindow with nothing after it. Out is written on
// success only, so a refused text leaves the caller's value as it was.
bool ParseWindow(const char *Text, uint64_t &Out) {
    char *End = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would otherwise look like a failure.
    errno = 0;
    // strtoull accepts a minus sign and wraps the value round to a large unsigned one, which is
    // why the first character is tested as well.
    const unsigned long long V = std::strtoull(Text, &End, 10);
    if (errno != 0 || End == Text || *End != '\0' || Text[0] == '-' || V < 1 || V > kwelsp_relay::kMaxWindow)
        return false;
    Out = V;
    return true;
}

// A byte count, optionally with K or M (KiB, MiB), within Low..High.
bool ParseBytes(const char *Text, std::size_t Low, std::size_t High, std::size_t &Out) {
    char *End = nullptr;
    errno = 0;
    unsigned long long V = std::strtoull(Text, &End, 10);
    if (errno != 0 || End == Text || Text[0] == '-')
        return false;
    // Stays 1 for a plain byte count; the test further down uses that to tell whether a suffix
    // letter has to be stepped over.
    unsigned long long Unit = 1;
    if (*End == 'K' || *End == 'k')
        Unit = 1024;
    else if (*End == 'M' || *End == 'm')
        Unit = 1024 * 1024;
    // One letter is skipped at most, so "64K" ends at the zero byte and is taken, while "64KB"
    // still has the B left and is refused. An unknown letter, as in "1G", is not skipped and fails
    // in the same test.
    if (Unit != 1)
        ++End;
    // Dividing the limit instead of multiplying the value keeps the product from overflowing. With
    // High at 256 MiB, "300M" compares 300 with 256 and is refused before the multiplication.
    if (*End != '\0' || V > High / Unit)
        return false;
    // From here V is in bytes and can be held against Low: with a minimum of 65536, "64K" is
    // exactly enough, and "63K" gives 64512 and is refused.
    V *= Unit;
    if (V < Low)
        return false;
    Out = static_cast<std::size_t>(V);
    return true;
}

// Seconds above 0, to the millisecond, within what a FRAMES message can
// carry to the receiving relay (kMaxAgeMs, about 49.7 days).
bool ParseSeconds(const char *Text, std::chrono::milliseconds &Out) {
    char *End = nullptr;
    errno = 0;
    // strtod also reads fractions, exponents, "inf" and "nan". The test is written !(V > 0) rather
    // than V <= 0 because each comparison with NaN is false, so NaN is refused too; infinity fails
    // the upper limit.
    const double V = std::strtod(Text, &End);
    if (errno != 0 || End == Text || *End != '\0' || !(V > 0) || V * 1000 > kwelsp_relay::kMaxAgeMs)
        return false;
    // The fraction of a millisecond is cut off: "1.5" gives 1500 ms, but "0.0005" gives 0.5, which
    // becomes 0 and makes the function return false. Out has been overwritten by then, so a caller
    // must not use it after a refusal.
    Out = std::chrono::milliseconds(static_cast<long long>(V * 1000));
    return Out.count() > 0;
}

// Gets the arguments of RelayMain unshifted: argv[1] is "keygen" and argv[2] the prefix, hence the
// count of 3.
int Keygen(int argc, char **argv) {
    // Must come before the test for a leading '-', which would otherwise turn -h and --help away
    // as mistyped prefixes.
    if (argc == 3 && (std::strcmp(argv[2], "--help") == 0 || std::strcmp(argv[2], "-h") == 0)) {
        std::fputs(kKeygenHelp, Results());
        return kExitOk;
    }
    if (argc != 3)
        return Usage("relay", "keygen takes one argument, the file name prefix");
    // A prefix that looks like an option is a mistyped one, never a name
    // to write key files under.
    if (argv[2][0] == '-')
        return Usage("relay",
                     "keygen: '%s' looks like an option, not a file name prefix "
                     "(write ./%s for a name starting with '-')",
                     kwelsp_relay::Escape(argv[2]).c_str(), kwelsp_relay::Escape(argv[2]).c_str());
    std::string Why;
    if (!kwelsp_relay::MakeKeyPair(argv[2], Why))
        return Failure("relay keygen: %s", kwelsp_relay::Escape(Why).c_str());
    std::fprintf(Results(), "wrote %s.key (secret, keep it on this machine) and %s.pub\n", argv[2], argv[2]);
    return kExitOk;
}

} // namespace

// Works in stages: read the options into a Config, check them against each other, read the key
// files, then run the relay. Since files are read last, a mistake on the command line is reported
// before any key is loaded. The result is the exit code of the process.
int RelayMain(int argc, char **argv) {
    // Recognised as the first argument only; after an option, "keygen" is an ordinary leftover
    // argument and is refused below.
    if (argc >= 2 && std::strcmp(argv[1], "keygen") == 0)
        return Keygen(argc, argv);

    // Values for options without a short letter. They start at 1000, above any character code, so
    // none can collide with a letter in the switch.
    enum {
        kInsecure = 1000,
        kStats,
        kMaxAge,
        kGroup,
        kJournal,
        kWindowBytes,
        kMetrics,
        kWindowStart,
        kOwner
    };
    // With a null flag pointer getopt_long returns the last field, so a long option and its letter
    // reach the same case. The all-zero entry ends the table and must stay last.
    static const struct option kOptions[] = {
        {"bind", required_argument, nullptr, 'b'},
        {"connect", required_argument, nullptr, 'c'},
        {"forward", required_argument, nullptr, 'f'},
        {"deliver", required_argument, nullptr, 'd'},
        {"key", required_argument, nullptr, 'k'},
        {"allow", required_argument, nullptr, 'a'},
        {"owner", required_argument, nullptr, kOwner},
        {"server-key", required_argument, nullptr, 's'},
        {"insecure", no_argument, nullptr, kInsecure},
        {"window", required_argument, nullptr, 'w'},
        {"window-bytes", required_argument, nullptr, kWindowBytes},
        {"window-start", required_argument, nullptr, kWindowStart},
        {"stats", required_argument, nullptr, kStats},
        {"metrics", required_argument, nullptr, kMetrics},
        {"max-age", required_argument, nullptr, kMaxAge},
        {"group", no_argument, nullptr, kGroup},
        {"journal", required_argument, nullptr, kJournal},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    kwelsp_relay::Config C;
    // These two paths are needed only until the keys are read at the end of this function. The
    // --allow path is kept in the Config instead, because the ZAP handler and the start-up
    // warnings use it while the relay runs.
    std::string KeyFile, ServerKeyFile;
    // Counts each use of --bind and --connect, so giving the same one twice is refused just as
    // giving both is.
    int Sides = 0;
    // Silences getopt's own messages, so that errors are worded by BadOption and Usage.
    opterr = 0;
    // The leading colon in the option string makes a missing argument come back as ':' and an
    // unknown option as '?'. Both fall to the default case, where BadOption can tell them apart.
    for (int Opt; (Opt = getopt_long(argc, argv, ":b:c:f:d:k:a:s:w:h", kOptions, nullptr)) != -1;) {
        switch (Opt) {
        case 'b':
        case 'c':
            C.Bind = Opt == 'b';
            C.Address = optarg;
            ++Sides;
            break;
        case 'f': {
            const std::string Spec = optarg;
            // The first '=' splits the pair, so "a=b=c" gives the local name "a" and the remote
            // name "b=c"; a local name therefore cannot contain '='. Without one, Eq is npos,
            // substr takes the whole text and both names are the same.
            const std::size_t Eq = Spec.find('=');
            kwelsp_relay::ForwardSpec F;
            F.Local = Spec.substr(0, Eq);
            F.Remote = Eq == std::string::npos ? F.Local : Spec.substr(Eq + 1);
            if (!kwelsp_relay::ValidName(F.Local) || !kwelsp_relay::ValidName(F.Remote))
                return Usage("relay", "bad --forward '%s': NAME and REMOTE must be 1 to %d bytes",
                             kwelsp_relay::Escape(optarg).c_str(), LSP_MAX_NAME_LENGTH);
            C.Forwards.push_back(F);
            break;
        }
        case 'd':
            if (!kwelsp_relay::ValidName(optarg))
                return Usage("relay", "bad --deliver '%s': a name is 1 to %d bytes",
                             kwelsp_relay::Escape(optarg).c_str(), LSP_MAX_NAME_LENGTH);
            C.Delivers.push_back(optarg);
            break;
        case 'k':
            KeyFile = optarg;
            break;
        case 'a':
            C.AllowFile = optarg;
            break;
        case kOwner: {
            // Parsed into a local first, so DeliverOwner is set only when the user was understood.
            // The case has braces because C++ does not let a later case label jump past an
            // initialised variable.
            uid_t Uid = 0;
            if (!ParseOwner(optarg, Uid))
                return Usage("relay", "bad --owner '%s': expected a user's name or a uid",
                             kwelsp_relay::Escape(optarg).c_str());
            C.DeliverOwner = Uid;
            break;
        }
        case 's':
            ServerKeyFile = optarg;
            break;
        case kInsecure:
            C.Insecure = true;
            break;
        case 'w':
            if (!ParseWindow(optarg, C.Window))
                return Usage("relay", "bad window '%s': expected a number from 1 to %ld",
                             kwelsp_relay::Escape(optarg).c_str(),
                             static_cast<long>(kwelsp_relay::kMaxWindow));
            break;
        case kWindowBytes:
            if (!ParseBytes(optarg, std::size_t{64} << 10, std::size_t{256} << 20, C.WindowBytes))
                return Usage(
                    "relay",
                    "bad --window-bytes '%s': expected 64K to 256M (a number of bytes, or with K or M)",
                    kwelsp_relay::Escape(optarg).c_str());
            break;
        case kWindowStart:
            if (!ParseBytes(optarg, std::size_t{64} << 10, std::size_t{256} << 20, C.WindowStart))
                return Usage(
                    "relay",
                    "bad --window-start '%s': expected 64K to 256M (a number of bytes, or with K or M)",
                    kwelsp_relay::Escape(optarg).c_str());
            break;
        case kStats:
            // Only the path is stored. Relay::Setup opens the file once the socket is open, so a
            // path that cannot be opened ends the relay there with a logged line, not with a usage
            // error; the --metrics path is handled the same way.
            C.StatsPath = optarg;
            break;
        case kMetrics:
            C.MetricsPath = optarg;
            break;
        case kMaxAge:
            if (!ParseSeconds(optarg, C.MaxAge))
                return Usage("relay", "bad --max-age '%s': expected seconds above 0, at most %lu",
                             kwelsp_relay::Escape(optarg).c_str(),
                             static_cast<unsigned long>(kwelsp_relay::kMaxAgeMs / 1000));
            break;
        case kGroup:
            C.GroupWritable = true;
            break;
        case kJournal:
            // A directory here also changes the start-up check in the loop, which then counts two
            // descriptors per forwarded name: 1000 names and no deliveries need 2064 with the
            // relay's own 64.
            C.JournalDir = optarg;
            break;
        case 'h':
            // Leaves at once, so help works without --bind or any names. An invalid option before
            // it on the command line is still reported first.
            std::fputs(kRelayHelp, Results());
            return kExitOk;
        default:
            return BadOption("relay", argv, Opt);
        }
    }
    // Compared after the whole command line is read, so the two options may come in either order.
    // Equal values pass.
    if (C.WindowStart > C.WindowBytes)
        return Usage("relay", "--window-start (%zu bytes) is above --window-bytes (%zu bytes), the ceiling",
                     C.WindowStart, C.WindowBytes);
    // GNU getopt_long moves arguments that are not options to the end, so whatever remains from
    // optind on belongs to no option, wherever it was written.
    if (optind < argc)
        return Usage("relay", "unexpected argument '%s'", kwelsp_relay::Escape(argv[optind]).c_str());
    if (Sides != 1)
        return Usage("relay", "give exactly one of --bind and --connect");
    if (C.Forwards.empty() && C.Delivers.empty())
        return Usage("relay", "nothing to do: give --forward or --deliver");
    // Counts the names as given, so a repeated one counts each time, unlike the sum below, which
    // takes each name once.
    if (C.Forwards.size() > kwelsp_relay::kMaxNames || C.Delivers.size() > kwelsp_relay::kMaxNames)
        return Usage("relay",
                     "%zu --forward and %zu --deliver names given: a relay takes at most %zu of each",
                     C.Forwards.size(), C.Delivers.size(), kwelsp_relay::kMaxNames);
    {
        // What a HELLO carries of the names delivered here, each once.
        std::set<std::string> Unique(C.Delivers.begin(), C.Delivers.end());
        // One length byte plus the name itself: "a", "bc" and "a" again come to 2 + 3 = 5 bytes.
        // 4096 names of 63 bytes take 4096 * 64 = 262144.
        std::size_t Bytes = 0;
        for (const std::string &D : Unique)
            Bytes += 1 + D.size();
        if (Bytes > kwelsp_relay::kMaxHelloNamesBytes)
            return Usage("relay",
                         "the %zu --deliver names take %zu bytes to announce (each name's length and one "
                         "byte), at most %zu: give fewer or shorter names (4096 of up to 63 bytes fit)",
                         Unique.size(), Bytes, kwelsp_relay::kMaxHelloNamesBytes);
    }
    // A name this relay both reads (its stand-in) and writes (a
    // destination): every frame delivered into it would be read back and
    // sent round again.
    for (const kwelsp_relay::ForwardSpec &F : C.Forwards)
        for (const std::string &D : C.Delivers)
            if (F.Local == D)
                return Usage("relay",
                             "'%s' is given to both --forward and --deliver: frames delivered into it "
                             "would be read back and sent round for ever",
                             kwelsp_relay::Escape(D).c_str());
    if (C.Insecure) {
        // A key given together with --insecure would have no effect, so it is refused rather than
        // silently ignored.
        if (!KeyFile.empty() || !C.AllowFile.empty() || !ServerKeyFile.empty())
            return Usage("relay", "--insecure takes no keys");
        // Plain TCP carries frames anyone on the path can read and forge.
        if (!IsLoopback(C.Address))
            return Usage("relay",
                         "--insecure is allowed on loopback addresses only "
                         "(tcp://127.0.0.1:PORT, tcp://[::1]:PORT; a host name such "
                         "as localhost is not taken), not '%s'",
                         kwelsp_relay::Escape(C.Address).c_str());
    } else {
        // Both sides need their own secret key. Beyond that the binding side needs --allow and the
        // connecting side --server-key, and each refuses the other's option, so a mixed-up command
        // line stops here before any file is opened.
        if (KeyFile.empty())
            return Usage("relay", "give --key FILE (make one with 'kwelsp relay keygen "
                                  "PREFIX'), or --insecure on loopback");
        if (C.Bind && C.AllowFile.empty())
            return Usage("relay", "the binding side needs --allow FILE");
        if (C.Bind && !ServerKeyFile.empty())
            return Usage("relay", "--server-key is for the connecting side");
        if (!C.Bind && ServerKeyFile.empty())
            return Usage("relay", "the connecting side needs --server-key FILE");
        if (!C.Bind && !C.AllowFile.empty())
            return Usage("relay", "--allow is for the binding side");
        std::string Why;
        // The tests run left to right and stop at the first failure, so Why describes that one.
        // The secret key is read on both sides, then either the server's public key or the allow
        // list, depending on Bind.
        if (!kwelsp_relay::ReadSecretKey(KeyFile, C.SecretKey, C.PublicKey, Why) ||
            (!C.Bind && !kwelsp_relay::ReadPublicKey(ServerKeyFile, C.ServerKey, Why)) ||
            (C.Bind && !kwelsp_relay::ReadAllowList(C.AllowFile, C.Allowed, C.Destinations, Why)))
            return StartFailure("%s", kwelsp_relay::Escape(Why).c_str());
        if (C.Bind && C.Allowed.empty())
            return StartFailure("%s: no public key in it; no relay could connect",
                                kwelsp_relay::Escape(C.AllowFile).c_str());
    }
    // Blocks until the relay stops. The Relay and its parts hold references into C, which is sound
    // because C lives in this function until the call returns.
    return kwelsp_relay::RunRelay(C);
}

} // namespace kwelsp_tool
