// a long has no directive, though it is 32 bits wide on i386.
// expect: has no field directive
#include <kwelsp.hpp>

#include <chrono>
#include <string>
#include <vector>

void Snippet(const std::string &Payload) {
    (void)Payload;
#ifdef KWELSP_COMPILE_FAIL
    (void)kwelsp::encode(42L);
#else
    (void)kwelsp::encode(42);
#endif
}
