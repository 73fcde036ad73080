// kwelsp_payload.h - payloads built and taken apart with the library's field
// codec, with the bounds checks the codec leaves to its callers.
#ifndef KWELSP_PAYLOAD_H
#define KWELSP_PAYLOAD_H

#include <cstddef>
#include <string>
#include <vector>

#include "kwelsp_values.h"

namespace kwelsp_tool {

// The payload size of Values. When they do not fit one payload (16384
// bytes), Over is the index of the first value that goes past the limit and
// the result is the size up to and including it; otherwise Over is
// Values.size().
std::size_t PayloadSize(const std::vector<Value> &Values, std::size_t &Over);

// Encodes Values with Tokenize, one field at a time (the values come from a
// command line, so there is no C argument list to hand the codec in one
// call; the fields of a field string simply follow each other). Values must
// fit one payload: check with PayloadSize first. False with Error when the
// codec does not write the field the tool expected.
bool EncodePayload(const std::vector<Value> &Values, std::vector<char> &Out,
                   std::string &Error);

// The values read back from a payload under a format, and what stopped the
// reading early, if anything.
struct Decoded {
    std::vector<Value> Values;
    std::string Error;
};

// Decodes Length bytes at Payload under Directives with DeTokenizeWithOffset,
// one field at a time. Before each field it checks that the field lies
// inside the payload (the codec trusts the format and would read on), so a
// payload that does not match the format ends the decoding with an Error
// instead of a read past its end. Bytes left after the last field are
// reported too.
Decoded DecodePayload(const char *Payload, std::size_t Length,
                      const std::string &Directives);

} // namespace kwelsp_tool

#endif // KWELSP_PAYLOAD_H
