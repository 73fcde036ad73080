// kwelspinternal.h - what the library's sources share and clients never see:
// the sizes and retry bounds and the two print helpers.
#ifndef KWELSPINTERNAL_H
#define KWELSPINTERNAL_H

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kwelsp.h"

namespace kwelsp {

// Sizes of the frame, and the most one pipe read takes. No call stages a
// frame on the heap: every read and write moves bytes between the pipe and
// the caller's memory directly.
constexpr std::size_t kHeaderSize = LSP_HEADER_SIZE;        // 32
constexpr std::size_t kMaxPayload = LSP_MAX_PAYLOAD;        // 16384
constexpr std::size_t kMaxReadSize = kMaxPayload;           // 16384
constexpr std::size_t kMaxNameLength = LSP_MAX_NAME_LENGTH; // 255

// Retry bounds: immediate, no sleeping.
constexpr int kSendRetries = LSP_SEND_RETRIES;       // 100
constexpr int kReceiveRetries = LSP_RECEIVE_RETRIES; // 10000

// The table of result codes names every code with the number its macro has.
#define KWELSP_CHECK_CODE(NAME, VALUE, TEXT) \
    static_assert((NAME) == (VALUE), #NAME " differs from its table row");
KWELSP_RESULT_CODES(KWELSP_CHECK_CODE)
#undef KWELSP_CHECK_CODE

// A trace: printed only while DEBUG_FLAG is exactly 1. errno is left as it
// was, so a trace between a failed call and its strerror changes nothing.
void TracePrint(const char *Format, ...) __attribute__((format(printf, 1, 2)));

// A message printed whatever DEBUG_FLAG says. Leaves errno alone too.
void Say(const char *Format, ...) __attribute__((format(printf, 1, 2)));

inline bool TracingOn() noexcept {
    return __builtin_expect(DEBUG_FLAG == 1, 0);
}

// The check is inline so that with tracing off a trace costs one load and a
// branch; the formatting stays out of line.
#define KWELSP_TRACE(...)                       \
    do {                                        \
        if (::kwelsp::TracingOn())              \
            ::kwelsp::TracePrint(__VA_ARGS__);  \
    } while (0)

// Text for a %s argument that may be null.
inline const char *OrNull(const char *Text) noexcept {
    return Text ? Text : "(null)";
}

} // namespace kwelsp

#endif // KWELSPINTERNAL_H
