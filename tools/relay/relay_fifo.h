// relay_fifo.h - the relay's two kinds of FIFO: the stand-in it makes and
// reads whole frames from, and the destination it writes frames into
// without ever splitting one among other local writers.
#ifndef KWELSP_RELAY_FIFO_H
#define KWELSP_RELAY_FIFO_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kwelsp_relay {

// A FIFO the relay reads. It is opened for reading and writing so that it
// never reports end of file when the last local sender closes; frames are
// taken out only whole.
class StandIn {
public:
    StandIn() = default;
    ~StandIn();
    StandIn(const StandIn &) = delete;
    StandIn &operator=(const StandIn &) = delete;

    // Makes a FIFO at Name with exactly Mode (whatever the umask; unless a
    // FIFO is already there, which is then used and left in place at exit)
    // and opens it.
    bool Open(const std::string &Name, mode_t Mode, std::string &Error);
    // Removes the FIFO if this relay made it and it is still the same file.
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
    bool Fill(std::string &Error); // one read; false at EAGAIN or failure
    void Drain();

    std::string Name_;
    int Fd_ = -1;
    bool Made_ = false;
    dev_t Dev_ = 0;
    ino_t Ino_ = 0;
    std::vector<uint8_t> Buf_;
    std::size_t Start_ = 0, End_ = 0;
    int32_t BrokenLength_ = 0;
};

// A FIFO the relay writes frames into. Opened lazily and again after its
// reader went away; a frame of at most PIPE_BUF bytes goes in one write, a
// larger one only once the pipe has room for all of it, so it is not
// interleaved with other writers' frames either.
class Destination {
public:
    explicit Destination(std::string Name) : Name_(std::move(Name)) {}
    ~Destination();
    Destination(const Destination &) = delete;
    Destination &operator=(const Destination &) = delete;

    enum class Result {
        Done,      // the whole frame is in the pipe
        WaitWrite, // the pipe is full: wait until the descriptor is writable
        WaitRoom,  // a large frame waits for room: look again shortly
        WaitOpen,  // no reader (or no FIFO) yet: try again later
    };
    // Writes Frame from Offset on (the part a previous call left).
    Result Write(const std::string &Frame, std::size_t &Offset);
    int Fd() const { return Fd_; }
    const std::string &Name() const { return Name_; }
    // Why the last WaitOpen happened, for one log line per change.
    const std::string &Waiting() const { return Waiting_; }

private:
    bool OpenFifo();
    void CloseFifo();
    bool HasRoomFor(std::size_t Size) const;

    std::string Name_;
    int Fd_ = -1;
    std::string Waiting_;
};

} // namespace kwelsp_relay

#endif // KWELSP_RELAY_FIFO_H
