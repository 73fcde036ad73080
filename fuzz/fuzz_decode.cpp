// fuzz_decode.cpp - DeTokenize and DeTokenizeWithOffset over hostile field
// bytes. The input chooses a format of up to 16 directives and the bytes to
// decode. The decoders trust the format, so the harness gives them what a
// careful receiver would: the field bytes followed by enough zero bytes for
// every directive to end inside the buffer, and destinations of exactly the
// size each directive needs. Any byte read or written past those is an
// AddressSanitizer report; any result or value other than the one the field
// bytes spell out under the codec's documented rules is an abort.
//
// Input: [count][selector x count][offset lo][offset hi][field bytes...]
//   count     low 5 bits: directives (mod 17); bit 7: end the format with a
//             lone '%'
//   selector  low 3 bits: 0..5 = B C X L U S, 6 = a skipped directive
//             character, 7 = a character other than '%' where a directive
//             must start
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "kwelsptransport.h"

using kwelsp_fuzz::Check;
using kwelsp_fuzz::HeapBytes;

namespace {

constexpr std::size_t kMaxDirectives = 16;
// Longer than the longest text field a decoder takes (16383 characters), so
// the refusal of a longer one is reached too.
constexpr std::size_t kMaxFieldBytes = LSP_MAX_PAYLOAD + 4096;
constexpr std::size_t kMaxTextLength = LSP_MAX_PAYLOAD - 1;
// After the field bytes, each directive moves at most two bytes further.
constexpr std::size_t kZeroPadding = 2 * kMaxDirectives + 1;

enum class Kind { B, C, X, L, U, S, Skipped, Invalid };

struct Directive {
    Kind What;
    char Letter; // the character written into the format
};

Directive Choose(uint8_t Selector) {
    static const char kSkipped[] = {'D', '%', '9', 'z'};
    static const char kInvalid[] = {' ', 'L', 'S', '\t'};
    switch (Selector & 7) {
    case 0:
        return {Kind::B, 'B'};
    case 1:
        return {Kind::C, 'C'};
    case 2:
        return {Kind::X, 'X'};
    case 3:
        return {Kind::L, 'L'};
    case 4:
        return {Kind::U, 'U'};
    case 5:
        return {Kind::S, 'S'};
    case 6:
        return {Kind::Skipped, kSkipped[(Selector >> 3) & 3]};
    default:
        return {Kind::Invalid, kInvalid[(Selector >> 3) & 3]};
    }
}

// What one destination should hold after the call.
struct Expected {
    Kind What;
    std::size_t Offset; // where the field starts in the buffer
    std::size_t Length; // text length for L, U and S
};

// The field layout the format spells out from Start on: one entry per
// destination, and the offset the decoder must return, or -105 when the walk
// meets an invalid character, a text field too long to take, or a '%' that
// ends the format.
struct Walk {
    std::vector<Expected> Fields;
    long Result;
};

Walk WalkFormat(const std::vector<Directive> &Format, bool LoneTail, const char *Buf, std::size_t Start) {
    Walk W{{}, 0};
    std::size_t Off = Start;
    for (const Directive &D : Format) {
        switch (D.What) {
        case Kind::Invalid:
            W.Result = LSP_ERROR_BAD_DATA;
            return W;
        case Kind::Skipped:
            break;
        case Kind::B:
        case Kind::C:
        case Kind::X:
            W.Fields.push_back({D.What, Off, 1});
            Off += 2;
            break;
        default: {
            const std::size_t Len = std::strlen(Buf + Off);
            if (Len > kMaxTextLength) {
                W.Result = LSP_ERROR_BAD_DATA;
                return W;
            }
            W.Fields.push_back({D.What, Off, Len});
            Off += Len + 1;
        }
        }
    }
    W.Result = LoneTail ? LSP_ERROR_BAD_DATA : static_cast<long>(Off);
    return W;
}

std::size_t DestinationSize(const Expected &E) {
    switch (E.What) {
    case Kind::L:
    case Kind::U:
        return sizeof(int32_t);
    case Kind::S:
        return E.Length + 1;
    default:
        return 1;
    }
}

// All object pointers share one representation on the targets, so the
// decoder's va_arg of a typed pointer reads these void pointers as sent.
int32_t Decode(bool WithOffset, const char *Buf, const char *Format, int32_t Offset,
               void *const (&P)[kMaxDirectives]) {
    if (WithOffset)
        return DeTokenizeWithOffset(Buf, Format, Offset, P[0], P[1], P[2], P[3], P[4], P[5], P[6], P[7], P[8],
                                    P[9], P[10], P[11], P[12], P[13], P[14], P[15]);
    return DeTokenize(Buf, Format, P[0], P[1], P[2], P[3], P[4], P[5], P[6], P[7], P[8], P[9], P[10], P[11],
                      P[12], P[13], P[14], P[15]);
}

void CheckValue(const Expected &E, const unsigned char *Dest, const char *Buf) {
    const char *Field = Buf + E.Offset;
    switch (E.What) {
    case Kind::B:
    case Kind::C:
    case Kind::X:
        Check(Dest[0] == static_cast<unsigned char>(Field[0]), "one-byte field", Dest[0],
              static_cast<unsigned char>(Field[0]));
        break;
    case Kind::S:
        Check(std::memcmp(Dest, Field, E.Length + 1) == 0, "text field",
              static_cast<long>(std::strlen(reinterpret_cast<const char *>(Dest))),
              static_cast<long>(E.Length));
        break;
    case Kind::L: {
        // Read whole: white space, a sign, the digit run; a value outside
        // int32_t saturates, and a text that holds no number decodes as 0.
        long long Whole = std::strtoll(Field, nullptr, 10);
        const int32_t Want = Whole > INT32_MAX   ? INT32_MAX
                             : Whole < INT32_MIN ? INT32_MIN
                                                 : static_cast<int32_t>(Whole);
        int32_t Got;
        std::memcpy(&Got, Dest, sizeof Got);
        Check(Got == Want, "%L field", Got, Want);
        break;
    }
    case Kind::U: {
        // Read as "%8x" reads it; no number decodes as 0.
        unsigned Want = 0;
        std::sscanf(Field, "%8x", &Want);
        uint32_t Got;
        std::memcpy(&Got, Dest, sizeof Got);
        Check(Got == Want, "%U field", static_cast<long>(Got), static_cast<long>(Want));
        break;
    }
    default:
        break;
    }
}

void RunOnce(bool WithOffset, const std::vector<Directive> &Format, bool LoneTail,
             const HeapBytes &FormatText, const HeapBytes &Buf, std::size_t Start) {
    const Walk W = WalkFormat(Format, LoneTail, Buf.chars(), Start);

    std::vector<HeapBytes> Dest;
    Dest.reserve(W.Fields.size());
    void *P[kMaxDirectives] = {};
    for (std::size_t I = 0; I < W.Fields.size(); ++I) {
        Dest.emplace_back(DestinationSize(W.Fields[I]));
        P[I] = Dest.back().Data.get();
    }
    // Destinations past the last one the format names stay null: a decoder
    // that takes one pointer too many dereferences null.

    const int32_t Got = Decode(WithOffset, Buf.chars(), FormatText.chars(), static_cast<int32_t>(Start), P);
    Check(Got == W.Result, WithOffset ? "DeTokenizeWithOffset result" : "DeTokenize result", Got, W.Result);
    for (std::size_t I = 0; I < W.Fields.size(); ++I)
        CheckValue(W.Fields[I], Dest[I].Data.get(), Buf.chars());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kwelsp_fuzz::SilenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, std::size_t Size) {
    if (Size < 3)
        return 0;
    const std::size_t Count = (Data[0] & 0x1f) % (kMaxDirectives + 1);
    const bool LoneTail = (Data[0] & 0x80) != 0;
    if (Size < 1 + Count + 2)
        return 0;

    std::vector<Directive> Format;
    std::string Text;
    for (std::size_t I = 0; I < Count; ++I) {
        const Directive D = Choose(Data[1 + I]);
        Format.push_back(D);
        if (D.What != Kind::Invalid)
            Text += '%';
        Text += D.Letter;
    }
    if (LoneTail)
        Text += '%';
    const HeapBytes FormatText(Text.size() + 1, Text.c_str());

    const uint8_t *Fields = Data + 1 + Count + 2;
    std::size_t FieldBytes = Size - (1 + Count + 2);
    if (FieldBytes > kMaxFieldBytes)
        FieldBytes = kMaxFieldBytes;
    HeapBytes Buf(FieldBytes + kZeroPadding);
    std::memcpy(Buf.Data.get(), Fields, FieldBytes);

    const std::size_t OffsetSelector = Data[1 + Count] | (static_cast<std::size_t>(Data[2 + Count]) << 8);
    const std::size_t Start = OffsetSelector % (FieldBytes + 1);

    RunOnce(false, Format, LoneTail, FormatText, Buf, 0);
    RunOnce(true, Format, LoneTail, FormatText, Buf, Start);
    return 0;
}
