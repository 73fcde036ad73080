// a std::string for %L.
// expect: does not fit its directive
#include <kwelsp.hpp>

#include <chrono>
#include <string>
#include <vector>

void Snippet(const std::string &Payload) {
    (void)Payload;
#ifdef KWELSP_COMPILE_FAIL
    std::string S = "7";
    (void)kwelsp::encode(KWELSP_FORMAT("%L"), S);
#else
    std::string S = "7";
    (void)kwelsp::encode(KWELSP_FORMAT("%S"), S);
#endif
}
