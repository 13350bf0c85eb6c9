#include "ZovWorker.h"

#include "SystemLog.h"

#include <exception>

#if JUCE_LINUX || JUCE_MAC || JUCE_BSD
#include <pthread.h>
#endif

ZovWorker& ZovWorker::instance()
{
    static ZovWorker worker;
    return worker;
}

ZovWorker::ZovWorker() : juce::Thread ("zov-velomar-worker") {}

ZovWorker::~ZovWorker()
{
    closed.store (true);
    signalThreadShouldExit();
    taskRequests.cancelled.store (true);
    {
        const juce::ScopedLock sl (taskRequests.lock);
        if (taskRequests.stream != nullptr)
            taskRequests.stream->cancel();
    }
    notify();
    // The plug-in's own tasks end at once now: their service calls are cancelled above. Any other task
    // still running after 4 s is left to finish on its own: the worker thread never acts on the forced
    // cancel that stopThread then sends (see run), and this destructor waits no longer.
    stopThread (4000);
    // Whatever is still queued is discarded here, without running.
}

void ZovWorker::post (std::function<void()> task)
{
    // A post that races the plug-in's unload finds the worker closed and is dropped.
    if (closed.load())
        return;

    {
        const juce::ScopedLock sl (queueLock);
        queue.push_back (std::move (task));
    }

    startThread (juce::Thread::Priority::normal);
    notify();
}

void ZovWorker::run()
{
#if JUCE_LINUX || JUCE_MAC || JUCE_BSD
    // stopThread's time-out ends in pthread_cancel. On glibc that unwinds the thread into the
    // catch-alls below and in juce::Thread, which aborts the whole host process at exit. A slow
    // task (an HTTP call waiting for its time-out) must never take the host down with it.
    pthread_setcancelstate (PTHREAD_CANCEL_DISABLE, nullptr);
#endif

    for (;;)
    {
        if (threadShouldExit())
            return;

        std::function<void()> task;
        {
            const juce::ScopedLock sl (queueLock);
            if (! queue.empty())
            {
                task = std::move (queue.front());
                queue.pop_front();
            }
        }

        if (! task)
        {
            wait (500);
            continue;
        }

        try
        {
            task();
        }
        catch (const std::exception& e)
        {
            zovlog::log ("worker task threw: " + juce::String::fromUTF8 (e.what()));
        }
        catch (...)
        {
            zovlog::log ("worker task threw");
        }
    }
}
