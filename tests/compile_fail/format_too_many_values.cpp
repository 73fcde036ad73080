// a value without a directive.
// expect: more values than directives
#include <kwelsp.hpp>

#include <chrono>
#include <string>
#include <vector>

void Snippet(const std::string &Payload) {
    (void)Payload;
#ifdef KWELSP_COMPILE_FAIL
    (void)kwelsp::encode(KWELSP_FORMAT("%L"), 7, 8);
#else
    (void)kwelsp::encode(KWELSP_FORMAT("%L"), 7);
#endif
}
