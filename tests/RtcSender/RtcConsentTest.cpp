// Consent freshness (RFC 7675): once a receiver stops answering, the sender stops sending to it, and says
// so in its log. The ICE library gives consent up 10 s after the last answered check (inside the 30 s
// the RFC allows); the last answer comes shortly before the freeze. Runs inside a network namespace of its own
// (tests/fixtures/netns/run-in-netns), so the kernel's UDP counters for the namespace count this test's datagrams and
// nothing else.

#include "Publisher.h"
#include "WhipPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// UDP datagrams sent so far in this network namespace.
long udpDatagramsSent()
{
    std::ifstream snmp ("/proc/self/net/snmp");
    std::string names, values;
    while (std::getline (snmp, names))
    {
        if (names.rfind ("Udp:", 0) != 0 || ! std::getline (snmp, values))
            continue;
        std::istringstream n (names), v (values);
        for (std::string name, value; n >> name && v >> value;)
            if (name == "OutDatagrams")
                return std::stol (value);
    }
    return -1;
}

double secondsBetween (Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double> (b - a).count();
}

TEST (RtcConsentTest, AFrozenReceiverMakesTheSenderStopWithinTheConsentTimeoutAndSaySo)
{
    if (! std::getenv ("ZOV_NETNS_ADDR_A"))
        GTEST_SKIP() << "runs only inside tests/fixtures/netns/run-in-netns";
    ASSERT_GE (udpDatagramsSent(), 0);

    rtctest::WhipPeer peer ("whip_aiortc.py");
    rtctest::Publisher publisher;
    struct Line
    {
        rtc::LogLevel level;
        std::string text;
        Clock::time_point at;
    };
    struct Log
    {
        std::mutex lock;
        std::vector<Line> lines;
    };
    auto log = std::make_shared<Log>();
    rtc::InitLogger (rtc::LogLevel::Warning,
                     [log] (rtc::LogLevel level, std::string line)
                     {
                         const auto at = Clock::now();
                         std::lock_guard lock (log->lock);
                         log->lines.push_back ({ level, std::move (line), at });
                     });
    const auto reply = peer.publish (publisher.offer());
    ASSERT_EQ (reply.status, 201) << reply.body;
    ASSERT_TRUE (publisher.connect (reply.body));

    // The stream goes on as the engine's does: a frame every 20 ms while the track is open, dropped after.
    std::atomic<bool> stop{ false };
    std::thread stream (
        [&]
        {
            while (! stop)
                publisher.streamTone (1);
        });

    std::this_thread::sleep_for (std::chrono::seconds (2));
    const long beforeFreeze = udpDatagramsSent();
    std::this_thread::sleep_for (std::chrono::seconds (1));
    const long perSecond = udpDatagramsSent() - beforeFreeze;
    // The receiver reports every 0.5-1.5 s. A few seconds more set an age counted from the connection
    // well apart from one counted from the receiver's last report.
    std::this_thread::sleep_for (std::chrono::seconds (3));

    peer.freeze();
    const auto frozenAt = Clock::now();
    long last = udpDatagramsSent();
    auto lastSentAt = frozenAt;
    std::optional<Clock::time_point> closedAt;
    // Watch until nothing has been sent for 8 s (longer than the 4-6 s between consent checks, so that
    // checks that go on would be seen), or 45 s at most.
    constexpr double quietEnough = 8.0, watchAtMost = 45.0;
    while (secondsBetween (frozenAt, Clock::now()) < watchAtMost &&
           secondsBetween (lastSentAt, Clock::now()) < quietEnough)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
        const long now = udpDatagramsSent();
        if (now != last)
            lastSentAt = Clock::now();
        last = now;
        if (! closedAt && ! publisher.track->isOpen())
            closedAt = Clock::now();
    }
    stop = true;
    stream.join();
    const bool failed = publisher.waitFailedOrClosed (std::chrono::milliseconds (0));

    std::cout << "before the freeze: " << perSecond << " datagrams/s; after it, the last datagram went out after "
              << secondsBetween (frozenAt, lastSentAt) << " s; track closed after "
              << (closedAt ? secondsBetween (frozenAt, *closedAt) : -1.0) << " s\n";
    EXPECT_GT (perSecond, 40); // the stream itself, before the freeze
    ASSERT_TRUE (closedAt.has_value()) << "the track stayed open";
    EXPECT_TRUE (failed) << "consent expiry fails the connection";
    EXPECT_LT (secondsBetween (frozenAt, lastSentAt), watchAtMost - quietEnough) << "still sending";
    // Consent expires 30 s after the last answered check, which came before the freeze; the scheduler
    // may add a little on a loaded machine.
    // At most 10 s after the freeze, and a loaded machine's scheduler may add a little.
    EXPECT_LE (secondsBetween (frozenAt, lastSentAt), 12.0);
    EXPECT_LE (secondsBetween (frozenAt, *closedAt), 12.0);
    EXPECT_FALSE (publisher.track->isOpen());

    rtc::InitLogger (rtc::LogLevel::Warning, nullptr);
    std::lock_guard lock (log->lock);
    int expiries = 0;
    for (const auto& line : log->lines)
        if (line.text.find ("consent expired") != std::string::npos)
        {
            ++expiries;
            std::cout << "log: " << line.text << " (" << secondsBetween (frozenAt, line.at) << " s after the freeze)\n";
            EXPECT_EQ (line.level, rtc::LogLevel::Warning);
            const std::string lead = "consent expired: last heard from the peer ";
            ASSERT_EQ (line.text.rfind (lead, 0), 0u) << line.text;
            ASSERT_EQ (line.text.substr (line.text.size() - 6), " s ago") << line.text;
            const double age = std::stod (line.text.substr (lead.size()));
            // Nothing came after the freeze, and the last report shortly before it: the age counts from
            // there, not from when the connection was made.
            const double sinceFreeze = secondsBetween (frozenAt, line.at);
            EXPECT_GE (age, sinceFreeze - 0.25) << line.text;
            EXPECT_LE (age, sinceFreeze + 2.5) << line.text;
        }
    EXPECT_EQ (expiries, 1);
}
} // namespace
