// decoding %L into a long.
// expect: does not fit its directive
#include <kwelsp.hpp>

#include <chrono>
#include <string>
#include <vector>

void Snippet(const std::string &Payload) {
    (void)Payload;
#ifdef KWELSP_COMPILE_FAIL
    long V = 0;
    (void)kwelsp::decode(KWELSP_FORMAT("%L"), Payload, V);
#else
    std::int32_t V = 0;
    (void)kwelsp::decode(KWELSP_FORMAT("%L"), Payload, V);
#endif
}
