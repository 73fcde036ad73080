// test_rpc.cpp - Client and Service: the request convention, the reply
// FIFO's directory and its stale names, calls in one process (a service in
// a thread), and services and clients as processes of their own (rpc_peer,
// rpc_c_client) that are killed and restarted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kwelsp.hpp"
#include "kwelsp_other_users.h"
#include "kwelsp_process.h"
#include "kwelsp_test_util.h"

using kwelsp_test::Exists;
using kwelsp_test::Process;
using kwelsp_test::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The names in Dir that begin with Prefix.
std::vector<std::string> Entries(const std::string &Dir, const std::string &Prefix = "reply-") {
    std::vector<std::string> Out;
    if (DIR *D = ::opendir(Dir.c_str())) {
        while (const dirent *E = ::readdir(D))
            if (std::strncmp(E->d_name, Prefix.c_str(), Prefix.size()) == 0)
                Out.push_back(E->d_name);
        ::closedir(D);
    }
    return Out;
}

// How long a process of a test may take to end before it is killed.
constexpr std::chrono::seconds kChildLimit(120);

// A program of this build (rpc_peer, rpc_c_client) started with its
// standard output on a temp file, its errors in the test's log.
std::unique_ptr<Process> StartProgram(const std::string &Program, const std::vector<std::string> &Args) {
    return std::make_unique<Process>(Program, Args, "", std::vector<std::string>{}, Process::errors::shown);
}

// The counts of a client's summary line ("ok=N gone=N ...").
std::map<std::string, long> Summary(const std::string &Line) {
    std::map<std::string, long> Out;
    std::size_t At = 0;
    while (At < Line.size()) {
        const std::size_t Eq = Line.find('=', At);
        if (Eq == std::string::npos)
            break;
        std::size_t End = Line.find_first_of(" \n", Eq);
        if (End == std::string::npos)
            End = Line.size();
        Out[Line.substr(At, Eq - At)] = std::atol(Line.substr(Eq + 1, End - Eq - 1).c_str());
        At = End + 1;
    }
    return Out;
}

long CallsPerClient() {
    const char *N = std::getenv("KWELSP_RPC_CALLS");
    return N != nullptr && std::atol(N) > 0 ? std::atol(N) : 400;
}

// The pause between a client's calls, so that a run of CallsPerClient()
// lasts past the service's kill: 0 for a long run (the stress stage).
long PaceUs() {
    const char *N = std::getenv("KWELSP_RPC_PACE_US");
    return N != nullptr ? std::atol(N) : 1500;
}

// Every test runs with its reply FIFOs in a directory of its own: the
// user's runtime directory is pointed at the test's temp dir, for this
// process and the processes it starts.
class Rpc : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_RUNTIME_DIR", Dir.path().c_str(), 1);
        ::chmod(Dir.path().c_str(), 0700);
        ReplyDir = Dir.path("kwelsp");
        Name = Dir.path("svc");
    }

    // A service in a thread of this process, running until the test ends.
    struct Threaded {
        explicit Threaded(const std::string &Name, kwelsp::Service::Handler H, kwelsp::ServiceOptions O = {})
            : S(Name, std::move(H), std::move(O)), T([this] { S.run(); }) {}
        ~Threaded() { Stop(); }
        // Ends the thread; the Service is then the test's to look at or run
        // (it is used by one thread at a time).
        void Stop() {
            if (T.joinable()) {
                S.stop();
                T.join();
            }
        }
        kwelsp::Service S;
        std::thread T;
    };

    // A Service in a process of its own, for the tests that fork other
    // users' processes: a child forked while a thread runs may find a lock
    // (the allocator's, a sanitizer's) held by a thread it does not have,
    // and wait for it for ever. Started, At is called with the Service
    // before it runs; the process is killed at the end.
    struct Forked {
        Forked(const std::string &Name, kwelsp::Service::Handler H, kwelsp::ServiceOptions O,
               const std::function<void(kwelsp::Service &)> &At = {}) {
            std::fflush(nullptr);
            Pid = ::fork();
            if (Pid == 0) {
                int Rc = 0;
                try {
                    kwelsp::Service S(Name, std::move(H), std::move(O));
                    if (At)
                        At(S);
                    S.run();
                } catch (const std::exception &E) {
                    std::fprintf(stderr, "service: %s\n", E.what());
                    Rc = 1;
                }
                ::_exit(Rc);
            }
        }
        ~Forked() {
            if (Pid <= 0)
                return;
            ::kill(Pid, SIGKILL);
            int Status = 0;
            while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
            }
        }
        Forked(const Forked &) = delete;
        Forked &operator=(const Forked &) = delete;
        pid_t Pid = -1;
    };

    static std::optional<kwelsp::Reply> Sum(const kwelsp::Request &R) {
        auto [A, B] = R.decode(KWELSP_FORMAT("%L%L"));
        return R.reply(KWELSP_FORMAT("%L"), A + B);
    }

    TempDir Dir;
    std::string ReplyDir;
    std::string Name;
};

// ---------------------------------------------------------------------------
// The convention

TEST(RpcConvention, RequestPayloadsAreReadOrRefused) {
    struct Row {
        const char *What;
        std::string Payload;
        bool Follows;
        std::string ReplyTo;
        std::size_t Rest;
    };
    const std::string Long = "/" + std::string(246, 'd') + "/reply-"; // 254 bytes
    const std::string Zero(1, '\0');
    const Row Rows[] = {
        {"name and fields", "/r/reply-x" + Zero + "42" + Zero, true, "/r/reply-x", 3},
        {"name alone", "/r/reply-x" + Zero, true, "/r/reply-x", 0},
        {"a name without a directory", "reply-1" + Zero, true, "reply-1", 0},
        {"empty payload", "", false, "", 0},
        {"name without its zero", "/r/reply-x", false, "", 0},
        {"empty name", Zero + "42" + Zero, false, "", 0},
        {"name of 256 bytes", Long + "xx" + Zero, false, "", 0},
        {"name of 255 bytes", Long + "x" + Zero, true, Long + "x", 0},
        // Any other FIFO, such as another service's, is no reply address.
        {"leaf without the prefix", "/run/other-service" + Zero, false, "", 0},
        {"the prefix on a directory only", "/r/reply-1/svc" + Zero, false, "", 0},
    };
    for (const Row &R : Rows) {
        SCOPED_TRACE(R.What);
        kwelsp::FrameView F{};
        F.header.LocalSequenceNumber = 9;
        F.payload = kwelsp::bytes_view(R.Payload.data(), R.Payload.size());
        kwelsp::rpc::RequestView V;
        ASSERT_EQ(kwelsp::rpc::parse_request(F, V), R.Follows);
        if (!R.Follows)
            continue;
        EXPECT_EQ(V.reply_to, R.ReplyTo);
        EXPECT_EQ(V.payload.size(), R.Rest);
        EXPECT_EQ(V.number(), 9);
    }
}

// What a C client sends with Tokenize is what a Service reads.
TEST(RpcConvention, TokenizedRequestMatchesTheBinding) {
    char Buffer[64];
    const int32_t N = Tokenize(Buffer, "%S%L%S", "/r/reply-c", 7, "hi");
    ASSERT_GT(N, 0);
    kwelsp::FrameView F{};
    F.payload = kwelsp::bytes_view(Buffer, static_cast<std::size_t>(N));
    kwelsp::rpc::RequestView V;
    ASSERT_TRUE(kwelsp::rpc::parse_request(F, V));
    EXPECT_EQ(V.reply_to, "/r/reply-c");
    auto [Number, Text] = kwelsp::decode(KWELSP_FORMAT("%L%S"), V.payload);
    EXPECT_EQ(Number, 7);
    EXPECT_EQ(Text, "hi");
}

// ---------------------------------------------------------------------------
// The reply FIFO's directory and names

TEST_F(Rpc, ReplyDirectoryIsMadePrivateAndLeftWhenNot) {
    std::error_code Ec;
    EXPECT_EQ(kwelsp::rpc::user_directory(Ec), ReplyDir);
    ASSERT_FALSE(Ec) << Ec.message();
    struct stat St;
    ASSERT_EQ(::lstat(ReplyDir.c_str(), &St), 0);
    EXPECT_TRUE(S_ISDIR(St.st_mode));
    EXPECT_EQ(St.st_mode & 0777, 0700u);

    // Open to the group: another user could plant or read FIFOs there. A
    // Client then uses a fresh private directory of its own, gone with it.
    ASSERT_EQ(::chmod(ReplyDir.c_str(), 0770), 0);
    EXPECT_EQ(kwelsp::rpc::user_directory(Ec), "");
    EXPECT_EQ(Ec, std::errc::permission_denied);
    std::string Private;
    {
        kwelsp::Client Fallback(Name, {}, Ec);
        ASSERT_FALSE(Ec) << Ec.message();
        Private = Fallback.reply_name().substr(0, Fallback.reply_name().rfind('/'));
        EXPECT_NE(Private, ReplyDir);
        ASSERT_EQ(::lstat(Private.c_str(), &St), 0);
        EXPECT_TRUE(S_ISDIR(St.st_mode));
        EXPECT_EQ(St.st_mode & 07777, 0700u);
        EXPECT_EQ(St.st_uid, ::geteuid());
        EXPECT_TRUE(Entries(ReplyDir).empty()) << "a reply FIFO went into the open directory";
    }
    EXPECT_FALSE(Exists(Private)) << "the private directory was left behind";
    // Nor is one left when a Client is assigned over another.
    std::string Privates[2];
    {
        kwelsp::Client First(Name);
        kwelsp::Client Second(Name);
        Privates[0] = First.reply_name().substr(0, First.reply_name().rfind('/'));
        Privates[1] = Second.reply_name().substr(0, Second.reply_name().rfind('/'));
        EXPECT_NE(Privates[0], Privates[1]);
        First = std::move(Second);
    }
    EXPECT_FALSE(Exists(Privates[0])) << "the directory of the Client assigned over was left";
    EXPECT_FALSE(Exists(Privates[1]));

    // A link where the directory should be is not followed.
    ASSERT_EQ(::rmdir(ReplyDir.c_str()), 0);
    ASSERT_EQ(::symlink(Dir.path().c_str(), ReplyDir.c_str()), 0);
    EXPECT_EQ(kwelsp::rpc::user_directory(Ec), "");
    EXPECT_EQ(Ec, kwelsp::errc::is_symlink);
}

TEST_F(Rpc, WithoutRuntimeDirectoryTheTempDirIsUsedByUserId) {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", Dir.path().c_str(), 1);
    std::error_code Ec;
    const std::string Want = Dir.path("kwelsp-" + std::to_string(::geteuid()));
    EXPECT_EQ(kwelsp::rpc::user_directory(Ec), Want);
    EXPECT_FALSE(Ec) << Ec.message();
    {
        kwelsp::Client C(Name);
        EXPECT_EQ(C.reply_name().rfind(Want + "/reply-", 0), 0u) << C.reply_name();
        EXPECT_TRUE(Exists(C.reply_name()));
    }
    EXPECT_TRUE(Entries(Want).empty());
    ::unsetenv("TMPDIR");
}

// A client's FIFO goes with it: removed by its destructor, not by a forked
// child's exit.
TEST_F(Rpc, ReplyFifoIsRemovedOnlyByItsMaker) {
    std::string Reply;
    {
        kwelsp::Client C(Name);
        Reply = C.reply_name();
        struct stat St;
        ASSERT_EQ(::lstat(Reply.c_str(), &St), 0);
        EXPECT_TRUE(S_ISFIFO(St.st_mode));
        EXPECT_EQ(St.st_mode & 0777, 0600u);
        const pid_t Pid = ::fork();
        if (Pid == 0) {
            { kwelsp::Client Moved(std::move(C)); } // the child's destructor runs
            ::_exit(0);
        }
        int Status = 0;
        ::waitpid(Pid, &Status, 0);
        EXPECT_TRUE(Exists(Reply));
    }
    EXPECT_FALSE(Exists(Reply));
}

// Reply FIFOs of processes that are gone (the id unused, or used by a later
// process) are removed when a Client starts; a live one and files of other
// shapes stay.
TEST_F(Rpc, StaleReplyFifosAreRemovedAtTheNextStart) {
    std::error_code Ec;
    ASSERT_EQ(kwelsp::rpc::user_directory(Ec), ReplyDir);
    const pid_t Dead = ::fork();
    if (Dead == 0)
        ::_exit(0);
    ::waitpid(Dead, nullptr, 0);
    const std::string Me = std::to_string(::getpid());
    const std::string Start = std::to_string(kwelsp::rpc::detail::start_time_of(::getpid()));
    ASSERT_NE(Start, "0");
    struct Row {
        std::string Leaf;
        bool Fifo;
        bool Stays;
    };
    const Row Rows[] = {
        {"reply-" + std::to_string(Dead) + "-1-1", true, false}, // the id is unused
        {"reply-" + Me + "-1-7", true, false},                   // the id is used again
        {"reply-" + Me + "-" + Start + "-999", true, true},      // this very process
        {"reply-" + std::to_string(Dead) + "-0-1", true, false}, // a C client's, gone
        {"reply-" + std::to_string(Dead) + "-1-2", false, true}, // not a FIFO
        {"other-" + std::to_string(Dead) + "-1-1", true, true},  // not our shape
    };
    for (const Row &R : Rows) {
        const std::string P = ReplyDir + "/" + R.Leaf;
        if (R.Fifo)
            ASSERT_EQ(::mkfifo(P.c_str(), 0600), 0);
        else
            std::fclose(std::fopen(P.c_str(), "w"));
    }
    kwelsp::Client C(Name);
    for (const Row &R : Rows)
        EXPECT_EQ(Exists(ReplyDir + "/" + R.Leaf), R.Stays) << R.Leaf;
}

// A Client's first request number is random; how numbers count on from it
// is the table tests/cases/request.json (tests/test_cases.cpp).
TEST(RpcConvention, AFirstRequestNumberIsRandomAndPositive) {
    // A first number is random, positive and 31 bits: 64 of them are all
    // positive, and not all alike (a fixed start would be).
    std::set<int32_t> Seen;
    for (int I = 0; I < 64; ++I) {
        std::error_code Ec;
        const int32_t First = kwelsp::rpc::first_request_number(Ec);
        ASSERT_FALSE(Ec) << Ec.message();
        EXPECT_GT(First, 0);
        Seen.insert(First);
    }
    EXPECT_GT(Seen.size(), 60u);
}

// A reply FIFO's name ends in 128 random bits, and a Client's first request
// number is random: neither can be guessed from what /proc shows.
TEST_F(Rpc, ReplyNamesAndFirstNumbersCannotBeGuessed) {
    Threaded T(Name, Sum);
    const std::regex Shape("reply-([0-9]+)-([0-9]+)-([0-9a-f]{32})");
    std::set<std::string> Randoms;
    std::set<int32_t> Firsts;
    for (int I = 0; I < 8; ++I) {
        kwelsp::Client C(Name);
        const std::string Leaf = C.reply_name().substr(C.reply_name().rfind('/') + 1);
        std::smatch M;
        ASSERT_TRUE(std::regex_match(Leaf, M, Shape)) << Leaf;
        EXPECT_EQ(M[1].str(), std::to_string(::getpid()));
        EXPECT_EQ(M[2].str(), std::to_string(kwelsp::rpc::detail::start_time_of(::getpid())));
        Randoms.insert(M[3].str());
        kwelsp::Header H{};
        const kwelsp::Client::ticket First =
            C.send_request(H, kwelsp::encode(KWELSP_FORMAT("%L%L"), 1, 2), 5s);
        EXPECT_GT(First, 0);
        Firsts.insert(First);
        EXPECT_EQ(C.wait_reply(First, 5s).header.RemoteSequenceNumber, First);
    }
    EXPECT_EQ(Randoms.size(), 8u);
    EXPECT_GT(Firsts.size(), 1u) << "every Client starts at the same number";
}

// The forged reply: a root service answers whatever FIFO a request names.
// An attacker who may write to it names the victim's reply FIFO (as /proc
// would let them guess it) and the victim's request number, while the
// victim waits for its balance. The victim must get the service's answer.
TEST_F(Rpc, AnotherUserCannotForgeTheReplyToAPendingCall) {
    kwelsp_test::OtherUsers Users(2);
    if (!Users.Available())
        GTEST_SKIP() << Users.WhyNot();
    const kwelsp_test::TestUser &Victim = Users[0];
    const kwelsp_test::TestUser &Attacker = Users[1];
    ASSERT_EQ(::chmod(Dir.path().c_str(), 0711), 0);
    const std::string Shared = Dir.path("tmp");
    ASSERT_EQ(::mkdir(Shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(Shared.c_str(), 01777), 0);

    // The service: a balance request (op 1) waits; an echo (op 2) is
    // answered at once, and then the balances waiting, so that a forged
    // reply always has the head start.
    kwelsp::Service *Self = nullptr;
    std::vector<kwelsp::ReplyToken> Waiting;
    kwelsp::ServiceOptions Open;
    Open.mode = 0666;
    Forked T(
        Name,
        [&](const kwelsp::Request &R) -> std::optional<kwelsp::Reply> {
            if (R.op() == 1) {
                Waiting.push_back(R.defer());
                return std::nullopt;
            }
            kwelsp::Service &S = *Self;
            S.reply(R.defer(), R.reply(R.payload()));
            for (const kwelsp::ReplyToken &W : Waiting) {
                kwelsp::Reply Genuine;
                Genuine.header.opCode = W.op;
                Genuine.payload = kwelsp::encode(KWELSP_FORMAT("%S"), "balance=100");
                S.reply(W, Genuine);
            }
            Waiting.clear();
            return std::nullopt;
        },
        Open, [&](kwelsp::Service &S) { Self = &S; });
    ASSERT_GT(T.Pid, 0);

    int Ready[2];
    ASSERT_EQ(::pipe(Ready), 0);
    const std::string Service = Name;
    const pid_t Alice = kwelsp_test::StartChildAs(Victim, [&] {
        ::close(Ready[0]);
        ::unsetenv("XDG_RUNTIME_DIR");
        ::setenv("TMPDIR", Shared.c_str(), 1);
        try {
            kwelsp::Client C(Service);
            kwelsp::Header H{};
            H.opCode = 1;
            const kwelsp::Client::ticket Pending = C.send_request(H, {}, 10s);
            if (::write(Ready[1], "x", 1) != 1)
                return 3;
            const kwelsp::Message M = C.wait_reply(Pending, 10s);
            auto [Balance] = kwelsp::decode(KWELSP_FORMAT("%S"), M.payload);
            std::fprintf(stderr, "victim got %s\n", Balance.c_str());
            return Balance == "balance=100" ? 0 : 1;
        } catch (const std::exception &E) {
            std::fprintf(stderr, "victim: %s\n", E.what());
            return 2;
        }
    });
    ::close(Ready[1]);
    char Byte;
    ASSERT_EQ(::read(Ready[0], &Byte, 1), 1);
    ::close(Ready[0]);
    const pid_t Mallory = kwelsp_test::StartChildAs(Attacker, [&] {
        // All an attacker learns of the victim: its id, its start time, its
        // uid; the numbering a fixed one would start with.
        const long Pid = static_cast<long>(Alice);
        const std::string Guess = Shared + "/kwelsp-" + std::to_string(Victim.Uid) + "/reply-" +
                                  std::to_string(Pid) + "-" +
                                  std::to_string(kwelsp::rpc::detail::start_time_of(Pid)) + "-1";
        try {
            kwelsp::Peer P(Service);
            std::string Payload = Guess;
            Payload.push_back('\0');
            Payload += kwelsp::encode(KWELSP_FORMAT("%S"), "balance=999999");
            kwelsp::Header H{};
            H.opCode = 2;
            H.LocalSequenceNumber = 1;
            P.send_for(H, Payload, 5s);
            return 0;
        } catch (const std::exception &E) {
            std::fprintf(stderr, "attacker: %s\n", E.what());
            return 1;
        }
    });
    EXPECT_EQ(kwelsp_test::WaitChild(Mallory), 0) << "the attacker could not reach the service";
    EXPECT_EQ(kwelsp_test::WaitChild(Alice), 0) << "the victim took a forged reply";
}

// With XDG_RUNTIME_DIR unset the reply directory is /tmp/kwelsp-<uid>, a
// name any user may take first. A Client whose directory was squatted
// (another user's directory, or a link) calls from a private directory of
// its own, which goes with it.
TEST_F(Rpc, ASquattedReplyDirectoryIsLeftForAPrivateOne) {
    kwelsp_test::OtherUsers Users(2);
    if (!Users.Available())
        GTEST_SKIP() << Users.WhyNot();
    const kwelsp_test::TestUser &Victim = Users[0];
    const kwelsp_test::TestUser &Attacker = Users[1];
    ASSERT_EQ(::chmod(Dir.path().c_str(), 0711), 0);
    const std::string Shared = Dir.path("tmp");
    ASSERT_EQ(::mkdir(Shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(Shared.c_str(), 01777), 0);
    kwelsp::ServiceOptions Open;
    Open.mode = 0666;
    Forked T(Name, Sum, Open);
    ASSERT_GT(T.Pid, 0);
    const std::string Fixed = Shared + "/kwelsp-" + std::to_string(Victim.Uid);
    for (const bool Link : {false, true}) {
        SCOPED_TRACE(Link ? "a link planted" : "a directory made first");
        ::rmdir(Fixed.c_str());
        ::unlink(Fixed.c_str());
        const pid_t Squat = kwelsp_test::StartChildAs(Attacker, [&] {
            if (!Link)
                return ::mkdir(Fixed.c_str(), 0777) == 0 && ::chmod(Fixed.c_str(), 0777) == 0 ? 0 : 1;
            const std::string Theirs = Shared + "/theirs";
            ::mkdir(Theirs.c_str(), 0777);
            ::chmod(Theirs.c_str(), 0777);
            return ::symlink(Theirs.c_str(), Fixed.c_str()) == 0 ? 0 : 1;
        });
        ASSERT_EQ(kwelsp_test::WaitChild(Squat), 0);
        const std::string Service = Name;
        const pid_t Alice = kwelsp_test::StartChildAs(Victim, [&] {
            ::unsetenv("XDG_RUNTIME_DIR");
            ::setenv("TMPDIR", Shared.c_str(), 1);
            std::string Private;
            try {
                kwelsp::Client C(Service);
                Private = C.reply_name().substr(0, C.reply_name().rfind('/'));
                struct stat St;
                if (Private == Fixed || Private.rfind(Fixed + "/", 0) == 0 ||
                    ::lstat(Private.c_str(), &St) != 0 || !S_ISDIR(St.st_mode) || St.st_uid != ::geteuid() ||
                    (St.st_mode & 07777) != 0700) {
                    std::fprintf(stderr, "reply directory %s\n", Private.c_str());
                    return 1;
                }
                auto [Sum] = C.call(KWELSP_FORMAT("%L%L"), KWELSP_FORMAT("%L"), 5s, 40, 2);
                if (Sum != 42)
                    return 1;
            } catch (const std::exception &E) {
                std::fprintf(stderr, "victim: %s\n", E.what());
                return 2;
            }
            return Exists(Private) ? 3 : 0; // nothing left behind
        });
        EXPECT_EQ(kwelsp_test::WaitChild(Alice), 0);
        EXPECT_TRUE(Entries(Shared + "/theirs").empty()) << "a reply FIFO went through the link";
    }
    ::unlink(Fixed.c_str());
}

// A running Service looks at its name: renamed aside (as a group member
// could, in a directory without the sticky bit) or replaced, run() ends
// with errc::name_lost within two seconds, and the FIFO now at the name is
// left alone.
TEST_F(Rpc, RunEndsWithNameLostOnceTheNameIsTaken) {
    for (const bool Throwing : {false, true}) {
        SCOPED_TRACE(Throwing ? "run() throws" : "run(Ec)");
        kwelsp::Service S(Name, Sum);
        EXPECT_TRUE(S.name_held());
        std::error_code Ec;
        std::atomic<bool> Ended{false};
        Clock::time_point EndedAt;
        std::thread Loop([&] {
            if (Throwing) {
                try {
                    S.run();
                } catch (const kwelsp::Error &E) {
                    Ec = E.code();
                }
            } else {
                S.run(Ec);
            }
            EndedAt = Clock::now();
            Ended = true;
        });
        {
            kwelsp::Client C(Name);
            auto [Sum] = C.call(KWELSP_FORMAT("%L%L"), KWELSP_FORMAT("%L"), 5s, 1, 2);
            EXPECT_EQ(Sum, 3) << "the service did not answer before";
        }
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(Ended.load());
        const Clock::time_point Taken = Clock::now();
        ASSERT_EQ(::rename(Name.c_str(), Dir.path("aside").c_str()), 0);
        ASSERT_EQ(::mkfifo(Name.c_str(), 0600), 0); // someone else's now
        const Clock::time_point Limit = Taken + 5s;
        while (!Ended.load() && Clock::now() < Limit)
            std::this_thread::sleep_for(10ms);
        if (!Ended.load()) {
            S.stop();
            Loop.join();
            FAIL() << "run() did not notice the name was taken";
        }
        Loop.join();
        EXPECT_EQ(Ec, kwelsp::errc::name_lost) << Ec.message();
        EXPECT_LT(EndedAt - Taken, 2s);
        EXPECT_FALSE(S.name_held());
        ::unlink(Dir.path("aside").c_str());
        ASSERT_EQ(::unlink(Name.c_str()), 0) << "the FIFO now at the name was not left alone";
    }
}

// ---------------------------------------------------------------------------
// Calls in one process

TEST_F(Rpc, TypedAndRawCallsCarryTheConvention) {
    Threaded T(Name, [](const kwelsp::Request &R) -> std::optional<kwelsp::Reply> {
        if (R.op() == 5) {
            kwelsp::Reply Out = R.reply(R.payload(), 17);
            Out.header.opCode = 6;
            return Out;
        }
        return Sum(R);
    });
    kwelsp::Client C(Name);
    auto [S] = C.call(KWELSP_FORMAT("%L%L"), KWELSP_FORMAT("%L"), 5s, 2, 40);
    EXPECT_EQ(S, 42);

    kwelsp::Header H{};
    H.opCode = 5;
    H.ReturnCode = 3;
    const kwelsp::Message M = C.call(H, "raw bytes", 5s);
    EXPECT_EQ(M.payload, "raw bytes");
    EXPECT_EQ(M.header.opCode, 6u);
    EXPECT_EQ(M.header.ReturnCode, 17);
    EXPECT_GT(M.header.RemoteSequenceNumber, 0);
    EXPECT_EQ(M.header.DataLength, 9);
    // The next request's number follows this one's.
    const kwelsp::Client::ticket Next = C.send_request(H, "more", 5s);
    EXPECT_EQ(Next, kwelsp::rpc::next_request_number(M.header.RemoteSequenceNumber));
    EXPECT_EQ(C.wait_reply(Next, 5s).payload, "more");

    // A request the handler cannot decode is answered with LSP_ERROR_BAD_DATA.
    std::error_code Ec;
    auto [Bad] = C.call(Ec, KWELSP_FORMAT("%S"), KWELSP_FORMAT("%L"), 5s, "no numbers");
    EXPECT_EQ(Ec, kwelsp::library_error(LSP_ERROR_BAD_DATA));
    EXPECT_EQ(Bad, 0);
    EXPECT_EQ(C.pending(), 0u);
}

// Deferred replies answered in reverse order reach the right requests.
TEST_F(Rpc, RepliesAreMatchedByNumber) {
    std::vector<kwelsp::ReplyToken> Held;
    kwelsp::Service S(Name, [&](const kwelsp::Request &R) -> std::optional<kwelsp::Reply> {
        Held.push_back(R.defer());
        return std::nullopt;
    });
    std::thread Loop([&] {
        while (Held.size() < 5)
            S.run_for(10ms);
        for (auto It = Held.rbegin(); It != Held.rend(); ++It) {
            kwelsp::Reply R;
            R.payload = kwelsp::encode(KWELSP_FORMAT("%L"), It->number / 2);
            S.reply(*It, R);
        }
        S.run_for(10ms);
    });
    kwelsp::Client C(Name);
    std::vector<kwelsp::Client::ticket> T;
    for (int I = 0; I < 5; ++I)
        T.push_back(C.send_request(kwelsp::Header{}, "", 5s));
    EXPECT_EQ(C.pending(), 5u);
    for (int I = 4; I >= 0; --I) { // collected in another order again
        if (I == 2)
            continue;
        const kwelsp::Message M = C.wait_reply(T[I], 5s);
        EXPECT_EQ(M.header.RemoteSequenceNumber, T[I]);
        EXPECT_EQ(std::get<0>(kwelsp::decode(KWELSP_FORMAT("%L"), M.payload)), T[I] / 2);
    }
    std::error_code Ec;
    std::optional<kwelsp::Message> Two = C.try_reply(T[2], Ec);
    ASSERT_TRUE(Two) << Ec.message();
    EXPECT_EQ(Two->header.RemoteSequenceNumber, T[2]);
    EXPECT_EQ(C.pending(), 0u);
    Loop.join();
    EXPECT_EQ(C.late_replies(), 0u);
}

// A reply to a call that timed out is dropped and counted, and the calls
// after it get their own replies.
TEST_F(Rpc, LateRepliesAreDroppedAndCounted) {
    std::vector<kwelsp::ReplyToken> Held;
    Threaded T(Name, [&](const kwelsp::Request &R) -> std::optional<kwelsp::Reply> {
        if (R.op() == 1) {
            Held.push_back(R.defer());
            return std::nullopt;
        }
        for (const kwelsp::ReplyToken &Old : Held) // the late one goes first
            T.S.reply(Old, kwelsp::Reply{});
        Held.clear();
        return Sum(R);
    });
    kwelsp::Client C(Name);
    kwelsp::Header Slow{};
    Slow.opCode = 1;
    std::error_code Ec;
    const Clock::time_point Start = Clock::now();
    EXPECT_FALSE(C.call(Slow, "", 200ms, Ec));
    EXPECT_EQ(Ec, kwelsp::errc::timed_out);
    EXPECT_GE(Clock::now() - Start, 200ms);
    EXPECT_EQ(C.pending(), 0u);
    auto [S] = C.call(KWELSP_FORMAT("%L%L"), KWELSP_FORMAT("%L"), 5s, 1, 2);
    EXPECT_EQ(S, 3);
    EXPECT_EQ(C.late_replies(), 1u);
}

// A reply that came within its request's time is handed out even when it
// is collected after the deadline; one that did not come is a time out.
TEST_F(Rpc, ReplyThatCameInTimeIsHandedOutAfterTheDeadline) {
    Threaded T(Name, [](const kwelsp::Request &R) -> std::optional<kwelsp::Reply> {
        if (R.op() == 1)
            return std::nullopt;
        return R.reply("in time");
    });
    kwelsp::Client C(Name);
    const kwelsp::Client::ticket Answered = C.send_request(kwelsp::Header{}, "", 100ms);
    kwelsp::Header Ignored{};
    Ignored.opCode = 1;
    const kwelsp::Client::ticket Unanswered = C.send_request(Ignored, "", 100ms);
    std::this_thread::sleep_for(300ms);
    std::error_code Ec;
    const std::optional<kwelsp::Message> M = C.wait_reply(Answered, 5s, Ec);
    ASSERT_TRUE(M) << Ec.message();
    EXPECT_EQ(M->payload, "in time");
    EXPECT_FALSE(C.wait_reply(Unanswered, 5s, Ec));
    EXPECT_EQ(Ec, kwelsp::errc::timed_out);
    EXPECT_EQ(C.pending(), 0u);
}

// A client whose service is not there yet waits inside its call.
TEST_F(Rpc, ClientStartedBeforeItsServiceSucceeds) {
    kwelsp::Client C(Name);
    std::atomic<bool> Answered{false};
    std::thread Later([&] {
        std::this_thread::sleep_for(2s);
        Threaded T(Name, Sum);
        while (!Answered)
            std::this_thread::sleep_for(1ms);
    });
    auto [S] = C.call(KWELSP_FORMAT("%L%L"), KWELSP_FORMAT("%L"), 10s, 20, 22);
    EXPECT_EQ(S, 42);
    Answered = true;
    Later.join();
    // Without a service, the call ends at its deadline.
    std::error_code Ec;
    (void)C.call(Ec, KWELSP_FORMAT("%L%L"), KWELSP_FORMAT("%L"), 100ms, 1, 1);
    EXPECT_TRUE(Ec == kwelsp::errc::timed_out || Ec == kwelsp::errc::reader_gone) << Ec.message();
}

// Frames outside the convention are counted, or go to the raw handler.
// A request whose number field holds no number fails its handler's decode
// (errc::bad_number): the caller gets LSP_ERROR_BAD_DATA, not a sum of 0.
TEST_F(Rpc, RequestWhoseNumberIsNoNumberIsBadData) {
    Threaded T(Name, Sum);
    kwelsp::Client C(Name);
    for (const char *Text : {"abc", "", "12x", "99999999999"}) {
        SCOPED_TRACE(Text);
        const std::string Payload = kwelsp::encode(KWELSP_FORMAT("%L"), 2) + Text + std::string(1, '\0');
        const kwelsp::Message M = C.call(kwelsp::Header{}, Payload, 5s);
        EXPECT_EQ(M.header.ReturnCode, LSP_ERROR_BAD_DATA);
        EXPECT_TRUE(M.payload.empty());
    }
    const kwelsp::Message Good = C.call(kwelsp::Header{}, kwelsp::encode(KWELSP_FORMAT("%L%L"), 2, 40), 5s);
    EXPECT_EQ(std::get<0>(kwelsp::decode(KWELSP_FORMAT("%L"), Good.payload)), 42);
    T.Stop();
    EXPECT_EQ(T.S.stats().failed_handlers, 4u);
}

TEST_F(Rpc, FramesOutsideTheConventionAreCountedOrHandedOver) {
    Threaded T(Name, Sum);
    kwelsp::Peer P = kwelsp::Peer::open_for(Name, 5s);
    P.send(kwelsp::Header{}, "no zero byte");
    P.send(kwelsp::Header{});
    kwelsp::Client C(Name);
    (void)C.call(KWELSP_FORMAT("%L%L"), KWELSP_FORMAT("%L"), 5s, 1, 1); // after the two
    T.Stop();
    EXPECT_EQ(T.S.stats().malformed, 2u);
    EXPECT_EQ(T.S.stats().requests, 3u);

    TempDir Other;
    std::vector<std::string> Raw;
    kwelsp::Service S(Other.path("raw"), Sum);
    S.on_raw([&](const kwelsp::FrameView &F) { Raw.emplace_back(F.payload.as_chars()); });
    kwelsp::Peer Q(Other.path("raw"));
    Q.send(kwelsp::Header{}, "plain");
    S.run_for(50ms);
    ASSERT_EQ(Raw.size(), 1u);
    EXPECT_EQ(Raw[0], "plain");
    EXPECT_EQ(S.stats().malformed, 0u);
}

// A client that stops reading gets its replies queued up to the bound,
// then dropped; the service keeps answering everyone else, and the client
// is evicted once its queue has not moved for unread_after.
TEST_F(Rpc, ClientThatStopsReadingNeitherBlocksNorGrowsTheService) {
    kwelsp::ServiceOptions O;
    O.max_queued = 8;
    O.unread_after = 300ms;
    Threaded T(
        Name,
        [](const kwelsp::Request &R) -> std::optional<kwelsp::Reply> {
            return R.reply(std::string(1000, 'r'));
        },
        O);
    kwelsp::Client Silent(Name);
    const std::string Big(1000, 'q');
    // A 64 KiB pipe holds about 60 replies of 1 KiB; the rest must queue.
    for (int I = 0; I < 200; ++I)
        (void)Silent.send_request(kwelsp::Header{}, Big, 5s);
    kwelsp::Client Busy(Name);
    for (int I = 0; I < 200; ++I) {
        const kwelsp::Message M = Busy.call(kwelsp::Header{}, "x", 5s);
        ASSERT_EQ(M.payload.size(), 1000u);
    }
    // Everything of the silent client's is queued, dropped or in its pipe.
    T.Stop();
    const kwelsp::ServiceStats St = T.S.stats();
    EXPECT_EQ(St.requests, 400u);
    EXPECT_GE(St.dropped, 200u - 80u - O.max_queued);
    EXPECT_LE(St.queued, 200u);
    const Clock::time_point End = Clock::now() + 10s;
    while (T.S.clients() > 1 && Clock::now() < End)
        T.S.run_for(10ms);
    EXPECT_EQ(T.S.clients(), 1u); // the silent one evicted
    EXPECT_EQ(T.S.queued_now(), 0u);
    EXPECT_GE(T.S.stats().evicted, 1u);
}

// The reply cache holds at most max_clients FIFOs open.
TEST_F(Rpc, ReplyCacheIsBounded) {
    kwelsp::ServiceOptions O;
    O.max_clients = 3;
    Threaded T(Name, Sum, O);
    std::vector<kwelsp::Client> Clients;
    for (int I = 0; I < 6; ++I)
        Clients.emplace_back(Name);
    for (int Round = 0; Round < 2; ++Round)
        for (kwelsp::Client &C : Clients) {
            auto [S] = C.call(KWELSP_FORMAT("%L%L"), KWELSP_FORMAT("%L"), 5s, Round, 1);
            EXPECT_EQ(S, Round + 1);
        }
    T.Stop();
    EXPECT_EQ(T.S.clients(), 3u);
    EXPECT_EQ(T.S.stats().evicted, 9u); // 12 opens, 3 kept
}

// A reply FIFO kept open whose reader went away is opened afresh when its
// name has a new reader (a client's id used again): the reply reaches it.
TEST_F(Rpc, ReplyNameWithANewReaderIsOpenedAgain) {
    kwelsp::Service S(
        Name, [](const kwelsp::Request &R) -> std::optional<kwelsp::Reply> { return R.reply(R.payload()); });
    kwelsp::Peer Requests(Name);
    const std::string Reply = Dir.path("reply-1-0-1");
    for (const char *Round : {"first", "second"}) {
        SCOPED_TRACE(Round);
        kwelsp::Transport Mine = kwelsp::Transport::publish(Reply);
        kwelsp::Header H{};
        H.LocalSequenceNumber = 4;
        Requests.send(H, Reply + std::string(1, '\0') + Round);
        S.run_for(20ms);
        const std::optional<kwelsp::Message> M = Mine.receive_for(5s);
        ASSERT_TRUE(M);
        EXPECT_EQ(M->payload, Round);
        EXPECT_EQ(M->header.RemoteSequenceNumber, 4);
    } // the FIFO goes, and a new one takes its name
    EXPECT_EQ(S.stats().replies, 2u);
    EXPECT_EQ(S.stats().unreachable, 0u);
    EXPECT_EQ(S.clients(), 1u);
}

// stop() from a signal handler ends run().
kwelsp::Service *Stoppable = nullptr;
void StopIt(int) {
    Stoppable->stop();
}

TEST_F(Rpc, StopFromASignalHandlerEndsRun) {
    kwelsp::Service S(Name, Sum);
    Stoppable = &S;
    struct sigaction Sa {
    }, Old{};
    Sa.sa_handler = StopIt;
    ASSERT_EQ(::sigaction(SIGUSR1, &Sa, &Old), 0);
    const pthread_t Main = ::pthread_self();
    std::thread Poke([Main] {
        std::this_thread::sleep_for(100ms);
        ::pthread_kill(Main, SIGUSR1);
    });
    const Clock::time_point Start = Clock::now();
    S.run();
    EXPECT_LT(Clock::now() - Start, 10s);
    Poke.join();
    ::sigaction(SIGUSR1, &Old, nullptr);
    // run_for ends by itself, and a service answers after a stop.
    std::thread Client([&] {
        kwelsp::Client C(Name);
        auto [V] = C.call(KWELSP_FORMAT("%L%L"), KWELSP_FORMAT("%L"), 5s, 4, 5);
        EXPECT_EQ(V, 9);
    });
    while (S.stats().replies == 0)
        S.run_for(20ms);
    Client.join();
}

// A foreign loop: epoll on native_handle(), process_ready() when ready.
TEST_F(Rpc, ForeignEpollLoopDrivesTheService) {
    kwelsp::Service S(Name, Sum);
    const int Ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event E{};
    E.events = EPOLLIN;
    ASSERT_EQ(::epoll_ctl(Ep, EPOLL_CTL_ADD, S.native_handle(), &E), 0);
    std::atomic<bool> Done{false};
    std::thread Client([&] {
        kwelsp::Client C(Name);
        for (int I = 0; I < 50; ++I) {
            auto [V] = C.call(KWELSP_FORMAT("%L%L"), KWELSP_FORMAT("%L"), 5s, I, I);
            EXPECT_EQ(V, 2 * I);
        }
        Done = true;
    });
    int Wakes = 0;
    while (!Done) {
        epoll_event Ready[4];
        if (::epoll_wait(Ep, Ready, 4, 20) > 0) {
            ++Wakes;
            S.process_ready();
        }
    }
    Client.join();
    ::close(Ep);
    EXPECT_EQ(S.stats().replies, 50u);
    EXPECT_GE(Wakes, 1);
    // descriptors(): the request FIFO, and no queue waiting.
    const std::vector<pollfd> Fds = S.descriptors();
    ASSERT_EQ(Fds.size(), 1u);
    EXPECT_EQ(Fds[0].events, POLLIN);
}

// Clients in several threads, each with its own Client.
TEST_F(Rpc, ClientsInThreadsEachGetTheirOwnReplies) {
    Threaded T(Name, Sum);
    std::vector<std::thread> Threads;
    std::atomic<int> Wrong{0};
    for (int K = 0; K < 4; ++K)
        Threads.emplace_back([&, K] {
            kwelsp::Client C(Name);
            for (int I = 0; I < 200; ++I) {
                auto [V] = C.call(KWELSP_FORMAT("%L%L"), KWELSP_FORMAT("%L"), 5s, K * 1000, I);
                Wrong += V != K * 1000 + I;
            }
        });
    for (std::thread &Th : Threads)
        Th.join();
    EXPECT_EQ(Wrong, 0);
    EXPECT_TRUE(Entries(ReplyDir).empty());
}

// ---------------------------------------------------------------------------
// Processes: services killed and restarted, clients killed

// The service dies with a request taken: the call fails at once with
// reader_gone instead of waiting out its time; the next call reaches the
// restarted service. With resend_after_restart the same request is
// answered by the new service.
TEST_F(Rpc, ServiceKilledMidCallFailsAtOnceOrIsResent) {
    for (const bool Resend : {false, true}) {
        SCOPED_TRACE(Resend ? "resend" : "at most once");
        // A service that takes requests and never answers them.
        const std::unique_ptr<Process> Mute = StartProgram(RPC_PEER_PATH, {"serve", Name});
        ASSERT_TRUE(Mute->WaitForOutput("ready"));
        Mute->Signal(SIGSTOP); // takes nothing; requests wait in its pipe
        kwelsp::ClientOptions O;
        O.resend_after_restart = Resend;
        kwelsp::Client C(Name, O);
        const std::string Payload = kwelsp::encode(KWELSP_FORMAT("%L%S"), 5, "five");
        const kwelsp::Client::ticket T = C.send_request(kwelsp::Header{}, Payload, 20s);
        std::thread Kill([&] {
            std::this_thread::sleep_for(200ms);
            Mute->Signal(SIGKILL);
        });
        std::unique_ptr<Process> Again;
        if (Resend) {
            std::thread Restart([&] {
                Kill.join();
                (void)Mute->Wait(kChildLimit);
                std::this_thread::sleep_for(300ms);
                Again = StartProgram(RPC_PEER_PATH, {"serve", Name});
            });
            const kwelsp::Message M = C.wait_reply(T, 20s);
            Restart.join();
            auto [N, Text] = kwelsp::decode(KWELSP_FORMAT("%L%S"), M.payload);
            EXPECT_EQ(N, 16);
            EXPECT_EQ(Text, "five!");
            EXPECT_EQ(M.header.RemoteSequenceNumber, T);
            EXPECT_EQ(C.resent(), 1u);
        } else {
            const Clock::time_point Start = Clock::now();
            std::error_code Ec;
            EXPECT_FALSE(C.wait_reply(T, 20s, Ec));
            EXPECT_EQ(Ec, kwelsp::errc::reader_gone);
            EXPECT_LT(Clock::now() - Start, 10s); // not the 20 s of the deadline
            Kill.join();
            (void)Mute->Wait(kChildLimit);
            Again = StartProgram(RPC_PEER_PATH, {"serve", Name});
        }
        auto [N, Text] = C.call(KWELSP_FORMAT("%L%S"), KWELSP_FORMAT("%L%S"), 20s, 1, "one");
        EXPECT_EQ(N, 4);
        EXPECT_EQ(Text, "one!");
        Again->Signal(SIGTERM);
        EXPECT_EQ(Again->Wait(kChildLimit).Exit, 0);
    }
}

// Eight client processes (C++ and one plain C client) against one service
// process, every reply checked; the service is killed mid-run and started
// again: no client hangs, failures are reader_gone or time outs within the
// deadline, calls after the restart succeed, and no reply FIFO is left.
TEST_F(Rpc, EightClientProcessesSurviveAServiceRestart) {
    const long Calls = CallsPerClient();
    const std::string Pace = std::to_string(PaceUs());
    auto Service = StartProgram(RPC_PEER_PATH, {"serve", Name});
    ASSERT_TRUE(Service->WaitForOutput("ready"));
    std::vector<std::unique_ptr<Process>> Clients;
    for (int I = 0; I < 7; ++I)
        Clients.push_back(StartProgram(RPC_PEER_PATH, {"client", Name, std::to_string(Calls), "2000",
                                                       "--pace-us", Pace, I % 2 ? "--resend" : ""}));
    ASSERT_EQ(::mkdir(ReplyDir.c_str(), 0700) == 0 || errno == EEXIST, true);
    Clients.push_back(StartProgram(RPC_C_CLIENT_PATH, {Name, std::to_string(Calls), "2000", ReplyDir, Pace}));
    // Mid-run: once the clients are well under way.
    std::this_thread::sleep_for(300ms);
    for (auto &C : Clients)
        ASSERT_TRUE(C->Running()) << "a client ended before the service's kill: make its run longer";
    Service->Signal(SIGKILL);
    EXPECT_EQ(Service->Wait(kChildLimit).Exit, 128 + SIGKILL);
    std::this_thread::sleep_for(200ms);
    Service = StartProgram(RPC_PEER_PATH, {"serve", Name});
    ASSERT_TRUE(Service->WaitForOutput("ready"));
    long Ok = 0;
    for (auto &C : Clients) {
        const int Exit = C->Wait(kChildLimit).Exit;
        const std::string Out = C->Output();
        EXPECT_EQ(Exit, 0) << Out;
        std::map<std::string, long> S = Summary(Out);
        EXPECT_EQ(S["bad"], 0) << Out;
        EXPECT_EQ(S["overdue"], 0) << Out;
        EXPECT_EQ(S["ok"] + S["gone"] + S["timedout"], Calls) << Out;
        EXPECT_GT(S["ok"], 0) << Out;
        Ok += S["ok"];
    }
    EXPECT_GT(Ok, 0);
    Service->Signal(SIGTERM);
    EXPECT_EQ(Service->Wait(kChildLimit).Exit, 0);
    // The restarted service answered calls.
    EXPECT_GT(Summary(Service->Output().substr(Service->Output().find("requests=")))["replies"], 0)
        << Service->Output();
    EXPECT_TRUE(Entries(ReplyDir).empty());
    EXPECT_FALSE(Exists(Name));
}

// A killed client leaves its reply FIFO; the next Client removes it. A
// client that sent and never read does not hold up the others.
TEST_F(Rpc, KilledClientsFifoIsRemovedByTheNextClient) {
    const std::unique_ptr<Process> Service = StartProgram(RPC_PEER_PATH, {"serve", Name});
    ASSERT_TRUE(Service->WaitForOutput("ready"));
    const std::unique_ptr<Process> Silent = StartProgram(RPC_PEER_PATH, {"silent", Name, "500"});
    ASSERT_TRUE(Silent->WaitForOutput("sent="));
    const std::vector<std::string> Left = Entries(ReplyDir);
    ASSERT_EQ(Left.size(), 1u);
    {
        kwelsp::Client Other(Name);
        for (int I = 0; I < 100; ++I) {
            auto [N, Text] = Other.call(KWELSP_FORMAT("%L%S"), KWELSP_FORMAT("%L%S"), 5s, I, "x");
            ASSERT_EQ(N, 3 * I + 1);
        }
        EXPECT_TRUE(Exists(ReplyDir + "/" + Left[0])); // its maker lives
    }
    Silent->Signal(SIGKILL);
    (void)Silent->Wait(kChildLimit);
    EXPECT_TRUE(Exists(ReplyDir + "/" + Left[0]));
    {
        kwelsp::Client Next(Name);
        EXPECT_FALSE(Exists(ReplyDir + "/" + Left[0]));
    }
    EXPECT_TRUE(Entries(ReplyDir).empty());
    Service->Signal(SIGTERM);
    EXPECT_EQ(Service->Wait(kChildLimit).Exit, 0);
}

} // namespace
