// relay_fifo.h - the relay's two kinds of FIFO: the stand-in it publishes
// and reads whole frames from, and the destination it writes frames into
// without ever splitting one among other local writers. Both follow the
// binding's FIFO module (publishing, opening, removing) and frame module
// (cutting frames out of reads, writing one whole); what is here is the
// relay's use of them: never blocking, and a larger pipe.
#ifndef KWELSP_RELAY_FIFO_H
#define KWELSP_RELAY_FIFO_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "kwelsp/fifo.hpp"
#include "kwelsp/frame.hpp"

namespace kwelsp_relay {

// A FIFO the relay publishes and reads: made with exactly the mode asked
// for (0600, or 0660 for a group of senders); a stale FIFO of ours that
// nobody reads (left by a relay killed before) is replaced; a symbolic
// link, anything but a FIFO, another user's FIFO and a FIFO a live process
// reads are refused. Opened for reading and writing so that it never
// reports end of file when the last local sender closes; frames are taken
// out only whole. Removed at Close if it is still the FIFO made here.
class StandIn {
public:
    StandIn() = default;
    ~StandIn();
    StandIn(const StandIn &) = delete;
    StandIn &operator=(const StandIn &) = delete;

    bool Open(const std::string &Name, mode_t Mode, std::string &Error);
    void Close();
    int Fd() const { return Fd_; }
    const std::string &Name() const { return Name_; }

    enum class Result { Frame, Empty, Broken, Failed };
    // The next whole frame, reading the FIFO as needed (never blocking).
    // Broken: a header announced more than the largest payload; what was
    // buffered is dropped and the FIFO emptied, BrokenLength says what the
    // header announced.
    Result Next(std::string &Frame, std::string &Error);
    int32_t BrokenLength() const { return BrokenLength_; }

private:
    void Drain();

    std::string Name_;
    int Fd_ = -1;
    kwelsp::fifo::made Made_;
    kwelsp::FrameCutter Cutter_;
    int32_t BrokenLength_ = 0;
};

// A FIFO the relay writes frames into. Opened lazily (as a writer only,
// never made, never a link) and again after its reader went away; each
// frame goes in whole or not at all, without waiting.
class Destination {
public:
    explicit Destination(std::string Name) : Name_(std::move(Name)) {}
    ~Destination();
    Destination(const Destination &) = delete;
    Destination &operator=(const Destination &) = delete;

    enum class Result {
        Done,      // the whole frame is in the pipe
        WaitWrite, // the pipe is full: wait until the descriptor is writable
        WaitRoom,  // a large frame waits for room (or the lock): look again shortly
        WaitOpen,  // no reader (or no FIFO) yet: try again later
    };
    Result Write(const std::string &Frame);
    int Fd() const { return Fd_; }
    const std::string &Name() const { return Name_; }
    // Why the last WaitOpen happened, for one log line per change.
    const std::string &Waiting() const { return Waiting_; }

private:
    bool OpenFifo();
    void CloseFifo();

    std::string Name_;
    int Fd_ = -1;
    std::string Waiting_;
};

} // namespace kwelsp_relay

#endif // KWELSP_RELAY_FIFO_H
