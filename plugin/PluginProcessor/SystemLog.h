#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace zovlog
{
// Writes one line to the system log: the unified log on macOS, syslog (the journal) elsewhere.
// Never call it from a real-time thread.
void log (const juce::String& text);

// Every line is also handed to this observer when one is set (tests read the log this way).
using Observer = std::function<void (const juce::String&)>;
void setObserver (Observer observer);
} // namespace zovlog
