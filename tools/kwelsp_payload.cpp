// kwelsp_payload.cpp - payloads through the library's codec, field by field.
#include "kwelsp_payload.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kwelsptransport.h"

namespace kwelsp_tool {

namespace {

// "%" and one directive letter: the format of a single field.
struct OneField {
    explicit OneField(char Directive) : Format{'%', Directive, '\0'} {}
    char Format[3];
};

std::string FieldError(std::size_t Index, char Directive, std::size_t Offset,
                       const char *What) {
    char Text[160];
    std::snprintf(Text, sizeof Text, "field %zu (%%%c) at payload offset %zu %s",
                  Index + 1, Directive, Offset, What);
    return Text;
}

// A value as the argument Tokenize takes for its directive.
template <typename T> T Argument(const Value &V) { return static_cast<T>(V.Number); }
template <> const char *Argument<const char *>(const Value &V) { return V.Text.c_str(); }

// A decoded number as the tool keeps it: a char as its byte (0 to 255), so a
// %C value shows the same whatever the signedness of char.
template <typename T> int64_t AsNumber(T Number) { return static_cast<int64_t>(Number); }
template <> int64_t AsNumber<char>(char Number) {
    return static_cast<unsigned char>(Number);
}

} // namespace

std::size_t PayloadSize(const std::vector<Value> &Values, std::size_t &Over) {
    std::size_t Total = 0;
    for (std::size_t I = 0; I < Values.size(); ++I) {
        Total += FieldSize(Values[I]);
        if (Total > LSP_MAX_PAYLOAD) {
            Over = I;
            return Total;
        }
    }
    Over = Values.size();
    return Total;
}

bool EncodePayload(const std::vector<Value> &Values, std::vector<char> &Out,
                   std::string &Error) {
    // One byte more than a payload: Tokenize's leading zero byte for an
    // empty format would otherwise be the only write that could land there.
    Out.assign(LSP_MAX_PAYLOAD + 1, '\0');
    std::size_t Offset = 0;
    for (std::size_t I = 0; I < Values.size(); ++I) {
        const Value &V = Values[I];
        const OneField Field(V.Directive);
        char *At = Out.data() + Offset;
        int32_t Written = LSP_ERROR_BAD_DATA;
        // Each directive's value goes to the codec as the type the table
        // says Tokenize takes for it.
        switch (V.Directive) {
#define KWELSP_ENCODE_FIELD(LETTER, KIND, ENCODE_TYPE, DECODE_TYPE, DESCRIPTION)        \
    case LETTER:                                                                        \
        Written = Tokenize(At, Field.Format, Argument<ENCODE_TYPE>(V));                 \
        break;
            KWELSP_FIELD_DIRECTIVES(KWELSP_ENCODE_FIELD)
#undef KWELSP_ENCODE_FIELD
        default:
            break;
        }
        if (Written < 0 || static_cast<std::size_t>(Written) != FieldSize(V)) {
            Error = FieldError(I, V.Directive, Offset, "was not encoded as expected");
            return false;
        }
        Offset += static_cast<std::size_t>(Written);
    }
    Out.resize(Offset);
    return true;
}

Decoded DecodePayload(const char *Payload, std::size_t Length,
                      const std::string &Directives) {
    Decoded Result;
    std::size_t Offset = 0;
    // A text field inside a payload holds at most 16383 characters.
    std::vector<char> Text(LSP_MAX_PAYLOAD + 1, '\0');
    for (std::size_t I = 0; I < Directives.size(); ++I) {
        const char D = Directives[I];
        const OneField Field(D);
        const int Kind = DirectiveKind(D);
        if (Kind == LSP_FIELD_BYTE ? Length - Offset < 2
                                   : std::memchr(Payload + Offset, '\0', Length - Offset) ==
                                         nullptr) {
            Result.Error = FieldError(I, D, Offset, "runs past the end of the payload");
            return Result;
        }
        const int32_t At = static_cast<int32_t>(Offset);
        Value V;
        V.Directive = D;
        int32_t Next = LSP_ERROR_BAD_DATA;
        if (Kind == LSP_FIELD_TEXT) {
            Text[0] = '\0';
            Next = DeTokenizeWithOffset(Payload, Field.Format, At, Text.data());
            V.Text = Text.data();
        } else {
            // Every other field is stored as one number of the table's type.
            switch (D) {
#define KWELSP_DECODE_FIELD(LETTER, KIND, ENCODE_TYPE, DECODE_TYPE, DESCRIPTION)        \
    case LETTER: {                                                                      \
        if (KIND == LSP_FIELD_TEXT) /* a buffer, handled above */                       \
            break;                                                                      \
        DECODE_TYPE Number = 0;                                                         \
        Next = DeTokenizeWithOffset(Payload, Field.Format, At, &Number);                \
        V.Number = AsNumber(Number);                                                    \
        break;                                                                          \
    }
                KWELSP_FIELD_DIRECTIVES(KWELSP_DECODE_FIELD)
#undef KWELSP_DECODE_FIELD
            default:
                break;
            }
        }
        if (Next <= At || static_cast<std::size_t>(Next) > Length) {
            Result.Error = FieldError(I, D, Offset, "could not be decoded");
            return Result;
        }
        Result.Values.push_back(V);
        Offset = static_cast<std::size_t>(Next);
    }
    if (Offset < Length) {
        char Rest[96];
        std::snprintf(Rest, sizeof Rest, "%zu payload bytes after the last field",
                      Length - Offset);
        Result.Error = Rest;
    }
    return Result;
}

} // namespace kwelsp_tool
