#pragma once

#include <juce_core/juce_core.h>

#include "EngineLimits.h"
#include "ServiceClient/ServiceClient.h"

#include <atomic>
#include <cstdint>

class ZovVelomarProcessor;
struct SessionEnd;

// The live stream engine of one plug-in instance: go live, end session, and the stream thread.
class StreamEngine : private juce::Thread
{
public:
    enum State : int
    {
        idle = 0,
        connecting = 1,
        live = 2,
        ending = 3,
        failed = 4
    };

    explicit StreamEngine (ZovVelomarProcessor& owner);
    ~StreamEngine() override;

    void goLive (const juce::String& token);
    void endSession();
    void setStatus (const juce::String& text);

    // A copy of the status text, taken under its lock.
    juce::String statusText() const;

    using juce::Thread::isThreadRunning;

    ZovVelomarProcessor& owner;
    zovapi::Inflight inflight;
    std::atomic<int> state{ idle };
    std::atomic<int64_t> liveSinceMs{ 0 };
    juce::CriticalSection statusLock;
    juce::String status;
    juce::CriticalSection tokenLock;
    juce::String token;

    // Read by the stream thread when a session starts; change only while no session runs.
    EngineLimits limits;

private:
    void run() override;
    void runSession (const juce::String& sessionToken, SessionEnd& end);
    void stream (SessionEnd& end);
    void requestStop();
};
