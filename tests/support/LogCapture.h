/*
 * Records each line zovlog reports to its observer, from construction until destruction. lines()
 * hands back a copy, contains() searches that copy for an exact match, and clear() empties it.
 */
#pragma once

#include "PluginProcessor/SystemLog.h"

#include <mutex>
#include <vector>

// Collects every line logged while it lives.
class LogCapture
{
public:
    LogCapture()
    {
        zovlog::setObserver (
            [this] (const juce::String& line)
            {
                // Lines are appended under the mutex, so lines() and clear() can run on another
                // thread while logging goes on.
                const std::lock_guard<std::mutex> lock (mutex);
                captured.push_back (line);
            });
    }

    ~LogCapture() { zovlog::setObserver (nullptr); }

    std::vector<juce::String> lines() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return captured;
    }

    bool contains (const juce::String& line) const
    {
        for (auto& l : lines())
            if (l == line)
                return true;
        return false;
    }

    void clear()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        captured.clear();
    }

private:
    mutable std::mutex mutex;
    std::vector<juce::String> captured;
};
