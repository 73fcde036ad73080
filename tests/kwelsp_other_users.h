// kwelsp_other_users.h - throwaway users for the tests that carry out an
// attack as another user: made with useradd (in one group of their own, the
// "shared group" of the layouts under test) when the tests run as root,
// removed with userdel when the fixture ends; and a child process made with
// fork that runs as one of them.
#ifndef KWELSP_OTHER_USERS_H
#define KWELSP_OTHER_USERS_H

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kwelsp_test {

struct TestUser {
    std::string Name;
    uid_t Uid = 0;
    gid_t Gid = 0;
};

// Runs a system command (no shell), its output discarded; its exit status.
inline int RunQuietly(const std::vector<std::string> &Argv) {
    std::fflush(nullptr);
    const pid_t Pid = ::fork();
    if (Pid == 0) {
        // The child's output goes nowhere; where /dev/null cannot be opened
        // the command still runs, only louder.
        const int Null = ::open("/dev/null", O_WRONLY);
        if (Null >= 0) {
            ::dup2(Null, STDOUT_FILENO);
            ::dup2(Null, STDERR_FILENO);
        }
        std::vector<char *> Args;
        for (const std::string &A : Argv)
            Args.push_back(const_cast<char *>(A.c_str()));
        Args.push_back(nullptr);
        ::execv(Args[0], Args.data());
        ::_exit(127);
    }
    int Status = 0;
    while (::waitpid(Pid, &Status, 0) < 0) {
    }
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

// useradd and friends take a lock on /etc/passwd that other tests running
// at the same time may hold: try a few times.
inline bool RunWithRetries(const std::vector<std::string> &Argv) {
    for (int Try = 0; Try < 50; ++Try) {
        if (RunQuietly(Argv) == 0)
            return true;
        const timespec Pause{0, 100 * 1000 * 1000};
        ::nanosleep(&Pause, nullptr);
    }
    return false;
}

// Count users (kwt<pid>a, kwt<pid>b, ...) in one new group (kwt<pid>g).
// Without root, or without useradd, nothing is made and WhyNot() says why:
// the test then skips with that reason.
class OtherUsers {
public:
    explicit OtherUsers(int Count) {
        if (::geteuid() != 0) {
            WhyNot_ = "the attack needs other users: run the tests as root to make throwaway ones";
            return;
        }
        if (::access("/usr/sbin/useradd", X_OK) != 0 || ::access("/usr/sbin/groupadd", X_OK) != 0) {
            WhyNot_ = "useradd/groupadd are missing (Debian package passwd)";
            return;
        }
        const std::string Stem = "kwt" + std::to_string(static_cast<long>(::getpid()));
        Group_ = Stem + "g";
        if (!RunWithRetries({"/usr/sbin/groupadd", "--system", Group_})) {
            WhyNot_ = "groupadd " + Group_ + " failed";
            Group_.clear();
            return;
        }
        const group *G = ::getgrnam(Group_.c_str());
        if (G == nullptr) {
            WhyNot_ = "group " + Group_ + " not found after groupadd";
            return;
        }
        Gid_ = G->gr_gid;
        for (int I = 0; I < Count; ++I) {
            TestUser U;
            U.Name = Stem + static_cast<char>('a' + I);
            if (!RunWithRetries({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell",
                                 "/usr/sbin/nologin", "--gid", Group_, U.Name})) {
                WhyNot_ = "useradd " + U.Name + " failed";
                return;
            }
            Made_.push_back(U.Name);
            const passwd *P = ::getpwnam(U.Name.c_str());
            if (P == nullptr) {
                WhyNot_ = "user " + U.Name + " not found after useradd";
                return;
            }
            U.Uid = P->pw_uid;
            U.Gid = P->pw_gid;
            Users_.push_back(U);
        }
    }
    ~OtherUsers() {
        // A process of the user still running makes userdel refuse; a
        // throwaway user goes anyway.
        for (const std::string &Name : Made_)
            if (!RunWithRetries({"/usr/sbin/userdel", Name}))
                RunQuietly({"/usr/sbin/userdel", "--force", Name});
        if (!Group_.empty())
            RunWithRetries({"/usr/sbin/groupdel", Group_});
    }
    OtherUsers(const OtherUsers &) = delete;
    OtherUsers &operator=(const OtherUsers &) = delete;

    bool Available() const { return WhyNot_.empty(); }
    const std::string &WhyNot() const { return WhyNot_; }
    const TestUser &operator[](std::size_t I) const { return Users_.at(I); }
    // The group every user made here belongs to.
    gid_t SharedGroup() const { return Gid_; }

private:
    std::vector<TestUser> Users_;
    std::vector<std::string> Made_;
    std::string Group_;
    gid_t Gid_ = 0;
    std::string WhyNot_;
};

// Makes this process User for good: its group as the only one, then its
// uid. False when a step failed (the caller must not go on as root).
inline bool BecomeUser(const TestUser &User) {
    const gid_t Groups[1] = {User.Gid};
    return ::setgroups(1, Groups) == 0 && ::setgid(User.Gid) == 0 && ::setuid(User.Uid) == 0 &&
           ::geteuid() == User.Uid;
}

// Runs Body in a child made with fork, as User; the child exits with
// Body's result (99 when it could not become User).
inline pid_t StartChildAs(const TestUser &User, const std::function<int()> &Body) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t Pid = ::fork();
    if (Pid == 0) {
        if (!BecomeUser(User))
            ::_exit(99);
        ::_exit(Body());
    }
    return Pid;
}

} // namespace kwelsp_test

#endif // KWELSP_OTHER_USERS_H
