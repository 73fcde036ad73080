/*
 * kwelsptransport.h - the operations of libkwelsptransport: transports on
 * well-known names (open, close, send, receive), the handle registry behind
 * them, the pipe layer they are built on, and the field codec that writes and
 * reads typed payloads.
 *
 * Every operation returns a signed 32-bit result: zero or positive for
 * success, a negative code from kwelsp.h for failure. No operation keeps a
 * pointer it was given beyond the call.
 *
 * Threads: the registry and NumberOfLibraryUsers are guarded by one mutex
 * inside the library, so AddHandle, ValidateHandle, DeleteHandle,
 * OpenLSPTransport and CloseLSPTransport may be called from several threads
 * at once. SendLSPDataRaw, ReceiveLSPDataAsyncRaw, the pipe layer and the
 * codec take no lock of the process and share no state (a send of a frame
 * above LSP_PIPE_BUF takes the frame lock of its FIFO, see SendLSPDataRaw):
 * threads may call them at once on different handles (on one handle, two
 * receiving threads may each take a part of one frame). NOT safe: walking
 * HandleMapperPtr, or reading NumberOfLibraryUsers, while another
 * thread opens or closes a transport, since the list changes under the
 * walker; nor setting DEBUG_FLAG while other threads call the library.
 */
#ifndef KWELSPTRANSPORT_H
#define KWELSPTRANSPORT_H

#include "kwelsp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Handle registry                                                          */
/* ------------------------------------------------------------------------ */

/* Appends an entry for Handle with a copy of WellKnownName at the tail of
 * the list. 0, LSP_ERROR_NO_MEMORY, or LSP_ERROR_NO_NAME for a null name; on
 * failure the list is unchanged. */
int32_t AddHandle(const char *WellKnownName, int32_t Handle) KWELSP_NOEXCEPT;

/* 0 when an entry holds Handle, LSP_ERROR_INVALID_HANDLE otherwise. */
int32_t ValidateHandle(int32_t Handle) KWELSP_NOEXCEPT;

/* Removes the first entry holding Handle and removes its name from the file
 * system. 0, or LSP_ERROR_INVALID_HANDLE when no entry holds it. */
int32_t DeleteHandle(int32_t Handle) KWELSP_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Transports                                                               */
/* ------------------------------------------------------------------------ */

/* Opens WellKnownName (at most 255 bytes) for reading and writing without
 * blocking, creating an ordinary file with mode 0600 when nothing exists
 * there, and registers it. Returns the handle or a negative code. */
int32_t OpenLSPTransport(const char *WellKnownName) KWELSP_NOEXCEPT;

/* Closes a transport: REMOVES ITS NAME from the file system, for every
 * process that uses it, drops its registry entry, closes Handle and lowers
 * NumberOfLibraryUsers. 0; LSP_ERROR_INVALID_HANDLE, doing nothing at all,
 * for a handle the registry does not hold (never opened, or closed already:
 * its number may belong to another file by now). The name is removed only
 * while it still names the file opened: a name someone else removed, or
 * replaced with a file of their own, is left as it is (not an error). */
int32_t CloseLSPTransport(int32_t Handle) KWELSP_NOEXCEPT;

/* Writes one frame to Header->DestHandle: the 32-byte header, then
 * Header->DataLength bytes of SendBuffer (none when SendBuffer is null).
 * In check order:
 *   1. Header null, or SendBuffer given with a DataLength outside
 *      0..16384: LSP_ERROR_BAD_DATA, nothing written.
 *   2. A frame of at most LSP_PIPE_BUF (4096) bytes, header included, is
 *      copied together on the stack and written with one write(2), which a
 *      pipe takes whole or not at all; the rest of a partial write (only
 *      an ordinary file takes part) follows from the first unwritten byte.
 *      At most 100 further writes, made at once: 0 when all of it went,
 *      else LSP_ERROR_SEND_RETRIES, on a pipe with nothing written. A
 *      negative DestHandle ends here too (every attempt refused).
 *   3. A larger frame goes from the caller's memory in writev(2)s under
 *      the frame lock (below), from its first write to its last:
 *      a. Until a byte is written: one attempt and at most 100 more, made
 *         at once, each taking the lock without waiting, then writing. An
 *         attempt that finds the lock held elsewhere, or the pipe full,
 *         writes nothing. When none wrote anything: LSP_ERROR_SEND_RETRIES
 *         with NOTHING WRITTEN; wait for POLLOUT and send the frame again.
 *      b. Once a byte is written, the rest follows, the send waiting in
 *         poll(2) for room whenever the pipe is full, for at most a second
 *         in all (a reader that is reading frees room far sooner): 0 when
 *         the frame is whole. LSP_ERROR_SEND_RETRIES with PART OF THE FRAME
 *         WRITTEN only when nobody read the pipe for that second, its
 *         readers are gone, or a write failed otherwise; the stream is out
 *         of step then. So a send may take up to a second here, where the
 *         rest of a smaller frame is retried at once.
 *      The lock is given back before the call returns.
 * Takes no heap memory, so it never fails with NP_ERROR_NO_BUFFER.
 * WhoSendsIt is only traced.
 *
 * The frame lock is this project's lock for frames above LSP_PIPE_BUF:
 * every sender of the project (this send, the C++ binding's whole-frame
 * writer, the Python module) takes it for such a frame, and the relay takes
 * its flock(2) before it reads a FIFO it stands in for, so that it never
 * starts in the middle of a frame. It is an exclusive flock(2) (LOCK_EX) on
 * the descriptor, which belongs to the open file (the open(2) that made the
 * descriptor), taken without waiting; and, first, where another process
 * may share that open file, an exclusive record lock (fcntl F_SETLK,
 * F_WRLCK) on the whole FIFO, which belongs to the process. This send takes
 * the record lock for every descriptor except those the library opened
 * (OpenLSPTransport, KWELSP_OpenPipe) in this process since it last forked:
 * a fork forgets them all, in the parent and in the child, and waits for
 * the sends in flight on them. What the lock keeps apart:
 *   - senders in different processes, each with its own open of the name
 *     (the flock) or all sharing one descriptor inherited over fork(2)
 *     (the record lock of the one holds off the others);
 *   - threads of one process that each opened the name themselves (the
 *     flock of the one holds off the others' open files).
 * What it does not keep apart: threads of one process writing through one
 * descriptor (or its dup(2)), which the caller serialises; a descriptor
 * handed to another program over exec without a fork handler run
 * (posix_spawn, vfork) or over a socket, which that program should not
 * write to but open the name itself (so also a handle closed with close(2)
 * instead of CloseLSPTransport, whose number a dup2(2) of such a
 * descriptor takes over); writers outside this project; and
 * frames of at most LSP_PIPE_BUF bytes, which take no lock and may fall
 * between the parts of a large frame that met a full pipe (the binding's
 * writer keeps room for them; this send does not wait for room before it
 * begins). On a file system without locks the send writes unlocked. */
int32_t SendLSPDataRaw(PLSP_HEADER_PACKET Header, const void *SendBuffer,
                       const char *WhoSendsIt) KWELSP_NOEXCEPT;

/* Takes one frame off Handle without blocking, reading the header straight
 * into *Header and the payload straight into Buffer; each is written only
 * with the bytes that came. In check order:
 *   1. Header null: LSP_ERROR_BAD_DATA, nothing read.
 *   2. One read of up to 32 bytes. It returned 0 (the end of a file): -1.
 *      It failed: its result (LSP_ERROR_INVALID_HANDLE for a negative
 *      Handle; -1 for a failed read, an empty pipe among them), with the
 *      messages printed. *Header is untouched either way.
 *   3. The rest of a header begun: at most 10000 further reads, made at
 *      once, then waiting in poll(2) for it for at most a second. Still
 *      short: the count (1..31), those bytes at the start of *Header and
 *      its ReturnCode set to LSP_ERROR_BAD_DATA.
 *   4. DataLength 0 or below: 32, however many pieces the header came in.
 *   5. DataLength above 16384: LSP_ERROR_BAD_DATA, ReturnCode set to it
 *      too; the payload is left unread (no sender of this library writes
 *      one).
 *   6. Buffer null: the payload (1..16384 bytes) is read as in 7 and
 *      dropped, so that the next call starts at the next frame;
 *      LSP_ERROR_BAD_DATA, ReturnCode set to it too.
 *   7. The payload into Buffer, which must hold DataLength bytes: one read,
 *      then at most 10000 further reads in all, made at once, whether the
 *      first brought part of it or nothing (its writer may be preempted
 *      between header and payload), then waiting in poll(2) for the rest
 *      for at most a second. None of it came: the last read's result (-1 on
 *      a FIFO, errno EAGAIN; 0 at the end of a file), with *Header filled
 *      in. Otherwise the count that came: DataLength, or fewer with
 *      ReturnCode set to LSP_ERROR_BAD_DATA (the bytes are consumed and the
 *      stream is out of step).
 * The waits in 3 and 7 cost nothing when the frame is there: a frame whose
 * writer is off the processor, or waiting for room, is taken whole rather
 * than cut. Takes no heap memory, so it never fails with
 * NP_ERROR_NO_BUFFER. Wait with poll(2) before calling: each call on an
 * empty pipe prints two messages (see kwelsp.h for KWELSP_MESSAGES, which
 * can silence them). WhoWantsIt is only traced. */
int32_t ReceiveLSPDataAsyncRaw(int32_t Handle, PLSP_HEADER_PACKET Header, void *Buffer,
                               const char *WhoWantsIt) KWELSP_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Pipe layer: one checked system call each                                 */
/* ------------------------------------------------------------------------ */

/* Opens PipeName with Flags and Mode. The descriptor; NP_ERROR_NO_MODE for
 * Mode 0; NP_ERROR_MODE_NOT_READ_WRITE when Mode lacks owner read or write;
 * NP_ERROR_NOT_NONBLOCKING or NP_ERROR_NOT_CREATE when Flags lack O_NONBLOCK
 * or O_CREAT; NP_ERROR_NO_NAME for a null name (checked in that order); -1,
 * with errno as open(2) set it, when the open fails. */
int32_t KWELSP_OpenPipe(const char *PipeName, int32_t Flags, int32_t Mode) KWELSP_NOEXCEPT;

/* Closes Handle: close(2)'s result, 0 or -1. A negative handle is left
 * alone: 0. */
int32_t KWELSP_ClosePipe(int32_t Handle) KWELSP_NOEXCEPT;

/* Removes PipeName from the file system: unlink(2)'s result, 0 or -1. A
 * null name: 0, nothing done. */
int32_t KWELSP_DeletePipe(const char *PipeName) KWELSP_NOEXCEPT;

/* One write of BufferLength bytes: the count written (perhaps fewer than
 * asked), 0 for a length of 0, or -1 when the write fails (a full
 * non-blocking pipe, for one). LSP_ERROR_INVALID_HANDLE for a negative
 * handle, NP_ERROR_NO_BUFFER for a null Buffer (checked in that order). */
int32_t KWELSP_WritePipe(int32_t Handle, const void *Buffer, uint32_t BufferLength) KWELSP_NOEXCEPT;

/* One read of at most BufferLength bytes (at most 16384 per call): the count
 * read, 0 at end of data or for a length of 0, or -1 when the read fails
 * (an empty non-blocking pipe, for one) or Buffer is null; each of those
 * two prints a message. LSP_ERROR_INVALID_HANDLE for a negative handle,
 * checked first. It reads straight into Buffer, which is written only with
 * the bytes read, and takes no heap memory (so it never fails for want of
 * it). */
int32_t KWELSP_ReadPipe(int32_t Handle, void *Buffer, uint32_t BufferLength) KWELSP_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Field codec                                                              */
/* ------------------------------------------------------------------------ */

/*
 * A field string is a run of zero-terminated fields written under a format of
 * directives: %B (flag), %C (char), %X (unsigned byte) take an int and write
 * its low byte and a zero; %L (int32_t) writes "%8d" text, %U (uint32_t) "%8x"
 * text, %S (string) its characters, each followed by a zero. Any other
 * character after '%' is skipped and takes no argument. Field strings carry
 * no types or lengths: the reader uses the writer's format. The decoders take
 * int8_t * for %B, char * for %C, uint8_t * for %X, int32_t * for %L,
 * uint32_t * for %U and char * for %S.
 *
 * Numbers: an %L text is read whole (white space skipped, optional sign,
 * digits up to the first non-digit), so every int32_t survives encoding and
 * decoding, the nine- and ten-digit ones included; a text whose value lies
 * outside int32_t, which the encoder never writes, decodes as INT32_MIN or
 * INT32_MAX. An %U text is read as "%8x" reads it, so every uint32_t
 * survives. An %L or %U field whose text holds no number decodes as 0.
 *
 * The decoders trust the format: they read as far as it leads. A receiver
 * gives them a buffer one byte larger than the largest payload (16385 bytes),
 * zeroed before the receive, so that a field missing its zero byte still ends
 * inside the buffer. %S destinations must hold the text and its zero byte.
 *
 * Failures, all LSP_ERROR_BAD_DATA: a character other than '%' where a
 * directive must start, or a '%' ending the format (prints "Invalid format
 * found in SendLSPDataRaw..."); a null format or buffer (the decoders print a
 * message, Tokenize prints nothing); a null %S value or null destination
 * pointer; a text field of more than 16383 characters; a negative
 * BufferOffset. Fields written or values stored before the failure stay.
 * Messages are printed whatever DEBUG_FLAG says. No heap memory is used.
 */

/* Writes the fields to OutBuffer; returns the bytes written (zeros included)
 * or LSP_ERROR_BAD_DATA. */
int32_t Tokenize(char *OutBuffer, const char *Format, ...) KWELSP_NOEXCEPT;

/* Reads the fields from the start of InBuffer into the pointers that follow;
 * returns the bytes consumed or LSP_ERROR_BAD_DATA. */
int32_t DeTokenize(const char *InBuffer, const char *Format, ...) KWELSP_NOEXCEPT;

/* As DeTokenize, from byte BufferOffset on; returns the offset just past the
 * last field read, so a field string can be read in several calls. */
int32_t DeTokenizeWithOffset(const char *InBuffer, const char *Format, int32_t BufferOffset,
                             ...) KWELSP_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KWELSPTRANSPORT_H */
