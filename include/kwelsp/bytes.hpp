/*
 * kwelsp/bytes.hpp - the sizes of a frame, its 32-byte Header, bytes_view
 * (what payload parameters take) and Message (a header and its payload).
 */
#ifndef KWELSP_BYTES_HPP
#define KWELSP_BYTES_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

#include "../kwelsp.h"
#include "config.hpp"

namespace kwelsp {

/* ======================================================================== */
/* Sizes and the header                                                     */
/* ======================================================================== */

/* The 32-byte header that opens every frame: LSP_HEADER_PACKET itself, with
 * its fields (SrcHandle, DestHandle, LocalSequenceNumber,
 * RemoteSequenceNumber, opCode, ReturnCode, DataLength, Data). Write
 * `kwelsp::Header h{};` for a zeroed one. */
using Header = LSP_HEADER_PACKET;

inline constexpr std::size_t header_size = LSP_HEADER_SIZE;         // 32
inline constexpr std::size_t max_payload = LSP_MAX_PAYLOAD;         // 16384
inline constexpr std::size_t max_name_length = LSP_MAX_NAME_LENGTH; // 255

static_assert(sizeof(Header) == header_size, "the header is 32 bytes");
static_assert(std::is_trivially_copyable_v<Header>, "the header is copied as bytes");

/* ======================================================================== */
/* Payload bytes                                                            */
/* ======================================================================== */

/* A read-only view of contiguous bytes: what send and decode take. It is made
 * from a pointer and a size, from a C string or string literal (without its
 * zero byte), from an array of anything but char (all of it), or from any
 * contiguous container of trivially copyable elements with data() and size()
 * (std::string, std::string_view, std::vector, std::array, ...). It does not
 * own the bytes. */
class bytes_view {
public:
    constexpr bytes_view() noexcept = default;
    bytes_view(const void *Data, std::size_t Size) noexcept
        : Data_(static_cast<const unsigned char *>(Data)), Size_(Data ? Size : 0) {}
    bytes_view(const char *Text) noexcept
        : Data_(reinterpret_cast<const unsigned char *>(Text)), Size_(Text ? std::strlen(Text) : 0) {}

    template <
        typename C,
        typename E = std::remove_cv_t<std::remove_pointer_t<decltype(std::data(std::declval<const C &>()))>>,
        typename = decltype(std::size(std::declval<const C &>())),
        typename = std::enable_if_t<std::is_trivially_copyable_v<E> &&
                                    !std::is_same_v<std::decay_t<C>, bytes_view> && !std::is_array_v<C>>>
    bytes_view(const C &Contiguous) noexcept
        : Data_(reinterpret_cast<const unsigned char *>(std::data(Contiguous))),
          Size_(std::size(Contiguous) * sizeof(E)) {}

    // A char array is taken as a C string (above); any other array whole.
    template <typename T, std::size_t N,
              typename = std::enable_if_t<std::is_trivially_copyable_v<T> &&
                                          !std::is_same_v<std::remove_cv_t<T>, char>>>
    bytes_view(const T (&Array)[N]) noexcept
        : Data_(reinterpret_cast<const unsigned char *>(Array)), Size_(N * sizeof(T)) {}

    const unsigned char *data() const noexcept { return Data_; }
    std::size_t size() const noexcept { return Size_; }
    bool empty() const noexcept { return Size_ == 0; }
    const unsigned char *begin() const noexcept { return Data_; }
    const unsigned char *end() const noexcept { return Data_ + Size_; }
    std::string_view as_chars() const noexcept {
        return std::string_view(reinterpret_cast<const char *>(Data_), Size_);
    }

private:
    const unsigned char *Data_ = nullptr;
    std::size_t Size_ = 0;
};

/* One message taken off a transport: its header as it came, and its payload
 * (exactly header.DataLength bytes, none when DataLength <= 0). */
struct Message {
    Header header{};
    std::string payload;
};

namespace detail {

inline bool has_zero(std::string_view Text) noexcept {
    return Text.find('\0') != std::string_view::npos;
}

} // namespace detail

} // namespace kwelsp

#endif /* KWELSP_BYTES_HPP */
