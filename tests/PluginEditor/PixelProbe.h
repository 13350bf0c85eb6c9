#pragma once

#include <juce_graphics/juce_graphics.h>

#include <cmath>

namespace probe
{
// How much of `colour` a pixel shows over `background` when anti-aliased text or edges blend the two:
// the blend factor (0..1) if the pixel lies on the line between them, or -1 if it is some other colour.
inline float blendOf (juce::Colour pixel, juce::Colour background, juce::Colour colour)
{
    const float p[] = { (float)pixel.getRed(), (float)pixel.getGreen(), (float)pixel.getBlue() };
    const float b[] = { (float)background.getRed(), (float)background.getGreen(), (float)background.getBlue() };
    const float c[] = { (float)colour.getRed(), (float)colour.getGreen(), (float)colour.getBlue() };
    float dot = 0, len = 0;
    for (int i = 0; i < 3; ++i)
    {
        dot += (p[i] - b[i]) * (c[i] - b[i]);
        len += (c[i] - b[i]) * (c[i] - b[i]);
    }
    const float t = dot / len;
    float residual = 0;
    for (int i = 0; i < 3; ++i)
        residual += std::pow (p[i] - (b[i] + t * (c[i] - b[i])), 2.0f);
    return std::sqrt (residual) < 6.0f ? t : -1.0f;
}

// Pixels in the area that clearly carry `colour` (at least 40 % of it) over the background.
inline int countInk (const juce::Image& image, juce::Rectangle<int> area, juce::Colour background, juce::Colour colour)
{
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (blendOf (image.getPixelAt (x, y), background, colour) > 0.4f)
                ++n;
    return n;
}

// Pixels in the area that differ from the background at all.
inline int countNot (const juce::Image& image, juce::Rectangle<int> area, juce::Colour background)
{
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (image.getPixelAt (x, y) != background)
                ++n;
    return n;
}

// First and last x on row y whose pixel is exactly `colour`; {-1, -1} when there is none.
inline juce::Range<int> spanOf (const juce::Image& image, int y, juce::Colour colour)
{
    int first = -1, last = -1;
    for (int x = 0; x < image.getWidth(); ++x)
        if (image.getPixelAt (x, y) == colour)
        {
            if (first < 0)
                first = x;
            last = x;
        }
    return { first, last };
}

// Equal within a few steps per channel: the rasteriser's coverage at an exact pixel edge is not always full.
inline bool near (juce::Colour a, juce::Colour b, int tolerance = 3)
{
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance &&
           std::abs (a.getBlue() - b.getBlue()) <= tolerance && std::abs (a.getAlpha() - b.getAlpha()) <= tolerance;
}

inline bool sameIn (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
{
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                return false;
    return true;
}

inline void writePng (const juce::Image& image, const juce::String& name)
{
    const auto folder = juce::File (ZOV_BINARY_DIR).getChildFile ("editor-snapshots");
    folder.createDirectory();
    const auto file = folder.getChildFile (name + ".png");
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat().writeImageToStream (image, out);
}
} // namespace probe
