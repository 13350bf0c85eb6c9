#pragma once

#include <juce_core/juce_core.h>

namespace zovapi
{
// JSON's parser recurses once per nesting level: a reply nested deeper than this is no JSON the plug-in reads,
// whatever thread or stack it arrives on. The service's replies nest two levels.
constexpr int maxReplyNesting = 64;

// The reply parsed as juce::JSON::parse does, but void when it nests deeper than maxReplyNesting, which is
// checked before the parser runs.
juce::var parseReply (const juce::String& text);
} // namespace zovapi
