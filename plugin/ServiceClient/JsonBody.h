#pragma once

#include <juce_core/juce_core.h>

namespace zovapi
{
// The JSON text of a request body, in the multi-line form juce::JSON::toString writes ("{" CR LF, members
// indented by two spaces, "}"), but always valid JSON: control characters are written as \u00XX escapes and
// every other character as itself, in UTF-8.
juce::String toJsonBody (const juce::var& value);
} // namespace zovapi
