#include "OneShotWait.h"

#include <chrono>
#include <stdexcept>

OneShotWait::OneShotWait() : promise (std::make_shared<std::promise<void>>()), future (promise->get_future()) {}

std::function<void()> OneShotWait::resolver() const
{
    return [p = promise]
    {
        try
        {
            p->set_value();
        }
        catch (const std::future_error&)
        {
            // Resolved before: nothing more to say.
        }
    };
}

void OneShotWait::wait (uint32_t limitMs, int sliceMs, const juce::String& timeoutText,
                        const std::function<bool()>& shouldExit)
{
    const uint32_t deadline = juce::Time::getMillisecondCounter() + limitMs;

    for (;;)
    {
        if (shouldExit())
            throw std::runtime_error ("cancelled");

        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (sliceMs);
        if (future.wait_until (until) == std::future_status::ready)
            return;

        if (juce::Time::getMillisecondCounter() >= deadline)
            throw std::runtime_error (shouldExit() ? "cancelled" : timeoutText.toStdString());
    }
}
