// a Peer owns its descriptor: it moves, never copies.
// expect: deleted
#include <kwelsp.hpp>

#include <chrono>
#include <string>
#include <vector>

void Snippet(const std::string &Payload) {
    (void)Payload;
#ifdef KWELSP_COMPILE_FAIL
    kwelsp::Peer A;
    kwelsp::Peer B(A);
    (void)B;
#else
    kwelsp::Peer A;
    kwelsp::Peer B(std::move(A));
    (void)B;
#endif
}
