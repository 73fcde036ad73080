// relay_fifo.h - the relay's two kinds of FIFO: the stand-in it publishes
// and reads whole frames from, and the destination it writes frames into
// without ever splitting one among other local writers. Both follow the
// binding's FIFO module (publishing, opening, removing) and frame module
// (cutting frames out of reads, writing one whole); what is here is the
// relay's use of them: never blocking, and a larger pipe.
#ifndef KWELSP_RELAY_FIFO_H
#define KWELSP_RELAY_FIFO_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "kwelsp/fifo.hpp"
#include "kwelsp/frame.hpp"
#include "relay_standin_mark.h"

namespace kwelsp_relay {

// How soon a stand-in that waits for the frame lock is looked at again.
constexpr int kLockPollMs = 2;

// A FIFO the relay publishes and reads: made with exactly the mode asked
// for (0600, or 0660 for a group of senders). A stale FIFO a relay killed
// before left at the name is taken back, not replaced, when it is this
// user's, has exactly that mode, nobody reads it and its directory is safe
// (owned by this user or root, and not writable by group or others unless
// sticky): local senders that kept their descriptors open then reach this
// relay without opening the name again. What such a FIFO held is dropped
// (and told by Next) under the frame lock, so no sender is in the middle of
// a frame, since nothing says the earlier relay stopped at a frame
// boundary. Any other stale FIFO of ours is replaced; a symbolic link,
// anything but a FIFO, another user's FIFO and a FIFO a live process reads
// are refused. Opened for reading and writing so that it never reports end
// of file when the last local sender closes; frames are taken out only
// whole. Removed at Close if it is still the FIFO made (or taken back) here.
// While open it is marked as this relay's stand-in (relay_standin_mark.h),
// so that a relay of this machine told to deliver into it refuses to.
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

    enum class Result { Frame, Empty, Broken, Failed, TakenBack, Torn };
    // The next whole frame, reading the FIFO as needed (never blocking).
    // Broken: a header announced more than the largest payload; what was
    // buffered is dropped and the FIFO emptied, BrokenLength says what the
    // header announced. TakenBack (once, before any frame of a FIFO taken
    // back): what it held was dropped, DroppedBytes says how much. Torn: a
    // frame whose writer is gone (or gave up) before its end was dropped,
    // TornBytes says how much of it had come; the stream goes on with the
    // next frame written.
    Result Next(std::string &Frame, std::string &Error);
    int32_t BrokenLength() const { return BrokenLength_; }
    std::size_t DroppedBytes() const { return DroppedBytes_; }
    std::size_t TornBytes() const { return TornBytes_; }
    bool TakenBack() const { return TakenBack_; }
    // Taken back, and waiting for the frame lock to drop what it held.
    bool DropPending() const { return DropPending_; }
    // Part of a frame waits for its rest: looked at again within kLockPollMs
    // * 5, so that a writer found gone is known before another writes.
    bool PartialWaiting() const { return PartialSeen_; }
    // The caller does not read for now (a full window): a partial frame
    // counts as waiting again only once a read finds the pipe empty.
    void Paused() { PartialSeen_ = false; }
    // Why Open could not mark the stand-in (empty when it did): it is read
    // all the same, but a relay delivering into it cannot tell.
    const std::string &MarkError() const { return MarkError_; }
    // Now and then: the probes of relays that looked at the mark are let go.
    void AnswerProbes() { Mark_.Answer(); }

private:
    // The drain after a broken header; returns the bytes it took.
    std::size_t Drain();
    // Opens Name if it is a stale stand-in this relay may take back (see
    // above); false, with nothing open, when it is not one.
    bool TakeBack(const std::string &Name, mode_t Mode);
    // Marks the FIFO open as this relay's stand-in, or says in MarkError_
    // why it could not.
    void Mark();

    std::string Name_;
    int Fd_ = -1;
    bool TakenBack_ = false, DropPending_ = false;
    std::size_t DroppedBytes_ = 0, TornBytes_ = 0;
    // Part of a frame is buffered and the pipe was found empty (since then).
    bool PartialSeen_ = false;
    std::chrono::steady_clock::time_point PartialSince_{};
    // A partial frame is buffered and the pipe is empty: whether its writer
    // is gone (then it is dropped).
    bool DropIfTorn();
    kwelsp::fifo::made Made_;
    kwelsp::FrameCutter Cutter_;
    int32_t BrokenLength_ = 0;
    StandInMark Mark_;
    std::string MarkError_;
};

// A FIFO the relay writes frames into. Opened lazily (as a writer only,
// never made, never a link) and again after its reader went away; each
// frame goes in whole or not at all, without waiting. A FIFO that a relay
// marks as its stand-in is never written (WaitOpen, told by Waiting and
// LoopWith): what went in would be read by that relay and sent on, and
// come round again when its route leads back here.
class Destination {
public:
    // Owner: the user the FIFO at Name must belong to (--owner); unset,
    // the relay's user, root or the owner of the FIFO's directory.
    explicit Destination(std::string Name, std::optional<uid_t> Owner = std::nullopt)
        : Name_(std::move(Name)), Owner_(Owner) {}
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
    // The relay whose stand-in the FIFO was found to be at the last try
    // (0: none).
    pid_t LoopWith() const { return LoopWith_; }
    // Before each round of writes: the FIFO held open may have become a
    // relay's stand-in since it was opened (its reader went, and a relay
    // took the same FIFO back as its stand-in); then it is let go, and the
    // next Write finds out again.
    void Verify();

private:
    bool OpenFifo();
    void CloseFifo();

    std::string Name_;
    std::optional<uid_t> Owner_;
    int Fd_ = -1;
    std::string Waiting_;
    pid_t LoopWith_ = 0;
};

} // namespace kwelsp_relay

#endif // KWELSP_RELAY_FIFO_H
