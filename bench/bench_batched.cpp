// bench_batched.cpp - the streaming rows that batch frames:
//   kwelsp-batched      kwelsp::Writer over a kwelsp::Peer on the other
//                       side's FIFO, kwelsp::Reader on the side's own
//                       transport (both FIFOs opened with OpenLSPTransport):
//                       many frames per write (up to PIPE_BUF bytes, or
//                       large_batch_limit() for frames above it) and per read
//                       (up to 64 KiB)
//   seqpacket-batched   the same socket pair as seqpacket, with up to 64
//                       packets per sendmmsg(2) and per recvmmsg(2)
// Both hand the streaming receiver one frame at a time out of their batch,
// the header copied into the benchmark's frame and the payload checked where
// the batch holds it (the one copy the kernel made, as every other row's
// receive makes one into the frame), and both wait as the other rows do:
// poll(2) with timeout 0 in a loop, or with none.
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "bench.h"
#include "kwelspstream.hpp"
#include "kwelsptransport.h"

namespace bench {

namespace {

// ---------------------------------------------------------------------------
// kwelsp::Writer and kwelsp::Reader

class StreamEnd : public InPlaceEnd {
public:
    StreamEnd(const std::string &WritePath, const std::string &ReadPath)
        : Pair_(WritePath, ReadPath), Out_(OpenPeer(WritePath)), Writer_(Out_), Reader_(Pair_.Read) {}
    // The pair's own open result, or -1 when the Peer could not be opened.
    int32_t openResult() const {
        const int32_t Rc = Pair_.openResult();
        return Rc < 0 || Out_.is_open() ? Rc : -1;
    }

    // Ready when a whole frame is buffered; otherwise waits for the pipe and
    // reads, until one is.
    bool WaitReadable(Wait How) override {
        while (!Pending_) {
            if (!Reader_.has_frame() && !PollFd(Pair_.Read, POLLIN, How))
                return false;
            std::error_code Ec;
            Pending_ = Reader_.try_receive_view(Ec);
            if (Ec) {
                Error = "Reader: " + Ec.message();
                return false;
            }
        }
        return true;
    }
    // Room in the batch the frame goes to needs no wait (frames above
    // PIPE_BUF have a larger batch of their own); a batch that must go
    // first needs a free slot in the pipe, and the Writer waits for the
    // rest of the room itself, which is how its users write.
    bool WaitWritable(Wait How, std::size_t Bytes) override {
        const std::size_t Batch = Bytes > PIPE_BUF ? Writer_.large_batch_limit() : PIPE_BUF;
        if (Writer_.buffered() + Bytes <= Batch)
            return true;
        return PollFd(Out_.native_handle(), POLLOUT, How);
    }
    SendResult Send(Frame &F) override {
        std::error_code Ec;
        Writer_.write(*F.header(), F.payload(), F.size() - LSP_HEADER_SIZE, Ec);
        if (!Ec)
            return SendResult::Sent;
        Error = "Writer: " + Ec.message();
        return SendResult::Failed;
    }
    bool Flush(Wait How) override {
        if (Writer_.buffered() > 0 && !PollFd(Out_.native_handle(), POLLOUT, How))
            return false;
        std::error_code Ec;
        Writer_.flush(Ec);
        if (Ec)
            Error = "Writer: " + Ec.message();
        return !Ec;
    }
    long ReceiveInPlace(Frame &F, const unsigned char *&Payload) override {
        if (!Pending_ && !WaitReadable(Wait::Busy))
            return -1;
        const kwelsp::FrameView V = *Pending_;
        Pending_.reset();
        if (V.payload.size() > F.size() - LSP_HEADER_SIZE) {
            Error = "frame larger than expected: " + std::to_string(V.payload.size());
            return -1;
        }
        std::memcpy(F.header(), &V.header, LSP_HEADER_SIZE);
        Payload = V.payload.data();
        return static_cast<long>(V.payload.size());
    }

private:
    // The Writer writes as its users do, over a Peer this process opened:
    // the pair's transport on the same FIFO is its reader, so the open
    // finds one.
    static kwelsp::Peer OpenPeer(const std::string &Path) {
        std::error_code Ec;
        kwelsp::Peer P(Path, Ec);
        return P;
    }

    // First: the Peer, Writer and Reader are built over it, and the
    // Writer's last flush runs before the Peer and the pair close.
    LibraryPair Pair_;
    kwelsp::Peer Out_;
    kwelsp::Writer Writer_;
    kwelsp::Reader Reader_;
    std::optional<kwelsp::FrameView> Pending_; // cut out, not yet received
};

class StreamTransport : public FifoTransport {
public:
    std::string Name() const override { return "kwelsp-batched"; }
    bool Batches() const override { return true; }
    std::unique_ptr<ChannelEnd> Open(int Side) override { return OpenLibraryEnd<StreamEnd>(Side); }
};

// ---------------------------------------------------------------------------
// SOCK_SEQPACKET with sendmmsg and recvmmsg

constexpr unsigned kBatch = 64;

class MmsgEnd : public InPlaceEnd {
public:
    MmsgEnd(int Fd, std::size_t FrameBytes)
        : Fd_(Fd), FrameBytes_(FrameBytes), Out_(kBatch * FrameBytes), In_(kBatch * FrameBytes) {
        for (unsigned I = 0; I < kBatch; ++I) {
            OutIov_[I] = {Out_.data() + I * FrameBytes, FrameBytes};
            InIov_[I] = {In_.data() + I * FrameBytes, FrameBytes};
        }
    }
    ~MmsgEnd() override { ::close(Fd_); }

    bool WaitReadable(Wait How) override {
        while (Next_ == Received_) {
            if (!PollFd(Fd_, POLLIN, How))
                return false;
            mmsghdr M[kBatch];
            for (unsigned I = 0; I < kBatch; ++I) {
                M[I] = {};
                M[I].msg_hdr.msg_iov = &InIov_[I];
                M[I].msg_hdr.msg_iovlen = 1;
            }
            const int N = ::recvmmsg(Fd_, M, kBatch, MSG_DONTWAIT, nullptr);
            if (N < 0 && errno != EAGAIN && errno != EINTR) {
                Error = std::string("recvmmsg: ") + std::strerror(errno);
                return false;
            }
            Next_ = 0;
            Received_ = N > 0 ? static_cast<unsigned>(N) : 0;
            for (unsigned I = 0; I < Received_; ++I)
                Lengths_[I] = M[I].msg_len;
        }
        return true;
    }
    // A full batch must go out before the next frame is taken.
    bool WaitWritable(Wait How, std::size_t) override {
        while (Queued_ == kBatch) {
            if (!PollFd(Fd_, POLLOUT, How) || !Push())
                return false;
        }
        return true;
    }
    SendResult Send(Frame &F) override {
        std::memcpy(Out_.data() + Queued_ * FrameBytes_, F.Bytes.data(), F.size());
        OutIov_[Queued_].iov_len = F.size();
        if (++Queued_ == kBatch && !Push())
            return SendResult::Failed;
        return SendResult::Sent;
    }
    bool Flush(Wait How) override {
        while (Queued_ > 0)
            if (!PollFd(Fd_, POLLOUT, How) || !Push())
                return false;
        return true;
    }
    long ReceiveInPlace(Frame &F, const unsigned char *&Payload) override {
        if (Next_ == Received_ && !WaitReadable(Wait::Busy))
            return -1;
        const unsigned I = Next_++;
        const std::size_t N = Lengths_[I];
        if (N < LSP_HEADER_SIZE || N > F.size()) {
            Error = "packet of " + std::to_string(N) + " bytes";
            return -1;
        }
        const unsigned char *Packet = In_.data() + I * FrameBytes_;
        std::memcpy(F.header(), Packet, LSP_HEADER_SIZE);
        Payload = Packet + LSP_HEADER_SIZE;
        return static_cast<long>(N) - LSP_HEADER_SIZE;
    }

private:
    // One sendmmsg of what is queued, without waiting; what the socket did
    // not take moves to the front. A call that takes nothing counts as a
    // retry.
    bool Push() {
        mmsghdr M[kBatch];
        for (unsigned I = 0; I < Queued_; ++I) {
            M[I] = {};
            M[I].msg_hdr.msg_iov = &OutIov_[I];
            M[I].msg_hdr.msg_iovlen = 1;
        }
        const int N = ::sendmmsg(Fd_, M, Queued_, MSG_DONTWAIT);
        if (N < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                ++Retries;
                return true;
            }
            Error = std::string("sendmmsg: ") + std::strerror(errno);
            return false;
        }
        const unsigned Sent = static_cast<unsigned>(N);
        for (unsigned I = Sent; I < Queued_; ++I) {
            std::memcpy(Out_.data() + (I - Sent) * FrameBytes_, Out_.data() + I * FrameBytes_,
                        OutIov_[I].iov_len);
            OutIov_[I - Sent].iov_len = OutIov_[I].iov_len;
        }
        Queued_ -= Sent;
        return true;
    }

    int Fd_;
    std::size_t FrameBytes_;
    std::vector<unsigned char> Out_, In_;
    iovec OutIov_[kBatch], InIov_[kBatch];
    std::size_t Lengths_[kBatch] = {};
    unsigned Queued_ = 0;   // packets in Out_ not yet sent
    unsigned Next_ = 0;     // next packet of In_ to hand out
    unsigned Received_ = 0; // packets in In_
};

class MmsgTransport : public SocketPairTransport {
public:
    std::string Name() const override { return "seqpacket-batched"; }
    bool Batches() const override { return true; }

protected:
    std::unique_ptr<ChannelEnd> MakeEnd(int Fd, std::size_t PayloadBytes) override {
        return std::make_unique<MmsgEnd>(Fd, LSP_HEADER_SIZE + PayloadBytes);
    }
};

} // namespace

std::unique_ptr<Transport> MakeBatchedTransport(const std::string &Name) {
    if (Name == "kwelsp-batched")
        return std::make_unique<StreamTransport>();
    if (Name == "seqpacket-batched")
        return std::make_unique<MmsgTransport>();
    return nullptr;
}

} // namespace bench
