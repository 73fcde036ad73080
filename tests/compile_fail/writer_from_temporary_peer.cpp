// a Writer keeps only its Peer's descriptor: a temporary Peer would close it
// before the first write.
// expect: use of deleted function.*Writer::Writer\(kwelsp::Peer&&
#include <kwelsp.hpp>

#include <string>

void Snippet(const std::string &Name) {
#ifdef KWELSP_COMPILE_FAIL
    kwelsp::Writer w{kwelsp::Peer(Name)};
#else
    kwelsp::Peer P(Name);
    kwelsp::Writer w{P};
#endif
    (void)w;
}
