// kwelsp_stop.h - how SIGINT and SIGTERM stop a command of the tool: one
// handler that sets a flag, for every command and the relay alike.
#ifndef KWELSP_STOP_H
#define KWELSP_STOP_H

#include <signal.h>

namespace kwelsp_tool {

enum class StopStyle {
    // SIGINT, SIGTERM and SIGPIPE are blocked except inside the waits of
    // WaitReadable, so a signal cannot slip in between a check of the flag
    // and the wait that follows it. SIGPIPE stops too: a reader of the
    // results that goes away (| head) ends the command like an interrupt,
    // so what it made is still removed.
    BlockedOutsideWaits,
    // SIGINT and SIGTERM interrupt whatever system call is waiting (no
    // SA_RESTART), for a loop that waits in a call of its own (zmq_poll);
    // SIGPIPE is ignored, a write to a closed reader then fails with EPIPE.
    Interrupts,
};

// Installs the stop handler; call once, before the loop.
void InstallStopSignals(StopStyle Style = StopStyle::BlockedOutsideWaits);
// The signal that asked the command to stop, or 0.
int StopRequested();
// The signal mask to wait with under BlockedOutsideWaits: the stop signals
// let through.
const sigset_t *StopWaitMask();

} // namespace kwelsp_tool

#endif // KWELSP_STOP_H
