// kwelsp_results.h - result codes as the tool shows them: the number with
// the code's name and what it means, from the library's one table of codes.
#ifndef KWELSP_RESULTS_H
#define KWELSP_RESULTS_H

#include <cstdint>
#include <string>

namespace kwelsp_tool {

// The name of a named result code ("LSP_ERROR_SEND_RETRIES"), or null.
const char *ResultName(int32_t Code);
// What a named result code means, or null.
std::string ResultMeaning(int32_t Code);

// "result -114 LSP_ERROR_SEND_RETRIES (the frame was still incomplete after
// 100 further writes)". -1 has no name: it is a failed system call passed
// through, and is shown as such; any other unnamed number is shown bare.
std::string DescribeResult(int32_t Code);

} // namespace kwelsp_tool

#endif // KWELSP_RESULTS_H
