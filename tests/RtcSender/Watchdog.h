#pragma once

// Signals between a test's threads and the layer's callbacks, and a bound on calls that could hang.

#include "Publisher.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace rtctest
{
// A one-way signal; shared, as a callback may outlive the test's frame.
struct Flag
{
    std::mutex lock;
    std::condition_variable changed;
    bool raised = false;

    void raise()
    {
        std::lock_guard l (lock);
        raised = true;
        changed.notify_all();
    }
    bool waitFor (std::chrono::milliseconds limit)
    {
        std::unique_lock l (lock);
        return changed.wait_for (l, limit, [this] { return raised; });
    }
};

// A hung event thread hangs every later call of the process; end the test with a message instead of
// waiting for the test driver's time-out.
[[noreturn]] inline void stuck (const char* what)
{
    std::fprintf (stderr, "%s never returned: the layer is stuck\n", what);
    std::fflush (stderr);
    std::_Exit (1);
}

template <typename Job> void mustFinish (const char* what, Job job)
{
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread (
        [done, job]
        {
            job();
            done->set_value();
        })
        .detach();
    if (finished.wait_for (std::chrono::seconds (60)) != std::future_status::ready)
        stuck (what);
}

// The offer of a connection made now, within the bound: the event thread still serves the process.
inline std::string newConnectionOffer()
{
    std::string offer;
    mustFinish ("a later connection's offer",
                [&offer]
                {
                    Publisher next;
                    offer = next.offer();
                });
    return offer;
}
} // namespace rtctest
