#pragma once

#include <glib.h>

#include <atomic>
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
    static std::shared_ptr<EventLoop> acquire();
    // May run on the event thread itself, when a job lets go of the last holder: the thread then ends
    // by itself once the job has returned.
    ~EventLoop();

    EventLoop (const EventLoop&) = delete;
    EventLoop& operator= (const EventLoop&) = delete;

    GMainContext* context() const noexcept { return ctx; }
    bool onLoopThread() const noexcept;

    // Runs `job` on the event thread soon, without waiting for it.
    void post (std::function<void()> job);
    // A repeating timer on the event thread; the caller destroys and unrefs the source.
    GSource* addTimer (unsigned intervalMs, GSourceFunc callback, gpointer data);

    // Runs `job` on the event thread and waits until it has run; runs it in place when called there.
    void runSync (const std::function<void()>& job);

private:
    struct Job
    {
        std::function<void()> run;
        bool* done; // set once run, when someone waits for it
    };
    GSource* attach (GSource* source, GSourceFunc callback, gpointer data);
    void enqueue (std::function<void()> job, bool* done);
    // What the sources that run the jobs look at: it lives as long as the event thread, and is cleared
    // when the loop goes (on the event thread, or before the thread is joined).
    struct Liveness
    {
        std::atomic<bool> alive{ true };
        EventLoop* owner = nullptr;
    };
    void runPendingJobs (const Liveness& loop);

    EventLoop();

    GMainContext* ctx = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    std::thread::id threadId;
    mutable std::mutex jobsLock;
    std::condition_variable jobsChanged;
    std::deque<Job> pending;
    std::shared_ptr<Liveness> liveness;
};
} // namespace rtc::detail
