// test_fifo.cpp - the FIFO module through its users: Transport::publish
// (exclusive, a stale FIFO replaced, no link, no foreign or non-FIFO file
// adopted, exact mode, no directory others may swap names in, stale
// temporaries swept, the name removed only by its publisher and only while
// it is the same FIFO), Transport(name) and Peer (whose FIFO it opens), over
// real FIFOs in a temp dir and second processes made with fork, some of them
// running as throwaway users.
#include "kwelsp.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kwelsp_other_users.h"
#include "kwelsp_test_util.h"

namespace {

using namespace std::chrono_literals;
using kwelsp_test::StartChild;
using kwelsp_test::TempDir;
using kwelsp_test::WaitChild;
using Clock = std::chrono::steady_clock;

// A generous bound on "returned promptly" on a loaded machine: it only shows
// that a wait ended, it is no speed figure.
constexpr auto kPromptly = 5s;

struct Identity {
    dev_t Dev = 0;
    ino_t Ino = 0;
    mode_t Mode = 0;
    uid_t Uid = 0;
    off_t Size = 0;
    bool operator==(const Identity &O) const {
        return Dev == O.Dev && Ino == O.Ino && Mode == O.Mode && Uid == O.Uid && Size == O.Size;
    }
};

// What lstat says of Path (not following a link); all zero when nothing is
// there.
Identity IdentityOf(const std::string &Path) {
    struct stat St;
    Identity I;
    if (::lstat(Path.c_str(), &St) == 0) {
        I.Dev = St.st_dev;
        I.Ino = St.st_ino;
        I.Mode = St.st_mode;
        I.Uid = St.st_uid;
        I.Size = St.st_size;
    }
    return I;
}

// The names in a directory, "." and ".." left out.
std::vector<std::string> Entries(const std::string &Path) {
    std::vector<std::string> Names;
    if (DIR *D = ::opendir(Path.c_str())) {
        while (const dirent *E = ::readdir(D)) {
            if (std::strcmp(E->d_name, ".") != 0 && std::strcmp(E->d_name, "..") != 0)
                Names.push_back(E->d_name);
        }
        ::closedir(D);
    }
    return Names;
}

void WriteFile(const std::string &Path, const std::string &Text) {
    std::FILE *F = std::fopen(Path.c_str(), "wb");
    ASSERT_NE(F, nullptr) << Path;
    std::fwrite(Text.data(), 1, Text.size(), F);
    std::fclose(F);
}

kwelsp::Header HeaderFor(int32_t Seq) {
    kwelsp::Header H{};
    H.SrcHandle = 7;
    H.LocalSequenceNumber = Seq;
    H.opCode = 0x1000u + static_cast<uint32_t>(Seq);
    return H;
}

std::string PayloadFor(int32_t Seq) {
    return "frame " + std::to_string(Seq);
}

// Receives one message and checks it is frame Seq as sent by SendFrame.
void ExpectFrame(kwelsp::Transport &T, int32_t Seq) {
    SCOPED_TRACE("frame " + std::to_string(Seq));
    std::error_code Ec;
    const std::optional<kwelsp::Message> M = T.receive_for(kPromptly, Ec);
    ASSERT_FALSE(Ec) << Ec.message();
    ASSERT_TRUE(M.has_value()) << "nothing came";
    EXPECT_EQ(M->header.LocalSequenceNumber, Seq);
    EXPECT_EQ(M->header.opCode, 0x1000u + static_cast<uint32_t>(Seq));
    EXPECT_EQ(M->payload, PayloadFor(Seq));
}

void SendFrame(kwelsp::Peer &P, int32_t Seq) {
    const std::string Payload = PayloadFor(Seq);
    P.send_for(HeaderFor(Seq), kwelsp::bytes_view(Payload.data(), Payload.size()), kPromptly);
}

// Frames 0..Count-1 from a Peer of its own in a child; the child's exit
// status says whether all went.
pid_t SendFromChild(const std::string &Name, int Count) {
    return StartChild([Name, Count] {
        try {
            kwelsp::Peer P(Name);
            for (int32_t Seq = 0; Seq < Count; ++Seq)
                SendFrame(P, Seq);
            return 0;
        } catch (const std::exception &E) {
            std::fprintf(stderr, "child: %s\n", E.what());
            return 1;
        }
    });
}

// Nothing more on T for a short while.
void ExpectNothingMore(kwelsp::Transport &T) {
    std::error_code Ec;
    const std::optional<kwelsp::Message> M = T.receive_for(100ms, Ec);
    EXPECT_FALSE(Ec) << Ec.message();
    EXPECT_FALSE(M.has_value()) << "an unexpected frame, " << M->payload.size() << " payload bytes";
}

class FifoTest : public ::testing::Test {
protected:
    TempDir Dir;
};

// ---------------------------------------------------------------------------
// Publishing

TEST_F(FifoTest, PublishIsExclusiveAndTheFirstKeepsEverything) {
    const std::string Name = Dir.path("svc");
    kwelsp::Transport First = kwelsp::Transport::publish(Name);
    const Identity Made = IdentityOf(Name);

    // A second publish, here and from another process, is refused and
    // leaves the first one's FIFO where it is.
    std::error_code Ec;
    kwelsp::Transport Second = kwelsp::Transport::publish(Name, Ec);
    EXPECT_EQ(Ec, kwelsp::errc::name_in_use) << Ec.message();
    EXPECT_FALSE(Second.is_open());
    try {
        (void)kwelsp::Transport::publish(Name, 0660);
        ADD_FAILURE() << "no exception";
    } catch (const kwelsp::Error &E) {
        EXPECT_EQ(E.code(), kwelsp::errc::name_in_use);
        EXPECT_NE(std::string(E.what()).find(Name), std::string::npos) << E.what();
    }
    const pid_t Rival = StartChild([&Name] {
        std::error_code ChildEc;
        kwelsp::Transport Mine = kwelsp::Transport::publish(Name, ChildEc);
        return ChildEc == kwelsp::errc::name_in_use && !Mine.is_open() ? 0 : 1;
    });
    ASSERT_EQ(WaitChild(Rival), 0) << "the rival's publish was not refused";
    EXPECT_TRUE(IdentityOf(Name) == Made);
    EXPECT_TRUE(First.owns_name());

    // The first still gets every frame, in order: nobody else reads them.
    const pid_t Sender = SendFromChild(Name, 50);
    for (int32_t Seq = 0; Seq < 50; ++Seq)
        ExpectFrame(First, Seq);
    EXPECT_EQ(WaitChild(Sender), 0);
    ExpectNothingMore(First);
}

TEST_F(FifoTest, AStaleFifoIsReplacedAndItsBytesAreGone) {
    const std::string Name = Dir.fifo("svc");
    const Identity Old = IdentityOf(Name);
    // A killed service leaves a FIFO with half a frame in it, kept alive by a
    // client that still holds its write end; nobody reads it.
    const int OldReader = ::open(Name.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(OldReader, 0);
    const int OldWriter = ::open(Name.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(OldWriter, 0);
    kwelsp::Header Cut = HeaderFor(99);
    Cut.DataLength = 1000;
    ASSERT_EQ(::write(OldWriter, &Cut, sizeof Cut), static_cast<ssize_t>(sizeof Cut));
    ASSERT_EQ(::write(OldWriter, "half a payload", 14), 14);
    ::close(OldReader);

    kwelsp::Transport T = kwelsp::Transport::publish(Name);
    const Identity Fresh = IdentityOf(Name);
    EXPECT_TRUE(S_ISFIFO(Fresh.Mode));
    EXPECT_NE(Fresh.Ino, Old.Ino) << "the stale FIFO was adopted";
    EXPECT_EQ(Fresh.Mode & 07777, 0600u);
    EXPECT_TRUE(T.owns_name());
    int Queued = -1;
    ASSERT_EQ(::ioctl(T.native_handle(), FIONREAD, &Queued), 0);
    EXPECT_EQ(Queued, 0);
    ExpectNothingMore(T);

    // A new client's frames arrive whole, not behind the old bytes.
    const pid_t Sender = SendFromChild(Name, 3);
    for (int32_t Seq = 0; Seq < 3; ++Seq)
        ExpectFrame(T, Seq);
    EXPECT_EQ(WaitChild(Sender), 0);
    // The old client writes into the old FIFO, which nobody reads.
    kwelsp::detail::block_sigpipe_in_this_thread();
    EXPECT_EQ(::write(OldWriter, "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    kwelsp::detail::consume_pending_sigpipe();
    ::close(OldWriter);
    ExpectNothingMore(T);
}

TEST_F(FifoTest, AnotherUsersFifoIsRefusedAndItsFramesReachNobody) {
    const std::string Name = Dir.fifo("svc");
    ASSERT_EQ(::chmod(Name.c_str(), 0666), 0);
    constexpr uid_t kOther = 65534;
    if (::geteuid() == kOther || ::chown(Name.c_str(), kOther, static_cast<gid_t>(-1)) != 0)
        GTEST_SKIP() << "cannot give a file to another user here (not root)";
    const Identity Theirs = IdentityOf(Name);
    ASSERT_EQ(Theirs.Uid, kOther);

    // The other user keeps the FIFO open and has a forged frame waiting in
    // it for whoever reads it next.
    const int Forger = ::open(Name.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(Forger, 0);
    kwelsp::Header Forged = HeaderFor(666);
    const std::string Lie = "forged";
    Forged.DataLength = static_cast<int32_t>(Lie.size());
    ASSERT_EQ(::write(Forger, &Forged, sizeof Forged), static_cast<ssize_t>(sizeof Forged));
    ASSERT_EQ(::write(Forger, Lie.data(), Lie.size()), static_cast<ssize_t>(Lie.size()));

    for (const mode_t Mode : {mode_t{0600}, mode_t{0666}}) {
        std::error_code Ec;
        kwelsp::Transport T = kwelsp::Transport::publish(Name, Mode, Ec);
        EXPECT_EQ(Ec, kwelsp::errc::foreign_owner) << Ec.message();
        EXPECT_FALSE(T.is_open());
        EXPECT_THROW((void)kwelsp::Transport::publish(Name, Mode), kwelsp::Error);
    }
    EXPECT_TRUE(IdentityOf(Name) == Theirs) << "the other user's FIFO was changed";
    // Nobody took the forged frame: every byte of it is still in the pipe.
    int Queued = -1;
    ASSERT_EQ(::ioctl(Forger, FIONREAD, &Queued), 0);
    EXPECT_EQ(Queued, static_cast<int>(sizeof Forged + Lie.size()));
    ::close(Forger);
}

// A symbolic link at the name is never followed: neither publish nor the
// openers go through it, and its target stays as it was.
TEST_F(FifoTest, ASymlinkIsRefusedAndItsTargetLeftAlone) {
    const std::string TargetFifo = Dir.fifo("target-fifo");
    const std::string TargetFile = Dir.path("target-file");
    WriteFile(TargetFile, "keep me");
    // A service reads the target FIFO, so a Peer that followed the link
    // would get through.
    kwelsp::Transport Reading(TargetFifo);

    const struct {
        const char *What;
        std::string Target;
    } Rows[] = {
        {"a link to a FIFO", TargetFifo},
        {"a link to an ordinary file", TargetFile},
        {"a dangling link", Dir.path("nothing-here")},
    };
    for (const auto &Row : Rows) {
        SCOPED_TRACE(Row.What);
        const std::string Link = Dir.path("link");
        ::unlink(Link.c_str());
        ASSERT_EQ(::symlink(Row.Target.c_str(), Link.c_str()), 0);
        const Identity LinkBefore = IdentityOf(Link);
        const Identity TargetBefore = IdentityOf(Row.Target);

        std::error_code Ec;
        kwelsp::Transport Published = kwelsp::Transport::publish(Link, Ec);
        EXPECT_EQ(Ec, kwelsp::errc::is_symlink) << Ec.message();
        EXPECT_FALSE(Published.is_open());
        kwelsp::Transport Opened(Link, Ec);
        EXPECT_EQ(Ec, kwelsp::errc::is_symlink) << Ec.message();
        EXPECT_FALSE(Opened.is_open());
        kwelsp::Peer P(Link, Ec);
        EXPECT_EQ(Ec, kwelsp::errc::is_symlink) << Ec.message();
        EXPECT_FALSE(P.is_open());
        kwelsp::Peer Waited = kwelsp::Peer::open_for(Link, 10s, Ec);
        EXPECT_EQ(Ec, kwelsp::errc::is_symlink) << "a link is no reason to wait";
        EXPECT_FALSE(Waited.is_open());
        EXPECT_THROW(kwelsp::Peer Thrown(Link), kwelsp::Error);

        EXPECT_TRUE(IdentityOf(Link) == LinkBefore) << "the link was replaced";
        EXPECT_TRUE(IdentityOf(Row.Target) == TargetBefore) << "the target was changed";
        char Points[4096] = {};
        ASSERT_GT(::readlink(Link.c_str(), Points, sizeof Points - 1), 0);
        EXPECT_EQ(std::string(Points), Row.Target);
    }
    EXPECT_EQ(kwelsp_test::ReadFile(TargetFile), "keep me");
    ExpectNothingMore(Reading);
}

TEST_F(FifoTest, AnythingButAFifoIsRefusedAndLeftAsItWas) {
    const std::string File = Dir.path("file");
    WriteFile(File, "contents");
    const std::string Empty = Dir.path("empty");
    WriteFile(Empty, "");
    const std::string Directory = Dir.path("dir");
    ASSERT_EQ(::mkdir(Directory.c_str(), 0700), 0);
    WriteFile(Directory + "/inside", "x");

    for (const std::string &Name : {File, Empty, Directory}) {
        SCOPED_TRACE(Name);
        const Identity Before = IdentityOf(Name);
        std::error_code Ec;
        kwelsp::Transport T = kwelsp::Transport::publish(Name, Ec);
        EXPECT_EQ(Ec, kwelsp::errc::not_a_fifo) << Ec.message();
        EXPECT_FALSE(T.is_open());
        kwelsp::Transport Opened(Name, Ec);
        EXPECT_EQ(Ec, kwelsp::errc::not_a_fifo) << Ec.message();
        kwelsp::Peer P(Name, Ec);
        EXPECT_EQ(Ec, kwelsp::errc::not_a_fifo) << Ec.message();
        EXPECT_TRUE(IdentityOf(Name) == Before);
    }
    EXPECT_EQ(kwelsp_test::ReadFile(File), "contents");
    EXPECT_EQ(kwelsp_test::ReadFile(Directory + "/inside"), "x");
}

// The FIFO gets exactly the mode asked for, whatever the umask takes away,
// and a mode the publisher could not use is refused before anything is made.
TEST_F(FifoTest, PublishGivesExactlyTheModeAskedFor) {
    const mode_t Saved = ::umask(0);
    const struct {
        mode_t Umask;
        mode_t Mode;
    } Rows[] = {
        {077, 0600}, {077, 0660}, {022, 0600}, {022, 0660}, {022, 0666}, {0, 0620},
    };
    for (const auto &Row : Rows) {
        SCOPED_TRACE("umask " + std::to_string(Row.Umask) + " mode " + std::to_string(Row.Mode));
        ::umask(Row.Umask);
        const std::string Name = Dir.path("svc");
        {
            kwelsp::Transport T = kwelsp::Transport::publish(Name, Row.Mode);
            const Identity Made = IdentityOf(Name);
            EXPECT_TRUE(S_ISFIFO(Made.Mode));
            EXPECT_EQ(Made.Mode & 07777, Row.Mode);
        }
        EXPECT_FALSE(kwelsp_test::Exists(Name));
    }
    ::umask(077);
    {
        kwelsp::Transport T = kwelsp::Transport::publish(Dir.path("default"));
        EXPECT_EQ(IdentityOf(Dir.path("default")).Mode & 07777, 0600u);
    }
    for (const mode_t Unusable : {mode_t{0400}, mode_t{0200}, mode_t{0066}}) {
        std::error_code Ec;
        kwelsp::Transport T = kwelsp::Transport::publish(Dir.path("unusable"), Unusable, Ec);
        EXPECT_EQ(Ec, kwelsp::library_error(NP_ERROR_MODE_NOT_READ_WRITE)) << "mode " << Unusable;
        EXPECT_FALSE(kwelsp_test::Exists(Dir.path("unusable")));
    }
    ::umask(Saved);
    // No temporary name is left beside the published ones.
    EXPECT_EQ(Entries(Dir.path()), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Removing the name

// A Transport held in a static object, whose destructor exit() runs.
std::unique_ptr<kwelsp::Transport> &HeldUntilExit() {
    static std::unique_ptr<kwelsp::Transport> Held;
    return Held;
}

// A forked child that ends its copy of the parent's Transport, however it
// ends it, leaves the parent's name; the parent keeps receiving on it.
TEST_F(FifoTest, AForkedChildNeverRemovesItsParentsName) {
    const std::string Name = Dir.path("svc");
    HeldUntilExit() = std::make_unique<kwelsp::Transport>(kwelsp::Transport::publish(Name));
    kwelsp::Transport &T = *HeldUntilExit();
    const Identity Made = IdentityOf(Name);

    const struct {
        const char *How;
        int (*End)(kwelsp::Transport &);
    } Rows[] = {
        {"close()",
         [](kwelsp::Transport &Copy) {
             Copy.close();
             return Copy.is_open() ? 1 : 0;
         }},
        {"moved out and destroyed",
         [](kwelsp::Transport &Copy) {
             { kwelsp::Transport Mine = std::move(Copy); }
             return 0;
         }},
        {"assigned over",
         [](kwelsp::Transport &Copy) {
             Copy = kwelsp::Transport();
             return 0;
         }},
        {"exit(), which destroys the static holder", [](kwelsp::Transport &) -> int { std::exit(0); }},
    };
    int32_t Seq = 0;
    for (const auto &Row : Rows) {
        SCOPED_TRACE(Row.How);
        const pid_t Child = StartChild([&] { return Row.End(T); });
        ASSERT_EQ(WaitChild(Child), 0);
        EXPECT_TRUE(IdentityOf(Name) == Made) << "the child removed or changed the name";
        EXPECT_TRUE(T.owns_name());
        EXPECT_EQ(ValidateHandle(T.native_handle()), 0);
        const pid_t Sender = StartChild([&Name, Seq] {
            kwelsp::Peer P(Name);
            SendFrame(P, Seq);
            return 0;
        });
        ExpectFrame(T, Seq);
        EXPECT_EQ(WaitChild(Sender), 0);
        ++Seq;
    }
    HeldUntilExit().reset();
    EXPECT_FALSE(kwelsp_test::Exists(Name)) << "the publisher's close left the name";
}

// Closing removes the name only while it is still the FIFO published; what
// was put there since stays.
TEST_F(FifoTest, OnlyTheSameFifoIsRemoved) {
    const struct {
        const char *What;
        void (*Replace)(const TempDir &, const std::string &);
    } Rows[] = {
        {"another FIFO renamed over it",
         [](const TempDir &D, const std::string &Name) {
             const std::string Other = D.fifo("other");
             ASSERT_EQ(::rename(Other.c_str(), Name.c_str()), 0);
         }},
        {"removed and made again",
         [](const TempDir &, const std::string &Name) {
             ASSERT_EQ(::unlink(Name.c_str()), 0);
             ASSERT_EQ(::mkfifo(Name.c_str(), 0600), 0);
         }},
        {"an ordinary file",
         [](const TempDir &, const std::string &Name) {
             ASSERT_EQ(::unlink(Name.c_str()), 0);
             WriteFile(Name, "new");
         }},
    };
    for (const auto &Row : Rows) {
        SCOPED_TRACE(Row.What);
        const std::string Name = Dir.path("svc");
        kwelsp::Transport T = kwelsp::Transport::publish(Name);
        Row.Replace(Dir, Name);
        const Identity Replacement = IdentityOf(Name);
        EXPECT_FALSE(T.owns_name());
        T.close();
        EXPECT_TRUE(IdentityOf(Name) == Replacement) << "the replacement was removed";
        ASSERT_EQ(::unlink(Name.c_str()), 0);
    }
    EXPECT_EQ(NumberOfLibraryUsers, 0);

    // Published again by a second Transport of this process after the name
    // was taken away: the first one's close leaves the second one's name.
    const std::string Name = Dir.path("again");
    kwelsp::Transport First = kwelsp::Transport::publish(Name);
    ASSERT_EQ(::unlink(Name.c_str()), 0);
    kwelsp::Transport Second = kwelsp::Transport::publish(Name);
    const Identity SecondsFifo = IdentityOf(Name);
    First.close();
    EXPECT_TRUE(IdentityOf(Name) == SecondsFifo);
    EXPECT_TRUE(Second.owns_name());
    Second.close();
    EXPECT_FALSE(kwelsp_test::Exists(Name));
}

// A Transport opened on a FIFO that exists reads it and leaves it, however
// it ends, even when that FIFO is another Transport's published name.
TEST_F(FifoTest, OpeningAnExistingFifoNeverRemovesIt) {
    const std::string Theirs = Dir.fifo("theirs");
    const Identity Before = IdentityOf(Theirs);
    {
        kwelsp::Transport T(Theirs);
        ASSERT_TRUE(T.is_open());
        EXPECT_FALSE(T.owns_name());
        kwelsp::Transport Moved = std::move(T);
        const pid_t Sender = SendFromChild(Theirs, 2);
        ExpectFrame(Moved, 0);
        ExpectFrame(Moved, 1);
        EXPECT_EQ(WaitChild(Sender), 0);
    }
    EXPECT_TRUE(IdentityOf(Theirs) == Before);
    {
        kwelsp::Transport T(Theirs);
        T = kwelsp::Transport(); // closed by assignment
    }
    EXPECT_TRUE(IdentityOf(Theirs) == Before);

    const std::string Published = Dir.path("published");
    kwelsp::Transport Owner = kwelsp::Transport::publish(Published);
    { kwelsp::Transport Visitor(Published); }
    EXPECT_TRUE(Owner.owns_name());
    EXPECT_TRUE(kwelsp_test::Exists(Published));
}

// ---------------------------------------------------------------------------
// Peer

TEST_F(FifoTest, OpenForWaitsForAServiceThatComesLater) {
    const std::string Name = Dir.path("late");
    const pid_t Service = StartChild([&Name] {
        const timespec Pause{0, 300 * 1000 * 1000};
        ::nanosleep(&Pause, nullptr);
        kwelsp::Transport T = kwelsp::Transport::publish(Name);
        const std::optional<kwelsp::Message> M = T.receive_for(10s);
        return M && M->header.LocalSequenceNumber == 5 && M->payload == PayloadFor(5) ? 0 : 1;
    });
    std::error_code Ec;
    kwelsp::Peer P = kwelsp::Peer::open_for(Name, 10s, Ec);
    ASSERT_FALSE(Ec) << Ec.message();
    ASSERT_TRUE(P.is_open());
    SendFrame(P, 5);
    EXPECT_EQ(WaitChild(Service), 0) << "the service did not get the frame";
}

TEST_F(FifoTest, OpenForEndsAtItsDeadlineWithTheLastReason) {
    const std::string Unread = Dir.fifo("unread");
    const struct {
        const char *What;
        std::string Name;
        std::error_code Expected;
    } Rows[] = {
        {"nothing at the name", Dir.path("missing"), std::error_code(ENOENT, std::system_category())},
        {"a FIFO nobody reads", Unread, kwelsp::errc::no_listener},
    };
    for (const auto &Row : Rows) {
        SCOPED_TRACE(Row.What);
        const auto Start = Clock::now();
        std::error_code Ec;
        kwelsp::Peer P = kwelsp::Peer::open_for(Row.Name, 200ms, Ec);
        const auto Took = Clock::now() - Start;
        EXPECT_EQ(Ec, Row.Expected) << Ec.message();
        EXPECT_FALSE(P.is_open());
        EXPECT_GE(Took, 200ms) << "gave up before its deadline";
        EXPECT_LT(Took, kPromptly);
        try {
            (void)kwelsp::Peer::open_for(Row.Name, 50ms);
            ADD_FAILURE() << "no exception";
        } catch (const kwelsp::Error &E) {
            EXPECT_EQ(E.code(), Row.Expected);
        }
    }
    EXPECT_FALSE(kwelsp_test::Exists(Dir.path("missing"))) << "a Peer made the name";
}

TEST_F(FifoTest, ReaderGoneOnceTheLastReaderCloses) {
    // The reader is another process that publishes, then goes away.
    const std::string Name = Dir.path("svc");
    int Go[2];
    ASSERT_EQ(::pipe(Go), 0);
    const pid_t Service = StartChild([&] {
        ::close(Go[1]);
        kwelsp::Transport T = kwelsp::Transport::publish(Name);
        char Byte;
        return ::read(Go[0], &Byte, 1) == 1 ? 0 : 1;
    });
    ::close(Go[0]);
    kwelsp::Peer P = kwelsp::Peer::open_for(Name, 10s);
    EXPECT_FALSE(P.reader_gone());
    ASSERT_EQ(::write(Go[1], "x", 1), 1);
    ::close(Go[1]);
    EXPECT_EQ(WaitChild(Service), 0);
    EXPECT_TRUE(P.reader_gone());
    EXPECT_FALSE(kwelsp_test::Exists(Name)) << "the service's exit left its name";

    std::error_code Ec;
    const std::string Payload = PayloadFor(1);
    P.send(HeaderFor(1), kwelsp::bytes_view(Payload.data(), Payload.size()), Ec);
    EXPECT_EQ(Ec, kwelsp::errc::reader_gone) << Ec.message();

    // And in this process: a Transport closed under a live Peer.
    kwelsp::Transport T = kwelsp::Transport::publish(Dir.path("here"));
    kwelsp::Peer Q(Dir.path("here"));
    EXPECT_FALSE(Q.reader_gone());
    T.close();
    EXPECT_TRUE(Q.reader_gone());
    kwelsp::Peer Empty;
    EXPECT_FALSE(Empty.reader_gone()) << "an empty Peer has no reader to lose";
}

// ---------------------------------------------------------------------------
// Between users

// A directory that group or others may write lets them rename a live FIFO
// aside and put their own at its name, unless it is sticky: publish refuses
// it, whoever asks.
TEST_F(FifoTest, PublishRefusesADirectoryOthersMaySwapNamesIn) {
    // The cases, shared with the Python tests.
    const std::string Cases =
        std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) + "/cases/publish_directories.txt";
    std::ifstream In(Cases);
    ASSERT_TRUE(In) << Cases;
    struct Case {
        mode_t Mode;
        bool Refused;
    };
    std::vector<Case> Rows;
    for (std::string Line; std::getline(In, Line);) {
        if (Line.empty() || Line[0] == '#')
            continue;
        std::istringstream Fields(Line);
        std::string Mode, Outcome;
        ASSERT_TRUE(Fields >> Mode >> Outcome) << Line;
        ASSERT_TRUE(Outcome == "refused" || Outcome == "published") << Line;
        Rows.push_back({static_cast<mode_t>(std::stoul(Mode, nullptr, 8)), Outcome == "refused"});
    }
    ASSERT_FALSE(Rows.empty()) << "no cases in " << Cases;
    for (const auto &Row : Rows) {
        char Leaf[32];
        std::snprintf(Leaf, sizeof Leaf, "dir-%04o", static_cast<unsigned>(Row.Mode));
        SCOPED_TRACE(Leaf);
        const std::string Sub = Dir.path(Leaf);
        ASSERT_EQ(::mkdir(Sub.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(Sub.c_str(), Row.Mode), 0);
        const std::string Name = Sub + "/svc";
        std::error_code Ec;
        kwelsp::Transport T = kwelsp::Transport::publish(Name, Ec);
        if (Row.Refused) {
            EXPECT_EQ(Ec, kwelsp::errc::unsafe_directory) << Ec.message();
            EXPECT_FALSE(T.is_open());
            EXPECT_TRUE(Entries(Sub).empty()) << "publish left something in the directory";
            try {
                (void)kwelsp::Transport::publish(Name);
                ADD_FAILURE() << "no exception";
            } catch (const kwelsp::Error &E) {
                EXPECT_EQ(E.code(), kwelsp::errc::unsafe_directory);
                EXPECT_NE(std::string(E.what()).find(Name), std::string::npos) << E.what();
                EXPECT_NE(std::string(E.what()).find("not sticky"), std::string::npos) << E.what();
            }
        } else {
            EXPECT_FALSE(Ec) << Ec.message();
            EXPECT_TRUE(T.owns_name());
        }
    }
    // A name without a directory part is judged by the working directory.
    char Cwd[4096];
    ASSERT_NE(::getcwd(Cwd, sizeof Cwd), nullptr);
    const std::string Open = Dir.path("dir-0770");
    ASSERT_EQ(::chdir(Open.c_str()), 0);
    std::error_code Ec;
    kwelsp::Transport T = kwelsp::Transport::publish("svc", Ec);
    EXPECT_EQ(Ec, kwelsp::errc::unsafe_directory) << Ec.message();
    ASSERT_EQ(::chdir(Cwd), 0);
}

// The attack itself: a service user and an attacker in one group, the
// service's directory writable by the group. Without the sticky bit the
// service is refused its name (so the attacker never gets to swap it); with
// it, the service publishes and the attacker can neither rename its FIFO
// aside nor put one at its name.
TEST_F(FifoTest, AGroupMemberCannotHijackAServicesName) {
    kwelsp_test::OtherUsers Users(2);
    if (!Users.Available())
        GTEST_SKIP() << Users.WhyNot();
    const kwelsp_test::TestUser &Service = Users[0];
    const kwelsp_test::TestUser &Attacker = Users[1];
    ASSERT_EQ(::chmod(Dir.path().c_str(), 0711), 0);
    for (const mode_t Mode : {mode_t{0770}, mode_t{01770}}) {
        SCOPED_TRACE(Mode == 0770 ? "mode 0770" : "mode 1770");
        const std::string Shared = Dir.path(Mode == 0770 ? "run-0770" : "run-1770");
        ASSERT_EQ(::mkdir(Shared.c_str(), 0700), 0);
        ASSERT_EQ(::chown(Shared.c_str(), 0, Users.SharedGroup()), 0);
        ASSERT_EQ(::chmod(Shared.c_str(), Mode), 0);
        const std::string Name = Shared + "/svc";
        int Said[2], Go[2];
        ASSERT_EQ(::pipe(Said), 0);
        ASSERT_EQ(::pipe(Go), 0);
        // The service: publishes, says how that went ('P' published, 'U'
        // refused as unsafe, 'E' anything else), and when told to, whether
        // its name is still its FIFO (exit 0).
        const pid_t Svc = kwelsp_test::StartChildAs(Service, [&] {
            ::close(Said[0]);
            ::close(Go[1]);
            std::error_code Ec;
            kwelsp::Transport T = kwelsp::Transport::publish(Name, 0660, Ec);
            const char Status = !Ec ? 'P' : Ec == kwelsp::errc::unsafe_directory ? 'U' : 'E';
            if (::write(Said[1], &Status, 1) != 1 || Status != 'P')
                return 2;
            char Byte;
            if (::read(Go[0], &Byte, 1) != 1)
                return 3;
            return T.owns_name() ? 0 : 1;
        });
        ::close(Said[1]);
        ::close(Go[0]);
        char Status = 0;
        ASSERT_EQ(::read(Said[0], &Status, 1), 1);
        ::close(Said[0]);
        if (Mode == 0770) {
            EXPECT_EQ(Status, 'U') << "published in a directory the group may swap names in";
            ::close(Go[1]);
            EXPECT_EQ(WaitChild(Svc), 2);
            EXPECT_FALSE(kwelsp_test::Exists(Name));
            continue;
        }
        ASSERT_EQ(Status, 'P');
        // The attacker: renames the service's FIFO aside and puts its own at
        // the name (exit 0 when every step was refused).
        const pid_t Mallory = kwelsp_test::StartChildAs(Attacker, [&] {
            const std::string Aside = Shared + "/aside";
            const bool Renamed = ::rename(Name.c_str(), Aside.c_str()) == 0;
            const bool Unlinked = !Renamed && ::unlink(Name.c_str()) == 0;
            const bool Planted = ::mkfifo(Name.c_str(), 0666) == 0;
            return Renamed || Unlinked || Planted ? 1 : 0;
        });
        EXPECT_EQ(WaitChild(Mallory), 0) << "the attacker swapped the name";
        ASSERT_EQ(::write(Go[1], "x", 1), 1);
        ::close(Go[1]);
        EXPECT_EQ(WaitChild(Svc), 0) << "the service lost its name";
    }
}

// Opening a name to send to it: a FIFO another user planted in a shared
// directory would read what the caller sends, so it is refused unless its
// owner is the caller, root, the directory's owner, or the owner the caller
// names.
TEST_F(FifoTest, APlantedFifoIsRefusedUnlessItsOwnerIsTrusted) {
    kwelsp_test::OtherUsers Users(3);
    if (!Users.Available())
        GTEST_SKIP() << Users.WhyNot();
    const kwelsp_test::TestUser &Victim = Users[0];
    const kwelsp_test::TestUser &Attacker = Users[1];
    const kwelsp_test::TestUser &ServiceUser = Users[2];
    ASSERT_EQ(::chmod(Dir.path().c_str(), 0711), 0);
    const std::string Shared = Dir.path("tmp"); // as /tmp: root's, 1777
    ASSERT_EQ(::mkdir(Shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(Shared.c_str(), 01777), 0);
    const std::string Own = Dir.path("svc-dir"); // the service user's own
    ASSERT_EQ(::mkdir(Own.c_str(), 0755), 0);
    ASSERT_EQ(::chown(Own.c_str(), ServiceUser.Uid, ServiceUser.Gid), 0);

    // Each FIFO made by its owner, mode 0666, and held open for reading here.
    auto MakeAs = [](const kwelsp_test::TestUser *Owner, const std::string &Path) {
        auto Make = [Path] {
            return ::mkfifo(Path.c_str(), 0666) == 0 && ::chmod(Path.c_str(), 0666) == 0 ? 0 : 1;
        };
        return Owner == nullptr ? Make() : WaitChild(kwelsp_test::StartChildAs(*Owner, Make));
    };
    const struct Row {
        const char *What;
        const kwelsp_test::TestUser *Owner; // null: root
        std::string Path;
        std::optional<uid_t> Expected;
        bool Opens;
    } Rows[] = {
        {"planted by another user in a shared directory", &Attacker, Shared + "/planted", std::nullopt,
         false},
        {"the same, its owner named by the caller", &Attacker, Shared + "/planted", Attacker.Uid, true},
        {"root's, in a shared directory", nullptr, Shared + "/roots", std::nullopt, true},
        {"the caller's own, in a shared directory", &Victim, Shared + "/mine", std::nullopt, true},
        {"the service user's, in its own directory", &ServiceUser, Own + "/svc", std::nullopt, true},
        {"the same, another owner named by the caller", &ServiceUser, Own + "/svc", Attacker.Uid, false},
    };
    std::vector<int> Readers;
    for (const Row &R : Rows) {
        if (!kwelsp_test::Exists(R.Path)) {
            ASSERT_EQ(MakeAs(R.Owner, R.Path), 0) << R.Path;
        }
        Readers.push_back(::open(R.Path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        ASSERT_GE(Readers.back(), 0);
    }
    const std::string Secret = "password=hunter2";
    const pid_t Alice = kwelsp_test::StartChildAs(Victim, [&] {
        int Wrong = 0;
        for (const Row &R : Rows) {
            std::error_code Ec;
            kwelsp::Peer P = R.Expected ? kwelsp::Peer(R.Path, *R.Expected, Ec) : kwelsp::Peer(R.Path, Ec);
            if (R.Opens != !Ec || (!R.Opens && Ec != kwelsp::errc::foreign_owner)) {
                std::fprintf(stderr, "%s: %s\n", R.What, Ec ? Ec.message().c_str() : "opened");
                ++Wrong;
            }
            if (!Ec)
                P.send(HeaderFor(1), kwelsp::bytes_view(Secret.data(), Secret.size()), Ec);
        }
        // The throwing form names the owner.
        try {
            kwelsp::Peer P(Rows[0].Path);
            ++Wrong;
        } catch (const kwelsp::Error &E) {
            const std::string What = E.what();
            if (What.find(Attacker.Name) == std::string::npos ||
                What.find("uid " + std::to_string(Attacker.Uid)) == std::string::npos) {
                std::fprintf(stderr, "the owner is not named: %s\n", E.what());
                ++Wrong;
            }
        }
        return Wrong;
    });
    EXPECT_EQ(WaitChild(Alice), 0);
    // The planted FIFO got one secret: the one sent with its owner named.
    int Queued = -1;
    ASSERT_EQ(::ioctl(Readers[0], FIONREAD, &Queued), 0);
    EXPECT_EQ(Queued, static_cast<int>(kwelsp::header_size + Secret.size()));
    for (const int Fd : Readers)
        ::close(Fd);
}

// A publish killed between making its FIFO under a temporary name and
// linking it leaves .kwelsp-new-PID-RANDOM behind; the next publish in that
// directory removes such temporaries of ours whose maker is gone, and
// nothing else.
TEST_F(FifoTest, StaleTemporariesAreRemovedByTheNextPublish) {
    const pid_t Dead = StartChild([] { return 0; });
    ASSERT_EQ(WaitChild(Dead), 0);
    const std::string Gone = std::to_string(Dead);
    const std::string Me = std::to_string(::getpid());
    const bool CanChown = ::geteuid() == 0;
    const struct {
        std::string Leaf;
        char Kind; // 'f' FIFO, 'r' ordinary file, 'o' another user's FIFO
        bool Stays;
    } Rows[] = {
        {".kwelsp-new-" + Gone + "-0123456789abcdef", 'f', false}, // its maker is gone
        {".kwelsp-new-" + Me + "-0123456789abcdef", 'f', true},    // its maker runs
        {".kwelsp-new-" + Gone + "-fedcba9876543210", 'r', true},  // not a FIFO
        {".kwelsp-new-" + Gone + "-00000000000000aa", 'o', true},  // another user's
        {".kwelsp-new-x" + Gone + "-1", 'f', true},                // not our shape
        {".kwelsp-other-" + Gone + "-1", 'f', true},               // not our prefix
    };
    for (const auto &R : Rows) {
        if (R.Kind == 'o' && !CanChown)
            continue;
        const std::string P = Dir.path(R.Leaf);
        if (R.Kind == 'r') {
            WriteFile(P, "keep");
        } else {
            ASSERT_EQ(::mkfifo(P.c_str(), 0600), 0);
        }
        if (R.Kind == 'o') {
            ASSERT_EQ(::chown(P.c_str(), 65534, 65534), 0);
        }
    }
    kwelsp::Transport T = kwelsp::Transport::publish(Dir.path("svc"));
    for (const auto &R : Rows) {
        if (R.Kind == 'o' && !CanChown)
            continue;
        EXPECT_EQ(kwelsp_test::Exists(Dir.path(R.Leaf)), R.Stays) << R.Leaf;
    }
}

} // namespace
