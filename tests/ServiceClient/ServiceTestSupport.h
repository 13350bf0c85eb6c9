#pragma once

// Shared by the service client's test programs. Linking ServiceTestSupport.cpp into a test program
//  - points HOME at a fresh temporary folder before any test runs, so the user's own settings file is never
//    read or written (the settings object reads its file once per process: one scenario per program);
//  - records every log line of the whole run and, at its end, fails if any line holds a token. Every token the
//    tests use contains tokenMarker, so one check covers them all.

#include <juce_core/juce_core.h>

#include <initializer_list>
#include <mutex>
#include <utility>
#include <vector>

namespace zovtest
{
constexpr const char* tokenMarker = "zovtok";

// The temporary home folder; made on the first call, removed at exit after the settings object is gone.
const juce::File& temporaryHome();

// The whole run's log.
class RunLog
{
public:
    static RunLog& instance();

    size_t mark() const;
    std::vector<juce::String> since (size_t mark) const;

private:
    RunLog();
    mutable std::mutex mutex;
    std::vector<juce::String> lines;
};

// A JSON object with its members in the given order, as the callers of postJson build them.
juce::var jsonObject (std::initializer_list<std::pair<juce::Identifier, juce::var>> members);
} // namespace zovtest
