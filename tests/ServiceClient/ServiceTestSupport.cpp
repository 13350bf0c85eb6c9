/*
 * Records each log line of the run in one mutex-guarded list shared across threads, so tests can
 * take a mark and read only the lines logged after it. A global gtest environment creates the
 * temporary home and starts recording before any test. At the end of the run it fails on any
 * recorded line holding tokenMarker or "Bearer", case ignored.
 */
#include "ServiceTestSupport.h"

#include "PluginProcessor/SystemLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace zovtest
{
RunLog& RunLog::instance()
{
    static RunLog log;
    return log;
}

RunLog::RunLog()
{
    // The observer is installed only when instance() first builds the log, so SetUp calls
    // instance() to catch lines from the first test on.
    zovlog::setObserver (
        [this] (const juce::String& line)
        {
            const std::lock_guard<std::mutex> lock (mutex);
            lines.push_back (line);
        });
}

size_t RunLog::mark() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return lines.size();
}

std::vector<juce::String> RunLog::since (size_t mark) const
{
    const std::lock_guard<std::mutex> lock (mutex);
    // A mark past the end is clamped: with 3 lines recorded, since(5) returns an empty list
    // instead of an invalid range.
    return { lines.begin() + (std::ptrdiff_t)std::min (mark, lines.size()), lines.end() };
}

juce::var jsonObject (std::initializer_list<std::pair<juce::Identifier, juce::var>> members)
{
    auto object = std::make_unique<juce::DynamicObject>();
    for (auto& [name, value] : members)
        object->setProperty (name, value);
    return juce::var (object.release());
}

namespace
{
    class ServiceTestEnvironment : public ::testing::Environment
    {
    public:
        void SetUp() override
        {
            temporaryHome();
            RunLog::instance();
        }

        void TearDown() override
        {
            for (auto& line : RunLog::instance().since (0))
            {
                EXPECT_FALSE (line.containsIgnoreCase (tokenMarker)) << "a token reached the log: " << line;
                EXPECT_FALSE (line.containsIgnoreCase ("Bearer")) << "a credential reached the log: " << line;
            }
        }
    };

    [[maybe_unused]] const auto* const environment =
        ::testing::AddGlobalTestEnvironment (std::make_unique<ServiceTestEnvironment>().release());
} // namespace
} // namespace zovtest
