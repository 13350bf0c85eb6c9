#include "EventLoop.h"

#include <condition_variable>
#include <mutex>

namespace rtc::detail
{
namespace
{
    std::mutex instanceLock;
    std::weak_ptr<EventLoop> instance;

    struct SyncJob
    {
        const std::function<void ()>* job;
        std::mutex lock;
        std::condition_variable doneSignal;
        bool done = false;
    };
} // namespace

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
    std::mutex startLock;
    std::condition_variable started;
    bool running = false;
    thread = std::thread (
        [&]
        {
            g_main_context_push_thread_default (ctx);
            {
                std::lock_guard lock (startLock);
                running = true;
            }
            started.notify_one ();
            g_main_loop_run (loop);
            g_main_context_pop_thread_default (ctx);
        });
    threadId = thread.get_id ();
    std::unique_lock lock (startLock);
    started.wait (lock, [&] { return running; });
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

void EventLoop::runSync (const std::function<void ()>& job)
{
    if (onLoopThread ())
    {
        job ();
        return;
    }

    SyncJob sync;
    sync.job = &job;
    GSource* source = g_idle_source_new ();
    g_source_set_priority (source, G_PRIORITY_HIGH);
    g_source_set_callback (
        source,
        [] (gpointer data) -> gboolean
        {
            auto* s = static_cast<SyncJob*> (data);
            (*s->job) ();
            // Notify under the lock: the waiter owns `s` and may free it as soon as it sees `done`.
            std::lock_guard lock (s->lock);
            s->done = true;
            s->doneSignal.notify_one ();
            return G_SOURCE_REMOVE;
        },
        &sync, nullptr);
    g_source_attach (source, ctx);
    g_source_unref (source);

    std::unique_lock lock (sync.lock);
    sync.doneSignal.wait (lock, [&] { return sync.done; });
}
} // namespace rtc::detail
