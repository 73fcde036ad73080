// bench_zmq.cpp - ZeroMQ's ipc transport as a peer: a ZMQ_PAIR socket on
// each side of an ipc:// endpoint in the temp dir, one message per frame.
// Built only where libzmq was found; the library itself never uses it.
#include <zmq.h>

#include <cerrno>
#include <cstring>

#include "bench.h"

namespace bench {

namespace {

std::string ZmqError(const char *What) {
    return std::string(What) + ": " + zmq_strerror(zmq_errno());
}

class ZmqEnd : public ChannelEnd {
public:
    ZmqEnd(const std::string &Address, int Side) {
        // ZeroMQ moves messages on an I/O thread of its own, started with the
        // first socket; pinned beside the polling thread it would share its
        // CPU, so it gets all of them.
        ScopedUnpin Unpinned;
        Context_ = zmq_ctx_new();
        if (Context_ == nullptr)
            return;
        Socket_ = zmq_socket(Context_, ZMQ_PAIR);
        if (Socket_ == nullptr)
            return;
        // Never wait long at close for a peer that has gone.
        const int Linger = 1000;
        zmq_setsockopt(Socket_, ZMQ_LINGER, &Linger, sizeof Linger);
        const int Rc = Side == 0 ? zmq_bind(Socket_, Address.c_str()) : zmq_connect(Socket_, Address.c_str());
        Ok_ = Rc == 0;
        if (!Ok_)
            Error = ZmqError(Side == 0 ? "zmq_bind" : "zmq_connect");
    }
    ~ZmqEnd() override {
        if (Socket_ != nullptr)
            zmq_close(Socket_);
        if (Context_ != nullptr)
            zmq_ctx_term(Context_);
    }
    bool ok() const { return Ok_; }

    bool WaitReadable(Wait How) override { return PollFor(ZMQ_POLLIN, How); }
    bool WaitWritable(Wait How, std::size_t) override { return PollFor(ZMQ_POLLOUT, How); }
    SendResult Send(Frame &F) override {
        if (zmq_send(Socket_, F.Bytes.data(), F.size(), ZMQ_DONTWAIT) == static_cast<int>(F.size()))
            return SendResult::Sent;
        ++Retries;
        if (zmq_errno() == EAGAIN)
            return SendResult::Retry;
        Error = ZmqError("zmq_send");
        return SendResult::Failed;
    }
    long Receive(Frame &F) override {
        const int N = zmq_recv(Socket_, F.Bytes.data(), F.size(), ZMQ_DONTWAIT);
        if (N < LSP_HEADER_SIZE || static_cast<std::size_t>(N) > F.size()) {
            Error = N < 0 ? ZmqError("zmq_recv") : "bad message size " + std::to_string(N);
            return -1;
        }
        return N - LSP_HEADER_SIZE;
    }

private:
    // zmq_poll stands in for poll(2): a ZeroMQ socket is not a plain
    // descriptor, and its ZMQ_FD only signals edges.
    bool PollFor(short Events, Wait How) {
        zmq_pollitem_t Item{Socket_, 0, Events, 0};
        for (;;) {
            const int N = zmq_poll(&Item, 1, How == Wait::Busy ? 0 : -1);
            if (N > 0)
                return (Item.revents & Events) != 0;
            if (N < 0 && zmq_errno() != EINTR) {
                Error = ZmqError("zmq_poll");
                return false;
            }
        }
    }

    void *Context_ = nullptr;
    void *Socket_ = nullptr;
    bool Ok_ = false;
};

class ZmqTransport : public Transport {
public:
    std::string Name() const override { return "zmq"; }
    std::string NoSeveralSenders(std::size_t) const override { return "a ZMQ_PAIR socket takes one peer"; }
    bool Prepare(const std::string &Dir, std::size_t) override {
        static int Id = 0;
        Address_ = "ipc://" + Dir + "/zmq-" + std::to_string(++Id);
        return true;
    }
    std::unique_ptr<ChannelEnd> Open(int Side) override {
        auto E = std::make_unique<ZmqEnd>(Address_, Side);
        if (!E->ok()) {
            Error = E->Error;
            return nullptr;
        }
        return E;
    }
    void Cleanup() override {}

private:
    std::string Address_;
};

} // namespace

std::unique_ptr<Transport> MakeZmqTransport() {
    return std::make_unique<ZmqTransport>();
}

} // namespace bench
