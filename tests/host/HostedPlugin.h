#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

// Loads a built plug-in artefact through JUCE's own hosting, the way a JUCE-based host would.
// Call on the message thread.
namespace zovhost
{
enum class Format
{
    vst3,
    lv2
};

struct Loaded
{
    std::unique_ptr<juce::AudioPluginFormatManager> formats; // must outlive the instance
    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::String error;
};

// artefact: the .vst3 bundle, or for LV2 the folder holding the .lv2 bundle; uri names the LV2 plug-in.
Loaded load (Format format, const juce::File& artefact, const juce::String& uri, double sampleRate, int blockSize);

// True when the state the plug-in hands the host carries marker, in the raw bytes or in any
// base64 value of the XML a format wrapper puts around them.
bool stateCarries (const juce::MemoryBlock& state, const juce::String& marker);
} // namespace zovhost
