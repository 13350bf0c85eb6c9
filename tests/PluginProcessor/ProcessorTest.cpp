/*
 * Unit tests for ZovVelomarProcessor driven the way a host drives it: the fixture owns one
 * processor and an empty MIDI buffer, pushes hand-built blocks through processBlock and reads back
 * what reached the processor's handoff FIFO. The tests cover the fixed identity values, audio
 * pass-through, the per-block peak meters, and how mono, stereo and four-channel blocks are
 * interleaved into the FIFO. They also check that empty blocks and the capturing flag leave meters
 * and FIFO untouched, that prepareToPlay empties the FIFO, what the state marker looks like, and
 * which bus layouts are accepted.
 */
#include "PluginProcessor/PluginProcessor.h"
#include "ServiceClient/ServiceClient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

namespace
{
// Each TEST_F gets a fresh fixture, so every test starts from a newly constructed processor with
// an empty FIFO.
struct ProcessorFixture : ::testing::Test
{
    ZovVelomarProcessor proc;
    juce::MidiBuffer midi;

    void run (juce::AudioBuffer<float>& buffer) { proc.processBlock (buffer, midi); }

    // Reading consumes from the FIFO, so a second drain returns only what arrived after the first
    // one.
    std::vector<float> drain()
    {
        std::vector<float> out (HandoffFifo::capacity);
        // The vector starts at full capacity so one read can take everything; it is then shrunk to
        // the count that read returned.
        out.resize ((size_t)proc.fifo.read (out.data(), HandoffFifo::capacity));
        return out;
    }
};

juce::AudioBuffer<float> block (std::initializer_list<std::vector<float>> channels)
{
    // The frame count comes from the first channel, so every other channel vector must be at least
    // that long.
    const int n = channels.size() == 0 ? 0 : (int)channels.begin()->size();
    juce::AudioBuffer<float> b ((int)channels.size(), n);
    int c = 0;
    for (auto& ch : channels)
    {
        for (int i = 0; i < n; ++i)
            b.setSample (c, i, ch[(size_t)i]);
        ++c;
    }
    return b;
}
} // namespace

// sampleRate stays 0 until prepareToPlay, and releaseResources does not reset it.
TEST_F (ProcessorFixture, IdentityAndPrograms)
{
    EXPECT_EQ (proc.getName(), "Zov VELOMAR");
    EXPECT_EQ (proc.getNumPrograms(), 1);
    EXPECT_EQ (proc.getCurrentProgram(), 0);
    EXPECT_TRUE (proc.getProgramName (0).isEmpty());
    EXPECT_FALSE (proc.acceptsMidi());
    EXPECT_FALSE (proc.producesMidi());
    EXPECT_FALSE (proc.isMidiEffect());
    EXPECT_TRUE (proc.hasEditor());
    EXPECT_EQ (proc.getTailLengthSeconds(), 0.0);
    EXPECT_EQ (proc.getParameters().size(), 0);
    EXPECT_EQ (proc.sampleRate.load(), 0.0);
    proc.releaseResources();
    EXPECT_EQ (proc.sampleRate.load(), 0.0);
}

// Peaks are absolute maxima per channel: left max(|-0.5|, |0.25|) = 0.5 and right max(|0.1|,
// |-0.75|) = 0.75. The FIFO is interleaved frame by frame as L0 R0 L1 R1.
TEST_F (ProcessorFixture, StereoBlockPassesThroughAndFillsPeaksAndFifo)
{
    auto b = block ({ { -0.5f, 0.25f }, { 0.1f, -0.75f } });
    const auto copy = b;
    run (b);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ (b.getSample (c, i), copy.getSample (c, i));
    EXPECT_EQ (proc.peakL.load(), 0.5f);
    EXPECT_EQ (proc.peakR.load(), 0.75f);
    EXPECT_EQ (proc.numChannels.load(), 2);
    EXPECT_EQ (drain(), (std::vector<float>{ -0.5f, 0.1f, 0.25f, -0.75f }));
}

TEST_F (ProcessorFixture, PeakCases)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        std::vector<float> left;
        float expected;
    };
    // NaN samples are skipped (0.3 wins over -0.2), an all-NaN block meters 0, and -inf meters as
    // +inf.
    for (const auto& c : { Case{ { 0.3f, nan, -0.2f }, 0.3f }, Case{ { nan }, 0.0f }, Case{ { -inf, 0.5f }, inf },
                           Case{ { 0.0f, 0.0f }, 0.0f } })
    {
        // Presetting 1.0 shows that each block replaces the meter value rather than taking the
        // maximum with the old one.
        proc.peakL.store (1.0f);
        auto b = block ({ c.left, c.left });
        run (b);
        EXPECT_EQ (proc.peakL.load(), c.expected);
        EXPECT_EQ (proc.peakR.load(), c.expected);
    }
}

// A mono block sets both meters from its one channel and is written as L = R. With four channels,
// the louder channels 2 and 3 (0.9, 0.8) reach neither meters nor FIFO.
TEST_F (ProcessorFixture, MonoIsWrittenTwicePerFrameAndFourChannelsUseTheFirstTwo)
{
    auto mono = block ({ { 0.5f, -0.25f } });
    run (mono);
    EXPECT_EQ (proc.peakR.load(), proc.peakL.load());
    EXPECT_EQ (proc.numChannels.load(), 1);
    EXPECT_EQ (drain(), (std::vector<float>{ 0.5f, 0.5f, -0.25f, -0.25f }));

    auto quad = block ({ { 0.1f }, { 0.2f }, { 0.9f }, { 0.8f } });
    run (quad);
    EXPECT_EQ (proc.numChannels.load(), 4);
    EXPECT_EQ (proc.peakL.load(), 0.1f);
    EXPECT_EQ (proc.peakR.load(), 0.2f);
    EXPECT_EQ (drain(), (std::vector<float>{ 0.1f, 0.2f }));
}

TEST_F (ProcessorFixture, EmptyBlocksAndCapturingLeaveMetersAndFifoAlone)
{
    auto loud = block ({ { 0.9f }, { 0.8f } });
    run (loud);
    // Emptying the FIFO here means a zero numReady below can only come from the empty blocks
    // writing nothing.
    drain();

    juce::AudioBuffer<float> noSamples (2, 0), noChannels (0, 64);
    run (noSamples);
    run (noChannels);
    EXPECT_EQ (proc.numChannels.load(), 2);
    EXPECT_EQ (proc.peakL.load(), 0.9f);
    EXPECT_EQ (proc.fifo.numReady(), 0);

    // While capturing, numChannels still follows the block, but the peaks keep 0.9 and nothing is
    // queued.
    proc.capturing = true;
    auto mono = block ({ { 0.1f } });
    run (mono);
    EXPECT_EQ (proc.numChannels.load(), 1);
    EXPECT_EQ (proc.peakL.load(), 0.9f);
    EXPECT_EQ (proc.fifo.numReady(), 0);
}

TEST_F (ProcessorFixture, PrepareStoresTheRateAndEmptiesTheFifo)
{
    auto b = block ({ { 0.1f, 0.2f }, { 0.3f, 0.4f } });
    run (b);
    // prepareToPlay stores the rate and leaves numReady at 0, even though the previous block
    // queued 4 floats.
    proc.prepareToPlay (44100.0, 512);
    EXPECT_EQ (proc.sampleRate.load(), 44100.0);
    EXPECT_EQ (proc.fifo.numReady(), 0);

    // Prepared again while the stream thread has not looked yet: the block the host plays right after
    // it is all there, and nothing from before it.
    run (b);
    proc.prepareToPlay (48000.0, 512);
    juce::AudioBuffer<float> next (2, 512);
    for (int i = 0; i < 512; ++i)
    {
        next.setSample (0, i, (float)i / 512.0f);
        next.setSample (1, i, -(float)i / 512.0f);
    }
    run (next);
    const auto read = drain();
    // 1024 floats = 512 frames × 2 channels; the 4 floats queued before the second prepare are
    // gone.
    ASSERT_EQ (read.size(), 1024u);
    for (int i = 0; i < 512; ++i)
    {
        EXPECT_EQ (read[(size_t)(2 * i)], next.getSample (0, i)) << i;
        EXPECT_EQ (read[(size_t)(2 * i + 1)], next.getSample (1, i)) << i;
    }
}

// getStateInformation appends the marker to whatever the block already holds: "abc" plus "zov1"
// gives 7 bytes.
TEST_F (ProcessorFixture, StateMarkerIsAppendedAndRestoreIgnoresData)
{
    juce::MemoryBlock empty;
    proc.getStateInformation (empty);
    EXPECT_EQ (empty.toString(), "zov1");

    juce::MemoryBlock some ("abc", 3);
    proc.getStateInformation (some);
    ASSERT_EQ (some.getSize(), 7u);
    EXPECT_EQ (some.toString(), "abczov1");

    // Whatever a host hands back, restoring changes nothing of the processor, its pairing, its
    // stream or its capture.
    zovapi::storePairing ("tok-restore", "Restore Round");
    proc.prepareToPlay (44100.0, 512);
    drain(); // the reader applies the emptying that prepareToPlay asked for
    auto b = block ({ { 0.5f, -0.25f }, { 0.125f, 0.0f } });
    run (b);
    proc.engine.setStatus ("an earlier failure");

    // Snapshot of every piece of processor, pairing, stream and capture state a restore could
    // touch, as one comparable tuple.
    const auto observe = [this]
    {
        juce::MemoryBlock saved;
        proc.getStateInformation (saved);
        const auto stored = proc.pairing();
        return std::make_tuple (saved.toString(), proc.sampleRate.load(), proc.peakL.load(), proc.peakR.load(),
                                proc.numChannels.load(), proc.fifo.indexManager().getNumReady(), proc.capturing.load(),
                                proc.engine.state.load(), proc.engine.statusText(), stored.token, stored.roundName,
                                proc.getCurrentProgram());
    };
    const auto before = observe();
    // Expected peaks come from the block: left max(|0.5|, |-0.25|) = 0.5, right max(|0.125|, |0|)
    // = 0.125; 4 ready floats = 2 frames × 2 channels.
    ASSERT_EQ (before, std::make_tuple (juce::String ("zov1"), 44100.0, 0.5f, 0.125f, 2, 4, false,
                                        (int)StreamEngine::idle, juce::String ("an earlier failure"),
                                        juce::String ("tok-restore"), juce::String ("Restore Round"), 0));

    juce::MemoryBlock ownState;
    proc.getStateInformation (ownState);
    // Null with size 0, foreign bytes, the processor's own saved state, and a marker it does not
    // write itself.
    const std::vector<std::pair<const void*, int>> restores{
        { nullptr, 0 }, { "garbage", 7 }, { ownState.getData(), (int)ownState.getSize() }, { "zov2", 4 }
    };
    for (const auto& [data, size] : restores)
    {
        proc.setStateInformation (data, size);
        EXPECT_EQ (observe(), before) << size << " bytes";
    }
    // The block queued before the restores is still intact and in interleaved order.
    EXPECT_EQ (drain(), (std::vector<float>{ 0.5f, 0.125f, -0.25f, 0.0f }));
    // storePairing is a free function, so the pairing is overwritten with empty values to keep it
    // out of later tests.
    zovapi::storePairing ({}, {});
}

// Among the cases tested, only matching mono/mono and stereo/stereo pass; mismatched widths, a
// disabled input, 5.1 and a missing output bus are rejected.
TEST_F (ProcessorFixture, BusLayouts)
{
    using Set = juce::AudioChannelSet;
    auto layout = [] (Set in, Set out)
    {
        juce::AudioProcessor::BusesLayout l;
        l.inputBuses.add (in);
        l.outputBuses.add (out);
        return l;
    };
    EXPECT_TRUE (proc.isBusesLayoutSupported (layout (Set::stereo(), Set::stereo())));
    EXPECT_TRUE (proc.isBusesLayoutSupported (layout (Set::mono(), Set::mono())));
    EXPECT_FALSE (proc.isBusesLayoutSupported (layout (Set::mono(), Set::stereo())));
    EXPECT_FALSE (proc.isBusesLayoutSupported (layout (Set::stereo(), Set::mono())));
    EXPECT_FALSE (proc.isBusesLayoutSupported (layout (Set::disabled(), Set::stereo())));
    EXPECT_FALSE (proc.isBusesLayoutSupported (layout (Set::create5point1(), Set::create5point1())));
    juce::AudioProcessor::BusesLayout noOutput;
    noOutput.inputBuses.add (Set::stereo());
    EXPECT_FALSE (proc.isBusesLayoutSupported (noOutput));
}
