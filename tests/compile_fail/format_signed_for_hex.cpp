// an int for %U could be negative.
// expect: does not fit its directive
#include <kwelsp.hpp>

#include <chrono>
#include <string>
#include <vector>

void Snippet(const std::string &Payload) {
    (void)Payload;
#ifdef KWELSP_COMPILE_FAIL
    (void)kwelsp::encode(KWELSP_FORMAT("%U"), 255);
#else
    (void)kwelsp::encode(KWELSP_FORMAT("%U"), 255u);
#endif
}
