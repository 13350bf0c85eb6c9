#include "PluginProcessor/ZovWorker.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

TEST (ZovWorker, NoThreadBeforeTheFirstPost)
{
    ZovWorker worker;
    EXPECT_FALSE (worker.isThreadRunning());
    juce::WaitableEvent done;
    worker.post ([&] { done.signal(); });
    EXPECT_TRUE (done.wait (2000));
    EXPECT_TRUE (worker.isThreadRunning());
}

TEST (ZovWorker, TasksFromManyThreadsRunOneAtATimeInPostOrderPerThread)
{
    ZovWorker worker;
    std::mutex m;
    std::vector<std::pair<int, int>> order;
    std::atomic<int> running{ 0 }, overlaps{ 0 };

    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back (
            [&, t]
            {
                for (int i = 0; i < 50; ++i)
                    worker.post (
                        [&, t, i]
                        {
                            if (running.fetch_add (1) != 0)
                                ++overlaps;
                            {
                                const std::lock_guard<std::mutex> l (m);
                                order.emplace_back (t, i);
                            }
                            running.fetch_sub (1);
                        });
            });
    for (auto& p : posters)
        p.join();

    juce::WaitableEvent done;
    worker.post ([&] { done.signal(); });
    ASSERT_TRUE (done.wait (5000));

    EXPECT_EQ (overlaps.load(), 0);
    ASSERT_EQ (order.size(), 200u);
    std::vector<int> next (4, 0);
    for (auto [t, i] : order)
        EXPECT_EQ (i, next[(size_t)t]++);
}

TEST (ZovWorker, ThrowingTasksAreLoggedAndTheNextTaskStillRuns)
{
    LogCapture log;
    ZovWorker worker;
    juce::WaitableEvent done;
    worker.post ([] { throw std::runtime_error ("boom"); });
    worker.post ([] { throw 42; });
    worker.post ([&] { done.signal(); });
    ASSERT_TRUE (done.wait (2000));
    const auto lines = log.lines();
    ASSERT_EQ (lines.size(), 2u);
    EXPECT_EQ (lines[0], "worker task threw: boom");
    EXPECT_EQ (lines[1], "worker task threw");
}

TEST (ZovWorker, ShutdownLetsTheRunningTaskFinishAndDiscardsQueuedOnes)
{
    std::atomic<bool> firstFinished{ false }, queuedRan{ false };
    juce::WaitableEvent started;
    {
        ZovWorker worker;
        worker.post (
            [&]
            {
                started.signal();
                juce::Thread::sleep (200);
                firstFinished = true;
            });
        worker.post ([&] { queuedRan = true; });
        ASSERT_TRUE (started.wait (2000));
    }
    EXPECT_TRUE (firstFinished.load());
    EXPECT_FALSE (queuedRan.load());
}

// A task that outlives the destructor's 4 s grace period must neither hold the destructor up nor
// take the process down (a forced thread cancel would abort it); it finishes on its own later.
TEST (ZovWorker, ATaskStillRunningAfterTheGracePeriodIsLeftToFinish)
{
    // Static storage: the abandoned thread still touches the worker and the events after the
    // destructor and after this test has returned.
    static std::optional<ZovWorker> worker;
    static juce::WaitableEvent started, release, finished;
    worker.emplace();
    worker->post (
        []
        {
            started.signal();
            release.wait (-1); // a cancellation point, like a blocking HTTP read
            finished.signal();
        });
    ASSERT_TRUE (started.wait (2000));
    worker.reset(); // returns after its grace period with the task still blocked
    EXPECT_FALSE (finished.wait (0));
    release.signal();
    EXPECT_TRUE (finished.wait (5000));
}
