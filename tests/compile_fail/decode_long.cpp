// decode into a long.
// expect: decode into bool
#include <kwelsp.hpp>

#include <chrono>
#include <string>
#include <vector>

void Snippet(const std::string &Payload) {
    (void)Payload;
#ifdef KWELSP_COMPILE_FAIL
    (void)kwelsp::decode<long>(Payload);
#else
    (void)kwelsp::decode<std::int32_t>(Payload);
#endif
}
