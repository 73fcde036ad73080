// a Transport owns its name: it moves, never copies.
// expect: deleted
#include <kwelsp.hpp>

#include <chrono>
#include <string>
#include <vector>

void Snippet(const std::string &Payload) {
    (void)Payload;
#ifdef KWELSP_COMPILE_FAIL
    kwelsp::Transport A;
    kwelsp::Transport B = A;
    (void)B;
#else
    kwelsp::Transport A;
    kwelsp::Transport B = std::move(A);
    (void)B;
#endif
}
