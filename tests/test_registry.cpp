// Handle registry: entries in the order added, first match from the head,
// deletion unlinking the entry and removing its name from the file system.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "kwelsptransport.h"
#include "kwelsp_test_util.h"
#include "kwelsp_transport_test_util.h"

using kwelsp_test::Exists;
using kwelsp_test::RegistryEntries;
using kwelsp_test::TempDir;
using Entries = std::vector<std::pair<int32_t, std::string>>;

namespace {

// Names in a temp dir, made as FIFOs so that deletion has something to
// remove; the registry is left empty whatever a test did.
class Registry : public ::testing::Test {
protected:
    void TearDown() override {
        while (HandleMapperPtr != nullptr)
            DeleteHandle(HandleMapperPtr->HandleAllocated);
    }
    TempDir Dir;
};

TEST_F(Registry, DuplicatesStayInOrderAndGoFirstMatchFirst) {
    const std::string A = Dir.fifo("a"), B = Dir.fifo("b"), C = Dir.fifo("c");
    ASSERT_EQ(AddHandle(A.c_str(), 5), 0);
    ASSERT_EQ(AddHandle(B.c_str(), 7), 0);
    ASSERT_EQ(AddHandle(C.c_str(), 5), 0);
    EXPECT_EQ(RegistryEntries(), (Entries{{5, A}, {7, B}, {5, C}}));
    EXPECT_EQ(ValidateHandle(5), 0);
    EXPECT_EQ(ValidateHandle(7), 0);
    EXPECT_EQ(ValidateHandle(6), LSP_ERROR_INVALID_HANDLE);

    EXPECT_EQ(DeleteHandle(5), 0);
    EXPECT_EQ(RegistryEntries(), (Entries{{7, B}, {5, C}}));
    EXPECT_FALSE(Exists(A));
    EXPECT_TRUE(Exists(C)) << "only the first match goes";
    EXPECT_EQ(ValidateHandle(5), 0);

    EXPECT_EQ(DeleteHandle(5), 0);
    EXPECT_EQ(RegistryEntries(), (Entries{{7, B}}));
    EXPECT_FALSE(Exists(C));
    EXPECT_TRUE(Exists(B));
    EXPECT_EQ(ValidateHandle(5), LSP_ERROR_INVALID_HANDLE);
    EXPECT_EQ(DeleteHandle(5), LSP_ERROR_INVALID_HANDLE);
}

TEST_F(Registry, HeadAndTailDeletionRelink) {
    const std::string A = Dir.fifo("a"), B = Dir.fifo("b"), C = Dir.fifo("c");
    ASSERT_EQ(AddHandle(A.c_str(), 1), 0);
    ASSERT_EQ(AddHandle(B.c_str(), 2), 0);
    ASSERT_EQ(AddHandle(C.c_str(), 3), 0);

    const PHANDLEMAPPER Second = HandleMapperPtr->Next;
    EXPECT_EQ(DeleteHandle(1), 0);
    EXPECT_EQ(HandleMapperPtr, Second);

    EXPECT_EQ(DeleteHandle(3), 0);
    ASSERT_NE(HandleMapperPtr, nullptr);
    EXPECT_EQ(HandleMapperPtr->HandleAllocated, 2);
    EXPECT_EQ(HandleMapperPtr->Next, nullptr);

    // New entries still go to the tail after a tail deletion.
    ASSERT_EQ(AddHandle(C.c_str(), 4), 0);
    EXPECT_EQ(RegistryEntries(), (Entries{{2, B}, {4, C}}));

    EXPECT_EQ(DeleteHandle(2), 0);
    EXPECT_EQ(DeleteHandle(4), 0);
    EXPECT_EQ(HandleMapperPtr, nullptr);
}

TEST_F(Registry, KeepsItsOwnCopyOfTheName) {
    std::string Name = Dir.fifo("own");
    ASSERT_EQ(AddHandle(Name.c_str(), 9), 0);
    ASSERT_NE(HandleMapperPtr, nullptr);
    EXPECT_NE(HandleMapperPtr->WellKnownName, Name.c_str());
    const std::string Original = Name;
    Name.assign(Name.size(), 'x'); // the caller's buffer changes, the entry does not
    EXPECT_EQ(RegistryEntries(), (Entries{{9, Original}}));
    EXPECT_EQ(DeleteHandle(9), 0);
    EXPECT_FALSE(Exists(Original));
}

TEST_F(Registry, EmptyListFindsNothingAndMakesNoCall) {
    ASSERT_EQ(HandleMapperPtr, nullptr);
    errno = 12345; // an unlink(2) would change it
    EXPECT_EQ(ValidateHandle(0), LSP_ERROR_INVALID_HANDLE);
    EXPECT_EQ(DeleteHandle(0), LSP_ERROR_INVALID_HANDLE);
    EXPECT_EQ(DeleteHandle(-1), LSP_ERROR_INVALID_HANDLE);
    EXPECT_EQ(errno, 12345);
    EXPECT_EQ(HandleMapperPtr, nullptr);
}

TEST_F(Registry, NullNameIsRefusedAndListUnchanged) {
    EXPECT_EQ(AddHandle(nullptr, 3), LSP_ERROR_NO_NAME);
    EXPECT_EQ(HandleMapperPtr, nullptr);

    const std::string A = Dir.fifo("a");
    ASSERT_EQ(AddHandle(A.c_str(), 1), 0);
    EXPECT_EQ(AddHandle(nullptr, 3), LSP_ERROR_NO_NAME);
    EXPECT_EQ(RegistryEntries(), (Entries{{1, A}}));
    EXPECT_EQ(ValidateHandle(3), LSP_ERROR_INVALID_HANDLE);
}

TEST_F(Registry, FailedNameRemovalStillRemovesEntry) {
    const std::string Gone = Dir.path("never-made");
    ASSERT_EQ(AddHandle(Gone.c_str(), 4), 0);
    EXPECT_EQ(DeleteHandle(4), 0);
    EXPECT_EQ(HandleMapperPtr, nullptr);
}

TEST_F(Registry, AllocationFailureLeavesListUnchanged) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator aborts instead of failing";
#else
    const std::string A = Dir.fifo("a");
    ASSERT_EQ(AddHandle(A.c_str(), 1), 0);
    const int32_t Rc = kwelsp_test::ResultInChild([&]() -> int32_t {
        if (!kwelsp_test::ExhaustHeap())
            return kwelsp_test::kChildCannot;
        const int32_t R = AddHandle(A.c_str(), 2);
        // Still one entry, still the same one.
        if (HandleMapperPtr == nullptr || HandleMapperPtr->Next != nullptr ||
            HandleMapperPtr->HandleAllocated != 1)
            return 1;
        return R;
    });
    if (Rc == kwelsp_test::kChildCannot)
        GTEST_SKIP() << "cannot exhaust the heap here";
    EXPECT_EQ(Rc, LSP_ERROR_NO_MEMORY);
#endif
}

// Names left in a directory, "." and ".." aside.
int NamesIn(const std::string &Path) {
    DIR *D = ::opendir(Path.c_str());
    if (D == nullptr)
        return -1;
    int N = 0;
    while (const dirent *E = ::readdir(D))
        if (std::strcmp(E->d_name, ".") != 0 && std::strcmp(E->d_name, "..") != 0)
            ++N;
    ::closedir(D);
    return N;
}

// Threads opening, validating and closing transports of their own, and
// adding and deleting entries directly, all at once. Without a lock around
// the list and the count this corrupts the heap or loses entries; with it
// every call succeeds, and at the end the list is empty, the count is back
// at zero and no name is left behind.
TEST_F(Registry, ManyThreadsOpenValidateAndCloseTheirOwn) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 150;
    constexpr int kKept = 4; // transports each thread holds open at once
    NumberOfLibraryUsers = 0;
    std::atomic<int> Failures{0};
    std::vector<std::thread> Threads;
    for (int T = 0; T < kThreads; ++T)
        Threads.emplace_back([&, T] {
            auto Fail = [&] { Failures.fetch_add(1, std::memory_order_relaxed); };
            // A number no descriptor has, so only this thread's entry holds it.
            const int32_t Fake = -100 - T;
            const std::string FakeName = Dir.path("fake-" + std::to_string(T));
            for (int Round = 0; Round < kRounds; ++Round) {
                int32_t Held[kKept];
                for (int K = 0; K < kKept; ++K) {
                    const std::string Name = Dir.path("t" + std::to_string(T) + "-" + std::to_string(K));
                    Held[K] = OpenLSPTransport(Name.c_str());
                    if (Held[K] < 0)
                        Fail();
                }
                if (AddHandle(FakeName.c_str(), Fake) != 0)
                    Fail();
                for (int K = 0; K < kKept; ++K)
                    if (Held[K] >= 0 && ValidateHandle(Held[K]) != 0)
                        Fail();
                if (ValidateHandle(Fake) != 0 || DeleteHandle(Fake) != 0 ||
                    ValidateHandle(Fake) != LSP_ERROR_INVALID_HANDLE)
                    Fail();
                for (int K = 0; K < kKept; ++K)
                    if (Held[K] >= 0 && CloseLSPTransport(Held[K]) != 0)
                        Fail();
            }
        });
    for (std::thread &T : Threads)
        T.join();
    EXPECT_EQ(Failures.load(), 0);
    EXPECT_EQ(HandleMapperPtr, nullptr);
    EXPECT_EQ(NumberOfLibraryUsers, 0);
    EXPECT_EQ(NamesIn(Dir.path()), 0);
}

} // namespace
