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

// How long a receiver sleeps on an ordinary file that has nothing new. poll
// reports a file readable at all times, so the wait there is a pause between
// reads rather than a wakeup on data.
constexpr int kFileIdleMs = 20;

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

// A name opened by the tool. Without publishing it is opened through the
// pipe layer with the transport's flags and closed there, so the name stays
// for the service that published it. A name the tool published itself is a
// transport: closing it removes the name.
class Endpoint {
public:
    Endpoint() = default;
    ~Endpoint();
    Endpoint(const Endpoint &) = delete;
    Endpoint &operator=(const Endpoint &) = delete;

    // Opens Name. With Publish, a FIFO is made first when nothing is at Name,
    // and the endpoint then owns the name. False with Error on failure.
    bool Open(const std::string &Name, bool Publish, std::string &Error);
    // Opens Name, which the caller made, as a transport that owns it.
    bool OpenOwned(const std::string &Name, std::string &Error);
    // Closes the handle (removing the name when owned). Safe to repeat.
    void Close();

    int32_t Handle() const { return Handle_; }
    const std::string &Name() const { return Name_; }
    bool IsFifo() const { return IsFifo_; }
    // Nothing was at the name: the open created an ordinary file there.
    bool CreatedFile() const { return CreatedFile_; }
    bool Owned() const { return Owned_; }

private:
    bool Describe(std::string &Error);

    std::string Name_;
    int32_t Handle_ = -1;
    bool Owned_ = false;
    bool IsFifo_ = false;
    bool CreatedFile_ = false;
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
