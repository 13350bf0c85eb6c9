#pragma once

#include <juce_core/juce_core.h>

#include "ServiceClient/ServiceClient.h"

#include <deque>
#include <functional>

// The process-wide background thread that runs posted tasks one at a time, in posting order.
class ZovWorker : private juce::Thread
{
public:
    static ZovWorker& instance();

    // Queues the task and makes sure the thread runs. Never blocks on the task.
    void post (std::function<void()> task);

    // Public so tests can run a worker of their own; the plug-in only uses instance().
    ZovWorker();
    ~ZovWorker() override;

    using juce::Thread::isThreadRunning;

    // The handle a task passes to its service call: shutting the worker down cancels that call, so the
    // running task ends within the destructor's wait instead of waiting out its time-out.
    zovapi::Inflight& requests() { return taskRequests; }

private:
    void run() override;

    juce::CriticalSection queueLock;
    std::deque<std::function<void()>> queue;
    std::atomic<bool> closed{ false };
    zovapi::Inflight taskRequests;
};
