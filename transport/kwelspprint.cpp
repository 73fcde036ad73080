// kwelspprint.cpp - the library's two ways of printing to standard output:
// traces, which only run while DEBUG_FLAG is 1, and messages printed always.
#include "kwelspinternal.h"

namespace kwelsp {

namespace {

void PrintKeepingErrno(const char *Format, va_list Args) {
    const int Saved = errno;
    std::vprintf(Format, Args);
    errno = Saved;
}

} // namespace

void TracePrint(const char *Format, ...) {
    // The caller checked the switch; check again so a direct call is safe.
    if (DEBUG_FLAG != 1)
        return;
    va_list Args;
    va_start(Args, Format);
    PrintKeepingErrno(Format, Args);
    va_end(Args);
}

void Say(const char *Format, ...) {
    va_list Args;
    va_start(Args, Format);
    PrintKeepingErrno(Format, Args);
    va_end(Args);
}

} // namespace kwelsp
