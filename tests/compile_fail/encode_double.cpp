// a double has no directive.
// expect: has no field directive
#include <kwelsp.hpp>

#include <chrono>
#include <string>
#include <vector>

void Snippet(const std::string &Payload) {
    (void)Payload;
#ifdef KWELSP_COMPILE_FAIL
    (void)kwelsp::encode(1.5);
#else
    (void)kwelsp::encode(std::int32_t{1});
#endif
}
