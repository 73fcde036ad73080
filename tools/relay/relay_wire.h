// relay_wire.h - the messages two relays exchange over ZeroMQ: their layout,
// how they are built, and how one from the peer is checked before anything
// in it is believed.
//
// Every message is multipart. Its first part (the control part) opens with
// the protocol version and the message type; integers are little-endian on
// the wire whatever the host, names are 1..255 bytes without a zero byte.
// This is version 2; a relay refuses every message of another version.
//
//   HELLO   control: ver, type, 6 zero bytes, relay id (8), name count (2)
//           then one part: the names this relay delivers (at most
//           kMaxNames, each once), each as its length (1) and its bytes,
//           back to back, at most kMaxHelloNamesBytes; empty when there
//           are none
//   FRAMES  control: ver, type, name length (2), frame count (4),
//                    stream id (8), first sequence (8), oldest unacked (8),
//                    max age (4), then the destination name, then one age
//                    (4) per frame
//           then one part: the frames, 32-byte header + DataLength payload
//           each, back to back, exactly as they were read from the FIFO
//   ACK     control: ver, type, 6 zero bytes, stream id (8), next (8):
//           every frame of the stream below `next` has been written (or
//           dropped as too old)
//   RESEND  as ACK: send the stream again from `next`
//   REFUSE  control: ver, type, reason, 1 zero byte; then at most one part,
//           the name concerned
//
// Ages are milliseconds and never compare the two machines' clocks: a
// frame's age is how long ago the sending relay read it from its stand-in,
// taken when the batch is put on the wire (at most 0xffffffff), and max age
// is the sender's --max-age (0: none). The receiving relay drops a frame
// that has waited there for max age less its age before it could be
// written. Time on the way (ZeroMQ's queues and TCP) is not counted.
#ifndef KWELSP_RELAY_WIRE_H
#define KWELSP_RELAY_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kwelsp.h"

namespace kwelsp_relay {

constexpr uint8_t kWireVersion = 2;

// The relay's byte order, on the wire and in its journal: every number
// little-endian, Bytes wide, whatever the host.
inline void PutLe(std::string &Out, uint64_t V, int Bytes) {
    for (int I = 0; I < Bytes; ++I)
        Out.push_back(static_cast<char>((V >> (8 * I)) & 0xff));
}

// The Bytes-wide little-endian number at At of In; the caller has checked
// that In holds it.
inline uint64_t GetLe(const std::string &In, std::size_t At, int Bytes) {
    uint64_t V = 0;
    for (int I = 0; I < Bytes; ++I)
        V |= static_cast<uint64_t>(static_cast<uint8_t>(In[At + I])) << (8 * I);
    return V;
}

enum class MsgType : uint8_t { Hello = 1, Frames = 2, Ack = 3, Resend = 4, Refuse = 5 };

enum class RefuseReason : uint8_t {
    UnknownPeer = 1,  // frames before a HELLO, or from a refused relay
    NotDelivered = 2, // the destination is not in the receiver's --deliver list
    NameTaken = 3,    // another connected relay already delivers the name
    NotBound = 4,     // the relay's key is not bound to the name in the allow file
};

// Limits a peer's message must keep. What they bound, and what they
// cannot:
// - one part: ZeroMQ closes a connection whose part exceeds kMaxPartBytes
//   (ZMQ_MAXMSGSIZE) while reading it, so no part larger is ever held;
// - one message: ZeroMQ hands a multipart message over only once its last
//   part has come, holding all of it until then, and offers no limit on
//   the parts or bytes of a whole message. The relay checks a message
//   against kMaxParts and kMaxMessageBytes when it is handed over, keeps
//   none of one beyond them and closes that connection; the peers layer
//   closes a connection that hands over nothing whole for a while. What a
//   message may take before that is bounded by time, not by these.
constexpr std::size_t kMaxNames = 4096;
constexpr std::size_t kMaxNameLength = LSP_MAX_NAME_LENGTH;
static_assert(kMaxNameLength <= 255, "a HELLO gives each name's length in one byte");
constexpr uint32_t kMaxBatchFrames = 64;
constexpr std::size_t kMaxBatchBytes = 256 * 1024;
// The most frames a sender holds unacknowledged in one stream: a batch
// whose first frame is this far past the oldest one held is malformed.
constexpr uint64_t kMaxWindow = uint64_t{1} << 20;
// The largest --max-age a FRAMES message carries (ms in 4 bytes), so an age
// saturated at this value is never taken for a younger frame's.
constexpr uint32_t kMaxAgeMs = UINT32_MAX;
// A HELLO's names part at its largest: no larger than a batch's frames, so
// that taking 4096 names leaves every bound on a peer's messages (and what
// ZeroMQ may hold of them) where a batch puts it. 4096 names of up to 63
// bytes always fit; the relay refuses at start a --deliver list that does
// not.
constexpr std::size_t kMaxHelloNamesBytes = kMaxBatchBytes;
// The largest part of any message: a batch's frames (a batch of one frame
// is at most LSP_MAX_FRAME, within it) or a HELLO's names, as large.
// ZeroMQ checks the size of a part as it comes off the wire, where CURVE
// has wrapped it in a MESSAGE command (a nonce, a box, a flags byte: 41
// bytes more), so the limit leaves room for that envelope: a full batch or
// HELLO must not close a connection.
constexpr std::size_t kPartEnvelope = 4096;
constexpr int64_t kMaxPartBytes = static_cast<int64_t>(kMaxBatchBytes + kPartEnvelope);
static_assert(kMaxHelloNamesBytes <= kMaxBatchBytes, "the part limit holds a full HELLO");
// The most parts a message has: a control part and one more (a HELLO's
// names, a batch's frames, a refused name).
constexpr std::size_t kMaxParts = 2;

constexpr std::size_t kHelloControl = 2 + 6 + 8 + 2;
constexpr std::size_t kFramesControl = 2 + 2 + 4 + 8 + 8 + 8 + 4; // before the name and the ages
constexpr std::size_t kFrameAgeBytes = 4;
constexpr std::size_t kAckControl = 2 + 6 + 8 + 8;
constexpr std::size_t kRefuseControl = 4;
// The most of one message the relay keeps: the larger of a full HELLO and a
// full batch with its control part; anything larger is refused unread.
constexpr std::size_t kMaxHelloBytes = kHelloControl + kMaxHelloNamesBytes;
constexpr std::size_t kMaxFramesBytes =
    kFramesControl + kMaxNameLength + kMaxBatchFrames * kFrameAgeBytes + kMaxBatchBytes;
constexpr std::size_t kMaxMessageBytes = kMaxHelloBytes > kMaxFramesBytes ? kMaxHelloBytes : kMaxFramesBytes;

// Builders of the control part, and of a HELLO's names part. AgesMs: the
// frames' ages in order (one per frame; a test may give fewer, written as 0).
std::string HelloControl(uint64_t RelayId, std::size_t NameCount);
std::string HelloNames(const std::vector<std::string> &Names);
std::string FramesControl(const std::string &Name, uint32_t Count, uint64_t Stream, uint64_t First,
                          uint64_t Oldest, uint32_t MaxAgeMs = 0,
                          const std::vector<uint32_t> &AgesMs = std::vector<uint32_t>());
std::string AckControl(MsgType Type, uint64_t Stream, uint64_t Next);
std::string RefuseControl(RefuseReason Reason);

// One received message, its parts as byte strings.
using Parts = std::vector<std::string>;

struct Hello {
    uint64_t RelayId = 0;
    std::vector<std::string> Names;
};
struct Frames {
    std::string Name;
    uint32_t Count = 0;
    uint64_t Stream = 0;
    uint64_t First = 0;
    uint64_t Oldest = 0;
    uint32_t MaxAgeMs = 0;        // the sender's --max-age (0: none)
    std::vector<uint32_t> AgesMs; // each frame's age when sent
    // Offsets of each frame in the frames part, and that part.
    std::vector<std::size_t> Offsets;
    const std::string *Data = nullptr;
};
struct Ack {
    uint64_t Stream = 0;
    uint64_t Next = 0;
};
struct Refuse {
    RefuseReason Reason = RefuseReason::UnknownPeer;
    std::string Name;
};

// The parsers check every field and return false with Why set (a short
// phrase for the log) when the message is not what the peer may send.
// ParseHello gives the names sorted.
bool ParseType(const Parts &M, MsgType &Type, std::string &Why);
bool ParseHello(const Parts &M, Hello &Out, std::string &Why);
bool ParseFrames(const Parts &M, Frames &Out, std::string &Why);
bool ParseAck(const Parts &M, Ack &Out, std::string &Why);
bool ParseRefuse(const Parts &M, Refuse &Out, std::string &Why);

// The protocol version a message says it is of (its first byte); -1 when
// it has no control part.
int VersionOf(const Parts &M);

// A name a relay may deliver or forward to: 1..255 bytes, no zero byte.
bool ValidName(const std::string &Name);

} // namespace kwelsp_relay

#endif // KWELSP_RELAY_WIRE_H
