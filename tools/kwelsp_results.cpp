// kwelsp_results.cpp - names and meanings of result codes, from the table in
// kwelsp.h, so that a code added there is shown by name without a change here.
#include "kwelsp_results.h"

#include "kwelsp.h"

namespace kwelsp_tool {

const char *ResultName(int32_t Code) {
    switch (Code) {
#define KWELSP_RESULT_NAME(NAME, VALUE, TEXT)                                            \
    case VALUE:                                                                          \
        return #NAME;
        KWELSP_RESULT_CODES(KWELSP_RESULT_NAME)
#undef KWELSP_RESULT_NAME
    default:
        return nullptr;
    }
}

const char *ResultMeaning(int32_t Code) {
    switch (Code) {
#define KWELSP_RESULT_TEXT(NAME, VALUE, TEXT)                                            \
    case VALUE:                                                                          \
        return TEXT;
        KWELSP_RESULT_CODES(KWELSP_RESULT_TEXT)
#undef KWELSP_RESULT_TEXT
    default:
        return nullptr;
    }
}

std::string DescribeResult(int32_t Code) {
    std::string Text = "result " + std::to_string(Code);
    if (const char *Name = ResultName(Code))
        return Text + " " + Name + " (" + ResultMeaning(Code) + ")";
    if (Code == -1)
        return Text + " (a system call failed)";
    return Text;
}

} // namespace kwelsp_tool
