// test_cases.cpp - the binding's side of the rules mirrored in Python: the
// tables in tests/cases/ (frame length, room, FIFO checks, waits, the request
// convention, outcomes), which python/tests/test_cases.py reads as well, so
// a change to one language that the other does not follow fails a test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "kwelsp.hpp"
#include "kwelsp/request.hpp"
#include "kwelsp_json.h"
#include "kwelsp_test_util.h"

namespace {

using kwelsp_test::Json;
using kwelsp_test::TempDir;

// The user the tables give files to when run as root.
constexpr uid_t kOtherUid = 65534;

// The table is loaded on first use and kept in a static, because the function hands out a
// reference into it.
const Json &Outcomes() {
    static const Json Table = Json::load_case("outcomes.json");
    return Table["conditions"];
}

// The std::errc and errno names the outcomes table uses.
const std::map<std::string, int> &ErrnoNames() {
    // A system error name used in the table has to be listed here, or the test that looks it up
    // stops with that name.
    static const std::map<std::string, int> Names = {
        {"ENXIO", ENXIO},
        {"EINVAL", EINVAL},
        {"ETIMEDOUT", ETIMEDOUT},
        {"EPIPE", EPIPE},
        {"EAGAIN", EAGAIN},
        {"EACCES", EACCES},
        {"ELOOP", ELOOP},
        {"ENOBUFS", ENOBUFS},
        {"ENOENT", ENOENT},
        {"ENOTDIR", ENOTDIR},
        {"ENAMETOOLONG", ENAMETOOLONG},
    };
    return Names;
}
const std::map<std::string, std::errc> &StdErrcNames() {
    static const std::map<std::string, std::errc> Names = {
        {"no_such_file_or_directory", std::errc::no_such_file_or_directory},
        {"not_a_directory", std::errc::not_a_directory},
        {"permission_denied", std::errc::permission_denied},
    };
    return Names;
}

// Whether Ec is what the outcomes table calls Condition in C++.
::testing::AssertionResult Is(const std::error_code &Ec, const std::string &Condition) {
    // An unknown condition is reported by name, so a misspelt outcome in another table doesn't
    // look like a wrong error code.
    if (!Outcomes().has(Condition))
        return ::testing::AssertionFailure() << "no condition \"" << Condition << "\" in outcomes.json";
    const std::string Cxx = Outcomes()[Condition]["cxx"].string();
    bool Same = false;
    // rfind with position 0 asks whether the text starts with the prefix. "std::errc::" does not
    // start with "errc::", so the order of the two branches doesn't matter. Names with neither
    // prefix are result codes of the library.
    if (Cxx.rfind("errc::", 0) == 0) {
        const char *Name = kwelsp::code_name(Ec);
        // Both kinds of code live in one category and differ by sign: the binding's own are
        // positive, the library's negative. Name is tested before it is compared because code_name
        // may return null.
        Same = Ec.category() == kwelsp::category() && Ec.value() > 0 && Name && Cxx.substr(6) == Name;
    } else if (Cxx.rfind("std::errc::", 0) == 0) {
        const auto It = StdErrcNames().find(Cxx.substr(11));
        if (It == StdErrcNames().end())
            return ::testing::AssertionFailure() << "the test knows no " << Cxx;
        // Comparing with a std::errc goes through error conditions, so a code of the system
        // category with the matching errno is accepted too.
        Same = Ec == It->second;
    } else {
        const char *Name = kwelsp::code_name(Ec);
        Same = Ec.category() == kwelsp::category() && Ec.value() < 0 && Name && Cxx == Name;
    }
    if (Same)
        return ::testing::AssertionSuccess();
    const char *Name = kwelsp::code_name(Ec);
    return ::testing::AssertionFailure()
           << "expected " << Condition << " (" << Cxx << "), got " << (Name ? Name : "?") << " ("
           << Ec.category().name() << " " << Ec.value() << ": " << Ec.message() << ")";
}

// A string from a text of the tables: a string, or a list of pieces, each a
// string or [string, count] (the string count times).
std::string Text(const Json &J) {
    // For example, the list ["a", ["b", 3], "c"] gives "abbbc". The counts keep very long texts
    // short in the tables.
    if (J.kind() == Json::Kind::string)
        return J.string();
    std::string Out;
    for (const Json &Piece : J.array()) {
        if (Piece.kind() == Json::Kind::string) {
            Out += Piece.string();
        } else {
            for (long long I = 0; I < Piece.array().at(1).number(); ++I)
                Out += Piece.array().at(0).string();
        }
    }
    return Out;
}

// One line that identifies a row in a failure message, such as "capacity=4096 room=true ". Lists,
// objects and null are shown only as dots.
std::string RowText(const Json &Row) {
    std::string Out;
    for (const auto &[Key, Value] : Row.object()) {
        Out += Key + "=";
        if (Value.kind() == Json::Kind::string)
            Out += Value.string();
        else if (Value.kind() == Json::Kind::number)
            Out += std::to_string(Value.number());
        else if (Value.kind() == Json::Kind::boolean)
            Out += Value.boolean() ? "true" : "false";
        else
            Out += "...";
        Out += " ";
    }
    return Out;
}

// ---------------------------------------------------------------------------
// Outcomes

// Every condition of the binding has one name in both languages: a new errc
// needs a row, which names its Python class.
TEST(Cases, EveryConditionOfTheBindingHasARow) {
    // The check runs both ways: first every code of the binding is looked up among the rows, then
    // every row's name is looked up among the codes. A set holds each name once, so this finds
    // absent rows but not repeated ones.
    std::set<std::string> Named;
    for (const auto &[Condition, Row] : Outcomes().object())
        Named.insert(Row["cxx"].string());
// The list macro applies this to each code, so a code added to the binding is checked without a
// change to this test.
#define KWELSP_TEST_OWN(NAME, TEXT) EXPECT_EQ(Named.count("errc::" #NAME), 1u) << #NAME;
    KWELSP_HPP_OWN_CODES(KWELSP_TEST_OWN)
#undef KWELSP_TEST_OWN
    for (const auto &[Condition, Row] : Outcomes().object()) {
        SCOPED_TRACE(Condition);
        const std::string Cxx = Row["cxx"].string();
        if (Cxx.rfind("errc::", 0) == 0) {
            bool Known = false;
// Expands to one comparison for each code, joined into a single result, because C++ has no way to
// look up an enumerator by its name at run time.
#define KWELSP_TEST_OWN(NAME, TEXT) Known = Known || Cxx == "errc::" #NAME;
            KWELSP_HPP_OWN_CODES(KWELSP_TEST_OWN)
#undef KWELSP_TEST_OWN
            EXPECT_TRUE(Known) << Cxx << " is no kwelsp::errc";
        } else if (Cxx.rfind("std::errc::", 0) == 0) {
            EXPECT_EQ(StdErrcNames().count(Cxx.substr(11)), 1u) << Cxx;
        } else {
            bool Known = false;
#define KWELSP_TEST_ROW(NAME, VALUE, TEXT) Known = Known || Cxx == #NAME;
            KWELSP_RESULT_CODES(KWELSP_TEST_ROW)
#undef KWELSP_TEST_ROW
            EXPECT_TRUE(Known) << Cxx << " is no result code";
        }
        // Where both languages carry a system error number, it is the same.
        if (Row.has("errno") && Cxx.rfind("errc::", 0) == 0) {
            const auto It = ErrnoNames().find(Row["errno"].string());
            ASSERT_NE(It, ErrnoNames().end()) << Row["errno"].string();
            // The expansion below is one if for each code and turns the name from the table into
            // the real value. Should none match, Ec stays zero and the comparison after it fails.
            std::error_code Ec;
#define KWELSP_TEST_OWN(NAME, TEXT)                                                                          \
    if (Cxx == "errc::" #NAME)                                                                               \
        Ec = kwelsp::make_error_code(kwelsp::errc::NAME);
            KWELSP_HPP_OWN_CODES(KWELSP_TEST_OWN)
#undef KWELSP_TEST_OWN
            EXPECT_TRUE(Ec == std::error_condition(It->second, std::generic_category()))
                << Cxx << " maps to " << Ec.default_error_condition().message() << ", not "
                << Row["errno"].string();
        }
    }
}

// ---------------------------------------------------------------------------
// The frame length rule

std::string HeaderWith(int32_t Length) {
    // All fields but the length are zero, and the bytes are those of the struct in memory, which
    // is what a pipe would carry.
    kwelsp::Header H{};
    H.DataLength = Length;
    return std::string(reinterpret_cast<const char *>(&H), sizeof H);
}

// Each length is tested twice: on the bare header through size_of, then through FrameCutter with
// real data in a pipe.
TEST(Cases, FrameLength) {
    const Json Table = Json::load_case("frame_length.json");
    ASSERT_FALSE(Table["cases"].array().empty());
    for (const Json &Row : Table["cases"].array()) {
        SCOPED_TRACE(RowText(Row));
        const int32_t Length = static_cast<int32_t>(Row["DataLength"].number());
        const std::string Header = HeaderWith(Length);
        const auto *Bytes = reinterpret_cast<const unsigned char *>(Header.data());
        // A row with an outcome describes a length that must be refused and has no frame size.
        // size_of reports such a length as 0.
        const bool Broken = Row.has("outcome");
        EXPECT_EQ(kwelsp::frame::size_of(Bytes),
                  Broken ? 0u : static_cast<std::size_t>(Row["frame"].number()));

        // The cutter, over a real pipe holding the header and what it
        // announces.
        int P[2];
        // One thread both writes and reads this pipe. Without O_NONBLOCK, a frame too large for it
        // would hang the test instead of failing the check on write.
        ASSERT_EQ(::pipe2(P, O_NONBLOCK | O_CLOEXEC), 0);
        // The frame size in the table includes the header, so the filler is that size less the
        // header. A refused length announces no usable payload, and only the header is sent.
        const std::string Frame =
            Header +
            std::string(Broken ? 0 : static_cast<std::size_t>(Row["frame"].number()) - Header.size(), 'p');
        ASSERT_EQ(::write(P[1], Frame.data(), Frame.size()), static_cast<ssize_t>(Frame.size()));
        kwelsp::FrameCutter Cutter;
        std::error_code Ec;
        ASSERT_EQ(Cutter.fill(P[0], Ec), static_cast<long>(Frame.size()));
        const auto Cut = Cutter.cut(Ec);
        if (Broken) {
            EXPECT_FALSE(Cut);
            EXPECT_TRUE(Is(Ec, Row["outcome"].string()));
        } else {
            ASSERT_TRUE(Cut) << Ec.message();
            // The cutter hands out the payload apart from the header, so both together must add up
            // to the bytes written.
            EXPECT_EQ(kwelsp::header_size + Cut->payload.size(), Frame.size());
        }
        ::close(P[0]);
        ::close(P[1]);
    }
}

// ---------------------------------------------------------------------------
// The room test

TEST(Cases, RoomInAPipe) {
    const Json Table = Json::load_case("room.json");
    // Linux holds pipe data in page-sized buffers, so how much fits depends on the page size as
    // well as on the byte count.
    if (::sysconf(_SC_PAGESIZE) != Table["page"].number())
        GTEST_SKIP() << "the table is for pages of " << Table["page"].number() << " bytes";
    int Checked = 0;
    for (const Json &Row : Table["cases"].array()) {
        SCOPED_TRACE(RowText(Row));
        const int Capacity = static_cast<int>(Row["capacity"].number());
        const std::size_t Queued = static_cast<std::size_t>(Row["queued"].number());
        const std::size_t Size = static_cast<std::size_t>(Row["size"].number());
        int P[2];
        ASSERT_EQ(::pipe2(P, O_NONBLOCK | O_CLOEXEC), 0);
        // The kernel may refuse a capacity or round it up, so the size is read back. A row counts
        // only if the pipe has exactly the capacity it was written for.
        if (::fcntl(P[1], F_SETPIPE_SZ, Capacity) < 0 || ::fcntl(P[1], F_GETPIPE_SZ) != Capacity) {
            // The user's pipe limits; the other rows still count.
            ::close(P[0]);
            ::close(P[1]);
            continue;
        }
        const std::string Page(4096, 'q');
        // Fills the pipe in blocks of at most 4096 bytes: 5000 queued bytes go in as 4096 and then
        // 904. The split matters, because it decides how many of the pipe's buffers are in use.
        for (std::size_t Left = Queued; Left > 0;) {
            const std::size_t N = Left < Page.size() ? Left : Page.size();
            ASSERT_EQ(::write(P[1], Page.data(), N), static_cast<ssize_t>(N));
            Left -= N;
        }
        EXPECT_EQ(kwelsp::frame::has_room_for(P[1], Size), Row["room"].boolean());
        // A promise of room is put to the kernel. The pipe doesn't block, so if the promise were
        // wrong, write would take less or fail. A row without room is compared with the table
        // only.
        if (Row["room"].boolean()) {
            const std::string Frame(Size, 'f');
            EXPECT_EQ(::write(P[1], Frame.data(), Size), static_cast<ssize_t>(Size))
                << "room was said, the kernel took less";
        }
        ::close(P[0]);
        ::close(P[1]);
        ++Checked;
    }
    // If every row was passed over, the test reports itself as skipped rather than as passed.
    if (Checked == 0)
        GTEST_SKIP() << "no pipe could be given the capacities of the table";
}

// ---------------------------------------------------------------------------
// Waits

TEST(Cases, WaitsInMilliseconds) {
    const Json Table = Json::load_case("waits.json");
    ASSERT_FALSE(Table["cases"].array().empty());
    for (const Json &Row : Table["cases"].array()) {
        SCOPED_TRACE(RowText(Row));
        const int Want = static_cast<int>(Row["ms"].number());
        // No time left to count means no deadline at all, which the binding expresses as the
        // largest time point.
        if (Row["left_ns"].is_null()) {
            EXPECT_EQ(kwelsp::detail::poll_ms(kwelsp::steady_clock::time_point::max()), Want);
            continue;
        }
        const std::chrono::nanoseconds Left(Row["left_ns"].number());
        // This form takes the remaining time itself and reads no clock, so it can be compared
        // exactly for every row.
        EXPECT_EQ(kwelsp::detail::poll_ms_left(Left), Want);
        if (Left <= std::chrono::nanoseconds::zero()) {
            // A deadline that is now or already past stays past however late poll_ms reads the
            // clock, so this result is exact too.
            EXPECT_EQ(kwelsp::detail::poll_ms(kwelsp::steady_clock::now() + Left), Want);
        } else if (Want > 1 && Want < 1000000) {
            // From a deadline, the clock moves on between the two reads:
            // never more than the row's wait, and less only by what passed.
            const int Got = kwelsp::detail::poll_ms(kwelsp::steady_clock::now() + Left);
            EXPECT_LE(Got, Want);
            // Allows for a machine that pauses up to a second between the two clock reads. With a
            // wait of 5 the lower bound is negative and only the upper one has any effect.
            EXPECT_GE(Got, Want - 1000);
        }
    }
    // Subtracting the current time from the smallest time point would overflow, so this deadline
    // needs an answer of 0 without that sum.
    EXPECT_EQ(kwelsp::detail::poll_ms(kwelsp::steady_clock::time_point::min()), 0);
}

// ---------------------------------------------------------------------------
// FIFO checks

// What a row of fifo.json puts at a name, kept until the end of the row.
struct Scene {
    // The destructor closes the readers even when an ASSERT leaves the test early. Copying is
    // deleted because two copies would close the same descriptors, and with a declared copy
    // constructor the default one must be asked for.
    std::string Name;
    std::vector<int> Fds; // readers kept open
    ino_t Ino = 0;        // of a FIFO at the name before
    Scene() = default;
    Scene(const Scene &) = delete;
    Scene &operator=(const Scene &) = delete;
    ~Scene() {
        for (int Fd : Fds)
            ::close(Fd);
    }
};

// An ASSERT only returns from the function it is in, and that function must return void. Callers
// therefore check HasFatalFailure() after this call, or they would go on with a half-built scene.
void Build(const TempDir &T, const Json &Row, const std::string &Sub, Scene &S) {
    const std::string Dir = T.path(Sub);
    const std::string How = Row["dir"].string();
    // For "missing" the directory is left out, so the name points into a path that doesn't exist.
    if (How != "missing") {
        ASSERT_EQ(::mkdir(Dir.c_str(), 0700), 0);
        const mode_t Mode = How == "group_writable"  ? 0770
                            : How == "sticky"        ? 01770
                            : How == "foreign_owned" ? 0755
                                                     : 0700;
        // mkdir applies the umask to its mode, which could remove the group's write bit; chmod
        // sets the bits exactly.
        ASSERT_EQ(::chmod(Dir.c_str(), Mode), 0);
        if (How == "foreign_owned") {
            ASSERT_EQ(::chown(Dir.c_str(), kOtherUid, kOtherUid), 0);
        }
    }
    // Rows about name length give the number of bytes in the last path component; the others use a
    // short name.
    const std::string Leaf = Row.has("leaf_bytes")
                                 ? std::string(static_cast<std::size_t>(Row["leaf_bytes"].number()), 'x')
                                 : "svc";
    S.Name = Dir + "/" + Leaf;
    const std::string At = Row["at"].string();
    // Opening a FIFO for reading with O_NONBLOCK succeeds without a writer. The descriptor is kept
    // in the scene, since a FIFO counts as live only while some reader has it open.
    auto Reader = [&S](const std::string &Path) {
        const int Fd = ::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(Fd, 0) << Path;
        S.Fds.push_back(Fd);
    };
    if (At == "stale_fifo" || At == "live_fifo" || At == "foreign_fifo") {
        ASSERT_EQ(::mkfifo(S.Name.c_str(), 0600), 0);
        if (At == "foreign_fifo") {
            ASSERT_EQ(::chown(S.Name.c_str(), kOtherUid, kOtherUid), 0);
        }
        // The foreign FIFO gets a reader as well, so it differs from a live one only by its owner
        // and can't be refused for lack of a reader.
        if (At != "stale_fifo")
            Reader(S.Name);
        struct stat St;
        ASSERT_EQ(::lstat(S.Name.c_str(), &St), 0);
        S.Ino = St.st_ino;
    } else if (At == "symlink_to_fifo") {
        ASSERT_EQ(::mkfifo((Dir + "/target").c_str(), 0600), 0);
        // The target is live, so the link itself is the only thing that sets this case apart. The
        // link text is relative and is resolved in the link's own directory.
        Reader(Dir + "/target");
        ASSERT_EQ(::symlink("target", S.Name.c_str()), 0);
    } else if (At == "dangling_symlink") {
        ASSERT_EQ(::symlink("nowhere", S.Name.c_str()), 0);
    } else if (At == "file") {
        const int Fd = ::open(S.Name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(Fd, 0);
        ::close(Fd);
    } else if (At == "directory") {
        ASSERT_EQ(::mkdir(S.Name.c_str(), 0700), 0);
    } else {
        // Fails for a word in the table that no branch above handles, instead of treating it as an
        // empty name.
        ASSERT_EQ(At, "nothing") << "the test knows no such thing to put at a name";
    }
}

TEST(Cases, FifoPublishAndOpen) {
    const Json Table = Json::load_case("fifo.json");
    // Gives each row directory names of its own and counts the rows that ran, so that a table with
    // none fails at the end.
    int N = 0;
    for (const Json &Row : Table["cases"].array()) {
        SCOPED_TRACE(RowText(Row));
        if (Row.has("root") && ::geteuid() != 0)
            continue;
        TempDir T;
        {
            // Each operation gets a freshly built scene, because publish changes what is at the
            // name. The scope closes the scene's readers before the next one is built, and T,
            // declared earlier, outlives them all.
            Scene S;
            Build(T, Row, "publish" + std::to_string(N), S);
            if (HasFatalFailure())
                return;
            std::error_code Ec;
            const kwelsp::fifo::made Made = kwelsp::fifo::publish(S.Name, kwelsp::fifo::default_mode, Ec);
            const std::string Want = Row["publish"].string();
            // The table says either how publish succeeds or which condition it ends with, and Is()
            // decides the latter.
            if (Want == "made" || Want == "replaced") {
                ASSERT_TRUE(Made.valid()) << Ec.message();
                struct stat St;
                ASSERT_EQ(::lstat(S.Name.c_str(), &St), 0);
                EXPECT_TRUE(S_ISFIFO(St.st_mode));
                EXPECT_EQ(St.st_ino, Made.ino);
                if (Want == "replaced") {
                    EXPECT_NE(Made.ino, S.Ino) << "the stale FIFO was kept";
                }
                EXPECT_TRUE(kwelsp::fifo::remove(S.Name, Made));
            } else {
                EXPECT_FALSE(Made.valid());
                EXPECT_TRUE(Is(Ec, Want)) << "publish";
            }
        }
        {
            Scene S;
            Build(T, Row, "open" + std::to_string(N), S);
            if (HasFatalFailure())
                return;
            std::error_code Ec;
            const int Fd = kwelsp::fifo::open_writer(S.Name, Ec);
            if (Row["open"].string() == "opened") {
                EXPECT_GE(Fd, 0) << Ec.message();
            } else {
                EXPECT_LT(Fd, 0);
                EXPECT_TRUE(Is(Ec, Row["open"].string())) << "open_writer";
            }
            // EXPECT lets the test go on, so a descriptor opened against the table's word is
            // closed here as well.
            if (Fd >= 0)
                ::close(Fd);
        }
        if (Row.has("look")) {
            Scene S;
            Build(T, Row, "look" + std::to_string(N), S);
            if (HasFatalFailure())
                return;
            std::error_code Ec;
            const kwelsp::fifo::seen At = kwelsp::fifo::look(S.Name, Ec);
            const std::string Want = Row["look"].string();
            // Both words mean that look succeeded; they differ only in the verdict on ownership.
            // Any other word names the error it must give.
            if (Want == "ours" || Want == "not_ours") {
                ASSERT_FALSE(Ec) << Ec.message();
                EXPECT_EQ(At.ours(), Want == "ours");
                struct stat St;
                ASSERT_EQ(::lstat(S.Name.c_str(), &St), 0);
                // An inode number is unique only within one device, so the identity needs both
                // values.
                EXPECT_EQ(At.ino, St.st_ino);
                EXPECT_EQ(At.dev, St.st_dev);
            } else {
                EXPECT_TRUE(Is(Ec, Want)) << "look";
            }
        }
        ++N;
    }
    EXPECT_GT(N, 0);
}

// ---------------------------------------------------------------------------
// The request convention

TEST(Cases, RequestPayloads) {
    const Json Table = Json::load_case("request.json");
    for (const Json &Row : Table["parse"].array()) {
        const std::string Payload = Text(Row["payload"]);
        // Payloads may be very long, so a failure shows the first 60 bytes and the full size.
        SCOPED_TRACE(Payload.substr(0, 60) + " (" + std::to_string(Payload.size()) + " bytes)");
        kwelsp::FrameView F{};
        // F refers to the bytes of Payload, and Out is read after parsing, so Payload must live
        // until the end of the row.
        F.payload = kwelsp::bytes_view(Payload.data(), Payload.size());
        kwelsp::rpc::RequestView Out;
        const bool Parsed = kwelsp::rpc::parse_request(F, Out);
        // A null reply marks a payload that must not be taken for a request; Out is looked at only
        // after a successful parse.
        ASSERT_EQ(Parsed, !Row["reply"].is_null());
        if (Parsed) {
            EXPECT_EQ(std::string(Out.reply_to), Text(Row["reply"]));
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(Out.payload.data()), Out.payload.size()),
                      Text(Row["fields"]));
        }
    }
}

TEST(Cases, RequestNumbers) {
    const Json Table = Json::load_case("request.json");
    ASSERT_FALSE(Table["next_number"].array().empty());
    for (const Json &Row : Table["next_number"].array()) {
        SCOPED_TRACE(RowText(Row));
        const int32_t Number = static_cast<int32_t>(Row["number"].number());
        const int32_t Next = static_cast<int32_t>(Row["next"].number());
        EXPECT_EQ(kwelsp::rpc::next_request_number(Number), Next);
        // Only positive numbers are used to start a sequence. There take() must return the start
        // itself and then its successor, the same one the free function gives.
        if (Number > 0) {
            kwelsp::rpc::RequestNumbers Numbers(Number);
            EXPECT_EQ(Numbers.take(), Number);
            EXPECT_EQ(Numbers.take(), Next);
        }
    }
}

TEST(Cases, ReplyDirectory) {
    const Json Table = Json::load_case("request.json");
    for (const Json &Row : Table["reply_directory"].array()) {
        SCOPED_TRACE(RowText(Row));
        if (Row.has("root") && ::geteuid() != 0)
            continue;
        TempDir T;
        const std::string Dir = T.path("replies");
        const std::string At = Row["at"].string();
        if (At == "private_directory" || At == "open_directory" || At == "foreign_directory") {
            ASSERT_EQ(::mkdir(Dir.c_str(), 0700), 0);
            // Group access, 0750, is what makes the directory open. The chmod sets this whatever
            // the umask is.
            ASSERT_EQ(::chmod(Dir.c_str(), At == "open_directory" ? 0750 : 0700), 0);
            if (At == "foreign_directory") {
                ASSERT_EQ(::chown(Dir.c_str(), kOtherUid, kOtherUid), 0);
            }
        } else if (At == "symlink_to_private_directory") {
            // The directory behind the link is private and would do by itself, so the row tests
            // the link alone.
            ASSERT_EQ(::mkdir(T.path("real").c_str(), 0700), 0);
            ASSERT_EQ(::symlink("real", Dir.c_str()), 0);
        } else if (At == "file") {
            const int Fd = ::open(Dir.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            ASSERT_GE(Fd, 0);
            ::close(Fd);
        } else {
            ASSERT_EQ(At, "nothing");
        }
        std::error_code Ec;
        const bool Used = kwelsp::rpc::detail::private_directory(Dir, true, Ec);
        if (Row["outcome"].string() == "used") {
            EXPECT_TRUE(Used) << Ec.message();
            struct stat St;
            // lstat doesn't follow links, so this sees what is really at the name. The mask 07777
            // includes the sticky and set-id bits, and the mode must be exactly 0700.
            ASSERT_EQ(::lstat(Dir.c_str(), &St), 0);
            EXPECT_TRUE(S_ISDIR(St.st_mode));
            EXPECT_EQ(St.st_mode & 07777, 0700u);
        } else {
            EXPECT_FALSE(Used);
            EXPECT_TRUE(Is(Ec, Row["outcome"].string()));
        }
    }
}

} // namespace
