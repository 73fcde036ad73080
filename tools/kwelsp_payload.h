// kwelsp_payload.h - payloads built and taken apart with the C++ binding's
// field codec, one field at a time, for formats that come from a command line.
#ifndef KWELSP_PAYLOAD_H
#define KWELSP_PAYLOAD_H

#include <cstddef>
#include <string>
#include <vector>

#include "kwelsp_values.h"

namespace kwelsp_tool {

// Encodes Values field by field into Out (the fields of a field string
// simply follow each other, so a list of values known only at run time is
// the concatenation of one-field encodings). Stops at the first value that
// would take the payload past 16384 bytes: Over is then its index and Size
// the payload size up to and including it. Otherwise Over is Values.size()
// and Size is Out.size(). False with Error when the codec refuses a value.
bool EncodePayload(const std::vector<Value> &Values, std::string &Out, std::size_t &Over, std::size_t &Size,
                   std::string &Error);

// The values read back from a payload under a format, and what stopped the
// reading early, if anything.
struct Decoded {
    std::vector<Value> Values;
    std::string Error;
};

// Decodes Length bytes at Payload under Directives. The codec never reads
// past the payload: a field that does not end inside it ends the decoding
// with an Error. Bytes left after the last field are reported too.
Decoded DecodePayload(const char *Payload, std::size_t Length, const std::string &Directives);

} // namespace kwelsp_tool

#endif // KWELSP_PAYLOAD_H
