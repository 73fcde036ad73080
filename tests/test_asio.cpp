// test_asio.cpp - AsyncClient and AsyncService on one io_context: calls
// with callbacks (C++17) and, built as C++20, 1000 coroutines in flight;
// an absent service, a killed one, and a client destroyed mid-call.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kwelsp.hpp"
#include "kwelsp/asio.hpp"
#include "kwelsp_test_util.h"

using kwelsp_test::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class Asio : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_RUNTIME_DIR", Dir.path().c_str(), 1);
        ::chmod(Dir.path().c_str(), 0700);
        Name = Dir.path("svc");
    }

    // Answers %L with ten times the value; op 1 is never answered.
    static std::optional<kwelsp::Reply> Tenfold(const kwelsp::Request &R) {
        if (R.op() == 1)
            return std::nullopt;
        auto [V] = R.decode(KWELSP_FORMAT("%L"));
        return R.reply(KWELSP_FORMAT("%L"), V * 10);
    }
    static std::string Value(int32_t V) { return kwelsp::encode(KWELSP_FORMAT("%L"), V); }
    static int32_t ValueOf(const kwelsp::Message &M) {
        return std::get<0>(kwelsp::decode(KWELSP_FORMAT("%L"), M.payload));
    }

    // Runs Io until Done or the limit; false when the limit came first.
    template <typename Pred>
    static bool RunUntil(::asio::io_context &Io, Pred Done, Clock::duration Limit = 20s) {
        const Clock::time_point End = Clock::now() + Limit;
        while (!Done() && Clock::now() < End) {
            Io.restart();
            Io.run_for(10ms);
        }
        return Done();
    }

    TempDir Dir;
    std::string Name;
};

// Callbacks: many calls in flight on one thread, every reply under its own
// call; the service serves on the same io_context.
TEST_F(Asio, CallbacksGetTheirOwnReplies) {
    ::asio::io_context Io;
    kwelsp::asio::AsyncService S(Io.get_executor(), Name, Tenfold);
    kwelsp::asio::AsyncClient C(Io.get_executor(), Name);
    int Done = 0, Wrong = 0;
    for (int32_t I = 0; I < 300; ++I)
        C.async_call(kwelsp::Header{}, Value(I), 5000ms, [&, I](std::error_code Ec, kwelsp::Message M) {
            ++Done;
            Wrong += Ec || ValueOf(M) != I * 10 || M.header.RemoteSequenceNumber == 0;
        });
    EXPECT_EQ(Done, 0); // never inside async_call
    ASSERT_TRUE(RunUntil(Io, [&] { return Done == 300; }));
    EXPECT_EQ(Wrong, 0);
    EXPECT_EQ(C.in_flight(), 0u);
    EXPECT_EQ(S.service()->stats().replies, 300u);
    // close() stops the service and removes its name.
    S.close();
    EXPECT_FALSE(S.is_open());
    EXPECT_FALSE(kwelsp_test::Exists(Name));
}

// A service that is not there: the call waits for it up to its timeout.
// One that appears in time is reached.
TEST_F(Asio, AbsentServiceIsWaitedForUpToTheTimeout) {
    ::asio::io_context Io;
    kwelsp::asio::AsyncClient C(Io.get_executor(), Name);
    std::optional<std::error_code> Late, Early;
    Clock::time_point LateEnd;
    const Clock::time_point Start = Clock::now();
    C.async_call(kwelsp::Header{}, Value(1), 200ms, [&](std::error_code Ec, kwelsp::Message) {
        Late = Ec;
        LateEnd = Clock::now();
    });
    int32_t Got = 0;
    C.async_call(kwelsp::Header{}, Value(4), 5000ms, [&](std::error_code Ec, kwelsp::Message M) {
        Early = Ec;
        if (!Ec)
            Got = ValueOf(M);
    });
    ASSERT_TRUE(RunUntil(Io, [&] { return Late.has_value(); }));
    EXPECT_EQ(*Late, kwelsp::errc::timed_out);
    EXPECT_GE(LateEnd - Start, 200ms);
    EXPECT_LT(LateEnd - Start, 2s);
    EXPECT_FALSE(Early);
    kwelsp::asio::AsyncService S(Io.get_executor(), Name, Tenfold);
    ASSERT_TRUE(RunUntil(Io, [&] { return Early.has_value(); }));
    EXPECT_FALSE(*Early) << Early->message();
    EXPECT_EQ(Got, 40);
}

// A service process killed with calls in flight: each ends at once with
// reader_gone, long before its timeout.
TEST_F(Asio, KilledServiceEndsCallsInFlightAtOnce) {
    std::fflush(stdout);
    int Pipe[2];
    ASSERT_EQ(::pipe(Pipe), 0);
    const pid_t Pid = ::fork();
    if (Pid == 0) {
        // A service that takes requests and never answers them.
        ::close(Pipe[0]);
        kwelsp::Service Mute(
            Name, [](const kwelsp::Request &) -> std::optional<kwelsp::Reply> { return std::nullopt; });
        [[maybe_unused]] const ssize_t N = ::write(Pipe[1], "r", 1);
        Mute.run();
        ::_exit(0);
    }
    ::close(Pipe[1]);
    char Ready;
    ASSERT_EQ(::read(Pipe[0], &Ready, 1), 1);
    ::close(Pipe[0]);

    ::asio::io_context Io;
    kwelsp::asio::AsyncClient C(Io.get_executor(), Name);
    std::vector<std::error_code> Ends;
    Clock::time_point Last;
    for (int32_t I = 0; I < 50; ++I)
        C.async_call(kwelsp::Header{}, Value(I), 10000ms, [&](std::error_code Ec, kwelsp::Message) {
            Ends.push_back(Ec);
            Last = Clock::now();
        });
    // All 50 sent and taken by the service before it dies.
    RunUntil(
        Io, [] { return false; }, 300ms);
    EXPECT_EQ(C.client().pending(), 50u);
    const Clock::time_point Kill = Clock::now();
    ::kill(Pid, SIGKILL);
    int Status;
    ::waitpid(Pid, &Status, 0);
    ASSERT_TRUE(RunUntil(Io, [&] { return Ends.size() == 50; }));
    for (const std::error_code &Ec : Ends)
        EXPECT_EQ(Ec, kwelsp::errc::reader_gone) << Ec.message();
    EXPECT_LT(Last - Kill, 2s);
}

// Destroying the client ends its calls with operation_aborted, and removes
// its reply FIFO.
TEST_F(Asio, DestroyedClientAbortsItsCalls) {
    ::asio::io_context Io;
    kwelsp::asio::AsyncService S(Io.get_executor(), Name, Tenfold);
    std::vector<std::error_code> Ends;
    std::string Reply;
    {
        kwelsp::asio::AsyncClient C(Io.get_executor(), Name);
        Reply = C.client().reply_name();
        kwelsp::Header Mute{};
        Mute.opCode = 1;
        for (int I = 0; I < 3; ++I)
            C.async_call(Mute, Value(I), 10000ms,
                         [&](std::error_code Ec, kwelsp::Message) { Ends.push_back(Ec); });
        RunUntil(
            Io, [] { return false; }, 100ms);
        EXPECT_TRUE(Ends.empty());
        EXPECT_TRUE(kwelsp_test::Exists(Reply));
    }
    EXPECT_FALSE(kwelsp_test::Exists(Reply));
    ASSERT_TRUE(RunUntil(Io, [&] { return Ends.size() == 3; }));
    for (const std::error_code &Ec : Ends)
        EXPECT_EQ(Ec, ::asio::error::operation_aborted) << Ec.message();
}

// max_pending bounds the calls in flight.
TEST_F(Asio, CallsBeyondMaxPendingAreRefused) {
    ::asio::io_context Io;
    kwelsp::ClientOptions O;
    O.max_pending = 2;
    kwelsp::asio::AsyncClient C(Io.get_executor(), Name, O);
    std::vector<std::error_code> Ends;
    for (int I = 0; I < 3; ++I)
        C.async_call(kwelsp::Header{}, Value(I), 100ms,
                     [&](std::error_code Ec, kwelsp::Message) { Ends.push_back(Ec); });
    ASSERT_TRUE(RunUntil(Io, [&] { return Ends.size() == 3; }));
    EXPECT_EQ(Ends[0], kwelsp::errc::too_many_pending);
    EXPECT_EQ(Ends[1], kwelsp::errc::timed_out);
    EXPECT_EQ(Ends[2], kwelsp::errc::timed_out);
}

#if defined(ASIO_HAS_CO_AWAIT)
// 1000 coroutines on one thread, each awaiting a call to the service on
// the same io_context; every reply checked.
TEST_F(Asio, ThousandCoroutinesAwaitTheirCalls) {
    ::asio::io_context Io;
    kwelsp::asio::AsyncService S(Io.get_executor(), Name, Tenfold);
    kwelsp::asio::AsyncClient C(Io.get_executor(), Name);
    int Done = 0, Wrong = 0;
    for (int32_t I = 0; I < 1000; ++I)
        ::asio::co_spawn(
            Io,
            [&, I]() -> ::asio::awaitable<void> {
                const kwelsp::Message M =
                    co_await C.async_call(kwelsp::Header{}, Value(I), 10000ms, ::asio::use_awaitable);
                Wrong += ValueOf(M) != I * 10;
                ++Done;
            },
            [&](std::exception_ptr E) {
                if (E)
                    ++Wrong, ++Done;
            });
    ASSERT_TRUE(RunUntil(
        Io, [&] { return Done == 1000; }, 60s));
    EXPECT_EQ(Wrong, 0);
    // A failure is thrown into the coroutine.
    S.close();
    std::optional<std::error_code> Thrown;
    ::asio::co_spawn(
        Io,
        [&]() -> ::asio::awaitable<void> {
            try {
                co_await C.async_call(kwelsp::Header{}, Value(1), 100ms, ::asio::use_awaitable);
                Thrown = std::error_code();
            } catch (const std::system_error &E) {
                Thrown = E.code();
            }
        },
        ::asio::detached);
    ASSERT_TRUE(RunUntil(Io, [&] { return Thrown.has_value(); }));
    EXPECT_EQ(*Thrown, kwelsp::errc::timed_out);
}
#endif

} // namespace
