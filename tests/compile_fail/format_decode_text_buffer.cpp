// decoding %S into a char buffer, as DeTokenize would.
// expect: does not fit its directive
#include <kwelsp.hpp>

#include <chrono>
#include <string>
#include <vector>

void Snippet(const std::string &Payload) {
    (void)Payload;
#ifdef KWELSP_COMPILE_FAIL
    char V[4];
    (void)kwelsp::decode(KWELSP_FORMAT("%S"), Payload, V);
#else
    std::string V;
    (void)kwelsp::decode(KWELSP_FORMAT("%S"), Payload, V);
#endif
}
