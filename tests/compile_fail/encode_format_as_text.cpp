// a format passed as a plain string would be encoded as a text field of its
// own; a format is written KWELSP_FORMAT("...").
// expect: KWELSP_FORMAT
#include <kwelsp.hpp>

#include <string>

void Snippet(const std::string &Payload) {
    (void)Payload;
#ifdef KWELSP_COMPILE_FAIL
    (void)kwelsp::encode("%L%S", 42, "hi");
#else
    (void)kwelsp::encode(KWELSP_FORMAT("%L%S"), 42, "hi");
#endif
}
