// test_tool_rpc.cpp - "kwelsp call" and "kwelsp serve" through the real
// binary: a service made of a program, values passed as arguments and never
// through a shell, exit codes, and the waits of a caller without service.
#include <gtest/gtest.h>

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

#include "kwelsp_test_util.h"

using kwelsp_test::Exists;
using kwelsp_test::TempDir;
using namespace std::chrono_literals;

namespace {

const char kTool[] = KWELSP_TOOL_PATH;

struct Outcome {
    int Exit = -1;
    std::string Out;
    std::string Err;
};

std::string Slurp(std::FILE *F) {
    std::string Text;
    std::fflush(F);
    std::rewind(F);
    char Chunk[4096];
    std::size_t N;
    while ((N = std::fread(Chunk, 1, sizeof Chunk, F)) > 0)
        Text.append(Chunk, N);
    return Text;
}

// The tool started with its output and errors on temp files; killed at
// the end of the test if still running.
class Tool {
public:
    explicit Tool(const std::vector<std::string> &Args) : Out_(std::tmpfile()), Err_(std::tmpfile()) {
        std::fflush(stdout);
        std::fflush(stderr);
        Pid_ = ::fork();
        if (Pid_ == 0) {
            ::dup2(::fileno(Out_), STDOUT_FILENO);
            ::dup2(::fileno(Err_), STDERR_FILENO);
            std::vector<char *> Argv{const_cast<char *>(kTool)};
            for (const std::string &A : Args)
                Argv.push_back(const_cast<char *>(A.c_str()));
            Argv.push_back(nullptr);
            ::execv(kTool, Argv.data());
            ::_exit(127);
        }
    }
    ~Tool() {
        if (!Done_) {
            ::kill(Pid_, SIGKILL);
            (void)Wait();
        }
        std::fclose(Out_);
        std::fclose(Err_);
    }
    Tool(const Tool &) = delete;
    Tool &operator=(const Tool &) = delete;
    void Signal(int S) { ::kill(Pid_, S); }
    Outcome Wait(std::chrono::seconds Limit = 20s) {
        const auto End = std::chrono::steady_clock::now() + Limit;
        int Status = 0;
        for (;;) {
            const pid_t R = ::waitpid(Pid_, &Status, WNOHANG);
            if (R == Pid_ || (R < 0 && errno != EINTR))
                break;
            if (std::chrono::steady_clock::now() >= End) {
                ::kill(Pid_, SIGKILL);
                ::waitpid(Pid_, &Status, 0);
                break;
            }
            std::this_thread::sleep_for(2ms);
        }
        Done_ = true;
        return Outcome{WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status), Slurp(Out_),
                       Slurp(Err_)};
    }

private:
    std::FILE *Out_, *Err_;
    pid_t Pid_ = -1;
    bool Done_ = false;
};

Outcome Kwelsp(const std::vector<std::string> &Args) {
    return Tool(Args).Wait();
}

// The reply FIFOs of the test go to its own temp dir.
class ToolRpc : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_RUNTIME_DIR", Dir.path().c_str(), 1);
        Name = Dir.path("svc");
    }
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

const char kSum[] = "echo $(($1 + $2)); echo \"sum of $1 and $2\"";

TEST_F(ToolRpc, CallGetsTheReplyOfAServiceMadeOfAScript) {
    Tool Serve({"serve", Name, "-f", "%L%L", "-r", "%L%S", "--exec", "sh", "--", "-c", kSum, "sum"});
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
    Tool Serve({"serve", Name, "-f", "%S%B%C", "-r", "%S%S%S", "--exec", "printf", "%s\\n"});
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
        {"exit status", {"sh", "--", "-c", "exit 3"}, "rc=3 "},
        {"too few lines", {"sh", "--", "-c", "echo 1"}, "rc=-105 "},
        {"not a number", {"sh", "--", "-c", "echo x; echo y"}, "rc=-105 "},
        {"killed at its time", {"sleep", "5"}, "rc=-105 "},
        {"no such program", {"/nonexistent/program"}, "rc=127 "},
    };
    for (const Row &Case : Rows) {
        SCOPED_TRACE(Case.What);
        std::vector<std::string> Args{"serve",          Name,  "-f",    "%L", "-r", "%L%L",
                                      "--exec-timeout", "300", "--exec"};
        Args.insert(Args.end(), Case.Exec.begin(), Case.Exec.end());
        Tool Serve(Args);
        const auto Start = std::chrono::steady_clock::now();
        const Outcome R = Kwelsp({"call", Name, "-f", "%L", "-r", "%L%L", "1"});
        EXPECT_EQ(R.Exit, 1) << R.Out << R.Err;
        EXPECT_NE(R.Out.find(Case.Rc), std::string::npos) << R.Out;
        EXPECT_LT(std::chrono::steady_clock::now() - Start, 4s);
        Serve.Signal(SIGTERM);
        EXPECT_EQ(Serve.Wait().Exit, 0);
    }
}

TEST_F(ToolRpc, CallWaitsForALateServiceAndTimesOutWithoutOne) {
    const Outcome None = Kwelsp({"call", Name, "--timeout", "200", "-f", "%L", "1"});
    EXPECT_EQ(None.Exit, 1);
    EXPECT_EQ(None.Err, "kwelsp: no reply from " + Name + " within 200 ms\n");
    EXPECT_TRUE(NoReplyFifoLeft());

    Tool Call({"call", Name, "--timeout", "10000", "-f", "%S", "-r", "%S", "late"});
    std::this_thread::sleep_for(500ms);
    Tool Serve({"serve", Name, "--echo", "--count", "1"});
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
