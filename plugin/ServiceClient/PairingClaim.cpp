#include "PairingClaim.h"

#include "ServiceClient.h"
#include "Utf8Text.h"

#include <unistd.h>

#include <array>
#include <optional>

namespace zovapi
{
namespace
{
    bool isObjectOrArray (const juce::var& v)
    {
        return v.isObject() || v.isArray();
    }

    // The first matching row decides; a 404 that carries JSON came from the service, one that does not came
    // from some other web server at the configured address.
    juce::String claimFailure (int status, const juce::var& reply)
    {
        if (status == 404)
            return isObjectOrArray (reply)
                       ? "invalid or expired code"
                       : juce::String::fromUTF8 ("can't reach zov \xe2\x80\x94 check the server URL");
        if (status != 200 || ! isObjectOrArray (reply))
            return "couldn't reach zov";
        // A token is sent back in a header line: one that no header line can carry is no token.
        if (const auto token = reply["token"].toString(); token.isEmpty() || hasControlCharacters (token))
            return "unexpected response";
        return {};
    }
} // namespace

juce::String deviceNameFromHostName (const juce::String& hostName)
{
    // The whole name when it holds no ".local".
    return hostName.upToLastOccurrenceOf (".local", false, true);
}

juce::String deviceName()
{
    std::array<char, 256> buffer{};
    if (::gethostname (buffer.data(), 255) != 0)
        return {};
    // A host name is meant to be ASCII, but nothing stops one from holding other bytes: whatever is not UTF-8
    // is sent as U+FFFD, so the claim's body stays valid JSON in UTF-8.
    return deviceNameFromHostName (textReplacingInvalidUtf8 (buffer.data()));
}

ClaimOutcome claimPairing (const juce::String& code, Inflight* requests)
{
    auto request = std::make_unique<juce::DynamicObject>();
    request->setProperty ("code", code);
    request->setProperty ("deviceName", deviceName());

    int status = 0;
    const auto reply = postJson ("/api/plugin/pair/claim", juce::var (request.release()), {}, status, 8000, requests);

    if (const auto failure = claimFailure (status, reply); failure.isNotEmpty())
        return { false, failure };

    const Pairing pairing{ reply["token"].toString(), reply["round"]["name"].toString(),
                           reply["workspaceName"].toString() };
    try
    {
        storePairing (pairing.token, pairing.roundName);
    }
    catch (...)
    {
        // What follows the store (its log line) can fail too: a pairing that is stored is a success.
        if (storedPairing().token != pairing.token)
            throw;
    }
    return { true, {} };
}
} // namespace zovapi
