// a directive without a value.
// expect: more directives than values
#include <kwelsp.hpp>

#include <chrono>
#include <string>
#include <vector>

void Snippet(const std::string &Payload) {
    (void)Payload;
#ifdef KWELSP_COMPILE_FAIL
    (void)kwelsp::encode(KWELSP_FORMAT("%L%L"), 7);
#else
    (void)kwelsp::encode(KWELSP_FORMAT("%L%L"), 7, 8);
#endif
}
