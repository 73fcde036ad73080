// kwelspprint.cpp - the library's printing: traces, which only run while
// DEBUG_FLAG is 1, and messages printed always; where both go
// (KWELSP_MESSAGES); and the counting of a message repeated within a call.
#include <locale.h>

#include <clocale>
#include <cstring>

#include "kwelspinternal.h"

namespace kwelsp {

std::atomic<bool> CallMessages::AnyPrinted{false};

namespace {

// Longest line a trace is formatted into on the stack; a longer one (a
// requester's name of a kilobyte) is printed straight, and not compared.
constexpr std::size_t kLineSize = 1024;
// Longest message a thread remembers to compare the next one with.
constexpr std::size_t kRememberedSize = 512;
// Longest error line a thread keeps made, to print again unchanged.
constexpr std::size_t kMadeLineSize = 192;

// The last line made of one shape of error line (a failed read, a failed
// header read): an empty poll makes the same two lines call after call.
struct MadeLine {
    const char *Text; // the strerror text it was made with
    int32_t Number;
    unsigned long Call; // the call it was made in
    std::size_t Length; // 0: none made
    char Bytes[kMadeLineSize];
};
enum Shape { kReadError, kHeaderError, kShapes };

MessageSink ReadSink() noexcept {
    const char *Setting = std::getenv("KWELSP_MESSAGES");
    if (Setting == nullptr)
        return MessageSink::Stdout;
    if (std::strcmp(Setting, "stderr") == 0)
        return MessageSink::Stderr;
    if (std::strcmp(Setting, "off") == 0)
        return MessageSink::Off;
    return MessageSink::Stdout;
}

std::FILE *SinkFile() noexcept {
    return Sink() == MessageSink::Stderr ? stderr : stdout;
}

// The last message this thread printed in the current call, and how many
// times it came again since. Zero-initialised, so the thread-local needs no
// constructor and no guard.
struct Run {
    std::size_t LastLength; // 0: nothing to compare with
    unsigned long Repeats;
    // strerror's text for TextErrno and its length: an empty poll prints it
    // twice, a cut-off frame 10000 times. Null: none yet. Looked up once per
    // call, or once for good while the locale is C, where strerror gives
    // the same static text every time (TextUntranslated); ThisCall says it
    // was looked up or checked in the current call.
    const char *Text;
    std::size_t TextLength;
    int TextErrno;
    bool TextUntranslated;
    bool ThisCall;
    unsigned long Calls; // calls ended on this thread that printed
    MadeLine Made[kShapes];
    char Last[kRememberedSize];
};
thread_local Run ThisThread;

// This thread's Run. Looked up once by each entry point and passed down:
// the address of a thread-local in a shared library costs a call to
// __tls_get_addr, and helpers that named ThisThread themselves (or were
// specialised for it) would make that call at every use.
__attribute__((noinline)) Run &ThisRun() noexcept {
    return ThisThread;
}

// Text into a line being built; returns the position after it.
char *Put(char *At, const char *Text, std::size_t Length) noexcept {
    std::memcpy(At, Text, Length);
    return At + Length;
}

template <std::size_t N> char *Put(char *At, const char (&Text)[N]) noexcept {
    return Put(At, Text, N - 1);
}

// An unsigned number in decimal, as %lu prints it.
char *PutUnsigned(char *At, unsigned long Value) noexcept {
    char Digits[24];
    std::size_t N = 0;
    do {
        Digits[N++] = static_cast<char>('0' + Value % 10);
        Value /= 10;
    } while (Value != 0);
    while (N > 0)
        *At++ = Digits[--N];
    return At;
}

// A signed 32-bit number in decimal, as %d prints it (INT32_MIN included).
char *PutDecimal(char *At, int32_t Value) noexcept {
    if (Value < 0) {
        *At++ = '-';
        return PutUnsigned(At, 0ul - static_cast<unsigned long>(static_cast<long>(Value)));
    }
    return PutUnsigned(At, static_cast<unsigned long>(Value));
}

void Write(const char *Text, std::size_t Length) noexcept {
    std::fwrite(Text, 1, Length, SinkFile());
}

// The line that stands for the repeats of the run, once it ends.
void EndRun(Run &R) noexcept {
    if (R.Repeats != 0) {
        char Line[64];
        char *At = Put(Line, "(last message repeated ");
        At = PutUnsigned(At, R.Repeats);
        At = Put(At, " more times)\n");
        Write(Line, static_cast<std::size_t>(At - Line));
        R.Repeats = 0;
    }
    R.LastLength = 0;
}

void MarkPrinted() noexcept {
    if (!CallMessages::AnyPrinted.load(std::memory_order_relaxed))
        CallMessages::AnyPrinted.store(true, std::memory_order_relaxed);
}

// Prints one whole message unless it repeats the one before it in this
// call. The caller checked that messages are on.
void Emit(Run &R, const char *Text, std::size_t Length) noexcept {
    if (Length != 0 && Length == R.LastLength && std::memcmp(R.Last, Text, Length) == 0) {
        ++R.Repeats;
        return;
    }
    EndRun(R);
    Write(Text, Length);
    if (Length <= sizeof R.Last) {
        std::memcpy(R.Last, Text, Length);
        R.LastLength = Length;
    }
    MarkPrinted();
}

// Formats a trace on the stack and emits it; one too long for the stack
// line is printed straight from the format, ending any run.
void EmitFormatted(Run &R, const char *Format, va_list Args) noexcept {
    char Line[kLineSize];
    va_list Again;
    va_copy(Again, Args);
    const int N = std::vsnprintf(Line, sizeof Line, Format, Args);
    if (N >= 0 && static_cast<std::size_t>(N) < sizeof Line) {
        Emit(R, Line, static_cast<std::size_t>(N));
    } else if (N >= 0) {
        EndRun(R);
        std::vfprintf(SinkFile(), Format, Again);
        MarkPrinted();
    }
    va_end(Again);
}

// Whether strerror speaks the C locale's language here: this thread uses
// the global locale and its messages category is C (or POSIX), as in a
// program that never called setlocale. strerror then returns the same
// static text for a number every time. setlocale(..., NULL) only reads the
// name.
bool UntranslatedLocale() noexcept {
    if (::uselocale(static_cast<locale_t>(nullptr)) != LC_GLOBAL_LOCALE)
        return false;
    const char *Name = std::setlocale(LC_MESSAGES, nullptr);
    return Name != nullptr && ((Name[0] == 'C' && Name[1] == '\0') || std::strcmp(Name, "POSIX") == 0);
}

// "<Before><number><Middle><strerror(Errno)>\n": the shape of both messages
// of a failed read. A line made before with the same text and number is
// printed as it was made: in the same call, or in any later one while the
// text is the C locale's.
template <std::size_t B, std::size_t M>
void EmitErrorLine(Run &R, Shape Kind, const char (&Before)[B], int32_t Number, const char (&Middle)[M],
                   int Errno) noexcept {
    if (R.Text != nullptr && !R.ThisCall)
        R.ThisCall = R.TextUntranslated && UntranslatedLocale();
    if (R.Text == nullptr || !R.ThisCall || R.TextErrno != Errno) {
        R.TextUntranslated = UntranslatedLocale();
        R.Text = std::strerror(Errno);
        R.TextLength = std::strlen(R.Text);
        R.TextErrno = Errno;
        R.ThisCall = true;
    }
    const char *Text = R.Text;
    const std::size_t TextLength = R.TextLength;
    MadeLine &L = R.Made[Kind];
    if (L.Length != 0 && L.Text == Text && L.Number == Number && (R.TextUntranslated || L.Call == R.Calls)) {
        Emit(R, L.Bytes, L.Length);
        return;
    }
    // prefix, sign and ten digits, middle, line end
    if (B + 11 + M + TextLength + 1 > sizeof L.Bytes) {
        L.Length = 0;
        EndRun(R);
        std::fprintf(SinkFile(), "%s%d%s%s\n", Before, Number, Middle, Text);
        MarkPrinted();
        return;
    }
    char *At = Put(L.Bytes, Before);
    At = PutDecimal(At, Number);
    At = Put(At, Middle);
    At = Put(At, Text, TextLength);
    *At++ = '\n';
    L.Text = Text;
    L.Number = Number;
    L.Call = R.Calls;
    L.Length = static_cast<std::size_t>(At - L.Bytes);
    Emit(R, L.Bytes, L.Length);
}

} // namespace

MessageSink Sink() noexcept {
    // Initialised once, by the first thread that prints; the others wait
    // for it (a function-local static is thread-safe).
    static const MessageSink Chosen = ReadSink();
    return Chosen;
}

void CallMessages::EndOfCall() noexcept {
    const int Saved = errno;
    Run &R = ThisRun();
    EndRun(R);
    // The locale may change before the next call: it checks the text again.
    R.ThisCall = false;
    ++R.Calls;
    errno = Saved;
}

void TracePrint(const char *Format, ...) {
    // The caller checked the switch; check again so a direct call is safe.
    if (DEBUG_FLAG != 1 || Sink() == MessageSink::Off)
        return;
    const int Saved = errno;
    va_list Args;
    va_start(Args, Format);
    EmitFormatted(ThisRun(), Format, Args);
    va_end(Args);
    errno = Saved;
}

void Say(const char *Text) noexcept {
    if (Sink() == MessageSink::Off)
        return;
    const int Saved = errno;
    Emit(ThisRun(), Text, std::strlen(Text));
    errno = Saved;
}

void SayReadError(int32_t Handle, int Errno) noexcept {
    if (Sink() == MessageSink::Off)
        return;
    const int Saved = errno;
    EmitErrorLine(ThisRun(), kReadError, "Read error occurred on Handle ", Handle, "...", Errno);
    errno = Saved;
}

void SayHeaderError(int32_t Rc, int Errno) noexcept {
    if (Sink() == MessageSink::Off)
        return;
    const int Saved = errno;
    EmitErrorLine(ThisRun(), kHeaderError, "Error reading header...rc=", Rc, "--", Errno);
    errno = Saved;
}

} // namespace kwelsp
