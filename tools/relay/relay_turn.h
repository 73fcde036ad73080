// relay_turn.h - what the loop lends its parts for one turn: a way to put a
// message on the wire without knowing ZeroMQ, and the form in which a part
// says what it needs from the next poll. The forwarding and delivering
// parts are written against this alone, so they run in a test with a fake
// sender and no socket.
#ifndef KWELSP_RELAY_TURN_H
#define KWELSP_RELAY_TURN_H

#include <string>
#include <vector>

namespace kwelsp_relay {

// The longest a turn waits when nothing is due.
constexpr int kIdlePollMs = 100;

enum class SendResult {
    Sent,
    Blocked, // the peer's queue is full: keep the message, try next turn
    Gone,    // that connection is closed: the peer is lost
};

// Puts one message (its parts in order) to the peer with this routing id
// ("" on the connecting side), never waiting.
class Sender {
public:
    virtual ~Sender() = default;
    virtual SendResult Send(const std::string &Rid, const std::vector<const std::string *> &Parts) = 0;
};

// A descriptor a part waits on: readable, or (Out) writable.
struct PollFd {
    int Fd;
    bool Out;
};

} // namespace kwelsp_relay

#endif // KWELSP_RELAY_TURN_H
