// kwelsp_values.h - the tool's side of field strings: checking a format,
// parsing command-line values for their directives, and the number options
// of the subcommands.
#ifndef KWELSP_VALUES_H
#define KWELSP_VALUES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kwelsp_tool {

// One typed value of a field string. Number holds B, C, X, L and U values
// (C and X as their byte, U as its unsigned value); Text holds an S value.
struct Value {
    char Directive = 0; // a letter of KWELSP_FIELD_DIRECTIVES
    int64_t Number = 0;
    std::string Text;
};

// The field kind (LSP_FIELD_BYTE, _DECIMAL, _HEX or _TEXT) of a directive
// letter, from the library's table of directives; 0 for any other letter.
int DirectiveKind(char Letter);

// Checks a format and returns its directive letters in order ("%L%S%B" gives
// "LSB"). The codec would skip an unknown letter silently, taking no value;
// for a person typing a format that is almost always a typo, so the tool
// refuses it, as it refuses anything but '%' where a directive must start
// and a lone '%' at the end. On failure Error says what is wrong.
bool ParseFormat(const char *Format, std::string &Directives, std::string &Error);

// Parses Text as a value for Directive, by its field kind: a byte field
// takes 0 to 255 (decimal or 0x hex), a decimal field a signed 32-bit
// decimal, a hex field an unsigned 32-bit decimal or 0x hex, a text field
// any text; B (a flag) takes 0, 1, true or false and C exactly one byte.
// On failure Error says what was expected.
bool ParseValue(char Directive, const char *Text, Value &Out, std::string &Error);

// Whole-text number parsers for option arguments: no white space, no
// trailing characters, in range. Unsigned32 also takes 0x hex.
bool ParseSigned32(const char *Text, int32_t &Out);
bool ParseUnsigned32(const char *Text, uint32_t &Out);
// A count or a duration: 0 to INT32_MAX, decimal.
bool ParseCount(const char *Text, int32_t &Out);

} // namespace kwelsp_tool

#endif // KWELSP_VALUES_H
