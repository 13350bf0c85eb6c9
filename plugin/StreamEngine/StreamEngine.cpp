#include "StreamEngine.h"

#include "PluginProcessor/PluginProcessor.h"
#include "PluginProcessor/SystemLog.h"

StreamEngine::StreamEngine (ZovVelomarProcessor& o) : juce::Thread ("zov-velomar-stream"), owner (o) {}

StreamEngine::~StreamEngine()
{
    signalThreadShouldExit();
    inflight.cancelled.store (true);
    {
        const juce::ScopedLock sl (inflight.lock);
        if (inflight.stream != nullptr)
            inflight.stream->cancel();
    }
    notify();
    stopThread (3000);
}

void StreamEngine::goLive (const juce::String& newToken)
{
    juce::ignoreUnused (newToken);
}

void StreamEngine::endSession()
{
    if (! isThreadRunning())
        state.store (idle);
}

void StreamEngine::setStatus (const juce::String& text)
{
    const juce::ScopedLock sl (statusLock);
    status = text;
}

juce::String StreamEngine::statusText() const
{
    const juce::ScopedLock sl (statusLock);
    return status;
}

void StreamEngine::run() {}
