// rpc_peer.cpp - one side of the request-and-reply tests, run as a process
// of its own (built for each architecture, so a 32-bit side can face a
// 64-bit one):
//
//   rpc_peer serve NAME          answers %L%S with %L%S (3n+1, text + "!")
//                                until SIGTERM; prints "ready" once published
//   rpc_peer client NAME COUNT TIMEOUT_MS [--resend] [--pace-us N]
//                                COUNT calls (N us apart), every reply
//                                checked; prints
//                                "ok=N gone=N timedout=N bad=N overdue=N late=N"
//   rpc_peer silent NAME COUNT   sends COUNT requests, never reads a reply,
//                                prints "sent=N" and waits to be killed
//
// The client's exit status is 0 when every reply was right and every failed
// call failed with reader_gone or a time out within its deadline (plus a
// margin for a loaded machine); 1 otherwise. A client started before its
// service simply waits inside its first call.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kwelsp.hpp"

namespace {

using Clock = std::chrono::steady_clock;

kwelsp::Service *Running = nullptr;

void StopOnSignal(int) {
    if (Running != nullptr)
        Running->stop();
}

int Serve(const std::string &Name) {
    kwelsp::Service S(Name, [](const kwelsp::Request &R) -> std::optional<kwelsp::Reply> {
        auto [N, Text] = R.decode(KWELSP_FORMAT("%L%S"));
        return R.reply(KWELSP_FORMAT("%L%S"), 3 * N + 1, Text + "!");
    });
    Running = &S;
    struct sigaction Sa {};
    Sa.sa_handler = StopOnSignal;
    sigaction(SIGTERM, &Sa, nullptr);
    std::printf("ready\n");
    std::fflush(stdout);
    S.run();
    Running = nullptr;
    const kwelsp::ServiceStats &St = S.stats();
    std::printf("requests=%llu replies=%llu dropped=%llu\n", static_cast<unsigned long long>(St.requests),
                static_cast<unsigned long long>(St.replies), static_cast<unsigned long long>(St.dropped));
    return 0;
}

int Call(const std::string &Name, long Count, long TimeoutMs, bool Resend, long PaceUs) {
    kwelsp::ClientOptions Options;
    Options.resend_after_restart = Resend;
    kwelsp::Client C(Name, Options);
    const auto Timeout = std::chrono::milliseconds(TimeoutMs);
    // How far past its deadline a failed call may end on a loaded machine.
    const auto Margin = std::chrono::milliseconds(500);
    long Ok = 0, Gone = 0, TimedOut = 0, Bad = 0, Overdue = 0;
    const std::string Tag = "p" + std::to_string(static_cast<long>(::getpid())) + "-";
    for (long I = 0; I < Count; ++I) {
        if (PaceUs > 0)
            ::usleep(static_cast<useconds_t>(PaceUs));
        const std::int32_t N = static_cast<std::int32_t>(I);
        const std::string Text = Tag + std::to_string(I);
        std::error_code Ec;
        const Clock::time_point Start = Clock::now();
        auto [Got, Echo] = C.call(Ec, KWELSP_FORMAT("%L%S"), KWELSP_FORMAT("%L%S"), Timeout, N, Text);
        const auto Took = Clock::now() - Start;
        if (!Ec) {
            if (Got == 3 * N + 1 && Echo == Text + "!")
                ++Ok;
            else
                ++Bad;
            continue;
        }
        if (Took > Timeout + Margin)
            ++Overdue;
        if (Ec == kwelsp::errc::reader_gone)
            ++Gone;
        else if (Ec == kwelsp::errc::timed_out)
            ++TimedOut;
        else {
            std::fprintf(stderr, "call %ld: %s\n", I, Ec.message().c_str());
            ++Bad;
        }
    }
    std::printf("ok=%ld gone=%ld timedout=%ld bad=%ld overdue=%ld late=%llu\n", Ok, Gone, TimedOut, Bad,
                Overdue, static_cast<unsigned long long>(C.late_replies()));
    return Bad == 0 && Overdue == 0 ? 0 : 1;
}

int Silent(const std::string &Name, long Count) {
    kwelsp::Client C(Name);
    long Sent = 0;
    for (long I = 0; I < Count; ++I) {
        std::error_code Ec;
        const std::string Payload =
            kwelsp::encode(KWELSP_FORMAT("%L%S"), static_cast<std::int32_t>(I), std::string(200, 'x'));
        (void)C.send_request(kwelsp::Header{}, Payload, std::chrono::seconds(5), Ec);
        Sent += !Ec;
    }
    std::printf("sent=%ld\n", Sent);
    std::fflush(stdout);
    for (;;)
        ::pause();
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && std::strcmp(argv[1], "serve") == 0)
        return Serve(argv[2]);
    if (argc >= 5 && std::strcmp(argv[1], "client") == 0) {
        bool Resend = false;
        long PaceUs = 0;
        for (int I = 5; I < argc; ++I) {
            if (std::strcmp(argv[I], "--resend") == 0)
                Resend = true;
            else if (std::strcmp(argv[I], "--pace-us") == 0 && I + 1 < argc)
                PaceUs = std::atol(argv[++I]);
        }
        return Call(argv[2], std::atol(argv[3]), std::atol(argv[4]), Resend, PaceUs);
    }
    if (argc >= 4 && std::strcmp(argv[1], "silent") == 0)
        return Silent(argv[2], std::atol(argv[3]));
    std::fprintf(stderr, "usage: rpc_peer serve NAME | client NAME COUNT TIMEOUT_MS [--resend] | "
                         "silent NAME COUNT\n");
    return 2;
}
