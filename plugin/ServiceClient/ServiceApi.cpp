#include "ServiceClient.h"

#include "PluginProcessor/SystemLog.h"

namespace zovapi
{
namespace
{
    constexpr const char* kProdBaseUrl = "https://zov.live";

    // libcurl would follow any scheme it knows (file, ftp, ...): a hand-edited base URL must not turn a call
    // to the service into something else.
    bool isHttpUrl (const juce::String& url)
    {
        return url.startsWithIgnoreCase ("http://") || url.startsWithIgnoreCase ("https://");
    }
} // namespace

juce::String baseUrl()
{
    const auto stored = props().getValue ("baseUrl", {}).trim();
    if (stored.isNotEmpty())
        return stored.trimCharactersAtEnd ("/");
    return kProdBaseUrl;
}

juce::var postJson (const juce::String& path, const juce::var& body, const juce::String& token, int& status,
                    int timeoutMs, Inflight* inflight)
{
    status = 0;

    // A cancelled handle means the caller wants nothing more: not even a refusal is worth a line.
    if (inflight != nullptr && inflight->cancelled.load())
        return {};

    juce::String headers ("Content-Type: application/json");
    if (token.isNotEmpty())
        headers << "\r\nAuthorization: Bearer " << token;

    const auto urlText = baseUrl() + path;
    if (! isHttpUrl (urlText))
    {
        zovlog::log ("POST " + path.trimCharactersAtStart ("/") +
                     " refused: the base URL in the settings is not an http or https URL");
        return {};
    }

    const auto bodyText = juce::JSON::toString (body);
    const auto start = juce::Time::getMillisecondCounter();

    const auto url = juce::URL (urlText).withPOSTData (bodyText);
    juce::WebInputStream stream (url, true);
    stream.withCustomRequestCommand ("POST").withExtraHeaders (headers).withConnectionTimeout (timeoutMs);

    if (inflight != nullptr)
    {
        const juce::ScopedLock sl (inflight->lock);
        if (inflight->cancelled.load())
            return {};
        inflight->stream = &stream;
    }

    int got = 0;
    juce::String reply;
    // connect() also reports success when nothing answered (refused, timed out, cancelled): a response is
    // known only by its status.
    if (stream.connect (nullptr))
    {
        got = stream.getStatusCode();
        if (got != 0)
            reply = stream.readEntireStreamAsString();
    }

    if (inflight != nullptr)
    {
        const juce::ScopedLock sl (inflight->lock);
        inflight->stream = nullptr;
    }

    const auto elapsed = juce::Time::getMillisecondCounter() - start;
    juce::String line;
    line << "POST " << juce::URL (urlText).getSubPath() << " -> " << got << " in " << juce::String (elapsed) << "ms";
    if (inflight != nullptr && inflight->cancelled.load())
        line << " (cancelled)";
    zovlog::log (line);

    status = got;
    return juce::JSON::parse (reply);
}
} // namespace zovapi
