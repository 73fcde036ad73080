// bench_call.cpp - the "call" rows: one request and its reply through
// kwelsp::Client::call, beside the same round trip written by hand with
// Peer::send and Transport::receive_for, against one kwelsp::Service in a
// child process on the same service FIFO. The hand-written row is the
// reference; its request payload (reply name and fields) is built once, as
// a careful hand would. A third row repeats the calls while another client
// sends requests and reads none of the replies.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench.h"
#include "kwelsp.hpp"

namespace bench {

namespace {

kwelsp::Service *Serving = nullptr;
void StopServing(int) {
    if (Serving != nullptr)
        Serving->stop();
}

// The child: a service that answers every request with its own fields.
[[noreturn]] void RunService(const std::string &Name) {
    PinToCpu(AllowedCpuCount() >= 3 ? 2 : 1);
    try {
        kwelsp::Service S(Name, [](const kwelsp::Request &R) -> std::optional<kwelsp::Reply> {
            return R.reply(R.payload());
        });
        Serving = &S;
        struct sigaction Sa {};
        Sa.sa_handler = StopServing;
        ::sigaction(SIGTERM, &Sa, nullptr);
        S.run();
        Serving = nullptr;
    } catch (const std::exception &E) {
        Note("call: service: %s\n", E.what());
        ::_exit(1);
    }
    ::_exit(0);
}

struct Side {
    Row R;
    std::vector<uint32_t> Samples;
};

} // namespace

void RunCall(const Options &O, Table &T) {
    TempDir Dir;
    const std::string Name = Dir.path() + "/svc";
    const pid_t Pid = ::fork();
    if (Pid < 0) {
        Note("call: fork failed\n");
        CountFailure();
        return;
    }
    if (Pid == 0)
        RunService(Name);

    using namespace std::chrono_literals;
    const auto Limit = std::chrono::seconds(O.RowTimeout);
    try {
        kwelsp::Peer Service = kwelsp::Peer::open_for(Name, 10s);
        // Its last part begins with "reply-", as the request convention wants
        // of every reply FIFO.
        kwelsp::Transport Replies = kwelsp::Transport::publish(Dir.path() + "/reply-hand");
        kwelsp::ClientOptions CO;
        CO.reply_directory = Dir.path();
        kwelsp::Client Client(Name, CO);
        for (const long Size : O.Sizes) {
            // The reply name travels in the payload too; what is left of
            // 16384 bytes carries fields.
            const std::size_t Fields = std::min<std::size_t>(
                static_cast<std::size_t>(Size), kwelsp::max_payload - Client.reply_name().size() - 1);
            const std::string Payload(Fields, 'p');
            std::string HandPayload = Replies.name();
            HandPayload.push_back('\0');
            HandPayload += Payload;
            Side Hand, Call;
            for (Side *S : {&Hand, &Call}) {
                S->R.Test = "call";
                S->R.Size = SizeLabel(Size);
                S->R.Wait = "wait";
                S->R.Reference = "peer+receive";
                S->R.Transport = S == &Hand ? "peer+receive" : "client-call";
                S->Samples.reserve(static_cast<std::size_t>(O.RoundTrips));
            }
            int32_t Number = 0;
            kwelsp::Message M;
            bool Ok = true;
            auto HandTrip = [&] {
                kwelsp::Header H{};
                H.LocalSequenceNumber = ++Number;
                Service.send(H, HandPayload);
                Ok = Ok && Replies.receive_for(M, Limit) && M.header.RemoteSequenceNumber == Number &&
                     M.payload.size() == Fields;
            };
            auto CallTrip = [&] {
                const kwelsp::Message Got = Client.call(kwelsp::Header{}, Payload, Limit);
                Ok = Ok && Got.payload.size() == Fields;
            };
            const long PerRound = O.RoundTrips / O.Rounds > 0 ? O.RoundTrips / O.Rounds : 1;
            for (long Round = 0; Round < O.Rounds && Ok; ++Round) {
                // The two take turns, so that a slow stretch of the machine
                // falls on both.
                for (Side *S : {&Hand, &Call}) {
                    auto Trip = [&] { S == &Hand ? HandTrip() : CallTrip(); };
                    for (long I = 0; I < O.Warmup; ++I)
                        Trip();
                    for (long I = 0; I < PerRound && Ok; ++I) {
                        const uint64_t Start = NowNs();
                        Trip();
                        S->Samples.push_back(static_cast<uint32_t>(NowNs() - Start));
                    }
                }
            }
            // The same calls while another client floods the service and
            // reads none of its replies: its queue fills and stays stuck.
            Side Crowded;
            Crowded.R = Call.R;
            Crowded.R.Transport = "call+silent";
            int Ready[2];
            if (Ok && ::pipe(Ready) == 0) {
                const pid_t Silent = ::fork();
                if (Silent == 0) {
                    kwelsp::Client Flood(Name, CO);
                    const std::string Big(1000, 's');
                    for (int I = 0; I < 1000; ++I) {
                        std::error_code Ignored;
                        (void)Flood.send_request(kwelsp::Header{}, Big, 5s, Ignored);
                    }
                    [[maybe_unused]] const ssize_t N = ::write(Ready[1], "r", 1);
                    for (;;)
                        ::pause();
                }
                char Byte;
                [[maybe_unused]] const ssize_t N = Silent > 0 ? ::read(Ready[0], &Byte, 1) : 0;
                ::close(Ready[0]);
                ::close(Ready[1]);
                for (long Round = 0; Round < O.Rounds && Ok && Silent > 0; ++Round)
                    for (long I = 0; I < PerRound && Ok; ++I) {
                        const uint64_t Start = NowNs();
                        CallTrip();
                        Crowded.Samples.push_back(static_cast<uint32_t>(NowNs() - Start));
                    }
                if (Silent > 0) {
                    ::kill(Silent, SIGKILL);
                    ::waitpid(Silent, nullptr, 0);
                }
            }
            for (Side *S : {&Hand, &Call, &Crowded}) {
                if (!Ok || S->Samples.empty()) {
                    S->R.Note = "FAILED: a reply did not match its request";
                    CountFailure();
                } else {
                    S->R.A = {"median", Quantile(S->Samples, 0.5) / 1000.0, "us", 0, true};
                    S->R.B = {"p99", Quantile(S->Samples, 0.99) / 1000.0, "us", 0, true};
                }
                if (S != &Hand)
                    S->R.Note += (S->R.Note.empty() ? "" : "; ") + std::string("late replies: ") +
                                 std::to_string(Client.late_replies());
                T.Add(S->R);
            }
        }
    } catch (const std::exception &E) {
        Note("call: %s\n", E.what());
        CountFailure();
    }
    ::kill(Pid, SIGTERM);
    int Status = 0;
    ::waitpid(Pid, &Status, 0);
    if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) {
        Note("call: the service ended badly\n");
        CountFailure();
    }
}

} // namespace bench
