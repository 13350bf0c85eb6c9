#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <string>
#include <string_view>

namespace zovapi
{
// Whether bytes are UTF-8 as the standard defines it: no overlong forms, no surrogates, nothing past U+10FFFF,
// no sequence cut short. A NUL byte is valid UTF-8; callers that read text up to a NUL check for it themselves.
bool isStrictUtf8 (std::string_view bytes);

// Bytes known to be strict UTF-8 (and free of NUL) as text.
juce::String textFromUtf8 (std::string_view bytes);

// Bytes of unknown coding as text: each byte that starts no valid UTF-8 sequence becomes U+FFFD, so the text
// can always be written as UTF-8 again.
juce::String textReplacingInvalidUtf8 (std::string_view bytes);

// Text as JSON's parser leaves it, each \uXXXX escape of a surrogate a character of its own, with each pair
// (high, then low) joined into the one character it names. Empty when a surrogate stands alone or the pair
// is reversed: such an escape names no character, so the text is no Unicode text. Linear in its length.
std::optional<juce::String> joinSurrogatePairs (const juce::String& text);

bool isSurrogate (juce::juce_wchar c);

// The character at p, a high surrogate followed by a low one read as the one character the pair names; moves
// p past what it read.
juce::juce_wchar nextCharacter (juce::String::CharPointerType& p);

// Appends one code point as UTF-8; one that has no UTF-8 form (a surrogate, or past U+10FFFF) as U+FFFD.
void appendUtf8 (std::string& out, juce::juce_wchar c);
} // namespace zovapi
