// relay_window.h - the sequence rules of one stream, without any I/O: the
// sending side's window of unacknowledged frames and the receiving side's
// order. Each says what should go on the wire next (a batch, an
// acknowledgement, a request to resend); the loop does the sending.
//
// Sending: frames taken from a stand-in get consecutive sequence numbers
// from 1 and stay until acknowledged. A new route, a RESEND, or no progress
// for the acknowledgement timeout sends again from the oldest held frame.
// The window holds as many bytes as the stream needs, sized anew once per
// round trip. One its senders kept full doubles, up to its ceiling, while
// the shortest round trip measured over that round trip stays under twice
// the shortest ever (plus a slack): a lost packet makes TCP hold back what
// follows it until it is sent again, which swells the smoothed round trip
// and many single ones but not the shortest, while a queue standing on the
// way (the link is busy) lengthens them all. A full window stops growing at
// such a queue and, if it stays three round trips, gives back what waits
// in it beyond the bound. One its senders do not fill is set to twice what
// was acknowledged over the round trip, so a long link gets a wide window
// and a stream whose senders are slower than the link reads little ahead
// (what a killed relay without a journal loses is what its window held).
// Receiving: frames are taken in sequence order only. One below the next
// expected is a duplicate (dropped, answered with an acknowledgement); one
// above it means frames were lost on the way (a resend is asked for); a
// receiver that knows nothing of the stream starts at the oldest frame the
// sender still holds, which every batch carries.
#ifndef KWELSP_RELAY_WINDOW_H
#define KWELSP_RELAY_WINDOW_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace kwelsp_relay {

// What holding one frame costs beyond its bytes (its place in a queue, its
// allocation): counted against every byte limit on held frames, so that a
// queue of tiny frames is bounded in memory too.
constexpr std::size_t kHeldFrameCost = 64;

class OutboundWindow {
public:
    using Clock = std::chrono::steady_clock;

    // Holds at most MaxFrames frames and (past its first frame) MaxBytes
    // bytes of them, each counted with kHeldFrameCost.
    OutboundWindow(uint64_t MaxFrames, std::size_t MaxBytes)
        : OutboundWindow(MaxFrames, MaxBytes, MaxBytes) {}
    // The same, its byte limit following the link between MinBytes and
    // MaxBytes, starting at MinBytes.
    OutboundWindow(uint64_t MaxFrames, std::size_t MaxBytes, std::size_t MinBytes)
        : MaxFrames_(MaxFrames), MaxBytes_(MaxBytes), MinBytes_(MinBytes < MaxBytes ? MinBytes : MaxBytes),
          Limit_(MinBytes_) {}

    bool HasRoom() const { return Frames_.size() < MaxFrames_ && (Frames_.empty() || Cost() < Limit_); }
    // Takes the next frame read from the stand-in.
    void Push(std::string Frame, Clock::time_point Now);
    // An empty window takes what an earlier run held (from its journal):
    // frames from sequence Base on, all counted as sent once, each taken
    // at Taken's time for it (none given: at Now).
    void Restore(uint64_t Base, std::vector<std::string> Frames, Clock::time_point Now,
                 const std::vector<Clock::time_point> &Taken = std::vector<Clock::time_point>());
    // The frames held, oldest first.
    std::vector<const std::string *> HeldFrames() const;
    // When the held frame of this sequence was taken (Base() <= Seq < End()).
    Clock::time_point TakenAt(uint64_t Seq) const { return Frames_[Seq - Base_].Taken; }

    struct Batch {
        uint64_t First = 0;  // sequence of the first frame in it
        uint64_t Oldest = 0; // oldest frame still held
        uint32_t Count = 0;  // 0: nothing to send
    };
    // The frames to send next, at most MaxCount of them and (past the first)
    // MaxBytes bytes, appended to Data.
    Batch Next(uint32_t MaxCount, std::size_t MaxBytes, std::string &Data) const;
    struct SentCounts {
        uint64_t New = 0, NewBytes = 0, Again = 0;
    };
    // The batch went out at Now.
    SentCounts Sent(const Batch &B, Clock::time_point Now);

    enum class AckResult { Moved, Impossible };
    // An acknowledgement (every frame below Next was written), or with
    // Resend a request to send again from Next. Impossible: it acknowledges
    // frames never sent.
    AckResult OnAck(uint64_t Next, bool Resend, Clock::time_point Now);
    // Everything held goes again (a new route, the same peer on a new
    // connection).
    void Rewind(Clock::time_point Now);
    // Rewinds when frames are held and nothing moved for Timeout; true if so.
    bool CheckTimeout(Clock::time_point Now, Clock::duration Timeout);
    // Drops the held frames taken longer than MaxAge ago (the oldest ones,
    // from the front); returns how many.
    std::size_t Expire(Clock::time_point Now, Clock::duration MaxAge);

    bool Pending() const { return SendSeq_ < End(); } // frames not yet (re)sent
    std::size_t Held() const { return Frames_.size(); }
    std::size_t HeldBytes() const { return Bytes_; }
    uint64_t Base() const { return Base_; }
    uint64_t End() const { return Base_ + Frames_.size(); }
    uint64_t SendSeq() const { return SendSeq_; }
    // The bytes (with kHeldFrameCost each) the window may hold now, and the
    // round trip measured (smoothed; zero before the first).
    std::size_t Limit() const { return Limit_; }
    Clock::duration RoundTrip() const { return Rtt_; }

private:
    // A batch of frames sent for the first time, by its last sequence: its
    // acknowledgement times the round trip. Batches sent again are not
    // timed (their acknowledgement may answer the first sending).
    struct Flight {
        uint64_t Last;
        Clock::time_point At;
    };
    std::size_t Cost() const { return Bytes_ + Frames_.size() * kHeldFrameCost; }
    void Measure(std::size_t AckedCost, bool Timed, Clock::duration Sample, Clock::time_point Now);

    struct HeldFrame {
        std::string Bytes;
        Clock::time_point Taken;
    };
    uint64_t MaxFrames_;
    std::size_t MaxBytes_, MinBytes_, Limit_;
    std::deque<HeldFrame> Frames_;
    std::deque<Flight> Flights_;
    // The window is sized anew once per round trip, but not more often
    // than this: on a short link acknowledgements come in bursts.
    static constexpr Clock::duration kShortestInterval = std::chrono::milliseconds(2);
    // How much longer than twice the shortest round trip one may be before
    // the window stops growing: a relay's turn and a loaded machine's
    // scheduling add this much without any queue on the way.
    static constexpr Clock::duration kQueueSlack = std::chrono::milliseconds(5);
    // How many intervals in a row a full window must meet a queue before
    // it shrinks: fewer, and the last bursts of losses would do.
    static constexpr unsigned kQueuedIntervalsToShrink = 3;
    // Smoothed, shortest ever (since the last rewind) and shortest in this
    // interval (zero: none measured).
    Clock::duration Rtt_{0}, MinRtt_{0}, IntervalMinRtt_{0};
    unsigned QueuedIntervals_ = 0; // intervals in a row that met a queue
    bool Filled_ = false;          // the window was full in this interval
    Clock::time_point IntervalStart_{};
    std::size_t IntervalBytes_ = 0;
    std::size_t Bytes_ = 0;
    uint64_t Base_ = 1;    // sequence of Frames_.front()
    uint64_t SendSeq_ = 1; // next to send
    uint64_t HighestSent_ = 0;
    Clock::time_point LastProgress_{};
};

class InboundOrder {
public:
    using Clock = std::chrono::steady_clock;

    // A stream first seen in a batch whose sender holds frames from Oldest.
    explicit InboundOrder(uint64_t Oldest) : Accepted_(Oldest), Written_(Oldest) {}

    // Once per batch, before its frames: frames below the sender's oldest
    // were acknowledged by an earlier run of this relay, so the stream goes
    // on from there (only with nothing queued, which would be skipped).
    void OnBatch(uint64_t Oldest);

    enum class Verdict {
        Take,      // next in order: queue it for writing
        Duplicate, // had it already: drop it
        Gap,       // frames before it are missing: drop it, resend is due
        NoRoom,    // next in order, but no room for it: resend is due
    };
    // Room: whether the frame's destination (and its peer's share) can
    // queue it. A batch stops at its first Gap or NoRoom.
    Verdict Offer(uint64_t Seq, bool Room);
    // The frame of this sequence was written into its FIFO.
    void Written(uint64_t Seq);

    // An acknowledgement is due: something was written or a duplicate came,
    // or frames wait in a full FIFO and the sender must hear the receiver
    // is alive every KeepAlive.
    bool AckDue(Clock::time_point Now, Clock::duration KeepAlive) const;
    uint64_t AckNext() const { return Written_; }
    void AckSent(Clock::time_point Now);
    // A resend is due: asked for, fewer than half of MaxQueued frames
    // queued, room again, and none asked for within Every.
    bool ResendDue(Clock::time_point Now, Clock::duration Every, uint64_t MaxQueued, bool Room) const;
    uint64_t ResendFrom() const { return Accepted_; }
    void ResendSent(Clock::time_point Now);

    uint64_t Queued() const { return Queued_; }
    uint64_t Accepted() const { return Accepted_; }

private:
    uint64_t Accepted_; // next sequence taken into the queue
    uint64_t Written_;  // next sequence not yet written
    uint64_t Queued_ = 0;
    bool AckWanted_ = false, ResendWanted_ = false;
    Clock::time_point LastAck_{}, LastResend_{};
};

} // namespace kwelsp_relay

#endif // KWELSP_RELAY_WINDOW_H
