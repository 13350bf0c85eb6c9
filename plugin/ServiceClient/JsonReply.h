#pragma once

#include <juce_core/juce_core.h>

#include <string_view>

namespace zovapi
{
// JSON's parser recurses once per nesting level: a reply nested deeper than this is no JSON the plug-in reads,
// whatever thread or stack it arrives on. The service's replies nest two levels.
constexpr int maxReplyNesting = 64;

// Each member an object stores costs a search through the members stored before it: more than this in one
// object is no reply the plug-in reads, which keeps a parse linear in the reply's size. The service's replies
// hold a handful.
constexpr int maxReplyMembers = 256;

// The reply's bytes parsed as juce::JSON::parse parses text, but void when they are not strict UTF-8, hold a
// NUL (JSON text has none; a string would end there), nest deeper than maxReplyNesting or hold an object of
// more than maxReplyMembers members, all checked before the parser runs, or when a string holds an escape
// that names no character (a lone or reversed surrogate). A leading byte-order mark is skipped, and escaped
// surrogate pairs are read as the characters they name, so every text of the reply is Unicode text. Linear
// in the reply's size.
juce::var parseReply (std::string_view bytes);
} // namespace zovapi
