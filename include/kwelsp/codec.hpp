/*
 * kwelsp/codec.hpp - the typed field codec: encode, decode and Decoder, with or without
 * a format checked while compiling. Needs nothing of the transport: a
 * program that only builds or reads payloads includes this alone.
 */
#ifndef KWELSP_CODEC_HPP
#define KWELSP_CODEC_HPP

#include <cstddef>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include "bytes.hpp"
#include "error.hpp"
#include "fields.hpp"
#include "format.hpp"

namespace kwelsp {

/* Encodes Values as a field string, setting Ec instead of throwing (the
 * error_code comes first, as the values are a pack): errc::zero_in_text for
 * a text holding a zero byte, LSP_ERROR_BAD_DATA for a null C string. The
 * result may be longer than a payload may be (16384 bytes): a send refuses
 * it then. */
template <typename... Ts, std::enable_if_t<!detail::first_is_format<Ts...>::value, int> = 0>
[[nodiscard]] std::string encode(std::error_code &Ec, const Ts &...Values) {
    static_assert(!detail::first_is_text_literal<Ts...>::value,
                  "kwelsp::encode: a string literal first looks like a C format, which would be "
                  "encoded as a text field; write encode(KWELSP_FORMAT(\"%L%S\"), values...) for a "
                  "format, or encode(std::string_view(\"text\"), ...) for a text field first");
    Ec.clear();
    std::string Out;
    const bool Ok = (detail::put_field(Out, Values, Ec) && ...);
    if (!Ok)
        Out.clear();
    return Out;
}

/* Encodes Values as a field string; throws Error where the form above sets
 * Ec. */
template <typename... Ts, std::enable_if_t<!detail::first_is_format<Ts...>::value, int> = 0>
[[nodiscard]] std::string encode(const Ts &...Values) {
    std::error_code Ec;
    std::string Out = encode(Ec, Values...);
    detail::throw_on(Ec, "kwelsp::encode");
    return Out;
}

/* Encodes Values under a KWELSP_FORMAT, which the compiler checks against
 * their types. */
template <typename F, typename... Ts, std::enable_if_t<detail::is_format_v<F>, int> = 0>
[[nodiscard]] std::string encode(std::error_code &Ec, F, const Ts &...Values) {
    Ec.clear();
    std::string Out;
    if constexpr (detail::encode_format_ok<F, Ts...>()) {
        if (!detail::put_formatted<F>(Out, Ec, std::index_sequence_for<Ts...>(), Values...))
            Out.clear();
    }
    return Out;
}
template <typename F, typename... Ts, std::enable_if_t<detail::is_format_v<F>, int> = 0>
[[nodiscard]] std::string encode(F Format, const Ts &...Values) {
    std::error_code Ec;
    std::string Out = encode(Ec, Format, Values...);
    detail::throw_on(Ec, "kwelsp::encode");
    return Out;
}

/* Reads a payload field by field, from its start or where the last read
 * ended (as DeTokenizeWithOffset does), never past its end. */
class Decoder {
public:
    explicit Decoder(bytes_view Payload, std::size_t Offset = 0) noexcept
        : Payload_(Payload), Offset_(Offset) {}

    /* Reads one field into Value (bool, char, std::uint8_t, std::int32_t,
     * std::uint32_t or std::string). On failure nothing moves. */
    template <typename T> bool read(T &Value, std::error_code &Ec) {
        Ec.clear();
        std::size_t At = Offset_;
        if (!take(Value, At, Fields_, Ec))
            return false;
        Offset_ = At;
        ++Fields_;
        return true;
    }
    template <typename T> void read(T &Value) {
        std::error_code Ec;
        read(Value, Ec);
        throw_on(Ec, "kwelsp::Decoder::read");
    }
    /* Reads the next fields into a tuple. */
    template <typename... Ts> [[nodiscard]] std::tuple<Ts...> read(std::error_code &Ec) {
        return read_tuple<std::tuple<Ts...>>(Ec);
    }
    template <typename... Ts> [[nodiscard]] std::tuple<Ts...> read() {
        std::error_code Ec;
        std::tuple<Ts...> Values = read<Ts...>(Ec);
        throw_on(Ec, "kwelsp::Decoder::read");
        return Values;
    }

    /* Reads the next fields into a std::tuple type Tuple: all of them, or on
     * failure none (nothing moves). */
    template <typename Tuple> [[nodiscard]] Tuple read_tuple(std::error_code &Ec) {
        Ec.clear();
        Tuple Values;
        std::size_t At = Offset_;
        std::size_t Read = Fields_;
        const bool Ok = std::apply(
            [&](auto &...V) { return ((take(V, At, Read, Ec) && (++Read, true)) && ...); }, Values);
        if (Ok) {
            Offset_ = At;
            Fields_ = Read;
        }
        return Values;
    }

    /* Bytes read so far (the offset of the next field). */
    std::size_t offset() const noexcept { return Offset_; }
    /* Bytes left after the last field read. */
    std::size_t remaining() const noexcept {
        return Offset_ < Payload_.size() ? Payload_.size() - Offset_ : 0;
    }
    /* Fields read so far. */
    std::size_t fields() const noexcept { return Fields_; }

    /* Where the last failed read failed, for a message: "field 3 (%L) at
     * byte 12", counting fields from 1 over this Decoder's reads. Empty
     * while no read has failed. */
    std::string failure() const {
        if (FailedField_ == 0)
            return std::string();
        std::string Text = "field " + std::to_string(FailedField_);
        if (FailedDirective_ != 0)
            Text += std::string(" (%") + FailedDirective_ + ")";
        return Text + " at byte " + std::to_string(FailedAt_);
    }

    /* throw_on with the failure's place: "kwelsp::decode: field 3 (%L) at
     * byte 12". */
    void throw_on(const std::error_code &Ec, const char *What) const {
        if (Ec)
            throw Error(Ec, std::string(What) + ": " + failure());
    }

private:
    template <typename T> bool take(T &Value, std::size_t &At, std::size_t Before, std::error_code &Ec) {
        const std::size_t Start = At;
        if (detail::get_field(Payload_, At, Value, Ec))
            return true;
        FailedField_ = Before + 1;
        FailedDirective_ = detail::directive_of_v<T>;
        FailedAt_ = Start;
        return false;
    }

    bytes_view Payload_;
    std::size_t Offset_;
    std::size_t Fields_ = 0;
    std::size_t FailedField_ = 0;
    char FailedDirective_ = 0;
    std::size_t FailedAt_ = 0;
};

/* Decodes the fields at the start of Payload as Ts... . Throws Error with
 * errc::field_missing when a field does not end inside the payload. */
template <typename... Ts> [[nodiscard]] std::tuple<Ts...> decode(bytes_view Payload) {
    Decoder D(Payload);
    std::error_code Ec;
    std::tuple<Ts...> Values = D.read<Ts...>(Ec);
    D.throw_on(Ec, "kwelsp::decode");
    return Values;
}
template <typename... Ts> [[nodiscard]] std::tuple<Ts...> decode(bytes_view Payload, std::error_code &Ec) {
    return Decoder(Payload).read<Ts...>(Ec);
}

/* Decodes the fields at the start of Payload under a KWELSP_FORMAT into a
 * tuple of the directives' types (%B bool, %C char, %X std::uint8_t,
 * %L std::int32_t, %U std::uint32_t, %S std::string). */
template <typename F, std::enable_if_t<detail::is_format_v<F>, int> = 0>
[[nodiscard]] detail::format_tuple_t<F> decode(F, bytes_view Payload, std::error_code &Ec) {
    return Decoder(Payload).template read_tuple<detail::format_tuple_t<F>>(Ec);
}
template <typename F, std::enable_if_t<detail::is_format_v<F>, int> = 0>
[[nodiscard]] detail::format_tuple_t<F> decode(F, bytes_view Payload) {
    Decoder D(Payload);
    std::error_code Ec;
    detail::format_tuple_t<F> Values = D.template read_tuple<detail::format_tuple_t<F>>(Ec);
    D.throw_on(Ec, "kwelsp::decode");
    return Values;
}

/* Decodes under a KWELSP_FORMAT into the variables given, whose types the
 * compiler checks against the directives (exactly the types above). Returns
 * the bytes read. On failure the variables hold what was read before it. */
namespace detail {

template <typename F, typename... Ts>
std::size_t decode_into(Decoder &D, std::error_code &Ec, Ts &...Values) {
    Ec.clear();
    if constexpr (decode_format_ok<F, Ts...>()) {
        std::error_code Local;
        if (!(D.read(Values, Local) && ...))
            Ec = Local;
    }
    return D.offset();
}

} // namespace detail

template <typename F, typename... Ts, std::enable_if_t<detail::is_format_v<F>, int> = 0>
std::size_t decode(std::error_code &Ec, F, bytes_view Payload, Ts &...Values) {
    Decoder D(Payload);
    return detail::decode_into<F>(D, Ec, Values...);
}
template <typename F, typename... Ts, std::enable_if_t<detail::is_format_v<F>, int> = 0>
std::size_t decode(F, bytes_view Payload, Ts &...Values) {
    Decoder D(Payload);
    std::error_code Ec;
    const std::size_t N = detail::decode_into<F>(D, Ec, Values...);
    D.throw_on(Ec, "kwelsp::decode");
    return N;
}

} // namespace kwelsp

#endif /* KWELSP_CODEC_HPP */
