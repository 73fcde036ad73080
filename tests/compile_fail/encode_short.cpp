// the typed codec takes the exact types only.
// expect: has no field directive
#include <kwelsp.hpp>

#include <chrono>
#include <string>
#include <vector>

void Snippet(const std::string &Payload) {
    (void)Payload;
#ifdef KWELSP_COMPILE_FAIL
    short V = 1;
    (void)kwelsp::encode(V);
#else
    std::int32_t V = 1;
    (void)kwelsp::encode(V);
#endif
}
