// fuzz_util.h - what the harnesses share: quiet standard output, a checked
// abort that names the broken property, and a heap copy of exactly the bytes
// a call may touch, so AddressSanitizer flags the first byte past them.
#ifndef KWELSP_FUZZ_UTIL_H
#define KWELSP_FUZZ_UTIL_H

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kwelsp_fuzz {

// The library prints its always-on messages (a failed read, a bad format) to
// standard output; at thousands of runs a second that is the bottleneck.
// libFuzzer reports on standard error, which stays as it is.
inline void SilenceStdout() {
    std::fflush(stdout);
    const int Null = ::open("/dev/null", O_WRONLY);
    if (Null >= 0) {
        ::dup2(Null, STDOUT_FILENO);
        ::close(Null);
    }
}

[[noreturn]] inline void Fail(const char *What, long Got, long Expected) {
    std::fprintf(stderr, "kwelsp fuzz: %s: got %ld, expected %ld\n", What, Got, Expected);
    std::abort();
}

inline void Check(bool Ok, const char *What, long Got, long Expected) {
    if (!Ok)
        Fail(What, Got, Expected);
}

// Exactly Size bytes on the heap (at least one, so a zero-size view still has
// an address), filled from Bytes when given.
struct HeapBytes {
    explicit HeapBytes(std::size_t Size, const void *Bytes = nullptr)
        : Data(new unsigned char[Size ? Size : 1]()), Size(Size) {
        if (Bytes != nullptr && Size != 0)
            std::memcpy(Data.get(), Bytes, Size);
    }
    char *chars() const { return reinterpret_cast<char *>(Data.get()); }
    std::unique_ptr<unsigned char[]> Data;
    std::size_t Size;
};

} // namespace kwelsp_fuzz

#endif // KWELSP_FUZZ_UTIL_H
