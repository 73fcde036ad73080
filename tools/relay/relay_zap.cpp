// relay_zap.cpp - the binding side's ZAP handler: each CURVE key libzmq
// asks about is let in or refused, and a refusal is counted and logged.
#include "relay_zap.h"

#include <cstdint>
#include <string>
#include <vector>

#include "relay_keys.h"

namespace kwelsp_relay {

namespace {
// ZAP fixes this address, and inproc reaches only sockets of the same context, so Bind needs the
// context whose connections it is to judge.
constexpr const char *kZapEndpoint = "inproc://zeromq.zap.01";
} // namespace

void ZapHandler::Bind(zmq::context_t &Context) {
    Socket_ = std::make_unique<zmq::socket_t>(Context, zmq::socket_type::rep);
    // With no linger, replies still queued at Close are dropped and cannot hold up the context's
    // termination.
    Socket_->set(zmq::sockopt::linger, 0);
    Socket_->bind(kZapEndpoint);
}

void ZapHandler::Read() {
    // At most 64 requests are answered per call, so a burst of handshakes cannot hold the caller's
    // loop; the rest stay queued for the next call.
    for (int I = 0; I < 64; ++I) {
        // version, request id, domain, address, identity, mechanism,
        // credentials...; only the first seven are kept.
        std::vector<std::string> Req;
        bool More = true, Any = false;
        while (More) {
            zmq::message_t Part;
            // Only a request's first part is tried without waiting, and finding none ends the
            // call. ZeroMQ delivers multipart messages whole, so the later parts are already
            // there.
            if (zmq_msg_recv(Part.handle(), Socket_->handle(), Any ? 0 : ZMQ_DONTWAIT) < 0)
                return;
            Any = true;
            if (Req.size() < 7)
                Req.emplace_back(static_cast<const char *>(Part.data()), Part.size());
            More = Part.more();
        }
        std::string Key;
        bool Ok = false;
        // The size check keeps the encoder within the part: 32 raw bytes become 40 characters, the
        // text form looked up in Allowed_.
        if (Req.size() == 7 && Req[0] == "1.0" && Req[5] == "CURVE" && Req[6].size() == 32) {
            char Z85[kZ85KeyLength + 1];
            if (zmq_z85_encode(Z85, reinterpret_cast<const uint8_t *>(Req[6].data()), 32)) {
                // Set before the lookup, so the log can name a key that is refused.
                Key = Z85;
                Ok = Allowed_.count(Key) > 0;
            }
        }
        const std::string Address = Escape(Req.size() > 3 ? Req[3] : "");
        const char *Text = "key not allowed";
        if (!Ok) {
            ++Count_.PeersRefused;
            Log_.Line("refused key", "refused a relay from %s: its key %s is not in %s", Address.c_str(),
                      Key.empty() ? "(none)" : Key.c_str(), Escape(AllowFile_).c_str());
        } else {
            const Connections::Admission A = Links_.Admit(Key, Clock::now());
            if (A != Connections::Admission::Ok) {
                Ok = false;
                ++Count_.PeersRefused;
                Text =
                    A == Connections::Admission::Banned ? "key refused for a while" : "too many connections";
                Log_.Line("refused key", "refused a relay from %s with key %s: %s", Address.c_str(),
                          Key.c_str(),
                          A == Connections::Admission::Banned
                              ? "it sent a message beyond the protocol's bounds; refused for 60 s"
                              : "that key has its 4 connections already");
            }
        }
        const std::string Version = "1.0", Status = Ok ? "200" : "400", Reason = Ok ? "OK" : Text, Empty;
        const std::string Id = Req.size() > 1 ? Req[1] : "";
        // On success the key goes back as the user id, which libzmq attaches to that connection's
        // messages; the last part, the metadata, stays empty.
        const std::string *Reply[] = {&Version, &Id, &Status, &Reason, Ok ? &Key : &Empty, &Empty};
        for (std::size_t J = 0; J < 6; ++J)
            zmq_send(Socket_->handle(), Reply[J]->data(), Reply[J]->size(), J < 5 ? ZMQ_SNDMORE : 0);
    }
}

} // namespace kwelsp_relay
