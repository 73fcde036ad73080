// client_loop.cpp - how long one turn of a poll loop around a kwelsp::Client
// takes while its backend is down with many requests pending: the turn
// polls, takes what take_reply hands out (at most a batch per turn) and
// tries one new request. Prints the median, 99th percentile and worst turn
// for each case, and the cost of one try_reply sweep over every ticket.
//
//   client_loop [PENDING] [TURNS]     (defaults 50000 and 2000)
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kwelsp.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Replies a turn takes at most, so that a turn stays short when many come
// at once.
constexpr int batch_per_turn = 256;

double Micros(Clock::duration D) {
    return std::chrono::duration<double, std::micro>(D).count();
}

struct Figures {
    double median, p99, worst;
};

Figures Summarise(std::vector<double> Turns) {
    std::sort(Turns.begin(), Turns.end());
    return {Turns[Turns.size() / 2], Turns[Turns.size() * 99 / 100], Turns.back()};
}

// Sends Pending requests that a backend takes and never answers, then
// ends the backend: the backend is down with every request pending.
void FillThenKill(kwelsp::Client &C, const std::string &Name, long Pending) {
    std::vector<kwelsp::ReplyToken> Held;
    auto Backend = std::make_unique<kwelsp::Service>(Name, [&Held](const kwelsp::Request &R) {
        Held.push_back(R.defer());
        return std::optional<kwelsp::Reply>();
    });
    long Sent = 0;
    while (Sent < Pending) {
        std::error_code Ec;
        if (C.try_send_request(kwelsp::Header{}, "", Ec))
            ++Sent;
        else if (Ec == kwelsp::errc::pipe_full)
            Backend->process_ready();
        else {
            std::fprintf(stderr, "client_loop: send: %s\n", Ec.message().c_str());
            std::exit(1);
        }
    }
    Backend->process_ready();
    Backend.reset(); // down, with every request taken and unanswered
}

// Turns of the loop: poll the reply FIFO without waiting, take at most a
// batch, try one request more. Returns the time of each turn, and counts
// what came out.
std::vector<double> Turns(kwelsp::Client &C, long Count, long &Failed, long &Refused) {
    std::vector<double> Out;
    Out.reserve(static_cast<std::size_t>(Count));
    for (long T = 0; T < Count; ++T) {
        const Clock::time_point Start = Clock::now();
        pollfd Fd{C.native_handle(), POLLIN, 0};
        ::poll(&Fd, 1, 0);
        std::error_code Ec;
        for (int I = 0; I < batch_per_turn; ++I) {
            const auto R = C.take_reply(Ec);
            if (!R)
                break;
            Failed += Ec ? 1 : 0;
        }
        if (!C.try_send_request(kwelsp::Header{}, "", Ec))
            ++Refused;
        Out.push_back(Micros(Clock::now() - Start));
    }
    return Out;
}

void Print(const char *What, const Figures &F, long Pending, long Failed, long Refused) {
    std::printf("| %s | %ld | %.1f | %.1f | %.1f | %ld | %ld |\n", What, Pending, F.median, F.p99, F.worst,
                Failed, Refused);
}

} // namespace

int main(int argc, char **argv) {
    const long Pending = argc > 1 ? std::atol(argv[1]) : 50000;
    const long Count = argc > 2 ? std::atol(argv[2]) : 2000;
    char Dir[] = "/tmp/kwelsp-client-loop-XXXXXX";
    if (::mkdtemp(Dir) == nullptr)
        return 1;
    ::setenv("XDG_RUNTIME_DIR", Dir, 1);
    const std::string Name = std::string(Dir) + "/backend";
    std::printf("| case | pending at the start | median turn (us) | p99 turn (us) | worst turn (us) | "
                "failures taken | sends refused |\n|---|---|---|---|---|---|---|\n");
    {
        // Default: the pending requests fail (reader_gone) and come out of
        // take_reply, a batch per turn.
        kwelsp::ClientOptions O;
        O.max_pending = static_cast<std::size_t>(Pending) + 1;
        kwelsp::Client C(Name, O);
        FillThenKill(C, Name, Pending);
        long Failed = 0, Refused = 0;
        const std::vector<double> T = Turns(C, Count, Failed, Refused);
        Print("backend down, requests failing", Summarise(T), Pending, Failed, Refused);
    }
    {
        // resend_after_restart: they stay pending, waiting for the backend.
        kwelsp::ClientOptions O;
        O.max_pending = static_cast<std::size_t>(Pending) + 1;
        O.resend_after_restart = true;
        kwelsp::Client C(Name, O);
        FillThenKill(C, Name, Pending);
        long Failed = 0, Refused = 0;
        const std::vector<double> T = Turns(C, Count, Failed, Refused);
        Print("backend down, requests waiting to be sent again", Summarise(T), Pending, Failed, Refused);
        std::printf("\npending after the turns: %zu\n", C.pending());
    }
    {
        // The pattern before take_reply: try_reply on every ticket.
        kwelsp::ClientOptions O;
        O.max_pending = static_cast<std::size_t>(Pending) + 1;
        O.resend_after_restart = true; // so that they stay due through the sweep
        kwelsp::Client C(Name, O);
        std::vector<kwelsp::Client::ticket> Tickets;
        {
            std::vector<kwelsp::ReplyToken> Held;
            kwelsp::Service Backend(Name, [&Held](const kwelsp::Request &R) {
                Held.push_back(R.defer());
                return std::optional<kwelsp::Reply>();
            });
            while (static_cast<long>(Tickets.size()) < Pending) {
                std::error_code Ec;
                if (auto T = C.try_send_request(kwelsp::Header{}, "", Ec))
                    Tickets.push_back(*T);
                else
                    Backend.process_ready();
            }
            Backend.process_ready();
            const Clock::time_point Start = Clock::now();
            for (const kwelsp::Client::ticket T : Tickets) {
                std::error_code Ec;
                (void)C.try_reply(T, Ec);
            }
            std::printf("one try_reply sweep over %ld tickets, backend up: %.1f ms\n", Pending,
                        Micros(Clock::now() - Start) / 1000);
        }
    }
    ::rmdir((std::string(Dir) + "/kwelsp").c_str());
    ::rmdir(Dir);
}
