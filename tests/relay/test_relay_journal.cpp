// test_relay_journal.cpp - the sending relay's journal in a temp dir: what
// an earlier run held comes back from the first unacknowledged frame, a
// record cut short by a kill is dropped (and only it), and a large journal
// is rewritten with the held frames.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay_journal.h"

namespace kwelsp_relay {
namespace {

// Exercises a journal on disk by writing frames through one Journal, then opening a second one on
// the same directory and name and comparing what it hands back. Each test gets its own temp
// directory, removed afterwards. The calls run in a fixed order: Open, Add, Flush, Done, Flush,
// with CompactIfLarge in place of the last Flush when the rewrite is tested.
class RelayJournal : public ::testing::Test {
protected:
    void SetUp() override {
        char Template[] = "/tmp/kwelsp-journal-XXXXXX";
        // mkdtemp replaces the X's in place, so the template has to be a writable array, not a
        // pointer to a literal.
        ASSERT_NE(::mkdtemp(Template), nullptr);
        Dir_ = Template;
    }
    void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + Dir_ + "'").c_str()), 0); }
    // The number goes into the first byte because the fill letter repeats every 26 frames: 1 and
    // 27 are both filled with 'b' but still compare unequal.
    static std::string Frame(int I, std::size_t Payload = 8) {
        std::string F(32 + Payload, static_cast<char>('a' + I % 26));
        F[0] = static_cast<char>(I);
        return F;
    }
    std::string Dir_;
};

TEST_F(RelayJournal, BringsBackWhatWasNotAcknowledged) {
    const struct {
        const char *What;
        int Frames;           // 1..Frames taken
        // Names the first frame still wanted, not the last one received: 3 of 5 leaves 3, 4 and 5
        // held, and 6 leaves none.
        uint64_t DoneUpTo;    // 0: no acknowledgement
        std::size_t TornTail; // bytes of a record cut short after the rest
        uint64_t Base;
        std::size_t Held;
    } Rows[] = {
        {"nothing acknowledged", 5, 0, 0, 1, 5},
        {"some acknowledged", 5, 3, 0, 3, 3},
        {"all acknowledged", 5, 6, 0, 6, 0},
        {"a kill in the middle of a record", 5, 3, 20, 3, 3},
        {"a kill in the middle of a record's head", 5, 0, 7, 1, 5},
    };
    for (const auto &R : Rows) {
        SCOPED_TRACE(R.What);
        // The rows share one directory, so each needs its own name to start from an empty journal.
        const std::string Name = std::string("/run/kwelsp/") + R.What;
        std::string Path;
        {
            // The inner scope destroys this journal before its file is appended to and reopened.
            Journal J;
            Journal::Held First;
            std::string Error;
            ASSERT_TRUE(J.Open(Dir_, Name, 0x1234, First, Error)) << Error;
            EXPECT_EQ(First.Stream, 0u) << "a new journal holds nothing";
            for (int I = 1; I <= R.Frames; ++I)
                J.Add(static_cast<uint64_t>(I), Frame(I));
            ASSERT_TRUE(J.Flush(Error)) << Error;
            if (R.DoneUpTo > 0)
                J.Done(R.DoneUpTo);
            ASSERT_TRUE(J.Flush(Error)) << Error;
            Path = J.Path();
        }
        if (R.TornTail > 0) {
            const int Fd = ::open(Path.c_str(), O_WRONLY | O_APPEND);
            ASSERT_GE(Fd, 0);
            const std::string Torn(R.TornTail, '\x07');
            ASSERT_EQ(::write(Fd, Torn.data(), Torn.size()), static_cast<ssize_t>(Torn.size()));
            ::close(Fd);
        }
        Journal Again;
        Journal::Held Back;
        std::string Error;
        // The id passed here differs from the first on purpose, so the check below shows that the
        // stored one wins.
        ASSERT_TRUE(Again.Open(Dir_, Name, 0x9999, Back, Error)) << Error;
        EXPECT_EQ(Back.Stream, 0x1234u) << "the stream goes on under its id";
        EXPECT_EQ(Back.Base, R.Base);
        ASSERT_EQ(Back.Frames.size(), R.Held);
        for (std::size_t I = 0; I < Back.Frames.size(); ++I)
            EXPECT_EQ(Back.Frames[I], Frame(static_cast<int>(R.Base + I)));
        // After a torn tail, new records follow the whole ones.
        Again.Add(R.Base + R.Held, Frame(99));
        ASSERT_TRUE(Again.Flush(Error)) << Error;
        // Opened while Again is still alive, so the added frame must already be in the file after
        // Flush, without help from a destructor.
        Journal Third;
        Journal::Held Later;
        ASSERT_TRUE(Third.Open(Dir_, Name, 0x9999, Later, Error)) << Error;
        EXPECT_EQ(Later.Frames.size(), R.Held + 1);
        struct stat St;
        ASSERT_EQ(::stat(Path.c_str(), &St), 0);
        EXPECT_EQ(St.st_mode & 0777, 0600u);
    }
}

TEST_F(RelayJournal, IsRewrittenWithTheHeldFramesWhenLarge) {
    Journal J;
    Journal::Held First;
    std::string Error;
    ASSERT_TRUE(J.Open(Dir_, "/run/big", 7, First, Error)) << Error;
    const std::size_t Payload = 16384;
    // The division rounds down, so adding 2 puts the total past kCompactBytes at 16428 bytes a
    // frame.
    const int Count = static_cast<int>(Journal::kCompactBytes / (32 + Payload + 12)) + 2;
    std::vector<std::string> Frames;
    for (int I = 1; I <= Count; ++I) {
        Frames.push_back(Frame(I, Payload));
        J.Add(static_cast<uint64_t>(I), Frames.back());
    }
    ASSERT_TRUE(J.Flush(Error)) << Error;
    // All but the last three acknowledged; those are what is held.
    const uint64_t Base = static_cast<uint64_t>(Count) - 2;
    J.Done(Base);
    // These pointers refer into Frames, which must not grow from here on, as a reallocation would
    // leave them dangling.
    std::vector<const std::string *> Held;
    for (uint64_t S = Base; S <= static_cast<uint64_t>(Count); ++S)
        Held.push_back(&Frames[S - 1]);
    ASSERT_TRUE(J.CompactIfLarge(Base, Held, Error)) << Error;
    struct stat St;
    ASSERT_EQ(::stat(J.Path().c_str(), &St), 0);
    // Three frames at 16428 bytes come to 49284; the bound of 65812 leaves room for overhead but
    // not for a fourth frame and much more.
    EXPECT_LT(static_cast<std::size_t>(St.st_size), 4 * (32 + Payload + 12) + 100);
    Journal Again;
    Journal::Held Back;
    ASSERT_TRUE(Again.Open(Dir_, "/run/big", 8, Back, Error)) << Error;
    EXPECT_EQ(Back.Stream, 7u);
    EXPECT_EQ(Back.Base, Base);
    ASSERT_EQ(Back.Frames.size(), 3u);
    EXPECT_EQ(Back.Frames[2], Frames.back());
}

} // namespace
} // namespace kwelsp_relay
