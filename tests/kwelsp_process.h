// kwelsp_process.h - a program the tests start as a process of its own
// (the kwelsp tool, rpc_peer, the C clients, jq): standard input from a
// text, standard output and errors on temp files, a bounded wait, and a
// kill at the end of the test when it is still running.
#ifndef KWELSP_PROCESS_H
#define KWELSP_PROCESS_H

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kwelsp_test {

// How a program ended and what it wrote.
struct Outcome {
    int Exit = -1; // exit status, or 128 + signal
    std::string Out;
    std::string Err;
};

// All that the temp file F holds, from its start.
inline std::string Slurp(std::FILE *F) {
    std::string Text;
    std::fflush(F);
    std::rewind(F);
    char Chunk[4096];
    std::size_t N;
    while ((N = std::fread(Chunk, 1, sizeof Chunk, F)) > 0)
        Text.append(Chunk, N);
    return Text;
}

// A program started with fork and execvp (a bare name is looked up on the
// PATH), Args after its name, Input on its standard input, and Env entries
// ("NAME=value") added to its environment. Its standard output goes to a
// temp file; its errors too, or to the test's own standard error (shown in
// the test's log) with errors::shown.
class Process {
public:
    enum class errors { captured, shown };

    Process(const std::string &Program, const std::vector<std::string> &Args, const std::string &Input = "",
            const std::vector<std::string> &Env = {}, errors Errors = errors::captured)
        : In_(std::tmpfile()), Out_(std::tmpfile()), Err_(std::tmpfile()) {
        if (!In_ || !Out_ || !Err_) {
            Close();
            throw std::runtime_error("tmpfile failed");
        }
        std::fwrite(Input.data(), 1, Input.size(), In_);
        std::fflush(In_);
        std::rewind(In_);
        std::fflush(stdout);
        std::fflush(stderr);
        Pid_ = ::fork();
        if (Pid_ < 0) {
            Close();
            throw std::runtime_error("fork failed");
        }
        if (Pid_ == 0) {
            ::dup2(::fileno(In_), STDIN_FILENO);
            ::dup2(::fileno(Out_), STDOUT_FILENO);
            if (Errors == errors::captured)
                ::dup2(::fileno(Err_), STDERR_FILENO);
            for (const std::string &E : Env)
                ::putenv(const_cast<char *>(E.c_str()));
            std::vector<char *> Argv;
            Argv.push_back(const_cast<char *>(Program.c_str()));
            for (const std::string &A : Args)
                Argv.push_back(const_cast<char *>(A.c_str()));
            Argv.push_back(nullptr);
            ::execvp(Program.c_str(), Argv.data());
            ::_exit(127);
        }
    }
    ~Process() {
        if (Pid_ > 0 && !Done_) {
            ::kill(Pid_, SIGKILL);
            (void)Wait();
        }
        Close();
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return Pid_; }
    // Whether it has not ended yet (without reaping it).
    bool Running() const {
        siginfo_t Info{};
        return !Done_ && ::waitid(P_PID, static_cast<id_t>(Pid_), &Info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               Info.si_pid == 0;
    }
    void Signal(int S) { ::kill(Pid_, S); }

    // Waits for the program to end; one that is still running after Limit
    // is killed (its exit then reads 128 + SIGKILL), so a program that
    // wrongly waits for ever fails its test instead of hanging it.
    Outcome Wait(std::chrono::seconds Limit = std::chrono::seconds(20)) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point End = Clock::now() + Limit;
        int Status = 0;
        for (;;) {
            const pid_t R = ::waitpid(Pid_, &Status, WNOHANG);
            if (R == Pid_ || (R < 0 && errno != EINTR))
                break;
            if (Clock::now() >= End) {
                ::kill(Pid_, SIGKILL);
                while (::waitpid(Pid_, &Status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        Done_ = true;
        Outcome R;
        R.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
        R.Out = Slurp(Out_);
        R.Err = Slurp(Err_);
        return R;
    }

    // What it has written to its standard output so far.
    std::string Output() { return Slurp(Out_); }
    // Whether Text shows in its standard output within Limit.
    bool WaitForOutput(const std::string &Text, std::chrono::seconds Limit = std::chrono::seconds(20)) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point End = Clock::now() + Limit;
        while (Clock::now() < End) {
            if (Output().find(Text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    void Close() {
        for (std::FILE *F : {In_, Out_, Err_})
            if (F)
                std::fclose(F);
        In_ = Out_ = Err_ = nullptr;
    }

    std::FILE *In_, *Out_, *Err_;
    pid_t Pid_ = -1;
    bool Done_ = false;
};

} // namespace kwelsp_test

#endif // KWELSP_PROCESS_H
