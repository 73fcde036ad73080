// kwelsp_transport_test_util.h - helpers for the transport suites: a look at
// the registry, a result computed in a child process, a heap that cannot give
// any more, and counts of what a pipe holds and how many writes a process made.
#ifndef KWELSP_TRANSPORT_TEST_UTIL_H
#define KWELSP_TRANSPORT_TEST_UTIL_H

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kwelsptransport.h"
#include "kwelsp_test_util.h"

namespace kwelsp_test {

// The registry from head to tail: handle and name of each entry.
inline std::vector<std::pair<int32_t, std::string>> RegistryEntries() {
    std::vector<std::pair<int32_t, std::string>> Out;
    for (PHANDLEMAPPER E = HandleMapperPtr; E != nullptr; E = E->Next)
        Out.emplace_back(E->HandleAllocated, E->WellKnownName ? E->WellKnownName : "<null>");
    return Out;
}

// A child's answer that means "this cannot be set up here".
constexpr int32_t kChildCannot = INT32_MIN;
// A child's answer when it died before answering.
constexpr int32_t kChildDied = INT32_MIN + 1;

// Runs Body in a child made with fork and returns the value it computed.
// The child may change process-wide state (limits, user, mounts, the heap)
// without the test process noticing.
inline int32_t ResultInChild(const std::function<int32_t()> &Body) {
    int Fds[2];
    if (::pipe(Fds) != 0)
        return kChildDied;
    const pid_t Pid = StartChild([&] {
        ::close(Fds[0]);
        const int32_t Value = Body();
        return ::write(Fds[1], &Value, sizeof Value) == sizeof Value ? 0 : 1;
    });
    ::close(Fds[1]);
    int32_t Value = kChildDied;
    if (::read(Fds[0], &Value, sizeof Value) != sizeof Value)
        Value = kChildDied;
    ::close(Fds[0]);
    WaitChild(Pid);
    return Value;
}

// Leaves the heap unable to give any block: the address space is capped
// where it stands and the free memory left below the cap is used up. Call
// only in a child that makes no further allocations it relies on. False when
// the cap cannot be set (or the heap still gives).
inline bool ExhaustHeap() {
    struct rlimit Cap = {0, 0};
    if (::getrlimit(RLIMIT_AS, &Cap) != 0)
        return false;
    Cap.rlim_cur = 0; // no new mapping and no heap growth from here on
    if (::setrlimit(RLIMIT_AS, &Cap) != 0)
        return false;
    // Each block is stored to a volatile, so the compiler cannot drop the
    // allocations as unused. Never freed: the child ends with _exit.
    static void *volatile Kept;
    for (std::size_t Block = 1 << 20; Block >= 1; Block /= 2)
        while ((Kept = std::malloc(Block)) != nullptr) {
        }
    Kept = std::malloc(1);
    return Kept == nullptr;
}

// Bytes waiting in a pipe.
inline int PipeBytes(int Fd) {
    int N = -1;
    return ::ioctl(Fd, FIONREAD, &N) == 0 ? N : -1;
}

// Write system calls this process has made (Linux task I/O accounting);
// -1 when the kernel does not keep the count. Plain read(2) and no C++
// streams: nothing here may make a write of its own, and the sanitizers'
// runtime checks of stream objects do.
inline long WriteCalls() {
    const int Fd = ::open("/proc/self/io", O_RDONLY);
    if (Fd < 0)
        return -1;
    char Text[512];
    const ssize_t N = ::read(Fd, Text, sizeof Text - 1);
    ::close(Fd);
    if (N <= 0)
        return -1;
    Text[N] = '\0';
    const char *At = std::strstr(Text, "syscw:");
    return At ? std::strtol(At + 6, nullptr, 10) : -1;
}

// Data is a pointer on 32-bit hosts and a 32-bit word elsewhere; on the wire
// and in the record it is the 32-bit word at offset 28 either way.
inline void SetData(LSP_HEADER_PACKET &H, uint32_t Word) {
    std::memcpy(reinterpret_cast<unsigned char *>(&H) + 28, &Word, sizeof Word);
}
inline uint32_t GetData(const LSP_HEADER_PACKET &H) {
    uint32_t Word;
    std::memcpy(&Word, reinterpret_cast<const unsigned char *>(&H) + 28, sizeof Word);
    return Word;
}

} // namespace kwelsp_test

#endif // KWELSP_TRANSPORT_TEST_UTIL_H
