// an int where %B wants a bool.
// expect: does not fit its directive
#include <kwelsp.hpp>

#include <chrono>
#include <string>
#include <vector>

void Snippet(const std::string &Payload) {
    (void)Payload;
#ifdef KWELSP_COMPILE_FAIL
    (void)kwelsp::encode(KWELSP_FORMAT("%L%S%B"), 42, "abc", 1);
#else
    (void)kwelsp::encode(KWELSP_FORMAT("%L%S%B"), 42, "abc", true);
#endif
}
