// kwelsp_writev_count.h - a seam for the load programs: the process's
// writev(2), the library's included, made as the system call and counted.
// The library writes a frame above PIPE_BUF with writev, so the count tells
// a send refused with nothing written (to be sent again) from one that gave
// up after part of its frame. Include it in exactly one file of a program.
#ifndef KWELSP_WRITEV_COUNT_H
#define KWELSP_WRITEV_COUNT_H

#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kwelsp_test {

// Bytes this process's writev(2) calls have written.
inline long long WritevBytes = 0;

} // namespace kwelsp_test

extern "C" ssize_t writev(int Fd, const struct iovec *Parts, int Count) {
    const ssize_t N = ::syscall(SYS_writev, Fd, Parts, Count);
    if (N > 0)
        kwelsp_test::WritevBytes += N;
    return N;
}

#endif // KWELSP_WRITEV_COUNT_H
