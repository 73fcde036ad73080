// relay_window.cpp - the sending window and the receiving order of a stream.
#include "relay_window.h"

#include <algorithm>

namespace kwelsp_relay {

void OutboundWindow::Push(std::string Frame, Clock::time_point Now) {
    // A window that was empty has had nothing to wait for: its timeout
    // runs from the first frame held.
    if (Frames_.empty())
        LastProgress_ = Now;
    Bytes_ += Frame.size();
    Frames_.push_back(HeldFrame{std::move(Frame), Now});
    if (Cost() >= Limit_)
        Filled_ = true;
}

void OutboundWindow::Restore(uint64_t Base, std::vector<std::string> Frames, Clock::time_point Now,
                             const std::vector<Clock::time_point> &Taken) {
    Frames_.clear();
    Bytes_ = 0;
    Base_ = SendSeq_ = Base;
    for (std::size_t I = 0; I < Frames.size(); ++I) {
        Bytes_ += Frames[I].size();
        Frames_.push_back(HeldFrame{std::move(Frames[I]), I < Taken.size() ? Taken[I] : Now});
    }
    // The receiver may have had any of them: an acknowledgement up to the
    // end is possible, and sending them counts as sending again.
    HighestSent_ = End() - 1;
    LastProgress_ = Now;
    Flights_.clear();
}

std::vector<const std::string *> OutboundWindow::HeldFrames() const {
    std::vector<const std::string *> Out;
    Out.reserve(Frames_.size());
    for (const HeldFrame &F : Frames_)
        Out.push_back(&F.Bytes);
    return Out;
}

OutboundWindow::Batch OutboundWindow::Next(uint32_t MaxCount, std::size_t MaxBytes, std::string &Data) const {
    Batch B;
    B.First = SendSeq_;
    B.Oldest = Base_;
    std::size_t Size = 0;
    for (uint64_t Seq = SendSeq_; Seq < End() && B.Count < MaxCount; ++Seq) {
        const std::string &Frame = Frames_[Seq - Base_].Bytes;
        if (B.Count > 0 && Size + Frame.size() > MaxBytes)
            break;
        Data += Frame;
        Size += Frame.size();
        ++B.Count;
    }
    return B;
}

OutboundWindow::SentCounts OutboundWindow::Sent(const Batch &B, Clock::time_point Now) {
    SentCounts C;
    for (uint32_t I = 0; I < B.Count; ++I) {
        const uint64_t Seq = B.First + I;
        if (Seq <= HighestSent_) {
            ++C.Again;
        } else {
            ++C.New;
            C.NewBytes += Frames_[Seq - Base_].Bytes.size();
            HighestSent_ = Seq;
        }
    }
    SendSeq_ = B.First + B.Count;
    if (C.New > 0 && C.Again == 0 && MinBytes_ < MaxBytes_) {
        Flights_.push_back(Flight{B.First + B.Count - 1, Now});
        if (IntervalStart_ == Clock::time_point{})
            IntervalStart_ = Now;
    }
    return C;
}

void OutboundWindow::Measure(std::size_t AckedCost, bool Timed, Clock::duration Sample,
                             Clock::time_point Now) {
    if (Timed) {
        Rtt_ = Rtt_.count() == 0 ? Sample : (7 * Rtt_ + Sample) / 8;
        if (MinRtt_.count() == 0 || Sample < MinRtt_)
            MinRtt_ = Sample;
        if (IntervalMinRtt_.count() == 0 || Sample < IntervalMinRtt_)
            IntervalMinRtt_ = Sample;
    }
    IntervalBytes_ += AckedCost;
    // Once a round trip has passed, the bytes acknowledged over it are what
    // went through while the window held them; twice that leaves room to
    // grow. A window its senders do not fill follows what they send, so a
    // stand-in is read no further ahead than the link needs.
    const Clock::duration Interval = Now - IntervalStart_;
    if (Rtt_.count() == 0 || Interval < std::max<Clock::duration>(Rtt_, kShortestInterval))
        return;
    const double PerTrip = static_cast<double>(IntervalBytes_) * static_cast<double>(Rtt_.count()) /
                           static_cast<double>(Interval.count());
    // Queues on the way are judged by the shortest round trip measured
    // over the interval, not the smoothed one: a lost packet holds back
    // what TCP sends after it until it is sent again, which lengthens some
    // round trips a lot and leaves others as they were, while a standing
    // queue lengthens every one of them, the shortest too.
    const Clock::duration Recent = IntervalMinRtt_;
    const Clock::duration Bound = 2 * MinRtt_ + kQueueSlack;
    const bool Queue = Recent.count() != 0 && Recent > Bound;
    QueuedIntervals_ = Queue ? QueuedIntervals_ + 1 : 0;
    double Want = 2 * PerTrip;
    const double Current = static_cast<double>(Limit_);
    if (Filled_) {
        // The window was the limit: it doubles each round trip, up to its
        // ceiling or until a queue stands on the way (the link is busy, a
        // wider window would only lengthen the queue). A round trip slowed
        // by a loss acknowledges less, which does not shrink it. A queue
        // that stays shrinks it by what waits in it beyond the bound: the
        // rate going through times the time the shortest round trip spends
        // above the bound.
        if (QueuedIntervals_ >= kQueuedIntervalsToShrink) {
            const double Rate = static_cast<double>(IntervalBytes_) / static_cast<double>(Interval.count());
            Want = Current - Rate * static_cast<double>((Recent - Bound).count());
            QueuedIntervals_ = 0; // the queue drains before it is judged again
        } else if (Queue || Recent.count() == 0) {
            Want = Current; // a queue, or nothing timed to judge by
        } else {
            Want = std::min(std::max(Want, Current), 2 * Current);
        }
    } else if (Want > Current && Queue) {
        Want = Current;
    }
    Limit_ = Want >= static_cast<double>(MaxBytes_)   ? MaxBytes_
             : Want <= static_cast<double>(MinBytes_) ? MinBytes_
                                                      : static_cast<std::size_t>(Want);
    IntervalBytes_ = 0;
    IntervalStart_ = Now;
    IntervalMinRtt_ = Clock::duration{0};
    Filled_ = Cost() >= Limit_;
}

OutboundWindow::AckResult OutboundWindow::OnAck(uint64_t Next, bool Resend, Clock::time_point Now) {
    if (Next > HighestSent_ + 1)
        return AckResult::Impossible;
    LastProgress_ = Now;
    std::size_t Acked = 0, AckedFrames = 0;
    while (Base_ < Next && !Frames_.empty()) {
        Acked += Frames_.front().Bytes.size();
        Frames_.pop_front();
        ++Base_;
        ++AckedFrames;
    }
    Bytes_ -= Acked;
    bool Timed = false;
    Clock::duration Sample{0};
    while (!Flights_.empty() && Flights_.front().Last < Next) {
        Sample = Now - Flights_.front().At;
        Timed = true;
        Flights_.pop_front();
    }
    if (MinBytes_ < MaxBytes_)
        Measure(Acked + AckedFrames * kHeldFrameCost, Timed, Sample, Now);
    SendSeq_ = std::max(SendSeq_, Base_);
    if (Resend && Next >= Base_ && Next < SendSeq_) {
        SendSeq_ = Next;
        Flights_.clear();
    }
    return AckResult::Moved;
}

void OutboundWindow::Rewind(Clock::time_point Now) {
    SendSeq_ = Base_;
    LastProgress_ = Now;
    // What goes again may be acknowledged for either sending: not timed.
    // A new route may be a longer one: its round trip is measured anew.
    Flights_.clear();
    MinRtt_ = IntervalMinRtt_ = Clock::duration{0};
    QueuedIntervals_ = 0;
}

bool OutboundWindow::CheckTimeout(Clock::time_point Now, Clock::duration Timeout) {
    if (Frames_.empty() || Now - LastProgress_ <= Timeout)
        return false;
    Rewind(Now);
    return true;
}

std::size_t OutboundWindow::Expire(Clock::time_point Now, Clock::duration MaxAge) {
    std::size_t Dropped = 0;
    while (!Frames_.empty() && Now - Frames_.front().Taken > MaxAge) {
        Bytes_ -= Frames_.front().Bytes.size();
        Frames_.pop_front();
        ++Base_;
        ++Dropped;
    }
    // Frames dropped unsent count as sent for the acknowledgement check: a
    // receiver that starts at the new oldest may acknowledge up to it.
    HighestSent_ = std::max(HighestSent_, Base_ - 1);
    SendSeq_ = std::max(SendSeq_, Base_);
    return Dropped;
}

void InboundOrder::OnBatch(uint64_t Oldest) {
    if (Oldest > Accepted_ && Queued_ == 0)
        Accepted_ = Written_ = Oldest;
}

InboundOrder::Verdict InboundOrder::Offer(uint64_t Seq, bool Room) {
    if (Seq < Accepted_) {
        AckWanted_ = true;
        return Verdict::Duplicate;
    }
    if (Seq > Accepted_) {
        ResendWanted_ = true;
        return Verdict::Gap;
    }
    if (!Room) {
        ResendWanted_ = true;
        return Verdict::NoRoom;
    }
    ++Accepted_;
    ++Queued_;
    return Verdict::Take;
}

void InboundOrder::Written(uint64_t Seq) {
    Written_ = Seq + 1;
    if (Queued_ > 0)
        --Queued_;
    AckWanted_ = true;
}

bool InboundOrder::AckDue(Clock::time_point Now, Clock::duration KeepAlive) const {
    // While frames wait for a full FIFO, an acknowledgement that moves
    // nothing tells the sender the receiver is alive, so it does not resend
    // a window that is only waiting.
    return AckWanted_ || (Queued_ > 0 && Now - LastAck_ >= KeepAlive);
}

void InboundOrder::AckSent(Clock::time_point Now) {
    AckWanted_ = false;
    LastAck_ = Now;
}

bool InboundOrder::ResendDue(Clock::time_point Now, Clock::duration Every, uint64_t MaxQueued,
                             bool Room) const {
    return ResendWanted_ && Room && Queued_ < MaxQueued / 2 && Now - LastResend_ >= Every;
}

void InboundOrder::ResendSent(Clock::time_point Now) {
    ResendWanted_ = false;
    LastResend_ = Now;
}

} // namespace kwelsp_relay
