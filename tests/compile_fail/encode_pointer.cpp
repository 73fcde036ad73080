// a pointer other than a string has no directive.
// expect: has no field directive
#include <kwelsp.hpp>

#include <chrono>
#include <string>
#include <vector>

void Snippet(const std::string &Payload) {
    (void)Payload;
#ifdef KWELSP_COMPILE_FAIL
    int V = 1;
    int *P = &V;
    (void)kwelsp::encode(P);
#else
    const char *P = "text";
    (void)kwelsp::encode(P);
#endif
}
