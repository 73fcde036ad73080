// relay_deliver.h - the relay's receiving side: the destination FIFOs it
// delivers (--deliver), the streams that feed them, the frames queued for
// them, and the acknowledgements and resend requests that answer the
// senders.
//
// Bounds, so that no peer can take what another needs:
// - per destination: the bytes of frames waiting for its FIFO; a full
//   destination pushes back only on the streams that feed it;
// - per peer: the streams it keeps open here and the bytes of its frames
//   waiting; a peer at its limit is pushed back, others are not touched;
// - per stream: the frames queued (one window);
// - all together: the streams known.
// And in time: a frame waits here no longer than its sender's --max-age
// allows (less the age it came with); one past that is dropped before it
// is written, and acknowledged like a written one so it is not sent again.
// Pushed back means not taken and not acknowledged: the sender holds the
// frames and sends them again when asked.
//
// It keeps no socket: acknowledgements go out through the Sender the loop
// lends it, and a batch the peer may not send is reported by return value.
#ifndef KWELSP_RELAY_DELIVER_H
#define KWELSP_RELAY_DELIVER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "relay_fifo.h"
#include "relay_log.h"
#include "relay_peers.h"
#include "relay_turn.h"
#include "relay_window.h"
#include "relay_wire.h"

namespace kwelsp_relay {

constexpr std::size_t kMaxStreams = 16384;
// One stream per name a peer relay may forward, each busy at once.
constexpr std::size_t kMaxStreamsPerPeer = kMaxNames;
// What waits for one destination's FIFO, and for all of one peer's.
constexpr std::size_t kMaxDestinationBytes = std::size_t{1024} * LSP_MAX_FRAME;
constexpr std::size_t kMaxPeerQueuedBytes = 2 * kMaxDestinationBytes;
constexpr auto kRetryOpen = std::chrono::milliseconds(100);   // a destination without reader
constexpr auto kResendEvery = std::chrono::milliseconds(200); // at most one RESEND per stream
constexpr auto kQueuedAckEvery = std::chrono::milliseconds(500);
// A stream whose peer went is kept this long (so a relay that reconnects
// goes on without duplicates), unless the table needs its place first.
constexpr auto kOrphanKept = std::chrono::minutes(10);
constexpr int kRoomPollMs = 1; // a large frame waiting for room in a pipe
// A destination whose reader takes nothing for this long is logged.
constexpr auto kStalledTold = std::chrono::seconds(5);

// The bounds above; the relay runs with these, a test with smaller ones.
struct DeliveryLimits {
    std::size_t DestinationBytes = kMaxDestinationBytes;
    std::size_t PeerBytes = kMaxPeerQueuedBytes;
    std::size_t Streams = kMaxStreams;
    std::size_t StreamsPerPeer = kMaxStreamsPerPeer;
};

class Deliverer {
public:
    // Names: the destinations (--deliver; a name given twice is one).
    // Count and Log are the loop's.
    // Owner: the user every destination's FIFO must belong to (--owner).
    Deliverer(const std::vector<std::string> &Names, Counters &Count, RelayLog &Log,
              DeliveryLimits Limits = DeliveryLimits(), std::optional<uid_t> Owner = std::nullopt);
    ~Deliverer();
    Deliverer(const Deliverer &) = delete;
    Deliverer &operator=(const Deliverer &) = delete;

    // Which key may deliver into which destination (the allow file's
    // deliver=DEST); every key into every one until this is called.
    void Restrict(DestinationRules Rules) { Rules_ = std::move(Rules); }

    // The names delivered here, as HELLO announces them.
    std::vector<std::string> Names() const;
    std::size_t Size() const { return Deliveries_.size(); }

    enum class Intake {
        Handled,      // taken, dropped as duplicates or pushed back, each frame counted
        NotDelivered, // not a name delivered here: nothing written, the loop refuses it
        NotListed,    // the key's allow line does not list this destination: nothing
                      // written, counted; the loop refuses it
        Malformed,    // not a batch a relay sends (Why says what)
    };
    // A batch from peer From, under routing id Rid and authenticated with
    // Key (its stream is known by Key and its id: a peer with another key
    // cannot touch it, whatever id it sends). The loop has checked that
    // From announced itself.
    Intake OnFrames(const std::string &Key, const std::string &Rid, const Peer &From, const Frames &F,
                    Clock::time_point Now, std::string &Why);
    // The peer under Rid is gone: its streams stay (without it) so that a
    // reconnect goes on where it stopped; its share of the limits goes.
    void PeerGone(const std::string &Rid);

    // Writes what is queued into the destinations, never waiting.
    void Write(Clock::time_point Now);
    // The acknowledgements and resend requests that are due.
    void SendAcks(Sender &Wire, Clock::time_point Now);
    // Now and then: streams whose peer went long ago are forgotten.
    void Sweep(Clock::time_point Now);

    // Destinations to wait on (writable) and the next turn's timeout.
    int Poll(std::vector<PollFd> &Fds) const;
    // Frames and bytes queued, streams known.
    void AddGauges(Gauges &G) const;
    // Each destination's figures; Peer is the key of the relay whose frames
    // it took last.
    void AddNames(std::vector<NameFigures> &Out) const;
    // Forgets everything (at the end).
    void Close();

private:
    struct Delivery;
    struct Stream {
        Stream(uint64_t Oldest, Delivery *D) : Order(Oldest), Dest(D) {}
        InboundOrder Order;
        Delivery *Dest;
        std::string Name, Rid;
        Clock::time_point LastUsed{};
        bool Orphan = false; // its peer went; no acknowledgement can reach it
    };
    // A stream with frames queued is never forgotten (only one with nothing
    // queued is), so a queued frame can point at its stream.
    // Deadline: past it the frame is older than its sender's --max-age and
    // is dropped instead of written (Clock::time_point::max(): none).
    struct QueuedFrame {
        Stream *From;
        uint64_t Seq;
        std::string Bytes;
        Clock::time_point Deadline;
    };
    struct Delivery {
        Delivery(const std::string &Name, std::optional<uid_t> Owner) : Dest(Name, Owner) {}
        Destination Dest;
        std::deque<QueuedFrame> Queue;
        std::size_t QueuedBytes = 0;
        Destination::Result State = Destination::Result::Done;
        Clock::time_point RetryAt{};
        std::string LoggedWait;
        // Since when its reader has taken nothing while frames wait (a
        // full pipe), and whether that was told.
        Clock::time_point StuckSince{};
        bool Stuck = false, StuckTold = false;
        uint64_t FramesIn = 0, BytesIn = 0, Refused = 0, Expired = 0; // its own share of the counters
        std::string LastKey;                                          // of the relay whose frames came last
    };
    // What one peer holds here, by routing id.
    struct Share {
        std::size_t Streams = 0;
        std::size_t Charged = 0; // its frames' bytes waiting, kHeldFrameCost each more
    };
    using StreamKey = std::pair<std::string, uint64_t>;

    Stream *StreamFor(const std::string &Key, const std::string &Rid, const Peer &From, const Frames &F,
                      Delivery *D);
    // The stream no longer counts against the peer it was with.
    void Disown(const Stream &S);
    // The front frame of D is done (written, or dropped as too old): its
    // stream may acknowledge it and its peer's share lets it go.
    void PopFront(Delivery &D);
    // Drops the frames at the front of D whose deadline has passed;
    // returns how many.
    std::size_t ExpireFront(Delivery &D, Clock::time_point Now);
    bool HasRoom(const Delivery &D, std::size_t Size) const;

    DeliveryLimits Limits_;
    Counters &Count_;
    RelayLog &Log_;
    std::map<std::string, std::unique_ptr<Delivery>> Deliveries_;
    std::map<StreamKey, Stream> Streams_;
    std::map<std::string, Share> Shares_;
    DestinationRules Rules_;
    std::set<std::pair<std::string, std::string>> ToldRefused_; // (key, destination) logged
};

} // namespace kwelsp_relay

#endif // KWELSP_RELAY_DELIVER_H
