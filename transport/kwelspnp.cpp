// kwelspnp.cpp - the pipe layer: open, close, unlink, one write, one read.
// Checks come first, in the order callers rely on, then the one system call,
// then its result.
#include "kwelspnp.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>

#include "kwelspinternal.h"
#include "kwelspowned.h"

using namespace kwelsp;

namespace {

// The one read(2) of a pipe read, once its checks have passed: at most
// 16384 bytes (a larger request is served as a short read would be), and
// the message for a read that fails.
int32_t ReadOnce(int32_t Handle, void *Into, uint32_t Length) noexcept {
    const std::size_t Wanted = Length < kMaxReadSize ? Length : kMaxReadSize;
    const ssize_t Got = ::read(Handle, Into, Wanted);
    if (Got == -1)
        SayReadError(Handle, errno);
    return static_cast<int32_t>(Got);
}

} // namespace

extern "C" {

int32_t KWELSP_OpenPipe(const char *PipeName, int32_t Flags, int32_t Mode) noexcept {
    if (Mode == 0)
        return NP_ERROR_NO_MODE;
    if ((Mode & S_IRUSR) == 0 || (Mode & S_IWUSR) == 0)
        return NP_ERROR_MODE_NOT_READ_WRITE;
    if ((Flags & O_NONBLOCK) == 0)
        return NP_ERROR_NOT_NONBLOCKING;
    if ((Flags & O_CREAT) == 0)
        return NP_ERROR_NOT_CREATE;
    if (PipeName == nullptr)
        return NP_ERROR_NO_NAME;

    // errno is left exactly as a failed open(2) set it: the transport maps
    // it to a result code.
    const int Handle = ::open(PipeName, Flags, static_cast<mode_t>(Mode));
    if (Handle < 0)
        return -1;
    MarkOwnHandle(Handle);
    return Handle;
}

int32_t KWELSP_ClosePipe(int32_t Handle) noexcept {
    if (Handle < 0)
        return 0;
    // Forgotten first: once closed, the number may name another open file.
    ForgetOwnHandle(Handle);
    // Never retried: on Linux the descriptor is released even when close(2)
    // reports EINTR, and a retry could close a descriptor reused meanwhile.
    return ::close(Handle);
}

int32_t KWELSP_DeletePipe(const char *PipeName) noexcept {
    if (PipeName == nullptr)
        return 0;
    return ::unlink(PipeName);
}

int32_t KWELSP_WritePipe(int32_t Handle, const void *Buffer, uint32_t BufferLength) noexcept {
    if (Handle < 0)
        return LSP_ERROR_INVALID_HANDLE;
    if (Buffer == nullptr)
        return NP_ERROR_NO_BUFFER;
    if (BufferLength == 0)
        return 0;
    return static_cast<int32_t>(::write(Handle, Buffer, BufferLength));
}

int32_t KWELSP_ReadPipe(int32_t Handle, void *Buffer, uint32_t BufferLength) noexcept {
    CallMessages Messages;
    // Straight into the caller's buffer: read(2) writes only the bytes it
    // returns, so a staging copy would show the caller nothing different.
    return ReadPipeInto(Handle, Buffer, BufferLength);
}

} // extern "C"

namespace kwelsp {

void DeletePipeIfOpenAt(const char *Name, int32_t Handle) noexcept {
    if (Name == nullptr || Handle < 0)
        return;
    struct stat Open, Named;
    // lstat: a symbolic link put at the name is another file, not the one
    // opened through it.
    if (::fstat(Handle, &Open) != 0 || ::lstat(Name, &Named) != 0)
        return;
    if (Open.st_dev != Named.st_dev || Open.st_ino != Named.st_ino)
        return;
    // A replacement between the lstat and the unlink would still be
    // removed; closing that window needs an unlink by inode, which Linux
    // does not have.
    ::unlink(Name);
}

int32_t WriteVectorPipe(int32_t Handle, const struct iovec *Parts, int Count) noexcept {
    if (Handle < 0)
        return LSP_ERROR_INVALID_HANDLE;
    return static_cast<int32_t>(::writev(Handle, Parts, Count));
}

namespace {

// A record lock of Type (F_WRLCK, F_UNLCK) on the whole file, without
// waiting.
int RecordLock(int32_t Handle, short Type) noexcept {
    struct flock Range {};
    Range.l_type = Type;
    Range.l_whence = SEEK_SET;
    return ::fcntl(Handle, F_SETLK, &Range);
}

} // namespace

int32_t LockPipe(int32_t Handle, bool Record) noexcept {
    if (Handle < 0)
        return LSP_ERROR_INVALID_HANDLE;
    // The process's record lock first: processes that share one open file
    // (a parent and its forked child) share its flock, and only the record
    // lock keeps them apart. A file system without record locks leaves the
    // flock alone to do it.
    if (Record && RecordLock(Handle, F_WRLCK) != 0 && (errno == EAGAIN || errno == EACCES || errno == EINTR))
        return -1;
    if (::flock(Handle, LOCK_EX | LOCK_NB) == 0)
        return 0;
    const int Saved = errno;
    if (Record)
        RecordLock(Handle, F_UNLCK);
    errno = Saved;
    return -1;
}

void UnlockPipe(int32_t Handle, bool Record) noexcept {
    if (Handle < 0)
        return;
    const int Saved = errno;
    ::flock(Handle, LOCK_UN);
    if (Record)
        RecordLock(Handle, F_UNLCK);
    errno = Saved;
}

int32_t WaitPipe(int32_t Handle, short Events, int TimeoutMs) noexcept {
    if (Handle < 0)
        return LSP_ERROR_INVALID_HANDLE;
    struct pollfd Watch = {Handle, Events, 0};
    const int Ready = ::poll(&Watch, 1, TimeoutMs);
    if (Ready <= 0)
        return Ready;
    // POLLERR on a pipe's writing end: every reader has closed it, and a
    // write would only raise SIGPIPE.
    if (Watch.revents & POLLERR) {
        errno = EPIPE;
        return -1;
    }
    if (Watch.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    return 1;
}

int32_t ReadPipeInto(int32_t Handle, void *Buffer, uint32_t Length) noexcept {
    if (Handle < 0)
        return LSP_ERROR_INVALID_HANDLE;
    if (Length == 0)
        return 0;
    if (Buffer == nullptr) {
        Say("ReadPipe buffer is NULL!!!!\n");
        return -1;
    }
    // A read(2) that fails writes nothing, and one that succeeds writes only
    // the bytes it returns, so the caller's buffer needs no staging copy.
    return ReadOnce(Handle, Buffer, Length);
}

} // namespace kwelsp
