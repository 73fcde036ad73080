// kwelsp_test_util.h - fixtures the suites share: a private temp dir with
// FIFOs in it, capture of standard output around a statement, and a child
// process made with fork.
#ifndef KWELSP_TEST_UTIL_H
#define KWELSP_TEST_UTIL_H

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

namespace kwelsp_test {

// A directory of its own under $TMPDIR (or /tmp), removed with all it holds.
class TempDir {
public:
    TempDir() {
        const char *Base = std::getenv("TMPDIR");
        std::string Pattern = std::string(Base && *Base ? Base : "/tmp") + "/kwelsp-test-XXXXXX";
        if (::mkdtemp(&Pattern[0]) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        Path_ = Pattern;
    }
    ~TempDir() { ::nftw(Path_.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return Path_; }
    std::string path(const std::string &Name) const { return Path_ + "/" + Name; }
    // Makes a FIFO named Name in the dir and returns its path.
    std::string fifo(const std::string &Name) const {
        std::string P = path(Name);
        if (::mkfifo(P.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo failed: " + P);
        return P;
    }

private:
    static int RemoveOne(const char *P, const struct stat *, int, struct FTW *) {
        ::remove(P);
        return 0;
    }
    std::string Path_;
};

// Whether anything (a file, a FIFO, a dangling link) stands at Path.
inline bool Exists(const std::string &Path) {
    struct stat St;
    return ::lstat(Path.c_str(), &St) == 0;
}

// The descriptor the next open would get: the same before and after a call
// that left no descriptor open.
// The whole content of a file ("" when it cannot be read).
inline std::string ReadFile(const std::string &Path) {
    std::string Text;
    if (std::FILE *F = std::fopen(Path.c_str(), "rb")) {
        char Chunk[4096];
        std::size_t N;
        while ((N = std::fread(Chunk, 1, sizeof Chunk, F)) > 0)
            Text.append(Chunk, N);
        std::fclose(F);
    }
    return Text;
}

inline int LowestFreeFd() {
    // An open rather than dup(0): the tests may run with standard input
    // closed, and then 0 itself is the answer.
    const int Fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (Fd >= 0)
        ::close(Fd);
    return Fd;
}

// Runs Body with standard output sent to a file, and returns what it printed.
inline std::string CaptureStdout(const std::function<void()> &Body) {
    std::fflush(stdout);
    std::FILE *Sink = std::tmpfile();
    if (Sink == nullptr)
        throw std::runtime_error("tmpfile failed");
    const int Saved = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(Sink), STDOUT_FILENO);
    Body();
    std::fflush(stdout);
    ::dup2(Saved, STDOUT_FILENO);
    ::close(Saved);
    std::string Text;
    std::rewind(Sink);
    char Chunk[4096];
    std::size_t N;
    while ((N = std::fread(Chunk, 1, sizeof Chunk, Sink)) > 0)
        Text.append(Chunk, N);
    std::fclose(Sink);
    return Text;
}

// Runs Body in a child made with fork; the child exits with Body's result.
inline pid_t StartChild(const std::function<int()> &Body) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t Pid = ::fork();
    if (Pid == 0)
        ::_exit(Body());
    return Pid;
}

// Waits for a child and returns its exit status, or -1 if it did not exit
// normally (killed by a signal, for example).
inline int WaitChild(pid_t Pid) {
    int Status = 0;
    while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

// Another process holding a record lock (fcntl F_SETLK, F_WRLCK, the whole
// file) on its own open of Path, and no flock, from construction until the
// object goes: what a sender elsewhere holds while it writes a large frame.
// locked() says whether the child got the lock.
class RecordLockHolder {
public:
    RecordLockHolder(const std::string &Path, int OpenFlags) {
        if (::pipe(Ready_) != 0 || ::pipe(Done_) != 0)
            return;
        Child_ = StartChild([&] {
            const int Fd = ::open(Path.c_str(), OpenFlags);
            struct flock Range {};
            Range.l_type = F_WRLCK;
            Range.l_whence = SEEK_SET;
            const char Byte = Fd >= 0 && ::fcntl(Fd, F_SETLK, &Range) == 0 ? 'y' : 'n';
            (void)!::write(Ready_[1], &Byte, 1);
            char Wait;
            (void)!::read(Done_[0], &Wait, 1);
            return 0;
        });
        char Byte = 0;
        Locked_ = Child_ > 0 && ::read(Ready_[0], &Byte, 1) == 1 && Byte == 'y';
    }
    ~RecordLockHolder() { release(); }
    RecordLockHolder(const RecordLockHolder &) = delete;
    RecordLockHolder &operator=(const RecordLockHolder &) = delete;

    bool locked() const { return Locked_; }
    // Ends the child; its exit status (0), or -1 if it was never started.
    int release() {
        int Status = -1;
        if (Child_ > 0) {
            (void)!::write(Done_[1], "x", 1);
            Status = WaitChild(Child_);
            Child_ = -1;
        }
        for (int *Fd : {&Ready_[0], &Ready_[1], &Done_[0], &Done_[1]})
            if (*Fd >= 0) {
                ::close(*Fd);
                *Fd = -1;
            }
        return Status;
    }

private:
    int Ready_[2] = {-1, -1};
    int Done_[2] = {-1, -1};
    pid_t Child_ = -1;
    bool Locked_ = false;
};

} // namespace kwelsp_test

#endif // KWELSP_TEST_UTIL_H
