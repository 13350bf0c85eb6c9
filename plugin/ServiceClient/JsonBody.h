#pragma once

#include <juce_core/juce_core.h>

namespace zovapi
{
// The JSON text of a request body, in the multi-line form juce::JSON::toString writes ("{" CR LF, members
// indented by two spaces, "}"), but always valid JSON in UTF-8: control characters are written as \u00XX
// escapes, a surrogate pair as the one character it stands for, a surrogate without its partner as a \uXXXX
// escape, and every other character as itself. Written in time linear in the body's length.
juce::String toJsonBody (const juce::var& value);
} // namespace zovapi
