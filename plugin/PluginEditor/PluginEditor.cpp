/*
 * Builds the editor's controls, places them in one bottom row and keeps them in step with the
 * processor. The constructor styles buttons through properties that ZovLookAndFeel reads and wires
 * each click to the engine, the pairing store or pairWithCode. The 33 ms timer polls the peaks,
 * then calls refreshVisibility and repaint, so controls and meters follow the processor without
 * any callback from it. Several controls overlap in the row; refreshVisibility decides which show.
 */
#include "PluginEditor.h"

#include "PluginProcessor/PluginProcessor.h"
#include "ProcessTap/ProcessTap.h"
#include "ServiceClient/ServiceClient.h"
#include "ZovColors.h"
#include "ZovFonts.h"

#include <cmath>

namespace
{
constexpr int margin = 28;
constexpr int rowHeight = 40;
constexpr int gap = 10;
// Held peaks fall by this factor per 33 ms tick: from 1.0, ten ticks leave about 0.28.
constexpr float levelDecayPerTick = 0.88f;
} // namespace

ZovVelomarEditor::ZovVelomarEditor (ZovVelomarProcessor& p) : juce::AudioProcessorEditor (p), processorRef (p)
{
    setLookAndFeel (&lookAndFeel);

    codeEditor.setJustification (juce::Justification::centred);
    codeEditor.setFont (zovfonts::mono (22.0f)); // set while empty, so everything typed uses it
    // Six digits at most, the length pairWithCode insists on.
    codeEditor.setInputRestrictions (6, "0123456789");
    codeEditor.setTextToShowWhenEmpty ("000000", zovcolors::stone3);
    codeEditor.onReturnKey = [this] { pairWithCode(); };
    addAndMakeVisible (codeEditor);

    const auto styleButton =
        [] (juce::TextButton& button, juce::Colour face, juce::Colour caption, juce::Colour border, juce::Colour shadow)
    {
        button.setColour (juce::TextButton::buttonColourId, face);
        button.setColour (juce::TextButton::textColourOffId, caption);
        button.setColour (juce::TextButton::textColourOnId, caption);
        // A transparent shadow stores no "shadowColour", so the look-and-feel's hasShadow is false
        // and the face fills the whole button.
        button.getProperties().set ("borderColour", border.toString());
        if (shadow.getAlpha() != 0)
            button.getProperties().set ("shadowColour", shadow.toString());
    };

    const auto white = juce::Colours::white;
    styleButton (pairButton, zovcolors::emerald, white, zovcolors::emerald7, zovcolors::emerald9);
    styleButton (goLiveButton, zovcolors::emerald, white, zovcolors::emerald7, zovcolors::emerald9);
    styleButton (endButton, zovcolors::rose, white, zovcolors::rose7, zovcolors::rose9);
    styleButton (unpairButton, white, zovcolors::stone7, zovcolors::stone4, juce::Colours::transparentBlack);

    pairButton.onClick = [this] { pairWithCode(); };
    goLiveButton.onClick = [this] { processorRef.engine.goLive (processorRef.pairing().token); };
    endButton.onClick = [this] { processorRef.engine.endSession(); };
    unpairButton.onClick = [this]
    {
        zovapi::storePairing ({}, {});
        pairError.clear();
        refreshVisibility();
    };

    addAndMakeVisible (pairButton);
    addAndMakeVisible (goLiveButton);
    addAndMakeVisible (endButton);
    addAndMakeVisible (unpairButton);

    // The capture is built in but never offered: the button is a child that is never shown.
    styleButton (captureButton, white, zovcolors::stone7, zovcolors::stone4, juce::Colours::transparentBlack);
    captureButton.onClick = [this]
    {
        captureError.clear();
        captureError = capture::toggleCapture (processorRef);
        refreshVisibility();
    };
    addChildComponent (captureButton);

    setSize (480, 304);
    startTimer (33);
    // Run once here so the first paint shows the right controls before the first tick.
    refreshVisibility();
}

ZovVelomarEditor::~ZovVelomarEditor()
{
    // No child may still point at the look-and-feel when it goes.
    setLookAndFeel (nullptr);
}

void ZovVelomarEditor::resized()
{
    const int w = juce::jmax (0, getWidth() - 2 * margin);
    const int h = juce::jmax (0, getHeight() - 2 * margin);
    const int r = juce::jmin (rowHeight, h);
    // In the 480 x 304 window w is 424, h is 248, r is 40 and y is 236, one row on the bottom
    // margin; a window under 96 pixels high shrinks the row to h.
    const int y = margin + h - r;

    codeEditor.setBounds (margin, y, 132, r);
    pairButton.setBounds (codeEditor.getRight() + gap, y, 96, r);
    // The code field, go-live and end buttons share the left slot; refreshVisibility shows exactly
    // one, as they need unpaired, paired and not live, and paired and live.
    goLiveButton.setBounds (margin, y, 118, r);
    endButton.setBounds (margin, y, 128, r);
    unpairButton.setBounds (goLiveButton.getRight() + gap, y, 88, r);
    const int captureWidth = juce::jmin (164, w);
    captureButton.setBounds (margin + w - captureWidth, y, captureWidth, r);
}

void ZovVelomarEditor::timerCallback()
{
    const float peaks[] = { processorRef.peakL.load (std::memory_order_relaxed),
                            processorRef.peakR.load (std::memory_order_relaxed) };
    for (size_t side = 0; side < shownLevel.size(); ++side)
    {
        // An infinite or NaN sample shows as full scale: kept as it is, it would never decay.
        const float peak = std::isfinite (peaks[side]) ? peaks[side] : 1.0f;
        // Peak hold: a higher peak shows at once, a lower one only as the old level decays to it.
        shownLevel[side] = juce::jmax (peak, levelDecayPerTick * shownLevel[side]);
    }

    refreshVisibility();
    repaint();
}

void ZovVelomarEditor::refreshVisibility()
{
    const bool paired = processorRef.pairing().token.isNotEmpty();
    const int state = processorRef.engine.state.load();
    const bool live = state == StreamEngine::live;
    const bool connecting = state == StreamEngine::connecting;
    const bool ending = state == StreamEngine::ending;

    codeEditor.setVisible (! paired);
    pairButton.setVisible (! paired);
    // Disabled while a claim runs; pairWithCode also refuses then, which covers the return key.
    pairButton.setEnabled (! pairingInFlight);
    pairButton.setButtonText (pairingInFlight ? "pairing..." : "pair");

    goLiveButton.setVisible (paired && ! live);
    // Stays visible but disabled while connecting or ending, with the caption telling which.
    goLiveButton.setEnabled (! connecting && ! ending);
    goLiveButton.setButtonText (ending ? "ending..." : connecting ? "connecting..." : "go live");

    endButton.setVisible (paired && live);
    // Unpairing is offered only while the engine is in none of connecting, live or ending.
    unpairButton.setVisible (paired && ! connecting && ! live && ! ending);

    captureButton.setVisible (false);
    captureButton.setButtonText (processorRef.capturing.load() ? "stop capturing" : "capture pro tools");
}
