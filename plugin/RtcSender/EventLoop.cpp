#include "EventLoop.h"

#include <condition_variable>
#include <mutex>

namespace rtc::detail
{
namespace
{
    std::mutex instanceLock;
    std::weak_ptr<EventLoop> instance;
} // namespace

struct EventLoop::SyncJob
{
    const std::function<void ()>* job = nullptr;
    bool done = false;
};

std::shared_ptr<EventLoop> EventLoop::acquire ()
{
    std::lock_guard lock (instanceLock);
    auto loop = instance.lock ();
    if (!loop)
    {
        loop = std::shared_ptr<EventLoop> (new EventLoop ());
        instance = loop;
    }
    return loop;
}

EventLoop::EventLoop ()
{
    ctx = g_main_context_new ();
    loop = g_main_loop_new (ctx, FALSE);
    bool running = false;
    thread = std::thread (
        [this, &running]
        {
            g_main_context_push_thread_default (ctx);
            {
                // Notified under the lock: the constructor's locals go away as soon as it sees `running`.
                std::lock_guard lock (jobsLock);
                threadId = std::this_thread::get_id ();
                running = true;
                jobsChanged.notify_all ();
            }
            g_main_loop_run (loop);
            g_main_context_pop_thread_default (ctx);
        });
    std::unique_lock lock (jobsLock);
    jobsChanged.wait (lock, [&] { return running; });
}

EventLoop::~EventLoop ()
{
    g_main_loop_quit (loop);
    g_main_context_wakeup (ctx);
    if (onLoopThread ())
        thread.detach (); // the last holder let go from inside a callback; the loop ends by itself
    else
        thread.join ();
    g_main_loop_unref (loop);
    g_main_context_unref (ctx);
}

bool EventLoop::onLoopThread () const noexcept
{
    std::lock_guard lock (jobsLock);
    return std::this_thread::get_id () == threadId;
}

void EventLoop::runSync (const std::function<void ()>& job)
{
    if (onLoopThread ())
    {
        job ();
        return;
    }

    // The job travels through our own queue under our own lock, so that what the caller wrote
    // before is visible to the job (GLib's own locking is invisible to the thread sanitizer).
    SyncJob sync;
    sync.job = &job;
    {
        std::lock_guard lock (jobsLock);
        pending.push_back (&sync);
    }
    GSource* source = g_idle_source_new ();
    g_source_set_priority (source, G_PRIORITY_HIGH);
    g_source_set_callback (
        source,
        [] (gpointer self) -> gboolean
        {
            static_cast<EventLoop*> (self)->runPendingJobs ();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach (source, ctx);
    g_source_unref (source);

    std::unique_lock lock (jobsLock);
    jobsChanged.wait (lock, [&] { return sync.done; });
}

void EventLoop::runPendingJobs ()
{
    std::unique_lock lock (jobsLock);
    while (!pending.empty ())
    {
        SyncJob* sync = pending.front ();
        pending.pop_front ();
        lock.unlock ();
        (*sync->job) ();
        lock.lock ();
        sync->done = true; // the waiter owns `sync` and may free it once it sees this
        jobsChanged.notify_all ();
    }
}
} // namespace rtc::detail
