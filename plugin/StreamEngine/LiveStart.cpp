#include "LiveStart.h"

namespace
{
const juce::String couldNotStart{ "couldn't start the session" };

juce::String pairingExpired()
{
    return juce::CharPointer_UTF8 ("pairing expired \xe2\x80\x94 re-pair from the round's live page");
}

// A JSON object and a JSON array both count; an array simply has no properties.
juce::String textOf (const juce::var& reply, const char* name)
{
    return reply.isObject() ? reply[name].toString() : juce::String();
}
} // namespace

LiveStartOutcome decideLiveStart (int status, const juce::var& reply)
{
    const bool structured = reply.isObject() || reply.isArray();

    if (status == 200)
    {
        if (! structured)
            return { std::nullopt, couldNotStart };

        zovapi::LiveSession s{ textOf (reply, "sessionId"), textOf (reply, "whipUrl"), textOf (reply, "streamKey"),
                               textOf (reply, "roundName") };

        // The id goes back in live/stop's body and the key into the WHIP request's header: neither may hold
        // a control character.
        if (s.sessionId.isEmpty() || s.whipUrl.isEmpty() || s.streamKey.isEmpty() ||
            zovapi::hasControlCharacters (s.sessionId) || zovapi::hasControlCharacters (s.streamKey))
            return { std::nullopt, "unexpected response" };

        return { std::move (s), {} };
    }

    if (status == 401)
        return { std::nullopt, pairingExpired() };

    const auto error = structured ? textOf (reply, "error") : juce::String();
    return { std::nullopt, error.isNotEmpty() ? error : couldNotStart };
}

LiveStartOutcome requestLiveSession (const juce::String& token, int timeoutMs, zovapi::Inflight& inflight)
{
    // A token no header line can carry (an old settings file's) is never sent: pairing again replaces it.
    if (zovapi::hasControlCharacters (token))
        return { std::nullopt, pairingExpired() };

    int status = 0;
    const juce::var body (new juce::DynamicObject());
    const auto reply = zovapi::postJson ("/api/plugin/live/start", body, token, status, timeoutMs, &inflight);
    return decideLiveStart (status, reply);
}
