// What reading a reply and writing a body cost at the limits: the parse of the costliest reply the service's
// limit admits, the SDP parse of the longest WHIP answer admitted, the live/stop body for the longest session
// id a reply can carry, and whole calls with such replies as the stream thread (live/start) and the worker
// (the claim) make them. For comparison, JUCE's own parse of a reply the old 1 MiB cap let through. Prints a
// summary; asserts nothing.
//   service_reply_cost [rounds]

#include "RtcSender/Rtc.h"
#include "ServiceClient/BoundedRequest.h"
#include "ServiceClient/JsonBody.h"
#include "ServiceClient/JsonReply.h"
#include "ServiceClient/PairingClaim.h"
#include "ServiceClient/ReplyShapes.h"
#include "ServiceClient/ServiceClient.h"
#include "ServiceClient/ServiceTestSupport.h"
#include "fixtures/TestService.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
using zovtest::HttpReply;
using zovtest::TestService;

void measure (const char* what, int rounds, const std::function<void()>& action)
{
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i)
    {
        const auto started = Clock::now();
        action();
        ms.push_back (std::chrono::duration<double, std::milli> (Clock::now() - started).count());
    }
    std::sort (ms.begin(), ms.end());
    std::printf ("%-58s median %8.2f ms   max %8.2f ms   (%d rounds)\n", what, ms[ms.size() / 2], ms.back(), rounds);
}

std::string longString (size_t bytes)
{
    return "{\"sessionId\":\"" + std::string (bytes - 16, 's') + "\"}";
}

} // namespace

int main (int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max (1, std::atoi (argv[1])) : 50;
    const juce::ScopedJuceInitialiser_GUI juce;
    constexpr auto limit = (size_t)zovapi::serviceReplyLimit;

    const auto keys = zovtest::manyKeys (limit), text = longString (limit);
    std::printf ("service reply limit %zu bytes (%zu members, at most %d in one object), WHIP answer limit %d bytes\n",
                 limit, (size_t)std::count (keys.begin(), keys.end(), ':') - 1, zovapi::maxReplyMembers,
                 zovapi::whipAnswerLimit);

    measure ("parse: many keys at the limit", rounds, [&] { zovapi::parseReply (keys); });
    measure ("parse: one string at the limit", rounds, [&] { zovapi::parseReply (text); });
    measure ("parse: JUCE's own, many keys at the limit", rounds,
             [&] { juce::JSON::parse (juce::String::fromUTF8 (keys.data(), (int)keys.size())); });
    const auto oneObject = zovtest::manyKeysInOneObject (limit);
    measure ("parse: JUCE's own, as many keys in one object", rounds,
             [&] { juce::JSON::parse (juce::String::fromUTF8 (oneObject.data(), (int)oneObject.size())); });

    const auto answer = zovtest::paddedAnswer ((size_t)zovapi::whipAnswerLimit);
    measure ("SDP: an answer of many lines at the limit", rounds,
             [&]
             {
                 try
                 {
                     rtc::Description (answer, "answer");
                 }
                 catch (const std::exception&)
                 {
                 }
             });

    // The longest id a reply can carry, in two-byte characters, as live/stop's body.
    const auto id = juce::String::repeatedString (juce::String::fromUTF8 ("\xc3\xa9"), (int)limit / 2);
    const auto stopBody = zovtest::jsonObject ({ { "sessionId", id } });
    measure ("write: live/stop body, id at the limit", rounds, [&] { zovapi::toJsonBody (stopBody); });

    TestService service;
    zovapi::props().setValue ("baseUrl", juce::String (service.url()));
    service.reply (TestService::startPath, HttpReply::json (200, keys));
    service.reply (TestService::claimPath, HttpReply::json (200, keys));
    zovapi::Inflight inflight;
    measure ("call: live/start, many keys at the limit (stream thread)", rounds,
             [&]
             {
                 int status = 0;
                 zovapi::postJson (TestService::startPath, zovtest::jsonObject ({}), "zovtok_cost", status, 8000,
                                   &inflight);
             });
    measure ("call: claim, many keys at the limit (worker)", rounds, [&] { zovapi::claimPairing ("123456"); });

    const auto old = zovtest::manyKeysInOneObject (1 << 20);
    measure ("parse: JUCE's own, many keys in 1 MiB (the old cap)", 1,
             [&] { juce::JSON::parse (juce::String::fromUTF8 (old.data(), (int)old.size())); });
    return 0;
}
