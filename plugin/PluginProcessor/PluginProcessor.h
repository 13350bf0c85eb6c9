#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "HandoffFifo.h"
#include "ProcessTap/FifoWriterToken.h"
#include "ProcessTap/ProcessTap.h"
#include "StreamEngine/StreamEngine.h"

#include <atomic>
#include <memory>

struct StoredPairing
{
    juce::String token;
    juce::String roundName;
};

class ZovVelomarProcessor : public juce::AudioProcessor
{
public:
    ZovVelomarProcessor();
    ~ZovVelomarProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock; // the double-precision one stays JUCE's
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    StoredPairing pairing() const;

    // Written by one thread at a time, read by others without a lock: whole-value (relaxed) atomics.
    std::atomic<float> peakL{ 0.0f };
    std::atomic<float> peakR{ 0.0f };
    std::atomic<double> sampleRate{ 0.0 };
    std::atomic<int> numChannels{ 0 };

    HandoffFifo fifo;
    // Taken around every FIFO write, by processBlock and by the capture IO proc.
    FifoWriterToken fifoWriter;
    std::atomic<bool> capturing{ false };

    // Declared after the FIFO and the meters so both are stopped before that storage goes.
    std::unique_ptr<ProcessTap> tap;
    StreamEngine engine;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZovVelomarProcessor)
};
