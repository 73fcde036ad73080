/*
 * kwelsp/format.hpp - formats checked while compiling: KWELSP_FORMAT("%L%S%B") and the
 * rules that make a wrong type or directive a compile error.
 */
#ifndef KWELSP_FORMAT_HPP
#define KWELSP_FORMAT_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "fields.hpp"

namespace kwelsp {

/* ------------------------------------------------------------------------ */
/* Formats checked while compiling                                          */
/* ------------------------------------------------------------------------ */

namespace detail {

// What a KWELSP_FORMAT's type derives from: its text is F::text(), a
// constant expression, so the format can be checked against the argument
// types while compiling (the technique {fmt} uses in C++17).
struct format_string_base {};

template <typename T>
inline constexpr bool is_format_v = std::is_base_of_v<format_string_base, std::decay_t<T>>;

template <typename... Ts> struct first_is_format : std::false_type {};
template <typename T, typename... Ts>
struct first_is_format<T, Ts...> : std::bool_constant<is_format_v<T>> {};

// Whether the first value is a string literal (a char array): as the first
// value of the untyped encode it is almost always a C format by mistake.
template <typename... Ts> struct first_is_text_literal : std::false_type {};
template <typename T, typename... Ts>
struct first_is_text_literal<T, Ts...>
    : std::bool_constant<std::is_array_v<T> &&
                         std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>> {};

// Bit of a directive letter in the masks below, from the library's table
// (in its order); 0 for a letter that is no directive.
constexpr unsigned directive_bit(char Letter) noexcept {
    unsigned Bit = 1;
#define KWELSP_HPP_BIT(LETTER, KIND, ENCODE_TYPE, DECODE_TYPE, DESCRIPTION)                                  \
    if (Letter == LETTER)                                                                                    \
        return Bit;                                                                                          \
    Bit <<= 1;
    KWELSP_FIELD_DIRECTIVES(KWELSP_HPP_BIT)
#undef KWELSP_HPP_BIT
    return 0;
}

template <typename T>
inline constexpr bool is_character_v =
    std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char> ||
    std::is_same_v<T, wchar_t> || std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

// An integer type narrower than 32 bits that is neither bool nor a
// character: it converts to the number directives without loss.
template <typename T>
inline constexpr bool is_small_integer_v =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !is_character_v<T> && sizeof(T) < 4;

// The directives a value of type T may be written under in a checked format.
template <typename T> constexpr unsigned encodable_mask() noexcept {
    using V = std::decay_t<T>;
    unsigned Mask = 0;
    if (directive_of_v<V> != 0)
        Mask |= directive_bit(directive_of_v<V>);
    if constexpr (is_small_integer_v<V>) {
        Mask |= directive_bit('L'); // every value fits an int32_t
        if (std::is_unsigned_v<V>)
            Mask |= directive_bit('U');
    }
    return Mask;
}

// The directive a decoder destination of type T takes: exactly the type
// decode gives for it.
template <typename T> constexpr unsigned decodable_mask() noexcept {
    unsigned Mask = 0;
#define KWELSP_HPP_DECODABLE(LETTER, KIND, ENCODE_TYPE, DECODE_TYPE, DESCRIPTION)                            \
    if (std::is_same_v<T, typename decoded_type<LETTER>::type>)                                              \
        Mask |= directive_bit(LETTER);
    KWELSP_FIELD_DIRECTIVES(KWELSP_HPP_DECODABLE)
#undef KWELSP_HPP_DECODABLE
    return Mask;
}

enum class format_problem {
    none,
    not_a_directive,   // a character other than '%' where a directive starts
    lone_percent,      // a '%' ending the format
    unknown_directive, // not one of B C X L U S (lower case included)
    too_few_values,    // more directives than values
    too_many_values,   // more values than directives
    wrong_type,        // a value's type does not fit its directive
};

struct format_check {
    format_problem Problem;
    std::size_t Directives;
};

// Walks Format; with Check, value I must fit directive I (its bit in
// Masks[I]), else only the directives' syntax is checked.
template <std::size_t N>
constexpr format_check check_format(std::string_view Format, const std::array<unsigned, N> &Masks,
                                    bool Check) noexcept {
    std::size_t Count = 0;
    for (std::size_t At = 0; At < Format.size(); At += 2) {
        if (Format[At] != '%')
            return {format_problem::not_a_directive, Count};
        if (At + 1 == Format.size())
            return {format_problem::lone_percent, Count};
        const unsigned Bit = directive_bit(Format[At + 1]);
        if (Bit == 0)
            return {format_problem::unknown_directive, Count};
        if (Check) {
            if (Count >= N)
                return {format_problem::too_few_values, Count};
            if ((Masks[Count] & Bit) == 0)
                return {format_problem::wrong_type, Count};
        }
        ++Count;
    }
    if (Check && Count < N)
        return {format_problem::too_many_values, Count};
    return {format_problem::none, Count};
}

// The static_asserts that make a bad format a compile error, each with its
// own message; true when the format is good.
template <format_problem P> constexpr bool assert_format() noexcept {
    static_assert(P != format_problem::not_a_directive,
                  "KWELSP_FORMAT: a format is made of directives only, each a '%' and a letter");
    static_assert(P != format_problem::lone_percent, "KWELSP_FORMAT: a lone '%' ends the format");
    static_assert(P != format_problem::unknown_directive,
                  "KWELSP_FORMAT: unknown directive; the directives are %B %C %X %L %U %S, in capitals");
    static_assert(P != format_problem::too_few_values, "KWELSP_FORMAT: more directives than values");
    static_assert(P != format_problem::too_many_values, "KWELSP_FORMAT: more values than directives");
    static_assert(P != format_problem::wrong_type,
                  "KWELSP_FORMAT: a value's type does not fit its directive (%B bool, %C char, "
                  "%X std::uint8_t, %L std::int32_t, %U std::uint32_t, %S a string; never long)");
    return P == format_problem::none;
}

template <typename F, typename... Ts> constexpr bool encode_format_ok() noexcept {
    constexpr std::array<unsigned, sizeof...(Ts)> Masks{encodable_mask<Ts>()...};
    return assert_format<check_format(F::text(), Masks, true).Problem>();
}

template <typename F, typename... Ts> constexpr bool decode_format_ok() noexcept {
    constexpr std::array<unsigned, sizeof...(Ts)> Masks{decodable_mask<Ts>()...};
    return assert_format<check_format(F::text(), Masks, true).Problem>();
}

template <typename F> constexpr bool format_syntax_ok() noexcept {
    constexpr std::array<unsigned, 0> None{};
    return assert_format<check_format(F::text(), None, false).Problem>();
}

// Value written under Letter, converted to the directive's own type (the
// check allowed only conversions without loss).
template <char Letter, typename T> bool put_as(std::string &Out, const T &Value, std::error_code &Ec) {
    if constexpr (Letter == 'L')
        return put_field(Out, static_cast<std::int32_t>(Value), Ec);
    else if constexpr (Letter == 'U')
        return put_field(Out, static_cast<std::uint32_t>(Value), Ec);
    else
        return put_field(Out, Value, Ec);
}

template <typename F, typename... Ts, std::size_t... I>
bool put_formatted(std::string &Out, std::error_code &Ec, std::index_sequence<I...>, const Ts &...Values) {
    return (put_as<F::text()[2 * I + 1]>(Out, Values, Ec) && ...);
}

template <typename F, std::size_t... I>
auto decoded_tuple(std::index_sequence<I...>)
    -> std::tuple<typename decoded_type<F::text()[2 * I + 1]>::type...>;

template <typename F>
using format_tuple_t = decltype(decoded_tuple<F>(
    std::make_index_sequence < format_syntax_ok<F>() ? F::text().size() / 2 : 0 > ()));

} // namespace detail

/* A format as a compile-time value, for encode and decode:
 *
 *     kwelsp::encode(KWELSP_FORMAT("%L%S%B"), 42, "abc", true)
 *     auto [n, s, b] = kwelsp::decode(KWELSP_FORMAT("%L%S%B"), payload);
 *
 * The argument must be a string literal. The format is made only of the six
 * directives %B %C %X %L %U %S. */
#define KWELSP_FORMAT(Literal)                                                                               \
    ([] {                                                                                                    \
        struct kwelsp_format_string : ::kwelsp::detail::format_string_base {                                 \
            static constexpr ::std::string_view text() { return Literal; }                                   \
        };                                                                                                   \
        return kwelsp_format_string{};                                                                       \
    }())

} // namespace kwelsp

#endif /* KWELSP_FORMAT_HPP */
