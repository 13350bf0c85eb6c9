/*
 * Draws text buttons as flat rounded faces whose border and optional shadow come from colour
 * strings in each button's properties, and sets the window's and text field's colours. Background
 * and caption both use faceArea, so a pressed shadowed button moves face and caption down and
 * right onto its shadow; unshadowed buttons never move. Disabled captions keep their colour at
 * half alpha.
 */
#include "ZovLookAndFeel.h"

#include "ZovColors.h"
#include "ZovFonts.h"

#include <cmath>

namespace
{
constexpr float cornerSize = 2.5f;
constexpr int shadowOffset = 2;

bool hasShadow (const juce::Button& button)
{
    return button.getProperties().contains ("shadowColour");
}

// Where the face sits: shadowed buttons leave a strip for the shadow and sink onto it when pressed.
juce::Rectangle<int> faceArea (const juce::Button& button, bool pressed)
{
    const auto w = button.getWidth(), h = button.getHeight();
    if (! hasShadow (button))
        return { 0, 0, w, h };

    // A 96 x 40 shadowed button has a 94 x 38 face at (0, 0), or at (2, 2) while pressed, covering
    // the shadow strip; sides under 2 pixels clamp to an empty face.
    const juce::Rectangle<int> face (0, 0, juce::jmax (w - shadowOffset, 0), juce::jmax (h - shadowOffset, 0));
    return pressed ? face.withPosition (shadowOffset, shadowOffset) : face;
}

juce::Colour colourProperty (const juce::Button& button, const juce::Identifier& key)
{
    return juce::Colour::fromString (button.getProperties()[key].toString());
}
} // namespace

ZovLookAndFeel::ZovLookAndFeel()
{
    setColour (juce::ResizableWindow::backgroundColourId, zovcolors::paper);
    setColour (juce::TextEditor::backgroundColourId, juce::Colours::white);
    setColour (juce::TextEditor::textColourId, zovcolors::ink);
    setColour (juce::TextEditor::outlineColourId, zovcolors::stone3);
    setColour (juce::TextEditor::focusedOutlineColourId, zovcolors::emerald);
    setColour (juce::CaretComponent::caretColourId, zovcolors::ink);
}

void ZovLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& fill,
                                           bool hovered, bool pressed)
{
    const auto face = faceArea (button, pressed).toFloat();

    // The shadow is the face shape shifted by 2 pixels; while pressed it is skipped because the
    // face itself sits there.
    if (hasShadow (button) && ! pressed)
    {
        g.setColour (colourProperty (button, "shadowColour"));
        g.fillRoundedRectangle (face.translated ((float)shadowOffset, (float)shadowOffset), cornerSize);
    }

    // Hover darkens the fill slightly; a pressed button shows the plain fill.
    g.setColour (hovered && ! pressed ? fill.darker (0.05f) : fill);
    g.fillRoundedRectangle (face, cornerSize);

    // The default border follows the fill, not the hovered face.
    const auto border =
        button.getProperties().contains ("borderColour") ? colourProperty (button, "borderColour") : fill.darker (0.2f);
    g.setColour (border);
    g.drawRoundedRectangle (face.reduced (0.5f), cornerSize, 1.0f);
}

juce::Font ZovLookAndFeel::getTextButtonFont (juce::TextButton&, int)
{
    return zovfonts::label (12.5f, true);
}

void ZovLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool pressed)
{
    // The same letter-spaced label font for every button, whatever its height.
    g.setFont (getTextButtonFont (button, button.getHeight()));

    auto colour = button.findColour (button.getToggleState() ? juce::TextButton::textColourOnId
                                                             : juce::TextButton::textColourOffId);
    if (! button.isEnabled())
    {
        // nearbyint rounds halves to even: an opaque caption becomes alpha 128.
        const auto halved = std::nearbyint (colour.getAlpha() * 0.5f);
        colour = colour.withAlpha ((juce::uint8)juce::jmin (255.0f, halved));
    }
    g.setColour (colour);

    g.drawText (button.getButtonText().toUpperCase(), faceArea (button, pressed), juce::Justification::centred, true);
}
