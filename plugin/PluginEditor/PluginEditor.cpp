#include "PluginEditor.h"

#include "PluginProcessor/PluginProcessor.h"

ZovVelomarEditor::ZovVelomarEditor (ZovVelomarProcessor& p) : juce::AudioProcessorEditor (p), processorRef (p)
{
    setSize (480, 304);
}

ZovVelomarEditor::~ZovVelomarEditor() = default;

void ZovVelomarEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xFFFDFBF7));
}
