#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "ZovLookAndFeel.h"

#include <array>

class ZovVelomarProcessor;

// The plug-in's fixed 480 x 304 window: header, meters, info and message lines, and one row of controls.
// Everything runs on the message thread; the window learns the processor's state only from its 33 ms timer.
class ZovVelomarEditor : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    explicit ZovVelomarEditor (ZovVelomarProcessor&);
    ~ZovVelomarEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    // Shows, enables and captions the controls for the stored pairing and the engine's state.
    void refreshVisibility();

    // Posts a pairing claim for the six-digit code in the code field.
    void pairWithCode();

    // The 33 ms tick: meter decay, refresh, repaint. Public so a test can drive ticks one by one.
    void timerCallback() override;

    ZovVelomarProcessor& processorRef;
    ZovLookAndFeel lookAndFeel;
    std::array<float, 2> shownLevel{ 0.0f, 0.0f }; // left, right; linear, 1.0 = full scale
    juce::TextEditor codeEditor;
    juce::TextButton pairButton{ "pair" };
    juce::TextButton goLiveButton{ "go live" };
    juce::TextButton endButton{ "end session" };
    juce::TextButton unpairButton{ "unpair" };
    juce::TextButton captureButton{ "capture pro tools" };
    bool pairingInFlight = false;
    juce::String pairError;
    juce::String captureError;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZovVelomarEditor)
};
