#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class ZovVelomarProcessor;

class ZovVelomarEditor : public juce::AudioProcessorEditor
{
public:
    explicit ZovVelomarEditor (ZovVelomarProcessor&);
    ~ZovVelomarEditor() override;

    void paint (juce::Graphics&) override;

    ZovVelomarProcessor& processorRef;
};
