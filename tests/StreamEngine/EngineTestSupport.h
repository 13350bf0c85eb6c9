#pragma once

#include "ServiceClient/ServiceClient.h"
#include "support/TemporaryHome.h"

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <functional>

namespace enginetest
{
// Keeps the settings file of the test run apart from the user's. The settings object reads its file
// once per process, so this must run before anything touches it.
inline void useTemporaryHome()
{
    zovtest::temporaryHome();
}

// Points every service call at the given base URL (a test service on loopback).
inline void useServiceAt (const juce::String& url)
{
    useTemporaryHome();
    zovapi::props().setValue ("baseUrl", url);
}

// A loopback port where nothing listens: no request ever leaves the machine.
inline void useUnreachableService()
{
    static const int port = []
    {
        juce::StreamingSocket probe;
        probe.createListener (0, "127.0.0.1");
        const int p = probe.getBoundPort();
        probe.close();
        return p;
    }();
    useServiceAt ("http://127.0.0.1:" + juce::String (port));
}

inline bool waitUntil (const std::function<bool()>& condition, int timeoutMs = 10000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32)timeoutMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        juce::Thread::sleep (5);
    }
    return true;
}
} // namespace enginetest
