// How long a cancel takes to end a request that waits on a stalled service, and for comparison how long a
// request that is answered at once takes. Prints a summary; asserts nothing.
//   service_cancel_timing [rounds]

#include "ServiceClient/ServiceClient.h"
#include "ServiceClient/ServiceTestSupport.h"
#include "fixtures/TestService.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <utility>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
using zovtest::TestService;

// Fractional milliseconds on the steady clock, which never runs backwards, so no sample comes out
// negative even if the wall clock is changed during a run.
double msSince (Clock::time_point t)
{
    return std::chrono::duration<double, std::milli> (Clock::now() - t).count();
}

// Takes the samples by value, so sorting here leaves the caller's vector as it was; after the sort
// the minimum and maximum are simply the two ends.
void summarise (const char* what, std::vector<double> ms)
{
    std::sort (ms.begin(), ms.end());
    // Nearest rank, truncated: with 30 samples, q = 0.9 picks index (size_t)(0.9 * 29) = 26, the
    // 27th smallest. Each vector holds one sample per round, and there is always at least one
    // round.
    const auto at = [&] (double q) { return ms[(size_t)(q * (double)(ms.size() - 1))]; };
    std::printf ("%-40s n=%zu  min %.1f  median %.1f  p90 %.1f  max %.1f ms\n", what, ms.size(), ms.front(), at (0.5),
                 at (0.9), ms.back());
}
} // namespace

int main (int argc, char** argv)
{
    // No argument gives 30 rounds; atoi reads 0 from text it cannot parse, and max raises that, or
    // any negative count, to 1.
    const int rounds = argc > 1 ? std::max (1, std::atoi (argv[1])) : 30;
    zovtest::temporaryHome();

    TestService service;
    zovapi::props().setValue ("baseUrl", juce::String (service.url()));
    service.stall (TestService::startPath);

    // Running total of live/start requests over every configuration, so each round waits for its
    // own request and not one an earlier round already sent.
    int sentSoFar = 0;
    // Cancels land right as the request arrives, or staggered over the following second (JUCE polls curl).
    for (const auto& [timeoutMs, stagger] : { std::pair{ 8000, false }, { 8000, true }, { 600000, true } })
    {
        std::vector<double> sendToArrival, cancelCall, cancelToReturn, answered;
        for (int i = 0; i < rounds; ++i)
        {
            // Fresh each round: a flag left raised by the previous round would refuse this request
            // before anything is sent.
            zovapi::Inflight inflight;
            const auto sent = Clock::now();
            auto pending = std::async (std::launch::async,
                                       [&]
                                       {
                                           int status = 0;
                                           zovapi::postJson (TestService::startPath, zovtest::jsonObject ({}), {},
                                                             status, timeoutMs, &inflight);
                                       });
            if (! service.waitForRequest (TestService::startPath, ++sentSoFar))
                return 1;
            sendToArrival.push_back (msSince (sent));
            // Staggers step by 97 ms up to 970 ms, then wrap: round 11 waits (11 * 97) % 1000 = 67
            // ms.
            if (stagger)
                std::this_thread::sleep_for (std::chrono::milliseconds ((i * 97) % 1000));

            const auto cancelAt = Clock::now();
            inflight.cancelled = true;
            {
                const juce::ScopedLock sl (inflight.lock);
                if (inflight.stream != nullptr)
                    inflight.stream->cancel();
            }
            // Times only raising the flag and aborting the stream, not the request's end, which is
            // measured next.
            cancelCall.push_back (msSince (cancelAt));
            // No limit: a cancel that ends nothing leaves this wait to the request's own time-out,
            // 600 s in the last configuration.
            pending.wait();
            cancelToReturn.push_back (msSince (cancelAt));
            // Only after postJson has returned, so a return counts as the cancel's doing and not
            // the service's.
            service.releaseStalled();

            const auto t = Clock::now();
            int status = 0;
            // Another path, not stalled, and no Inflight: the baseline of a request answered at
            // once.
            zovapi::postJson (TestService::stopPath, zovtest::jsonObject ({}), {}, status, timeoutMs, nullptr);
            answered.push_back (msSince (t));
        }

        std::printf ("timeout %d ms, cancel %s\n", timeoutMs, stagger ? "0-1000 ms after arrival" : "at arrival");
        summarise ("  request sent -> arrived at the service", sendToArrival);
        summarise ("  the cancel call itself", cancelCall);
        summarise ("  cancel -> postJson returned", cancelToReturn);
        summarise ("  answered request, whole call", answered);
    }
    return 0;
}
