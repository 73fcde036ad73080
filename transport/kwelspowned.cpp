// kwelspowned.cpp - the descriptors this process opened itself since it
// last forked: one bit per descriptor number below kOwnedHandles, set by the
// pipe layer's open, cleared by its close and, all at once, by a fork.
#include "kwelspowned.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstddef>

#include "kwelspinternal.h"

namespace kwelsp {

namespace {

// Descriptors at or above this number are never taken for own ones: their
// sends take the record lock as well, which is correct, only slower.
constexpr int32_t kOwnedHandles = 65536;
constexpr int32_t kBitsPerWord = 32;

std::atomic<uint32_t> Owned[kOwnedHandles / kBitsPerWord];
// Sends whose descriptor was found to be their own and that have not ended.
std::atomic<int> OwnUses{0};
// Set while a fork is being prepared: no use starts as an own one then.
std::atomic<bool> Forking{false};
pthread_once_t AtForkRegistered = PTHREAD_ONCE_INIT;

// The longest a fork waits for the sends in flight: one that finds no room
// for the rest of its frame gives up after kRestWaitMs. A fork from a
// signal handler that interrupted a send would otherwise wait for ever.
constexpr std::chrono::milliseconds kForkWaitsForSends{2 * kRestWaitMs};

void PrepareFork() noexcept {
    Forking.store(true);
    const auto Until = std::chrono::steady_clock::now() + kForkWaitsForSends;
    while (OwnUses.load() != 0 && std::chrono::steady_clock::now() < Until)
        ::sched_yield();
    // Parent and child now share the open file of every descriptor either
    // holds: none is its own any more.
    for (std::atomic<uint32_t> &Word : Owned)
        Word.store(0, std::memory_order_relaxed);
}

void AfterFork() noexcept {
    Forking.store(false);
}

void RegisterForkHandlers() noexcept {
    (void)::pthread_atfork(PrepareFork, AfterFork, AfterFork);
}

[[nodiscard]] bool InRange(int32_t Handle) noexcept {
    return Handle >= 0 && Handle < kOwnedHandles;
}

[[nodiscard]] uint32_t BitOf(int32_t Handle) noexcept {
    return uint32_t{1} << (static_cast<uint32_t>(Handle) % kBitsPerWord);
}

[[nodiscard]] std::atomic<uint32_t> &WordOf(int32_t Handle) noexcept {
    return Owned[static_cast<std::size_t>(Handle) / kBitsPerWord];
}

} // namespace

void MarkOwnHandle(int32_t Handle) noexcept {
    if (!InRange(Handle))
        return;
    // Registered with the first descriptor there is to forget (pthread_once
    // rather than std::call_once, which may throw).
    (void)::pthread_once(&AtForkRegistered, RegisterForkHandlers);
    WordOf(Handle).fetch_or(BitOf(Handle));
}

void ForgetOwnHandle(int32_t Handle) noexcept {
    if (InRange(Handle))
        WordOf(Handle).fetch_and(~BitOf(Handle));
}

HandleUse::HandleUse(int32_t Handle) noexcept {
    if (!InRange(Handle) || (WordOf(Handle).load() & BitOf(Handle)) == 0)
        return;
    // Counted first, then the fork looked for: a fork that has not begun
    // will wait for this use; one that has begun is seen here.
    OwnUses.fetch_add(1);
    if (Forking.load() || (WordOf(Handle).load() & BitOf(Handle)) == 0) {
        OwnUses.fetch_sub(1);
        return;
    }
    Own_ = true;
}

HandleUse::~HandleUse() {
    if (Own_)
        OwnUses.fetch_sub(1);
}

} // namespace kwelsp
