// The capture IO proc runs on the device's real-time thread: it must neither allocate, lock nor log.
#include "CaptureFixture.h"
#include "support/RealtimeGuard.h"

using namespace captest;

TEST_F (CaptureFixture, IOProcNeitherAllocatesNorLocks)
{
    const auto ioProc = registeredIOProc();
    ASSERT_NE (ioProc, nullptr);
    tap().callbackCount.store (0);

    std::vector<float> longStereo (2 * 5000, 0.25f);
    std::vector<float> six (6 * 256, -0.5f);
    const std::vector<InputList> inputs{
        InputList ({ { 2, { 0.1f, 0.2f, 0.3f, 0.4f } } }),
        InputList ({ { 1, { 0.5f, -0.25f } } }),
        InputList ({ { 2, { 0.1f } }, { 1, { 0.2f } }, { 2, longStereo } }),
        InputList ({ { 6, six, 6 * 256 * 4 - 3 } }),
        InputList ({ { 2, { 0.5f }, std::nullopt, true } }),
        InputList ({}),
    };

    // Enough cycles to fill the FIFO and wrap it, so the full and wrapping paths run too; the
    // draining in between is the stream thread's work and stays outside the guarded stretches.
    for (int round = 0; round < 5; ++round)
    {
        rtguard::Counts counts;
        {
            const rtguard::Scope guard;
            for (int cycle = 0; cycle < 8; ++cycle)
            {
                for (const auto& input : inputs)
                    ioProc (1, nullptr, input.get(), nullptr, nullptr, nullptr, proc->tap.get());
                ioProc (1, nullptr, nullptr, nullptr, nullptr, nullptr, proc->tap.get());
            }
            counts = guard.counts();
        }
        EXPECT_TRUE (counts.clean()) << "round " << round << ": first call " << counts.first;
        drain();
    }
    EXPECT_EQ (tap().callbackCount.load(), 40 * 7);
}

// The same calls as the platform makes them, through the registration's client data: before it is
// taken away, and after, when each call also wakes a detach that may be waiting for it.
TEST_F (CaptureFixture, IOProcCallsThroughTheirRegistrationNeitherAllocateNorLock)
{
    const auto ioProc = registeredIOProc();
    ASSERT_NE (ioProc, nullptr);
    coreaudio::IOProcClient client (proc->tap.get());
    const InputList input ({ { 2, { 0.1f, 0.2f, 0.3f, 0.4f } } });

    for (const bool detached : { false, true })
    {
        SCOPED_TRACE (detached ? "detached" : "attached");
        if (detached)
            client.takeAway();
        rtguard::Counts counts;
        {
            const rtguard::Scope guard;
            for (int i = 0; i < 100; ++i)
                client.call (ioProc, 1, nullptr, input.get(), nullptr, nullptr, nullptr);
            counts = guard.counts();
        }
        EXPECT_TRUE (counts.clean()) << "first call " << counts.first;
        drain();
    }
    EXPECT_EQ (tap().callbackCount.load(), 100);
}
