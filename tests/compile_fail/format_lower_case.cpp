// a lower-case directive.
// expect: unknown directive
#include <kwelsp.hpp>

#include <chrono>
#include <string>
#include <vector>

// The two branches differ only in the directive's case, so a failure confined to the macro build
// points to %s.
void Snippet(const std::string &Payload) {
    (void)Payload;
#ifdef KWELSP_COMPILE_FAIL
    (void)kwelsp::encode(KWELSP_FORMAT("%s"), "abc");
#else
    (void)kwelsp::encode(KWELSP_FORMAT("%S"), "abc");
#endif
}
