// a payload is contiguous bytes, not a list of strings.
// expect: no matching|cannot convert|could not convert|invalid initialization
#include <kwelsp.hpp>

#include <chrono>
#include <string>
#include <vector>

void Snippet(const std::string &Payload) {
    (void)Payload;
#ifdef KWELSP_COMPILE_FAIL
    kwelsp::Peer P;
    std::vector<std::string> V;
    P.send(kwelsp::Header{}, V);
#else
    kwelsp::Peer P;
    std::vector<char> V;
    P.send(kwelsp::Header{}, V);
#endif
}
