#pragma once

// Replies of the shapes that cost most at a limit, for tests and measurements.

#include "ServiceClient/JsonReply.h"

#include <juce_core/juce_core.h>

#include <string>

namespace zovtest
{
// A JSON object of exactly `bytes` bytes holding as many members as fit, in objects as full as a reply may
// have them: the costliest reply to parse.
inline std::string manyKeys (size_t bytes, const std::string& firstMembers = {})
{
    const std::string close = "}],\"_pad\":\"", end = "\"}";
    std::string json = "{" + firstMembers + "\"many\":[{";
    for (int i = 0, inObject = 0; json.size() + 24 + close.size() < bytes; ++i, ++inObject)
    {
        if (inObject == zovapi::maxReplyMembers)
        {
            json.back() = '}';
            json += ",{";
            inObject = 0;
        }
        json += "\"" + juce::String::toHexString (i).toStdString() + "\":0,";
    }
    if (json.back() == ',')
        json.pop_back();
    return json + close + std::string (bytes - json.size() - close.size() - end.size(), 'x') + end;
}

// The same members in one object, as the service's replies never hold them: what a parse with no limit on an
// object's members costs.
inline std::string manyKeysInOneObject (size_t bytes)
{
    std::string json = "{";
    for (int i = 0; json.size() + 24 < bytes; ++i)
        json += "\"" + juce::String::toHexString (i).toStdString() + "\":0,";
    return json + "\"_pad\":\"" + std::string (bytes - json.size() - 10, 'x') + "\"}";
}

// An SDP answer of exactly `bytes` bytes, nearly all of it attribute lines the answer does not need.
inline std::string paddedAnswer (size_t bytes)
{
    std::string sdp = "v=0\r\n";
    while (sdp.size() + 2 * 110 < bytes)
        sdp += "a=x-pad:" + std::string (100, 'x') + "\r\n";
    return sdp + "a=x-pad:" + std::string (bytes - sdp.size() - 10, 'x') + "\r\n";
}

} // namespace zovtest
