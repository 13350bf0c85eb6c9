#pragma once

// One plug-in instance with everything a live session talks to: the test service on loopback and,
// when asked for, a real WHIP receiver (tests/fixtures/whip) on the namespace's test address.
//
// The engine gathers on every interface, so whatever uses this runs inside a network namespace of its
// own: call enginetest::enterTestNamespace (argc, argv) first thing in main.

#include "PluginProcessor/PluginProcessor.h"
#include "WhipPeer.h"
#include "fixtures/TestService.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace enginetest
{
// Re-runs this program through tests/fixtures/netns/run-in-netns unless it already runs there.
void enterTestNamespace (int argc, char** argv);

// Both hold the marker the log is checked for: neither may ever be logged.
constexpr const char* sessionToken = "zovtok_session";
constexpr const char* streamKey = "zovtok_streamkey";
constexpr const char* sessionId = "session-7";
// The namespace's second test address: the receivers offer their candidates there.
constexpr const char* peerHost = "10.203.0.2";

// The test tone: 1 kHz, left at -6 dBFS, right at -16 dBFS.
constexpr double toneHz = 1000.0, leftLevelDb = -6.0, rightLevelDb = -16.0;

// Every log line, in order; can also stop the session from the moment a given line is logged.
class SessionLog
{
public:
    SessionLog();
    ~SessionLog();

    std::vector<juce::String> lines() const;
    // When the first line starting with prefix was logged, if it was.
    std::optional<std::chrono::steady_clock::time_point> loggedAt (const juce::String& prefix) const;
    bool contains (const juce::String& line) const;
    bool containsPrefix (const juce::String& prefix) const;
    bool waitFor (const juce::String& prefix, int timeoutMs = 20000) const;

    // Runs action on a thread of its own as soon as a line starting with prefix is logged, so that
    // it lands while the logging thread goes on (the action may log in turn).
    void whenLogged (const juce::String& prefix, std::function<void()> action);

    // Makes the first line starting with prefix throw std::bad_alloc out of the log call, on the
    // logging thread, after it is captured: a failure no one planned for at that point. justBefore
    // runs on that thread just before the throw.
    void throwWhenLogged (const juce::String& prefix, std::function<void()> justBefore = {});

private:
    void add (const juce::String& line);

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<juce::String> captured;
    std::vector<std::chrono::steady_clock::time_point> capturedAt;
    juce::String triggerPrefix;
    std::function<void()> triggerAction;
    juce::String throwPrefix;
    std::function<void()> beforeThrow;
    bool throwArmed = false;
    std::thread triggered;
};

class SessionRig
{
public:
    SessionRig();
    ~SessionRig();

    zovtest::TestService service;
    SessionLog log;
    std::unique_ptr<ZovVelomarProcessor> processor;
    std::unique_ptr<rtctest::WhipPeer> peer;

    StreamEngine& engine() { return processor->engine; }

    // Starts a receiver script ("whip_aiortc.py", "whip_webrtcbin.py") that takes the stream key.
    void startPeer (const std::string& script, std::vector<std::string> extra = {});
    std::string peerWhipUrl() const;

    // live/start grants the session sessionId with this WHIP URL and the stream key.
    void grant (const std::string& whipUrl);
    // A WHIP endpoint on the test service at path, answering with reply.
    std::string whipOnService (const std::string& path, zovtest::HttpReply reply);

    bool waitForState (int state, int timeoutMs = 20000);
    bool waitForThreadEnd (int timeoutMs = 20000);

    // Plays `seconds` of the test tone through processBlock at `rate` in blocks of blockSize, paced
    // like a host. onBlock sees each block's index right after it entered the FIFO.
    void play (double rate, double seconds, int blockSize = 512,
               const std::function<void (int64_t block)>& onBlock = {});

    // Lets every task queued on the worker so far run (the goodbye among them).
    static void drainWorker();

    // The live/stop requests the service received.
    std::vector<zovtest::HttpRequest> stops() const { return service.requests (zovtest::TestService::stopPath); }

private:
    int64_t tonePhase = 0;
};

// A well-formed SDP answer whose only candidate leads nowhere: ICE never connects.
std::string answerThatNeverConnects();

// The log without the values that change from run to run ("in 12ms" -> "in *ms", frames=n -> frames=*).
std::vector<juce::String> normalised (const std::vector<juce::String>& lines);

// True when no line holds the session token or the stream key.
bool keepsSecrets (const std::vector<juce::String>& lines);
} // namespace enginetest
