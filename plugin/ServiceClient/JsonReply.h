#pragma once

#include <juce_core/juce_core.h>

#include <string_view>

namespace zovapi
{
// JSON's parser recurses once per nesting level: a reply nested deeper than this is no JSON the plug-in reads,
// whatever thread or stack it arrives on. The service's replies nest two levels.
constexpr int maxReplyNesting = 64;

// The reply's bytes parsed as juce::JSON::parse parses text, but void when they are not strict UTF-8, hold a
// NUL (JSON text has none; a string would end there) or nest deeper than maxReplyNesting, all checked before
// the parser runs. Linear in the reply's size but for the search juce::DynamicObject makes for each member it
// stores, which the caller's reply limit keeps to milliseconds.
juce::var parseReply (std::string_view bytes);
} // namespace zovapi
