#include "PluginProcessor/SystemLog.h"
#include "support/LogCapture.h"
#include "support/RealtimeGuard.h"

#include <gtest/gtest.h>

#include <syslog.h>

// Each line goes to syslog once, byte for byte as UTF-8, under the plug-in's identity, and the
// observer sees the very same text.
TEST (SystemLog, EachLineReachesSyslogAndTheObserverUnchanged)
{
    const juce::String texts[] = {
        "liveStart ok: session=s-42",
        juce::String::fromUTF8 ("can\xe2\x80\x99t reach zov \xe2\x80\x94 check the server URL"),
        juce::String::fromUTF8 ("round \xc2\xb7 48 kHz \xc2\xb7 stereo"),
        "100% of %s %n", // format characters stay text
        "",
    };
    for (const auto& text : texts)
    {
        LogCapture capture;
        zovlog::log (text);

        const auto line = rtguard::lastSyslogLine();
        EXPECT_EQ (line.ident, "live.zov.velomar/plugin");
        EXPECT_EQ (LOG_PRI (line.priority), LOG_NOTICE);
        EXPECT_EQ (line.text, text.toStdString());
        ASSERT_EQ (capture.lines().size(), 1u);
        EXPECT_EQ (capture.lines()[0], text);
    }
}
