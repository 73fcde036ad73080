// kwelspinternal.h - what the library's sources share and clients never see:
// the sizes and retry bounds and the two print helpers.
#ifndef KWELSPINTERNAL_H
#define KWELSPINTERNAL_H

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kwelsp.h"

namespace kwelsp {

// Sizes of the frame, and the most one pipe read takes. No call stages a
// frame on the heap: reads go straight into the caller's memory, and a
// send writes from it, or from a copy on the stack for a frame small enough
// to go out in one write(2).
constexpr std::size_t kHeaderSize = LSP_HEADER_SIZE;        // 32
constexpr std::size_t kMaxPayload = LSP_MAX_PAYLOAD;        // 16384
constexpr std::size_t kMaxReadSize = kMaxPayload;           // 16384
constexpr std::size_t kMaxNameLength = LSP_MAX_NAME_LENGTH; // 255

// Retry bounds: immediate, no sleeping.
constexpr int kSendRetries = LSP_SEND_RETRIES;       // 100
constexpr int kReceiveRetries = LSP_RECEIVE_RETRIES; // 10000

// How long a frame that has begun may take for its rest, at either end: a
// send that has written part of a frame above PIPE_BUF waits this long in
// poll(2) for room for the rest, and a receive whose immediate retries
// found no more of a frame begun waits this long for it to come. Far longer
// than a reader that is reading takes to free a page, or than a writer
// preempted in the middle of a frame is kept off the processor, so only a
// reader or writer that stopped (or left) leaves a frame cut.
constexpr int kRestWaitMs = 1000;

// The largest write a pipe takes whole or not at all.
constexpr std::size_t kPipeBuf = LSP_PIPE_BUF; // 4096

// The table of result codes names every code with the number its macro has.
#define KWELSP_CHECK_CODE(NAME, VALUE, TEXT)                                                                 \
    static_assert((NAME) == (VALUE), #NAME " differs from its table row");
KWELSP_RESULT_CODES(KWELSP_CHECK_CODE)
#undef KWELSP_CHECK_CODE

// Where the library's messages and traces go: KWELSP_MESSAGES, read once
// at the first message, says "stdout" (also when unset or anything else),
// "stderr", or "off" (nothing printed, nothing formatted).
enum class MessageSink { Stdout, Stderr, Off };
[[nodiscard]] MessageSink Sink() noexcept;

// A trace: printed only while DEBUG_FLAG is exactly 1. errno is left as it
// was, so a trace between a failed call and its strerror changes nothing.
void TracePrint(const char *Format, ...) __attribute__((format(printf, 1, 2)));

// A message of fixed text, printed whatever DEBUG_FLAG says; no format is
// walked. Leaves errno alone too.
void Say(const char *Text) noexcept;

// The two messages an empty poll prints, built by hand: the text is fixed
// but for a number and strerror(Errno), which is looked up only when the
// message is printed. Both leave errno alone.
//   "Read error occurred on Handle %d...%s\n"
void SayReadError(int32_t Handle, int Errno) noexcept;
//   "Error reading header...rc=%d--%s\n"
void SayHeaderError(int32_t Rc, int Errno) noexcept;

inline bool TracingOn() noexcept {
    return __builtin_expect(DEBUG_FLAG == 1, 0);
}

// The check is inline so that with tracing off a trace costs one load and a
// branch; the formatting stays out of line.
#define KWELSP_TRACE(...)                                                                                    \
    do {                                                                                                     \
        if (::kwelsp::TracingOn())                                                                           \
            ::kwelsp::TracePrint(__VA_ARGS__);                                                               \
    } while (0)

// One exported operation that may print, from its start to its return.
// Within it a message identical to the one before it is counted, not
// printed again; when the call ends, one line says how many repeats there
// were. Every operation that prints holds one, so that a run never reaches
// from one call into the next. Costs one load of a flag when the process
// has printed nothing yet.
class CallMessages {
public:
    CallMessages() noexcept = default;
    ~CallMessages() {
        if (__builtin_expect(AnyPrinted.load(std::memory_order_relaxed), 0))
            EndOfCall();
    }
    CallMessages(const CallMessages &) = delete;
    CallMessages &operator=(const CallMessages &) = delete;

    // Set once the first message has been printed in this process.
    static std::atomic<bool> AnyPrinted;

private:
    static void EndOfCall() noexcept;
};

// Text for a %s argument that may be null.
inline const char *OrNull(const char *Text) noexcept {
    return Text ? Text : "(null)";
}

} // namespace kwelsp

#endif // KWELSPINTERNAL_H
