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
        switch (V.Directive) {
        case 'B':
        case 'C':
        case 'X':
            Written = Tokenize(At, Field.Format, static_cast<int>(V.Number));
            break;
        case 'L':
            Written = Tokenize(At, Field.Format, static_cast<int32_t>(V.Number));
            break;
        case 'U':
            Written = Tokenize(At, Field.Format, static_cast<uint32_t>(V.Number));
            break;
        case 'S':
            Written = Tokenize(At, Field.Format, V.Text.c_str());
            break;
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
        const bool OneByte = D == 'B' || D == 'C' || D == 'X';
        if (OneByte ? Length - Offset < 2
                    : std::memchr(Payload + Offset, '\0', Length - Offset) == nullptr) {
            Result.Error = FieldError(I, D, Offset, "runs past the end of the payload");
            return Result;
        }
        const int32_t At = static_cast<int32_t>(Offset);
        Value V;
        V.Directive = D;
        int32_t Next = LSP_ERROR_BAD_DATA;
        switch (D) {
        case 'B': {
            int8_t Flag = 0;
            Next = DeTokenizeWithOffset(Payload, Field.Format, At, &Flag);
            V.Number = Flag;
            break;
        }
        case 'C': {
            char C = 0;
            Next = DeTokenizeWithOffset(Payload, Field.Format, At, &C);
            V.Number = static_cast<unsigned char>(C);
            break;
        }
        case 'X': {
            uint8_t Byte = 0;
            Next = DeTokenizeWithOffset(Payload, Field.Format, At, &Byte);
            V.Number = Byte;
            break;
        }
        case 'L': {
            int32_t Number = 0;
            Next = DeTokenizeWithOffset(Payload, Field.Format, At, &Number);
            V.Number = Number;
            break;
        }
        case 'U': {
            uint32_t Number = 0;
            Next = DeTokenizeWithOffset(Payload, Field.Format, At, &Number);
            V.Number = Number;
            break;
        }
        case 'S':
            Text[0] = '\0';
            Next = DeTokenizeWithOffset(Payload, Field.Format, At, Text.data());
            V.Text = Text.data();
            break;
        default:
            break;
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
