/*
 * kwelsp/fields.hpp - the field codec's rules per C++ type: which directive a value's type
 * takes, and how one field is written and read.
 */
#ifndef KWELSP_FIELDS_HPP
#define KWELSP_FIELDS_HPP

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "../kwelsptransport.h"
#include "bytes.hpp"
#include "error.hpp"

namespace kwelsp {

/* ======================================================================== */
/* Field codec                                                              */
/* ======================================================================== */

/*
 * A payload is a run of zero-terminated fields. encode picks each field's
 * directive from the C++ type of its value:
 *
 *     bool          %B   the byte 0 or 1, then a zero byte
 *     char          %C   the character, then a zero byte
 *     std::uint8_t  %X   the byte, then a zero byte
 *     std::int32_t  %L   "%8d" text, then a zero byte
 *     std::uint32_t %U   "%8x" text, then a zero byte
 *     string-like   %S   the text, then a zero byte (std::string,
 *                        std::string_view, const char *, string literals)
 *
 * and writes byte for byte what Tokenize writes under those directives. Any
 * other type (long, even where it is 32 bits wide; short; double; a pointer
 * other than a string) does not compile. decode<Ts...> reads the fields back
 * into a std::tuple<Ts...> (a text as std::string), never reading past the
 * payload: a field that does not end inside it, the zero byte after a B, C
 * or X value included, is errc::field_missing. A %L or %U field whose text
 * is not a number of its type is errc::bad_number: after the leading
 * blanks "%8d"/"%8x" pad with, an optional sign ('-' for %L only) and
 * digits (decimal for %L; hexadecimal in either case for %U, at most 8
 * characters with the sign, as "%8x" reads) to the field's end, within the
 * type's range; the empty text is no number either (the C DeTokenize reads
 * such texts as 0, or as a part of them). A number decodes to the value
 * DeTokenize gives. Bytes after the
 * last field are left alone; Decoder reads a payload in steps.
 *
 * With a format kept as text, KWELSP_FORMAT("%L%S%B") makes the format a
 * compile-time value, and encode/decode check it against the values' types
 * while compiling: a wrong type, a directive other than the six, a lower-case
 * one, a character outside a directive or a lone '%' is a compile error.
 * There an integer of a narrower type is accepted for %L and %U where it
 * converts without loss (so the literal 42 goes to %L; 42u to %U).
 */

namespace detail {

// The directive a value's type takes in the typed codec; 0: none.
template <typename T> struct field_directive : std::integral_constant<char, 0> {};
template <> struct field_directive<bool> : std::integral_constant<char, 'B'> {};
template <> struct field_directive<char> : std::integral_constant<char, 'C'> {};
template <> struct field_directive<unsigned char> : std::integral_constant<char, 'X'> {};
template <> struct field_directive<std::int32_t> : std::integral_constant<char, 'L'> {};
template <> struct field_directive<std::uint32_t> : std::integral_constant<char, 'U'> {};
template <> struct field_directive<std::string> : std::integral_constant<char, 'S'> {};
template <> struct field_directive<std::string_view> : std::integral_constant<char, 'S'> {};
template <> struct field_directive<const char *> : std::integral_constant<char, 'S'> {};
template <> struct field_directive<char *> : std::integral_constant<char, 'S'> {};

static_assert(std::is_same_v<std::uint8_t, unsigned char>, "std::uint8_t is a byte");

template <typename T> inline constexpr char directive_of_v = field_directive<std::decay_t<T>>::value;

// The kind of a directive's field, from the library's table; 0: none.
constexpr int field_kind(char Letter) noexcept {
#define KWELSP_HPP_KIND(LETTER, KIND, ENCODE_TYPE, DECODE_TYPE, DESCRIPTION)                                 \
    if (Letter == LETTER)                                                                                    \
        return KIND;
    KWELSP_FIELD_DIRECTIVES(KWELSP_HPP_KIND)
#undef KWELSP_HPP_KIND
    return 0;
}

// The type decode gives for a directive.
template <char Letter> struct decoded_type;
template <> struct decoded_type<'B'> { using type = bool; };
template <> struct decoded_type<'C'> { using type = char; };
template <> struct decoded_type<'X'> { using type = std::uint8_t; };
template <> struct decoded_type<'L'> { using type = std::int32_t; };
template <> struct decoded_type<'U'> { using type = std::uint32_t; };
template <> struct decoded_type<'S'> { using type = std::string; };

inline std::string_view text_of(const std::string &S) noexcept {
    return S;
}
inline std::string_view text_of(std::string_view S) noexcept {
    return S;
}
inline std::string_view text_of(const char *S) noexcept {
    return S ? std::string_view(S) : std::string_view();
}

// Appends one field for Letter's directive. Numbers are written by the C
// codec itself, so their text is the library's, byte for byte.
inline void put_number_field(std::string &Out, char Letter, std::int32_t Signed, std::uint32_t Unsigned) {
    char Text[24];
    const char Format[3] = {'%', Letter, '\0'};
    const int32_t N = field_kind(Letter) == LSP_FIELD_DECIMAL ? Tokenize(Text, Format, Signed)
                                                              : Tokenize(Text, Format, Unsigned);
    Out.append(Text, static_cast<std::size_t>(N > 0 ? N : 0));
}

template <typename T> bool put_field(std::string &Out, const T &Value, std::error_code &Ec) {
    using V = std::decay_t<T>;
    constexpr char Letter = directive_of_v<V>;
    static_assert(Letter != 0, "kwelsp::encode: this type has no field directive; use bool (%B), char (%C), "
                               "std::uint8_t (%X), std::int32_t (%L), std::uint32_t (%U) or a string (%S)");
    constexpr int Kind = field_kind(Letter);
    if constexpr (Kind == LSP_FIELD_BYTE) {
        Out.push_back(static_cast<char>(static_cast<unsigned char>(Value)));
        Out.push_back('\0');
    } else if constexpr (Kind == LSP_FIELD_DECIMAL) {
        put_number_field(Out, Letter, Value, 0);
    } else if constexpr (Kind == LSP_FIELD_HEX) {
        put_number_field(Out, Letter, 0, Value);
    } else {
        static_assert(Kind == LSP_FIELD_TEXT, "a directive of unknown kind");
        if constexpr (std::is_pointer_v<T>) { // an array is never null
            if (Value == nullptr) {
                Ec = library_error(LSP_ERROR_BAD_DATA);
                return false;
            }
        }
        const std::string_view Text = text_of(Value);
        if (has_zero(Text)) {
            // The zero would end the field early and the rest would be read
            // as the next fields.
            Ec = make_error_code(errc::zero_in_text);
            return false;
        }
        Out.append(Text.data(), Text.size());
        Out.push_back('\0');
    }
    return true;
}

// Reads the text of a %L (Decimal) or %U field into Value: after the
// blanks the encoder pads with, an optional sign ('-' for %L only) and
// digits (decimal, or hexadecimal in either case, at most 8 characters
// with the sign) up to the field's end, within the type's range. Anything
// else, the empty text included, is no number (false), where the C decoder
// would give 0 or a part of it; a number reads as the C decoder reads it.
template <bool Decimal, typename T> bool parse_number(std::string_view Text, T &Value) noexcept {
    std::size_t I = 0;
    while (I < Text.size() && Text[I] == ' ')
        ++I;
    // "%8x" reads at most 8 characters after the blanks: a longer %U text
    // would be read in part by a C receiver of the same bytes.
    if (!Decimal && Text.size() - I > 8)
        return false;
    bool Negative = false;
    if (I < Text.size() && (Text[I] == '+' || (Decimal && Text[I] == '-'))) {
        Negative = Text[I] == '-';
        ++I;
    }
    if (I == Text.size())
        return false;
    const std::uint64_t Base = Decimal ? 10 : 16;
    // The largest magnitude: 2^31 for a negative %L, else the type's max.
    const std::uint64_t Limit =
        Decimal ? (Negative ? std::uint64_t{1} << 31 : std::uint64_t{INT32_MAX}) : std::uint64_t{UINT32_MAX};
    std::uint64_t Magnitude = 0;
    for (; I < Text.size(); ++I) {
        const char C = Text[I];
        int Digit = -1;
        if (C >= '0' && C <= '9')
            Digit = C - '0';
        else if (!Decimal && (C | 0x20) >= 'a' && (C | 0x20) <= 'f')
            Digit = (C | 0x20) - 'a' + 10;
        if (Digit < 0)
            return false;
        Magnitude = Magnitude * Base + static_cast<std::uint64_t>(Digit);
        if (Magnitude > Limit) // never past 2^32 * 16: no overflow
            return false;
    }
    if constexpr (Decimal)
        Value = Negative ? static_cast<T>(-static_cast<std::int64_t>(Magnitude)) : static_cast<T>(Magnitude);
    else
        Value = static_cast<T>(Magnitude);
    return true;
}

// Reads one field at Offset of Payload into Value; false with Ec when the
// field does not end inside the payload (errc::field_missing) or a number
// field's text is no number (errc::bad_number).
template <typename T> bool get_field(bytes_view Payload, std::size_t &Offset, T &Value, std::error_code &Ec) {
    constexpr char Letter = directive_of_v<T>;
    static_assert(std::is_same_v<T, bool> || std::is_same_v<T, char> || std::is_same_v<T, std::uint8_t> ||
                      std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t> ||
                      std::is_same_v<T, std::string>,
                  "kwelsp::decode: decode into bool, char, std::uint8_t, std::int32_t, std::uint32_t "
                  "or std::string");
    constexpr int Kind = field_kind(Letter);
    const std::size_t Size = Payload.size();
    const char *Base = reinterpret_cast<const char *>(Payload.data());
    if constexpr (Kind == LSP_FIELD_BYTE) {
        // The value and the zero byte after it, both inside; as in the C
        // decoder the second byte is not examined.
        if (Offset > Size || Size - Offset < 2) {
            Ec = make_error_code(errc::field_missing);
            return false;
        }
        const unsigned char Byte = static_cast<unsigned char>(Base[Offset]);
        if constexpr (std::is_same_v<T, bool>)
            Value = Byte != 0;
        else
            Value = static_cast<T>(Byte);
        Offset += 2;
        return true;
    } else {
        const void *Zero = Offset < Size ? std::memchr(Base + Offset, '\0', Size - Offset) : nullptr;
        if (Zero == nullptr) {
            Ec = make_error_code(errc::field_missing);
            return false;
        }
        const std::size_t Length =
            static_cast<std::size_t>(static_cast<const char *>(Zero) - (Base + Offset));
        if constexpr (Kind == LSP_FIELD_TEXT) {
            Value.assign(Base + Offset, Length);
        } else {
            if (!parse_number<Kind == LSP_FIELD_DECIMAL>(std::string_view(Base + Offset, Length), Value)) {
                Ec = make_error_code(errc::bad_number);
                return false;
            }
        }
        Offset += Length + 1;
        return true;
    }
}

} // namespace detail

} // namespace kwelsp

#endif /* KWELSP_FIELDS_HPP */
