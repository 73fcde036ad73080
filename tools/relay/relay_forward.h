// relay_forward.h - the relay's sending side: one stream per forwarded name,
// from the stand-in FIFO it publishes, through its window (and, with
// --journal, its journal), to the peer that delivers the name.
//
// It keeps no socket: it puts batches on the wire through the Sender the
// loop lends it, and says by return values what the loop must act on (a
// route whose connection is gone, an acknowledgement no peer may send).
// What a stream holds is bounded by its window: a stand-in is read only
// while the window has room, so a stream whose peer is slow or absent
// fills its FIFO and its local senders wait.
#ifndef KWELSP_RELAY_FORWARD_H
#define KWELSP_RELAY_FORWARD_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "relay.h"
#include "relay_fifo.h"
#include "relay_journal.h"
#include "relay_log.h"
#include "relay_peers.h"
#include "relay_turn.h"
#include "relay_window.h"
#include "relay_wire.h"

namespace kwelsp_relay {

// No progress for this long: the window is sent again.
constexpr auto kAckTimeout = std::chrono::milliseconds(2000);
// A sending window starts this wide and grows with the link (to
// --window-bytes).
constexpr std::size_t kWindowStartBytes = std::size_t{1} << 20;

class Forwarder {
public:
    // Options: the forwarded names, the window's bounds, --max-age, the
    // stand-ins' mode and --journal. Count and Log are the loop's.
    Forwarder(const Config &Options, Counters &Count, RelayLog &Log);
    ~Forwarder();
    Forwarder(const Forwarder &) = delete;
    Forwarder &operator=(const Forwarder &) = delete;

    // Publishes every stand-in and, with --journal, opens its journal and
    // takes back what an earlier run left unacknowledged (its stream id
    // too; NewId gives the id of a stream without one). False with Error
    // set: nothing stays published.
    bool Open(const std::function<uint64_t()> &NewId, Clock::time_point Now, std::string &Error);
    // Removes the stand-ins published here.
    void Close();
    std::size_t Size() const { return Streams_.size(); }

    // Each stream goes to the first registered peer that delivers its name.
    // A stream whose route changed (to none, to another peer, or to the
    // same peer over a new connection) sends all it holds again.
    void Route(const PeerMap &Peers, Clock::time_point Now);

    // Takes whole frames from the stand-ins while the windows have room.
    void Read(Clock::time_point Now);
    // Sends what each routed window has not sent yet, until the peer's
    // queue is full. Returns the routing ids whose connection was found
    // closed: the loop forgets those peers and routes again.
    std::vector<std::string> Send(Sender &Wire, Clock::time_point Now);
    // An ACK (or a RESEND) from peer Rid. False with Why set when no peer
    // may send it (an unknown stream, frames never sent); one from a peer
    // the stream no longer goes to is ignored.
    bool OnAck(const std::string &Rid, const Ack &A, bool Resend, Clock::time_point Now, std::string &Why);

    // Time-driven work: the acknowledgement timeout, --max-age, and one
    // line for a stream held with nowhere to go while some peer is
    // connected (AnyPeer).
    void Tick(Clock::time_point Now, bool AnyPeer);
    // Now and then: journals that grew large are rewritten.
    void Sweep();

    // The stand-ins to read (while their windows have room) and the next
    // turn's timeout: none while a routed window has frames to send and
    // the socket took the last ones (Blocked: it did not).
    int Poll(std::vector<PollFd> &Fds, bool Blocked) const;
    // Held frames and bytes, window sizes, the longest round trip.
    void AddGauges(Gauges &G) const;
    // Each forwarded name's figures; Peer is the key of the relay it is
    // routed to (ServerKey, the connecting side's one peer, when the peer
    // entry has none).
    void AddNames(const PeerMap &Peers, const std::string &ServerKey, std::vector<NameFigures> &Out) const;

private:
    struct Stream;
    // Every frame below the window's base is done: the journal says so.
    static void Done(Stream &S);
    // A journal's read times (ms since the epoch, 0 unknown) on this run's
    // steady clock, and the held frames' read times for a journal.
    static std::vector<Clock::time_point> SteadyTimes(const std::vector<int64_t> &TakenMs,
                                                      Clock::time_point Now);
    static std::vector<int64_t> WallTimes(const Stream &S, Clock::time_point Now);
    // The ages of a batch's frames at Now, in milliseconds, for the wire.
    static std::vector<uint32_t> AgesOf(const Stream &S, const OutboundWindow::Batch &B,
                                        Clock::time_point Now);

    const Config &Options_;
    Counters &Count_;
    RelayLog &Log_;
    std::vector<std::unique_ptr<Stream>> Streams_;
};

} // namespace kwelsp_relay

#endif // KWELSP_RELAY_FORWARD_H
