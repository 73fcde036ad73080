// test_tool_rpc.cpp - "kwelsp call" and "kwelsp serve" through the real
// binary: a service made of a program, values passed as arguments and never
// through a shell, exit codes, and the waits of a caller without service.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kwelsp.hpp"
#include "kwelsp_other_users.h"
#include "kwelsp_process.h"
#include "kwelsp_test_util.h"

using kwelsp_test::Exists;
using kwelsp_test::Outcome;
using kwelsp_test::Process;
using kwelsp_test::TempDir;
using namespace std::chrono_literals;

namespace {

const char kTool[] = KWELSP_TOOL_PATH;

Outcome Kwelsp(const std::vector<std::string> &Args) {
    return Process(kTool, Args).Wait();
}

// The reply FIFOs of the test go to its own temp dir.
class ToolRpc : public ::testing::Test {
protected:
    // The variable is set before a tool is started, so each child inherits it.
    void SetUp() override {
        ::setenv("XDG_RUNTIME_DIR", Dir.path().c_str(), 1);
        Name = Dir.path("svc");
    }
    // A directory that was never created counts as no FIFO left. Otherwise entries whose first six
    // characters are "reply-" are counted.
    bool NoReplyFifoLeft() const {
        DIR *D = ::opendir(Dir.path("kwelsp").c_str());
        if (D == nullptr)
            return true;
        int N = 0;
        while (const dirent *E = ::readdir(D))
            N += std::strncmp(E->d_name, "reply-", 6) == 0;
        ::closedir(D);
        return N == 0;
    }
    TempDir Dir;
    std::string Name;
};

// Run as sh -c kSum sum -2 44, the word "sum" fills $0 and the values land in $1 and $2. The two
// lines printed, 42 and "sum of -2 and 44", become the %L and the %S of the reply.
const char kSum[] = "echo $(($1 + $2)); echo \"sum of $1 and $2\"";

TEST_F(ToolRpc, CallGetsTheReplyOfAServiceMadeOfAScript) {
    Process Serve(kTool,
                  {"serve", Name, "-f", "%L%L", "-r", "%L%S", "--exec", "sh", "-c", kSum, "sh", "{}", "{}"});
    const Outcome Text = Kwelsp({"call", Name, "-f", "%L%L", "-r", "%L%S", "--", "-2", "44"});
    EXPECT_EQ(Text.Exit, 0) << Text.Err;
    // The reply echoes the request's number, a random positive one.
    EXPECT_TRUE(std::regex_search(Text.Out, std::regex(" rsn=[1-9][0-9]* op=0 rc=0 len=26 "))) << Text.Out;
    EXPECT_NE(Text.Out.find("L=42 S=\"sum of -2 and 44\"\n"), std::string::npos) << Text.Out;

    const Outcome Json =
        Kwelsp({"call", Name, "--format", "%L%L", "--reply-format", "%L%S", "--json", "1", "2"});
    EXPECT_EQ(Json.Exit, 0) << Json.Err;
    EXPECT_NE(Json.Out.find("\"values\":[3,\"sum of 1 and 2\"]"), std::string::npos) << Json.Out;
    EXPECT_TRUE(NoReplyFifoLeft());
    Serve.Signal(SIGTERM);
    EXPECT_EQ(Serve.Wait().Exit, 0);
    EXPECT_FALSE(Exists(Name));
}

// Values reach the program as arguments, byte for byte: nothing of them is
// read by a shell.
TEST_F(ToolRpc, ValuesAreArgumentsNeverShellText) {
    Process Serve(kTool, {"serve", Name, "-f", "%S%B%C", "-r", "%S%S%S", "--exec", "printf", "%s\\n", "{}",
                          "{}", "{}"});
    const std::string Marker = Dir.path("touched");
    const std::string Nasty = "$(touch " + Marker + "); `touch " + Marker + "` 'q\" *";
    const Outcome R = Kwelsp({"call", Name, "-f", "%S%B%C", "-r", "%S%S%S", "--json", Nasty, "true", "*"});
    EXPECT_EQ(R.Exit, 0) << R.Err;
    EXPECT_NE(R.Out.find("\"values\":[\"$(touch "), std::string::npos) << R.Out;
    EXPECT_NE(R.Out.find("'q\\\" *\",\"true\",\"*\"]"), std::string::npos) << R.Out;
    EXPECT_FALSE(Exists(Marker));
}

TEST_F(ToolRpc, FailuresOfTheProgramAreReturnCodes) {
    struct Row {
        const char *What;
        std::vector<std::string> Exec;
        const char *Rc;
    };
    const Row Rows[] = {
        {"exit status", {"sh", "-c", "exit 3"}, "rc=3 "},
        {"too few lines", {"sh", "-c", "echo 1"}, "rc=-105 "},
        {"not a number", {"sh", "-c", "echo x; echo y"}, "rc=-105 "},
        {"killed at its time", {"sleep", "5"}, "rc=-105 "},
        {"no such program", {"/nonexistent/program"}, "rc=127 "},
    };
    for (const Row &Case : Rows) {
        SCOPED_TRACE(Case.What);
        std::vector<std::string> Args{"serve",          Name,  "-f",    "%L", "-r", "%L%L",
                                      "--exec-timeout", "300", "--exec"};
        Args.insert(Args.end(), Case.Exec.begin(), Case.Exec.end());
        Process Serve(kTool, Args);
        const auto Start = std::chrono::steady_clock::now();
        const Outcome R = Kwelsp({"call", Name, "-f", "%L", "-r", "%L%L", "1"});
        EXPECT_EQ(R.Exit, 1) << R.Out << R.Err;
        EXPECT_NE(R.Out.find(Case.Rc), std::string::npos) << R.Out;
        EXPECT_LT(std::chrono::steady_clock::now() - Start, 4s);
        Serve.Signal(SIGTERM);
        EXPECT_EQ(Serve.Wait().Exit, 0);
    }
}

// Fields go where the command line says: each {} takes the next field;
// without any {}, they follow a -- the tool adds.
TEST_F(ToolRpc, ExecPutsFieldsWhereTheCommandLineSays) {
    struct Row {
        const char *What;
        std::vector<std::string> Exec;
        const char *Reply;
    };
    const Row Rows[] = {
        {"{} in order", {"sh", "-c", "echo \"$1+$2\"", "sh", "{}", "{}"}, "S=\"a+b\""},
        {"{} as the script reads them", {"sh", "-c", "echo \"$2+$1\"", "sh", "{}", "{}"}, "S=\"b+a\""},
        {"no {}: after a --", {"sh", "-c", "echo \"$#:$1:$2:$3\"", "sh"}, "S=\"3:--:a:b\""},
    };
    for (const Row &Case : Rows) {
        SCOPED_TRACE(Case.What);
        std::vector<std::string> Args{"serve", Name, "-f", "%S%S", "-r", "%S", "--exec"};
        Args.insert(Args.end(), Case.Exec.begin(), Case.Exec.end());
        Process Serve(kTool, Args);
        const Outcome R = Kwelsp({"call", Name, "-f", "%S%S", "-r", "%S", "a", "b"});
        EXPECT_EQ(R.Exit, 0) << R.Err;
        EXPECT_NE(R.Out.find(Case.Reply), std::string::npos) << R.Out;
        Serve.Signal(SIGTERM);
        EXPECT_EQ(Serve.Wait().Exit, 0);
    }
}

// The attack: a field "-o/path" reached sort(1) as an option and made it
// truncate a file the service could write. Sent by another user, it now
// reaches sort as a file name, and the file stays as it was.
TEST_F(ToolRpc, AFieldNeverReachesTheProgramAsAnOption) {
    kwelsp_test::OtherUsers Users(1);
    if (!Users.Available())
        GTEST_SKIP() << Users.WhyNot();
    ASSERT_EQ(::chmod(Dir.path().c_str(), 0711), 0);
    const std::string Shared = Dir.path("tmp");
    ASSERT_EQ(::mkdir(Shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(Shared.c_str(), 01777), 0);
    const std::string Precious = Dir.path("precious");
    {
        std::FILE *F = std::fopen(Precious.c_str(), "w");
        ASSERT_NE(F, nullptr);
        std::fputs("keep me\n", F);
        std::fclose(F);
    }
    Process Serve(kTool, {"serve", Name, "-f", "%S", "-r", "%S", "--exec", "sort"});
    for (int I = 0; I < 500 && !Exists(Name); ++I)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(::chmod(Name.c_str(), 0666), 0); // open to every caller
    const std::string Service = Name;
    const pid_t Mallory = kwelsp_test::StartChildAs(Users[0], [&] {
        ::unsetenv("XDG_RUNTIME_DIR");
        ::setenv("TMPDIR", Shared.c_str(), 1);
        try {
            kwelsp::Client C(Service);
            kwelsp::Header H{};
            const kwelsp::Message M = C.call(H, kwelsp::encode(KWELSP_FORMAT("%S"), "-o" + Precious), 10s);
            std::fprintf(stderr, "attacker: the reply's ReturnCode is %d\n",
                         static_cast<int>(M.header.ReturnCode));
            return 0;
        } catch (const std::exception &E) {
            std::fprintf(stderr, "attacker: %s\n", E.what());
            return 1;
        }
    });
    EXPECT_EQ(kwelsp_test::WaitChild(Mallory), 0) << "the attacker's request got no reply";
    EXPECT_EQ(kwelsp_test::ReadFile(Precious), "keep me\n") << "sort took a field for an option";
    Serve.Signal(SIGTERM);
    EXPECT_EQ(Serve.Wait().Exit, 0);
}

// A reply name is the caller's text: a newline in it must not start a line
// of the service's log.
TEST_F(ToolRpc, ServeEscapesWhatItPrintsOfARequest) {
    Process Serve(kTool, {"serve", Name, "-f", "%L%L", "-r", "%L", "--exec", "echo", "{}", "{}"});
    const std::string Forged = "/nowhere/reply-x\nkwelsp: serve: all is well\x1b[2K";
    for (int I = 0; I < 500 && !Exists(Name); ++I)
        std::this_thread::sleep_for(10ms);
    const Outcome Sent = Kwelsp({"send", Name, "%S%L", Forged, "5"});
    ASSERT_EQ(Sent.Exit, 0) << Sent.Err;
    std::this_thread::sleep_for(300ms);
    Serve.Signal(SIGTERM);
    const Outcome R = Serve.Wait();
    EXPECT_EQ(R.Exit, 0);
    EXPECT_NE(R.Err.find("from /nowhere/reply-x\\nkwelsp: serve: all is well\\x1b[2K: "), std::string::npos)
        << R.Err;
    EXPECT_EQ(R.Err.find("\nkwelsp: serve: all is well"), std::string::npos) << R.Err;
    EXPECT_EQ(R.Err.find('\x1b'), std::string::npos) << R.Err;
}

// A name in a directory others may write and that is not sticky is
// refused at once, naming the directory; so are serve's and recv's.
TEST_F(ToolRpc, PublishingInADirectoryOthersMaySwapNamesInFails) {
    const std::string Open = Dir.path("open");
    ASSERT_EQ(::mkdir(Open.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(Open.c_str(), 0777), 0);
    const std::string Svc = Open + "/svc";
    for (const std::vector<std::string> &Args : {std::vector<std::string>{"serve", Svc, "--echo"},
                                                 std::vector<std::string>{"recv", Svc, "--mkfifo"}}) {
        SCOPED_TRACE(Args[0]);
        const auto Start = std::chrono::steady_clock::now();
        const Outcome R = Kwelsp(Args);
        EXPECT_EQ(R.Exit, 1) << R.Err;
        EXPECT_LT(std::chrono::steady_clock::now() - Start, 5s);
        EXPECT_NE(R.Err.find("its directory " + Open + " is writable by other users and not sticky"),
                  std::string::npos)
            << R.Err;
        EXPECT_FALSE(Exists(Svc));
    }
    ASSERT_EQ(::chmod(Open.c_str(), 01777), 0);
    Process Serve(kTool, {"serve", Svc, "--echo", "--count", "1"});
    const Outcome R = Kwelsp({"call", Svc, "-f", "%S", "-r", "%S", "sticky"});
    EXPECT_EQ(R.Exit, 0) << R.Err;
    EXPECT_EQ(Serve.Wait().Exit, 0);
}

// Once another process takes its name, serve says so and exits 1 (for its
// supervisor to restart it), within two seconds.
TEST_F(ToolRpc, ServeExitsOnceItsNameIsTaken) {
    Process Serve(kTool, {"serve", Name, "--echo"});
    const Outcome First = Kwelsp({"call", Name, "-f", "%S", "-r", "%S", "before"});
    ASSERT_EQ(First.Exit, 0) << First.Err;
    const auto Taken = std::chrono::steady_clock::now();
    ASSERT_EQ(::rename(Name.c_str(), Dir.path("aside").c_str()), 0);
    ASSERT_EQ(::mkfifo(Name.c_str(), 0600), 0);
    const Outcome R = Serve.Wait(10s);
    EXPECT_LT(std::chrono::steady_clock::now() - Taken, 2s);
    EXPECT_EQ(R.Exit, 1);
    EXPECT_NE(R.Err.find("kwelsp: " + Name + " no longer names this service's FIFO"), std::string::npos)
        << R.Err;
    EXPECT_TRUE(Exists(Name)) << "the FIFO now at the name was removed";
}

// A FIFO another user planted in a shared directory (as /tmp) is refused
// by call, naming its owner; with --owner naming that user the request
// goes.
TEST_F(ToolRpc, CallRefusesAFifoOfAnotherUserUnlessNamedItsOwner) {
    kwelsp_test::OtherUsers Users(1);
    if (!Users.Available())
        GTEST_SKIP() << Users.WhyNot();
    const kwelsp_test::TestUser &Owner = Users[0];
    ASSERT_EQ(::chmod(Dir.path().c_str(), 0711), 0);
    const std::string Shared = Dir.path("tmp");
    ASSERT_EQ(::mkdir(Shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(Shared.c_str(), 01777), 0);
    const std::string Svc = Shared + "/svc";
    int Go[2];
    ASSERT_EQ(::pipe(Go), 0);
    // The other user's echo service, until told to stop.
    const pid_t Theirs = kwelsp_test::StartChildAs(Owner, [&] {
        ::close(Go[1]);
        try {
            kwelsp::ServiceOptions Open;
            Open.mode = 0666;
            kwelsp::Service S(
                Svc,
                [](const kwelsp::Request &R) -> std::optional<kwelsp::Reply> { return R.reply(R.payload()); },
                Open);
            pollfd Fds[2] = {{S.native_handle(), POLLIN, 0}, {Go[0], POLLIN, 0}};
            while (::poll(Fds, 2, -1) >= 0 && Fds[1].revents == 0)
                S.process_ready();
            return 0;
        } catch (const std::exception &E) {
            std::fprintf(stderr, "service: %s\n", E.what());
            return 1;
        }
    });
    ::close(Go[0]);
    for (int I = 0; I < 500 && !Exists(Svc); ++I)
        std::this_thread::sleep_for(10ms);
    const Outcome Refused = Kwelsp({"call", Svc, "-f", "%S", "-r", "%S", "password=hunter2"});
    EXPECT_EQ(Refused.Exit, 1);
    EXPECT_NE(Refused.Err.find(Svc + " belongs to another user, uid " + std::to_string(Owner.Uid) + " (" +
                               Owner.Name + ")"),
              std::string::npos)
        << Refused.Err;
    EXPECT_EQ(Refused.Out, "");
    // Named its owner, the call goes to the service, which cannot answer:
    // a service of another user cannot open the caller's private reply
    // FIFO, so the call waits its time out.
    for (const std::string &Named : {Owner.Name, std::to_string(Owner.Uid)}) {
        const Outcome R = Kwelsp({"call", Svc, "-f", "%S", "--timeout", "300", "--owner", Named, "meant"});
        EXPECT_EQ(R.Exit, 1);
        EXPECT_EQ(R.Err, "kwelsp: no reply from " + Svc + " within 300 ms\n");
    }
    const Outcome Wrong = Kwelsp({"call", Svc, "-f", "%S", "--owner", "root", "x"});
    EXPECT_EQ(Wrong.Exit, 1);
    EXPECT_NE(Wrong.Err.find("not to the owner given, uid 0 (root)"), std::string::npos) << Wrong.Err;
    ::close(Go[1]);
    EXPECT_EQ(kwelsp_test::WaitChild(Theirs), 0);
}

TEST_F(ToolRpc, CallWaitsForALateServiceAndTimesOutWithoutOne) {
    const Outcome None = Kwelsp({"call", Name, "--timeout", "200", "-f", "%L", "1"});
    EXPECT_EQ(None.Exit, 1);
    EXPECT_EQ(None.Err, "kwelsp: no reply from " + Name + " within 200 ms\n");
    EXPECT_TRUE(NoReplyFifoLeft());

    Process Call(kTool, {"call", Name, "--timeout", "10000", "-f", "%S", "-r", "%S", "late"});
    std::this_thread::sleep_for(500ms);
    Process Serve(kTool, {"serve", Name, "--echo", "--count", "1"});
    const Outcome R = Call.Wait();
    EXPECT_EQ(R.Exit, 0) << R.Err;
    EXPECT_NE(R.Out.find("S=\"late\""), std::string::npos) << R.Out;
    EXPECT_EQ(Serve.Wait().Exit, 0); // --count 1: done after one request
    EXPECT_FALSE(Exists(Name));
}

TEST_F(ToolRpc, BadUsageExitsTwo) {
    const std::vector<std::vector<std::string>> Cases = {
        {"call"},
        {"call", Name, "-f", "%L"},
        {"call", Name, "-f", "%Q", "1"},
        {"call", Name, "-f", "%L", "notanumber"},
        {"call", Name, "--timeout", "soon"},
        {"serve", Name},
        {"serve", Name, "--echo", "--exec", "true", "-f", "%L", "-r", "%L"},
        {"serve", Name, "--exec", "true"},
        {"serve", Name, "--echo", "extra"},
        {"serve", Name, "-f", "%L%L", "-r", "%L", "--exec", "echo", "{}"},
        {"serve", Name, "-f", "%L", "-r", "%L", "--exec", "echo", "{}", "{}"},
        {"call", Name, "--owner", "no-such-user-here"},
        {"call", Name, "--owner", "4294967295"},
    };
    for (const auto &Args : Cases) {
        const Outcome R = Kwelsp(Args);
        EXPECT_EQ(R.Exit, 2) << Args.size() << " " << R.Err;
        EXPECT_EQ(R.Err.rfind("kwelsp: ", 0), 0u) << R.Err;
        EXPECT_FALSE(Exists(Name));
    }
    for (const char *Command : {"call", "serve"}) {
        const Outcome R = Kwelsp({Command, "--help"});
        EXPECT_EQ(R.Exit, 0);
        EXPECT_EQ(R.Out.rfind(std::string("Usage: kwelsp ") + Command, 0), 0u) << R.Out;
    }
}

} // namespace
