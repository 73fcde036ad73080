// relay_standin_mark.cpp - a stand-in's mark on an abstract unix socket,
// and the probe that reads it.
#include "relay_standin_mark.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace kwelsp_relay {

namespace {

// The abstract address of the mark of the FIFO with this device and inode:
// a leading zero byte, then the text, without a terminating zero.
socklen_t MarkAddress(const struct stat &St, sockaddr_un &Address) {
    std::memset(&Address, 0, sizeof Address);
    Address.sun_family = AF_UNIX;
    const int N =
        std::snprintf(Address.sun_path + 1, sizeof Address.sun_path - 1, "kwelsp-relay-standin/%llu/%llu",
                      static_cast<unsigned long long>(St.st_dev), static_cast<unsigned long long>(St.st_ino));
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(N));
}

} // namespace

bool StandInMark::Publish(int Fd, std::string &Error) {
    Withdraw();
    struct stat St;
    if (::fstat(Fd, &St) != 0) {
        Error = std::string("fstat: ") + std::strerror(errno);
        return false;
    }
    sockaddr_un Address;
    const socklen_t Size = MarkAddress(St, Address);
    const int S = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (S < 0) {
        Error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    if (::bind(S, reinterpret_cast<const sockaddr *>(&Address), Size) != 0 || ::listen(S, SOMAXCONN) != 0) {
        const int Errno = errno;
        ::close(S);
        Error = Errno == EADDRINUSE ? "another process holds the name @" + std::string(Address.sun_path + 1)
                                    : std::string("cannot listen: ") + std::strerror(Errno);
        return false;
    }
    Fd_ = S;
    return true;
}

void StandInMark::Withdraw() {
    if (Fd_ >= 0)
        ::close(Fd_);
    Fd_ = -1;
}

void StandInMark::Answer() {
    if (Fd_ < 0)
        return;
    for (;;) {
        const int C = ::accept4(Fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (C < 0)
            return; // EAGAIN: none left (or none can be taken now)
        ::close(C);
    }
}

StandInFound ProbeStandIn(int Fd) {
    StandInFound Out;
    struct stat St;
    if (::fstat(Fd, &St) != 0 || !S_ISFIFO(St.st_mode))
        return Out;
    sockaddr_un Address;
    const socklen_t Size = MarkAddress(St, Address);
    const int S = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (S < 0)
        return Out;
    // A unix connection is made at once or not at all: nobody listening is
    // ECONNREFUSED, a full queue EAGAIN; either way no mark is read.
    if (::connect(S, reinterpret_cast<const sockaddr *>(&Address), Size) == 0) {
        struct ucred Cred;
        socklen_t Len = sizeof Cred;
        // The credentials of the process that listens, taken when it did:
        // believed only from the FIFO's owner.
        if (::getsockopt(S, SOL_SOCKET, SO_PEERCRED, &Cred, &Len) == 0 && Len == sizeof Cred &&
            Cred.uid == St.st_uid && Cred.pid > 0)
            Out.Pid = Cred.pid;
    }
    ::close(S);
    return Out;
}

} // namespace kwelsp_relay
