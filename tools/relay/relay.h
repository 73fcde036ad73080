// relay.h - what "kwelsp relay" was asked to do, and the loop that does it.
#ifndef KWELSP_RELAY_H
#define KWELSP_RELAY_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace kwelsp_relay {

struct ForwardSpec {
    std::string Local;  // the stand-in FIFO made here
    std::string Remote; // the name the other side delivers it to
};

struct Config {
    bool Bind = false;        // bind (ROUTER, many peers) or connect (DEALER)
    std::string Endpoint;     // tcp://ADDR:PORT
    std::vector<ForwardSpec> Forwards;
    std::vector<std::string> Delivers;
    bool Insecure = false;
    std::string SecretKey;    // Z85; wiped when the sockets have it
    std::string PublicKey;    // Z85, ours
    std::string ServerKey;    // Z85, the binding side's (connecting side only)
    std::set<std::string> Allowed; // Z85 public keys (binding side only)
    std::string AllowFile;    // named in refusal lines
    uint64_t Window = 256;    // unacknowledged frames held per forwarded name
    std::string StatsPath;    // "" none, "-" standard output
};

// tcp:// on 127.0.0.0/8, [::1] or localhost: where --insecure may be used.
bool EndpointIsLoopback(const std::string &Endpoint);

// Runs until SIGINT or SIGTERM; returns the tool's exit code.
int RunRelay(Config &C);

} // namespace kwelsp_relay

#endif // KWELSP_RELAY_H
