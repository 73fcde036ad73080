// kwelsp_echo.h - the echo service "kwelsp echo" runs and the demo's child
// serves: each message sent back as it came.
#ifndef KWELSP_ECHO_H
#define KWELSP_ECHO_H

#include <cstdint>
#include <string>

#include "kwelsp.hpp"
#include "kwelsp_fifos.h"

namespace kwelsp_tool {

// The echo service: receives each message on In and sends it back to Out
// (DestHandle becomes Out's handle, the rest of the header and the payload
// stay as they came), until Count messages (0: no limit) or a stop signal.
// Returns the exit code.
int RunEcho(Receiver &In, kwelsp::Peer &Out, const std::string &OutName, int32_t Count);

} // namespace kwelsp_tool

#endif // KWELSP_ECHO_H
