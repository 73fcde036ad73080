// kwelsptokenizer.cpp - the field codec: writes typed values as a run of
// zero-terminated fields under a format of %-directives, and reads them back.
// It touches no pipe and takes no heap memory; numbers are formatted and
// parsed by hand, byte for byte as "%8d" and "%8x" would do it, because the
// codec sits on every message's path.
#include "kwelsptransport.h"

#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kwelspinternal.h"

namespace {

// The field width of "%8d" and "%8x": shorter texts are padded with spaces
// on the left, longer ones are written whole.
constexpr std::size_t kNumberWidth = 8;

// Longest text field a decoder accepts, plus its zero byte. No well-formed
// payload holds a longer one, and stopping there keeps a field without its
// zero byte from sending the decoder on through memory.
constexpr std::size_t kTextWindow = kwelsp::kMaxPayload; // 16384

constexpr char kSpaces[kNumberWidth + 1] = "        ";

// Results are signed 32-bit; a run of fields that long cannot be reported.
int32_t ToResult(std::size_t Offset) noexcept {
    return Offset <= static_cast<std::size_t>(INT32_MAX) ? static_cast<int32_t>(Offset) : LSP_ERROR_BAD_DATA;
}

// ---------------------------------------------------------------------------
// Number texts
// ---------------------------------------------------------------------------

// Writes V as "%8d" writes it, then a zero byte; returns the bytes written.
std::size_t PutDecimal(char *Out, int32_t V) noexcept {
    // Digit pairs "00" to "99": half as many divisions as one digit a time.
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    const bool Negative = V < 0;
    // Unsigned arithmetic: the magnitude of INT32_MIN does not fit an int32_t.
    uint32_t Magnitude = Negative ? 0u - static_cast<uint32_t>(V) : static_cast<uint32_t>(V);
    // Built right-aligned behind space padding: sign and 10 digits at most.
    char Text[12];
    char *End = Text + sizeof Text - 1;
    *End = '\0';
    std::memcpy(End - kNumberWidth, kSpaces, kNumberWidth);
    char *P = End;
    while (Magnitude >= 100) {
        const uint32_t Pair = Magnitude % 100 * 2;
        Magnitude /= 100;
        P -= 2;
        std::memcpy(P, kPairs + Pair, 2);
    }
    if (Magnitude >= 10) {
        P -= 2;
        std::memcpy(P, kPairs + Magnitude * 2, 2);
    } else {
        *--P = static_cast<char>('0' + Magnitude);
    }
    if (Negative)
        *--P = '-';
    const std::size_t Length = static_cast<std::size_t>(End - P);
    if (Length <= kNumberWidth) {
        // The common case: a fixed-size copy of the padded text.
        std::memcpy(Out, End - kNumberWidth, kNumberWidth + 1);
        return kNumberWidth + 1;
    }
    std::memcpy(Out, P, Length + 1);
    return Length + 1;
}

// Writes V as "%8x" writes it (lower case, no prefix), then a zero byte. A
// 32-bit value has at most 8 hex digits, so the text is always 8 characters.
std::size_t PutHex(char *Out, uint32_t V) noexcept {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::memcpy(Out, kSpaces, kNumberWidth);
    char *P = Out + kNumberWidth;
    *P = '\0';
    do {
        *--P = kHexDigits[V & 0xfu];
        V >>= 4;
    } while (V != 0);
    return kNumberWidth + 1;
}

// The white space that scanf skips before a number, in the C locale.
bool IsSpace(unsigned char C) noexcept {
    return C == ' ' || (C >= '\t' && C <= '\r');
}

int HexValue(unsigned char C) noexcept {
    if (static_cast<unsigned>(C - '0') < 10u)
        return C - '0';
    const unsigned Letter = static_cast<unsigned>((C | 0x20) - 'a');
    return Letter < 6u ? static_cast<int>(Letter) + 10 : -1;
}

// Reads a decimal number as "%d" does: white space skipped, an optional sign,
// digits up to the first non-digit; no number gives 0. Unlike "%8d" the whole
// digit run is converted, so the nine- and ten-digit texts the encoder writes
// come back intact. A value outside int32_t saturates to INT32_MIN/INT32_MAX,
// which is what "%d" gives on the 32-bit target; the encoder never writes one.
int32_t ParseDecimal(const unsigned char *P) noexcept {
    while (IsSpace(*P))
        ++P;
    const bool Negative = *P == '-';
    if (*P == '-' || *P == '+')
        ++P;
    constexpr uint32_t kLimit = 0x80000000u; // magnitude of INT32_MIN
    uint32_t Magnitude = 0;
    bool Saturated = false;
    for (; static_cast<unsigned>(*P - '0') < 10u; ++P) {
        const uint32_t Digit = static_cast<uint32_t>(*P - '0');
        // The magnitude never grows past kLimit, so it cannot overflow; once
        // the flag is set it alone decides the result.
        if (Magnitude > kLimit / 10 || (Magnitude == kLimit / 10 && Digit > kLimit % 10))
            Saturated = true;
        else
            Magnitude = Magnitude * 10 + Digit;
    }
    if (Negative)
        return Saturated || Magnitude == kLimit ? INT32_MIN : -static_cast<int32_t>(Magnitude);
    return Saturated || Magnitude > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX
                                                                     : static_cast<int32_t>(Magnitude);
}

// Reads a hex number exactly as "%8x" does: white space skipped, then at most
// 8 characters: an optional sign, an optional 0x or 0X, hex digits in either
// case. A minus sign negates modulo 2^32, as strtoul does. No number gives 0.
uint32_t ParseHex(const unsigned char *P) noexcept {
    while (IsSpace(*P))
        ++P;
    std::size_t Width = kNumberWidth;
    const bool Negative = *P == '-';
    if (*P == '-' || *P == '+') {
        ++P;
        --Width;
    }
    if (Width >= 2 && P[0] == '0' && (P[1] | 0x20) == 'x') {
        P += 2;
        Width -= 2;
    }
    uint32_t Value = 0;
    for (; Width > 0; --Width, ++P) {
        const int Digit = HexValue(*P);
        if (Digit < 0)
            break;
        Value = Value << 4 | static_cast<uint32_t>(Digit);
    }
    return Negative ? 0u - Value : Value;
}

// Length of the text field at Text, or kTextWindow when it has no zero byte
// within the window. Never reads past the window.
std::size_t TextLength(const char *Text) noexcept {
    return ::strnlen(Text, kTextWindow);
}

// Reads the number text at In + Offset into Dest with Parse and moves Offset
// past the field. False, with nothing stored, for a null Dest or a text that
// does not end within the window.
template <typename T>
bool DecodeNumber(const char *In, std::size_t &Offset, T *Dest,
                  T (*Parse)(const unsigned char *) noexcept) noexcept {
    const std::size_t Length = TextLength(In + Offset);
    if (Dest == nullptr || Length == kTextWindow)
        return false;
    *Dest = Parse(reinterpret_cast<const unsigned char *>(In + Offset));
    Offset += Length + 1;
    return true;
}

// ---------------------------------------------------------------------------
// The two cores
// ---------------------------------------------------------------------------

// Whether F is a '%' followed by a directive character; says so when it is
// not. A '%' at the very end has no directive character: invalid, and the
// walk must not step over the terminating zero.
bool DirectiveStartsAt(const char *F) noexcept {
    if (F[0] == '%' && F[1] != '\0')
        return true;
    kwelsp::Say("Invalid format found in SendLSPDataRaw...\n");
    return false;
}

// What each kind of field does, one specialisation per LSP_FIELD_ kind of
// the directive table. Encode appends the field for Value at Out + Offset;
// Decode stores the field at In + Offset through Dest. Both move Offset past
// the field and return false, having written or stored nothing, for a value
// or destination they cannot take.
template <int Kind> struct Field;

template <> struct Field<LSP_FIELD_BYTE> {
    // Passed as int; the low 8 bits are the field.
    static bool Encode(char *Out, std::size_t &Offset, int Value) noexcept {
        Out[Offset] = static_cast<char>(static_cast<unsigned char>(Value));
        Out[Offset + 1] = '\0';
        Offset += 2;
        return true;
    }
    static bool Decode(const char *In, std::size_t &Offset, void *Dest) noexcept {
        if (Dest == nullptr)
            return false;
        *static_cast<unsigned char *>(Dest) = static_cast<unsigned char>(In[Offset]);
        Offset += 2; // the byte after the value is not examined
        return true;
    }
};

template <> struct Field<LSP_FIELD_DECIMAL> {
    static bool Encode(char *Out, std::size_t &Offset, int32_t Value) noexcept {
        Offset += PutDecimal(Out + Offset, Value);
        return true;
    }
    static bool Decode(const char *In, std::size_t &Offset, int32_t *Dest) noexcept {
        return DecodeNumber(In, Offset, Dest, ParseDecimal);
    }
};

template <> struct Field<LSP_FIELD_HEX> {
    static bool Encode(char *Out, std::size_t &Offset, uint32_t Value) noexcept {
        Offset += PutHex(Out + Offset, Value);
        return true;
    }
    static bool Decode(const char *In, std::size_t &Offset, uint32_t *Dest) noexcept {
        return DecodeNumber(In, Offset, Dest, ParseHex);
    }
};

template <> struct Field<LSP_FIELD_TEXT> {
    static bool Encode(char *Out, std::size_t &Offset, const char *Text) noexcept {
        if (Text == nullptr)
            return false;
        const std::size_t Size = std::strlen(Text) + 1;
        // memmove: a caller may pass text that lives in OutBuffer itself.
        std::memmove(Out + Offset, Text, Size);
        Offset += Size;
        return true;
    }
    static bool Decode(const char *In, std::size_t &Offset, void *Dest) noexcept {
        const std::size_t Length = TextLength(In + Offset);
        if (Dest == nullptr || Length == kTextWindow)
            return false;
        // memmove: the destination may overlap the field string.
        std::memmove(Dest, In + Offset, Length + 1);
        Offset += Length + 1;
        return true;
    }
};

// A decoder's destination for a directive whose values are of type T. A
// pointer to a one-byte type is taken as void *, which va_arg may read for
// any character pointer a caller passes (int8_t *, char *, uint8_t *).
template <typename T> struct DestinationOf { using Type = T *; };
template <> struct DestinationOf<char> { using Type = void *; };
template <> struct DestinationOf<int8_t> { using Type = void *; };
template <> struct DestinationOf<uint8_t> { using Type = void *; };

// Appends one field per directive of Format to Out. Fields written before a
// failure stay in place. The cases come from the directive table.
int32_t EncodeFields(char *Out, const char *Format, va_list Args) noexcept {
    std::size_t Offset = 0;
    Out[0] = '\0'; // an empty format leaves an empty string
    for (const char *F = Format; *F != '\0'; F += 2) {
        if (!DirectiveStartsAt(F))
            return LSP_ERROR_BAD_DATA;
        switch (F[1]) {
#define KWELSP_ENCODE_CASE(LETTER, KIND, ENCODE_TYPE, DECODE_TYPE, DESCRIPTION)                              \
    case LETTER:                                                                                             \
        if (!Field<KIND>::Encode(Out, Offset, va_arg(Args, ENCODE_TYPE)))                                    \
            return LSP_ERROR_BAD_DATA;                                                                       \
        break;
            KWELSP_FIELD_DIRECTIVES(KWELSP_ENCODE_CASE)
#undef KWELSP_ENCODE_CASE
        default:
            break; // an unlisted directive character takes no argument
        }
    }
    return ToResult(Offset);
}

// Reads one field per directive of Format from In, starting at Offset, and
// stores each through the next pointer. Values stored before a failure stay
// stored. The cases come from the directive table.
int32_t DecodeFields(const char *In, const char *Format, std::size_t Offset, va_list Args) noexcept {
    for (const char *F = Format; *F != '\0'; F += 2) {
        if (!DirectiveStartsAt(F))
            return LSP_ERROR_BAD_DATA;
        switch (F[1]) {
#define KWELSP_DECODE_CASE(LETTER, KIND, ENCODE_TYPE, DECODE_TYPE, DESCRIPTION)                              \
    case LETTER:                                                                                             \
        if (!Field<KIND>::Decode(In, Offset, va_arg(Args, DestinationOf<DECODE_TYPE>::Type)))                \
            return LSP_ERROR_BAD_DATA;                                                                       \
        break;
            KWELSP_FIELD_DIRECTIVES(KWELSP_DECODE_CASE)
#undef KWELSP_DECODE_CASE
        default:
            break;
        }
    }
    return ToResult(Offset);
}

int32_t Decode(const char *InBuffer, const char *Format, int32_t BufferOffset, va_list Args) noexcept {
    if (Format == nullptr) {
        kwelsp::Say("Format string is NULL\n");
        return LSP_ERROR_BAD_DATA;
    }
    if (InBuffer == nullptr) {
        kwelsp::Say("Buffer is NULL\n");
        return LSP_ERROR_BAD_DATA;
    }
    // A negative offset would read before the buffer.
    if (BufferOffset < 0)
        return LSP_ERROR_BAD_DATA;
    return DecodeFields(InBuffer, Format, static_cast<std::size_t>(BufferOffset), Args);
}

} // namespace

extern "C" {

int32_t Tokenize(char *OutBuffer, const char *Format, ...) noexcept {
    kwelsp::CallMessages Messages;
    if (Format == nullptr || OutBuffer == nullptr)
        return LSP_ERROR_BAD_DATA;
    va_list Args;
    va_start(Args, Format);
    const int32_t Result = EncodeFields(OutBuffer, Format, Args);
    va_end(Args);
    return Result;
}

int32_t DeTokenize(const char *InBuffer, const char *Format, ...) noexcept {
    kwelsp::CallMessages Messages;
    va_list Args;
    va_start(Args, Format);
    const int32_t Result = Decode(InBuffer, Format, 0, Args);
    va_end(Args);
    return Result;
}

int32_t DeTokenizeWithOffset(const char *InBuffer, const char *Format, int32_t BufferOffset, ...) noexcept {
    kwelsp::CallMessages Messages;
    va_list Args;
    va_start(Args, BufferOffset);
    const int32_t Result = Decode(InBuffer, Format, BufferOffset, Args);
    va_end(Args);
    return Result;
}

} // extern "C"
