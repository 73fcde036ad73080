// kwelsp_rpc.h - what "kwelsp call" and "kwelsp serve" share: a format and
// its values from the command line, and a decoded value as one argument.
#ifndef KWELSP_RPC_H
#define KWELSP_RPC_H

#include <string>
#include <vector>

#include "kwelsp_values.h"

namespace kwelsp_tool {

// Checks Format (null: no fields) and parses Texts as its values, one per
// directive, then encodes them into Payload. On failure Error says what is
// wrong with which value; the caller reports it as bad usage.
bool BuildFields(const char *Format, const std::vector<const char *> &Texts, std::string &Directives,
                 std::string &Payload, std::string &Error);

// A decoded value as a program's argument: a flag as "true" or "false", a
// character as itself, numbers in decimal, a text as it is.
std::string ValueArgument(const Value &V);

} // namespace kwelsp_tool

#endif // KWELSP_RPC_H
