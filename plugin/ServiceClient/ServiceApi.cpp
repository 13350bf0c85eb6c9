#include "ServiceClient.h"

#include "BoundedRequest.h"
#include "JsonBody.h"
#include "JsonReply.h"

#include "PluginProcessor/SystemLog.h"

namespace zovapi
{
namespace
{
    constexpr const char* kProdBaseUrl = "https://zov.live";

    // What one call knows for its log line, kept where a failure deep inside the call can still read it.
    struct CallRecord
    {
        juce::String urlText;
        juce::uint32 start = juce::Time::getMillisecondCounter();
    };

    juce::String loggedPath (const CallRecord& call, const juce::String& path)
    {
        return call.urlText.isNotEmpty() ? juce::URL (call.urlText).getSubPath() : path.trimCharactersAtStart ("/");
    }

    void logCall (const CallRecord& call, const juce::String& path, int status, const juce::String& note,
                  const Inflight* inflight)
    {
        juce::String line;
        line << "POST " << loggedPath (call, path) << " -> " << status << " in "
             << juce::String (juce::Time::getMillisecondCounter() - call.start) << "ms";
        if (note.isNotEmpty())
            line << " (" << note << ")";
        if (inflight != nullptr && inflight->cancelled.load())
            line << " (cancelled)";
        zovlog::log (line);
    }

    juce::var call (const juce::String& path, const juce::var& body, const juce::String& token, int& status,
                    int timeoutMs, Inflight* inflight, CallRecord& record)
    {
        record.urlText = baseUrl() + path;
        if (! isHttpUrl (record.urlText))
        {
            zovlog::log ("POST " + path.trimCharactersAtStart ("/") +
                         " refused: the base URL in the settings is not an http or https URL");
            return {};
        }

        // A line break in the token would turn the rest of it into header lines of the service's choosing.
        if (hasControlCharacters (token))
        {
            zovlog::log ("POST " + path.trimCharactersAtStart ("/") +
                         " refused: the token holds characters a header cannot carry");
            return {};
        }

        BoundedPost post{
            record.urlText, { "Content-Type: application/json" }, toJsonBody (body), timeoutMs, serviceReplyLimit
        };
        if (token.isNotEmpty())
            post.headers.add ("Authorization: Bearer " + token);

        record.start = juce::Time::getMillisecondCounter();
        const auto outcome = performBoundedRequest (post, inflight);
        if (outcome.ending == RequestOutcome::Ending::notMade)
            return {};

        auto reply = parseReply (outcome.body);
        logCall (record, path, outcome.status, endingNote (outcome.ending, post.replyLimit), inflight);
        status = outcome.status;
        return reply;
    }

    // Called from a handler: logs the failure being handled. Throws nothing, so a failure that cannot even be
    // logged is still only a failed call.
    void logFailure (const CallRecord& record, const juce::String& path, const Inflight* inflight) noexcept
    {
        try
        {
            try
            {
                throw;
            }
            catch (const std::exception& e)
            {
                logCall (record, path, 0, "failed: " + juce::String::fromUTF8 (e.what()), inflight);
            }
            catch (...)
            {
                logCall (record, path, 0, "failed", inflight);
            }
        }
        catch (...)
        {
        }
    }
} // namespace

bool hasControlCharacters (const juce::String& text)
{
    for (auto c : text)
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
            return true;
    return false;
}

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

    CallRecord record;
    try
    {
        return call (path, body, token, status, timeoutMs, inflight, record);
    }
    catch (...)
    {
        // Whatever failed (memory while reading a reply, most likely), the caller sees a call with no answer.
        status = 0;
        logFailure (record, path, inflight);
    }
    return {};
}
} // namespace zovapi
