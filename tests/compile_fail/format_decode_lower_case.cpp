// a lower-case directive in a decode.
// expect: unknown directive
#include <kwelsp.hpp>

#include <chrono>
#include <string>
#include <vector>

void Snippet(const std::string &Payload) {
    (void)Payload;
#ifdef KWELSP_COMPILE_FAIL
    auto T = kwelsp::decode(KWELSP_FORMAT("%l"), Payload);
    (void)T;
#else
    auto T = kwelsp::decode(KWELSP_FORMAT("%L"), Payload);
    (void)T;
#endif
}
