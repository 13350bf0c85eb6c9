/*
 * Builds the editor's fonts from JUCE defaults, apart from the wordmark, which uses the embedded
 * typeface when JUCE accepts it.
 */
#include "ZovFonts.h"

#include "BinaryData.h"

namespace zovfonts
{
juce::Font label (float height, bool letterSpaced)
{
    juce::Font font (height, juce::Font::plain);
    if (letterSpaced)
        font.setExtraKerningFactor (0.09f);
    return font;
}

juce::Font mono (float height)
{
    return { juce::Font::getDefaultMonospacedFontName(), "Regular", height };
}

juce::Typeface::Ptr turbeau()
{
    // A function-local static, so the typeface is built once, on the first call, even from several
    // threads.
    static const juce::Typeface::Ptr face = juce::Typeface::createSystemTypefaceFor (
        BinaryData::TurbeauSemibold_ttf, (size_t)BinaryData::TurbeauSemibold_ttfSize);
    return face;
}

juce::Font wordmark (float height)
{
    if (auto face = turbeau())
        return juce::Font (face).withHeight (height);
    return { height, juce::Font::plain };
}
} // namespace zovfonts
