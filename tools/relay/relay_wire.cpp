// relay_wire.cpp - building and checking the messages between relays.
#include "relay_wire.h"

#include <algorithm>
#include <cstring>

#include "kwelsp/frame.hpp"

namespace kwelsp_relay {

namespace {

// Builds the control parts that relays exchange and checks the messages received. A control opens
// with a version byte and a type byte, written by Start; the builders append fields at fixed
// offsets and the parsers read them back from the same offsets, so both sides must change
// together. ParseType has to accept a message first, because the parsers for single types use M[0]
// without asking whether it exists. A parser stops at the first failed check with Why set, and Out
// may then be partly filled.
std::string Start(MsgType Type) {
    std::string Out;
    Out.push_back(static_cast<char>(kWireVersion));
    Out.push_back(static_cast<char>(Type));
    return Out;
}

// Covers From up to but not including To, with no bounds check: callers compare the control's size
// first, and their || stops a short one from getting here.
bool ZeroBytes(const std::string &In, std::size_t From, std::size_t To) {
    for (std::size_t I = From; I < To; ++I)
        if (In[I] != 0)
            return false;
    return true;
}

} // namespace

bool ValidName(const std::string &Name) {
    return !Name.empty() && Name.size() <= kMaxNameLength && Name.find('\0') == std::string::npos;
}

std::string HelloControl(uint64_t RelayId, std::size_t NameCount) {
    std::string Out = Start(MsgType::Hello);
    // Six zero bytes fill offsets 2 to 7, so the id starts at 8; ParseHello refuses anything else
    // there.
    PutLe(Out, 0, 6);
    PutLe(Out, RelayId, 8);
    PutLe(Out, NameCount, 2);
    return Out;
}

std::string HelloNames(const std::vector<std::string> &Names) {
    std::string Out;
    for (const std::string &N : Names) {
        // The length has a single byte, so a name of 256 bytes would go out with length 0 and its
        // text would be read as further names.
        Out.push_back(static_cast<char>(N.size()));
        Out += N;
    }
    return Out;
}

std::string FramesControl(const std::string &Name, uint32_t Count, uint64_t Stream, uint64_t First,
                          uint64_t Oldest, uint32_t MaxAgeMs, const std::vector<uint32_t> &AgesMs) {
    // The fixed fields take 36 bytes, then come the name and four bytes of age per frame: a name
    // of 5 bytes with 3 frames makes 36 + 5 + 12 = 53.
    std::string Out = Start(MsgType::Frames);
    PutLe(Out, Name.size(), 2);
    PutLe(Out, Count, 4);
    PutLe(Out, Stream, 8);
    PutLe(Out, First, 8);
    PutLe(Out, Oldest, 8);
    PutLe(Out, MaxAgeMs, 4);
    Out += Name;
    // Count decides how many ages are written, since ParseFrames derives the expected size from
    // it; a missing age goes out as 0 and surplus ones are left out.
    for (uint32_t I = 0; I < Count; ++I)
        PutLe(Out, I < AgesMs.size() ? AgesMs[I] : 0, 4);
    return Out;
}

std::string AckControl(MsgType Type, uint64_t Stream, uint64_t Next) {
    std::string Out = Start(Type);
    PutLe(Out, 0, 6);
    PutLe(Out, Stream, 8);
    PutLe(Out, Next, 8);
    return Out;
}

std::string RefuseControl(RefuseReason Reason) {
    std::string Out = Start(MsgType::Refuse);
    Out.push_back(static_cast<char>(Reason));
    // The zero byte brings the control to four bytes, and ParseRefuse insists on it.
    Out.push_back(0);
    return Out;
}

int VersionOf(const Parts &M) {
    // The cast keeps a version byte of 128 or more from turning negative where char is signed, so
    // -1 can only mean that there is no byte.
    return M.empty() || M[0].empty() ? -1 : static_cast<uint8_t>(M[0][0]);
}

bool ParseType(const Parts &M, MsgType &Type, std::string &Why) {
    if (M.empty() || M[0].size() < 2) {
        Why = "no control part";
        return false;
    }
    if (static_cast<uint8_t>(M[0][0]) != kWireVersion) {
        Why = "protocol version " + std::to_string(static_cast<uint8_t>(M[0][0])) + " (this relay speaks " +
              std::to_string(kWireVersion) + ")";
        return false;
    }
    const uint8_t T = static_cast<uint8_t>(M[0][1]);
    // Relies on the types being numbered without holes from Hello to Refuse; one added after
    // Refuse is turned away here until the bound moves.
    if (T < static_cast<uint8_t>(MsgType::Hello) || T > static_cast<uint8_t>(MsgType::Refuse)) {
        Why = "unknown message type " + std::to_string(T);
        return false;
    }
    Type = static_cast<MsgType>(T);
    return true;
}

bool ParseHello(const Parts &M, Hello &Out, std::string &Why) {
    const std::string &C = M[0];
    if (M.size() != 2 || C.size() != kHelloControl || !ZeroBytes(C, 2, 8)) {
        Why = "malformed HELLO";
        return false;
    }
    Out.RelayId = GetLe(C, 8, 8);
    const std::size_t Count = GetLe(C, 16, 2);
    const std::string &P = M[1];
    if (Count > kMaxNames) {
        Why = "HELLO announcing " + std::to_string(Count) + " names (at most " + std::to_string(kMaxNames) +
              ")";
        return false;
    }
    if (P.size() > kMaxHelloNamesBytes) {
        Why = "HELLO names part of " + std::to_string(P.size()) + " bytes";
        return false;
    }
    Out.Names.clear();
    Out.Names.reserve(Count);
    // Each length is checked against what is left before the name is
    // taken, so a length that runs past the part is refused, not read.
    std::size_t At = 0;
    for (std::size_t I = 0; I < Count; ++I) {
        if (At >= P.size()) {
            Why = "HELLO with fewer names than its count";
            return false;
        }
        const std::size_t Length = static_cast<uint8_t>(P[At++]);
        // At is at most P.size() here, so the subtraction cannot wrap. With 5 bytes left, a length
        // of 5 passes and 6 is refused.
        if (Length > P.size() - At) {
            Why = "HELLO with a name running past its part";
            return false;
        }
        Out.Names.push_back(P.substr(At, Length));
        At += Length;
        if (!ValidName(Out.Names.back())) {
            Why = "HELLO with an invalid name";
            return false;
        }
    }
    if (At != P.size()) {
        Why = "HELLO with bytes after its last name";
        return false;
    }
    // Sorting puts equal names side by side, which adjacent_find needs; the caller therefore gets
    // the names sorted, not in the order sent.
    std::sort(Out.Names.begin(), Out.Names.end());
    if (std::adjacent_find(Out.Names.begin(), Out.Names.end()) != Out.Names.end()) {
        Why = "HELLO naming a name twice";
        return false;
    }
    return true;
}

bool ParseFrames(const Parts &M, Frames &Out, std::string &Why) {
    const std::string &C = M[0];
    // Only a minimum size can be asked for yet, enough for the reads at fixed offsets; the exact
    // size follows once name length and count are known.
    if (C.size() < kFramesControl || M.size() != 2) {
        Why = "malformed FRAMES";
        return false;
    }
    const std::size_t NameLength = GetLe(C, 2, 2);
    Out.Count = static_cast<uint32_t>(GetLe(C, 4, 4));
    Out.Stream = GetLe(C, 8, 8);
    Out.First = GetLe(C, 16, 8);
    Out.Oldest = GetLe(C, 24, 8);
    Out.MaxAgeMs = static_cast<uint32_t>(GetLe(C, 32, 4));
    // The count bounds the ages' bytes before any size is computed from it.
    if (Out.Count == 0 || Out.Count > kMaxBatchFrames) {
        Why = "FRAMES with " + std::to_string(Out.Count) + " frames (1 to " +
              std::to_string(kMaxBatchFrames) + ")";
        return false;
    }
    if (C.size() != kFramesControl + NameLength + Out.Count * kFrameAgeBytes) {
        Why = "FRAMES with a wrong name length or age count";
        return false;
    }
    Out.Name = C.substr(kFramesControl, NameLength);
    Out.AgesMs.clear();
    for (uint32_t I = 0; I < Out.Count; ++I)
        Out.AgesMs.push_back(
            static_cast<uint32_t>(GetLe(C, kFramesControl + NameLength + I * kFrameAgeBytes, 4)));
    if (!ValidName(Out.Name)) {
        Why = "FRAMES with an invalid name";
        return false;
    }
    // Sequences start at 1; a batch lies at or after the oldest unacked
    // frame and within one window of it.
    if (Out.Oldest == 0 || Out.First < Out.Oldest || Out.First - Out.Oldest >= kMaxWindow ||
        Out.First > UINT64_MAX - kMaxBatchFrames) {
        // First - Oldest cannot wrap, as a First below Oldest is caught before it, and the last
        // test keeps First + Count within 64 bits.
        Why = "FRAMES with impossible sequence numbers";
        return false;
    }
    const std::string &D = M[1];
    if (D.size() > kMaxBatchBytes) {
        Why = "FRAMES batch too large";
        return false;
    }
    Out.Offsets.clear();
    std::size_t At = 0;
    for (uint32_t I = 0; I < Out.Count; ++I) {
        if (D.size() - At < LSP_HEADER_SIZE) {
            Why = "FRAMES with a cut header";
            return false;
        }
        const std::size_t Size =
            kwelsp::frame::size_of(reinterpret_cast<const unsigned char *>(D.data() + At));
        if (Size == 0) {
            Why = "FRAMES with a header announcing more than 16384 bytes";
            return false;
        }
        // Size includes the header, so it is compared with what is left from the header's start.
        if (D.size() - At < Size) {
            Why = "FRAMES with a cut payload";
            return false;
        }
        Out.Offsets.push_back(At);
        At += Size;
    }
    if (At != D.size()) {
        Why = "FRAMES with bytes after the last frame";
        return false;
    }
    // Points into M rather than copying, so M must outlive Out and stay unchanged while Data and
    // Offsets are in use.
    Out.Data = &D;
    return true;
}

bool ParseAck(const Parts &M, Ack &Out, std::string &Why) {
    const std::string &C = M[0];
    // ACK and RESEND share this layout and Out does not say which came: the caller must go by the
    // type from ParseType.
    if (M.size() != 1 || C.size() != kAckControl || !ZeroBytes(C, 2, 8)) {
        Why = "malformed ACK or RESEND";
        return false;
    }
    Out.Stream = GetLe(C, 8, 8);
    Out.Next = GetLe(C, 16, 8);
    return true;
}

bool ParseRefuse(const Parts &M, Refuse &Out, std::string &Why) {
    const std::string &C = M[0];
    if (M.size() > 2 || C.size() != kRefuseControl || C[3] != 0) {
        Why = "malformed REFUSE";
        return false;
    }
    const uint8_t R = static_cast<uint8_t>(C[2]);
    if (R < static_cast<uint8_t>(RefuseReason::UnknownPeer) ||
        R > static_cast<uint8_t>(RefuseReason::NotBound)) {
        Why = "REFUSE with an unknown reason";
        return false;
    }
    Out.Reason = static_cast<RefuseReason>(R);
    // Cleared so that a reused Out keeps no earlier name; empty then means that none was sent,
    // since ValidName rejects an empty one.
    Out.Name.clear();
    if (M.size() == 2) {
        if (!ValidName(M[1])) {
            Why = "REFUSE with an invalid name";
            return false;
        }
        Out.Name = M[1];
    }
    return true;
}

} // namespace kwelsp_relay
