// bench_util.cpp - small helpers of the benchmark: statistics, the temp dir,
// CPU pinning and the notes printed to standard error.
#include <ftw.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "bench.h"

namespace bench {

bool Wanted(const std::vector<std::string> &List, const std::string &Name) {
    return std::find(List.begin(), List.end(), Name) != List.end();
}

// Nearest-rank quantile, without interpolation: four samples at Q = 0.5 give K = 2, the third
// smallest. The caller's vector is left partly reordered, and an empty one yields 0.
double Quantile(std::vector<uint32_t> &Samples, double Q) {
    if (Samples.empty())
        return 0;
    std::size_t K = static_cast<std::size_t>(Q * static_cast<double>(Samples.size() - 1) + 0.5);
    if (K >= Samples.size())
        K = Samples.size() - 1;
    std::nth_element(Samples.begin(), Samples.begin() + static_cast<std::ptrdiff_t>(K), Samples.end());
    return Samples[K];
}

Frame::Frame(std::size_t PayloadBytes) : Bytes(LSP_HEADER_SIZE + PayloadBytes, 0) {}

TempDir::TempDir() {
    const char *Base = std::getenv("TMPDIR");
    std::string Pattern = std::string(Base && *Base ? Base : "/tmp") + "/kwelsp-bench-XXXXXX";
    // mkdtemp overwrites the X's in place, so Pattern holds the real directory name afterwards.
    if (::mkdtemp(&Pattern[0]) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    Path_ = Pattern;
}

namespace {
// Returning 0 even when a removal fails keeps nftw walking. FTW_DEPTH visits contents before their
// directory, which must be empty to be removed.
int RemoveOne(const char *P, const struct stat *, int, struct FTW *) {
    std::remove(P);
    return 0;
}
} // namespace

TempDir::~TempDir() {
    ::nftw(Path_.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

namespace {
// The CPUs this process may run on when the benchmark started, before any
// pinning narrowed them: both sides pick from the same set.
const cpu_set_t &StartingCpus() {
    // Captured once, on first use. PinToCpu and ScopedUnpin both call this before changing the
    // affinity, so the set stays the wide one. If the query fails the set is empty, and every
    // PinToCpu returns -1.
    static const cpu_set_t Set = [] {
        cpu_set_t S;
        CPU_ZERO(&S);
        if (::sched_getaffinity(0, sizeof S, &S) != 0)
            CPU_ZERO(&S);
        return S;
    }();
    return Set;
}
} // namespace

int AllowedCpuCount() {
    return CPU_COUNT(&StartingCpus());
}

// Index counts allowed CPUs, not CPU numbers: with 2, 3 and 6 allowed, Index 1 pins the calling
// thread to CPU 3 and returns 3. An Index outside the set returns -1.
int PinToCpu(int Index) {
    const cpu_set_t &Allowed = StartingCpus();
    int Seen = 0;
    for (int Cpu = 0; Cpu < CPU_SETSIZE; ++Cpu) {
        if (!CPU_ISSET(Cpu, &Allowed))
            continue;
        if (Seen++ != Index)
            continue;
        cpu_set_t One;
        CPU_ZERO(&One);
        CPU_SET(Cpu, &One);
        return ::sched_setaffinity(0, sizeof One, &One) == 0 ? Cpu : -1;
    }
    return -1;
}

static_assert(sizeof(cpu_set_t) == 128, "ScopedUnpin keeps a cpu_set_t");

ScopedUnpin::ScopedUnpin() {
    cpu_set_t Current;
    if (::sched_getaffinity(0, sizeof Current, &Current) != 0)
        return;
    std::memcpy(Mask_, &Current, sizeof Current);
    // Set only once the mask was really widened, so the destructor restores nothing after a
    // failure. Threads started meanwhile inherit the wide mask and keep it.
    Saved_ = ::sched_setaffinity(0, sizeof(cpu_set_t), &StartingCpus()) == 0;
}

ScopedUnpin::~ScopedUnpin() {
    if (!Saved_)
        return;
    cpu_set_t Current;
    std::memcpy(&Current, Mask_, sizeof Current);
    ::sched_setaffinity(0, sizeof Current, &Current);
}

void Note(const char *Format, ...) {
    va_list Args;
    va_start(Args, Format);
    std::vfprintf(stderr, Format, Args);
    va_end(Args);
}

namespace {
int FailureCount = 0;
} // namespace

void CountFailure() {
    ++FailureCount;
}
int Failures() {
    return FailureCount;
}

} // namespace bench
