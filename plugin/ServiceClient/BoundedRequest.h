#pragma once

#include "ServiceClient.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zovapi
{
// Far above any reply of the service or of a media server. A longer reply is not read any further.
constexpr int maxReplyBytes = 1 << 20;

// Publishes a request's stream in a cancel handle for as long as it lives, and withdraws it however the
// request ends, so a canceller never reaches a stream that is gone. A handle already cancelled refuses the
// request instead: then nothing may be sent.
class InflightPublication
{
public:
    InflightPublication (Inflight* handle, juce::WebInputStream& stream);
    ~InflightPublication();

    bool refused() const { return wasRefused; }

    InflightPublication (const InflightPublication&) = delete;
    InflightPublication& operator= (const InflightPublication&) = delete;

private:
    Inflight* inflight = nullptr;
    bool wasRefused = false;
};

// Cancels the stream once limitMs have passed, whatever it is doing: curl's own time-out only fires below
// 100 bytes a second, so a server that trickles or floods would otherwise hold the caller for as long as it
// likes. Stops watching when destroyed; it must go before the stream does.
class RequestDeadline
{
public:
    RequestDeadline (juce::WebInputStream& stream, int limitMs);
    ~RequestDeadline();

    // True once its time is up; fired() only once it has cancelled the stream.
    bool passed() const;
    bool fired() const { return expired.load(); }

    RequestDeadline (const RequestDeadline&) = delete;
    RequestDeadline& operator= (const RequestDeadline&) = delete;

private:
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::atomic<bool> expired{ false };
    std::chrono::steady_clock::time_point due;
    std::thread watcher;
};

struct RequestOutcome
{
    enum class Ending
    {
        answered, // a status arrived; a cancel may have cut the reading of its body short
        noAnswer, // no connection, no response, or cancelled before the response
        notMade,  // the handle was cancelled before the request could be published
        tooLarge, // the reply was longer than maxReplyBytes
        timedOut  // the call's time ran out
    };

    Ending ending = Ending::noAnswer;
    int status = 0;    // 0 for every ending but answered
    juce::String body; // what was read of the reply; empty for every ending but answered
};

// Makes the request that stream is set up for, cancellable through inflight (may be null): connects and
// reads the whole reply, but never for longer than timeoutMs and never more than maxReplyBytes of it.
RequestOutcome performBoundedRequest (juce::WebInputStream& stream, Inflight* inflight, int timeoutMs);

// What a request's log line adds for endings the status alone does not explain; empty for the others.
juce::String endingNote (RequestOutcome::Ending ending);
} // namespace zovapi
