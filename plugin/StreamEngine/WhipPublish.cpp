#include "WhipPublish.h"

#include "PluginProcessor/SystemLog.h"
#include "ServiceClient/BoundedRequest.h"

#include <stdexcept>

bool isAcceptableStreamKey (const juce::String& key)
{
    // The key goes into a header line: a line break in it would add headers of the service's choosing.
    return ! zovapi::hasControlCharacters (key);
}

bool isAcceptableWhipUrl (const juce::String& url)
{
    // Spaces and control characters have no place in a URL and could reshape the request.
    for (auto c : url)
        if (c <= 0x20 || c == 0x7f)
            return false;

    return zovapi::isHttpUrl (url) && juce::URL (url).getDomain().isNotEmpty();
}

namespace
{
// Made as every service call is: cancellable through inflight, bounded in time and in the answer's size.
zovapi::RequestOutcome post (const juce::String& whipUrl, const juce::String& offer, const juce::String& streamKey,
                             int timeoutMs, zovapi::Inflight& inflight)
{
    const zovapi::BoundedPost request{ whipUrl,
                                       { "Content-Type: application/sdp", "Authorization: Bearer " + streamKey },
                                       offer,
                                       timeoutMs,
                                       zovapi::whipAnswerLimit };
    auto outcome = zovapi::performBoundedRequest (request, &inflight);
    if (outcome.ending == zovapi::RequestOutcome::Ending::notMade)
        throw std::runtime_error ("cancelled");
    return outcome;
}
} // namespace

std::string publishOffer (const juce::String& whipUrl, const juce::String& offer, const juce::String& streamKey,
                          int timeoutMs, zovapi::Inflight& inflight)
{
    zovapi::RequestOutcome reply;

    if (isAcceptableWhipUrl (whipUrl) && isAcceptableStreamKey (streamKey))
        reply = post (whipUrl, offer, streamKey, timeoutMs, inflight);
    else if (inflight.cancelled.load())
        throw std::runtime_error ("cancelled");

    juce::String line ("WHIP publish -> " + juce::String (reply.status));
    if (const auto note = zovapi::endingNote (reply.ending, zovapi::whipAnswerLimit); note.isNotEmpty())
        line << " (" << note << ")";
    zovlog::log (line);

    if (reply.status == 0)
        throw std::runtime_error ("couldn't reach the media server");
    if (reply.status != 200 && reply.status != 201)
        throw std::runtime_error ("media server refused the stream (" + std::to_string (reply.status) + ")");
    if (reply.ending != zovapi::RequestOutcome::Ending::answered)
        throw std::runtime_error ("couldn't reach the media server");
    return reply.body;
}
