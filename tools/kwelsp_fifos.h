// kwelsp_fifos.h - the FIFOs and frame logs the tool opens (Receiver, the
// FIFO a receiving command reads; OpenPeer; FrameLog), and how it waits for
// and takes messages off them: poll(2) on the handle, SIGINT/SIGTERM handled
// between waits, a frame taken through the C++ binding only when something is
// there.
#ifndef KWELSP_FIFOS_H
#define KWELSP_FIFOS_H

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "kwelsp.hpp"
#include "kwelsp_stop.h"

namespace kwelsp_tool {

// Waits until Fd is readable, at most TimeoutMs (-1: no limit; Fd -1: only
// the pause). 1 readable, 0 timed out or interrupted by a stop signal, -1 on
// a poll error.
int WaitReadable(int Fd, int TimeoutMs);

// The FIFO a receiving command reads, a kwelsp::Transport: published by the
// tool (--mkfifo: the binding's publish rules, and the name removed when the
// command ends), or a FIFO another process published, whose name stays.
class Receiver {
public:
    Receiver() = default;
    ~Receiver();
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    // Opens the FIFO at Name, or with Publish publishes it (a fresh FIFO; a
    // stale one replaced; a FIFO another process reads, another user's FIFO,
    // a link or anything but a FIFO refused), and the receiver then owns the
    // name. Without Publish anything but an existing FIFO is refused: a
    // receiver on an ordinary file would read whatever frames were appended
    // to it. False with Error on failure; nothing is left made.
    bool Open(const std::string &Name, bool Publish, std::string &Error);
    // Takes over a transport (the demo's child serves the one its parent
    // opened); the receiver then reads it, and closes it as the owner.
    void Adopt(const std::string &Name, kwelsp::Transport Owned);
    // Closes the handle (removing the name when owned). Safe to repeat.
    void Close();
    // Lets go of the handle without closing it or removing the name.
    void Release();

    int Handle() const;
    const std::string &Name() const { return Name_; }
    bool Owned() const { return Transport_.owns_name(); }

    // Takes one frame if one is waiting, without waiting and without the
    // library printing anything for an empty pipe. True with a message;
    // false with Ec clear when there was nothing to take.
    bool TryTake(kwelsp::Message &Out, std::error_code &Ec);

private:
    std::string Name_;
    kwelsp::Transport Transport_;
};

enum class Arrival {
    Message, // a whole message
    Damaged, // a frame came cut off or announced too large a payload: skipped
    TimedOut,
    Stopped, // SIGINT or SIGTERM
    Failed,  // poll or the read failed; Problem says why
};

// Waits for the next message on E, at most TimeoutMs (-1: no limit), and
// takes it into Out. For Damaged and Failed, Problem says what happened.
Arrival ReceiveOne(Receiver &E, int TimeoutMs, kwelsp::Message &Out, std::string &Problem);

// Opens the FIFO at Name to send to it (kwelsp::Peer): nothing at Name,
// anything but a FIFO, a FIFO that nobody reads, or one of another user
// (see OwnerProblem) is refused with Error. Nothing is created and nothing
// removed, ever.
bool OpenPeer(const std::string &Name, const std::optional<uid_t> &Owner, kwelsp::Peer &Out,
              std::string &Error);
inline bool OpenPeer(const std::string &Name, kwelsp::Peer &Out, std::string &Error) {
    return OpenPeer(Name, std::nullopt, Out, Error);
}

// What --owner USER|UID names: a user name, or a number. False for a name
// the user database does not know, or a number out of range.
bool ParseOwner(const char *Text, uid_t &Uid);

// The message for a FIFO refused as another user's (errc::foreign_owner):
// whose it is, and what --owner does.
std::string OwnerProblem(const std::string &Name, const std::optional<uid_t> &Owner);

// The message for a name that could not be published: an unsafe directory
// named, another process's FIFO, another user's, a link, ...
std::string PublishFailure(const std::string &Name, const std::error_code &Ec);

// A frame log: an ordinary file frames are appended to, opened with the
// transport's flags (so it is made where nothing is) and never removed.
class FrameLog {
public:
    FrameLog() = default;
    ~FrameLog();
    FrameLog(const FrameLog &) = delete;
    FrameLog &operator=(const FrameLog &) = delete;

    // A FIFO or anything else but an ordinary file at Name is refused.
    bool Open(const std::string &Name, std::string &Error);
    int32_t Handle() const { return Handle_; }

private:
    int32_t Handle_ = -1;
};

// A failure as the tool shows it: a library result with its name and
// meaning, the binding's own conditions and system errors by their message.
std::string Describe(const std::error_code &Ec);

// A name is at most 255 bytes; longer ones are refused before any open.
bool NameFits(const std::string &Name);

} // namespace kwelsp_tool

#endif // KWELSP_FIFOS_H
