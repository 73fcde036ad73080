// bench_transports.cpp - the channels under test, all moving the same frames
// (a 32-byte header and its payload) between two processes:
//   kwelsp      this library: SendLSPDataRaw / ReceiveLSPDataAsyncRaw on
//               transports opened with OpenLSPTransport on FIFOs
//   kwelsp-cxx  the same library through the C++ binding: a Transport owns
//               the FIFO read, a Peer sends to the other side's
//   raw-pipe    the limit of that design: write(2) of the whole frame, then
//               read(2) of the header and read(2) of the payload, on the same
//               kind of FIFOs
//   mqueue      POSIX message queues, one message per frame
//   seqpacket   an AF_UNIX SOCK_SEQPACKET socket pair, one packet per frame
// ZeroMQ lives in bench_zmq.cpp, the batched streaming rows in
// bench_batched.cpp. Every channel end waits the same way: poll(2)
// with timeout 0 in a loop (busy) or with no timeout (wait); the FIFO ones
// also without a poll, calling their receive until a frame comes (spin).
#include <fcntl.h>
#include <limits.h>
#include <mqueue.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "bench.h"
#include "kwelsp.hpp"
#include "kwelsptransport.h"

namespace bench {

#ifdef KWELSP_BENCH_HAVE_ZMQ
std::unique_ptr<Transport> MakeZmqTransport();
#endif

namespace {

std::string Errno(const char *What) {
    return std::string(What) + ": " + std::strerror(errno);
}

int NextId() {
    static int Id = 0;
    return ++Id;
}

} // namespace

// ---------------------------------------------------------------------------
// Waiting, and FIFOs: the library, the raw pipe and the batched rows

// poll(2) for Events on Fd: in a loop with timeout 0, or once with none.
bool PollFd(int Fd, short Events, Wait How) {
    pollfd P{Fd, Events, 0};
    for (;;) {
        const int N = ::poll(&P, 1, How == Wait::Block ? -1 : 0);
        if (N > 0)
            return (P.revents & Events) != 0;
        if (N < 0 && errno != EINTR)
            return false;
    }
}

bool FifoTransport::Prepare(const std::string &Dir, std::size_t) {
    const std::string Base = Dir + "/fifo-" + std::to_string(NextId());
    Paths_[0] = Base + "-ab";
    Paths_[1] = Base + "-ba";
    for (const std::string &P : Paths_)
        if (::mkfifo(P.c_str(), 0600) != 0)
            return false;
    return true;
}

LibraryPair::LibraryPair(const std::string &WritePath, const std::string &ReadPath)
    : Write(OpenLSPTransport(WritePath.c_str())), Read(OpenLSPTransport(ReadPath.c_str())) {}

LibraryPair::~LibraryPair() {
    if (Write >= 0)
        CloseLSPTransport(Write);
    if (Read >= 0)
        CloseLSPTransport(Read);
}

void FifoTransport::Cleanup() {
    for (const std::string &P : Paths_)
        ::unlink(P.c_str()); // the library's close removed them already
}

SocketPairTransport::~SocketPairTransport() {
    Cleanup();
}

bool SocketPairTransport::Prepare(const std::string &, std::size_t PayloadBytes) {
    PayloadBytes_ = PayloadBytes;
    return ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, Fds_) == 0;
}

std::unique_ptr<ChannelEnd> SocketPairTransport::Open(int Side) {
    ::close(Fds_[1 - Side]);
    Fds_[1 - Side] = -1;
    std::unique_ptr<ChannelEnd> E = MakeEnd(Fds_[Side], PayloadBytes_);
    Fds_[Side] = -1;
    return E;
}

void SocketPairTransport::Cleanup() {
    for (int &Fd : Fds_)
        if (Fd >= 0) {
            ::close(Fd);
            Fd = -1;
        }
}

long InPlaceEnd::Receive(Frame &F) {
    const unsigned char *Payload = nullptr;
    const long N = ReceiveInPlace(F, Payload);
    if (N > 0)
        std::memcpy(F.payload(), Payload, static_cast<std::size_t>(N));
    return N;
}

namespace {

class LibraryEnd : public ChannelEnd {
    // A ReturnCode no frame of the benchmark carries: still there after a
    // receive, the header was not read.
    static constexpr int32_t kUntouched = 0x5eed;

public:
    LibraryEnd(const std::string &WritePath, const std::string &ReadPath) : Pair_(WritePath, ReadPath) {}
    int32_t openResult() const { return Pair_.openResult(); }

    bool WaitReadable(Wait How) override { return PollFd(Pair_.Read, POLLIN, How); }
    // The send keeps a frame whole itself: a frame above PIPE_BUF that the
    // pipe takes in part is finished inside the call, so one free slot is
    // all there is to wait for, as for a small frame.
    bool WaitWritable(Wait How, std::size_t) override { return PollFd(Pair_.Write, POLLOUT, How); }
    SendResult Send(Frame &F) override {
        LSP_HEADER_PACKET *H = F.header();
        H->DestHandle = Pair_.Write;
        const int32_t Rc = SendLSPDataRaw(H, F.payload(), "bench");
        if (Rc == 0)
            return SendResult::Sent;
        ++Retries;
        // With one sender and a reader that reads, -114 means the pipe took
        // nothing for 101 attempts: nothing went out. A frame cut after a
        // second without room would fail the receiver's checks.
        if (Rc == LSP_ERROR_SEND_RETRIES)
            return SendResult::Retry;
        Error = "SendLSPDataRaw returned " + std::to_string(Rc);
        return SendResult::Failed;
    }
    long Receive(Frame &F) override {
        const int32_t Rc = ReceiveLSPDataAsyncRaw(Pair_.Read, F.header(), F.payload(), "bench");
        if (Rc < 0 || F.header()->ReturnCode == LSP_ERROR_BAD_DATA) {
            Error = "ReceiveLSPDataAsyncRaw returned " + std::to_string(Rc);
            return -1;
        }
        return Rc;
    }
    // As a client that polls by receiving: an empty pipe gives -1 with the
    // header untouched (and prints the two messages of an empty poll).
    long ReceiveSpinning(Frame &F) override {
        for (;;) {
            F.header()->ReturnCode = kUntouched;
            const int32_t Rc = ReceiveLSPDataAsyncRaw(Pair_.Read, F.header(), F.payload(), "bench");
            if (Rc == -1 && F.header()->ReturnCode == kUntouched)
                continue;
            if (Rc < 0 || F.header()->ReturnCode == LSP_ERROR_BAD_DATA) {
                Error = "ReceiveLSPDataAsyncRaw returned " + std::to_string(Rc);
                return -1;
            }
            return Rc;
        }
    }

private:
    LibraryPair Pair_;
};

class LibraryTransport : public FifoTransport {
public:
    std::string Name() const override { return "kwelsp"; }
    std::string RetryName() const override { return "-114"; }
    bool Spins() const override { return true; }
    std::unique_ptr<ChannelEnd> Open(int Side) override { return OpenLibraryEnd<LibraryEnd>(Side); }
};

// The binding as a client writes it: the side's own name is a Transport,
// the other side's a Peer, and messages come as kwelsp::Message.
class BindingEnd : public ChannelEnd {
public:
    BindingEnd(const std::string &WritePath, const std::string &ReadPath) {
        std::error_code Ec;
        In_ = kwelsp::Transport(ReadPath, Ec);
        if (Ec) {
            Error = "kwelsp::Transport: " + Ec.message();
            return;
        }
        // The Peer needs the other side's Transport open for reading, which
        // the other process is making at the same time: wait for it.
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            Out_ = kwelsp::Peer(WritePath, Ec);
            if (Ec != kwelsp::errc::no_listener || std::chrono::steady_clock::now() >= Deadline)
                break;
            ::usleep(1000);
        }
        if (Ec)
            Error = "kwelsp::Peer: " + Ec.message();
    }
    bool ok() const { return In_.is_open() && Out_.is_open(); }

    // The binding waits inside its receive, as a client of it does: the
    // wait is only noted here and made in Receive.
    bool WaitReadable(Wait How) override {
        How_ = How;
        return true;
    }
    // A frame above PIPE_BUF waits for room inside send_for, as the
    // binding's users write it (its room test is the frame module's).
    bool WaitWritable(Wait How, std::size_t Bytes) override {
        return Bytes > PIPE_BUF || PollFd(Out_.native_handle(), POLLOUT, How);
    }
    SendResult Send(Frame &F) override {
        std::error_code Ec;
        const kwelsp::bytes_view Payload(F.payload(), F.size() - LSP_HEADER_SIZE);
        if (F.size() > PIPE_BUF)
            Out_.send_for(*F.header(), Payload, std::chrono::seconds(10), Ec);
        else
            Out_.send(*F.header(), Payload, Ec);
        if (!Ec)
            return SendResult::Sent;
        ++Retries;
        if (Ec == kwelsp::errc::pipe_full)
            return SendResult::Retry; // whole or nothing: nothing went out
        Error = "kwelsp::Peer::send: " + Ec.message();
        return SendResult::Failed;
    }
    long ReceiveSpinning(Frame &F) override {
        How_ = Wait::Busy; // the binding's receive without a wait is its poll
        return Receive(F);
    }
    long Receive(Frame &F) override {
        // Into the frame's own bytes, as the C row receives: the binding's
        // receive into a caller's buffer.
        std::error_code Ec;
        std::optional<std::size_t> Got;
        const std::size_t Capacity = F.size() - LSP_HEADER_SIZE;
        if (How_ == Wait::Busy) {
            // Looks again and again without sleeping, as poll with timeout 0.
            while (
                !(Got = In_.receive_for(*F.header(), F.payload(), Capacity, std::chrono::seconds(0), Ec)) &&
                !Ec) {
            }
        } else {
            Got = In_.receive_until(*F.header(), F.payload(), Capacity,
                                    std::chrono::steady_clock::time_point::max(), Ec);
        }
        if (!Got) {
            Error = "kwelsp::Transport::receive: " + (Ec ? Ec.message() : std::string("nothing came"));
            return -1;
        }
        return static_cast<long>(*Got);
    }

private:
    kwelsp::Transport In_;
    kwelsp::Peer Out_;
    Wait How_ = Wait::Block;
};

class BindingTransport : public FifoTransport {
public:
    std::string Name() const override { return "kwelsp-cxx"; }
    std::string RetryName() const override { return "-114"; }
    bool Spins() const override { return true; }
    std::unique_ptr<ChannelEnd> Open(int Side) override {
        auto E = std::make_unique<BindingEnd>(WritePath(Side), ReadPath(Side));
        if (!E->ok()) {
            Error = E->Error;
            return nullptr;
        }
        return E;
    }
};

class RawPipeEnd : public ChannelEnd {
public:
    RawPipeEnd(const std::string &WritePath, const std::string &ReadPath, int Flags) {
        WriteFd_ = ::open(WritePath.c_str(), Flags, 0600);
        ReadFd_ = ::open(ReadPath.c_str(), Flags, 0600);
    }
    ~RawPipeEnd() override {
        if (WriteFd_ >= 0)
            ::close(WriteFd_);
        if (ReadFd_ >= 0)
            ::close(ReadFd_);
    }
    bool ok() const { return WriteFd_ >= 0 && ReadFd_ >= 0; }

    bool WaitReadable(Wait How) override { return PollFd(ReadFd_, POLLIN, How); }
    bool WaitWritable(Wait How, std::size_t) override { return PollFd(WriteFd_, POLLOUT, How); }
    SendResult Send(Frame &F) override {
        // One write of the whole frame; a frame above PIPE_BUF that a full
        // pipe took in part is finished waiting for room in poll, as the
        // library's send finishes it (counted).
        const ssize_t First = ::write(WriteFd_, F.Bytes.data(), F.size());
        if (First == static_cast<ssize_t>(F.size()))
            return SendResult::Sent;
        if (First < 0 && errno == EAGAIN)
            return SendResult::Retry;
        if (First < 0) {
            Error = Errno("write");
            return SendResult::Failed;
        }
        ++Retries;
        for (std::size_t Done = static_cast<std::size_t>(First); Done < F.size();) {
            const ssize_t N = ::write(WriteFd_, F.Bytes.data() + Done, F.size() - Done);
            if (N > 0) {
                Done += static_cast<std::size_t>(N);
            } else if (N < 0 && errno != EAGAIN) {
                Error = Errno("write");
                return SendResult::Failed;
            } else if (!PollFd(WriteFd_, POLLOUT, Wait::Block)) {
                Error = "poll for room failed";
                return SendResult::Failed;
            }
        }
        return SendResult::Sent;
    }
    long ReceiveSpinning(Frame &F) override {
        ssize_t Got;
        while ((Got = ::read(ReadFd_, F.header(), LSP_HEADER_SIZE)) < 0 && errno == EAGAIN) {
        }
        return ReceiveRest(F, Got);
    }
    long Receive(Frame &F) override { return ReceiveRest(F, ::read(ReadFd_, F.header(), LSP_HEADER_SIZE)); }

private:
    // The payload of a frame whose header read gave Got.
    long ReceiveRest(Frame &F, ssize_t Got) {
        if (Got != LSP_HEADER_SIZE) {
            Error = Got < 0 ? Errno("read header") : "short header: " + std::to_string(Got);
            return -1;
        }
        const int32_t Length = F.header()->DataLength;
        if (Length <= 0)
            return LSP_HEADER_SIZE;
        if (static_cast<std::size_t>(Length) > F.size() - LSP_HEADER_SIZE) {
            Error = "payload larger than the frame: " + std::to_string(Length);
            return -1;
        }
        // The payload of a frame that its sender finished after a full pipe
        // may still be on its way: its rest is waited for in poll.
        std::size_t Done = 0;
        while (Done < static_cast<std::size_t>(Length)) {
            const ssize_t N = ::read(ReadFd_, F.payload() + Done, static_cast<std::size_t>(Length) - Done);
            if (N > 0) {
                Done += static_cast<std::size_t>(N);
            } else if (N == 0 || errno != EAGAIN) {
                Error = N < 0 ? Errno("read payload") : "short payload: " + std::to_string(Done);
                return -1;
            } else if (!PollFd(ReadFd_, POLLIN, Wait::Block)) {
                Error = "poll for the payload's rest failed";
                return -1;
            }
        }
        return Length;
    }

    int WriteFd_ = -1;
    int ReadFd_ = -1;
};

class RawPipeTransport : public FifoTransport {
public:
    // raw-pipe-dsync opens with the library's own flags, O_DSYNC and
    // O_APPEND included, to show what they cost on a FIFO.
    explicit RawPipeTransport(bool LibraryFlags) : LibraryFlags_(LibraryFlags) {}
    std::string Name() const override { return LibraryFlags_ ? "raw-pipe-dsync" : "raw-pipe"; }
    bool Spins() const override { return true; }
    // Nothing keeps a frame above PIPE_BUF whole against other writers.
    std::string NoSeveralSenders(std::size_t PayloadBytes) const override {
        return LSP_HEADER_SIZE + PayloadBytes > PIPE_BUF ? "frames above PIPE_BUF from several writers tear"
                                                         : "";
    }
    std::unique_ptr<ChannelEnd> Open(int Side) override {
        const int Flags =
            LibraryFlags_ ? (O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK | O_DSYNC) : (O_RDWR | O_NONBLOCK);
        auto E = std::make_unique<RawPipeEnd>(WritePath(Side), ReadPath(Side), Flags);
        if (!E->ok())
            return nullptr;
        return E;
    }

private:
    bool LibraryFlags_;
};

// ---------------------------------------------------------------------------
// POSIX message queues

constexpr const char *kMsgSizeMaxPath = "/proc/sys/fs/mqueue/msgsize_max";
constexpr long kQueueDepth = 10; // the kernel's default msg_max

long ReadLong(const char *Path) {
    std::ifstream In(Path);
    long V = -1;
    In >> V;
    return In ? V : -1;
}

bool WriteLong(const char *Path, long Value) {
    std::ofstream Out(Path);
    Out << Value << "\n";
    Out.close();
    return static_cast<bool>(Out);
}

// msgsize_max as found, when this run raised it; -1 otherwise.
long OriginalMsgSizeMax = -1;

class MqEnd : public ChannelEnd {
public:
    MqEnd(const std::string &WriteName, const std::string &ReadName) {
        Write_ = ::mq_open(WriteName.c_str(), O_WRONLY | O_NONBLOCK);
        Read_ = ::mq_open(ReadName.c_str(), O_RDONLY | O_NONBLOCK);
    }
    ~MqEnd() override {
        if (Write_ != static_cast<mqd_t>(-1))
            ::mq_close(Write_);
        if (Read_ != static_cast<mqd_t>(-1))
            ::mq_close(Read_);
    }
    bool ok() const { return Write_ != static_cast<mqd_t>(-1) && Read_ != static_cast<mqd_t>(-1); }

    // On Linux a queue descriptor is a file descriptor that poll(2) takes.
    bool WaitReadable(Wait How) override { return PollFd(Read_, POLLIN, How); }
    bool WaitWritable(Wait How, std::size_t) override { return PollFd(Write_, POLLOUT, How); }
    SendResult Send(Frame &F) override {
        if (::mq_send(Write_, reinterpret_cast<const char *>(F.Bytes.data()), F.size(), 0) == 0)
            return SendResult::Sent;
        ++Retries;
        if (errno == EAGAIN)
            return SendResult::Retry;
        Error = Errno("mq_send");
        return SendResult::Failed;
    }
    long Receive(Frame &F) override {
        const ssize_t N = ::mq_receive(Read_, reinterpret_cast<char *>(F.Bytes.data()), F.size(), nullptr);
        if (N < LSP_HEADER_SIZE) {
            Error = N < 0 ? Errno("mq_receive") : "short message";
            return -1;
        }
        return N - LSP_HEADER_SIZE;
    }

private:
    mqd_t Write_ = static_cast<mqd_t>(-1);
    mqd_t Read_ = static_cast<mqd_t>(-1);
};

class MqTransport : public Transport {
public:
    std::string Name() const override { return "mqueue"; }

    std::string Unusable(std::size_t PayloadBytes) override {
        const long Needed = static_cast<long>(LSP_HEADER_SIZE + PayloadBytes);
        const long Limit = ReadLong(kMsgSizeMaxPath);
        if (Limit >= Needed || TryQueue(Needed))
            return {};
        // Raise the limit for this run if we may (as root), and try once
        // more; RestoreSystemLimits puts the old value back.
        if (WriteLong(kMsgSizeMaxPath, Needed) && TryQueue(Needed)) {
            if (OriginalMsgSizeMax < 0)
                OriginalMsgSizeMax = Limit;
            Note("mqueue: msgsize_max raised from %ld to %ld for this run\n", Limit, Needed);
            return {};
        }
        if (OriginalMsgSizeMax < 0)
            WriteLong(kMsgSizeMaxPath, Limit);
        return "msgsize_max " + std::to_string(Limit) + " < " + std::to_string(Needed) +
               " and cannot be raised";
    }

    bool Prepare(const std::string &, std::size_t PayloadBytes) override {
        const std::string Base =
            "/kwelsp-bench-" + std::to_string(::getpid()) + "-" + std::to_string(NextId());
        Names_[0] = Base + "-ab";
        Names_[1] = Base + "-ba";
        for (const std::string &N : Names_)
            if (!Create(N, static_cast<long>(LSP_HEADER_SIZE + PayloadBytes)))
                return false;
        return true;
    }
    std::unique_ptr<ChannelEnd> Open(int Side) override {
        auto E = std::make_unique<MqEnd>(Names_[Side], Names_[1 - Side]);
        if (!E->ok())
            return nullptr;
        return E;
    }
    void Cleanup() override {
        for (const std::string &N : Names_)
            ::mq_unlink(N.c_str());
    }

private:
    static bool Create(const std::string &Name, long MsgSize) {
        mq_attr A{};
        A.mq_maxmsg = kQueueDepth;
        A.mq_msgsize = MsgSize;
        const mqd_t Q = ::mq_open(Name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &A);
        if (Q == static_cast<mqd_t>(-1))
            return false;
        ::mq_close(Q);
        return true;
    }
    // Whether a queue for messages of MsgSize bytes can be made (root may
    // exceed msgsize_max).
    static bool TryQueue(long MsgSize) {
        const std::string Name = "/kwelsp-bench-probe-" + std::to_string(::getpid());
        const bool Ok = Create(Name, MsgSize);
        ::mq_unlink(Name.c_str());
        return Ok;
    }
    std::string Names_[2];
};

// ---------------------------------------------------------------------------
// AF_UNIX SOCK_SEQPACKET

class SeqpacketEnd : public ChannelEnd {
public:
    explicit SeqpacketEnd(int Fd) : Fd_(Fd) {}
    ~SeqpacketEnd() override { ::close(Fd_); }

    bool WaitReadable(Wait How) override { return PollFd(Fd_, POLLIN, How); }
    bool WaitWritable(Wait How, std::size_t) override { return PollFd(Fd_, POLLOUT, How); }
    SendResult Send(Frame &F) override {
        const ssize_t N = ::send(Fd_, F.Bytes.data(), F.size(), MSG_DONTWAIT);
        if (N == static_cast<ssize_t>(F.size()))
            return SendResult::Sent;
        ++Retries;
        if (N < 0 && errno == EAGAIN)
            return SendResult::Retry;
        Error = N < 0 ? Errno("send") : "short send";
        return SendResult::Failed;
    }
    long Receive(Frame &F) override {
        const ssize_t N = ::recv(Fd_, F.Bytes.data(), F.size(), MSG_DONTWAIT);
        if (N < LSP_HEADER_SIZE) {
            Error = N < 0 ? Errno("recv") : "short packet";
            return -1;
        }
        return N - LSP_HEADER_SIZE;
    }

private:
    int Fd_;
};

class SeqpacketTransport : public SocketPairTransport {
public:
    std::string Name() const override { return "seqpacket"; }

protected:
    std::unique_ptr<ChannelEnd> MakeEnd(int Fd, std::size_t) override {
        return std::make_unique<SeqpacketEnd>(Fd);
    }
};

} // namespace

void RestoreSystemLimits() {
    if (OriginalMsgSizeMax >= 0 && WriteLong(kMsgSizeMaxPath, OriginalMsgSizeMax))
        Note("mqueue: msgsize_max back to %ld\n", OriginalMsgSizeMax);
    OriginalMsgSizeMax = -1;
}

std::unique_ptr<Transport> MakeTransport(const std::string &Name) {
    if (Name == "kwelsp")
        return std::make_unique<LibraryTransport>();
    if (Name == "kwelsp-cxx")
        return std::make_unique<BindingTransport>();
    if (Name == "raw-pipe")
        return std::make_unique<RawPipeTransport>(false);
    if (Name == "raw-pipe-dsync")
        return std::make_unique<RawPipeTransport>(true);
    if (Name == "mqueue")
        return std::make_unique<MqTransport>();
    if (Name == "seqpacket")
        return std::make_unique<SeqpacketTransport>();
#ifdef KWELSP_BENCH_HAVE_ZMQ
    if (Name == "zmq")
        return MakeZmqTransport();
#endif
    return MakeBatchedTransport(Name);
}

std::string NotBuiltReason(const std::string &Name) {
    if (Name == "zmq")
#ifdef KWELSP_BENCH_HAVE_ZMQ
        return {};
#else
        return "skipped: no libzmq for this target at configure time (Debian: libzmq3-dev)";
#endif
    return "unknown transport";
}

} // namespace bench
