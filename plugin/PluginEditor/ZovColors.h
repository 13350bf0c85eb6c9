/*
 * Named colours shared by the painting code and the look-and-feel: paper backs the window, ink and
 * the stone shades carry text and outlines, and emerald and rose each come with 7 and 9 shades
 * that PluginEditor uses as button border and shadow.
 */
#pragma once

#include <juce_graphics/juce_graphics.h>

// The editor's fixed palette; every colour is opaque.
namespace zovcolors
{
inline const juce::Colour paper{ 0xFFFDFBF7 };
inline const juce::Colour ink{ 0xFF1C1917 };
inline const juce::Colour stone3{ 0xFFD6D3D1 };
inline const juce::Colour stone4{ 0xFFA8A29E };
inline const juce::Colour stone5{ 0xFF78716C };
inline const juce::Colour stone7{ 0xFF44403C };
inline const juce::Colour emerald{ 0xFF059669 };
inline const juce::Colour emerald7{ 0xFF047857 };
inline const juce::Colour emerald9{ 0xFF065F46 };
inline const juce::Colour rose{ 0xFFE11D48 };
inline const juce::Colour rose7{ 0xFFBE123C };
inline const juce::Colour rose9{ 0xFF9F1239 };
inline const juce::Colour track{ 0xFFF5F5F4 };
} // namespace zovcolors
