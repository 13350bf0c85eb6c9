#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <atomic>

namespace zovapi
{
// The per-user settings file, shared by every instance in the process.
juce::PropertiesFile& props();

// Stores (or, with two empty texts, clears) the pairing and writes the file at once. Concurrent stores never
// mix: the settings hold one store's token and round name together, as storedPairing reads them.
void storePairing (const juce::String& token, const juce::String& roundName);

// A request being connected or read, as a canceller reaches it. cancel() only asks: the thread making the
// request notices and tears it down, so a cancel never waits on the network (a name lookup included).
class CancellableRequest
{
public:
    virtual void cancel() = 0;

protected:
    ~CancellableRequest() = default;
};

// The handle through which another thread cancels a blocking request.
struct Inflight
{
    juce::CriticalSection lock;
    CancellableRequest* stream = nullptr;
    std::atomic<bool> cancelled{ false };
};

struct Pairing
{
    juce::String token, roundName, workspaceName;
};

struct LiveSession
{
    juce::String sessionId, whipUrl, streamKey, roundName;
};

// The stored token and round name, read together (no workspace name is stored).
Pairing storedPairing();

// Tokens, session ids and stream keys come from the service and travel in header lines and request bodies:
// one holding a control character (a line break among them) is refused wherever it arrives.
bool hasControlCharacters (const juce::String& text);

// The service's base URL for every call, read anew each time.
juce::String baseUrl();

// POSTs body as JSON to baseUrl() + path. status is the HTTP status, 0 when no response arrived.
// The result is the reply parsed as JSON, whatever the status. The call ends within timeoutMs (and the
// moment a cancel takes), reads no reply longer than serviceReplyLimit, and throws nothing: whatever goes wrong inside
// is a failed call (status 0, a void result) with its log line.
juce::var postJson (const juce::String& path, const juce::var& body, const juce::String& token, int& status,
                    int timeoutMs, Inflight* inflight);
} // namespace zovapi
