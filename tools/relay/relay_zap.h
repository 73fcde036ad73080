// relay_zap.h - the binding side's ZAP handler: the REP socket libzmq asks
// whether a CURVE key may connect, and the answers (the allow file's keys,
// less those banned or holding their share of connections).
#ifndef KWELSP_RELAY_ZAP_H
#define KWELSP_RELAY_ZAP_H

#include <zmq.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include <zmq.hpp>

#include "relay_log.h"
#include "relay_peers.h"

namespace kwelsp_relay {

class ZapHandler {
public:
    using AllowedKeys = std::map<std::string, std::set<std::string>>;
    ZapHandler(const AllowedKeys &Allowed, const std::string &AllowFile, Connections &Links, Counters &Count,
               RelayLog &Log)
        : Allowed_(Allowed), AllowFile_(AllowFile), Links_(Links), Count_(Count), Log_(Log) {}

    // Binds the handler's address; done before the relay's socket is made,
    // so that no connection is ever authenticated without it: with no
    // handler at that address libzmq would let every CURVE key in.
    void Bind(zmq::context_t &Context);
    bool IsOpen() const { return Socket_ != nullptr; }
    // What the loop polls for it (only while open).
    zmq_pollitem_t PollItem() const { return {Socket_->handle(), 0, ZMQ_POLLIN, 0}; }
    // Answers the requests that wait.
    void Read();
    void Close() { Socket_.reset(); }

private:
    const AllowedKeys &Allowed_;
    const std::string &AllowFile_;
    Connections &Links_;
    Counters &Count_;
    RelayLog &Log_;
    std::unique_ptr<zmq::socket_t> Socket_;
};

} // namespace kwelsp_relay

#endif // KWELSP_RELAY_ZAP_H
