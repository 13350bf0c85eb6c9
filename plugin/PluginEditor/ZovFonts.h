#pragma once

#include <juce_graphics/juce_graphics.h>

// The editor's fonts. JUCE 7 has no FontOptions, so each helper builds the equivalent font directly.
namespace zovfonts
{
// JUCE's default sans-serif, plain; letter-spaced adds 0.09 of the height between characters.
juce::Font label (float height, bool letterSpaced);

// JUCE's default monospaced face, style "Regular".
juce::Font mono (float height);

// The embedded Turbeau SemiBold display face, made once per process and shared; null if JUCE rejects the data.
juce::Typeface::Ptr turbeau();

// The wordmark's font. JUCE 7 does not register a memory typeface's family name, so the font is built from
// the typeface itself; without it the wordmark falls back to the default sans-serif.
juce::Font wordmark (float height);
} // namespace zovfonts
