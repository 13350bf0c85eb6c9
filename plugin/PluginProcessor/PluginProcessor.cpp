/*
 * The plug-in's audio processor meters each host block into peakL/peakR and writes it into the
 * hand-off FIFO. While a capture runs, the host block is skipped and the tap's IO proc feeds the
 * meters and the FIFO instead. The fifoWriter token decides which of the two may write at any
 * moment. prepareToPlay records the sample rate and asks the FIFO to reset. Saving state appends a
 * fixed four-byte tag, and restoring ignores whatever is passed.
 */
#include "PluginProcessor.h"

#include "PluginEditor/PluginEditor.h"
#include "ServiceClient/ServiceClient.h"

#include <algorithm>
#include <cmath>

ZovVelomarProcessor::ZovVelomarProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      engine (*this)
{
    zovapi::props();
    tap = std::make_unique<ProcessTap> (*this);
}

// The engine goes first (its thread reads the FIFO), then the capture, then the FIFO.
ZovVelomarProcessor::~ZovVelomarProcessor() = default;

const juce::String ZovVelomarProcessor::getName() const
{
    return "Zov VELOMAR";
}

void ZovVelomarProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate.store (newSampleRate, std::memory_order_relaxed);
    fifo.requestReset();
}

void ZovVelomarProcessor::releaseResources() {}

namespace
{
// One pass over both channels. A NaN never compares greater, so it leaves the running peak as it was.
inline void peaksOf (const float* left, const float* right, int n, float& peakLeft, float& peakRight) noexcept
{
    // Peaks start at 0, so a silent or all-NaN block reports 0; samples {0.5, -0.8} give 0.8.
    float pl = 0.0f, pr = 0.0f;
    for (int i = 0; i < n; ++i)
    {
        const float l = std::abs (left[i]), r = std::abs (right[i]);
        if (l > pl)
            pl = l;
        if (r > pr)
            pr = r;
    }
    peakLeft = pl;
    peakRight = pr;
}
} // namespace

void ZovVelomarProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;

    const int channels = buffer.getNumChannels();
    const int samples = buffer.getNumSamples();
    // An empty block returns before numChannels is stored, so the last known count stays.
    if (channels == 0 || samples == 0)
        return;

    numChannels.store (channels, std::memory_order_relaxed);

    // The channel count is still recorded while capturing, but the meters and FIFO belong to the
    // tap's IO proc then.
    if (capturing.load())
        return;

    const float* left = buffer.getReadPointer (0);
    // With one channel, right reads channel 0 too, so both peaks match and the FIFO gets the same
    // samples twice.
    const float* right = buffer.getReadPointer (channels >= 2 ? 1 : 0);

    float pl, pr;
    peaksOf (left, right, samples, pl, pr);
    peakL.store (pl, std::memory_order_relaxed);
    peakR.store (pr, std::memory_order_relaxed);

    // Around the capture's start the IO proc may hold the FIFO for a moment: this block is then dropped.
    if (fifoWriter.tryAcquire (FifoWriterToken::host))
    {
        fifo.write (left, right, samples);
        fifoWriter.release();
    }
}

double ZovVelomarProcessor::getTailLengthSeconds() const
{
    return 0.0;
}
bool ZovVelomarProcessor::acceptsMidi() const
{
    return false;
}
bool ZovVelomarProcessor::producesMidi() const
{
    return false;
}
bool ZovVelomarProcessor::isMidiEffect() const
{
    return false;
}

juce::AudioProcessorEditor* ZovVelomarProcessor::createEditor()
{
    return new ZovVelomarEditor (*this);
}
bool ZovVelomarProcessor::hasEditor() const
{
    return true;
}

int ZovVelomarProcessor::getNumPrograms()
{
    return 1;
}
int ZovVelomarProcessor::getCurrentProgram()
{
    return 0;
}
void ZovVelomarProcessor::setCurrentProgram (int) {}
const juce::String ZovVelomarProcessor::getProgramName (int)
{
    return {};
}
void ZovVelomarProcessor::changeProgramName (int, const juce::String&) {}

void ZovVelomarProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const auto oldSize = destData.getSize();
    // The tag is appended after whatever the host already put in destData, and the new bytes are
    // not zeroed because all four are overwritten next.
    destData.setSize (oldSize + 4, false);
    // Exactly four characters are copied, with no terminator.
    std::copy_n ("zov1", 4, static_cast<char*> (destData.getData()) + oldSize);
}

void ZovVelomarProcessor::setStateInformation (const void*, int) {}

bool ZovVelomarProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto out = layouts.getMainOutputChannelSet();
    if (out != juce::AudioChannelSet::mono() && out != juce::AudioChannelSet::stereo())
        return false;
    // Input must match output, so mono in with stereo out is rejected.
    return layouts.getMainInputChannelSet() == out;
}

StoredPairing ZovVelomarProcessor::pairing() const
{
    const auto stored = zovapi::storedPairing();
    return { stored.token, stored.roundName };
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new ZovVelomarProcessor();
}
