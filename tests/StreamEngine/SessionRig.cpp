/*
 * Sets up what the stream engine tests run against: the test binary re-executes itself inside a
 * network namespace, every log line is captured with its time, and one processor is driven against
 * a scripted test service and an optional WHIP receiver. SessionLog is the log observer: add runs
 * on whatever thread logs, stores the line under the mutex, wakes waiters, and can start a
 * one-shot action on a thread of its own or throw out of the log call. SessionRig builds the
 * service before the processor and tears down in reverse. The free helpers build a
 * never-connecting SDP answer and normalise or scan the captured lines for assertions.
 */
#include "SessionRig.h"

#include "EngineTestSupport.h"
#include "PluginProcessor/SystemLog.h"
#include "PluginProcessor/ZovWorker.h"

#include <cmath>
#include <cstdlib>
#include <future>
#include <new>
#include <unistd.h>

namespace enginetest
{
// The runner sets its address variables, so finding one means this process already runs inside the
// namespace; otherwise the process is replaced by the runner, and execv only returns if it fails.
void enterTestNamespace (int argc, char** argv)
{
    // run-in-netns leaves its test addresses in the environment of what it runs.
    if (std::getenv ("ZOV_NETNS_ADDR_A") != nullptr)
        return;

    std::string runner = rtctest::fixturePath ("netns/run-in-netns");
    char self[4096];
    // readlink does not add a terminator, so one byte is kept free and set at index n; a failed or
    // empty result aborts.
    const ssize_t n = ::readlink ("/proc/self/exe", self, sizeof (self) - 1);
    if (n <= 0)
        std::abort();
    self[n] = 0;

    // The runner gets its own path as argv[0], then this executable, then the original arguments
    // from argv[1] on, ending with the null that execv requires.
    std::vector<char*> args{ runner.data(), self };
    for (int i = 1; i < argc; ++i)
        args.push_back (argv[i]);
    args.push_back (nullptr);
    ::execv (runner.c_str(), args.data());
    // Never fall back to the host's own namespace.
    std::perror ("run-in-netns");
    // std::_Exit ends at once with status 2, running no atexit handlers or static destructors.
    std::_Exit (2);
}

// ---------------------------------------------------------------------------------------------------------
SessionLog::SessionLog()
{
    // The observer captures this, so it must be cleared before the members that add touches are
    // destroyed.
    zovlog::setObserver ([this] (const juce::String& line) { add (line); });
}

SessionLog::~SessionLog()
{
    // Clearing the observer first stops new lines; the trigger thread, which may still be logging,
    // is then joined, because destroying a joinable std::thread calls std::terminate.
    zovlog::setObserver (nullptr);
    if (triggered.joinable())
        triggered.join();
}

// Runs on the logging thread. The throw and beforeThrow run after the lock is released, so
// beforeThrow may log or call lines without deadlocking on the non-recursive mutex.
void SessionLog::add (const juce::String& line)
{
    std::function<void()> throwing;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        captured.push_back (line);
        capturedAt.push_back (std::chrono::steady_clock::now());
        if (triggerAction && line.startsWith (triggerPrefix))
            triggered = std::thread (std::exchange (triggerAction, nullptr));
        changed.notify_all();
        if (! throwArmed || ! line.startsWith (throwPrefix))
            return;
        // Disarming under the lock keeps the throw one-shot even when several threads log matching
        // lines at once.
        throwArmed = false;
        throwing = std::exchange (beforeThrow, nullptr);
    }
    if (throwing)
        throwing();
    // By now the line is captured and waiters are woken, so lines and waitFor see it despite the
    // throw.
    throw std::bad_alloc();
}

void SessionLog::throwWhenLogged (const juce::String& prefix, std::function<void()> justBefore)
{
    const std::lock_guard<std::mutex> lock (mutex);
    throwPrefix = prefix;
    beforeThrow = std::move (justBefore);
    throwArmed = true;
}

// Returns a copy, so callers scan it without holding the lock while logging goes on.
std::vector<juce::String> SessionLog::lines() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return captured;
}

// add appends to captured and capturedAt together, so index i matches in both; the earliest match
// wins.
std::optional<std::chrono::steady_clock::time_point> SessionLog::loggedAt (const juce::String& prefix) const
{
    const std::lock_guard<std::mutex> lock (mutex);
    for (size_t i = 0; i < captured.size(); ++i)
        if (captured[i].startsWith (prefix))
            return capturedAt[i];
    return std::nullopt;
}

// Scans a snapshot from lines(), so a line logged during the scan is not seen.
bool SessionLog::contains (const juce::String& line) const
{
    for (const auto& l : lines())
        if (l == line)
            return true;
    return false;
}

bool SessionLog::containsPrefix (const juce::String& prefix) const
{
    for (const auto& l : lines())
        if (l.startsWith (prefix))
            return true;
    return false;
}

// The predicate is checked before the first wait and again on every notify from add, so a line
// logged before the call returns true at once; false means nothing matched within timeoutMs.
bool SessionLog::waitFor (const juce::String& prefix, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock (mutex);
    return changed.wait_for (lock, std::chrono::milliseconds (timeoutMs),
                             [&]
                             {
                                 for (const auto& l : captured)
                                     if (l.startsWith (prefix))
                                         return true;
                                 return false;
                             });
}

// Only lines logged after this call can fire the action; an already captured line does not.
void SessionLog::whenLogged (const juce::String& prefix, std::function<void()> action)
{
    const std::lock_guard<std::mutex> lock (mutex);
    triggerPrefix = prefix;
    triggerAction = std::move (action);
}

// ---------------------------------------------------------------------------------------------------------
SessionRig::SessionRig()
{
    // service is declared before processor, so its URL is passed to useServiceAt before the
    // processor exists.
    useServiceAt (service.url());
    processor = std::make_unique<ZovVelomarProcessor>();
}

SessionRig::~SessionRig()
{
    // The processor goes first so its stream thread ends and hands over its goodbye; drainWorker
    // lets that goodbye reach the still-running service, and releaseStalled comes only after.
    processor.reset();
    drainWorker();
    service.releaseStalled();
}

void SessionRig::startPeer (const std::string& script, std::vector<std::string> extra)
{
    // The receiver also ends by itself, should this program be stopped before it can end it.
    std::vector<std::string> args{ "--host", peerHost, "--key", streamKey, "--duration", "120" };
    args.insert (args.end(), extra.begin(), extra.end());
    peer = std::make_unique<rtctest::WhipPeer> (script, args);
}

std::string SessionRig::peerWhipUrl() const
{
    // Built from the host and port the running peer reports.
    return "http://" + peer->host() + ":" + std::to_string (peer->port()) + "/whip/endpoint";
}

void SessionRig::grant (const std::string& whipUrl)
{
    // DynamicObject is reference counted; wrapping it in a var at once gives it an owner that
    // frees it when keep goes out of scope.
    auto* body = new juce::DynamicObject();
    const juce::var keep (body);
    body->setProperty ("sessionId", sessionId);
    body->setProperty ("whipUrl", juce::String (whipUrl));
    body->setProperty ("streamKey", streamKey);
    body->setProperty ("roundName", "Test Round");
    service.reply (zovtest::TestService::startPath,
                   zovtest::HttpReply::json (200, juce::JSON::toString (keep, true).toStdString()));
}

std::string SessionRig::whipOnService (const std::string& path, zovtest::HttpReply reply)
{
    service.reply (path, std::move (reply));
    // Returns the full URL, e.g. the service URL followed by "/whip/silent".
    return service.url() + path;
}

bool SessionRig::waitForState (int wanted, int timeoutMs)
{
    return waitUntil ([&] { return engine().state.load() == wanted; }, timeoutMs);
}

bool SessionRig::waitForThreadEnd (int timeoutMs)
{
    return waitUntil ([&] { return ! engine().isThreadRunning(); }, timeoutMs);
}

// -6 dB gives 10^(-0.3) ≈ 0.501 and -16 dB ≈ 0.158. Blocks round up: 44100 Hz × 0.5 s / 512 =
// 43.07, so 44 blocks. tonePhase persists between calls, so a second play continues the sine
// without a jump.
void SessionRig::play (double rate, double seconds, int blockSize, const std::function<void (int64_t)>& onBlock)
{
    const double left = std::pow (10.0, leftLevelDb / 20.0), right = std::pow (10.0, rightLevelDb / 20.0);
    const auto blocks = (int64_t)std::ceil (rate * seconds / blockSize);
    const auto blockTime = std::chrono::duration<double> (blockSize / rate);

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    const auto start = std::chrono::steady_clock::now();

    for (int64_t b = 0; b < blocks; ++b)
    {
        for (int i = 0; i < blockSize; ++i, ++tonePhase)
        {
            const double s = std::sin (2.0 * juce::MathConstants<double>::pi * toneHz * (double)tonePhase / rate);
            buffer.setSample (0, i, (float)(left * s));
            buffer.setSample (1, i, (float)(right * s));
        }
        // Each block waits for start + b × blockTime rather than sleeping a block's length, so
        // lateness does not accumulate; a late block is processed at once.
        std::this_thread::sleep_until (
            start + std::chrono::duration_cast<std::chrono::steady_clock::duration> (blockTime * (double)b));
        processor->processBlock (buffer, midi);
        if (onBlock)
            onBlock (b);
    }
}

// Waits at most 30 s for the marker task and returns without failing if it has not run; the
// shared_ptr keeps the promise alive for a task that runs after that.
void SessionRig::drainWorker()
{
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    ZovWorker::instance().post ([done] { done->set_value(); });
    ran.wait_for (std::chrono::seconds (30));
}

// ---------------------------------------------------------------------------------------------------------
std::string answerThatNeverConnects()
{
    // 32 "AB" pairs joined by colons, the shape of a 32-byte sha-256 fingerprint.
    std::string fingerprint;
    for (int i = 0; i < 32; ++i)
        fingerprint += (i == 0 ? "" : ":") + std::string ("AB");

    // Port 9 on the peer's address: nothing listens there, so no connectivity check is ever answered.
    return "v=0\r\n"
           "o=- 1 1 IN IP4 0.0.0.0\r\n"
           "s=-\r\n"
           "t=0 0\r\n"
           "a=group:BUNDLE audio\r\n"
           "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "a=mid:audio\r\n"
           "a=recvonly\r\n"
           "a=rtcp-mux\r\n"
           "a=rtpmap:111 opus/48000/2\r\n"
           "a=ice-ufrag:nowhere\r\n"
           "a=ice-pwd:nowherenowherenowhere00\r\n"
           "a=fingerprint:sha-256 " +
           fingerprint +
           "\r\n"
           "a=setup:active\r\n"
           "a=candidate:1 1 UDP 2130706431 " +
           std::string (peerHost) +
           " 9 typ host\r\n"
           "a=end-of-candidates\r\n";
}

std::vector<juce::String> normalised (const std::vector<juce::String>& lines)
{
    std::vector<juce::String> out;
    for (auto line : lines)
    {
        // "POST api/plugin/live/start -> 200 in 12ms (cancelled)" splits at the last " in " into
        // the head and "ms (cancelled)", giving "... in *ms (cancelled)".
        if (line.startsWith ("POST ") && line.contains (" in ") && line.contains ("ms"))
        {
            const auto head = line.upToLastOccurrenceOf (" in ", false, false);
            const auto tail =
                line.fromLastOccurrenceOf (" in ", false, false).fromFirstOccurrenceOf ("ms", true, false);
            line = head + " in *" + tail;
        }
        if (line.startsWith ("exit: handing goodbye to worker, frames="))
            line = "exit: handing goodbye to worker, frames=*";
        out.push_back (line);
    }
    return out;
}

// Both sessionToken and streamKey start with this marker, so one search covers both.
bool keepsSecrets (const std::vector<juce::String>& lines)
{
    for (const auto& l : lines)
        if (l.contains ("zovtok"))
            return false;
    return true;
}
} // namespace enginetest
