// kwelsp_print.cpp - message lines and JSON objects.
#include "kwelsp_print.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "kwelsp_payload.h"

namespace kwelsp_tool {

namespace {

// The Data word as it travelled: a pointer of the 32-bit target, a 32-bit
// word elsewhere, four bytes at offset 28 everywhere.
uint32_t DataWord(const LSP_HEADER_PACKET &H) {
    // Copying bytes at a fixed offset gives the same 32-bit word whether this build declares the
    // member as a pointer or an integer, and memcpy makes no demand on alignment.
    uint32_t Word = 0;
    std::memcpy(&Word, reinterpret_cast<const unsigned char *>(&H) + LSP_HEADER_DATA_OFFSET, sizeof Word);
    return Word;
}

// The format attribute sits on a separate declaration because GCC does not take it after the
// declarator of a definition. With it, the compiler checks each call's arguments against the
// format string.
void Append(std::string &Out, const char *Format, ...) __attribute__((format(printf, 2, 3)));

void Append(std::string &Out, const char *Format, ...) {
    char Chunk[256];
    va_list Args;
    va_start(Args, Format);
    const int N = std::vsnprintf(Chunk, sizeof Chunk, Format, Args);
    va_end(Args);
    // vsnprintf returns the length the full text would have had, not what it stored. A result of
    // 300 therefore appends only the 255 characters that Chunk holds besides its terminator, and a
    // negative result appends nothing.
    if (N > 0)
        Out.append(Chunk, static_cast<std::size_t>(N) < sizeof Chunk ? static_cast<std::size_t>(N)
                                                                     : sizeof Chunk - 1);
}

// Length of the well-formed UTF-8 sequence at P (at most Left bytes), or 0.
std::size_t Utf8Length(const unsigned char *P, std::size_t Left) {
    std::size_t N;
    uint32_t Code;
    // 0xc0 and 0xc1 could only begin overlong forms, and 0xf5 and up would pass U+10FFFF, so the
    // lead ranges leave them out. The mask keeps the lead byte's own payload bits, five of them
    // here.
    if (P[0] >= 0xc2 && P[0] <= 0xdf) {
        N = 2;
        Code = P[0] & 0x1fu;
    } else if (P[0] >= 0xe0 && P[0] <= 0xef) {
        N = 3;
        Code = P[0] & 0x0fu;
    } else if (P[0] >= 0xf0 && P[0] <= 0xf4) {
        N = 4;
        Code = P[0] & 0x07u;
    } else {
        return 0;
    }
    // This test has to come before the loop: a sequence cut off by the end of the text must not be
    // read past Left.
    if (N > Left)
        return 0;
    for (std::size_t I = 1; I < N; ++I) {
        if ((P[I] & 0xc0) != 0x80)
            return 0;
        // Each continuation byte adds six bits. For C3 A9, the lead leaves 0x03, and 0x03 << 6 |
        // 0x29 gives 0xe9.
        Code = Code << 6 | (P[I] & 0x3fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not text.
    const uint32_t Min[] = {0, 0, 0x80, 0x800, 0x10000};
    // Min is indexed by the sequence length and holds the smallest code point that needs that many
    // bytes. E0 80 AF has the right shape but decodes to 0x2f, below Min[3] = 0x800, so it is
    // refused.
    if (Code < Min[N] || (Code >= 0xd800 && Code <= 0xdfff) || Code > 0x10ffff)
        return 0;
    return N;
}

// A JSON string literal. Well-formed UTF-8 passes through; any other byte
// above 0x7f is written as the code point of the same number (\u00XX), so
// the result is always valid JSON and every byte stays visible.
std::string JsonString(const char *Bytes, std::size_t Length) {
    std::string Out = "\"";
    const auto *P = reinterpret_cast<const unsigned char *>(Bytes);
    for (std::size_t I = 0; I < Length; ++I) {
        const unsigned char C = P[I];
        // Inside this switch, continue moves on to the next byte of the text, while the break in
        // default only leaves the switch and lets the tests below decide.
        switch (C) {
        case '"':
            Out += "\\\"";
            continue;
        case '\\':
            Out += "\\\\";
            continue;
        case '\n':
            Out += "\\n";
            continue;
        case '\t':
            Out += "\\t";
            continue;
        case '\r':
            Out += "\\r";
            continue;
        default:
            break;
        }
        if (C >= 0x20 && C < 0x7f) {
            Out += static_cast<char>(C);
        } else if (const std::size_t N = C >= 0x80 ? Utf8Length(P + I, Length - I) : 0) {
            Out.append(Bytes + I, N);
            I += N - 1;
        } else {
            Append(Out, "\\u%04x", static_cast<unsigned>(C));
        }
    }
    Out += '"';
    return Out;
}

std::string JsonString(const std::string &Text) {
    return JsonString(Text.data(), Text.size());
}

std::string Hex(const char *Bytes, std::size_t Length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string Out;
    Out.reserve(2 * Length);
    for (std::size_t I = 0; I < Length; ++I) {
        // Where char is signed, a byte such as 0xff would be negative and index outside kDigits;
        // as unsigned it splits into 15 and 15 and gives "ff".
        const auto C = static_cast<unsigned char>(Bytes[I]);
        Out += kDigits[C >> 4];
        Out += kDigits[C & 0xf];
    }
    return Out;
}

std::string ValueText(const Value &V) {
    std::string Out(1, V.Directive);
    Out += '=';
    // A flag holding anything but 0 or 1 is not forced into true or false: it falls through to the
    // switch on the directive's kind and is shown as that kind's number.
    if (V.Directive == 'B' && (V.Number == 0 || V.Number == 1))
        return Out + (V.Number ? "true" : "false");
    if (V.Directive == 'C') {
        const char C = static_cast<char>(V.Number);
        return Out + '\'' + EscapeText(&C, 1) + '\'';
    }
    switch (DirectiveKind(V.Directive)) {
    case LSP_FIELD_HEX:
        Append(Out, "0x%" PRIx32, static_cast<uint32_t>(V.Number));
        break;
    case LSP_FIELD_TEXT:
        Out += '"' + EscapeText(V.Text.data(), V.Text.size()) + '"';
        break;
    default:
        Append(Out, "%lld", static_cast<long long>(V.Number));
        break;
    }
    return Out;
}

// Unlike ValueText, this leaves out the directive letter and writes hex fields in decimal, since
// JSON has no hexadecimal numbers.
std::string ValueJson(const Value &V) {
    if (V.Directive == 'B' && (V.Number == 0 || V.Number == 1))
        return V.Number ? "true" : "false";
    if (V.Directive == 'C') {
        const char C = static_cast<char>(V.Number);
        return JsonString(&C, 1);
    }
    if (DirectiveKind(V.Directive) == LSP_FIELD_TEXT)
        return JsonString(V.Text);
    return std::to_string(V.Number);
}

// A message without payload has nothing to decode: a format is not held
// against it.
Decoded DecodeView(const MessageView &M) {
    // Both conditions are needed. When the header announces data but no bytes arrived, decoding
    // still runs, so a format with fields reports the shortfall as an Error.
    if (M.Length == 0 && M.Header->DataLength <= 0)
        return Decoded();
    return DecodePayload(M.Payload, M.Length, *M.Directives);
}

} // namespace

std::string EscapeText(const char *Bytes, std::size_t Length) {
    std::string Out;
    for (std::size_t I = 0; I < Length; ++I) {
        // Going through unsigned char keeps 0xff printing as \xff; a negative char would be
        // widened to \xffffffff.
        const auto C = static_cast<unsigned char>(Bytes[I]);
        switch (C) {
        case '\0':
            Out += "\\0";
            break;
        case '\n':
            Out += "\\n";
            break;
        case '\t':
            Out += "\\t";
            break;
        case '\r':
            Out += "\\r";
            break;
        case '\\':
            Out += "\\\\";
            break;
        case '"':
            Out += "\\\"";
            break;
        default:
            // Only printable ASCII passes. UTF-8 is escaped byte by byte here, in contrast to
            // JsonString: an e with acute accent comes out as \xc3\xa9.
            if (C >= 0x20 && C < 0x7f)
                Out += static_cast<char>(C);
            else
                Append(Out, "\\x%02x", static_cast<unsigned>(C));
        }
    }
    return Out;
}

std::string ValuesText(const std::vector<Value> &Values) {
    std::string Out;
    for (const Value &V : Values) {
        // Testing Out works as a "not the first" check because ValueText gives at least the
        // directive and '=' for any value.
        if (!Out.empty())
            Out += ' ';
        Out += ValueText(V);
    }
    return Out;
}

namespace {

// D must come from DecodeIfAsked on the same M. Without a format, D is not looked at and the raw
// payload is shown in its place.
std::string LineOf(const MessageView &M, const Decoded &D) {
    const LSP_HEADER_PACKET &H = *M.Header;
    std::string Out;
    Append(Out, "src=%ld dest=%ld lsn=%ld rsn=%ld op=%lu rc=%ld len=%ld data=0x%08lx",
           static_cast<long>(H.SrcHandle), static_cast<long>(H.DestHandle),
           static_cast<long>(H.LocalSequenceNumber), static_cast<long>(H.RemoteSequenceNumber),
           static_cast<unsigned long>(H.opCode), static_cast<long>(H.ReturnCode),
           static_cast<long>(H.DataLength), static_cast<unsigned long>(DataWord(H)));
    if (M.Directives == nullptr) {
        Out += " payload=\"" + EscapeText(M.Payload, M.Length) + '"';
        return Out;
    }
    // Values read before decoding stopped are shown as well, ahead of the error, so a partly
    // matching payload stays visible.
    if (!D.Values.empty())
        Out += ' ' + ValuesText(D.Values);
    if (!D.Error.empty())
        Out += " error=\"" + EscapeText(D.Error.data(), D.Error.size()) + '"';
    return Out;
}

std::string JsonOf(const MessageView &M, const Decoded &D) {
    const LSP_HEADER_PACKET &H = *M.Header;
    std::string Out;
    // This text must fit Append's 255 characters or the object would be cut. At its widest, six
    // signed numbers of 11 characters and two unsigned ones of 10 add 86 to 121 fixed characters,
    // 207 in all. Count again when adding a field.
    Append(Out,
           "{\"SrcHandle\":%ld,\"DestHandle\":%ld,\"LocalSequenceNumber\":%ld,"
           "\"RemoteSequenceNumber\":%ld,\"opCode\":%lu,\"ReturnCode\":%ld,"
           "\"DataLength\":%ld,\"Data\":%lu,",
           static_cast<long>(H.SrcHandle), static_cast<long>(H.DestHandle),
           static_cast<long>(H.LocalSequenceNumber), static_cast<long>(H.RemoteSequenceNumber),
           static_cast<unsigned long>(H.opCode), static_cast<long>(H.ReturnCode),
           static_cast<long>(H.DataLength), static_cast<unsigned long>(DataWord(H)));
    Out += "\"payload_hex\":\"" + Hex(M.Payload, M.Length) + '"';
    if (M.Directives != nullptr) {
        Out += ",\"values\":[";
        for (std::size_t I = 0; I < D.Values.size(); ++I)
            Out += (I ? "," : "") + ValueJson(D.Values[I]);
        Out += ']';
        if (!D.Error.empty())
            Out += ",\"error\":" + JsonString(D.Error);
    }
    Out += '}';
    return Out;
}

// Without a format the result is an empty Decoded, whose empty Error makes PrintMessage report
// success.
Decoded DecodeIfAsked(const MessageView &M) {
    return M.Directives == nullptr ? Decoded() : DecodeView(M);
}

} // namespace

std::string MessageLine(const MessageView &M) {
    return LineOf(M, DecodeIfAsked(M));
}

std::string MessageJson(const MessageView &M) {
    return JsonOf(M, DecodeIfAsked(M));
}

bool PrintMessage(std::FILE *Out, const MessageView &M, bool Json) {
    // Decoding once here serves both the text and the return value; going through MessageLine or
    // MessageJson would lose the Error that the caller is told about.
    const Decoded D = DecodeIfAsked(M);
    const std::string Text = Json ? JsonOf(M, D) : LineOf(M, D);
    // Printing as a C string loses nothing: NUL bytes and line ends from payload and errors have
    // been escaped by then, which also keeps each message on one line.
    std::fprintf(Out, "%s\n", Text.c_str());
    return D.Error.empty();
}

} // namespace kwelsp_tool
