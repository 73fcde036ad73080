// kwelsp_payload.cpp - payloads through the binding's codec, field by field.
// Each field kind of the library's table of directives has one C++ type in
// the binding (a byte, a 32-bit signed or unsigned number, a text), and the
// codec writes the field for that type byte for byte as Tokenize would.
#include "kwelsp_payload.h"

#include <cstdint>
#include <cstdio>
#include <system_error>

#include "kwelsp.hpp"

namespace kwelsp_tool {

namespace {

std::string FieldError(std::size_t Index, char Directive, std::size_t Offset, const char *What) {
    char Text[160];
    std::snprintf(Text, sizeof Text, "field %zu (%%%c) at payload offset %zu %s", Index + 1, Directive,
                  Offset, What);
    return Text;
}

// One field for V, as its kind's C++ type.
std::string EncodeField(const Value &V, std::error_code &Ec) {
    switch (DirectiveKind(V.Directive)) {
    case LSP_FIELD_BYTE:
        return kwelsp::encode(Ec, static_cast<std::uint8_t>(V.Number));
    case LSP_FIELD_DECIMAL:
        return kwelsp::encode(Ec, static_cast<std::int32_t>(V.Number));
    case LSP_FIELD_HEX:
        return kwelsp::encode(Ec, static_cast<std::uint32_t>(V.Number));
    case LSP_FIELD_TEXT:
        return kwelsp::encode(Ec, V.Text);
    default:
        Ec = kwelsp::library_error(LSP_ERROR_BAD_DATA);
        return std::string();
    }
}

// Reads the field for directive D into V.
bool DecodeField(kwelsp::Decoder &In, char D, Value &V, std::error_code &Ec) {
    V.Directive = D;
    switch (DirectiveKind(D)) {
    case LSP_FIELD_BYTE: {
        std::uint8_t Byte = 0;
        if (!In.read(Byte, Ec))
            return false;
        // A flag travels as a signed byte: 0xff shows as -1, as C reads it.
        V.Number = D == 'B' ? static_cast<int8_t>(Byte) : Byte;
        return true;
    }
    case LSP_FIELD_DECIMAL: {
        std::int32_t Number = 0;
        if (!In.read(Number, Ec))
            return false;
        V.Number = Number;
        return true;
    }
    case LSP_FIELD_HEX: {
        std::uint32_t Number = 0;
        if (!In.read(Number, Ec))
            return false;
        V.Number = Number;
        return true;
    }
    case LSP_FIELD_TEXT:
        return In.read(V.Text, Ec);
    default:
        Ec = kwelsp::library_error(LSP_ERROR_BAD_DATA);
        return false;
    }
}

} // namespace

bool EncodePayload(const std::vector<Value> &Values, std::string &Out, std::size_t &Over, std::size_t &Size,
                   std::string &Error) {
    Out.clear();
    for (std::size_t I = 0; I < Values.size(); ++I) {
        std::error_code Ec;
        const std::string Field = EncodeField(Values[I], Ec);
        if (Ec) {
            Error = FieldError(I, Values[I].Directive, Out.size(), "was not encoded: ") + Ec.message();
            return false;
        }
        if (Out.size() + Field.size() > LSP_MAX_PAYLOAD) {
            Over = I;
            Size = Out.size() + Field.size();
            return true;
        }
        Out += Field;
    }
    Over = Values.size();
    Size = Out.size();
    return true;
}

Decoded DecodePayload(const char *Payload, std::size_t Length, const std::string &Directives) {
    Decoded Result;
    kwelsp::Decoder In(kwelsp::bytes_view(Payload, Length));
    for (std::size_t I = 0; I < Directives.size(); ++I) {
        const std::size_t Offset = In.offset();
        Value V;
        std::error_code Ec;
        if (!DecodeField(In, Directives[I], V, Ec)) {
            const char *Why = Ec == kwelsp::errc::field_missing ? "runs past the end of the payload"
                              : Ec == kwelsp::errc::bad_number  ? "is not a number"
                                                                : "could not be decoded";
            Result.Error = FieldError(I, Directives[I], Offset, Why);
            return Result;
        }
        Result.Values.push_back(V);
    }
    if (In.remaining() > 0) {
        char Rest[96];
        std::snprintf(Rest, sizeof Rest, "%zu payload bytes after the last field", In.remaining());
        Result.Error = Rest;
    }
    return Result;
}

} // namespace kwelsp_tool
