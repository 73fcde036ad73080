// fuzz_binding_decode.cpp - the C++ binding's decoder over hostile payloads.
// The input chooses up to 16 field types and the payload bytes; the payload
// sits in a heap block of exactly its size, so any read past it is an
// AddressSanitizer report. Each field the binding reads must be what the C
// decoder reads from the same bytes (given a zero-padded copy, as a careful
// C receiver would), and each field it refuses must really not end inside
// the payload, or be a %L or %U field whose text is no number
// (errc::bad_number, which the C decoder reads as 0 or in part). A refusal
// ends the walk, as it ends a decode.
//
// Input: [count][selector x count][payload bytes...]
//   count     low 4 bits + 1: fields
//   selector  mod 6: B C X L U S, read as bool, char, std::uint8_t,
//             std::int32_t, std::uint32_t, std::string
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "kwelsp.hpp"

using kwelsp_fuzz::Check;
using kwelsp_fuzz::HeapBytes;

namespace {

constexpr std::size_t kMaxFields = 16;

// Whether the field at Offset of [Data, Data + Size) ends inside it.
bool EndsInside(const unsigned char *Data, std::size_t Size, std::size_t Offset, bool Byte) {
    if (Byte)
        return Offset <= Size && Size - Offset >= 2;
    return Offset < Size && std::memchr(Data + Offset, 0, Size - Offset) != nullptr;
}

// Reads one field of type T with the binding and checks it against the C
// decoder on Padded; false when the walk ends here.
template <typename T>
bool Field(kwelsp::Decoder &D, const HeapBytes &Payload, const std::vector<char> &Padded,
           const char *Format) {
    const std::size_t Before = D.offset();
    const bool Byte = !std::is_same_v<T, std::string> && sizeof(T) == 1;
    T Value{};
    std::error_code Ec;
    const bool Read = D.read(Value, Ec);
    const bool Inside = EndsInside(Payload.Data.get(), Payload.Size, Before, Byte);
    if (!Read) {
        // Inside the payload only a number field that holds no number may
        // be refused; anything else refused must lie outside.
        constexpr bool Number = std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t>;
        Check(!Inside || (Number && Ec == kwelsp::errc::bad_number), "refused a field inside",
              static_cast<long>(Before), static_cast<long>(Payload.Size));
        Check(D.offset() == Before, "a refusal moved the offset", static_cast<long>(D.offset()),
              static_cast<long>(Before));
        return false;
    }
    Check(Inside, "read a field that does not end inside", static_cast<long>(Before),
          static_cast<long>(Payload.Size));
    Check(D.offset() <= Payload.Size, "offset past the payload", static_cast<long>(D.offset()),
          static_cast<long>(Payload.Size));

    // The C decoder's view of the same field.
    int32_t Next;
    if constexpr (std::is_same_v<T, std::string>) {
        std::vector<char> Text(Padded.size());
        Next = DeTokenizeWithOffset(Padded.data(), Format, static_cast<int32_t>(Before), Text.data());
        Check(Value == Text.data(), "text differs from the C decoder's", static_cast<long>(Value.size()),
              static_cast<long>(std::strlen(Text.data())));
    } else if constexpr (std::is_same_v<T, bool>) {
        int8_t C = 0;
        Next = DeTokenizeWithOffset(Padded.data(), Format, static_cast<int32_t>(Before), &C);
        Check(Value == (C != 0), "flag differs from the C decoder's", Value, C);
    } else {
        T C{};
        Next = DeTokenizeWithOffset(Padded.data(), Format, static_cast<int32_t>(Before), &C);
        Check(Value == C, "value differs from the C decoder's", static_cast<long>(Value),
              static_cast<long>(C));
    }
    Check(Next == static_cast<int32_t>(D.offset()), "offset differs from the C decoder's", Next,
          static_cast<long>(D.offset()));
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
    static const bool Quiet = (kwelsp_fuzz::SilenceStdout(), true);
    (void)Quiet;
    if (Size < 1)
        return 0;
    const std::size_t Count = (Data[0] & 15u) + 1;
    if (Size < 1 + Count)
        return 0;
    const uint8_t *Selectors = Data + 1;
    const HeapBytes Payload(Size - 1 - Count, Data + 1 + Count);
    if (Payload.Size > static_cast<std::size_t>(INT32_MAX) / 2)
        return 0;
    // The C decoder trusts the format, so it gets the payload followed by
    // zeros: every field it is led to ends inside that copy.
    std::vector<char> Padded(Payload.Size + 2 * kMaxFields + 1, '\0');
    if (Payload.Size != 0)
        std::memcpy(Padded.data(), Payload.Data.get(), Payload.Size);

    kwelsp::Decoder D(kwelsp::bytes_view(Payload.Data.get(), Payload.Size));
    for (std::size_t I = 0; I < Count; ++I) {
        bool Go = false;
        switch (Selectors[I] % 6) {
        case 0:
            Go = Field<bool>(D, Payload, Padded, "%B");
            break;
        case 1:
            Go = Field<char>(D, Payload, Padded, "%C");
            break;
        case 2:
            Go = Field<std::uint8_t>(D, Payload, Padded, "%X");
            break;
        case 3:
            Go = Field<std::int32_t>(D, Payload, Padded, "%L");
            break;
        case 4:
            Go = Field<std::uint32_t>(D, Payload, Padded, "%U");
            break;
        default:
            Go = Field<std::string>(D, Payload, Padded, "%S");
            break;
        }
        if (!Go)
            break;
    }
    return 0;
}
