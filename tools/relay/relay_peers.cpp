// relay_peers.cpp - name bindings, connection admission and silence.
#include "relay_peers.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace kwelsp_relay {

bool Peer::Delivers(const std::string &Name) const {
    return std::find(Names.begin(), Names.end(), Name) != Names.end();
}

// Inverts the key-to-names map so that a name's owners are found directly. A key listed with no
// names adds no owner but stays in Keys_, which is how May tells a key listed alone from an
// unlisted one.
NameRules::NameRules(Bindings Keys) : Keys_(std::move(Keys)) {
    for (const auto &[Key, Names] : Keys_)
        for (const std::string &Name : Names)
            Owners_[Name].insert(Key);
}

bool NameRules::May(const std::string &Key, const std::string &Name) const {
    auto Bound = Owners_.find(Name);
    if (Bound != Owners_.end())
        return Bound->second.count(Key) > 0;
    // A name nobody is bound to: any key listed alone may deliver it; a
    // key bound to names delivers those only.
    auto K = Keys_.find(Key);
    // With A bound to x and B listed alone, an unbound name y is allowed for B and refused for A
    // and for an unlisted C. C would be allowed only if Keys_ were empty.
    return K == Keys_.end() ? Keys_.empty() : K->second.empty();
}

bool NameRules::Owns(const std::string &Key, const std::string &Name) const {
    auto Bound = Owners_.find(Name);
    return Bound != Owners_.end() && Bound->second.count(Key) > 0;
}

DestinationRules::DestinationRules(Bindings Keys) : Keys_(std::move(Keys)) {
    for (const auto &[Key, Dests] : Keys_)
        Listed_.insert(Dests.begin(), Dests.end());
}

bool DestinationRules::May(const std::string &Key, const std::string &Destination) const {
    if (Listed_.empty() || Key.empty())
        return true;
    auto K = Keys_.find(Key);
    if (K != Keys_.end())
        return K->second.count(Destination) > 0;
    // A key reaches this line only when it has no entry in Keys_. One entered with an empty set is
    // refused every destination above, so a key without destinations must be left out of the map.
    return Listed_.count(Destination) == 0;
}

std::vector<std::string> SameRelayElsewhere(const PeerMap &Peers, const std::string &Rid, uint64_t RelayId,
                                            const std::string &Key) {
    std::vector<std::string> Out;
    for (const auto &[OtherRid, Other] : Peers)
        if (OtherRid != Rid && Other.RelayId == RelayId && Other.Key == Key)
            Out.push_back(OtherRid);
    return Out;
}

// Only gives a verdict: Peers is not changed, so taking the name from Holder is left to the
// caller. The peer's own entry is skipped, so announcing a name it already delivers does not
// conflict with itself.
NameVerdict JudgeName(const PeerMap &Peers, const NameRules &Rules, const std::string &Rid,
                      const std::string &Key, const std::string &Name, bool Changed) {
    NameVerdict V;
    if (!Rules.May(Key, Name)) {
        V.What = NameVerdict::NotBound;
        return V;
    }
    for (const auto &[OtherRid, Other] : Peers)
        if (OtherRid != Rid && Other.Registered && Other.Delivers(Name)) {
            V.Holder = OtherRid;
            V.What = Changed && Rules.Owns(Key, Name) ? NameVerdict::TakeBack : NameVerdict::Held;
            break;
        }
    return V;
}

// Adds the key's admissions still waiting for a first message to its connections already heard.
// Heard moves a connection from the first group to the second, so it is not counted twice.
std::size_t Connections::CountFor(const std::string &Key, Clock::time_point Now) {
    std::deque<Clock::time_point> &P = Pending_[Key];
    // An admitted connection that never says anything is closed after
    // kConnectionSilence; its admission does not outlive that.
    while (!P.empty() && Now - P.front() > kConnectionSilence)
        P.pop_front();
    std::size_t N = P.size();
    for (const auto &[Fd, C] : Conns_)
        N += C.KeyKnown && C.Key == Key ? 1 : 0;
    // The lookup by [] above made an entry even for a key with nothing pending. Erasing it keeps
    // such keys from piling up, but leaves P dangling, so N has to be taken before.
    if (P.empty())
        Pending_.erase(Key);
    return N;
}

Connections::Admission Connections::Admit(const std::string &Key, Clock::time_point Now) {
    auto B = Banned_.find(Key);
    if (B != Banned_.end()) {
        if (Now < B->second)
            return Admission::Banned;
        Banned_.erase(B);
    }
    // Three connections heard and one pending make four, so a fifth is refused. A refusal adds
    // nothing to Pending_ and so does not prolong itself.
    if (CountFor(Key, Now) >= kMaxConnectionsPerKey)
        return Admission::Full;
    Pending_[Key].push_back(Now);
    return Admission::Ok;
}

// The flag makes a second call harmless: a first message, expiry and close can each end the same
// handshake, but the total and the address's count drop once.
void Connections::EndHandshake(Conn &C) {
    if (!C.Handshaking)
        return;
    C.Handshaking = false;
    --Handshakes_;
    auto It = HandshakesFrom_.find(C.Address);
    if (It != HandshakesFrom_.end() && --It->second == 0)
        HandshakesFrom_.erase(It);
}

// Expired entries only stop counting, after more than 3 + 1 seconds. They stay in Conns_ until
// Closed, so the loop's iterators remain valid.
void Connections::ExpireHandshakes(Clock::time_point Now) {
    if (Handshakes_ == 0)
        return;
    for (auto &[Fd, C] : Conns_)
        if (C.Handshaking && Now - C.AcceptedAt > kHandshakeTime + std::chrono::seconds(1))
            EndHandshake(C);
}

std::size_t Connections::Handshaking(Clock::time_point Now) {
    ExpireHandshakes(Now);
    return Handshakes_;
}

Connections::Handshake Connections::Accepted(int Fd, Clock::time_point Now, const std::string &Address) {
    // A descriptor number seen again: the connection that had it is gone
    // (its close may not have been told yet).
    Closed(Fd);
    ExpireHandshakes(Now);
    auto From = HandshakesFrom_.find(Address);
    if (From != HandshakesFrom_.end() && From->second >= kMaxHandshakesPerAddress)
        return Handshake::AddressFull;
    if (Handshakes_ >= kMaxHandshakes)
        return Handshake::AllFull;
    Conn C;
    // Silence is measured from the accept until something is heard; the default time would make a
    // new connection look silent at once.
    C.LastWhole = Now;
    C.Address = Address;
    C.Handshaking = true;
    C.AcceptedAt = Now;
    Conns_[Fd] = C;
    ++Handshakes_;
    ++HandshakesFrom_[Address];
    return Handshake::Ok;
}

void Connections::Heard(int Fd, const std::string &Key, Clock::time_point Now) {
    // Messages of a connection can still be read after it closed: a closed
    // descriptor, whose number the system may give to another, is never
    // taken in again.
    auto It = Conns_.find(Fd);
    if (It == Conns_.end())
        return;
    Conn &C = It->second;
    EndHandshake(C);
    // Only the first whole message sets the key. It uses up the oldest pending admission of that
    // key, which may be another connection's: only the number of entries and their ages matter.
    if (!C.KeyKnown) {
        C.KeyKnown = true;
        C.Key = Key;
        auto P = Pending_.find(Key);
        if (P != Pending_.end()) {
            if (!P->second.empty())
                P->second.pop_front();
            if (P->second.empty())
                Pending_.erase(P);
        }
    }
    C.LastWhole = Now;
    C.HeardSinceLook = true;
}

bool Connections::Closed(int Fd) {
    auto It = Conns_.find(Fd);
    if (It == Conns_.end())
        return false;
    if (It->second.Over)
        --Suspects_;
    const bool WasPeer = It->second.KeyKnown;
    EndHandshake(It->second);
    Conns_.erase(It);
    return WasPeer;
}

std::string Connections::AddressOf(int Fd) const {
    auto It = Conns_.find(Fd);
    return It != Conns_.end() ? It->second.Address : std::string();
}

std::string Connections::KeyOf(int Fd) const {
    auto It = Conns_.find(Fd);
    return It != Conns_.end() && It->second.KeyKnown ? It->second.Key : std::string();
}

bool TakenBytes(int Fd, uint64_t &Out) {
    struct tcp_info Info;
    socklen_t Size = sizeof Info;
    int Waiting = 0;
    if (::getsockopt(Fd, IPPROTO_TCP, TCP_INFO, &Info, &Size) != 0 ||
        Size < offsetof(struct tcp_info, tcpi_bytes_received) + sizeof Info.tcpi_bytes_received ||
        ::ioctl(Fd, SIOCINQ, &Waiting) != 0 || Waiting < 0 || Info.tcpi_bytes_received < uint64_t(Waiting))
        return false;
    // The total is read before the waiting bytes, so data arriving in between makes the result too
    // low, not too high. With 1000 received, then 200 more arriving and 300 waiting, it gives 700
    // where 900 were taken.
    Out = Info.tcpi_bytes_received - static_cast<uint64_t>(Waiting);
    return true;
}

std::vector<int> Connections::Unfinished(std::size_t Limit) {
    std::vector<int> Out;
    Suspects_ = 0;
    for (auto &[Fd, C] : Conns_) {
        uint64_t Now = 0;
        if (!Taken_(Fd, Now))
            continue;
        // Past a whole message, what was taken since counts from here. (A
        // connection is one stream: once an unfinished message has begun,
        // no whole message comes before its end.)
        if (C.HeardSinceLook || Now < C.Baseline) {
            C.Baseline = Now;
            C.HeardSinceLook = C.Over = false;
            continue;
        }
        // Now is at least Baseline here, so the subtraction cannot wrap. With Limit 100 and
        // Baseline 500, 601 taken marks the connection, and 650 at the next look reports it.
        if (Now - C.Baseline <= Limit) {
            C.Over = false;
            continue;
        }
        if (C.Over) {
            Out.push_back(Fd);
            C.Over = false;
            C.Baseline = Now;
        } else {
            C.Over = true;
            ++Suspects_;
        }
    }
    return Out;
}

std::vector<int> Connections::Silent(Clock::time_point Now) {
    std::vector<int> Out;
    for (auto &[Fd, C] : Conns_)
        if (Now - C.LastWhole > kConnectionSilence) {
            Out.push_back(Fd);
            // Restarts the period so the next call does not report the connection again. After
            // this, LastWhole may be the time of a report rather than of a message.
            C.LastWhole = Now;
        }
    return Out;
}

void Connections::Ban(const std::string &Key, Clock::time_point Now) {
    // A repeated ban restarts the full time. Only Admit consults it, so connections already open
    // are not closed by this call.
    Banned_[Key] = Now + kBanTime;
}

} // namespace kwelsp_relay
