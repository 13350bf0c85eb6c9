/*
 * Holds the process-wide log threshold and the optional log callback. `InitLogger` replaces both
 * under one lock. `log` drops messages above the threshold, copies the callback under the lock and
 * calls it after the lock is released; without a callback it writes the message to stderr.
 */
#include "Log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace rtc
{
namespace
{
    // Only Warning and more severe messages pass until InitLogger is called.
    std::atomic<LogLevel> currentLevel{ LogLevel::Warning };
    std::mutex callbackLock;
    LogCallback currentCallback;

    // None maps to an empty name; `log` never prints one, because `logEnabled` rejects None.
    const char* levelName (LogLevel level)
    {
        switch (level)
        {
        case LogLevel::Fatal:
            return "fatal";
        case LogLevel::Error:
            return "error";
        case LogLevel::Warning:
            return "warning";
        case LogLevel::Info:
            return "info";
        case LogLevel::Debug:
            return "debug";
        case LogLevel::Verbose:
            return "verbose";
        case LogLevel::None:
            break;
        }
        return "";
    }
} // namespace

void InitLogger (LogLevel level, LogCallback callback)
{
    std::lock_guard lock (callbackLock);
    currentLevel = level;
    std::swap (currentCallback, callback); // the one replaced goes after the lock is released
}

namespace detail
{
    bool logEnabled (LogLevel level)
    {
        // A message passes when its level's numeric value is no greater than the threshold's, so a
        // lower value means more severe.
        return level != LogLevel::None && static_cast<int> (level) <= static_cast<int> (currentLevel.load());
    }

    void log (LogLevel level, std::string_view message)
    {
        if (! logEnabled (level))
            return;

        // The callback runs outside the lock, so a callback that calls InitLogger does not
        // deadlock on the non-recursive mutex.
        LogCallback callback;
        {
            std::lock_guard lock (callbackLock);
            callback = currentCallback;
        }
        if (callback)
            callback (level, std::string (message));
        else
            std::fprintf (stderr, "rtc %s: %.*s\n", levelName (level), static_cast<int> (message.size()),
                          message.data());
    }
} // namespace detail
} // namespace rtc
