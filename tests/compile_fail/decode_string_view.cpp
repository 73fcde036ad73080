// a decoded text is a std::string, never a view into the payload.
// expect: decode into bool
#include <kwelsp.hpp>

#include <chrono>
#include <string>
#include <vector>

void Snippet(const std::string &Payload) {
    (void)Payload;
#ifdef KWELSP_COMPILE_FAIL
    (void)kwelsp::decode<std::string_view>(Payload);
#else
    (void)kwelsp::decode<std::string>(Payload);
#endif
}
