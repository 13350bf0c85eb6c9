#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Flat rounded buttons with an optional hard shadow, and the window's and code field's colours.
// A button's border and shadow come from its "borderColour" and "shadowColour" properties
// (Colour::toString text); a button without "shadowColour" has no shadow.
class ZovLookAndFeel : public juce::LookAndFeel_V4
{
public:
    ZovLookAndFeel();
    ~ZovLookAndFeel() override = default;

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool shouldDrawButtonAsHighlighted,
                         bool shouldDrawButtonAsDown) override;
};
