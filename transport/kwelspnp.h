// kwelspnp.h - the pipe layer: the only code in the library that makes file
// calls. Each operation checks its arguments in a fixed order, makes at most
// one system call, and returns that call's result or a result code. None of
// them retries, waits or loops; the transport builds retries out of repeated
// single calls. The prototypes are public (kwelsptransport.h) because the
// operations are exported; the contracts below are for the library itself.
//
//   KWELSP_OpenPipe(Name, Flags, Mode)
//     Mode 0: -2; Mode without S_IRUSR or S_IWUSR: -3; Flags without
//     O_NONBLOCK: -4; without O_CREAT: -5; Name null: -6; then open(2):
//     the descriptor, or -1 with errno exactly as open(2) left it.
//   KWELSP_ClosePipe(Handle)
//     Handle < 0: 0 and no call; else close(2)'s result. close is never
//     retried: after EINTR on Linux the descriptor is already gone.
//   (The open marks the descriptor it returns as this process's own open
//   file, the close forgets it: kwelspowned.h.)
//   KWELSP_DeletePipe(Name)
//     Name null: 0 and no call; else unlink(2)'s result.
//   KWELSP_WritePipe(Handle, Buffer, Length)
//     Handle < 0: -2005; Buffer null: -8; Length 0: 0; else write(2)'s
//     result unchanged (short counts included).
//   KWELSP_ReadPipe(Handle, Buffer, Length)
//     ReadPipeInto, below: the exported name of the one pipe read.
//
// Internal to the library (not exported):
//
//   DeletePipeIfOpenAt(Name, Handle)
//     fstat(2) of Handle, lstat(2) of Name; unlink(2) of Name only when both
//     succeed and give the same device and inode. Nothing else is done.
//   WriteVectorPipe(Handle, Parts, Count)
//     Handle < 0: -2005; else writev(2)'s result unchanged.
//   LockPipe(Handle, Record)
//     Handle < 0: -2005; else, when Record, a record write lock (fcntl
//     F_SETLK) on the whole file; then flock(2) LOCK_EX | LOCK_NB: 0, or -1
//     with errno as the refusing call left it (EAGAIN/EACCES: another
//     process holds the record lock; EWOULDBLOCK: another open file holds
//     the flock).
//   UnlockPipe(Handle, Record)
//     Handle < 0: nothing; else flock(2) LOCK_UN and, when Record, the
//     record lock released; errno kept.
//   WaitPipe(Handle, Events, TimeoutMs)
//     Handle < 0: -2005; else one poll(2) for Events (POLLIN or POLLOUT) of
//     at most TimeoutMs: 1 when the descriptor is ready (or hung up: the
//     read that follows says so), 0 when the time ran out, -1 with errno:
//     poll's own (EINTR included), EPIPE when a FIFO written to has no
//     reader (POLLERR), EBADF for a descriptor that is not open (POLLNVAL).
//   ReadPipeInto(Handle, Buffer, Length)
//     Handle < 0: -2005; Length 0: 0; Buffer null: message, -1; else one
//     read(2) of min(Length, 16384) bytes straight into Buffer, a message
//     when it fails; its result returned.
#ifndef KWELSPNP_H
#define KWELSPNP_H

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cstddef>

#include "kwelsptransport.h"

namespace kwelsp {

// How a transport opens its name: both directions on one descriptor, never
// blocking, created where nothing exists, appended, synchronous writes.
// The public header gives them as numbers; they must be what this system's
// macros say.
constexpr int kTransportOpenFlags = LSP_TRANSPORT_OPEN_FLAGS;
constexpr int kTransportOpenMode = LSP_TRANSPORT_OPEN_MODE;
static_assert(kTransportOpenFlags == (O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK | O_DSYNC),
              "LSP_TRANSPORT_OPEN_FLAGS must be the system's open flags");
static_assert(kTransportOpenMode == (S_IRUSR | S_IWUSR),
              "LSP_TRANSPORT_OPEN_MODE must be owner read and write");
static_assert(LSP_PIPE_BUF == PIPE_BUF, "LSP_PIPE_BUF must be the system's PIPE_BUF");

// Removes Name only while it still names the file open at Handle. A name
// that is gone, or that someone replaced after the open (removed it and made
// a new file there), is left alone; so is a name whose file cannot be
// compared. Call it while Handle is still open, so that the descriptor
// cannot be given to another file meanwhile.
void DeletePipeIfOpenAt(const char *Name, int32_t Handle) noexcept;

// One writev(2) of Count parts: the bytes written, which may be fewer than
// the parts hold, or -1. A pipe takes a writev of at most PIPE_BUF bytes
// whole or not at all, exactly as it takes a write. LSP_ERROR_INVALID_HANDLE
// for a negative handle, without a system call.
[[nodiscard]] int32_t WriteVectorPipe(int32_t Handle, const struct iovec *Parts, int Count) noexcept;

// Takes the exclusive frame lock of the file open at Handle without
// waiting: the open file's flock(2) and, when Record, the process's record
// lock first. A flock belongs to the open file (the open(2) that made the
// descriptor), so descriptors copied by dup(2) or inherited over fork(2)
// share it; the record lock belongs to the process and keeps such
// processes apart, and is needed only where another process may share the
// open file (kwelspowned.h).
[[nodiscard]] int32_t LockPipe(int32_t Handle, bool Record) noexcept;
// Gives back what LockPipe(Handle, Record) took; errno is left as it was.
void UnlockPipe(int32_t Handle, bool Record) noexcept;

// Waits at most TimeoutMs for the pipe at Handle to be readable (Events
// POLLIN) or to have room (POLLOUT): 1 when it is, 0 when the time ran out,
// -1 with errno set (EPIPE: no reader left; EBADF: not open; EINTR).
[[nodiscard]] int32_t WaitPipe(int32_t Handle, short Events, int TimeoutMs) noexcept;

// The parts of a frame still to be written once its first Sent bytes are
// out: the rest of the 32-byte header at HeaderBytes and then the payload,
// or the rest of the payload alone. Fills Rest and returns how many parts
// it holds (1 or 2); DataLength 0 means no payload. Sent must lie within
// the frame (0 <= Sent < 32 + DataLength).
inline int FrameRest(unsigned char *HeaderBytes, unsigned char *Payload, int32_t DataLength, int32_t Sent,
                     struct iovec Rest[2]) noexcept {
    constexpr int32_t kHeader = LSP_HEADER_SIZE;
    if (Sent < kHeader) {
        Rest[0].iov_base = HeaderBytes + Sent;
        Rest[0].iov_len = static_cast<std::size_t>(kHeader - Sent);
        if (DataLength <= 0)
            return 1;
        Rest[1].iov_base = Payload;
        Rest[1].iov_len = static_cast<std::size_t>(DataLength);
        return 2;
    }
    const int32_t Into = Sent - kHeader;
    Rest[0].iov_base = Payload + Into;
    Rest[0].iov_len = static_cast<std::size_t>(DataLength - Into);
    return 1;
}

// One read(2) of at most min(Length, 16384) bytes straight into Buffer.
// Results and messages as KWELSP_ReadPipe's; only the bytes read are
// written to Buffer.
[[nodiscard]] int32_t ReadPipeInto(int32_t Handle, void *Buffer, uint32_t Length) noexcept;

} // namespace kwelsp

#endif // KWELSPNP_H
