// fuzz_roundtrip.cpp - Tokenize, then DeTokenize and DeTokenizeWithOffset,
// of fuzzed values: the encoder must write exactly the bytes the format
// defines, and both decoders must give back the values that went in. The
// encoded bytes sit in a heap block of exactly their size, so an encoder or a
// decoder that goes one byte too far is an AddressSanitizer report.
//
// Input: [count][selector value...] x count
//   selector mod 6: B C X (one value byte), L U (four value bytes, host
//   order), S (two length bytes, then that many text bytes; a zero byte in
//   the text is taken as 1 so the text stays one field)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "kwelsptransport.h"

using kwelsp_fuzz::Check;
using kwelsp_fuzz::HeapBytes;

namespace {

constexpr std::size_t kMaxDirectives = 16;
// Directives per Tokenize call: the value types of a call are fixed when it
// is compiled, so the harness instantiates every int / unsigned / pointer
// sequence of up to this many values and encodes a longer format in parts.
constexpr int kChunk = 4;
constexpr std::size_t kMaxTextLength = 4096;

enum class Kind { B, C, X, L, U, S };

struct Field {
    Kind What;
    int Int;           // B, C, X, L
    uint32_t Unsigned; // U
    std::string Text;  // S
    std::string Wire;  // the bytes the field must encode to, zero included
};

char Letter(Kind K) {
    static const char kLetters[] = {'B', 'C', 'X', 'L', 'U', 'S'};
    return kLetters[static_cast<int>(K)];
}

std::string WireOf(const Field &F) {
    char Text[32];
    switch (F.What) {
    case Kind::L:
        std::snprintf(Text, sizeof Text, "%8d", F.Int);
        return std::string(Text) + '\0';
    case Kind::U:
        std::snprintf(Text, sizeof Text, "%8x", F.Unsigned);
        return std::string(Text) + '\0';
    case Kind::S:
        return F.Text + '\0';
    default:
        return std::string(1, static_cast<char>(F.Int & 0xff)) + '\0';
    }
}

std::string FormatOf(const Field *F, std::size_t N) {
    std::string Format;
    for (std::size_t I = 0; I < N; ++I) {
        Format += '%';
        Format += Letter(F[I].What);
    }
    return Format;
}

template <int Depth, typename... Args>
int32_t EncodeChunk(char *Out, const char *Format, const Field *F, std::size_t N, Args... Values) {
    if constexpr (Depth == kChunk) {
        (void)F;
        (void)N;
        return Tokenize(Out, Format, Values...);
    } else {
        if (N == 0)
            return Tokenize(Out, Format, Values...);
        switch (F->What) {
        case Kind::S:
            return EncodeChunk<Depth + 1>(Out, Format, F + 1, N - 1, Values..., F->Text.c_str());
        case Kind::U:
            return EncodeChunk<Depth + 1>(Out, Format, F + 1, N - 1, Values..., F->Unsigned);
        default:
            return EncodeChunk<Depth + 1>(Out, Format, F + 1, N - 1, Values..., F->Int);
        }
    }
}

std::size_t DestinationSize(const Field &F) {
    switch (F.What) {
    case Kind::L:
    case Kind::U:
        return sizeof(int32_t);
    case Kind::S:
        return F.Text.size() + 1;
    default:
        return 1;
    }
}

void CheckValue(const Field &F, const unsigned char *Dest) {
    switch (F.What) {
    case Kind::B:
    case Kind::C:
    case Kind::X:
        Check(Dest[0] == static_cast<unsigned char>(F.Int & 0xff), "one-byte value", Dest[0], F.Int & 0xff);
        break;
    case Kind::S:
        Check(std::memcmp(Dest, F.Text.c_str(), F.Text.size() + 1) == 0, "text value",
              static_cast<long>(std::strlen(reinterpret_cast<const char *>(Dest))),
              static_cast<long>(F.Text.size()));
        break;
    case Kind::L: {
        // Every int32_t comes back, nine- and ten-digit texts included.
        int32_t Got;
        std::memcpy(&Got, Dest, sizeof Got);
        Check(Got == F.Int, "%L value", Got, F.Int);
        break;
    }
    case Kind::U: {
        uint32_t Got;
        std::memcpy(&Got, Dest, sizeof Got);
        Check(Got == F.Unsigned, "%U value", static_cast<long>(Got), static_cast<long>(F.Unsigned));
        break;
    }
    }
}

// Decodes Fields (at most kMaxDirectives) from Buf + Start in one call and
// checks the values and the returned offset.
void DecodeAndCheck(bool WithOffset, const HeapBytes &Buf, std::size_t Start, const Field *F, std::size_t N,
                    std::size_t End) {
    std::vector<HeapBytes> Dest;
    Dest.reserve(N);
    void *P[kMaxDirectives] = {};
    for (std::size_t I = 0; I < N; ++I) {
        Dest.emplace_back(DestinationSize(F[I]));
        P[I] = Dest.back().Data.get();
    }
    const std::string Format = FormatOf(F, N);
    const HeapBytes FormatText(Format.size() + 1, Format.c_str());
    // All object pointers share one representation on the targets, so the
    // decoder's va_arg of a typed pointer reads these void pointers as sent.
    const int32_t Got =
        WithOffset ? DeTokenizeWithOffset(Buf.chars(), FormatText.chars(), static_cast<int32_t>(Start), P[0],
                                          P[1], P[2], P[3], P[4], P[5], P[6], P[7], P[8], P[9], P[10], P[11],
                                          P[12], P[13], P[14], P[15])
                   : DeTokenize(Buf.chars(), FormatText.chars(), P[0], P[1], P[2], P[3], P[4], P[5], P[6],
                                P[7], P[8], P[9], P[10], P[11], P[12], P[13], P[14], P[15]);
    Check(Got == static_cast<long>(End), WithOffset ? "DeTokenizeWithOffset result" : "DeTokenize result",
          Got, static_cast<long>(End));
    for (std::size_t I = 0; I < N; ++I)
        CheckValue(F[I], Dest[I].Data.get());
}

uint32_t Word(const uint8_t *P) {
    uint32_t W;
    std::memcpy(&W, P, sizeof W);
    return W;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kwelsp_fuzz::SilenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, std::size_t Size) {
    if (Size < 1)
        return 0;
    const std::size_t Count = Data[0] % (kMaxDirectives + 1);
    std::size_t Pos = 1;
    std::size_t Total = 0;
    std::vector<Field> Fields;
    while (Fields.size() < Count && Pos < Size) {
        Field F{static_cast<Kind>(Data[Pos++] % 6), 0, 0, {}, {}};
        switch (F.What) {
        case Kind::L:
        case Kind::U:
            if (Size - Pos < 4)
                return 0;
            F.Unsigned = Word(Data + Pos);
            F.Int = static_cast<int32_t>(F.Unsigned);
            Pos += 4;
            break;
        case Kind::S: {
            if (Size - Pos < 2)
                return 0;
            std::size_t Len = (Data[Pos] | (Data[Pos + 1] << 8)) % (kMaxTextLength + 1);
            Pos += 2;
            if (Len > Size - Pos)
                Len = Size - Pos;
            for (std::size_t I = 0; I < Len; ++I)
                F.Text += static_cast<char>(Data[Pos + I] ? Data[Pos + I] : 1);
            Pos += Len;
            break;
        }
        default:
            if (Size - Pos < 1)
                return 0;
            F.Int = Data[Pos++];
        }
        F.Wire = WireOf(F);
        // A field string is a payload: it stays within 16384 bytes.
        if (Total + F.Wire.size() > LSP_MAX_PAYLOAD)
            break;
        Total += F.Wire.size();
        Fields.push_back(std::move(F));
    }

    std::string Wire;
    for (const Field &F : Fields)
        Wire += F.Wire;

    // Encode part by part into a block of exactly the field string's size.
    HeapBytes Out(Total);
    if (Fields.empty()) {
        const int32_t Got = Tokenize(Out.chars(), "");
        Check(Got == 0 && Out.Data[0] == 0, "Tokenize of an empty format", Got, 0);
    }
    std::size_t Off = 0;
    for (std::size_t I = 0; I < Fields.size(); I += kChunk) {
        const std::size_t N = std::min<std::size_t>(kChunk, Fields.size() - I);
        const std::string Format = FormatOf(&Fields[I], N);
        const HeapBytes FormatText(Format.size() + 1, Format.c_str());
        const int32_t Got = EncodeChunk<0>(Out.chars() + Off, FormatText.chars(), &Fields[I], N);
        std::size_t Want = 0;
        for (std::size_t J = I; J < I + N; ++J)
            Want += Fields[J].Wire.size();
        Check(Got == static_cast<long>(Want), "Tokenize result", Got, static_cast<long>(Want));
        Off += Want;
    }
    Check(std::memcmp(Out.Data.get(), Wire.data(), Total) == 0, "encoded bytes", 0, 0);

    // Decode in one call from the start, and in parts, each call starting
    // where the last one ended.
    const HeapBytes In(Total, Wire.data());
    DecodeAndCheck(false, In, 0, Fields.data(), Fields.size(), Total);
    Off = 0;
    for (std::size_t I = 0; I < Fields.size(); I += kChunk) {
        const std::size_t N = std::min<std::size_t>(kChunk, Fields.size() - I);
        std::size_t End = Off;
        for (std::size_t J = I; J < I + N; ++J)
            End += Fields[J].Wire.size();
        DecodeAndCheck(true, In, Off, &Fields[I], N, End);
        Off = End;
    }
    return 0;
}
