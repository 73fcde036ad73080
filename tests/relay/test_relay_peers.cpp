// test_relay_peers.cpp - the relay's rules about peers, in process: which
// key may deliver which name, how many connections a key may hold and for
// how long a key is refused, which connections are silent, and the log's
// escaping and bounds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay_log.h"
#include "relay_peers.h"

namespace kwelsp_relay {
namespace {

using std::chrono::seconds;

TEST(RelayNameRules, NamesAreBoundToKeys) {
    const NameRules::Bindings Bound = {
        {"KEY-A", {"/run/a", "/run/shared"}}, {"KEY-B", {"/run/shared"}}, {"KEY-M", {}}, // listed alone
    };
    const NameRules Rules(Bound);
    const NameRules Unbound(NameRules::Bindings{{"KEY-A", {}}, {"KEY-M", {}}});
    const NameRules Insecure;
    const struct {
        const char *What;
        const NameRules &Rules;
        const char *Key, *Name;
        bool May, Owns;
    } Rows[] = {
        {"the bound key", Rules, "KEY-A", "/run/a", true, true},
        {"another listed key", Rules, "KEY-M", "/run/a", false, false},
        {"a key bound elsewhere", Rules, "KEY-B", "/run/a", false, false},
        {"two keys bound to one name", Rules, "KEY-B", "/run/shared", true, true},
        {"a name nobody is bound to, by a key listed alone", Rules, "KEY-M", "/run/free", true, false},
        {"a name nobody is bound to, by a bound key", Rules, "KEY-A", "/run/free", false, false},
        {"an unlisted key", Rules, "KEY-X", "/run/free", false, false},
        {"no bindings: any listed key, any name", Unbound, "KEY-M", "/run/a", true, false},
        {"without CURVE: everything", Insecure, "", "/run/a", true, false},
    };
    for (const auto &R : Rows) {
        SCOPED_TRACE(R.What);
        EXPECT_EQ(R.Rules.May(R.Key, R.Name), R.May);
        EXPECT_EQ(R.Rules.Owns(R.Key, R.Name), R.Owns);
    }
    EXPECT_TRUE(Rules.Binds());
    EXPECT_FALSE(Unbound.Binds());
}

// Who delivers an announced name: the peers as the binding side knows them
// (routing id "a" holds /run/a with KEY-M after KEY-A's relay went away,
// "b" holds /run/b, "c" announced /run/c but is not registered yet).
TEST(RelayNameRules, AnAnnouncedNameIsJudgedAgainstItsKeyAndItsHolder) {
    const NameRules Rules(NameRules::Bindings{{"KEY-A", {"/run/a"}}, {"KEY-M", {}}, {"KEY-B", {}}});
    PeerMap Peers;
    Peers["a"].Registered = true;
    Peers["a"].Key = "KEY-M";
    Peers["a"].RelayId = 7;
    Peers["a"].Names = {"/run/a"};
    Peers["b"].Registered = true;
    Peers["b"].Key = "KEY-B";
    Peers["b"].RelayId = 8;
    Peers["b"].Names = {"/run/b"};
    Peers["c"].Key = "KEY-M";
    Peers["c"].Names = {"/run/c"};
    using V = NameVerdict;
    const struct {
        const char *What, *Rid, *Key, *Name;
        bool Changed;
        V::Kind Verdict;
        const char *Holder;
    } Rows[] = {
        {"the owner's new announcement takes its name back", "n", "KEY-A", "/run/a", true, V::TakeBack, "a"},
        {"an owner's keepalive does not", "n", "KEY-A", "/run/a", false, V::Held, "a"},
        {"a key not bound to a bound name", "n", "KEY-B", "/run/a", true, V::NotBound, ""},
        {"a free name another relay delivers", "n", "KEY-M", "/run/b", true, V::Held, "b"},
        {"the holder itself announcing it again", "b", "KEY-B", "/run/b", false, V::Deliver, ""},
        {"a name only an unregistered peer announced", "n", "KEY-M", "/run/c", true, V::Deliver, ""},
        {"a free name nobody delivers", "n", "KEY-B", "/run/new", true, V::Deliver, ""},
        {"a bound key announcing a free name", "n", "KEY-A", "/run/new", true, V::NotBound, ""},
    };
    for (const auto &R : Rows) {
        SCOPED_TRACE(R.What);
        const NameVerdict Got = JudgeName(Peers, Rules, R.Rid, R.Key, R.Name, R.Changed);
        EXPECT_EQ(Got.What, R.Verdict);
        EXPECT_EQ(Got.Holder, R.Holder);
    }
    // The same relay (id and key) under a new routing id replaces its old
    // entry; the same id with another key is another relay.
    EXPECT_EQ(SameRelayElsewhere(Peers, "n", 7, "KEY-M"), std::vector<std::string>{"a"});
    EXPECT_TRUE(SameRelayElsewhere(Peers, "n", 7, "KEY-A").empty());
    EXPECT_TRUE(SameRelayElsewhere(Peers, "a", 7, "KEY-M").empty());
}

TEST(RelayConnections, AKeyHoldsAFewConnectionsAndABanLasts) {
    Connections C;
    const Clock::time_point T0 = Clock::now();
    // Admitted connections count before they say anything.
    for (std::size_t I = 0; I < kMaxConnectionsPerKey; ++I)
        ASSERT_EQ(C.Admit("M", T0), Connections::Admission::Ok) << I;
    EXPECT_EQ(C.Admit("M", T0), Connections::Admission::Full);
    EXPECT_EQ(C.Admit("A", T0), Connections::Admission::Ok) << "another key is not touched";
    // Heard on descriptors, they still count; closed, they make room.
    for (int Fd = 10; Fd < 14; ++Fd) {
        C.Accepted(Fd, T0);
        C.Heard(Fd, "M", T0);
    }
    EXPECT_EQ(C.CountFor("M", T0), kMaxConnectionsPerKey);
    EXPECT_EQ(C.Admit("M", T0), Connections::Admission::Full);
    C.Closed(10);
    EXPECT_EQ(C.Admit("M", T0), Connections::Admission::Ok);
    // An admission never heard from lapses with the silence limit.
    EXPECT_EQ(C.Admit("M", T0 + kConnectionSilence + seconds(1)), Connections::Admission::Ok);
    // A ban refuses the key for kBanTime, then lets it in again.
    C.Ban("A", T0);
    EXPECT_EQ(C.Admit("A", T0 + seconds(1)), Connections::Admission::Banned);
    EXPECT_EQ(C.Admit("A", T0 + kBanTime - seconds(1)), Connections::Admission::Banned);
    EXPECT_EQ(C.Admit("A", T0 + kBanTime + seconds(1)), Connections::Admission::Ok);
}

TEST(RelayConnections, ASilentConnectionIsReportedOncePerSilence) {
    Connections C;
    const Clock::time_point T0 = Clock::now();
    C.Accepted(5, T0);
    C.Accepted(6, T0);
    C.Heard(6, "K", T0 + seconds(8));
    EXPECT_TRUE(C.Silent(T0 + seconds(5)).empty());
    EXPECT_EQ(C.Silent(T0 + kConnectionSilence + seconds(1)), std::vector<int>{5});
    EXPECT_TRUE(C.Silent(T0 + kConnectionSilence + seconds(2)).empty());
    EXPECT_EQ(C.Silent(T0 + seconds(8) + kConnectionSilence + seconds(1)), std::vector<int>{6});
    C.Closed(5);
    C.Closed(6);
    EXPECT_EQ(C.Count(), 0u);
    // A message read after its connection closed brings no descriptor back:
    // the number may be another connection's by now.
    C.Heard(5, "K", T0 + seconds(30));
    EXPECT_FALSE(C.Knows(5));
    EXPECT_TRUE(C.Silent(T0 + seconds(60)).empty());
}

// What each descriptor's socket gave libzmq, as the test sets it.
std::map<int, uint64_t> TakenOf;
bool FakeTaken(int Fd, uint64_t &Out) {
    auto It = TakenOf.find(Fd);
    if (It == TakenOf.end())
        return false;
    Out = It->second;
    return true;
}

// A connection whose socket gave more than the limit past its last whole
// message is reported at the second look in a row; a whole message read
// between the looks (one that merely waited in libzmq) clears it.
TEST(RelayConnections, AnUnfinishedMessageIsFoundByItsBytes) {
    constexpr std::size_t kLimit = 1000;
    const Clock::time_point T0 = Clock::now();
    Connections Links(FakeTaken);
    TakenOf = {{5, 300}, {6, 300}, {7, 300}};
    Links.Accepted(5, T0);
    Links.Accepted(6, T0);
    Links.Accepted(7, T0);
    Links.Accepted(8, T0); // not a TCP socket (or gone): never judged
    Links.Heard(5, "KEY-A", T0);
    Links.Heard(6, "KEY-B", T0);
    EXPECT_TRUE(Links.Unfinished(kLimit).empty()); // baselines at 300 for 5 and 6
    EXPECT_FALSE(Links.Suspect());
    TakenOf[5] += kLimit + 1;   // an unfinished message
    TakenOf[6] += kLimit + 1;   // a whole message not yet read
    TakenOf[7] += kLimit - 300; // never heard: handshake and all, within the limit
    EXPECT_TRUE(Links.Unfinished(kLimit).empty());
    EXPECT_TRUE(Links.Suspect());
    Links.Heard(6, "KEY-B", T0);
    TakenOf[5] += 64 * 1024;
    EXPECT_EQ(Links.Unfinished(kLimit), std::vector<int>{5});
    EXPECT_FALSE(Links.Suspect());
    EXPECT_EQ(Links.KeyOf(5), "KEY-A");
    EXPECT_EQ(Links.KeyOf(7), "");
    // Connection 6 goes on with whole messages: never reported, however
    // much it sends.
    for (int I = 0; I < 4; ++I) {
        TakenOf[6] += 10 * kLimit;
        Links.Heard(6, "KEY-B", T0);
        EXPECT_TRUE(Links.Unfinished(kLimit).empty());
    }
    // A suspect that closes is no longer one.
    TakenOf[7] += kLimit;
    EXPECT_TRUE(Links.Unfinished(kLimit).empty());
    EXPECT_TRUE(Links.Suspect());
    Links.Closed(7);
    EXPECT_FALSE(Links.Suspect());
}

// The real count on a real TCP connection: what the peer wrote and this
// side read, and not what waits unread.
TEST(RelayConnections, TakenBytesCountsWhatWasReadFromTheSocket) {
    const int L = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(L, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof A;
    ASSERT_EQ(::bind(L, reinterpret_cast<sockaddr *>(&A), sizeof A), 0);
    ASSERT_EQ(::listen(L, 1), 0);
    ASSERT_EQ(::getsockname(L, reinterpret_cast<sockaddr *>(&A), &Len), 0);
    const int C = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(C, reinterpret_cast<sockaddr *>(&A), sizeof A), 0);
    const int S = ::accept(L, nullptr, nullptr);
    ASSERT_GE(S, 0);
    const std::string Data(5000, 'x');
    ASSERT_EQ(::write(C, Data.data(), Data.size()), static_cast<ssize_t>(Data.size()));
    uint64_t Taken = 1;
    for (int I = 0; I < 100; ++I) { // until all of it has arrived
        int Waiting = 0;
        ::ioctl(S, FIONREAD, &Waiting);
        if (Waiting == 5000)
            break;
        ::usleep(1000);
    }
    ASSERT_TRUE(TakenBytes(S, Taken));
    EXPECT_EQ(Taken, 0u);
    char Buf[3000];
    ASSERT_EQ(::read(S, Buf, sizeof Buf), static_cast<ssize_t>(sizeof Buf));
    ASSERT_TRUE(TakenBytes(S, Taken));
    EXPECT_EQ(Taken, 3000u);
    int P[2];
    ASSERT_EQ(::pipe(P), 0);
    EXPECT_FALSE(TakenBytes(P[0], Taken));
    for (int Fd : {L, C, S, P[0], P[1]})
        ::close(Fd);
}

TEST(RelayLog, EscapesWhatCouldForgeOrHideALine) {
    const struct {
        std::string In, Out;
    } Rows[] = {
        {"/run/kwelsp/svc", "/run/kwelsp/svc"},
        {"a\nb", "a\\x0ab"},
        {"x\r\n2026 kwelsp relay: relay 1 connected", "x\\x0d\\x0a2026 kwelsp relay: relay 1 connected"},
        {"\x1b[2J", "\\x1b[2J"},
        {"back\\slash", "back\\x5cslash"},
        {std::string("\xff\x80", 2), "\\xff\\x80"},
        {"tab\there", "tab\\x09here"},
    };
    for (const auto &R : Rows) {
        SCOPED_TRACE(R.Out);
        EXPECT_EQ(Escape(R.In), R.Out);
        EXPECT_EQ(Escape(R.In).find('\n'), std::string::npos);
    }
}

TEST(RelayLog, LinesAreBoundedPerKindAndOverallAndSummarised) {
    LogLimiter L;
    const Clock::time_point T0 = Clock::now();
    int Printed = 0;
    // A flood of one kind: a few lines, the rest counted.
    for (int I = 0; I < 100000; ++I)
        Printed += L.Allow("malformed", T0) ? 1 : 0;
    EXPECT_EQ(Printed, LogLimiter::kLinesPerKind);
    // Many kinds within one second: the overall bound holds.
    int Kinds = 0;
    for (int I = 0; I < 50; ++I)
        Kinds += L.Allow(("kind " + std::to_string(I)).c_str(), T0) ? 1 : 0;
    EXPECT_EQ(Printed + Kinds, LogLimiter::kLinesPerSecond);
    EXPECT_TRUE(L.Summaries(T0 + seconds(1)).empty()) << "before the interval ends";
    const std::vector<std::string> S = L.Summaries(T0 + LogLimiter::kInterval);
    ASSERT_FALSE(S.empty());
    EXPECT_EQ(S.front(), "kind 15: 1 more line(s) held back in the last 10 s");
    bool Found = false;
    for (const std::string &Line : S)
        Found = Found || Line == "malformed: 99995 more line(s) held back in the last 10 s";
    EXPECT_TRUE(Found);
    EXPECT_EQ(L.Suppressed(), 100000u - 5 + 50 - 15);
    // A new interval prints again.
    EXPECT_TRUE(L.Allow("malformed", T0 + LogLimiter::kInterval + seconds(1)));
}

// Each name's figures in the --stats line and in the metrics file: a name
// holding a quote, a backslash, a newline or bytes outside ASCII stays one
// JSON key and one label value, and never starts a line of its own.
TEST(RelayLog, PerNameFiguresAreEscapedInBothFormats) {
    const struct {
        std::string Name, Json, Label;
    } Rows[] = {
        {"/run/kwelsp/svc.in", "/run/kwelsp/svc.in", "/run/kwelsp/svc.in"},
        {"we\"ird", "we\\\"ird", "we\\\"ird"},
        {"back\\slash", "back\\\\slash", "back\\\\x5cslash"},
        {"a\nkwelsp_relay_held{name=\"x\"} 9", "a\\u000akwelsp_relay_held{name=\\\"x\\\"} 9",
         "a\\\\x0akwelsp_relay_held{name=\\\"x\\\"} 9"},
        {std::string("\xc3\xa9", 2), "\\u00c3\\u00a9", "\\\\xc3\\\\xa9"},
    };
    for (const auto &R : Rows) {
        SCOPED_TRACE(R.Json);
        NameFigures Out, In;
        Out.Name = R.Name;
        Out.Forward = true;
        Out.Held = 3;
        Out.FramesOut = 7;
        Out.Peer = "KEY";
        In.Name = R.Name + "-in";
        In.FramesIn = 5;
        In.Reader = "stalled";
        const std::string Line = StatsLine(Counters(), Gauges(), false, {Out, In});
        EXPECT_NE(Line.find(",\"names\":{\"" + R.Json +
                            "\":{\"forward\":true,\"held\":3,\"held_bytes\":0,\"frames_out\":7,"
                            "\"bytes_out\":0,\"expired\":0,\"torn\":0,\"peer\":\"KEY\"},\"" +
                            R.Json + "-in\":{\"forward\":false,"),
                  std::string::npos)
            << Line;
        EXPECT_NE(Line.find("\"reader\":\"stalled\""), std::string::npos);
        EXPECT_EQ(Line.find('\n'), Line.size() - 1) << "one line";
        const std::string Text = MetricsText({Out, In});
        EXPECT_NE(Text.find("\nkwelsp_relay_held{name=\"" + R.Label + "\",peer=\"KEY\"} 3\n"),
                  std::string::npos)
            << Text;
        EXPECT_NE(Text.find("\nkwelsp_relay_frames_in_total{name=\"" + R.Label + "-in\",peer=\"\"} 5\n"),
                  std::string::npos);
        EXPECT_NE(Text.find("\nkwelsp_relay_reader_stalled{name=\"" + R.Label + "-in\",peer=\"\"} 1\n"),
                  std::string::npos);
        EXPECT_NE(Text.find("# TYPE kwelsp_relay_frames_out_total counter\n"), std::string::npos);
        // Every line is a comment or a sample of this relay's: no name made
        // a line of its own.
        std::size_t At = 0;
        while (At < Text.size()) {
            const std::size_t End = Text.find('\n', At);
            ASSERT_NE(End, std::string::npos);
            const std::string L = Text.substr(At, End - At);
            EXPECT_TRUE(L.rfind("# ", 0) == 0 || L.rfind("kwelsp_relay_", 0) == 0) << L;
            At = End + 1;
        }
    }
}

} // namespace
} // namespace kwelsp_relay
