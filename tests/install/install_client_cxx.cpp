// A C++17 client of an installed libkwelsptransport, on the binding alone:
// one process serves, another asks, over two FIFOs in DIR, and they may be
// built for different architectures.
//
//   install_client_cxx serve DIR   publishes DIR/service, answers one request
//                                  on DIR/reply, exits
//   install_client_cxx ask DIR     publishes DIR/reply, sends one request to
//                                  DIR/service, prints the reply
//
// The request is (std::int32_t 42, "hello", true) under opCode 7; the reply
// is (43, "hello back", false) under opCode 8, with the server's pointer
// width in ReturnCode.
#include <kwelsp.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// The stream classes come with the same include, from the same prefix.
[[maybe_unused]] constexpr std::size_t kStreamClasses = sizeof(kwelsp::Writer) + sizeof(kwelsp::Reader);

using namespace std::chrono_literals;
constexpr auto kWait = 20s;

// Opens the other side's name once it has a listener: the other process may
// not have published it yet. Bounded by kWait.
kwelsp::Peer WaitForPeer(const std::string &Name) {
    const auto Deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
        std::error_code Ec;
        kwelsp::Peer P(Name, Ec);
        if (!Ec)
            return P;
        const bool NotYet = Ec == kwelsp::errc::no_listener || Ec == std::errc::no_such_file_or_directory;
        if (!NotYet || std::chrono::steady_clock::now() >= Deadline)
            throw kwelsp::Error(Ec, Name);
        std::this_thread::sleep_for(10ms);
    }
}

int Serve(const std::string &Dir) {
    kwelsp::Transport In = kwelsp::Transport::publish(Dir + "/service");
    std::optional<kwelsp::Message> Request = In.receive_for(kWait);
    if (!Request) {
        std::fprintf(stderr, "install_client_cxx: no request\n");
        return 1;
    }
    auto [Number, Text, Flag] = kwelsp::decode(KWELSP_FORMAT("%L%S%B"), Request->payload);
    kwelsp::Header Reply{};
    Reply.opCode = Request->header.opCode + 1;
    Reply.LocalSequenceNumber = Request->header.LocalSequenceNumber;
    Reply.ReturnCode = static_cast<std::int32_t>(8 * sizeof(void *));
    WaitForPeer(Dir + "/reply").send(Reply, kwelsp::encode(Number + 1, Text + " back", !Flag));
    return 0;
}

int Ask(const std::string &Dir) {
    kwelsp::Transport Replies = kwelsp::Transport::publish(Dir + "/reply");
    kwelsp::Header Request{};
    Request.opCode = 7;
    Request.LocalSequenceNumber = 1;
    WaitForPeer(Dir + "/service").send(Request, kwelsp::encode(KWELSP_FORMAT("%L%S%B"), 42, "hello", true));
    std::optional<kwelsp::Message> Reply = Replies.receive_for(kWait);
    if (!Reply) {
        std::fprintf(stderr, "install_client_cxx: no reply\n");
        return 1;
    }
    auto [Number, Text, Flag] = kwelsp::decode<std::int32_t, std::string, bool>(Reply->payload);
    std::printf("%d-bit asked, %d-bit served: opCode %u, %d \"%s\" %d\n",
                static_cast<int>(8 * sizeof(void *)), static_cast<int>(Reply->header.ReturnCode),
                static_cast<unsigned>(Reply->header.opCode), static_cast<int>(Number), Text.c_str(),
                static_cast<int>(Flag));
    return Reply->header.opCode == 8 && Number == 43 && Text == "hello back" && !Flag ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3 || (std::strcmp(argv[1], "serve") != 0 && std::strcmp(argv[1], "ask") != 0)) {
        std::fprintf(stderr, "usage: install_client_cxx serve|ask DIR\n");
        return 2;
    }
    try {
        return std::strcmp(argv[1], "serve") == 0 ? Serve(argv[2]) : Ask(argv[2]);
    } catch (const kwelsp::Error &E) {
        std::fprintf(stderr, "install_client_cxx: %s\n", E.what());
        return 1;
    }
}
