// test_rpc_loop.cpp - the Client in a one-thread loop: sends that never
// wait, replies taken as they come, the bound on pending requests, a second
// thread refused, and a service directory that does not exist.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kwelsp.hpp"
#include "kwelsp_test_util.h"

using kwelsp_test::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Every test keeps its reply FIFOs in its own temp dir.
class RpcLoop : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_RUNTIME_DIR", Dir.path().c_str(), 1);
        ::chmod(Dir.path().c_str(), 0700);
        Name = Dir.path("svc");
    }

    // Answers %L with ten times the value.
    static std::optional<kwelsp::Reply> Tenfold(const kwelsp::Request &R) {
        auto [V] = R.decode(KWELSP_FORMAT("%L"));
        return R.reply(KWELSP_FORMAT("%L"), V * 10);
    }

    static std::string Value(int32_t V) { return kwelsp::encode(KWELSP_FORMAT("%L"), V); }

    // Bytes waiting in the pipe of Fd.
    static int Queued(int Fd) {
        int N = -1;
        ::ioctl(Fd, FIONREAD, &N);
        return N;
    }

    TempDir Dir;
    std::string Name;
};

// One thread, one poll loop: the service and the client share it. Every
// request goes out without waiting, every reply comes out of take_reply
// under its own ticket, and the descriptor stays the same throughout.
TEST_F(RpcLoop, OneLoopServesAndCollectsEveryReply) {
    kwelsp::Service S(Name, Tenfold);
    kwelsp::Client C(Name);
    const int Handle = C.native_handle();
    ASSERT_GE(Handle, 0);
    std::map<kwelsp::Client::ticket, int32_t> Sent;
    int32_t NextValue = 0;
    std::size_t Replies = 0;
    const Clock::time_point End = Clock::now() + 20s;
    while ((Replies < 2000 || !Sent.empty()) && Clock::now() < End) {
        // A burst of sends; a full pipe is no failure, only a later try.
        for (int I = 0; I < 50 && NextValue < 2000; ++I) {
            std::error_code Ec;
            const std::optional<kwelsp::Client::ticket> T =
                C.try_send_request(kwelsp::Header{}, Value(NextValue), Ec);
            if (!T) {
                ASSERT_EQ(Ec, kwelsp::errc::pipe_full) << Ec.message();
                break;
            }
            Sent[*T] = NextValue++;
        }
        pollfd Fds[2] = {{S.native_handle(), POLLIN, 0}, {C.native_handle(), POLLIN, 0}};
        ASSERT_GE(::poll(Fds, 2, 100), 0);
        if (Fds[0].revents != 0)
            S.process_ready();
        if (Fds[1].revents != 0) {
            std::error_code Ec;
            while (auto R = C.take_reply(Ec)) {
                ASSERT_FALSE(Ec) << Ec.message();
                const auto It = Sent.find(R->first);
                ASSERT_NE(It, Sent.end()) << "a reply under a ticket never handed out";
                EXPECT_EQ(R->second.header.RemoteSequenceNumber, R->first);
                EXPECT_EQ(std::get<0>(kwelsp::decode(KWELSP_FORMAT("%L"), R->second.payload)),
                          It->second * 10);
                Sent.erase(It);
                ++Replies;
            }
            ASSERT_FALSE(Ec) << Ec.message();
        }
        EXPECT_EQ(C.native_handle(), Handle);
    }
    EXPECT_EQ(Replies, 2000u);
    EXPECT_TRUE(Sent.empty());
    EXPECT_EQ(C.pending(), 0u);
    std::error_code Ec;
    EXPECT_FALSE(C.take_reply(Ec)); // nothing left: empty, no error
    EXPECT_FALSE(Ec);
    EXPECT_EQ(C.late_replies(), 0u);
}

// try_send_request never waits: a name nobody reads (missing, or a FIFO
// without reader) is no_listener at once, and a pipe without room for the
// whole request is pipe_full with nothing written.
TEST_F(RpcLoop, TrySendRequestFailsAtOnceAndWritesNothing) {
    kwelsp::Client Missing(Name);
    std::error_code Ec;
    Clock::time_point Start = Clock::now();
    EXPECT_FALSE(Missing.try_send_request(kwelsp::Header{}, "", Ec));
    EXPECT_EQ(Ec, kwelsp::errc::no_listener);
    {
        const std::string Unread = Dir.fifo("unread");
        kwelsp::Client C(Unread);
        EXPECT_FALSE(C.try_send_request(kwelsp::Header{}, "", Ec));
        EXPECT_EQ(Ec, kwelsp::errc::no_listener);
    }
    EXPECT_LT(Clock::now() - Start, 500ms);
    EXPECT_EQ(Missing.pending(), 0u);

    // A reader that never reads: the pipe fills, and then nothing more
    // goes in, not even part of a request.
    kwelsp::Transport Reader = kwelsp::Transport::publish(Name);
    kwelsp::Client C(Name);
    const std::string Big(3000, 'x');
    std::size_t Accepted = 0;
    for (;;) {
        const std::optional<kwelsp::Client::ticket> T = C.try_send_request(kwelsp::Header{}, Big, Ec);
        if (!T)
            break;
        ++Accepted;
    }
    EXPECT_EQ(Ec, kwelsp::errc::pipe_full) << Ec.message();
    EXPECT_GT(Accepted, 0u);
    EXPECT_EQ(C.pending(), Accepted);
    const int Before = Queued(Reader.native_handle());
    Start = Clock::now();
    for (int I = 0; I < 5; ++I) {
        EXPECT_FALSE(C.try_send_request(kwelsp::Header{}, Big, Ec));
        EXPECT_EQ(Ec, kwelsp::errc::pipe_full);
    }
    EXPECT_LT(Clock::now() - Start, 500ms);
    EXPECT_EQ(Queued(Reader.native_handle()), Before);
    // What is in the pipe is whole requests only.
    const std::size_t Frame = kwelsp::header_size + C.reply_name().size() + 1 + Big.size();
    EXPECT_EQ(static_cast<std::size_t>(Before), Accepted * Frame);
}

// A service that goes away with requests pending: each comes out of
// take_reply as its ticket, an empty Message and reader_gone.
TEST_F(RpcLoop, RequestsOfAServiceThatWentAwayComeOutAsFailures) {
    auto S = std::make_unique<kwelsp::Service>(Name, Tenfold);
    kwelsp::Client C(Name);
    std::vector<kwelsp::Client::ticket> Sent;
    std::error_code Ec;
    for (int32_t I = 0; I < 20; ++I) {
        const auto T = C.try_send_request(kwelsp::Header{}, Value(I), Ec);
        ASSERT_TRUE(T) << Ec.message();
        Sent.push_back(*T);
    }
    // All twenty are answered; five more the service never reads.
    while (S->stats().replies < 20)
        S->run_for(5ms);
    for (int32_t I = 20; I < 25; ++I) {
        const auto T = C.try_send_request(kwelsp::Header{}, Value(I), Ec);
        ASSERT_TRUE(T) << Ec.message();
        Sent.push_back(*T);
    }
    S.reset();
    std::map<kwelsp::Client::ticket, std::error_code> Out;
    for (int Round = 0; Round < 100 && Out.size() < Sent.size(); ++Round) {
        while (auto R = C.take_reply(Ec)) {
            EXPECT_TRUE(Out.emplace(R->first, Ec).second) << "ticket " << R->first << " came out twice";
            if (Ec) {
                EXPECT_TRUE(R->second.payload.empty());
            }
        }
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(Out.size(), Sent.size());
    for (std::size_t I = 0; I < Sent.size(); ++I) {
        SCOPED_TRACE(I);
        if (I < 20)
            EXPECT_FALSE(Out[Sent[I]]) << Out[Sent[I]].message();
        else
            EXPECT_EQ(Out[Sent[I]], kwelsp::errc::reader_gone);
    }
    EXPECT_EQ(C.pending(), 0u);
}

// A request sent with a deadline that passes without a reply comes out of
// take_reply as a time out, after the replies that came; one sent without a
// deadline stays pending.
TEST_F(RpcLoop, TakeReplyReportsPassedDeadlinesAfterTheReplies) {
    kwelsp::Service S(Name, [](const kwelsp::Request &R) -> std::optional<kwelsp::Reply> {
        if (R.op() == 1)
            return std::nullopt;
        return R.reply("answered");
    });
    kwelsp::Client C(Name);
    kwelsp::Header Mute{};
    Mute.opCode = 1;
    std::error_code Ec;
    const kwelsp::Client::ticket Late = C.send_request(Mute, "", 100ms);
    const kwelsp::Client::ticket Early = C.send_request(Mute, "", 50ms);
    const auto Forever = C.try_send_request(Mute, "", Ec);
    ASSERT_TRUE(Forever) << Ec.message();
    const kwelsp::Client::ticket Answered = C.send_request(kwelsp::Header{}, "", 50ms);
    const kwelsp::Client::ticket Collected = C.send_request(Mute, "", 50ms);
    C.cancel(Collected);
    EXPECT_FALSE(C.take_reply(Ec)); // nothing yet, and no deadline passed
    EXPECT_FALSE(Ec);
    S.run_for(20ms);
    std::this_thread::sleep_for(150ms);
    std::vector<std::pair<kwelsp::Client::ticket, std::error_code>> Out;
    while (auto R = C.take_reply(Ec))
        Out.emplace_back(R->first, Ec);
    const std::vector<std::pair<kwelsp::Client::ticket, std::error_code>> Expected = {
        {Answered, {}},
        {Early, kwelsp::errc::timed_out},
        {Late, kwelsp::errc::timed_out},
    };
    EXPECT_EQ(Out, Expected);
    EXPECT_EQ(C.pending(), 1u); // the one without a deadline
    C.cancel(*Forever);
    EXPECT_EQ(C.pending(), 0u);
}

// max_pending bounds every way of sending; a collected or cancelled
// request makes room again.
TEST_F(RpcLoop, MaxPendingIsEnforcedByEverySend) {
    kwelsp::Service S(Name, [](const kwelsp::Request &R) -> std::optional<kwelsp::Reply> {
        if (R.op() == 1)
            return std::nullopt; // never answered
        return R.reply("ok");
    });
    kwelsp::ClientOptions O;
    O.max_pending = 3;
    kwelsp::Client C(Name, O);
    kwelsp::Header Mute{};
    Mute.opCode = 1;
    std::error_code Ec;
    const auto A = C.try_send_request(Mute, "", Ec);
    ASSERT_TRUE(A) << Ec.message();
    const kwelsp::Client::ticket B = C.send_request(Mute, "", 5s);
    ASSERT_TRUE(C.try_send_request(Mute, "", Ec)) << Ec.message();
    EXPECT_EQ(C.pending(), 3u);
    EXPECT_FALSE(C.try_send_request(kwelsp::Header{}, "", Ec));
    EXPECT_EQ(Ec, kwelsp::errc::too_many_pending);
    C.send_request(kwelsp::Header{}, "", 1s, Ec);
    EXPECT_EQ(Ec, kwelsp::errc::too_many_pending);
    EXPECT_FALSE(C.call(kwelsp::Header{}, "", 1s, Ec));
    EXPECT_EQ(Ec, kwelsp::errc::too_many_pending);
    EXPECT_THROW(C.call(KWELSP_FORMAT("%L"), KWELSP_FORMAT("%S"), 1s, 1), kwelsp::Error);
    EXPECT_EQ(C.pending(), 3u);
    C.cancel(*A);
    C.cancel(B);
    std::thread Loop([&] { S.run_for(500ms); });
    const std::optional<kwelsp::Message> M = C.call(kwelsp::Header{}, "", 5s, Ec);
    Loop.join();
    ASSERT_TRUE(M) << Ec.message();
    EXPECT_EQ(M->payload, "ok");
    EXPECT_EQ(C.pending(), 1u);

    kwelsp::ClientOptions Zero;
    Zero.max_pending = 0;
    kwelsp::Client Refused(Name, Zero, Ec);
    EXPECT_EQ(Ec, std::errc::invalid_argument);
}

// A second thread meets a Client that a thread blocked in call holds: every
// call fails at once with concurrent_use, and the first call is unharmed.
TEST_F(RpcLoop, SecondThreadIsRefusedWhileACallIsInProgress) {
    std::atomic<bool> Taken{false};
    std::vector<kwelsp::ReplyToken> Held;
    kwelsp::Service S(Name, [&](const kwelsp::Request &R) -> std::optional<kwelsp::Reply> {
        Held.push_back(R.defer());
        Taken = true;
        return std::nullopt;
    });
    std::thread Loop([&] {
        while (!Taken)
            S.run_for(5ms);
        std::this_thread::sleep_for(300ms);
        S.reply(Held.front(), kwelsp::Reply{kwelsp::Header{}, "late but fine"});
        S.run_for(50ms);
    });
    kwelsp::Client C(Name);
    std::error_code CallEc;
    std::optional<kwelsp::Message> M;
    std::thread Caller([&] { M = C.call(kwelsp::Header{}, "", 10s, CallEc); });
    while (!Taken)
        std::this_thread::sleep_for(1ms);
    std::error_code Ec;
    const Clock::time_point Start = Clock::now();
    EXPECT_FALSE(C.try_send_request(kwelsp::Header{}, "", Ec));
    EXPECT_EQ(Ec, kwelsp::errc::concurrent_use);
    EXPECT_FALSE(C.take_reply(Ec));
    EXPECT_EQ(Ec, kwelsp::errc::concurrent_use);
    EXPECT_FALSE(C.try_reply(1, Ec));
    EXPECT_EQ(Ec, kwelsp::errc::concurrent_use);
    EXPECT_FALSE(C.call(kwelsp::Header{}, "", 1s, Ec));
    EXPECT_EQ(Ec, kwelsp::errc::concurrent_use);
    C.send_request(kwelsp::Header{}, "", 1s, Ec);
    EXPECT_EQ(Ec, kwelsp::errc::concurrent_use);
    EXPECT_LT(Clock::now() - Start, 200ms);
    Caller.join();
    Loop.join();
    ASSERT_TRUE(M) << CallEc.message();
    EXPECT_EQ(M->payload, "late but fine");
    // Free again once the call is over.
    EXPECT_TRUE(C.try_send_request(kwelsp::Header{}, "", Ec)) << Ec.message();
}

// A service name in a directory that does not exist fails at once with
// ENOENT, and the throwing form names the directory.
TEST_F(RpcLoop, MissingServiceDirectoryIsNamedAtOnce) {
    const std::string Missing = Dir.path("no-such-dir");
    kwelsp::Client C(Missing + "/svc");
    const Clock::time_point Start = Clock::now();
    try {
        C.call(kwelsp::Header{}, "", 5s);
        ADD_FAILURE() << "the call succeeded";
    } catch (const kwelsp::Error &E) {
        EXPECT_EQ(E.code(), std::errc::no_such_file_or_directory) << E.what();
        EXPECT_NE(std::string(E.what()).find(Missing + " (the directory of"), std::string::npos) << E.what();
    }
    EXPECT_LT(Clock::now() - Start, 1s);
    std::error_code Ec;
    EXPECT_FALSE(C.try_send_request(kwelsp::Header{}, "", Ec));
    EXPECT_EQ(Ec, std::errc::no_such_file_or_directory);
    // Once the directory is there the wait for the service is as before.
    ASSERT_EQ(::mkdir(Missing.c_str(), 0700), 0);
    EXPECT_FALSE(C.call(kwelsp::Header{}, "", 50ms, Ec));
    EXPECT_EQ(Ec, kwelsp::errc::timed_out);
}

} // namespace
