// deadlines are on the steady clock.
// expect: no matching|cannot convert|could not convert
#include <kwelsp.hpp>

#include <chrono>
#include <string>
#include <vector>

void Snippet(const std::string &Payload) {
    (void)Payload;
#ifdef KWELSP_COMPILE_FAIL
    kwelsp::Transport T;
    (void)T.receive_until(std::chrono::system_clock::now());
#else
    kwelsp::Transport T;
    (void)T.receive_until(std::chrono::steady_clock::now());
#endif
}
