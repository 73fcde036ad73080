// kwelsptransport.cpp - transports on well-known names: the handle registry,
// open and close, message send and receive. Defines the library's exported
// variables.
//
// Everything here reaches the file system through the pipe layer; the only
// thing it keeps beyond a call is the registry list with its name copies,
// guarded by one mutex. Send and receive keep nothing and lock nothing.
#include "kwelsptransport.h"

#include <cstring>
#include <mutex>

#include "kwelspinternal.h"
#include "kwelspnp.h"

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

constexpr int32_t OpenErrorCode(int Errno) noexcept {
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
PHANDLEMAPPER *FindLink(int32_t Handle) noexcept {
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

    const int32_t Handle =
        KWELSP_OpenPipe(WellKnownName, kTransportOpenFlags, kTransportOpenMode);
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

int32_t SendLSPDataRaw(PLSP_HEADER_PACKET Header, const void *SendBuffer,
                       const char *WhoSendsIt) noexcept {
    if (Header == nullptr)
        return LSP_ERROR_BAD_DATA;
    // A payload longer than the staging buffer (or of negative length) is
    // refused before anything is written, so the pipe never holds a frame
    // the receiver could not take.
    if (SendBuffer != nullptr &&
        (Header->DataLength < 0 || Header->DataLength > kMaxPayloadBytes))
        return LSP_ERROR_BAD_DATA;

    KWELSP_TRACE("We have arrived in SendLSPDataRaw()\n");

    // Exactly the bytes copied in below are written, so it needs no zeroing.
    StagingBuffer Frame(kSendStagingSize, StagingBuffer::kUnzeroed);
    if (!Frame.ok())
        return NP_ERROR_NO_BUFFER;

    KWELSP_TRACE("Sending opCode %d by request of %s",
                 static_cast<int>(Header->opCode), OrNull(WhoSendsIt));
    KWELSP_TRACE("\nSendLSPDataRaw Outgoing SrcHandle is %d\n", Header->SrcHandle);
    KWELSP_TRACE("SendLSPDataRaw Outgoing DestHandle is %d\n", Header->DestHandle);
    KWELSP_TRACE("SendLSPDataRaw Outgoing Local SequenceNumber is %d\n",
                 Header->LocalSequenceNumber);
    KWELSP_TRACE("SendLSPDataRaw Outgoing Remote Sequence Number is %d\n",
                 Header->RemoteSequenceNumber);
    KWELSP_TRACE("SendLSPDataRaw Outgoing HIP opCode is %lu\n",
                 static_cast<unsigned long>(Header->opCode));
    KWELSP_TRACE("SendLSPDataRaw Outgoing Return Code is %d\n", Header->ReturnCode);
    KWELSP_TRACE("SendLSPDataRaw Outgoing Data Length is %d\n\n", Header->DataLength);

    // Header and payload in one buffer, so a pipe with room takes the whole
    // frame in one write and no other writer's bytes can fall between them.
    std::memcpy(Frame.get(), Header, kHeaderSize);
    int32_t AmountToSend = kHeaderBytes;
    if (SendBuffer != nullptr) {
        std::memcpy(Frame.get() + kHeaderSize, SendBuffer,
                    static_cast<std::size_t>(Header->DataLength));
        AmountToSend += Header->DataLength;
    }

    const int32_t First = KWELSP_WritePipe(Header->DestHandle, Frame.get(),
                                           static_cast<uint32_t>(AmountToSend));
    int32_t AmountSent = First > 0 ? First : 0;
    // The pipe is non-blocking: a full pipe takes part of the frame or none.
    // The rest is offered again at once, a bounded number of times.
    for (int Retry = 0; AmountSent < AmountToSend && Retry < kSendRetries; ++Retry) {
        const int32_t Rc = KWELSP_WritePipe(
            Header->DestHandle, Frame.get() + AmountSent,
            static_cast<uint32_t>(AmountToSend - AmountSent));
        if (Rc > 0)
            AmountSent += Rc;
    }
    if (AmountSent < AmountToSend)
        return LSP_ERROR_SEND_RETRIES;

    KWELSP_TRACE(" Source Handle %d   Amount sent %d   LSN is %d   RSN is %d\n",
                 Header->DestHandle, AmountSent, Header->LocalSequenceNumber,
                 Header->RemoteSequenceNumber);
    KWELSP_TRACE("Exiting SendLSPDataRaw\n");
    return 0;
}

// ---------------------------------------------------------------------------
// Message receive
// ---------------------------------------------------------------------------

int32_t ReceiveLSPDataAsyncRaw(int32_t Handle, PLSP_HEADER_PACKET Header,
                               void *Buffer, const char *WhoWantsIt) noexcept {
    if (Header == nullptr)
        return LSP_ERROR_BAD_DATA;

    // Only the bytes the reads returned are copied out of these, so they
    // need no zeroing.
    StagingBuffer HeaderIn(kHeaderSize, StagingBuffer::kUnzeroed);
    StagingBuffer PayloadIn(kPayloadStagingSize, StagingBuffer::kUnzeroed);
    if (!HeaderIn.ok() || !PayloadIn.ok())
        return NP_ERROR_NO_BUFFER;

    const int32_t First = KWELSP_ReadPipe(Handle, HeaderIn.get(), kHeaderSize);
    if (First == 0)
        return -1;
    if (First < 0) {
        Say("Error reading header...rc=%d--%s\n", First, std::strerror(errno));
        return First;
    }

    KWELSP_TRACE("ReceiveLSPDataAsyncRaw received request from %s to read for a packet.\n",
                 OrNull(WhoWantsIt));
    KWELSP_TRACE("Header packet found in ReceiveDataAsyncRaw\n");

    // Once a header has begun, the rest of it is on its way: wait for it
    // with immediate, bounded retries.
    int32_t HeaderRead = First;
    for (int Retry = 0; HeaderRead < kHeaderBytes && Retry < kReceiveRetries; ++Retry) {
        const int32_t Rc = KWELSP_ReadPipe(Handle, HeaderIn.get() + HeaderRead,
                                           static_cast<uint32_t>(kHeaderBytes - HeaderRead));
        if (Rc > 0)
            HeaderRead += Rc;
    }

    std::memcpy(Header, HeaderIn.get(), static_cast<std::size_t>(HeaderRead));
    KWELSP_TRACE("memcpy of InternalHeader to Header complete.  Amount read is %d\n",
                 HeaderRead);
    if (HeaderRead < kHeaderBytes) {
        Header->ReturnCode = LSP_ERROR_BAD_DATA;
        KWELSP_TRACE("Amount read was less than a header packet...AmountRead %d   Expected  %d\n",
                     HeaderRead, kHeaderBytes);
        return HeaderRead;
    }

    KWELSP_TRACE("Received Handle %d   opCode %d  Header size is %d", Handle,
                 static_cast<int>(Header->opCode), HeaderRead);
    KWELSP_TRACE("\nHeader Received\n\tSrcHandle\t\t\t%ld\n\tDestHandle\t\t\t%ld\n",
                 static_cast<long>(Header->SrcHandle),
                 static_cast<long>(Header->DestHandle));
    KWELSP_TRACE("\tLocalSequenceNumber\t\t%ld\n\tRemoteSequenceNumber\t\t%ld\n",
                 static_cast<long>(Header->LocalSequenceNumber),
                 static_cast<long>(Header->RemoteSequenceNumber));
    KWELSP_TRACE("\topCode\t\t\t\t%lu\n\tReturnCode\t\t\t%ld\n\tDataLength\t\t\t%ld\n\n",
                 static_cast<unsigned long>(Header->opCode),
                 static_cast<long>(Header->ReturnCode),
                 static_cast<long>(Header->DataLength));

    const int32_t DataLength = Header->DataLength;
    // A complete header without payload counts as the header's size, however
    // many pieces it came in.
    if (DataLength <= 0)
        return kHeaderBytes;
    // No sender of this library writes more; reading it would overrun the
    // staging buffer and the caller's. Nor can a payload go to a caller who
    // gave no buffer. Either way the payload stays in the pipe.
    if (DataLength > kMaxPayloadBytes || Buffer == nullptr) {
        Header->ReturnCode = LSP_ERROR_BAD_DATA;
        return LSP_ERROR_BAD_DATA;
    }

    KWELSP_TRACE("Now reading an internal DataBuffer.\n");
    const int32_t FirstData = KWELSP_ReadPipe(Handle, PayloadIn.get(),
                                              static_cast<uint32_t>(DataLength));
    if (FirstData < 0) {
        KWELSP_TRACE("Error reading Buffer...rc=%d--%s\n", FirstData,
                     std::strerror(errno));
        return FirstData;
    }
    if (FirstData == 0)
        return 0;

    KWELSP_TRACE("Read an internal buffer of length %d\n", DataLength);
    KWELSP_TRACE("\nReceiveLSPDataRaw Incoming SrcHandle is %d\n", Header->SrcHandle);
    KWELSP_TRACE("ReceiveLSPDataRaw Incoming DestHandle is %d\n", Header->DestHandle);
    KWELSP_TRACE("ReceiveLSPDataRaw Incoming Local SequenceNumber is %d\n",
                 Header->LocalSequenceNumber);
    KWELSP_TRACE("ReceiveLSPDataRaw Incoming Remote Sequence Number is %d\n",
                 Header->RemoteSequenceNumber);
    KWELSP_TRACE("ReceiveLSPDataRaw Incoming HIP opCode is %lu\n",
                 static_cast<unsigned long>(Header->opCode));
    KWELSP_TRACE("ReceiveLSPDataRaw Incoming Return Code is %d\n", Header->ReturnCode);
    KWELSP_TRACE("ReceiveLSPDataRaw Incoming Data Length is %d\n\n", Header->DataLength);

    int32_t DataRead = FirstData;
    for (int Retry = 0; DataRead != DataLength && Retry < kReceiveRetries; ++Retry) {
        const int32_t Rc = KWELSP_ReadPipe(Handle, PayloadIn.get() + DataRead,
                                           static_cast<uint32_t>(DataLength - DataRead));
        if (Rc > 0)
            DataRead += Rc;
    }

    std::memcpy(Buffer, PayloadIn.get(), static_cast<std::size_t>(DataRead));
    if (DataRead != DataLength)
        Header->ReturnCode = LSP_ERROR_BAD_DATA;

    KWELSP_TRACE("Header->ReturnCode is %d\n", Header->ReturnCode);
    KWELSP_TRACE("AmountRead is %d\n", DataRead);
    return DataRead;
}

} // extern "C"
