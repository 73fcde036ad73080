// kwelsptransport.cpp - transports on well-known names: the handle registry,
// open and close, message send and receive. Defines the library's exported
// variables.
//
// Everything here reaches the file system through the pipe layer; the only
// thing it keeps beyond a call is the registry list with its name copies,
// guarded by one mutex. Send and receive keep nothing and take no lock of
// the process; a send of a frame above PIPE_BUF holds the destination's
// frame lock (a record lock and a flock(2)) while it writes, so that other
// senders agree on whose frame is going in.
#include "kwelsptransport.h"

#include <poll.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "kwelspinternal.h"
#include "kwelspnp.h"
#include "kwelspowned.h"

extern "C" {

int32_t DEBUG_FLAG = 0;
int32_t NumberOfLibraryUsers = 0;
PHANDLEMAPPER HandleMapperPtr = nullptr;
int8_t COMPLETED = 0;

} // extern "C"

namespace {

using namespace kwelsp;

// How a failed open's errno becomes a result code. Anything not listed here
// is LSP_ERROR_OPEN_FAILED.
struct OpenErrno {
    int Errno;
    int32_t Code;
};

constexpr OpenErrno kOpenErrnoCodes[] = {
    {ENOENT, LSP_ERROR_NOT_FOUND},
    {EISDIR, LSP_ERROR_NOT_FOUND},
    {ELOOP, LSP_ERROR_NOT_FOUND},
    {ENXIO, LSP_ERROR_NO_DEVICE},
    {ENAMETOOLONG, LSP_ERROR_NAME_TOO_LONG},
    {ENOMEM, LSP_ERROR_NO_MEMORY},
    {EFAULT, LSP_ERROR_BAD_ADDRESS},
    {ETXTBSY, LSP_ERROR_BUSY},
    {EROFS, LSP_ERROR_READ_ONLY},
    {ENOSPC, LSP_ERROR_NO_SPACE},
    {EMFILE, LSP_ERROR_TOO_MANY_HANDLES},
    {ENFILE, LSP_ERROR_SYSTEM_HANDLES},
};

[[nodiscard]] constexpr int32_t OpenErrorCode(int Errno) noexcept {
    for (const OpenErrno &Row : kOpenErrnoCodes)
        if (Row.Errno == Errno)
            return Row.Code;
    return LSP_ERROR_OPEN_FAILED;
}

// Guards the registry list and NumberOfLibraryUsers: every change of either,
// and every walk of the list, happens under it. Send, receive and the codec
// never take it; they touch neither.
std::mutex RegistryLock;

// The first link whose entry holds Handle, or the list's end (a link to
// null). The caller holds RegistryLock.
[[nodiscard]] PHANDLEMAPPER *FindLink(int32_t Handle) noexcept {
    PHANDLEMAPPER *Link = &HandleMapperPtr;
    while (*Link != nullptr && (*Link)->HandleAllocated != Handle)
        Link = &(*Link)->Next;
    return Link;
}

// AddHandle without the lock, for callers that hold it.
[[nodiscard]] int32_t AppendEntry(const char *WellKnownName, int32_t Handle) noexcept {
    auto *Entry = static_cast<PHANDLEMAPPER>(std::malloc(sizeof(HANDLEMAPPER)));
    if (Entry == nullptr)
        return LSP_ERROR_NO_MEMORY;
    const std::size_t NameSize = std::strlen(WellKnownName) + 1;
    auto *NameCopy = static_cast<char *>(std::malloc(NameSize));
    if (NameCopy == nullptr) {
        std::free(Entry);
        return LSP_ERROR_NO_MEMORY;
    }
    std::memcpy(NameCopy, WellKnownName, NameSize);
    Entry->HandleAllocated = Handle;
    Entry->WellKnownName = NameCopy;
    Entry->Next = nullptr;

    // Appended at the tail, so lookups meet entries in the order they came.
    PHANDLEMAPPER *Link = &HandleMapperPtr;
    while (*Link != nullptr)
        Link = &(*Link)->Next;
    *Link = Entry;
    return 0;
}

// Unlinks the entry at Link and releases it with its name copy. The caller
// holds RegistryLock.
void ReleaseEntry(PHANDLEMAPPER *Link) noexcept {
    PHANDLEMAPPER Entry = *Link;
    *Link = Entry->Next;
    std::free(Entry->WellKnownName);
    std::free(Entry);
}

constexpr int32_t kHeaderBytes = static_cast<int32_t>(kHeaderSize);
constexpr int32_t kMaxPayloadBytes = static_cast<int32_t>(kMaxPayload);

// The bounded retry of a transfer of Total bytes of which Done are through:
// Attempt(Done) moves some of the rest and returns its count, or zero or a
// negative result that moved nothing. It is called again at once while
// bytes are missing, at most Retries times; returns the bytes through.
template <typename Attempt>
[[nodiscard]] int32_t RetryRest(int32_t Done, int32_t Total, int Retries, Attempt &&Try) noexcept {
    for (int Retry = 0; Done < Total && Retry < Retries; ++Retry) {
        const int32_t Rc = Try(Done);
        if (Rc > 0)
            Done += Rc;
    }
    return Done;
}

// The seven traces of a header's fields, in field order, that send and
// receive print under their own prefix ("SendLSPDataRaw Outgoing").
void TraceHeaderFields(const char *Prefix, const LSP_HEADER_PACKET &Header) noexcept {
    if (!TracingOn())
        return;
    TracePrint("\n%s SrcHandle is %d\n", Prefix, Header.SrcHandle);
    TracePrint("%s DestHandle is %d\n", Prefix, Header.DestHandle);
    TracePrint("%s Local SequenceNumber is %d\n", Prefix, Header.LocalSequenceNumber);
    TracePrint("%s Remote Sequence Number is %d\n", Prefix, Header.RemoteSequenceNumber);
    TracePrint("%s HIP opCode is %lu\n", Prefix, static_cast<unsigned long>(Header.opCode));
    TracePrint("%s Return Code is %d\n", Prefix, Header.ReturnCode);
    TracePrint("%s Data Length is %d\n\n", Prefix, Header.DataLength);
}

// The rest of a transfer of Total bytes into Into, of which Done are in,
// once its immediate retries are spent: a read each time poll(2) finds the
// pipe readable, until all is in, the end of data, or kRestWaitMs from now.
// A frame begun is on its way: its writer may be off the processor, or
// waiting for room, for longer than the retries last, and giving up would
// leave the rest of the frame to be read as the next header. errno is left
// as the last failed read set it. Returns the bytes in.
[[nodiscard]] int32_t WaitForRest(int32_t Handle, unsigned char *Into, int32_t Done, int32_t Total) noexcept {
    using Clock = std::chrono::steady_clock;
    const int Saved = errno;
    const Clock::time_point Until = Clock::now() + std::chrono::milliseconds(kRestWaitMs);
    while (Done < Total) {
        const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Until - Clock::now()).count();
        if (Left <= 0)
            break;
        const int32_t Ready = WaitPipe(Handle, POLLIN, static_cast<int>(Left));
        if (Ready < 0 && errno == EINTR)
            continue;
        if (Ready <= 0)
            break;
        const int32_t Rc = ReadPipeInto(Handle, Into + Done, static_cast<uint32_t>(Total - Done));
        if (Rc > 0)
            Done += Rc;
        else if (Rc == 0)
            break; // the end of data: nothing more will come
    }
    errno = Saved;
    return Done;
}

// Whether a read's result Rc says only "nothing there yet", so that more
// may come to a wait.
[[nodiscard]] bool NothingYet(int32_t Rc) noexcept {
    return Rc == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

// A payload of DataLength bytes being read into Into: one read, then at
// most kReceiveRetries further reads in all, made at once, for its first
// bytes and for the rest alike, and then WaitForRest. A whole header means
// its payload is on its way: a writer preempted between the header's bytes
// and the payload's, or a payload that a full pipe took in parts, leaves
// the first read with nothing, and returning then would leave the payload
// to be read as the next header.
class PayloadRead {
public:
    PayloadRead(int32_t Handle, unsigned char *Into, int32_t DataLength) noexcept
        : Handle_(Handle), Into_(Into), DataLength_(DataLength) {}

    // Reads until some bytes came, or the retries and the wait are spent.
    // The first positive count, or the last read's result (0 or negative)
    // when none came.
    [[nodiscard]] int32_t First() noexcept {
        int32_t Rc = ReadMissing(0);
        while (Rc <= 0 && RetriesLeft_ > 0) {
            --RetriesLeft_;
            Rc = ReadMissing(0);
        }
        if (Rc <= 0 && NothingYet(Rc)) {
            const int32_t Late = WaitForRest(Handle_, Into_, 0, DataLength_);
            if (Late > 0)
                return Late;
        }
        return Rc;
    }
    // With Have bytes in, reads the rest with the retries still left, then
    // waits for it; returns the bytes in.
    [[nodiscard]] int32_t Rest(int32_t Have) noexcept {
        const int32_t Got =
            RetryRest(Have, DataLength_, RetriesLeft_, [&](int32_t In) { return ReadMissing(In); });
        return Got < DataLength_ ? WaitForRest(Handle_, Into_, Got, DataLength_) : Got;
    }

private:
    int32_t ReadMissing(int32_t Got) noexcept {
        return ReadPipeInto(Handle_, Into_ + Got, static_cast<uint32_t>(DataLength_ - Got));
    }
    const int32_t Handle_;
    unsigned char *const Into_;
    const int32_t DataLength_;
    int RetriesLeft_ = kReceiveRetries;
};

// Reads a payload of DataLength (1..16384) bytes as a receive would, with
// the same waits, and drops it. Out of line, so the 16 KiB it reads into
// stays off the frame of every other receive.
__attribute__((noinline)) void DropPayload(int32_t Handle, int32_t DataLength) noexcept {
    unsigned char Dropped[kMaxPayload];
    PayloadRead Read(Handle, Dropped, DataLength);
    const int32_t First = Read.First();
    if (First > 0)
        (void)Read.Rest(First);
}

// Frames up to this size are copied behind the header on the stack and go
// out in one write(2): measured against a writev(2) of the two parts at 16
// bytes to 4 KiB, the copy and the one write cost less at every size.
constexpr int32_t kCopiedFrame = static_cast<int32_t>(kPipeBuf);

// Sends a frame of at most PIPE_BUF bytes from a copy on the stack: one
// write, which a pipe takes whole or not at all, and up to 100 more for
// the rest (an ordinary file may take part). Returns the bytes written.
[[nodiscard]] int32_t SendCopied(int32_t Dest, const LSP_HEADER_PACKET &Header, const void *Payload,
                                 int32_t DataLength) noexcept {
    unsigned char Frame[kCopiedFrame];
    std::memcpy(Frame, &Header, kHeaderSize);
    if (DataLength > 0)
        std::memcpy(Frame + kHeaderSize, Payload, static_cast<std::size_t>(DataLength));
    const int32_t Total = kHeaderBytes + DataLength;
    auto WriteRest = [&](int32_t Sent) {
        return KWELSP_WritePipe(Dest, Frame + Sent, static_cast<uint32_t>(Total - Sent));
    };
    const int32_t First = WriteRest(0);
    return RetryRest(First > 0 ? First : 0, Total, kSendRetries, WriteRest);
}

// Writes the rest of a frame whose first Sent bytes are in the pipe,
// waiting in poll(2) for room whenever the pipe is full, for at most
// kRestWaitMs in all: once a frame has begun, giving up would leave the
// reader a cut frame and every frame after it out of step. Ends early when
// the pipe has no reader left or a write fails for another reason than a
// full pipe. Returns the bytes written in all.
[[nodiscard]] int32_t FinishFrame(int32_t Dest, unsigned char *HeaderBytes, unsigned char *PayloadBytes,
                                  int32_t DataLength, int32_t Sent) noexcept {
    using Clock = std::chrono::steady_clock;
    const int32_t Total = kHeaderBytes + DataLength;
    const Clock::time_point Until = Clock::now() + std::chrono::milliseconds(kRestWaitMs);
    while (Sent < Total) {
        struct iovec Rest[2];
        const int Parts = FrameRest(HeaderBytes, PayloadBytes, DataLength, Sent, Rest);
        const int32_t Rc = WriteVectorPipe(Dest, Rest, Parts);
        if (Rc > 0) {
            Sent += Rc;
            continue;
        }
        if (Rc < 0 && errno != EAGAIN && errno != EINTR)
            break;
        const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Until - Clock::now()).count();
        if (Left <= 0)
            break;
        const int32_t Ready = WaitPipe(Dest, POLLOUT, static_cast<int>(Left));
        if (Ready == 0 || (Ready < 0 && errno != EINTR))
            break;
    }
    return Sent;
}

// Sends a frame larger than PIPE_BUF straight from the caller's memory in
// writev(2)s, holding the destination's frame lock (LockPipe) from the
// first write to the last: a pipe may take such a frame in parts, and the
// lock keeps every other sender of this project from writing between them.
// Until a byte is out the send makes at most 1 + kSendRetries attempts at
// once: one that finds the lock held elsewhere, or the pipe full, writes
// nothing, so a send that gets no further ends with nothing written and
// may simply be repeated. Once a byte is out, FinishFrame writes the rest.
// Returns the bytes written.
[[nodiscard]] int32_t SendLocked(int32_t Dest, LSP_HEADER_PACKET &Header, const void *Payload,
                                 int32_t DataLength) noexcept {
    auto *HeaderBytes = reinterpret_cast<unsigned char *>(&Header);
    auto *PayloadBytes = static_cast<unsigned char *>(const_cast<void *>(Payload));
    // A descriptor this process opened itself since it last forked is its
    // alone: its flock keeps every other process out. Any other may share
    // its open file with another process, and takes the record lock too.
    const HandleUse Use(Dest);
    const bool Record = !Use.own();
    bool Locked = false;
    auto Attempt = [&](int32_t Sent) -> int32_t {
        if (!Locked) {
            const int32_t Rc = LockPipe(Dest, Record);
            // Held by another open file or process: this attempt writes
            // nothing. Any other failure (a negative handle, a file system
            // without locks) leaves the write to say what it says.
            if (Rc == -1 && (errno == EWOULDBLOCK || errno == EACCES || errno == EINTR))
                return 0;
            Locked = Rc == 0;
        }
        struct iovec Rest[2];
        const int Parts = FrameRest(HeaderBytes, PayloadBytes, DataLength, Sent, Rest);
        return WriteVectorPipe(Dest, Rest, Parts);
    };
    // The attempts until the first byte is out: the bounded retry of a
    // transfer whose goal is a single byte.
    const int32_t First = Attempt(0);
    int32_t Sent = RetryRest(First > 0 ? First : 0, 1, kSendRetries, Attempt);
    const int32_t Total = kHeaderBytes + DataLength;
    if (Sent > 0 && Sent < Total)
        Sent = FinishFrame(Dest, HeaderBytes, PayloadBytes, DataLength, Sent);
    if (Locked)
        UnlockPipe(Dest, Record);
    return Sent;
}

// The block a receive traces once a whole header is in.
void TraceReceivedHeader(const LSP_HEADER_PACKET &Header) noexcept {
    if (!TracingOn())
        return;
    TracePrint("\nHeader Received\n\tSrcHandle\t\t\t%ld\n\tDestHandle\t\t\t%ld\n",
               static_cast<long>(Header.SrcHandle), static_cast<long>(Header.DestHandle));
    TracePrint("\tLocalSequenceNumber\t\t%ld\n\tRemoteSequenceNumber\t\t%ld\n",
               static_cast<long>(Header.LocalSequenceNumber), static_cast<long>(Header.RemoteSequenceNumber));
    TracePrint("\topCode\t\t\t\t%lu\n\tReturnCode\t\t\t%ld\n\tDataLength\t\t\t%ld\n\n",
               static_cast<unsigned long>(Header.opCode), static_cast<long>(Header.ReturnCode),
               static_cast<long>(Header.DataLength));
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Handle registry
// ---------------------------------------------------------------------------

int32_t AddHandle(const char *WellKnownName, int32_t Handle) noexcept {
    if (WellKnownName == nullptr)
        return LSP_ERROR_NO_NAME;
    const std::lock_guard<std::mutex> Hold(RegistryLock);
    return AppendEntry(WellKnownName, Handle);
}

int32_t ValidateHandle(int32_t Handle) noexcept {
    const std::lock_guard<std::mutex> Hold(RegistryLock);
    return *FindLink(Handle) != nullptr ? 0 : LSP_ERROR_INVALID_HANDLE;
}

int32_t DeleteHandle(int32_t Handle) noexcept {
    const std::lock_guard<std::mutex> Hold(RegistryLock);
    PHANDLEMAPPER *Link = FindLink(Handle);
    if (*Link == nullptr)
        return LSP_ERROR_INVALID_HANDLE;
    // The name goes even if the entry is a duplicate of another one: the
    // file system has only one name, whoever else still holds it. A failed
    // removal does not keep the entry alive.
    KWELSP_DeletePipe((*Link)->WellKnownName);
    ReleaseEntry(Link);
    return 0;
}

// ---------------------------------------------------------------------------
// Transport open and close
// ---------------------------------------------------------------------------

int32_t OpenLSPTransport(const char *WellKnownName) noexcept {
    if (WellKnownName == nullptr)
        return LSP_ERROR_NO_NAME;
    // strnlen: a name is refused at 256 bytes without reading further.
    if (strnlen(WellKnownName, kMaxNameLength + 1) > kMaxNameLength)
        return LSP_ERROR_NAME_TOO_LONG;

    const int32_t Handle = KWELSP_OpenPipe(WellKnownName, kTransportOpenFlags, kTransportOpenMode);
    if (Handle < 0)
        return OpenErrorCode(errno); // read before anything can change it

    int32_t Rc;
    {
        // The entry and the count change together, so a thread that holds
        // the lock never sees one without the other.
        const std::lock_guard<std::mutex> Hold(RegistryLock);
        Rc = AppendEntry(WellKnownName, Handle);
        if (Rc == 0)
            ++NumberOfLibraryUsers;
    }
    if (Rc != 0) {
        // An unregistered transport could never be closed by name, so it is
        // taken back completely, the name included.
        KWELSP_ClosePipe(Handle);
        KWELSP_DeletePipe(WellKnownName);
        return Rc;
    }
    return Handle;
}

int32_t CloseLSPTransport(int32_t Handle) noexcept {
    const std::lock_guard<std::mutex> Hold(RegistryLock);
    // Only a registered handle is closed: a number the registry does not hold
    // may by now belong to another file of the process (a second close after
    // the descriptor was reused), and closing it would take that file away.
    PHANDLEMAPPER *Link = FindLink(Handle);
    if (*Link == nullptr)
        return LSP_ERROR_INVALID_HANDLE;

    // The name goes first, while the descriptor still holds the file open,
    // and only if it is still that file: once the descriptor is closed its
    // number, and the name, may be taken by someone else.
    DeletePipeIfOpenAt((*Link)->WellKnownName, Handle);
    ReleaseEntry(Link);
    KWELSP_ClosePipe(Handle);
    --NumberOfLibraryUsers;
    return 0;
}

// ---------------------------------------------------------------------------
// Message send
// ---------------------------------------------------------------------------

int32_t SendLSPDataRaw(PLSP_HEADER_PACKET Header, const void *SendBuffer, const char *WhoSendsIt) noexcept {
    CallMessages Messages;
    KWELSP_TRACE("We have arrived in SendLSPDataRaw()\n");
    if (Header == nullptr)
        return LSP_ERROR_BAD_DATA;
    // A payload longer than a frame holds (or of negative length) is refused
    // before anything is written, so the pipe never holds a frame the
    // receiver could not take.
    if (SendBuffer != nullptr && (Header->DataLength < 0 || Header->DataLength > kMaxPayloadBytes))
        return LSP_ERROR_BAD_DATA;

    KWELSP_TRACE("Sending opCode %d by request of %s", static_cast<int>(Header->opCode), OrNull(WhoSendsIt));
    TraceHeaderFields("SendLSPDataRaw Outgoing", *Header);

    // The whole frame is offered in one system call, so a pipe with room
    // takes it at once; after a partial write the rest is offered again at
    // once, a bounded number of times (the pipe is non-blocking).
    const int32_t DataLength = SendBuffer != nullptr ? Header->DataLength : 0;
    const int32_t AmountToSend = kHeaderBytes + DataLength;
    const int32_t Dest = Header->DestHandle;
    const int32_t AmountSent = AmountToSend <= kCopiedFrame
                                   ? SendCopied(Dest, *Header, SendBuffer, DataLength)
                                   : SendLocked(Dest, *Header, SendBuffer, DataLength);
    if (AmountSent < AmountToSend)
        return LSP_ERROR_SEND_RETRIES;

    KWELSP_TRACE(" Source Handle %d   Amount sent %d   LSN is %d   RSN is %d\n", Dest, AmountSent,
                 Header->LocalSequenceNumber, Header->RemoteSequenceNumber);
    KWELSP_TRACE("Exiting SendLSPDataRaw\n");
    return 0;
}

// ---------------------------------------------------------------------------
// Message receive
// ---------------------------------------------------------------------------

int32_t ReceiveLSPDataAsyncRaw(int32_t Handle, PLSP_HEADER_PACKET Header, void *Buffer,
                               const char *WhoWantsIt) noexcept {
    CallMessages Messages;
    if (Header == nullptr)
        return LSP_ERROR_BAD_DATA;

    // The header is read straight into the caller's record. A read writes
    // only the bytes it returns, so after a short header the record holds
    // exactly the bytes that came, at its start, and the rest as it was.
    auto *HeaderBytes = reinterpret_cast<unsigned char *>(Header);
    const int32_t First = ReadPipeInto(Handle, HeaderBytes, kHeaderSize);
    if (First == 0)
        return -1;
    if (First < 0) {
        SayHeaderError(First, errno);
        return First;
    }

    KWELSP_TRACE("ReceiveLSPDataAsyncRaw received request from %s to read for a packet.\n",
                 OrNull(WhoWantsIt));
    KWELSP_TRACE("Header packet found in ReceiveDataAsyncRaw\n");

    // Once a header has begun, the rest of it is on its way: wait for it
    // with immediate, bounded retries, then in poll.
    int32_t HeaderRead = RetryRest(First, kHeaderBytes, kReceiveRetries, [&](int32_t Got) {
        return ReadPipeInto(Handle, HeaderBytes + Got, static_cast<uint32_t>(kHeaderBytes - Got));
    });
    if (HeaderRead < kHeaderBytes)
        HeaderRead = WaitForRest(Handle, HeaderBytes, HeaderRead, kHeaderBytes);

    KWELSP_TRACE("memcpy of InternalHeader to Header complete.  Amount read is %d\n", HeaderRead);
    if (HeaderRead < kHeaderBytes) {
        Header->ReturnCode = LSP_ERROR_BAD_DATA;
        KWELSP_TRACE("Amount read was less than a header packet...AmountRead %d   Expected  %d\n", HeaderRead,
                     kHeaderBytes);
        return HeaderRead;
    }

    KWELSP_TRACE("Received Handle %d   opCode %d  Header size is %d", Handle,
                 static_cast<int>(Header->opCode), HeaderRead);
    TraceReceivedHeader(*Header);

    const int32_t DataLength = Header->DataLength;
    // A complete header without payload counts as the header's size, however
    // many pieces it came in.
    if (DataLength <= 0)
        return kHeaderBytes;
    // No sender of this library writes more, and the caller's buffer need
    // not hold it. The payload stays in the pipe.
    if (DataLength > kMaxPayloadBytes) {
        Header->ReturnCode = LSP_ERROR_BAD_DATA;
        return LSP_ERROR_BAD_DATA;
    }
    // A caller who gave no buffer cannot have the payload, but it is taken
    // off the pipe all the same, as a normal receive would take it: left
    // there, its bytes would be read as the next frame's header.
    if (Buffer == nullptr) {
        DropPayload(Handle, DataLength);
        Header->ReturnCode = LSP_ERROR_BAD_DATA;
        return LSP_ERROR_BAD_DATA;
    }

    // The payload, too, goes straight into the caller's buffer, which is
    // written only with the bytes that came.
    auto *Payload = static_cast<unsigned char *>(Buffer);
    KWELSP_TRACE("Now reading an internal DataBuffer.\n");
    PayloadRead Read(Handle, Payload, DataLength);
    const int32_t FirstData = Read.First();
    if (FirstData < 0) {
        KWELSP_TRACE("Error reading Buffer...rc=%d--%s\n", FirstData, std::strerror(errno));
        return FirstData;
    }
    if (FirstData == 0)
        return 0;

    KWELSP_TRACE("Read an internal buffer of length %d\n", DataLength);
    TraceHeaderFields("ReceiveLSPDataRaw Incoming", *Header);

    const int32_t DataRead = Read.Rest(FirstData);
    if (DataRead != DataLength)
        Header->ReturnCode = LSP_ERROR_BAD_DATA;

    KWELSP_TRACE("Header->ReturnCode is %d\n", Header->ReturnCode);
    KWELSP_TRACE("AmountRead is %d\n", DataRead);
    return DataRead;
}

} // extern "C"
