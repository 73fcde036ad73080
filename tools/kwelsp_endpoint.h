// kwelsp_endpoint.h - names the tool opens, and how it waits for and takes
// messages off them: poll(2) on the handle, SIGINT/SIGTERM handled between
// waits, the library's receive called only when something is there.
#ifndef KWELSP_ENDPOINT_H
#define KWELSP_ENDPOINT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kwelsp.h"

namespace kwelsp_tool {

// Makes SIGINT, SIGTERM and SIGPIPE end the command's loop: they set a flag,
// and are blocked except inside the waits below, so a signal cannot slip in
// between a check of the flag and the wait that follows it.
void InstallStopSignals();
// The signal that asked the command to stop, or 0.
int StopRequested();
// Waits until Fd is readable, at most TimeoutMs (-1: no limit; Fd -1: only
// the pause). 1 readable, 0 timed out or interrupted by a stop signal, -1 on
// a poll error.
int WaitReadable(int Fd, int TimeoutMs);

// A name opened by the tool. A FIFO another process published is opened
// with the transport's flags, O_CREAT left out so that a missing name is an
// error rather than a new ordinary file, and closed through the pipe layer,
// so the name stays for the service that published it. A name the tool
// published itself is a transport: closing it removes the name.
class Endpoint {
public:
    Endpoint() = default;
    ~Endpoint();
    Endpoint(const Endpoint &) = delete;
    Endpoint &operator=(const Endpoint &) = delete;

    // Opens the FIFO at Name for receiving (and, for echo, sending). With
    // Publish, a FIFO is made first when nothing is at Name, and the
    // endpoint then owns the name. Anything but a FIFO at Name is refused,
    // with or without Publish: a receiver on an ordinary file would read
    // whatever frames were appended to it, and wait for more for ever.
    // False with Error on failure; nothing is created then.
    bool Open(const std::string &Name, bool Publish, std::string &Error);
    // Opens Name, which the caller made, as a transport that owns it.
    bool OpenOwned(const std::string &Name, std::string &Error);
    // Closes the handle (removing the name when owned). Safe to repeat.
    void Close();

    int32_t Handle() const { return Handle_; }
    const std::string &Name() const { return Name_; }
    bool Owned() const { return Owned_; }

private:
    // Refuses (closing the handle) anything the open found that is not a FIFO.
    bool RequireFifo(std::string &Error);

    std::string Name_;
    int32_t Handle_ = -1;
    bool Owned_ = false;
};

// Where "kwelsp send" writes a frame: the FIFO of a service that is reading
// it, or, only when asked for, a frame log (an ordinary file the frame is
// appended to). Closing it never removes the name.
class SendTarget {
public:
    SendTarget() = default;
    ~SendTarget();
    SendTarget(const SendTarget &) = delete;
    SendTarget &operator=(const SendTarget &) = delete;

    // Opens the FIFO at Name for writing only, without blocking and without
    // creating anything: nothing at Name, no process reading the FIFO, or
    // anything but a FIFO there is refused with Error.
    bool OpenFifo(const std::string &Name, std::string &Error);
    // Opens the ordinary file at Name for appending, creating it when
    // nothing is there; a FIFO or anything else at Name is refused.
    bool OpenLog(const std::string &Name, std::string &Error);

    int32_t Handle() const { return Handle_; }
    // The log did not exist before OpenLog made it.
    bool CreatedLog() const { return CreatedLog_; }

private:
    int32_t Handle_ = -1;
    bool CreatedLog_ = false;
};

// One message taken off an endpoint. Payload is the receive buffer: one
// byte larger than the largest payload and zeroed before every receive, so
// a decoder led past the payload by a wrong format still meets a zero byte.
struct Received {
    LSP_HEADER_PACKET Header{};
    std::vector<char> Payload = std::vector<char>(LSP_MAX_PAYLOAD + 1, '\0');
    std::size_t Length = 0; // payload bytes that arrived
    std::string Problem;    // why the message is damaged, if it is
};

enum class Arrival {
    Message,     // a whole message
    Damaged,     // a whole header, its payload missing, short or refused
    BrokenFrame, // only part of a header: nothing to show
    TimedOut,
    Stopped,     // SIGINT or SIGTERM
    Failed,      // poll or the receive failed; Problem says why
};

// Waits for the next message on E, at most TimeoutMs (-1: no limit), and
// receives it into Out.
Arrival ReceiveOne(const Endpoint &E, int TimeoutMs, Received &Out);

// The echo service: receives each message on In and sends it back on Out
// (DestHandle becomes Out's handle, the rest of the header and the payload
// stay as they came), until Count messages (0: no limit) or a stop signal.
// Returns the exit code.
int RunEcho(const Endpoint &In, const Endpoint &Out, int32_t Count);

// A name is at most 255 bytes; longer ones are refused before any open.
bool NameFits(const std::string &Name);

} // namespace kwelsp_tool

#endif // KWELSP_ENDPOINT_H
