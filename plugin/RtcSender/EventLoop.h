#pragma once

#include <glib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace rtc::detail
{
// The one GLib event thread that serves every live connection of the process. It exists while at
// least one connection holds it, so a process (or a host unloading the plug-in) with no connection
// left has no thread of ours running.
class EventLoop
{
public:
    static std::shared_ptr<EventLoop> acquire ();
    ~EventLoop ();

    EventLoop (const EventLoop&) = delete;
    EventLoop& operator= (const EventLoop&) = delete;

    GMainContext* context () const noexcept { return ctx; }
    bool onLoopThread () const noexcept;

    // Runs `job` on the event thread and waits until it has run; runs it in place when called there.
    void runSync (const std::function<void ()>& job);

private:
    struct SyncJob;
    void runPendingJobs ();

    EventLoop ();

    GMainContext* ctx = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    std::thread::id threadId;
    mutable std::mutex jobsLock;
    std::condition_variable jobsChanged;
    std::deque<SyncJob*> pending;
};
} // namespace rtc::detail
