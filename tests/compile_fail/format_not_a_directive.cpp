// a space between two directives.
// expect: directives only
#include <kwelsp.hpp>

#include <chrono>
#include <string>
#include <vector>

void Snippet(const std::string &Payload) {
    (void)Payload;
#ifdef KWELSP_COMPILE_FAIL
    (void)kwelsp::encode(KWELSP_FORMAT("%L %S"), 7, "x");
#else
    (void)kwelsp::encode(KWELSP_FORMAT("%L%S"), 7, "x");
#endif
}
