// kwelsp_print.h - how the tool shows a message: one line of text, or one
// JSON object per line for jq and other programs.
#ifndef KWELSP_PRINT_H
#define KWELSP_PRINT_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "kwelsp.h"
#include "kwelsp_values.h"

namespace kwelsp_tool {

// One received message as the tool shows it: the header, the Length payload
// bytes that arrived, and the format to decode them with (null: none).
struct MessageView {
    const LSP_HEADER_PACKET *Header;
    const char *Payload;
    std::size_t Length;
    const std::string *Directives;
};

// "src=4 dest=4 lsn=1 rsn=0 op=7 rc=0 len=15 data=0x00000000" followed by
// the decoded values ("L=42 S="abc" B=true") or, without a format, the
// payload as escaped text (payload="..."); a decoding problem is appended
// as error="...". A message without payload shows no values.
std::string MessageLine(const MessageView &M);

// The same as one JSON object: the eight header fields by name, "payload_hex"
// (the raw payload), and with a format "values" (an array) and, when the
// payload did not match it, "error".
std::string MessageJson(const MessageView &M);

// Writes the line or the JSON object and a line end to Out. False when the
// payload did not decode under the message's format (the line then carries
// the error).
bool PrintMessage(std::FILE *Out, const MessageView &M, bool Json);

// Values as "L=42 S="abc" B=true".
std::string ValuesText(const std::vector<Value> &Values);

// Bytes as printable ASCII with C escapes (\0 \n \t \r \\ \" \xHH).
std::string EscapeText(const char *Bytes, std::size_t Length);

} // namespace kwelsp_tool

#endif // KWELSP_PRINT_H
