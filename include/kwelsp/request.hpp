/*
 * kwelsp/request.hpp - the request convention, once for the binding: what a
 * request carries, how a reply FIFO is named and where it lives, how
 * request numbers are handed out, and which reply FIFOs are stale. Client
 * and Service call it; python/kwelsp/_request.py follows the same rules.
 *
 * The convention (docs/wire.md; a C peer needs only Tokenize and
 * DeTokenizeWithOffset):
 *   - a request is an ordinary frame whose payload begins with one %S field,
 *     the name of the FIFO the reply goes to, followed by the caller's own
 *     fields;
 *   - its LocalSequenceNumber is the request number, which the reply echoes
 *     in RemoteSequenceNumber; opCode and ReturnCode are the sender's, both
 *     ways;
 *   - a request sent again after a service restart keeps its number, so a
 *     service can tell a repeat.
 *
 * A reply name is a secret. Any service that can open a reply FIFO writes
 * where a request tells it to, so whoever knows a caller's reply name and
 * can reach such a service can answer the caller's calls. Hence:
 *   - the last part of a reply FIFO's name is reply-PID-START-RANDOM, with
 *     128 bits from the system's random source in RANDOM (PID and START,
 *     the process's start time, are there for the stale sweep only);
 *   - the directory holding it is the user's own and open to nobody else
 *     (0700), so the name cannot be listed;
 *   - the first request number of every Client is a random positive 31-bit
 *     number, and later ones count on, wrapping from 2147483647 to 1, so a
 *     reply cannot be matched by guessing "1".
 *
 * The reply directory: $XDG_RUNTIME_DIR/kwelsp when that variable names a
 * directory of ours, else <temp dir>/kwelsp-<uid>, made 0700 when missing.
 * When that directory is not ours, is a link, not a directory or open to
 * others (another user may make /tmp/kwelsp-<uid> first), a fresh private
 * directory is made with mkdtemp instead, used by that Client alone and
 * removed when it ends.
 */
#ifndef KWELSP_REQUEST_HPP
#define KWELSP_REQUEST_HPP

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "bytes.hpp"
#include "error.hpp"
#include "fifo.hpp"
#include "frame.hpp"
#include "random.hpp"

namespace kwelsp {
namespace rpc {

/* A request as a service sees it: the header as it came, the name of the
 * FIFO the reply goes to, and the caller's fields after it. */
struct RequestView {
    Header header{};
    std::string_view reply_to;
    bytes_view payload;
    int32_t number() const noexcept { return header.LocalSequenceNumber; }
};

/* What the last part of every reply FIFO's name begins with. */
inline constexpr std::string_view reply_leaf_prefix = "reply-";

/* The random bits in every reply FIFO's name. */
inline constexpr std::size_t reply_random_bits = 128;

/* Reads the convention out of a frame's payload: false when the payload
 * does not begin with a zero-terminated name of at most 255 bytes whose
 * last part begins with "reply-" (a frame that does not follow the
 * convention). The prefix keeps a request from making a service write
 * replies into any FIFO its user may open, another service's requests
 * among them. */
inline bool parse_request(const FrameView &Frame, RequestView &Out) noexcept {
    const bytes_view P = Frame.payload;
    const void *Zero = P.empty() ? nullptr : std::memchr(P.data(), '\0', P.size());
    if (Zero == nullptr)
        return false;
    const std::size_t Length = static_cast<std::size_t>(static_cast<const unsigned char *>(Zero) - P.data());
    if (Length == 0 || Length > max_name_length)
        return false;
    const std::string_view Name(reinterpret_cast<const char *>(P.data()), Length);
    const std::size_t Slash = Name.rfind('/');
    const std::string_view Leaf = Slash == std::string_view::npos ? Name : Name.substr(Slash + 1);
    if (Leaf.substr(0, reply_leaf_prefix.size()) != reply_leaf_prefix)
        return false;
    Out.header = Frame.header;
    Out.reply_to = Name;
    Out.payload = bytes_view(P.data() + Length + 1, P.size() - Length - 1);
    return true;
}

/* The header of the reply to a request numbered Number. */
inline Header reply_header(int32_t Number, uint32_t OpCode, int32_t ReturnCode) noexcept {
    Header H{};
    H.RemoteSequenceNumber = Number;
    H.opCode = OpCode;
    H.ReturnCode = ReturnCode;
    return H;
}

/* ------------------------------------------------------------------------ */
/* Request numbers                                                          */
/* ------------------------------------------------------------------------ */

/* The number after N: N + 1, and 1 after 2147483647 (or after anything
 * that is no request number: 0 and below). Numbers stay positive, 0 never:
 * a reply echoing 0 answers nothing. */
inline constexpr int32_t next_request_number(int32_t N) noexcept {
    return N <= 0 || N == INT32_MAX ? 1 : N + 1;
}

/* A random positive 31-bit number (1 to 2147483647) from the system's
 * random source, for a first request number. 0 with Ec set when the
 * source failed. */
inline int32_t first_request_number(std::error_code &Ec) noexcept {
    for (;;) {
        uint32_t Bits = 0;
        if (!detail::random_bytes(&Bits, sizeof Bits, Ec))
            return 0;
        const int32_t N = static_cast<int32_t>(Bits & 0x7FFFFFFFu);
        if (N != 0)
            return N;
    }
}

/* The numbers of one Client's requests: a random first one, then counting
 * on (next_request_number). Not thread-safe: one per Client. */
class RequestNumbers {
public:
    /* Numbers starting at First (a positive number). */
    explicit RequestNumbers(int32_t First = 1) noexcept : Next_(First > 0 ? First : 1) {}
    /* Numbers starting at a random first one; Ec set when the random
     * source failed. */
    static RequestNumbers random(std::error_code &Ec) noexcept {
        const int32_t First = first_request_number(Ec);
        return RequestNumbers(Ec ? 1 : First);
    }
    /* The next number to hand out, and counts on. */
    int32_t take() noexcept {
        const int32_t N = Next_;
        Next_ = next_request_number(N);
        return N;
    }
    /* The number take() gives next. */
    int32_t peek() const noexcept { return Next_; }

private:
    int32_t Next_;
};

/* ------------------------------------------------------------------------ */
/* Reply names and the stale sweep                                          */
/* ------------------------------------------------------------------------ */

namespace detail {

// The start time of process Pid (field 22 of /proc/PID/stat, in clock
// ticks since boot): with the id, it names one process for good, where the
// id alone is reused. 0 when it cannot be read (no /proc, or no process).
inline unsigned long long start_time_of(long Pid) noexcept {
    char Path[64];
    std::snprintf(Path, sizeof Path, "/proc/%ld/stat", Pid);
    std::FILE *F = std::fopen(Path, "re");
    if (F == nullptr)
        return 0;
    char Line[1024];
    const std::size_t N = std::fread(Line, 1, sizeof Line - 1, F);
    std::fclose(F);
    Line[N] = '\0';
    // The command name (field 2) is in parentheses and may hold anything,
    // spaces and parentheses included: count the fields after its last ')'.
    const char *At = std::strrchr(Line, ')');
    if (At == nullptr)
        return 0;
    int Field = 2;
    for (++At; *At != '\0'; ++At) {
        if (*At != ' ')
            continue;
        if (++Field == 22)
            return std::strtoull(At + 1, nullptr, 10);
    }
    return 0;
}

// What a reply FIFO's name starts with (reply_leaf_prefix); the rest is
// PID-START-RANDOM.
inline constexpr char reply_prefix[] = "reply-";
static_assert(std::string_view(reply_prefix) == reply_leaf_prefix, "one prefix");

// Whether the process that made a reply FIFO called Leaf is gone: its id
// unused, or used by a process started at another time. A name of another
// shape is not ours to judge (false).
inline bool maker_is_gone(const char *Leaf) noexcept {
    const std::size_t Prefix = sizeof reply_prefix - 1;
    if (std::strncmp(Leaf, reply_prefix, Prefix) != 0)
        return false;
    char *End = nullptr;
    const long Pid = std::strtol(Leaf + Prefix, &End, 10);
    if (Pid <= 0 || *End != '-')
        return false;
    const unsigned long long Start = std::strtoull(End + 1, &End, 10);
    if (*End != '-')
        return false;
    if (fifo::detail::process_is_gone(Pid))
        return true;
    const unsigned long long Now = start_time_of(Pid);
    // Without /proc a live id is taken for the maker.
    return Now != 0 && Start != 0 && Now != Start;
}

// Removes the reply FIFOs in Dir whose makers are gone. Only FIFOs of ours
// are touched; anything else is left alone.
inline void remove_stale_replies(const std::string &Dir) noexcept {
    fifo::detail::remove_own_fifos_if(Dir, maker_is_gone);
}

} // namespace detail

/* A name for a new reply FIFO in Dir: Dir/reply-PID-START-RANDOM, with this
 * process's id and start time and 128 random bits as 32 hexadecimal
 * digits. Empty with Ec set when the random source failed. */
inline std::string reply_name_in(const std::string &Dir, std::error_code &Ec) {
    Ec.clear();
    const std::string Random = kwelsp::detail::random_hex(reply_random_bits, Ec);
    if (Ec)
        return std::string();
    const long Pid = static_cast<long>(::getpid());
    char Leaf[64];
    std::snprintf(Leaf, sizeof Leaf, "%s%ld-%llu-", detail::reply_prefix, Pid, detail::start_time_of(Pid));
    return Dir + "/" + Leaf + Random;
}

/* ------------------------------------------------------------------------ */
/* The reply directory                                                      */
/* ------------------------------------------------------------------------ */

namespace detail {

// Whether Dir, made 0700 when missing and Make says so, is a directory
// (not a link) of ours that nobody else may enter. Ec says why not.
inline bool private_directory(const std::string &Dir, bool Make, std::error_code &Ec) {
    if (Make && ::mkdir(Dir.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
        Ec = kwelsp::detail::errno_code(errno);
        return false;
    }
    struct stat St;
    if (::lstat(Dir.c_str(), &St) != 0) {
        Ec = kwelsp::detail::errno_code(errno);
        return false;
    }
    if (S_ISLNK(St.st_mode)) {
        Ec = make_error_code(errc::is_symlink);
        return false;
    }
    if (!S_ISDIR(St.st_mode)) {
        Ec = kwelsp::detail::errno_code(ENOTDIR);
        return false;
    }
    if (St.st_uid != ::geteuid()) {
        Ec = make_error_code(errc::foreign_owner);
        return false;
    }
    // Another user who can enter the directory could read our replies
    // or plant a FIFO of theirs under a name we are about to use.
    if ((St.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        Ec = kwelsp::detail::errno_code(EACCES);
        return false;
    }
    return true;
}

// $TMPDIR when it is an absolute path, else /tmp.
inline std::string temp_base() {
    const char *Temp = std::getenv("TMPDIR");
    return Temp != nullptr && Temp[0] == '/' ? std::string(Temp) : std::string("/tmp");
}

} // namespace detail

/* The fixed directory of a user's reply FIFOs, made 0700 when missing:
 * Base/kwelsp under $XDG_RUNTIME_DIR (when set, ours and a directory), else
 * <temp dir>/kwelsp-<uid>. Refused unless it is a directory (not a link),
 * ours, and open to nobody else: empty with Ec set (errc::foreign_owner,
 * errc::is_symlink, EACCES, ENOTDIR, ...). A Client then makes a private
 * one of its own instead (ReplyDirectory::choose). */
inline std::string user_directory(std::error_code &Ec) {
    Ec.clear();
    const char *Runtime = std::getenv("XDG_RUNTIME_DIR");
    if (Runtime != nullptr && Runtime[0] == '/') {
        struct stat St;
        if (::lstat(Runtime, &St) == 0 && S_ISDIR(St.st_mode) && St.st_uid == ::geteuid()) {
            const std::string Dir = std::string(Runtime) + "/kwelsp";
            if (detail::private_directory(Dir, true, Ec))
                return Dir;
            return std::string();
        }
    }
    const std::string Dir =
        detail::temp_base() + "/kwelsp-" + std::to_string(static_cast<unsigned long>(::geteuid()));
    if (detail::private_directory(Dir, true, Ec))
        return Dir;
    return std::string();
}

/* The directory a Client's reply FIFO lives in. Move-only. One made with
 * mkdtemp (the fixed directory was not safe to use) is removed when its
 * owner ends, by the process that made it only, and only once it is empty
 * (the reply FIFO is removed first). */
class ReplyDirectory {
public:
    ReplyDirectory() noexcept = default;

    /* Given: a directory of the caller's choice, used as it is. */
    static ReplyDirectory given(std::string Dir) {
        ReplyDirectory D;
        D.Path_ = std::move(Dir);
        return D;
    }

    /* The fixed directory (user_directory) when it is safe to use, else a
     * fresh one, <temp dir>/kwelsp-<uid>-XXXXXX, made 0700 by mkdtemp.
     * Empty with Ec set when neither could be had. */
    static ReplyDirectory choose(std::error_code &Ec) {
        ReplyDirectory D;
        std::string Fixed = user_directory(Ec);
        if (!Ec) {
            D.Path_ = std::move(Fixed);
            return D;
        }
        std::string Pattern = detail::temp_base() + "/kwelsp-" +
                              std::to_string(static_cast<unsigned long>(::geteuid())) + "-XXXXXX";
        if (::mkdtemp(&Pattern[0]) == nullptr) {
            Ec = kwelsp::detail::errno_code(errno);
            return D;
        }
        Ec.clear();
        D.Path_ = std::move(Pattern);
        D.Maker_ = ::getpid();
        return D;
    }

    ~ReplyDirectory() { remove(); }
    ReplyDirectory(ReplyDirectory &&Other) noexcept
        : Path_(std::move(Other.Path_)), Maker_(std::exchange(Other.Maker_, -1)) {}
    // Swaps rather than removing at once: an owner assigned over still has
    // its reply FIFO in the old directory at this point, so the directory
    // goes with the object moved from, once that FIFO is gone too.
    ReplyDirectory &operator=(ReplyDirectory &&Other) noexcept {
        std::swap(Path_, Other.Path_);
        std::swap(Maker_, Other.Maker_);
        return *this;
    }
    ReplyDirectory(const ReplyDirectory &) = delete;
    ReplyDirectory &operator=(const ReplyDirectory &) = delete;

    const std::string &path() const noexcept { return Path_; }
    /* Whether it was made for this owner alone (and goes with it). */
    bool is_private() const noexcept { return Maker_ > 0; }

private:
    void remove() noexcept {
        // rmdir, not a recursive removal: only an empty directory goes, so
        // nothing another process put there is taken with it.
        if (Maker_ > 0 && Maker_ == ::getpid())
            ::rmdir(Path_.c_str());
        Maker_ = -1;
    }

    std::string Path_;
    pid_t Maker_ = -1;
};

} // namespace rpc
} // namespace kwelsp

#endif /* KWELSP_REQUEST_HPP */
