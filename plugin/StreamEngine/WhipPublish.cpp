#include "WhipPublish.h"

#include "PluginProcessor/SystemLog.h"

#include <stdexcept>

bool isAcceptableStreamKey (const juce::String& key)
{
    // The key goes into a header line: a line break in it would add headers of the service's choosing.
    for (auto c : key)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

bool isAcceptableWhipUrl (const juce::String& url)
{
    // Spaces and control characters have no place in a URL and could reshape the request.
    for (auto c : url)
        if (c <= 0x20 || c == 0x7f)
            return false;

    return (url.startsWithIgnoreCase ("http://") || url.startsWithIgnoreCase ("https://")) &&
           juce::URL (url).getDomain().isNotEmpty();
}

namespace
{
struct Reply
{
    int status = 0;
    juce::String body;
};

// Publishes the stream in inflight for the duration of the request, as the cancel protocol asks.
Reply post (const juce::String& whipUrl, const juce::String& offer, const juce::String& streamKey, int timeoutMs,
            zovapi::Inflight& inflight)
{
    juce::WebInputStream stream (juce::URL (whipUrl).withPOSTData (offer), true);
    stream.withExtraHeaders ("Content-Type: application/sdp\r\nAuthorization: Bearer " + streamKey)
        .withConnectionTimeout (timeoutMs);

    {
        const juce::ScopedLock sl (inflight.lock);
        if (inflight.cancelled.load())
            throw std::runtime_error ("cancelled");
        inflight.stream = &stream;
    }

    // Withdrawn from inflight before the stream goes, however this function is left.
    struct Withdraw
    {
        zovapi::Inflight& inflight;
        ~Withdraw()
        {
            const juce::ScopedLock sl (inflight.lock);
            inflight.stream = nullptr;
        }
    } withdraw{ inflight };

    Reply reply;
    // connect() also reports true for a refused or timed-out request; no status means no answer.
    if (stream.connect (nullptr) && stream.getStatusCode() > 0)
    {
        reply.status = stream.getStatusCode();
        reply.body = stream.readEntireStreamAsString();
    }
    return reply;
}
} // namespace

juce::String publishOffer (const juce::String& whipUrl, const juce::String& offer, const juce::String& streamKey,
                           int timeoutMs, zovapi::Inflight& inflight)
{
    Reply reply;

    if (isAcceptableWhipUrl (whipUrl) && isAcceptableStreamKey (streamKey))
        reply = post (whipUrl, offer, streamKey, timeoutMs, inflight);
    else if (inflight.cancelled.load())
        throw std::runtime_error ("cancelled");

    zovlog::log ("WHIP publish -> " + juce::String (reply.status));

    if (reply.status == 0)
        throw std::runtime_error ("couldn't reach the media server");
    if (reply.status != 200 && reply.status != 201)
        throw std::runtime_error ("media server refused the stream (" + std::to_string (reply.status) + ")");
    return reply.body;
}
