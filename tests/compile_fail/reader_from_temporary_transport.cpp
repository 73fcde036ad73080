// a Reader keeps only its Transport's descriptor: a temporary Transport
// would close it, and remove the name it published, at once.
// expect: use of deleted function.*Reader::Reader\(kwelsp::Transport&&
#include <kwelsp.hpp>

#include <string>

void Snippet(const std::string &Name) {
#ifdef KWELSP_COMPILE_FAIL
    kwelsp::Reader r{kwelsp::Transport::publish(Name)};
#else
    kwelsp::Transport T = kwelsp::Transport::publish(Name);
    kwelsp::Reader r{T};
#endif
    (void)r;
}
