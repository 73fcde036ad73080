// kwelsp_stop.cpp - the stop signals of every command and the relay.
#include "kwelsp_stop.h"

#include <cstring>

namespace kwelsp_tool {

namespace {

volatile sig_atomic_t StopSignal = 0;
sigset_t WaitMask; // the mask inside a wait: stop signals let through

void OnStopSignal(int Signal) {
    StopSignal = Signal;
}

void Handle(int Signal) {
    struct sigaction Action;
    std::memset(&Action, 0, sizeof Action);
    Action.sa_handler = OnStopSignal;
    sigemptyset(&Action.sa_mask);
    // No SA_RESTART: a wait must return when a stop signal comes.
    ::sigaction(Signal, &Action, nullptr);
}

} // namespace

void InstallStopSignals(StopStyle Style) {
    if (Style == StopStyle::Interrupts) {
        Handle(SIGINT);
        Handle(SIGTERM);
        ::signal(SIGPIPE, SIG_IGN);
        ::sigprocmask(SIG_SETMASK, nullptr, &WaitMask);
        return;
    }
    constexpr int kStops[] = {SIGINT, SIGTERM, SIGPIPE};
    sigset_t Stops;
    sigemptyset(&Stops);
    for (const int Signal : kStops) {
        Handle(Signal);
        sigaddset(&Stops, Signal);
    }
    ::sigprocmask(SIG_BLOCK, &Stops, &WaitMask);
    for (const int Signal : kStops)
        sigdelset(&WaitMask, Signal);
}

int StopRequested() {
    return StopSignal;
}

const sigset_t *StopWaitMask() {
    return &WaitMask;
}

} // namespace kwelsp_tool
