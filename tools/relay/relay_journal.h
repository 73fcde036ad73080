// relay_journal.h - the sending relay's journal (--journal DIR): every frame
// taken from a stand-in is appended to a file before it counts as taken,
// and every acknowledgement after it arrives, so a relay killed and started
// again resends what was not acknowledged, under the same stream id and
// sequence numbers (the receiving relay drops what it already wrote).
//
// One file per forwarded name, DIR/forward-HASH.journal (HASH of the
// stand-in's name): a header (magic, stream id, the name), then records
//   frame:  sequence (8, little-endian), length (4), the frame
//   acked:  sequence | 1<<63 (8), 0 (4): every frame below it is done
//   taken:  sequence | 1<<62 (8), 8 (4), milliseconds since the epoch (8):
//           the frames from that sequence on were read at that time
// The taken records let --max-age count a frame's age across a restart
// (by the wall clock, the one both runs share). A journal without them (of
// an earlier release) is read as before, its frames counted as read at the
// restart; an earlier release reading one with them takes each for a frame
// of a sequence no stream reaches, and skips it.
// A record cut short by a kill is ignored at the next start, so a kill
// loses at most the frames of the read in progress. The file is rewritten
// with only the frames still held once it grows past kCompactBytes.
// Trust: the directory must belong to the relay's user (or root) and not be
// writable by group or others unless it is sticky; every journal file and
// rewrite is opened without following a link and must be a regular file of
// the relay's user with one name; rewrites are made under names no other
// user can guess. Anything else is refused with a message naming the file
// and why, and the relay does not start.
// Written with write(2), not synced: a kill of the relay loses nothing the
// journal took; a crash of the machine may lose what the system had not
// written out.
#ifndef KWELSP_RELAY_JOURNAL_H
#define KWELSP_RELAY_JOURNAL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kwelsp_relay {

class Journal {
public:
    static constexpr std::size_t kCompactBytes = 64u << 20;

    Journal() = default;
    ~Journal();
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;

    // What an earlier run left: its stream id (0: none), the sequence of
    // the first frame not acknowledged, and the frames from there on.
    struct Held {
        uint64_t Stream = 0;
        uint64_t Base = 1;
        std::vector<std::string> Frames;
        // When each frame was read, milliseconds since the epoch (0: not
        // recorded); one per frame.
        std::vector<int64_t> TakenMs;
    };
    // Opens (or makes, 0600) the journal of the stand-in Name in Dir and
    // reads what it holds. NewStream is the id to use when there is none.
    bool Open(const std::string &Dir, const std::string &Name, uint64_t NewStream, Held &Out,
              std::string &Error);
    // Queues a frame taken with this sequence; Flush writes what is queued.
    void Add(uint64_t Seq, const std::string &Frame);
    // Queues a taken record: the frames from Seq on were read at WallMs.
    void Taken(uint64_t Seq, int64_t WallMs);
    // Every frame below Next is done (acknowledged, or expired).
    void Done(uint64_t Next);
    bool Flush(std::string &Error);
    // Rewrites the file with the header and the frames still held (from
    // Base on), each with when it was read (TakenMs, as in Held; none
    // given: not recorded), once it has grown past kCompactBytes.
    bool CompactIfLarge(uint64_t Base, const std::vector<const std::string *> &HeldFrames, std::string &Error,
                        const std::vector<int64_t> &TakenMs = std::vector<int64_t>());
    bool IsOpen() const { return Fd_ >= 0; }
    const std::string &Path() const { return Path_; }

private:
    std::string Header() const;
    std::string Path_, Name_;
    int Fd_ = -1;
    uint64_t Stream_ = 0;
    std::size_t Size_ = 0;
    std::string Pending_;
};

} // namespace kwelsp_relay

#endif // KWELSP_RELAY_JOURNAL_H
