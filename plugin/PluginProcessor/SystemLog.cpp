/*
 * Sends each line to the system log and then to an optional observer. On macOS, one os_log handle
 * for the subsystem/category pair is created on first use. Elsewhere, syslog is opened once under
 * a combined ident. The observer lives in a function-local static guarded by a mutex, so log and
 * setObserver can run on different threads.
 */
#include "SystemLog.h"

#include <mutex>

#if JUCE_MAC
#include <os/log.h>
#else
#include <syslog.h>
#endif

namespace zovlog
{
namespace
{
    constexpr const char* subsystem = "live.zov.velomar";
    constexpr const char* category = "plugin";

    std::mutex observerMutex;
    Observer& observer()
    {
        static Observer current;
        return current;
    }

#if JUCE_MAC
    os_log_t handle()
    {
        static os_log_t logger = os_log_create (subsystem, category);
        return logger;
    }
#else
    // syslog has no subsystem/category pair; the ident carries both, like "live.zov.velomar/plugin".
    void openOnce()
    {
        static const bool opened = []
        {
            // The ident is static because openlog keeps the pointer rather than a copy.
            static const std::string ident = std::string (subsystem) + "/" + category;
            openlog (ident.c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
            return true;
        }();
        juce::ignoreUnused (opened);
    }
#endif
} // namespace

void log (const juce::String& text)
{
#if JUCE_MAC
    auto logger = handle();
    if (os_log_type_enabled (logger, OS_LOG_TYPE_DEFAULT))
        os_log_with_type (logger, OS_LOG_TYPE_DEFAULT, "%{public}s", text.toRawUTF8());
#else
    openOnce();
    syslog (LOG_NOTICE, "%s", text.toRawUTF8());
#endif

    const std::lock_guard<std::mutex> lock (observerMutex);
    // The observer runs under the non-recursive mutex, so it must not call log or setObserver
    // itself.
    if (auto& o = observer())
        o (text);
}

void setObserver (Observer newObserver)
{
    const std::lock_guard<std::mutex> lock (observerMutex);
    observer() = std::move (newObserver);
}
} // namespace zovlog
