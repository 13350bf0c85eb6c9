// Taking an IO proc's client data away while the platform may still call the proc: the detach waits,
// asleep, for a call that holds the client data, and a detach from inside the proc does not wait on
// itself.
#include "ProcessTap/CoreAudioLayer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

namespace
{
using coreaudio::IOProcClient;
using namespace std::chrono_literals;

constexpr coreaudio::Status gotNull = 1;

coreaudio::Status callOn (IOProcClient& client, coreaudio::IOProcCallback proc)
{
    return client.call (proc, 1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// Waits for a flag with a generous bound that only a hang exceeds.
bool becomesTrue (const std::atomic<bool>& flag)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (! flag.load())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (1ms);
    }
    return true;
}

// A proc that detaches its own registration from inside its call, as a client tearing itself down
// on the IO thread would.
struct SelfDetaching
{
    IOProcClient client{ this };
    std::atomic<bool> detached{ false }, callEnded{ false };
    coreaudio::Status status = 0, laterStatus = 0;
};

coreaudio::Status detachItself (coreaudio::ObjectId, const coreaudio::TimeStamp*, const coreaudio::BufferList*,
                                const coreaudio::TimeStamp*, coreaudio::BufferList*, const coreaudio::TimeStamp*,
                                void* data)
{
    if (data == nullptr)
        return gotNull;
    auto& self = *static_cast<SelfDetaching*> (data);
    self.client.takeAway();
    self.detached = true;
    return 0;
}

// A proc whose call blocks: it holds its client data until a detach has begun, and 200 ms more.
struct Blocking
{
    IOProcClient* client = nullptr;
    std::atomic<bool> entered{ false }, ended{ false };
};

coreaudio::Status blockUntilDetachedAndThenSome (coreaudio::ObjectId, const coreaudio::TimeStamp*,
                                                 const coreaudio::BufferList*, const coreaudio::TimeStamp*,
                                                 coreaudio::BufferList*, const coreaudio::TimeStamp*, void* data)
{
    if (data == nullptr)
        return gotNull;
    auto& blocking = *static_cast<Blocking*> (data);
    blocking.entered = true;
    while (blocking.client->current() != nullptr)
        std::this_thread::sleep_for (1ms);
    std::this_thread::sleep_for (200ms);
    blocking.ended = true; // touches the client data: freed too early, AddressSanitizer reports it
    return 0;
}
} // namespace

TEST (IOProcClient, ADetachFromInsideTheProcReturnsAndLaterCallsGetNull)
{
    // Shared with the IO thread, so that a detach that hangs fails the test instead of the program.
    auto self = std::make_shared<SelfDetaching>();
    std::thread io (
        [self]
        {
            self->status = callOn (self->client, detachItself);
            self->laterStatus = callOn (self->client, detachItself);
            self->callEnded = true;
        });

    if (! becomesTrue (self->callEnded))
    {
        io.detach();
        FAIL() << "a detach from inside the proc waits on its own call";
    }
    io.join();
    EXPECT_TRUE (self->detached.load());
    EXPECT_EQ (self->status, 0);
    EXPECT_EQ (self->laterStatus, gotNull);
    EXPECT_EQ (self->client.current(), nullptr);
}

TEST (IOProcClient, ADetachSleepsUntilABlockedCallEndsAndOnlyThenReturns)
{
    // Shared with both threads, so that a detach or a call that hangs fails the test instead of the
    // program.
    struct Shared
    {
        std::unique_ptr<Blocking> blocking = std::make_unique<Blocking>();
        IOProcClient client{ blocking.get() };
        std::atomic<bool> ioDone{ false }, detachDone{ false };
        coreaudio::Status laterStatus = 0;
        bool endedFirst = false;
        int waits = 0;
        double cpu = 0;
    };
    auto shared = std::make_shared<Shared>();
    shared->blocking->client = &shared->client;

    std::thread io (
        [shared]
        {
            callOn (shared->client, blockUntilDetachedAndThenSome);
            shared->laterStatus = callOn (shared->client, blockUntilDetachedAndThenSome);
            shared->ioDone = true;
        });
    EXPECT_TRUE (becomesTrue (shared->blocking->entered));

    // The call holds its client data for 200 ms once the detach has begun. Each time the detach
    // goes to wait counts; a detach that spins would count thousands and burn the whole time.
    std::thread detaching (
        [shared]
        {
            const double cpuBefore = threadCpuSeconds();
            shared->client.takeAway ([shared] { ++shared->waits; });
            shared->cpu = threadCpuSeconds() - cpuBefore;
            shared->endedFirst = shared->blocking->ended.load();
            shared->blocking.reset(); // what the client data pointed to goes at once
            shared->detachDone = true;
        });

    const bool detached = becomesTrue (shared->detachDone), ioDone = becomesTrue (shared->ioDone);
    for (auto* t : { &io, &detaching })
        if (detached && ioDone)
            t->join();
        else
            t->detach();
    ASSERT_TRUE (detached) << "the detach never returned";
    ASSERT_TRUE (ioDone) << "the IO thread never finished";

    EXPECT_TRUE (shared->endedFirst) << "the detach returned while a call still held the client data";
    EXPECT_GE (shared->waits, 1);
    EXPECT_LE (shared->waits, 10) << "the detach spins instead of sleeping";
    EXPECT_LT (shared->cpu, 0.05) << "the detach burnt " << shared->cpu << " s of CPU while the call blocked";
    EXPECT_EQ (shared->laterStatus, gotNull);
}
