// kwelsp_results.cpp - names and meanings of result codes, as the binding's
// error category gives them, so the tool and a C++ program show the same
// words for the same code.
#include "kwelsp_results.h"

#include "kwelsp/error.hpp"

namespace kwelsp_tool {

const char *ResultName(int32_t Code) {
    return Code < 0 ? kwelsp::code_name(Code) : nullptr;
}

std::string ResultMeaning(int32_t Code) {
    return kwelsp::category().message(Code);
}

std::string DescribeResult(int32_t Code) {
    std::string Text = "result " + std::to_string(Code);
    if (const char *Name = ResultName(Code))
        return Text + " " + Name + " (" + ResultMeaning(Code) + ")";
    if (Code == -1)
        return Text + " (" + ResultMeaning(Code) + ")";
    return Text;
}

} // namespace kwelsp_tool
