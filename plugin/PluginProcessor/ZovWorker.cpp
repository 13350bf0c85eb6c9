#include "ZovWorker.h"

#include "SystemLog.h"

#include <exception>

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
    notify();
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
