#pragma once

#include "ServiceClient/ServiceClient.h"

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <functional>

namespace enginetest
{
// Keeps the settings file of the test run apart from the user's, and points the service at a
// loopback port where nothing listens: no request ever leaves the machine.
inline void useUnreachableService ()
{
    static const bool once = []
    {
        const auto home = juce::File::createTempFile ("zov-engine-home");
        home.createDirectory ();
        setenv ("HOME", home.getFullPathName ().toRawUTF8 (), 1);

        juce::StreamingSocket probe;
        probe.createListener (0, "127.0.0.1");
        const int port = probe.getBoundPort ();
        probe.close ();
        zovapi::props ().setValue ("baseUrl", "http://127.0.0.1:" + juce::String (port));
        return true;
    }();
    juce::ignoreUnused (once);
}

inline bool waitUntil (const std::function<bool ()>& condition, int timeoutMs = 10000)
{
    const auto end = juce::Time::getMillisecondCounter () + (juce::uint32)timeoutMs;
    while (!condition ())
    {
        if (juce::Time::getMillisecondCounter () > end)
            return false;
        juce::Thread::sleep (5);
    }
    return true;
}
} // namespace enginetest
