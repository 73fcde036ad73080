// a long for %L.
// expect: does not fit its directive
#include <kwelsp.hpp>

#include <chrono>
#include <string>
#include <vector>

void Snippet(const std::string &Payload) {
    (void)Payload;
#ifdef KWELSP_COMPILE_FAIL
    (void)kwelsp::encode(KWELSP_FORMAT("%L"), 42L);
#else
    (void)kwelsp::encode(KWELSP_FORMAT("%L"), 42);
#endif
}
