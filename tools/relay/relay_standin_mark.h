// relay_standin_mark.h - the word a relay gives, on this machine, that a
// FIFO is its stand-in, so that another relay told to deliver into that
// FIFO does not send every frame round again.
//
// A relay that reads a stand-in listens on an abstract unix socket named
// after the FIFO's device and inode ("\0kwelsp-relay-standin/DEV/INO").
// A relay about to write into a destination FIFO connects to the name of
// the FIFO it has open and believes the answer only from a process of the
// FIFO's owner (SO_PEERCRED): the owner could stop deliveries into its own
// FIFO anyway, by not reading it, while another user who binds the name
// first is not listened to. Nothing is ever locked or written on the FIFO
// itself, so local senders never wait for the mark.
//
// Limits: abstract names belong to a network namespace, so relays in
// different namespaces do not see each other's marks; a user who binds the
// name before the relay does keeps it from marking (Publish says so), and
// a mark whose queue of connections is full answers no one (the probe then
// does not hold the delivery up).
#ifndef KWELSP_RELAY_STANDIN_MARK_H
#define KWELSP_RELAY_STANDIN_MARK_H

#include <sys/types.h>

#include <string>

namespace kwelsp_relay {

// The mark of one stand-in: held while the relay reads it.
class StandInMark {
public:
    StandInMark() = default;
    ~StandInMark() { Withdraw(); }
    StandInMark(const StandInMark &) = delete;
    StandInMark &operator=(const StandInMark &) = delete;

    // Marks the FIFO open at Fd as this process's stand-in. False, with
    // Error saying why, when the name is taken or no socket can be made.
    bool Publish(int Fd, std::string &Error);
    void Withdraw();
    // Takes the probes that wait and closes them: a probe needs only the
    // connection, never an answer, and the queue must not fill.
    void Answer();
    bool IsPublished() const { return Fd_ >= 0; }

private:
    int Fd_ = -1;
};

// What a probe of the FIFO open at Fd found: Pid is the process that marks
// it as its stand-in (one of the FIFO owner's), or 0 when none does.
struct StandInFound {
    pid_t Pid = 0;
    bool Found() const { return Pid > 0; }
};
StandInFound ProbeStandIn(int Fd);

} // namespace kwelsp_relay

#endif // KWELSP_RELAY_STANDIN_MARK_H
