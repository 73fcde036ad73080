/*
 * kwelsp/error.hpp - the binding's errors: its own conditions (kwelsp::errc),
 * the category that names them and every result code of the library, and
 * kwelsp::Error, what every throwing call throws.
 */
#ifndef KWELSP_ERROR_HPP
#define KWELSP_ERROR_HPP

#include <string.h>

#include <cstdint>
#include <string>
#include <system_error>

#include "../kwelsp.h"
#include "config.hpp"

namespace kwelsp {

/* ======================================================================== */
/* Errors                                                                   */
/* ======================================================================== */

/* The binding's own conditions once: enumerator (its name too) and text,
 * in the order of their values, from 1. errc is made from it; a new one
 * goes last, so that no value changes. */
#define KWELSP_HPP_OWN_CODES(X)                                                                              \
    X(no_listener, "no listener: nobody has the FIFO open for reading")                                      \
    X(not_a_fifo, "not a FIFO: the name is not a named pipe")                                                \
    X(timed_out, "timed out")                                                                                \
    X(payload_too_large, "payload too large: more than 16384 bytes")                                         \
    X(short_frame, "short frame: the message arrived cut off")                                               \
    X(field_missing, "field missing: a field does not end inside the payload")                               \
    X(reader_gone, "reader gone: the FIFO's reader went away")                                               \
    X(zero_in_text, "a text field holds a zero byte")                                                        \
    X(name_has_zero, "the name holds a zero byte")                                                           \
    X(broken_stream, "stream broken: a frame announced more than 16384 payload bytes")                       \
    X(pipe_full, "pipe full: no room for the whole frame now, nothing was written")                          \
    X(name_in_use, "name in use: a live reader has the FIFO open")                                           \
    X(foreign_owner, "the name belongs to another user")                                                     \
    X(is_symlink, "the name is a symbolic link, which is not followed")                                      \
    X(closed, "closed while waiting")                                                                        \
    X(unsafe_directory, "the name's directory is writable by other users and not sticky")                    \
    X(name_lost, "the name no longer names this service's FIFO: it was renamed, removed or replaced")        \
    X(too_many_pending, "too many pending: the client holds as many requests as it may")                     \
    X(concurrent_use, "concurrent use: another thread is inside a call on the same object")                  \
    X(bad_number, "bad number: a %L or %U field's text is not a number of its type")

namespace detail {
// The position of each own condition in the list, from 1: errc's values.
enum own_code_index : int {
    own_code_index_none_ = 0,
#define KWELSP_HPP_OWN_INDEX(NAME, TEXT) own_code_index_##NAME,
    KWELSP_HPP_OWN_CODES(KWELSP_HPP_OWN_INDEX)
#undef KWELSP_HPP_OWN_INDEX
};
} // namespace detail

/* The binding's own conditions. They are positive, so they never meet the
 * library's result codes (all negative) in the same category. */
enum class errc : int {
#define KWELSP_HPP_OWN_ENUMERATOR(NAME, TEXT) NAME = detail::own_code_index_##NAME,
    KWELSP_HPP_OWN_CODES(KWELSP_HPP_OWN_ENUMERATOR)
#undef KWELSP_HPP_OWN_ENUMERATOR
};
static_assert(static_cast<int>(errc::no_listener) == 1 && static_cast<int>(errc::bad_number) == 20,
              "the values of errc are kept: a new condition goes last in KWELSP_HPP_OWN_CODES");

/* The name of a value of kwelsp::category(): a result code of the library
 * ("LSP_ERROR_BAD_DATA") or a binding condition ("no_listener"), or null for
 * a value with no name (0, -1 and unknown values). A system error number is
 * not such a value: name an error_code with the overload below. */
inline const char *code_name(int Value) noexcept {
#define KWELSP_HPP_ROW(NAME, VALUE, TEXT)                                                                    \
    case VALUE:                                                                                              \
        return #NAME;
#define KWELSP_HPP_OWN_ROW(NAME, TEXT)                                                                       \
    case static_cast<int>(errc::NAME):                                                                       \
        return #NAME;
    switch (Value) {
        KWELSP_RESULT_CODES(KWELSP_HPP_ROW)
        KWELSP_HPP_OWN_CODES(KWELSP_HPP_OWN_ROW)
    default:
        return nullptr;
    }
#undef KWELSP_HPP_ROW
#undef KWELSP_HPP_OWN_ROW
}

namespace detail {

class error_category_impl final : public std::error_category {
public:
    const char *name() const noexcept override { return "kwelsp"; }

    std::string message(int Value) const override {
#define KWELSP_HPP_ROW(NAME, VALUE, TEXT)                                                                    \
    case VALUE:                                                                                              \
        return TEXT;
#define KWELSP_HPP_OWN_ROW(NAME, TEXT)                                                                       \
    case static_cast<int>(errc::NAME):                                                                       \
        return TEXT;
        switch (Value) {
        case 0:
            return "success";
        case -1:
            return "a system call failed, or nothing was there to read";
            KWELSP_RESULT_CODES(KWELSP_HPP_ROW)
            KWELSP_HPP_OWN_CODES(KWELSP_HPP_OWN_ROW)
        default:
            return "unknown result " + std::to_string(Value);
        }
#undef KWELSP_HPP_ROW
#undef KWELSP_HPP_OWN_ROW
    }

    // So that portable code can test for the general conditions.
    std::error_condition default_error_condition(int Value) const noexcept override {
        switch (Value) {
        case static_cast<int>(errc::timed_out):
            return std::errc::timed_out;
        case static_cast<int>(errc::reader_gone):
            return std::errc::broken_pipe;
        case static_cast<int>(errc::broken_stream):
            return std::errc::bad_message;
        case static_cast<int>(errc::no_listener):
            return std::errc::no_such_device_or_address;
        case static_cast<int>(errc::payload_too_large):
            return std::errc::message_size;
        case static_cast<int>(errc::pipe_full):
            return std::errc::resource_unavailable_try_again;
        case static_cast<int>(errc::name_in_use):
            return std::errc::address_in_use;
        case static_cast<int>(errc::foreign_owner):
            return std::errc::permission_denied;
        case static_cast<int>(errc::unsafe_directory):
            return std::errc::permission_denied;
        case static_cast<int>(errc::is_symlink):
            return std::errc::too_many_symbolic_link_levels;
        case static_cast<int>(errc::not_a_fifo):
            return std::errc::invalid_argument;
        case static_cast<int>(errc::too_many_pending):
            return std::errc::no_buffer_space;
        case static_cast<int>(errc::concurrent_use):
            return std::errc::device_or_resource_busy;
        case static_cast<int>(errc::bad_number):
            return std::errc::invalid_argument;
        case LSP_ERROR_NO_MEMORY:
            return std::errc::not_enough_memory;
        default:
            return std::error_condition(Value, *this);
        }
    }
};

} // namespace detail

/* The category of the library's result codes and the binding's conditions.
 * message() gives a text a person understands for each of them. */
inline const std::error_category &category() noexcept {
    static const detail::error_category_impl Instance;
    return Instance;
}

inline std::error_code make_error_code(errc E) noexcept {
    return std::error_code(static_cast<int>(E), category());
}

/* The name of Ec's value in its own category: code_name(int) for the
 * binding's category, the errno symbol ("ENOENT") for a system error, null
 * otherwise. */
inline const char *code_name(const std::error_code &Ec) noexcept {
    if (Ec.category() == category())
        return code_name(Ec.value());
    if (Ec.category() == std::system_category() || Ec.category() == std::generic_category()) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
        return ::strerrorname_np(Ec.value());
#endif
    }
    return nullptr;
}

/* A result code of the library (negative) as an error_code. */
inline std::error_code library_error(int32_t Code) noexcept {
    return std::error_code(static_cast<int>(Code), category());
}

/* What every throwing call of the binding throws. */
class Error : public std::system_error {
public:
    using std::system_error::system_error;
};

namespace detail {

inline void throw_on(const std::error_code &Ec, const char *What) {
    if (Ec)
        throw Error(Ec, What);
}

// The same, naming the path the call was about: "kwelsp::Peer /run/svc".
inline void throw_on(const std::error_code &Ec, const char *What, const std::string &Name) {
    if (Ec)
        throw Error(Ec, std::string(What) + " " + Name);
}

inline std::error_code errno_code(int Errno) noexcept {
    return std::error_code(Errno, std::system_category());
}

} // namespace detail

} // namespace kwelsp

namespace std {
template <> struct is_error_code_enum<kwelsp::errc> : true_type {};
} // namespace std

#endif /* KWELSP_ERROR_HPP */
