// relay_socket.h - the relay's ZeroMQ socket (a ROUTER binding, a DEALER
// connecting) and the monitor that reports its connections. The socket is
// the loop's Sender: the parts put their messages on it without waiting,
// and a full queue marks it blocked until the loop's next poll.
#ifndef KWELSP_RELAY_SOCKET_H
#define KWELSP_RELAY_SOCKET_H

#include <zmq.h>

#include <memory>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "relay.h"
#include "relay_peering.h"
#include "relay_turn.h"

namespace kwelsp_relay {

class RelaySocket : public Sender {
public:
    // Makes the socket and its monitor with the relay's options, and binds
    // or connects it; wipes Options.SecretKey once the socket has it.
    // Throws zmq::error_t.
    void Open(zmq::context_t &Context, Config &Options);
    SendResult Send(const std::string &Rid, const std::vector<const std::string *> &Parts) override;
    // Takes one message if one waits (false when none did): to its end,
    // keeping none of it when it is beyond the protocol's bounds.
    bool Receive(Received &R);

    // What the loop polls: readable, and writable after a send was refused.
    zmq_pollitem_t PollItem() const;
    zmq_pollitem_t MonitorPollItem() const { return {Monitor_->handle(), 0, ZMQ_POLLIN, 0}; }
    zmq::socket_t &Monitor() { return *Monitor_; }
    // Whether a send hit a full peer queue since the last call.
    bool TakeBlocked() {
        const bool Was = Blocked_;
        Blocked_ = false;
        return Was;
    }
    void Close();

private:
    bool Bind_ = false;
    bool Blocked_ = false;
    std::unique_ptr<zmq::socket_t> Socket_, Monitor_;
};

} // namespace kwelsp_relay

#endif // KWELSP_RELAY_SOCKET_H
