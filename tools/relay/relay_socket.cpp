// relay_socket.cpp - the relay's ZeroMQ socket and its monitor: their
// options, messages sent without waiting (a full queue marks the socket
// blocked for the turn), and messages read with the protocol's bounds.
#include "relay_socket.h"

#include <zmq.h>

#include <chrono>

#include "relay_keys.h"
#include "relay_peers.h"

namespace kwelsp_relay {

namespace {
using std::chrono::milliseconds;
constexpr int kReceiveQueue = 128;
constexpr const char *kMonitorEndpoint = "inproc://kwelsp-relay-monitor";
} // namespace

void RelaySocket::Open(zmq::context_t &Context, Config &Options) {
    Bind_ = Options.Bind;
    Socket_ = std::make_unique<zmq::socket_t>(Context, Options.Bind ? zmq::socket_type::router
                                                                    : zmq::socket_type::dealer);
    zmq::socket_t &S = *Socket_;
    S.set(zmq::sockopt::linger, 0);
    S.set(zmq::sockopt::maxmsgsize, kMaxPartBytes);
    S.set(zmq::sockopt::heartbeat_ivl, 1000);
    S.set(zmq::sockopt::heartbeat_timeout, 3000);
    S.set(zmq::sockopt::heartbeat_ttl, 3000);
    S.set(zmq::sockopt::sndhwm, 4000);
    // Whole messages ZeroMQ may hold per connection before the relay
    // reads them: with the largest message the protocol has, this is
    // what a peer can make it hold besides one unfinished message. The
    // loop reads up to kMaxMessagesPerTurn each turn, so the link
    // does not wait on it.
    S.set(zmq::sockopt::rcvhwm, kReceiveQueue);
    if (Options.Bind) {
        S.set(zmq::sockopt::router_mandatory, true);
        // Room in the accept queue for a burst of as many connections
        // as may be in their handshake: a flood that fills a shorter
        // queue makes the system drop a listed peer's connect (to be
        // tried again only a second or more later).
        S.set(zmq::sockopt::backlog, static_cast<int>(kMaxHandshakes));
        // A connection that has not finished its handshake by then is
        // dropped by libzmq itself, however busy the loop is.
        S.set(zmq::sockopt::handshake_ivl,
              static_cast<int>(std::chrono::duration_cast<milliseconds>(kHandshakeTime).count()));
    } else {
        // Messages go only into a live connection: while there is none,
        // frames wait in the window, where a reconnect resends them.
        S.set(zmq::sockopt::immediate, true);
        S.set(zmq::sockopt::reconnect_ivl, 200);
        S.set(zmq::sockopt::reconnect_ivl_max, 2000);
        // A connect whose SYNs are lost (a partition) is given up and
        // tried again, rather than left to the system's minutes.
        S.set(zmq::sockopt::connect_timeout, 2000);
    }
    if (!Options.Insecure) {
        if (Options.Bind) {
            S.set(zmq::sockopt::curve_server, true);
            S.set(zmq::sockopt::curve_secretkey, Options.SecretKey);
            S.set(zmq::sockopt::zap_domain, "kwelsp-relay");
        } else {
            S.set(zmq::sockopt::curve_serverkey, Options.ServerKey);
            S.set(zmq::sockopt::curve_publickey, Options.PublicKey);
            S.set(zmq::sockopt::curve_secretkey, Options.SecretKey);
        }
    }
    Wipe(Options.SecretKey);
    if (zmq_socket_monitor(S.handle(), kMonitorEndpoint,
                           ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED |
                               ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                               ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) != 0)
        throw zmq::error_t();
    Monitor_ = std::make_unique<zmq::socket_t>(Context, zmq::socket_type::pair);
    Monitor_->set(zmq::sockopt::linger, 0);
    // No high-water mark: an event dropped for a full queue would leave
    // a connection uncounted (or counted after it closed).
    Monitor_->set(zmq::sockopt::rcvhwm, 0);
    Monitor_->connect(kMonitorEndpoint);
    if (Options.Bind)
        S.bind(Options.Address);
    else
        S.connect(Options.Address);
}

zmq_pollitem_t RelaySocket::PollItem() const {
    return {Socket_->handle(), 0, static_cast<short>(ZMQ_POLLIN | (Blocked_ ? ZMQ_POLLOUT : 0)), 0};
}

void RelaySocket::Close() {
    Monitor_.reset();
    if (Socket_)
        zmq_socket_monitor(Socket_->handle(), nullptr, 0);
    Socket_.reset();
}

SendResult RelaySocket::Send(const std::string &Rid, const std::vector<const std::string *> &Parts) {
    void *S = Socket_->handle();
    if (Bind_) {
        if (zmq_send(S, Rid.data(), Rid.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) {
            if (zmq_errno() == EAGAIN) {
                Blocked_ = true;
                return SendResult::Blocked;
            }
            return SendResult::Gone; // EHOSTUNREACH: that connection is closed
        }
    }
    for (std::size_t I = 0; I < Parts.size(); ++I) {
        const int Flags = ZMQ_DONTWAIT | (I + 1 < Parts.size() ? ZMQ_SNDMORE : 0);
        if (zmq_send(S, Parts[I]->data(), Parts[I]->size(), Flags) < 0) {
            // Only the first part can be refused: once it is queued, ZeroMQ
            // takes the rest of the message.
            if (zmq_errno() == EAGAIN) {
                Blocked_ = true;
                return SendResult::Blocked;
            }
            return SendResult::Gone;
        }
    }
    return SendResult::Sent;
}

bool RelaySocket::Receive(Received &R) {
    R = Received();
    bool First = true;
    std::size_t Kept = 0;
    for (;;) {
        zmq::message_t Part;
        if (zmq_msg_recv(Part.handle(), Socket_->handle(), ZMQ_DONTWAIT) < 0)
            return !First; // EAGAIN before the first part: nothing waiting
        // The routing id part a ROUTER makes up carries no metadata; the
        // peer's own parts do.
        const bool Own = !(First && Bind_);
        if (Own && R.Fd < 0) {
            const char *A = zmq_msg_gets(Part.handle(), "Peer-Address");
            if (A != nullptr)
                R.Address = A;
            // The key the ZAP handler let in (empty without CURVE).
            const char *U = zmq_msg_gets(Part.handle(), "User-Id");
            R.Key = U != nullptr ? U : "";
            R.Fd = zmq_msg_get(Part.handle(), ZMQ_SRCFD);
        }
        if (!Own) {
            R.Rid.assign(static_cast<const char *>(Part.data()), Part.size());
        } else {
            ++R.PartCount;
            R.Bytes += Part.size();
            if (!R.TooLarge && R.M.size() < kMaxParts && Kept + Part.size() <= kMaxMessageBytes) {
                Kept += Part.size();
                R.M.emplace_back(static_cast<const char *>(Part.data()), Part.size());
            } else if (!R.TooLarge) {
                // Read to the end of the message, keep none of it.
                R.TooLarge = true;
                Parts().swap(R.M);
            }
        }
        First = false;
        if (!Part.more())
            return true;
    }
}

} // namespace kwelsp_relay
