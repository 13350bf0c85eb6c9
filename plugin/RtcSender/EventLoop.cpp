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

std::shared_ptr<EventLoop> EventLoop::acquire()
{
    std::lock_guard lock (instanceLock);
    auto loop = instance.lock();
    if (! loop)
    {
        loop = std::shared_ptr<EventLoop> (new EventLoop());
        instance = loop;
    }
    return loop;
}

EventLoop::EventLoop() : liveness (std::make_shared<Liveness>())
{
    liveness->owner = this;
    ctx = g_main_context_new();
    loop = g_main_loop_new (ctx, FALSE);
    bool running = false;
    // The thread keeps references of its own to the context and the loop, and never touches this object
    // once the loop has ended: the object may be gone by then.
    thread = std::thread (
        [this, &running, threadCtx = g_main_context_ref (ctx), threadLoop = g_main_loop_ref (loop),
         threadLiveness = liveness] // keeps what queued sources look at until the loop has ended
        {
            g_main_context_push_thread_default (threadCtx);
            {
                // Notified under the lock: the constructor's locals go away as soon as it sees `running`.
                std::lock_guard lock (jobsLock);
                threadId = std::this_thread::get_id();
                running = true;
                jobsChanged.notify_all();
            }
            g_main_loop_run (threadLoop);
            g_main_context_pop_thread_default (threadCtx);
            g_main_loop_unref (threadLoop);
            g_main_context_unref (threadCtx);
        });
    std::unique_lock lock (jobsLock);
    jobsChanged.wait (lock, [&] { return running; });
}

EventLoop::~EventLoop()
{
    liveness->alive = false;
    g_main_loop_quit (loop);
    g_main_context_wakeup (ctx);
    if (onLoopThread())
        thread.detach(); // the last holder let go from inside a job; the loop ends by itself
    else
        thread.join();
    g_main_loop_unref (loop);
    g_main_context_unref (ctx);
}

bool EventLoop::onLoopThread() const noexcept
{
    std::lock_guard lock (jobsLock);
    return std::this_thread::get_id() == threadId;
}

GSource* EventLoop::attach (GSource* source, GSourceFunc callback, gpointer data)
{
    g_source_set_callback (source, callback, data, nullptr);
    g_source_attach (source, ctx);
    return source;
}

GSource* EventLoop::addTimer (unsigned intervalMs, GSourceFunc callback, gpointer data)
{
    return attach (g_timeout_source_new (intervalMs), callback, data);
}

void EventLoop::enqueue (std::function<void()> job, bool* done)
{
    // Jobs travel through our own queue under our own lock, so that what the caller wrote before is
    // visible to the job (GLib's own locking is invisible to the thread sanitizer). The source that runs
    // them is made under the same lock, which its callback takes before GLib frees it on the event thread:
    // the sanitizer sees that order too, and takes the allocation here and the free there for no race.
    std::lock_guard lock (jobsLock);
    pending.push_back ({ std::move (job), done });
    // A job may let go of the loop's last holder, on this very thread; the sources still queued must then
    // find out that the loop is gone instead of reaching into it. The event thread holds the liveness
    // record for as long as it runs, so a source never outlives it.
    GSource* source = g_idle_source_new();
    g_source_set_priority (source, G_PRIORITY_HIGH);
    g_source_set_callback (
        source,
        [] (gpointer data) -> gboolean
        {
            const auto& loop = *static_cast<const Liveness*> (data);
            if (loop.alive)
                loop.owner->runPendingJobs (loop);
            return G_SOURCE_REMOVE;
        },
        liveness.get(), nullptr);
    g_source_attach (source, ctx);
    g_source_unref (source);
}

void EventLoop::post (std::function<void()> job)
{
    enqueue (std::move (job), nullptr);
}

void EventLoop::runSync (const std::function<void()>& job)
{
    if (onLoopThread())
    {
        job();
        return;
    }
    bool done = false;
    enqueue ([&job] { job(); }, &done);
    std::unique_lock lock (jobsLock);
    jobsChanged.wait (lock, [&] { return done; });
}

void EventLoop::runPendingJobs (const Liveness& loop)
{
    std::unique_lock lock (jobsLock);
    while (! pending.empty())
    {
        Job next = std::move (pending.front());
        pending.pop_front();
        lock.unlock();
        next.run();
        next.run = nullptr; // whatever the job holds goes before the waiter is released
        if (! loop.alive)
            return; // the job let go of the last holder: this object is gone, and no one waits
        lock.lock();
        if (next.done)
        {
            *next.done = true; // the waiter owns the flag and may free it once it sees it
            jobsChanged.notify_all();
        }
    }
}
} // namespace rtc::detail
