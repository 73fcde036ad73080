// relay_none.cpp - "kwelsp relay" in a build made without ZeroMQ.
#include "kwelsp_tool.h"

namespace kwelsp_tool {

int RelayMain(int, char **) {
    return Failure("relay: this kwelsp was built without ZeroMQ; install libzmq and cppzmq "
                   "for its architecture (Debian: libzmq3-dev, cppzmq-dev) and build again "
                   "to use the relay");
}

} // namespace kwelsp_tool
