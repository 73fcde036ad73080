/*
 * kwelsp.hpp - the C++17 binding of libkwelsptransport: owned transports and
 * peers, receiving with std::optional and std::chrono timeouts, error codes
 * with an exception beside every failing call, and a field codec whose types
 * the compiler checks.
 *
 * Header-only, over the C operations of kwelsptransport.h: a C++ client links
 * the same libkwelsptransport.so.0 as a C client, and nothing here adds to
 * the library's exported names.
 *
 * A request and its reply, one process per side:
 *
 *     // service: publishes its name (makes the FIFO) and answers
 *     kwelsp::Transport in = kwelsp::Transport::publish("/run/svc/requests");
 *     std::optional<kwelsp::Message> m = in.receive_for(std::chrono::seconds(5));
 *     if (m) {
 *         auto [n, text] = kwelsp::decode<std::int32_t, std::string>(m->payload);
 *         kwelsp::Peer back("/run/client/replies");
 *         kwelsp::Header h{};
 *         h.opCode = m->header.opCode;
 *         back.send(h, kwelsp::encode(n + 1, text));
 *     }
 *
 *     // client: owns its reply name, sends to the service's
 *     kwelsp::Transport replies = kwelsp::Transport::publish("/run/client/replies");
 *     kwelsp::Peer svc("/run/svc/requests");      // kwelsp::Error "no listener"
 *     kwelsp::Header h{};                          // when nobody reads there
 *     h.opCode = 7;
 *     svc.send(h, kwelsp::encode(KWELSP_FORMAT("%L%S"), 41, "hello"));
 *     if (auto r = replies.receive_for(std::chrono::seconds(5)))
 *         use(r->payload.data(), r->payload.size());
 *
 * What is here (each has its own comment below):
 *   Header            the 32-byte record (LSP_HEADER_PACKET)
 *   Message           a header and its payload (std::string: data(), size())
 *   bytes_view        what payload parameters take: anything contiguous
 *   Transport         a name this program owns: publish(), try_receive(),
 *                     receive_for(), receive_until(), native_handle(),
 *                     release(); each receive also into a kept Message or a
 *                     buffer of the caller's
 *   try_receive_from  the same receive on a descriptor owned elsewhere
 *   Peer              a name another process owns: send(), send_for(),
 *                     send_until(), native_handle(), release()
 *   encode, decode    the field codec, typed or under KWELSP_FORMAT;
 *   Decoder           reading a payload field by field
 *   Error, errc, category(), library_error(), code_name()   errors
 *   Writer, Reader    streams of frames, from kwelspstream.hpp (included
 *                     at the end of this header when it is there)
 *
 * Errors. Every call that can fail comes twice: one form throws
 * kwelsp::Error (a std::system_error), the other takes a std::error_code&
 * and throws nothing but std::bad_alloc. Codes are in kwelsp::category(),
 * which names every result code of the library and the binding's own
 * (kwelsp::errc), or in std::system_category() for a failed system call.
 *
 * Threads. Safe:
 *   - several threads each using their own Transport or Peer objects,
 *     opening and closing them at the same time (the library guards its
 *     registry with a lock of its own; sends and receives share no state);
 *   - moving a Transport or Peer to another thread and using it there;
 *   - encode and decode from any number of threads.
 * One object used by two threads at the same time is not safe, as with any
 * standard container; put a mutex around it.
 *
 * SIGPIPE. Writing to a FIFO whose reader went away raises SIGPIPE, which
 * ends a program that did not arrange otherwise. The first send through a
 * Peer in a thread therefore blocks SIGPIPE in that thread's signal mask
 * (pthread_sigmask) and leaves it blocked; after a send that found the reader
 * gone, the SIGPIPE that became pending is taken with sigtimedwait, and the
 * send reports errc::reader_gone. The process's signal dispositions are never
 * changed, and other threads are not touched. A thread that sends through a
 * Peer must not unblock SIGPIPE again. Masking once per thread, rather than
 * around every write, keeps the guard off the send's cost.
 *
 * Waiting. Timeouts are std::chrono durations; deadlines are time points of
 * std::chrono::steady_clock, so a change of the wall clock moves no
 * deadline. Waits use poll(2) and retry EINTR with the time that is left.
 */
#ifndef KWELSP_HPP
#define KWELSP_HPP

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kwelsptransport.h"

namespace kwelsp {

/* ======================================================================== */
/* Sizes and the header                                                     */
/* ======================================================================== */

/* The 32-byte header that opens every frame: LSP_HEADER_PACKET itself, with
 * its fields (SrcHandle, DestHandle, LocalSequenceNumber,
 * RemoteSequenceNumber, opCode, ReturnCode, DataLength, Data). Write
 * `kwelsp::Header h{};` for a zeroed one. */
using Header = LSP_HEADER_PACKET;

inline constexpr std::size_t header_size = LSP_HEADER_SIZE;      // 32
inline constexpr std::size_t max_payload = LSP_MAX_PAYLOAD;      // 16384
inline constexpr std::size_t max_name_length = LSP_MAX_NAME_LENGTH; // 255

static_assert(sizeof(Header) == header_size, "the header is 32 bytes");
static_assert(std::is_trivially_copyable_v<Header>, "the header is copied as bytes");

/* ======================================================================== */
/* Errors                                                                   */
/* ======================================================================== */

/* The binding's own conditions. They are positive, so they never meet the
 * library's result codes (all negative) in the same category. */
enum class errc : int {
    no_listener = 1,   // a Peer's name is a FIFO nobody reads
    not_a_fifo,        // a Peer's name is something other than a FIFO
    timed_out,         // the time given ran out before the call could finish
    payload_too_large, // more than 16384 payload bytes, sent or announced
    short_frame,       // a frame came cut off: header or payload missing
    field_missing,     // a field does not end inside the payload
    reader_gone,       // the FIFO's reader went away while sending
    zero_in_text,      // a text field to encode holds a zero byte
    name_has_zero,     // a name holds a zero byte
    broken_stream,     // a Reader met a frame announcing more than 16384 bytes
};

/* The binding's own conditions once: enumerator, name, text. */
#define KWELSP_HPP_OWN_CODES(X)                                                   \
    X(no_listener, "no listener: nobody has the FIFO open for reading")           \
    X(not_a_fifo, "not a FIFO: the name is not a named pipe")                     \
    X(timed_out, "timed out")                                                     \
    X(payload_too_large, "payload too large: more than 16384 bytes")              \
    X(short_frame, "short frame: the message arrived cut off")                    \
    X(field_missing, "field missing: a field does not end inside the payload")    \
    X(reader_gone, "reader gone: the FIFO's reader went away")                    \
    X(zero_in_text, "a text field holds a zero byte")                             \
    X(name_has_zero, "the name holds a zero byte")                                \
    X(broken_stream, "stream broken: a frame announced more than 16384 payload bytes")

/* The name of a result code of the library ("LSP_ERROR_BAD_DATA") or of a
 * binding condition ("no_listener"), or null for a value with no name (0,
 * -1 and unknown values). */
inline const char *code_name(int Value) noexcept {
#define KWELSP_HPP_ROW(NAME, VALUE, TEXT) \
    case VALUE:                           \
        return #NAME;
#define KWELSP_HPP_OWN_ROW(NAME, TEXT) \
    case static_cast<int>(errc::NAME): \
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
#define KWELSP_HPP_ROW(NAME, VALUE, TEXT) \
    case VALUE:                           \
        return TEXT;
#define KWELSP_HPP_OWN_ROW(NAME, TEXT) \
    case static_cast<int>(errc::NAME): \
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

inline std::error_code errno_code(int Errno) noexcept {
    return std::error_code(Errno, std::system_category());
}

} // namespace detail

} // namespace kwelsp

namespace std {
template <>
struct is_error_code_enum<kwelsp::errc> : true_type {};
} // namespace std

namespace kwelsp {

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
        : Data_(reinterpret_cast<const unsigned char *>(Text)),
          Size_(Text ? std::strlen(Text) : 0) {}

    template <typename C,
              typename E = std::remove_cv_t<std::remove_pointer_t<
                  decltype(std::data(std::declval<const C &>()))>>,
              typename = decltype(std::size(std::declval<const C &>())),
              typename = std::enable_if_t<std::is_trivially_copyable_v<E> &&
                                          !std::is_same_v<std::decay_t<C>, bytes_view> &&
                                          !std::is_array_v<C>>>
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

/* ======================================================================== */
/* Waiting                                                                  */
/* ======================================================================== */

/* The clock of every deadline. */
using steady_clock = std::chrono::steady_clock;

namespace detail {

// now + Timeout, kept inside the clock's range: a huge timeout waits "for
// ever" rather than overflowing into the past.
template <typename Rep, typename Period>
steady_clock::time_point deadline_after(const std::chrono::duration<Rep, Period> &Timeout) noexcept {
    // No time: a look without waiting, and no clock read for it.
    if (Timeout <= std::chrono::duration<Rep, Period>::zero())
        return steady_clock::time_point::min();
    const steady_clock::time_point Now = steady_clock::now();
    using Seconds = std::chrono::duration<double>;
    const double Left = std::chrono::duration_cast<Seconds>(steady_clock::time_point::max() - Now).count();
    const double Asked = std::chrono::duration_cast<Seconds>(Timeout).count();
    if (Asked >= Left / 2)
        return steady_clock::time_point::max();
    return Now + std::chrono::duration_cast<steady_clock::duration>(Timeout);
}

// poll(2) for Events on Fd until Deadline; EINTR is retried with the time
// that is left. 1: an event (Revents says which), 0: the deadline passed,
// -1: poll failed (Ec set). A deadline already past still looks once.
inline int wait_for_events(int Fd, short Events, steady_clock::time_point Deadline, short &Revents,
                           std::error_code &Ec) noexcept {
    for (;;) {
        pollfd P{Fd, Events, 0};
        int N;
        if (Deadline == steady_clock::time_point::max()) {
            N = ::poll(&P, 1, -1);
        } else if (Deadline == steady_clock::time_point::min()) {
            N = ::poll(&P, 1, 0);
        } else {
            const steady_clock::time_point Now = steady_clock::now();
            if (Deadline <= Now) {
                // A look without waiting: poll is the cheaper call of the
                // two, and this one is on every receive's path.
                N = ::poll(&P, 1, 0);
            } else {
                // ppoll for a timeout finer than poll's milliseconds.
                const auto Left = std::chrono::duration_cast<std::chrono::nanoseconds>(Deadline - Now);
                const timespec Limit{static_cast<time_t>(Left.count() / 1000000000),
                                     static_cast<long>(Left.count() % 1000000000)};
                N = ::ppoll(&P, 1, &Limit, nullptr);
            }
        }
        if (N > 0) {
            Revents = P.revents;
            return 1;
        }
        if (N < 0) {
            if (errno == EINTR)
                continue;
            Ec = errno_code(errno);
            return -1;
        }
        // ppoll rounds its timeout up to the clock's resolution, but check
        // the deadline on the steady clock rather than trust it.
        if (Deadline == steady_clock::time_point::max())
            continue; // no timeout: poll does not return 0
        if (Deadline == steady_clock::time_point::min() || steady_clock::now() >= Deadline)
            return 0;
    }
}

// Whether Fd has something to read right now: 1 yes, 0 no, -1 error.
inline int readable_now(int Fd, std::error_code &Ec) noexcept {
    short Revents = 0;
    const int Rc = wait_for_events(Fd, POLLIN, steady_clock::time_point::min(), Revents, Ec);
    if (Rc <= 0)
        return Rc;
    if (Revents & POLLNVAL) {
        Ec = errno_code(EBADF);
        return -1;
    }
    return (Revents & POLLIN) ? 1 : 0;
}

// Blocks SIGPIPE in the calling thread, once per thread (see the header's
// opening comment).
inline void block_sigpipe_in_this_thread() noexcept {
    thread_local bool Blocked = false;
    if (Blocked)
        return;
    sigset_t Set;
    sigemptyset(&Set);
    sigaddset(&Set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &Set, nullptr);
    Blocked = true;
}

// Takes the SIGPIPE a write to a FIFO without reader left pending in this
// thread, so that it is not delivered later, when the program unblocks it.
inline void consume_pending_sigpipe() noexcept {
    sigset_t Set;
    sigemptyset(&Set);
    sigaddset(&Set, SIGPIPE);
    const timespec Zero{0, 0};
    while (::sigtimedwait(&Set, nullptr, &Zero) < 0 && errno == EINTR) {
    }
}

// Whether the FIFO that Fd writes to has lost its reader.
inline bool reader_gone(int Fd) noexcept {
    pollfd P{Fd, POLLOUT, 0};
    int N;
    do
        N = ::poll(&P, 1, 0);
    while (N < 0 && errno == EINTR);
    return N > 0 && (P.revents & POLLERR) != 0;
}

inline bool has_zero(std::string_view Text) noexcept {
    return Text.find('\0') != std::string_view::npos;
}

// How a receive ended.
enum class take { message, nothing, failed };

// Takes one frame off Fd exactly as ReceiveLSPDataAsyncRaw would take it
// (the header in one read and at most LSP_RECEIVE_RETRIES further reads, the
// payload likewise), but through the pipe layer's read and with a look
// (poll) before each read, so that an empty pipe prints nothing and the
// results are not ambiguous. Readable: the caller's poll has just found Fd
// readable, so the first look is not needed. Storage(N) gives room for an
// N-byte payload, or null when it has none that large; the header goes to
// OutHeader, and only once the frame is whole.
template <typename StorageFor>
take take_frame(int Fd, Header &OutHeader, StorageFor &&Storage, bool Readable, std::error_code &Ec) {
    constexpr int Retries = LSP_RECEIVE_RETRIES;
    constexpr int32_t HeaderBytes = static_cast<int32_t>(header_size);
    if (!Readable) {
        const int R = readable_now(Fd, Ec);
        if (R < 0)
            return take::failed;
        if (R == 0)
            return take::nothing;
    }
    Header In{};
    auto *HeaderPtr = reinterpret_cast<unsigned char *>(&In);
    int32_t Rc = KWELSP_ReadPipe(Fd, HeaderPtr, header_size);
    if (Rc == 0)
        return take::nothing; // the end of an ordinary file
    if (Rc < 0) {
        const int Errno = errno;
        if (Rc == -1 && (Errno == EAGAIN || Errno == EWOULDBLOCK))
            return take::nothing; // another reader was quicker
        Ec = Rc == -1 ? errno_code(Errno) : library_error(Rc);
        return take::failed;
    }
    const bool HeaderInOneRead = Rc == HeaderBytes;
    int32_t Got = Rc;
    for (int Retry = 0; Got < HeaderBytes && Retry < Retries; ++Retry) {
        const int R = readable_now(Fd, Ec);
        if (R < 0)
            return take::failed;
        if (R == 0)
            continue; // a read now would fail: count it as the C receive does
        Rc = KWELSP_ReadPipe(Fd, HeaderPtr + Got, static_cast<uint32_t>(HeaderBytes - Got));
        if (Rc > 0)
            Got += Rc;
    }
    if (Got < HeaderBytes) {
        Ec = make_error_code(errc::short_frame);
        return take::failed;
    }
    const int32_t Length = In.DataLength;
    if (Length <= 0) {
        Storage(0);
        OutHeader = In;
        return take::message;
    }
    if (static_cast<uint32_t>(Length) > max_payload) {
        // Not read, as the C receive leaves it: the stream is out of step.
        Ec = make_error_code(errc::payload_too_large);
        return take::failed;
    }
    // A payload the caller has no room for is still taken off the pipe, so
    // the stream stays in step, and then dropped.
    std::string Dropped;
    char *Payload = Storage(static_cast<std::size_t>(Length));
    if (Payload == nullptr) {
        Dropped.resize(static_cast<std::size_t>(Length));
        Payload = &Dropped[0];
    }
    // The payload's first read: if it finds nothing, the C receive ends
    // there too, leaving what comes later on the pipe. When the header came
    // in one read, the payload is read without a look first: SendLSPDataRaw
    // writes a frame with one write, so the first bytes of the payload came
    // with the header (a frame of at most PIPE_BUF bytes is even written all
    // at once). That saves a system call, as costly as a read, on every
    // message. A payload missing there (a writer that sends header and
    // payload separately, or whose write stopped right after the header)
    // makes the pipe layer print its read error, as the C receive does.
    int R = 1;
    if (!HeaderInOneRead)
        R = readable_now(Fd, Ec);
    if (R < 0)
        return take::failed;
    Got = 0;
    if (R > 0) {
        Rc = KWELSP_ReadPipe(Fd, Payload, static_cast<uint32_t>(Length));
        if (Rc < 0 && !(Rc == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
            Ec = Rc == -1 ? errno_code(errno) : library_error(Rc);
            return take::failed;
        }
        Got = Rc > 0 ? Rc : 0;
    }
    for (int Retry = 0; Got > 0 && Got < Length && Retry < Retries; ++Retry) {
        R = readable_now(Fd, Ec);
        if (R < 0)
            return take::failed;
        if (R == 0)
            continue;
        Rc = KWELSP_ReadPipe(Fd, Payload + Got, static_cast<uint32_t>(Length - Got));
        if (Rc > 0)
            Got += Rc;
    }
    if (Got != Length) {
        Ec = make_error_code(errc::short_frame);
        return take::failed;
    }
    if (!Dropped.empty()) {
        Ec = make_error_code(errc::payload_too_large);
        return take::failed;
    }
    OutHeader = In;
    return take::message;
}

// Room for a payload in a Message, reusing its storage.
inline auto storage_in(Message &Out) noexcept {
    return [&Out](std::size_t Size) -> char * {
        Out.payload.resize(Size);
        return Size ? &Out.payload[0] : nullptr;
    };
}

// One frame into a Message (the form the kwelsp tool was first written on).
inline take take_frame(int Fd, Message &Out, bool Readable, std::error_code &Ec) {
    return take_frame(Fd, Out.header, storage_in(Out), Readable, Ec);
}

// Room for a payload in a caller's buffer of Capacity bytes.
inline auto storage_in(void *Buffer, std::size_t Capacity, std::size_t &Size) noexcept {
    return [Buffer, Capacity, &Size](std::size_t Wanted) -> char * {
        Size = Wanted;
        return Wanted <= Capacity ? static_cast<char *>(Buffer) : nullptr;
    };
}

inline bool is_fifo(int Fd) noexcept {
    struct stat St;
    return ::fstat(Fd, &St) == 0 && S_ISFIFO(St.st_mode);
}

// How long a receive pauses on an ordinary file that has nothing new: poll
// calls such a file readable at all times, so it cannot wait for data.
constexpr std::chrono::milliseconds file_idle_pause{10};

} // namespace detail

/* ======================================================================== */
/* Transport                                                                */
/* ======================================================================== */

/* A well-known name this program owns: opened with OpenLSPTransport (for
 * reading and writing, without blocking) and registered in the library.
 * Move-only. Its destructor closes it with CloseLSPTransport, which REMOVES
 * THE NAME from the file system. An empty Transport (default-constructed,
 * moved from or released) owns nothing.
 *
 * OpenLSPTransport creates an ordinary file where nothing exists; a name
 * that other processes send to must be a FIFO, which publish() makes. */
class Transport {
public:
    Transport() noexcept = default;

    /* Opens Name. Throws Error with the library's code (for example
     * LSP_ERROR_NOT_FOUND for a missing directory). */
    explicit Transport(const std::string &Name) : Transport() {
        std::error_code Ec;
        open(Name, Ec);
        detail::throw_on(Ec, "kwelsp::Transport");
    }
    Transport(const std::string &Name, std::error_code &Ec) noexcept : Transport() {
        open(Name, Ec);
    }

    /* Makes a FIFO with mode 0600 at Name when nothing is there, then opens
     * it. A name that exists must be a FIFO (errc::not_a_fifo). If the open
     * fails, a FIFO made here is removed again. */
    static Transport publish(const std::string &Name) {
        std::error_code Ec;
        Transport T = publish(Name, Ec);
        detail::throw_on(Ec, "kwelsp::Transport::publish");
        return T;
    }
    static Transport publish(const std::string &Name, std::error_code &Ec) noexcept {
        Ec.clear();
        if (detail::has_zero(Name)) {
            Ec = make_error_code(errc::name_has_zero);
            return Transport();
        }
        bool Made = false;
        if (::mkfifo(Name.c_str(), S_IRUSR | S_IWUSR) == 0) {
            Made = true;
        } else if (errno == EEXIST) {
            struct stat St;
            if (::stat(Name.c_str(), &St) != 0) {
                Ec = detail::errno_code(errno);
                return Transport();
            }
            if (!S_ISFIFO(St.st_mode)) {
                Ec = make_error_code(errc::not_a_fifo);
                return Transport();
            }
        } else {
            Ec = detail::errno_code(errno);
            return Transport();
        }
        Transport T(Name, Ec);
        if (Ec && Made)
            ::unlink(Name.c_str());
        return T;
    }

    ~Transport() { close(); }
    Transport(Transport &&Other) noexcept
        : Handle_(std::exchange(Other.Handle_, -1)), IsFifo_(Other.IsFifo_) {}
    Transport &operator=(Transport &&Other) noexcept {
        if (this != &Other) {
            close();
            Handle_ = std::exchange(Other.Handle_, -1);
            IsFifo_ = Other.IsFifo_;
        }
        return *this;
    }
    Transport(const Transport &) = delete;
    Transport &operator=(const Transport &) = delete;

    /* The descriptor, for poll/epoll/Asio; -1 when empty. Still owned. */
    int native_handle() const noexcept { return Handle_; }
    /* Hands the handle back without closing it; the Transport is empty
     * after. The caller closes it with CloseLSPTransport. */
    [[nodiscard]] int release() noexcept { return std::exchange(Handle_, -1); }
    bool is_open() const noexcept { return Handle_ >= 0; }
    explicit operator bool() const noexcept { return is_open(); }

    /* Closes the transport and removes its name (CloseLSPTransport). Does
     * nothing when empty. */
    void close() noexcept {
        if (Handle_ < 0)
            return;
        CloseLSPTransport(std::exchange(Handle_, -1));
    }

    /* Takes the next message if one is waiting, without waiting: empty when
     * nothing is there (and nothing is printed). A frame that comes cut off
     * is errc::short_frame, one announcing more than 16384 payload bytes
     * errc::payload_too_large (its payload stays on the pipe); either way
     * the bytes taken are gone and no Message is made. The frame is taken
     * as ReceiveLSPDataAsyncRaw takes it, byte for byte, so C and C++
     * receivers of one stream agree on where frames begin. A payload that
     * did not follow its header at all gets the pipe layer's read error
     * printed, as the C receive prints it. */
    [[nodiscard]] std::optional<Message> try_receive() {
        std::error_code Ec;
        std::optional<Message> M = try_receive(Ec);
        detail::throw_on(Ec, "kwelsp::Transport::try_receive");
        return M;
    }
    [[nodiscard]] std::optional<Message> try_receive(std::error_code &Ec) {
        Message M;
        if (!try_receive(M, Ec))
            return std::nullopt;
        return M;
    }
    /* The same into a Message the caller keeps, whose payload's storage is
     * reused: true when a message was taken. Out is unspecified after an
     * error or when nothing came. */
    [[nodiscard]] bool try_receive(Message &Out) {
        std::error_code Ec;
        const bool Got = try_receive(Out, Ec);
        detail::throw_on(Ec, "kwelsp::Transport::try_receive");
        return Got;
    }
    [[nodiscard]] bool try_receive(Message &Out, std::error_code &Ec) {
        Ec.clear();
        if (!check_open(Ec))
            return false;
        return detail::take_frame(Handle_, Out.header, detail::storage_in(Out), false, Ec) ==
               detail::take::message;
    }

    /* Waits up to Timeout for a message: empty when none came in time. */
    template <typename Rep, typename Period>
    [[nodiscard]] std::optional<Message> receive_for(const std::chrono::duration<Rep, Period> &Timeout) {
        return receive_until(detail::deadline_after(Timeout));
    }
    template <typename Rep, typename Period>
    [[nodiscard]] std::optional<Message> receive_for(const std::chrono::duration<Rep, Period> &Timeout,
                                                     std::error_code &Ec) {
        return receive_until(detail::deadline_after(Timeout), Ec);
    }
    /* The same into a Message the caller keeps (its payload's storage is
     * reused): true when a message came. */
    template <typename Rep, typename Period>
    [[nodiscard]] bool receive_for(Message &Out, const std::chrono::duration<Rep, Period> &Timeout,
                                   std::error_code &Ec) {
        return receive_until(Out, detail::deadline_after(Timeout), Ec);
    }
    template <typename Rep, typename Period>
    [[nodiscard]] bool receive_for(Message &Out, const std::chrono::duration<Rep, Period> &Timeout) {
        return receive_until(Out, detail::deadline_after(Timeout));
    }

    /* Waits until Deadline (steady clock) for a message: empty when none
     * came in time. A deadline already past still looks once. */
    template <typename Duration>
    [[nodiscard]] std::optional<Message>
    receive_until(const std::chrono::time_point<steady_clock, Duration> &Deadline) {
        std::error_code Ec;
        std::optional<Message> M = receive_until(Deadline, Ec);
        detail::throw_on(Ec, "kwelsp::Transport::receive_until");
        return M;
    }
    template <typename Duration>
    [[nodiscard]] std::optional<Message>
    receive_until(const std::chrono::time_point<steady_clock, Duration> &Deadline, std::error_code &Ec) {
        Message M;
        if (!receive_until(M, Deadline, Ec))
            return std::nullopt;
        return M;
    }
    template <typename Duration>
    [[nodiscard]] bool receive_until(Message &Out,
                                     const std::chrono::time_point<steady_clock, Duration> &Deadline,
                                     std::error_code &Ec) {
        return wait_and_take(Out.header, detail::storage_in(Out), Deadline, Ec);
    }
    template <typename Duration>
    [[nodiscard]] bool receive_until(Message &Out,
                                     const std::chrono::time_point<steady_clock, Duration> &Deadline) {
        std::error_code Ec;
        const bool Got = receive_until(Out, Deadline, Ec);
        detail::throw_on(Ec, "kwelsp::Transport::receive_until");
        return Got;
    }

    /* Receiving into a buffer of the caller's, as the C receive does: Head
     * gets the header and Buffer the payload; the result is the payload's
     * size, empty when nothing came. A payload larger than Capacity is
     * taken off the pipe all the same, so that the next frame starts where
     * it should, but dropped: errc::payload_too_large. Head and Buffer are
     * unspecified after an error. */
    [[nodiscard]] std::optional<std::size_t> try_receive(Header &Head, void *Buffer, std::size_t Capacity,
                                                         std::error_code &Ec) {
        Ec.clear();
        if (!check_open(Ec))
            return std::nullopt;
        std::size_t Size = 0;
        if (detail::take_frame(Handle_, Head, detail::storage_in(Buffer, Capacity, Size), false, Ec) !=
            detail::take::message)
            return std::nullopt;
        return Size;
    }
    [[nodiscard]] std::optional<std::size_t> try_receive(Header &Head, void *Buffer, std::size_t Capacity) {
        std::error_code Ec;
        std::optional<std::size_t> Size = try_receive(Head, Buffer, Capacity, Ec);
        detail::throw_on(Ec, "kwelsp::Transport::try_receive");
        return Size;
    }
    template <typename Rep, typename Period>
    [[nodiscard]] std::optional<std::size_t> receive_for(Header &Head, void *Buffer, std::size_t Capacity,
                                                         const std::chrono::duration<Rep, Period> &Timeout,
                                                         std::error_code &Ec) {
        return receive_until(Head, Buffer, Capacity, detail::deadline_after(Timeout), Ec);
    }
    template <typename Rep, typename Period>
    [[nodiscard]] std::optional<std::size_t> receive_for(Header &Head, void *Buffer, std::size_t Capacity,
                                                         const std::chrono::duration<Rep, Period> &Timeout) {
        return receive_until(Head, Buffer, Capacity, detail::deadline_after(Timeout));
    }
    template <typename Duration>
    [[nodiscard]] std::optional<std::size_t>
    receive_until(Header &Head, void *Buffer, std::size_t Capacity,
                  const std::chrono::time_point<steady_clock, Duration> &Deadline, std::error_code &Ec) {
        std::size_t Size = 0;
        if (!wait_and_take(Head, detail::storage_in(Buffer, Capacity, Size), Deadline, Ec))
            return std::nullopt;
        return Size;
    }
    template <typename Duration>
    [[nodiscard]] std::optional<std::size_t>
    receive_until(Header &Head, void *Buffer, std::size_t Capacity,
                  const std::chrono::time_point<steady_clock, Duration> &Deadline) {
        std::error_code Ec;
        std::optional<std::size_t> Size = receive_until(Head, Buffer, Capacity, Deadline, Ec);
        detail::throw_on(Ec, "kwelsp::Transport::receive_until");
        return Size;
    }

private:
    template <typename StorageFor, typename Duration>
    bool wait_and_take(Header &Head, StorageFor &&Storage,
                       const std::chrono::time_point<steady_clock, Duration> &Deadline, std::error_code &Ec) {
        Ec.clear();
        if (!check_open(Ec))
            return false;
        const steady_clock::time_point Until = std::chrono::time_point_cast<steady_clock::duration>(Deadline);
        for (;;) {
            short Revents = 0;
            const int R = detail::wait_for_events(Handle_, POLLIN, Until, Revents, Ec);
            if (R < 0)
                return false;
            if (R == 0)
                return false; // timed out: nothing came
            if (Revents & POLLNVAL) {
                Ec = detail::errno_code(EBADF);
                return false;
            }
            const detail::take T = detail::take_frame(Handle_, Head, Storage, (Revents & POLLIN) != 0, Ec);
            if (T != detail::take::nothing)
                return T == detail::take::message;
            if (steady_clock::now() >= Until)
                return false;
            if (!IsFifo_) {
                // An ordinary file is always "readable": pause instead of spinning.
                const steady_clock::time_point Wake = std::min(Until, steady_clock::now() + detail::file_idle_pause);
                short Ignored = 0;
                if (detail::wait_for_events(-1, 0, Wake, Ignored, Ec) < 0)
                    return false;
            }
        }
    }

    void open(const std::string &Name, std::error_code &Ec) noexcept {
        Ec.clear();
        if (detail::has_zero(Name)) {
            Ec = make_error_code(errc::name_has_zero);
            return;
        }
        const int32_t Rc = OpenLSPTransport(Name.c_str());
        if (Rc < 0) {
            Ec = library_error(Rc);
            return;
        }
        Handle_ = Rc;
        IsFifo_ = detail::is_fifo(Handle_);
    }
    bool check_open(std::error_code &Ec) const noexcept {
        if (Handle_ >= 0)
            return true;
        Ec = library_error(LSP_ERROR_INVALID_HANDLE);
        return false;
    }

    int Handle_ = -1;
    bool IsFifo_ = true;
};

/* Takes the next message off a descriptor the caller owns and keeps, such
 * as a FIFO opened for reading by a program that does not own its name (no
 * Transport, so nothing removes the name). Exactly as
 * Transport::try_receive(Message &): true when a message was taken; empty
 * pipe, short and refused frames as there. */
[[nodiscard]] inline bool try_receive_from(int Fd, Message &Out, std::error_code &Ec) {
    Ec.clear();
    if (Fd < 0) {
        Ec = library_error(LSP_ERROR_INVALID_HANDLE);
        return false;
    }
    return detail::take_frame(Fd, Out, false, Ec) == detail::take::message;
}
[[nodiscard]] inline std::optional<Message> try_receive_from(int Fd) {
    Message M;
    std::error_code Ec;
    const bool Got = try_receive_from(Fd, M, Ec);
    detail::throw_on(Ec, "kwelsp::try_receive_from");
    if (!Got)
        return std::nullopt;
    return M;
}

/* ======================================================================== */
/* Peer                                                                     */
/* ======================================================================== */

/* A name another process owns, opened to send to it. The name must be an
 * existing FIFO that someone has open for reading: it is opened for writing
 * only, without blocking; nothing is created and nothing is removed, ever.
 * Move-only; the destructor closes the descriptor and leaves the name.
 *
 * Errors of the open: errc::not_a_fifo (something else is at the name),
 * errc::no_listener (a FIFO nobody reads), or the system's errno (ENOENT,
 * EACCES, ...). */
class Peer {
public:
    Peer() noexcept = default;
    explicit Peer(const std::string &Name) : Peer() {
        std::error_code Ec;
        open(Name, Ec);
        detail::throw_on(Ec, "kwelsp::Peer");
    }
    Peer(const std::string &Name, std::error_code &Ec) noexcept : Peer() { open(Name, Ec); }

    ~Peer() { close(); }
    Peer(Peer &&Other) noexcept : Handle_(std::exchange(Other.Handle_, -1)) {}
    Peer &operator=(Peer &&Other) noexcept {
        if (this != &Other) {
            close();
            Handle_ = std::exchange(Other.Handle_, -1);
        }
        return *this;
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    int native_handle() const noexcept { return Handle_; }
    /* Hands the descriptor back without closing it; the caller closes it. */
    [[nodiscard]] int release() noexcept { return std::exchange(Handle_, -1); }
    bool is_open() const noexcept { return Handle_ >= 0; }
    explicit operator bool() const noexcept { return is_open(); }
    /* Closes the descriptor; the name stays. */
    void close() noexcept {
        if (Handle_ >= 0)
            KWELSP_ClosePipe(std::exchange(Handle_, -1));
    }

    /* Sends one frame with SendLSPDataRaw: Head as given, but with
     * DestHandle set to this peer's descriptor and DataLength to the
     * payload's size. More than 16384 payload bytes is
     * errc::payload_too_large before anything is written. A full pipe gives
     * LSP_ERROR_SEND_RETRIES at once (a frame over 4096 bytes may then be on
     * the pipe in part); a reader gone gives errc::reader_gone. */
    void send(const Header &Head, bytes_view Payload = {}) {
        std::error_code Ec;
        send(Head, Payload, Ec);
        detail::throw_on(Ec, "kwelsp::Peer::send");
    }
    void send(const Header &Head, bytes_view Payload, std::error_code &Ec) noexcept {
        Header H;
        if (!prepare(Head, Payload, H, Ec))
            return;
        const int32_t Rc = SendLSPDataRaw(&H, Payload.data(), "kwelsp++");
        if (Rc == 0)
            return;
        Ec = failed_send(Rc);
    }
    void send(const Header &Head, const void *Data, std::size_t Size) {
        send(Head, bytes_view(Data, Size));
    }

    /* As send, but waits up to Timeout for room in the pipe instead of
     * failing at once: errc::timed_out when the time ran out. A frame that
     * had begun to go out when the time ran out stays on the pipe in part
     * (only frames over 4096 bytes can be split). */
    template <typename Rep, typename Period>
    void send_for(const Header &Head, bytes_view Payload,
                  const std::chrono::duration<Rep, Period> &Timeout) {
        send_until(Head, Payload, detail::deadline_after(Timeout));
    }
    template <typename Rep, typename Period>
    void send_for(const Header &Head, bytes_view Payload,
                  const std::chrono::duration<Rep, Period> &Timeout, std::error_code &Ec) {
        send_until(Head, Payload, detail::deadline_after(Timeout), Ec);
    }
    template <typename Duration>
    void send_until(const Header &Head, bytes_view Payload,
                    const std::chrono::time_point<steady_clock, Duration> &Deadline) {
        std::error_code Ec;
        send_until(Head, Payload, Deadline, Ec);
        detail::throw_on(Ec, "kwelsp::Peer::send_until");
    }
    template <typename Duration>
    void send_until(const Header &Head, bytes_view Payload,
                    const std::chrono::time_point<steady_clock, Duration> &Deadline, std::error_code &Ec) {
        Header H;
        if (!prepare(Head, Payload, H, Ec))
            return;
        const steady_clock::time_point Until = std::chrono::time_point_cast<steady_clock::duration>(Deadline);
        // Header and payload in one buffer, so that a pipe with room takes
        // the frame in one write, as SendLSPDataRaw does.
        std::array<unsigned char, LSP_MAX_FRAME> Frame;
        std::memcpy(Frame.data(), &H, header_size);
        if (!Payload.empty())
            std::memcpy(Frame.data() + header_size, Payload.data(), Payload.size());
        const std::size_t Total = header_size + Payload.size();
        std::size_t Sent = 0;
        while (Sent < Total) {
            short Revents = 0;
            const int R = detail::wait_for_events(Handle_, POLLOUT, Until, Revents, Ec);
            if (R < 0)
                return;
            if (R == 0) {
                Ec = make_error_code(errc::timed_out);
                return;
            }
            if (Revents & POLLERR) {
                Ec = make_error_code(errc::reader_gone);
                return;
            }
            if (Revents & POLLNVAL) {
                Ec = detail::errno_code(EBADF);
                return;
            }
            const int32_t Rc = KWELSP_WritePipe(Handle_, Frame.data() + Sent,
                                                static_cast<uint32_t>(Total - Sent));
            if (Rc > 0) {
                Sent += static_cast<std::size_t>(Rc);
                continue;
            }
            const int Errno = errno;
            if (Rc == -1 && (Errno == EAGAIN || Errno == EWOULDBLOCK || Errno == EINTR))
                continue;
            if (Rc == -1 && Errno == EPIPE) {
                detail::consume_pending_sigpipe();
                Ec = make_error_code(errc::reader_gone);
                return;
            }
            Ec = Rc == -1 ? detail::errno_code(Errno) : library_error(Rc);
            return;
        }
    }

private:
    void open(const std::string &Name, std::error_code &Ec) noexcept {
        Ec.clear();
        if (detail::has_zero(Name)) {
            Ec = make_error_code(errc::name_has_zero);
            return;
        }
        if (Name.size() > max_name_length) {
            Ec = library_error(LSP_ERROR_NAME_TOO_LONG);
            return;
        }
        // Looked at before the open, so that nothing but a FIFO is opened
        // (opening a device can have effects of its own), and again after,
        // in case the name was replaced in between.
        struct stat St;
        if (::stat(Name.c_str(), &St) != 0) {
            Ec = detail::errno_code(errno);
            return;
        }
        if (!S_ISFIFO(St.st_mode)) {
            Ec = make_error_code(errc::not_a_fifo);
            return;
        }
        const int Fd = ::open(Name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (Fd < 0) {
            // A FIFO opened for writing without blocking fails with ENXIO
            // while nobody has it open for reading.
            Ec = errno == ENXIO ? make_error_code(errc::no_listener) : detail::errno_code(errno);
            return;
        }
        if (!detail::is_fifo(Fd)) {
            KWELSP_ClosePipe(Fd);
            Ec = make_error_code(errc::not_a_fifo);
            return;
        }
        Handle_ = Fd;
    }

    bool prepare(const Header &Head, bytes_view Payload, Header &H, std::error_code &Ec) const noexcept {
        Ec.clear();
        if (Handle_ < 0) {
            Ec = library_error(LSP_ERROR_INVALID_HANDLE);
            return false;
        }
        if (Payload.size() > max_payload) {
            Ec = make_error_code(errc::payload_too_large);
            return false;
        }
        detail::block_sigpipe_in_this_thread();
        H = Head;
        H.DestHandle = Handle_;
        H.DataLength = static_cast<int32_t>(Payload.size());
        return true;
    }

    std::error_code failed_send(int32_t Rc) const noexcept {
        if (detail::reader_gone(Handle_)) {
            detail::consume_pending_sigpipe();
            return make_error_code(errc::reader_gone);
        }
        return library_error(Rc);
    }

    int Handle_ = -1;
};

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
 * or X value included, is errc::field_missing. Bytes after the last field
 * are left alone; Decoder reads a payload in steps.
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
template <typename T>
struct field_directive : std::integral_constant<char, 0> {};
template <>
struct field_directive<bool> : std::integral_constant<char, 'B'> {};
template <>
struct field_directive<char> : std::integral_constant<char, 'C'> {};
template <>
struct field_directive<unsigned char> : std::integral_constant<char, 'X'> {};
template <>
struct field_directive<std::int32_t> : std::integral_constant<char, 'L'> {};
template <>
struct field_directive<std::uint32_t> : std::integral_constant<char, 'U'> {};
template <>
struct field_directive<std::string> : std::integral_constant<char, 'S'> {};
template <>
struct field_directive<std::string_view> : std::integral_constant<char, 'S'> {};
template <>
struct field_directive<const char *> : std::integral_constant<char, 'S'> {};
template <>
struct field_directive<char *> : std::integral_constant<char, 'S'> {};

static_assert(std::is_same_v<std::uint8_t, unsigned char>, "std::uint8_t is a byte");

template <typename T>
inline constexpr char directive_of_v = field_directive<std::decay_t<T>>::value;

// The kind of a directive's field, from the library's table; 0: none.
constexpr int field_kind(char Letter) noexcept {
#define KWELSP_HPP_KIND(LETTER, KIND, ENCODE_TYPE, DECODE_TYPE, DESCRIPTION) \
    if (Letter == LETTER)                                                   \
        return KIND;
    KWELSP_FIELD_DIRECTIVES(KWELSP_HPP_KIND)
#undef KWELSP_HPP_KIND
    return 0;
}

// The type decode gives for a directive.
template <char Letter>
struct decoded_type;
template <>
struct decoded_type<'B'> {
    using type = bool;
};
template <>
struct decoded_type<'C'> {
    using type = char;
};
template <>
struct decoded_type<'X'> {
    using type = std::uint8_t;
};
template <>
struct decoded_type<'L'> {
    using type = std::int32_t;
};
template <>
struct decoded_type<'U'> {
    using type = std::uint32_t;
};
template <>
struct decoded_type<'S'> {
    using type = std::string;
};

inline std::string_view text_of(const std::string &S) noexcept { return S; }
inline std::string_view text_of(std::string_view S) noexcept { return S; }
inline std::string_view text_of(const char *S) noexcept {
    return S ? std::string_view(S) : std::string_view();
}

// Appends one field for Letter's directive. Numbers are written by the C
// codec itself, so their text is the library's, byte for byte.
inline void put_number_field(std::string &Out, char Letter, std::int32_t Signed,
                             std::uint32_t Unsigned) {
    char Text[24];
    const char Format[3] = {'%', Letter, '\0'};
    const int32_t N = field_kind(Letter) == LSP_FIELD_DECIMAL ? Tokenize(Text, Format, Signed)
                                                                     : Tokenize(Text, Format, Unsigned);
    Out.append(Text, static_cast<std::size_t>(N > 0 ? N : 0));
}

template <typename T>
bool put_field(std::string &Out, const T &Value, std::error_code &Ec) {
    using V = std::decay_t<T>;
    constexpr char Letter = directive_of_v<V>;
    static_assert(Letter != 0,
                  "kwelsp::encode: this type has no field directive; use bool (%B), char (%C), "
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

// Reads one field at Offset of Payload into Value; false with Ec when the
// field does not end inside the payload.
template <typename T>
bool get_field(bytes_view Payload, std::size_t &Offset, T &Value, std::error_code &Ec) {
    constexpr char Letter = directive_of_v<T>;
    static_assert(std::is_same_v<T, bool> || std::is_same_v<T, char> ||
                      std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int32_t> ||
                      std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::string>,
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
        const void *Zero =
            Offset < Size ? std::memchr(Base + Offset, '\0', Size - Offset) : nullptr;
        if (Zero == nullptr) {
            Ec = make_error_code(errc::field_missing);
            return false;
        }
        const std::size_t Length = static_cast<std::size_t>(static_cast<const char *>(Zero) - (Base + Offset));
        if constexpr (Kind == LSP_FIELD_TEXT) {
            Value.assign(Base + Offset, Length);
        } else {
            // The text ends inside the payload, so the C decoder, which reads
            // up to the zero byte, stays inside too.
            const char Format[3] = {'%', Letter, '\0'};
            if (DeTokenize(Base + Offset, Format, &Value) < 0) {
                Ec = library_error(LSP_ERROR_BAD_DATA);
                return false;
            }
        }
        Offset += Length + 1;
        return true;
    }
}

} // namespace detail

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

template <typename... Ts>
struct first_is_format : std::false_type {};
template <typename T, typename... Ts>
struct first_is_format<T, Ts...> : std::bool_constant<is_format_v<T>> {};

// Bit of a directive letter in the masks below, from the library's table
// (in its order); 0 for a letter that is no directive.
constexpr unsigned directive_bit(char Letter) noexcept {
    unsigned Bit = 1;
#define KWELSP_HPP_BIT(LETTER, KIND, ENCODE_TYPE, DECODE_TYPE, DESCRIPTION) \
    if (Letter == LETTER)                                                  \
        return Bit;                                                        \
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
inline constexpr bool is_small_integer_v = std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                           !is_character_v<T> && sizeof(T) < 4;

// The directives a value of type T may be written under in a checked format.
template <typename T>
constexpr unsigned encodable_mask() noexcept {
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
template <typename T>
constexpr unsigned decodable_mask() noexcept {
    unsigned Mask = 0;
    if (std::is_same_v<T, bool>)
        Mask |= directive_bit('B');
    if (std::is_same_v<T, char>)
        Mask |= directive_bit('C');
    if (std::is_same_v<T, std::uint8_t>)
        Mask |= directive_bit('X');
    if (std::is_same_v<T, std::int32_t>)
        Mask |= directive_bit('L');
    if (std::is_same_v<T, std::uint32_t>)
        Mask |= directive_bit('U');
    if (std::is_same_v<T, std::string>)
        Mask |= directive_bit('S');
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
template <format_problem P>
constexpr bool assert_format() noexcept {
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

template <typename F, typename... Ts>
constexpr bool encode_format_ok() noexcept {
    constexpr std::array<unsigned, sizeof...(Ts)> Masks{encodable_mask<Ts>()...};
    return assert_format<check_format(F::text(), Masks, true).Problem>();
}

template <typename F, typename... Ts>
constexpr bool decode_format_ok() noexcept {
    constexpr std::array<unsigned, sizeof...(Ts)> Masks{decodable_mask<Ts>()...};
    return assert_format<check_format(F::text(), Masks, true).Problem>();
}

template <typename F>
constexpr bool format_syntax_ok() noexcept {
    constexpr std::array<unsigned, 0> None{};
    return assert_format<check_format(F::text(), None, false).Problem>();
}

// Value written under Letter, converted to the directive's own type (the
// check allowed only conversions without loss).
template <char Letter, typename T>
bool put_as(std::string &Out, const T &Value, std::error_code &Ec) {
    if constexpr (Letter == 'L')
        return put_field(Out, static_cast<std::int32_t>(Value), Ec);
    else if constexpr (Letter == 'U')
        return put_field(Out, static_cast<std::uint32_t>(Value), Ec);
    else
        return put_field(Out, Value, Ec);
}

template <typename F, typename... Ts, std::size_t... I>
bool put_formatted(std::string &Out, std::error_code &Ec, std::index_sequence<I...>,
                   const Ts &...Values) {
    return (put_as<F::text()[2 * I + 1]>(Out, Values, Ec) && ...);
}

template <typename F, std::size_t... I>
auto decoded_tuple(std::index_sequence<I...>)
    -> std::tuple<typename decoded_type<F::text()[2 * I + 1]>::type...>;

template <typename F>
using format_tuple_t = decltype(decoded_tuple<F>(
    std::make_index_sequence<format_syntax_ok<F>() ? F::text().size() / 2 : 0>()));

} // namespace detail

/* A format as a compile-time value, for encode and decode:
 *
 *     kwelsp::encode(KWELSP_FORMAT("%L%S%B"), 42, "abc", true)
 *     auto [n, s, b] = kwelsp::decode(KWELSP_FORMAT("%L%S%B"), payload);
 *
 * The argument must be a string literal. The format is made only of the six
 * directives %B %C %X %L %U %S. */
#define KWELSP_FORMAT(Literal)                                                  \
    ([] {                                                                       \
        struct kwelsp_format_string : ::kwelsp::detail::format_string_base {    \
            static constexpr ::std::string_view text() { return Literal; }      \
        };                                                                      \
        return kwelsp_format_string{};                                          \
    }())

/* Encodes Values as a field string, setting Ec instead of throwing (the
 * error_code comes first, as the values are a pack): errc::zero_in_text for
 * a text holding a zero byte, LSP_ERROR_BAD_DATA for a null C string. The
 * result may be longer than a payload may be (16384 bytes): a send refuses
 * it then. */
template <typename... Ts, std::enable_if_t<!detail::first_is_format<Ts...>::value, int> = 0>
[[nodiscard]] std::string encode(std::error_code &Ec, const Ts &...Values) {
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
    template <typename T>
    bool read(T &Value, std::error_code &Ec) {
        Ec.clear();
        std::size_t At = Offset_;
        if (!detail::get_field(Payload_, At, Value, Ec))
            return false;
        Offset_ = At;
        return true;
    }
    template <typename T>
    void read(T &Value) {
        std::error_code Ec;
        read(Value, Ec);
        detail::throw_on(Ec, "kwelsp::Decoder::read");
    }
    /* Reads the next fields into a tuple. */
    template <typename... Ts>
    [[nodiscard]] std::tuple<Ts...> read(std::error_code &Ec) {
        return read_tuple<std::tuple<Ts...>>(Ec);
    }
    template <typename... Ts>
    [[nodiscard]] std::tuple<Ts...> read() {
        std::error_code Ec;
        std::tuple<Ts...> Values = read<Ts...>(Ec);
        detail::throw_on(Ec, "kwelsp::Decoder::read");
        return Values;
    }

    /* Reads the next fields into a std::tuple type Tuple. */
    template <typename Tuple>
    [[nodiscard]] Tuple read_tuple(std::error_code &Ec) {
        Ec.clear();
        Tuple Values;
        std::size_t At = Offset_;
        const bool Ok = std::apply(
            [&](auto &...V) { return (detail::get_field(Payload_, At, V, Ec) && ...); }, Values);
        if (Ok)
            Offset_ = At;
        return Values;
    }

    /* Bytes read so far (the offset of the next field). */
    std::size_t offset() const noexcept { return Offset_; }
    /* Bytes left after the last field read. */
    std::size_t remaining() const noexcept {
        return Offset_ < Payload_.size() ? Payload_.size() - Offset_ : 0;
    }

private:
    bytes_view Payload_;
    std::size_t Offset_;
};

/* Decodes the fields at the start of Payload as Ts... . Throws Error with
 * errc::field_missing when a field does not end inside the payload. */
template <typename... Ts>
[[nodiscard]] std::tuple<Ts...> decode(bytes_view Payload) {
    return Decoder(Payload).read<Ts...>();
}
template <typename... Ts>
[[nodiscard]] std::tuple<Ts...> decode(bytes_view Payload, std::error_code &Ec) {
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
[[nodiscard]] detail::format_tuple_t<F> decode(F Format, bytes_view Payload) {
    std::error_code Ec;
    detail::format_tuple_t<F> Values = decode(Format, Payload, Ec);
    detail::throw_on(Ec, "kwelsp::decode");
    return Values;
}

/* Decodes under a KWELSP_FORMAT into the variables given, whose types the
 * compiler checks against the directives (exactly the types above). Returns
 * the bytes read. On failure the variables hold what was read before it. */
template <typename F, typename... Ts, std::enable_if_t<detail::is_format_v<F>, int> = 0>
std::size_t decode(std::error_code &Ec, F, bytes_view Payload, Ts &...Values) {
    Ec.clear();
    Decoder D(Payload);
    if constexpr (detail::decode_format_ok<F, Ts...>()) {
        std::error_code Local;
        if (!(D.read(Values, Local) && ...)) {
            Ec = Local;
            return D.offset();
        }
    }
    return D.offset();
}
template <typename F, typename... Ts, std::enable_if_t<detail::is_format_v<F>, int> = 0>
std::size_t decode(F Format, bytes_view Payload, Ts &...Values) {
    std::error_code Ec;
    const std::size_t N = decode(Ec, Format, Payload, Values...);
    detail::throw_on(Ec, "kwelsp::decode");
    return N;
}

} // namespace kwelsp

#if defined(__has_include)
#if __has_include("kwelspstream.hpp")
#include "kwelspstream.hpp"
#endif
#endif

#endif /* KWELSP_HPP */
