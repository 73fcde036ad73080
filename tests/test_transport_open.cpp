// Transport open and close: the result code of each failure that can be
// provoked, the file an open creates, registration and counting, and what a
// close removes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "kwelsptransport.h"
#include "kwelsp_test_util.h"
#include "kwelsp_transport_test_util.h"

using kwelsp_test::CaptureStdout;
using kwelsp_test::Exists;
using kwelsp_test::kChildCannot;
using kwelsp_test::LowestFreeFd;
using kwelsp_test::RegistryEntries;
using kwelsp_test::ResultInChild;
using kwelsp_test::TempDir;
using Entries = std::vector<std::pair<int32_t, std::string>>;

namespace {

// A name of exactly Length bytes inside Dir.
std::string NameOfLength(const TempDir &Dir, std::size_t Length) {
    // Length must not be below the size of the prefix, or the unsigned subtraction wraps. With a
    // prefix of 20 bytes, a Length of 255 gives 235 times 'n'.
    const std::string Prefix = Dir.path() + "/";
    return Prefix + std::string(Length - Prefix.size(), 'n');
}

// The library keeps its registry, user count and debug flag in globals, so each test has to start
// and end with them clear.
class Transport : public ::testing::Test {
protected:
    void SetUp() override {
        NumberOfLibraryUsers = 0;
        DEBUG_FLAG = 0;
    }
    void TearDown() override {
        // Closes what a test left open, for instance after a failed ASSERT. Each close takes the
        // head entry off the list, which is what ends the loop. Dir is still there, as members are
        // destroyed after TearDown.
        while (HandleMapperPtr != nullptr)
            CloseLSPTransport(HandleMapperPtr->HandleAllocated);
        DEBUG_FLAG = 0;
    }
    TempDir Dir;
};

// The provoked failure must leave nothing behind: no descriptor, no entry,
// no change of the count, and no output even with tracing on.
void ExpectCleanFailure(const std::string &What, const char *Name, int32_t Expected) {
    // Call it with an empty registry and a count of zero, since it compares with those values and
    // not with a state saved before.
    SCOPED_TRACE(What);
    // New descriptors get the lowest free number, so one leaked by the open would take this number
    // and the later check would see a higher one.
    const int FreeBefore = LowestFreeFd();
    int32_t Rc = 0;
    DEBUG_FLAG = 1;
    const std::string Out = CaptureStdout([&] { Rc = OpenLSPTransport(Name); });
    DEBUG_FLAG = 0;
    EXPECT_EQ(Rc, Expected);
    EXPECT_EQ(Out, "");
    EXPECT_EQ(LowestFreeFd(), FreeBefore);
    EXPECT_EQ(HandleMapperPtr, nullptr);
    EXPECT_EQ(NumberOfLibraryUsers, 0);
}

TEST_F(Transport, FailuresMapToTheirCodes) {
    const std::string SubDir = Dir.path("sub");
    ASSERT_EQ(::mkdir(SubDir.c_str(), 0700), 0);
    // The two links point at each other, so resolving either never reaches a file.
    const std::string Loop = Dir.path("loop");
    ASSERT_EQ(::symlink(Dir.path("loop2").c_str(), Loop.c_str()), 0);
    ASSERT_EQ(::symlink(Loop.c_str(), Dir.path("loop2").c_str()), 0);
    const std::string Plain = Dir.path("plain");
    std::ofstream(Plain).put('x');

    const std::string Socket = Dir.path("sock");
    const int Sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(Sock, 0);
    struct sockaddr_un Addr = {};
    Addr.sun_family = AF_UNIX;
    // The size must be strictly smaller, to leave room for the terminating zero that strcpy
    // writes.
    ASSERT_LT(Socket.size(), sizeof Addr.sun_path);
    std::strcpy(Addr.sun_path, Socket.c_str());
    ASSERT_EQ(::bind(Sock, reinterpret_cast<sockaddr *>(&Addr), sizeof Addr), 0);

    struct Row {
        const char *What;
        std::string Name;
        int32_t Expected;
    };
    // Several errno values share one result code, and one that has no code of its own falls back
    // to LSP_ERROR_OPEN_FAILED. The directory fails because the open asks for write access, and
    // the socket because a socket file cannot be opened by name.
    const Row Rows[] = {
        {"missing directory (ENOENT)", Dir.path("no/such"), LSP_ERROR_NOT_FOUND},
        {"a directory (EISDIR)", SubDir, LSP_ERROR_NOT_FOUND},
        {"a symlink loop (ELOOP)", Loop, LSP_ERROR_NOT_FOUND},
        {"a socket (ENXIO)", Socket, LSP_ERROR_NO_DEVICE},
        {"below a plain file (ENOTDIR, unlisted)", Plain + "/x", LSP_ERROR_OPEN_FAILED},
    };
    ExpectCleanFailure("null name", nullptr, LSP_ERROR_NO_NAME);
    for (const Row &R : Rows)
        ExpectCleanFailure(R.What, R.Name.c_str(), R.Expected);
    ::close(Sock);
}

TEST_F(Transport, NameLengthLimitIs255Bytes) {
    // The limit applies to the whole path. The last component stays below the 255 bytes that file
    // systems commonly allow, so the refusal comes from the library's own check.
    const std::string Long = NameOfLength(Dir, 256);
    ExpectCleanFailure("256 bytes", Long.c_str(), LSP_ERROR_NAME_TOO_LONG);
    EXPECT_FALSE(Exists(Long)) << "the file system was touched";

    // One byte less is accepted, and the registry must hold the name in full, not cut short.
    const std::string Longest = NameOfLength(Dir, 255);
    const int32_t H = OpenLSPTransport(Longest.c_str());
    ASSERT_GE(H, 0);
    EXPECT_TRUE(Exists(Longest));
    EXPECT_EQ(RegistryEntries(), (Entries{{H, Longest}}));
    EXPECT_EQ(CloseLSPTransport(H), 0);
    EXPECT_FALSE(Exists(Longest));
}

// Failures that need a process of their own: a lower limit, another user, a
// private mount. Each answers with OpenLSPTransport's result, or with 1 when
// the failed open left an entry or a count behind.
int32_t OpenCleanly(const std::string &Name) {
    const int32_t Rc = OpenLSPTransport(Name.c_str());
    // Error codes are negative, so 1 cannot be mistaken for one. An open that succeeds also
    // answers 1, because these cases are there to fail.
    if (Rc >= 0 || HandleMapperPtr != nullptr || NumberOfLibraryUsers != 0)
        return 1;
    return Rc;
}

// Call it only in a child, as unshare changes the namespace of the calling process. The mounts are
// made private before the tmpfs goes on, so it does not spread to the rest of the system, and it
// vanishes with the child. Where must not exist yet, and missing privileges give false.
bool MountPrivateTmpfs(const std::string &Where, unsigned long Flags, const char *Options) {
    return ::mkdir(Where.c_str(), 0700) == 0 && ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("kwelsp-test", Where.c_str(), "tmpfs", Flags, Options) == 0;
}

TEST_F(Transport, FailuresProvokedInAChild) {
    struct Row {
        const char *What;
        std::function<int32_t()> Body;
        int32_t Expected;
    };
    const std::string Name = Dir.path("t");
    const Row Rows[] = {
        {"descriptor limit reached (EMFILE)",
         [&]() -> int32_t {
             struct rlimit Lim;
             ::getrlimit(RLIMIT_NOFILE, &Lim);
             // The limit is one above the highest number allowed. If 5 is the lowest free
             // descriptor, a limit of 5 permits 0 to 4, which are all taken, so the next open
             // fails.
             Lim.rlim_cur = static_cast<rlim_t>(LowestFreeFd());
             if (::setrlimit(RLIMIT_NOFILE, &Lim) != 0)
                 return kChildCannot;
             const int32_t Rc = OpenCleanly(Name);
             // A refused open must not have created the file either.
             return Exists(Name) ? 1 : Rc;
         },
         LSP_ERROR_TOO_MANY_HANDLES},
        {"read-only file system (EROFS)",
         [&]() -> int32_t {
             // The file does not exist on the new mount, so the open would have to create it,
             // which a read-only mount forbids.
             const std::string Ro = Dir.path("ro");
             if (!MountPrivateTmpfs(Ro, MS_RDONLY, "size=64k"))
                 return kChildCannot;
             return OpenCleanly(Ro + "/t");
         },
         LSP_ERROR_READ_ONLY},
        {"no inode left (ENOSPC)",
         [&]() -> int32_t {
             const std::string Full = Dir.path("full");
             // The root directory of the tmpfs uses up the only inode, so no file can be created
             // in it.
             if (!MountPrivateTmpfs(Full, 0, "nr_inodes=1"))
                 return kChildCannot;
             return OpenCleanly(Full + "/t");
         },
         LSP_ERROR_NO_SPACE},
        {"no permission (EACCES)",
         [&]() -> int32_t {
             // The temp dir is 0700 and root's; another user may not enter it.
             if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                 return kChildCannot;
             // Groups are given up before the user id, because after setuid the process may no
             // longer change them.
             return OpenCleanly(Name);
         },
         LSP_ERROR_OPEN_FAILED},
    };
    for (const Row &R : Rows) {
        SCOPED_TRACE(R.What);
        // Each body runs in its own process, so a lowered limit, a mount or a changed user never
        // reaches the next row.
        const int32_t Rc = ResultInChild(R.Body);
        if (Rc == kChildCannot) {
            // A skip would end the whole test, so a row that cannot be set up is only noted and
            // the others still run.
            std::printf("[   NOTE   ] %s: cannot be set up here\n", R.What);
            continue;
        }
        EXPECT_EQ(Rc, R.Expected);
    }
}

TEST_F(Transport, RunningProgramIsBusy) {
    // A copy of a small program, running, cannot be opened for writing.
    const std::string Prog = Dir.path("prog");
    {
        std::ifstream In("/bin/sleep", std::ios::binary);
        if (!In)
            GTEST_SKIP() << "no /bin/sleep to copy";
        std::ofstream Out(Prog, std::ios::binary);
        Out << In.rdbuf();
    }
    ASSERT_EQ(::chmod(Prog.c_str(), 0700), 0);
    int Exec[2];
    ASSERT_EQ(::pipe2(Exec, O_CLOEXEC), 0);
    const pid_t Pid = ::fork();
    if (Pid == 0) {
        ::execl(Prog.c_str(), "prog", "60", static_cast<char *>(nullptr));
        // Only a failed exec gets here: a byte tells the parent so.
        const char Failed = 1;
        if (::write(Exec[1], &Failed, 1) != 1)
            ::_exit(126);
        ::_exit(127);
    }
    ASSERT_GT(Pid, 0);
    ::close(Exec[1]);
    // End of file once the program runs (close-on-exec); a byte if it did not.
    char Byte;
    const ssize_t Got = ::read(Exec[0], &Byte, 1);
    ::close(Exec[0]);
    if (Got != 0) {
        ::kill(Pid, SIGKILL);
        kwelsp_test::WaitChild(Pid);
        FAIL() << "the copy of /bin/sleep did not start (read gave " << Got << ")";
    }

    const int32_t Rc = OpenLSPTransport(Prog.c_str());
    ::kill(Pid, SIGKILL);
    kwelsp_test::WaitChild(Pid);
    if (Rc >= 0) {
        CloseLSPTransport(Rc);
        GTEST_SKIP() << "this kernel lets a running program be opened for writing";
    }
    EXPECT_EQ(Rc, LSP_ERROR_BUSY);
    EXPECT_TRUE(Exists(Prog));
    EXPECT_EQ(HandleMapperPtr, nullptr);
}

TEST_F(Transport, OpenCreatesPrivateFileRegistersAndCounts) {
    const std::string Name = Dir.path("fresh");
    // With the umask cleared, the mode seen below is the one the open asked for. Under a umask of
    // 077, a request for 0666 would also end up as 0600. The old mask is restored before an ASSERT
    // can leave the test.
    const mode_t Old = ::umask(0);
    const int32_t H = OpenLSPTransport(Name.c_str());
    ::umask(Old);
    ASSERT_GE(H, 0);

    struct stat St;
    ASSERT_EQ(::stat(Name.c_str(), &St), 0);
    EXPECT_TRUE(S_ISREG(St.st_mode));
    EXPECT_EQ(St.st_mode & 07777, 0600u);
    const int Fl = ::fcntl(H, F_GETFL);
    // The mask picks out the flags that matter, since F_GETFL may report others as well. The
    // handle is the file descriptor itself, so fcntl can take it directly.
    EXPECT_EQ(Fl & (O_ACCMODE | O_APPEND | O_NONBLOCK | O_DSYNC), O_RDWR | O_APPEND | O_NONBLOCK | O_DSYNC);
    EXPECT_EQ(RegistryEntries(), (Entries{{H, Name}}));
    EXPECT_EQ(NumberOfLibraryUsers, 1);

    EXPECT_EQ(CloseLSPTransport(H), 0);
    EXPECT_FALSE(Exists(Name));
    EXPECT_EQ(HandleMapperPtr, nullptr);
    EXPECT_EQ(NumberOfLibraryUsers, 0);
    EXPECT_EQ(::fcntl(H, F_GETFD), -1) << "the handle is still open";
}

TEST_F(Transport, OpensAnExistingFifoAsIs) {
    // The FIFO has no other end open. The transport opens it for reading and writing, which on
    // Linux neither blocks nor fails without a peer.
    const std::string Fifo = Dir.fifo("f");
    const int32_t H = OpenLSPTransport(Fifo.c_str());
    ASSERT_GE(H, 0);
    struct stat St;
    ASSERT_EQ(::fstat(H, &St), 0);
    EXPECT_TRUE(S_ISFIFO(St.st_mode));
    EXPECT_EQ(CloseLSPTransport(H), 0);
    // The close removes the name even though this open did not create it.
    EXPECT_FALSE(Exists(Fifo));
}

TEST_F(Transport, TwoOpensOfOneNameAndClosingTheFirst) {
    const std::string Fifo = Dir.fifo("shared");
    const int32_t H1 = OpenLSPTransport(Fifo.c_str());
    const int32_t H2 = OpenLSPTransport(Fifo.c_str());
    ASSERT_GE(H1, 0);
    ASSERT_GE(H2, 0);
    EXPECT_NE(H1, H2);
    // Entries are kept per open and not per name, in the order of the opens.
    EXPECT_EQ(RegistryEntries(), (Entries{{H1, Fifo}, {H2, Fifo}}));
    EXPECT_EQ(NumberOfLibraryUsers, 2);

    EXPECT_EQ(CloseLSPTransport(H1), 0);
    EXPECT_FALSE(Exists(Fifo)) << "closing one transport removes the shared name";
    EXPECT_EQ(RegistryEntries(), (Entries{{H2, Fifo}}));
    EXPECT_EQ(ValidateHandle(H2), 0);
    EXPECT_NE(::fcntl(H2, F_GETFD), -1) << "the second handle stays open";
    EXPECT_EQ(NumberOfLibraryUsers, 1);

    // The name went with the first close, and its absence does not turn this close into an error.
    EXPECT_EQ(CloseLSPTransport(H2), 0);
    EXPECT_EQ(HandleMapperPtr, nullptr);
    EXPECT_EQ(NumberOfLibraryUsers, 0);
}

// A handle the registry does not hold is refused whole: not closed, not
// counted, and no name removed.
TEST_F(Transport, ClosingUnknownHandlesIsRefusedAndChangesNothing) {
    const std::string Fifo = Dir.fifo("kept");
    const int32_t H = OpenLSPTransport(Fifo.c_str());
    ASSERT_GE(H, 0);
    // This descriptor is open but unknown to the registry, so a close that skipped the lookup
    // would really close it.
    const int Unregistered = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(Unregistered, 0);

    // Three kinds of unknown handle: a negative number, one far above those in use here, and an
    // open descriptor that was never registered.
    for (int32_t Unknown : {-1, 4000, Unregistered}) {
        SCOPED_TRACE(Unknown);
        EXPECT_EQ(CloseLSPTransport(Unknown), LSP_ERROR_INVALID_HANDLE);
    }
    EXPECT_NE(::fcntl(Unregistered, F_GETFD), -1) << "an unregistered descriptor was closed";
    EXPECT_EQ(NumberOfLibraryUsers, 1);
    EXPECT_EQ(RegistryEntries(), (Entries{{H, Fifo}}));
    EXPECT_TRUE(Exists(Fifo));

    EXPECT_EQ(CloseLSPTransport(H), 0);
    EXPECT_EQ(NumberOfLibraryUsers, 0);
    EXPECT_EQ(CloseLSPTransport(H), LSP_ERROR_INVALID_HANDLE); // a second close
    // The count stays at zero and does not go negative after a refused close.
    EXPECT_EQ(NumberOfLibraryUsers, 0);
    ::close(Unregistered);
}

// After a close, the next file the process opens may get the same number.
// A second close of the old handle must leave that file alone: its
// descriptor stays open and the data buffered in it reaches the file.
TEST_F(Transport, SecondCloseLeavesTheFileThatReusedTheNumber) {
    const int32_t H = OpenLSPTransport(Dir.fifo("first").c_str());
    ASSERT_GE(H, 0);
    ASSERT_EQ(CloseLSPTransport(H), 0);

    const std::string Log = Dir.path("log");
    std::FILE *File = std::fopen(Log.c_str(), "w");
    ASSERT_NE(File, nullptr);
    // The system hands out the lowest free descriptor, so the number just released is expected to
    // come back here.
    ASSERT_EQ(::fileno(File), H) << "the number was not reused; the test proves nothing";
    // The line is short enough to stay in the stream's buffer. It is written only at fclose, which
    // would fail if the descriptor had been closed in between.
    std::fputs("buffered line\n", File);

    EXPECT_EQ(CloseLSPTransport(H), LSP_ERROR_INVALID_HANDLE);
    EXPECT_NE(::fcntl(H, F_GETFD), -1) << "the FILE's descriptor was closed";
    EXPECT_EQ(std::fclose(File), 0);
    std::ifstream In(Log);
    std::string Line;
    std::getline(In, Line);
    EXPECT_EQ(Line, "buffered line");
    EXPECT_EQ(NumberOfLibraryUsers, 0);
}

// Another process replaced the name after the open: removed it and made a
// FIFO of its own there. Closing the old transport must leave the newcomer's
// FIFO, and a name that is simply gone is no error.
TEST_F(Transport, CloseRemovesTheNameOnlyWhileItIsTheFileOpened) {
    const std::string Name = Dir.fifo("service");
    const int32_t Old = OpenLSPTransport(Name.c_str());
    ASSERT_GE(Old, 0);
    ASSERT_EQ(::unlink(Name.c_str()), 0);
    // Old still holds the removed FIFO open, so its inode is not free and the new FIFO must get a
    // different one. That makes the inode a sound way to tell the two apart.
    ASSERT_EQ(::mkfifo(Name.c_str(), 0600), 0);
    struct stat Newcomer;
    ASSERT_EQ(::lstat(Name.c_str(), &Newcomer), 0);

    EXPECT_EQ(CloseLSPTransport(Old), 0);
    struct stat After;
    // lstat looks at the name itself, and the inode compared next shows that it is the same FIFO
    // and not one made anew.
    ASSERT_EQ(::lstat(Name.c_str(), &After), 0) << "the newcomer's FIFO was removed";
    EXPECT_EQ(After.st_ino, Newcomer.st_ino);
    EXPECT_TRUE(S_ISFIFO(After.st_mode));
    EXPECT_EQ(::fcntl(Old, F_GETFD), -1) << "the handle is still open";
    EXPECT_EQ(HandleMapperPtr, nullptr);
    EXPECT_EQ(NumberOfLibraryUsers, 0);

    // The newcomer's own transport still removes its name.
    const int32_t New = OpenLSPTransport(Name.c_str());
    ASSERT_GE(New, 0);
    // With the name gone, the close still has to release the handle, the entry and the count, and
    // return 0.
    ASSERT_EQ(::unlink(Name.c_str()), 0); // and now it is already gone
    EXPECT_EQ(CloseLSPTransport(New), 0);
    EXPECT_FALSE(Exists(Name));
    EXPECT_EQ(::fcntl(New, F_GETFD), -1);
    EXPECT_EQ(NumberOfLibraryUsers, 0);
}

// A symbolic link put at the name is not the file that was opened.
TEST_F(Transport, CloseLeavesALinkPutAtTheName) {
    const std::string Name = Dir.fifo("linked");
    const int32_t H = OpenLSPTransport(Name.c_str());
    ASSERT_GE(H, 0);
    const std::string Moved = Dir.path("moved");
    ASSERT_EQ(::rename(Name.c_str(), Moved.c_str()), 0);
    // The link leads back to the very file that was opened. Only a check that does not follow
    // links can tell that the name now stands for something else.
    ASSERT_EQ(::symlink(Moved.c_str(), Name.c_str()), 0);
    EXPECT_EQ(CloseLSPTransport(H), 0);
    EXPECT_TRUE(Exists(Name));
    EXPECT_TRUE(Exists(Moved));
}

TEST_F(Transport, RegistryFailureUndoesTheOpen) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator aborts instead of failing";
#else
    const std::string Name = Dir.path("unregistered");
    // The heap is used up in a child, because the test process could not go on without memory.
    const int32_t Rc = ResultInChild([&]() -> int32_t {
        // Taken before the heap is exhausted, as is the building of Name, so that the checks
        // compare with the state before the open.
        const int FreeBefore = LowestFreeFd();
        if (!kwelsp_test::ExhaustHeap())
            return kChildCannot;
        const int32_t R = OpenLSPTransport(Name.c_str());
        // The file can be created without heap memory while its registry entry cannot, so the open
        // has to remove the file and close the descriptor again. Answering 1 marks leftovers, as
        // in OpenCleanly.
        if (Exists(Name) || LowestFreeFd() != FreeBefore || NumberOfLibraryUsers != 0)
            return 1;
        return R;
    });
    if (Rc == kChildCannot)
        GTEST_SKIP() << "cannot exhaust the heap here";
    EXPECT_EQ(Rc, LSP_ERROR_NO_MEMORY);
#endif
}

} // namespace
