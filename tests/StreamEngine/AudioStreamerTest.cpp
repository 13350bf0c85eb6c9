#include "StreamEngine/AudioStreamer.h"

#include "PluginProcessor/HandoffFifo.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace
{
struct RecordingSink : FrameSink
{
    bool open = true;
    bool throws = false;
    std::vector<uint32_t> timestamps;
    std::vector<std::vector<unsigned char>> packets;

    bool isOpen() const override { return open; }

    void send (const std::byte* data, size_t size, uint32_t ts) override
    {
        timestamps.push_back (ts);
        if (throws)
            throw std::runtime_error ("send failed");
        const auto* p = reinterpret_cast<const unsigned char*> (data);
        packets.emplace_back (p, p + size);
    }
};

const auto never = [] { return false; };

// Writes seconds of a stereo tone to the FIFO in host-sized blocks, running a pass after each.
void feedTone (HandoffFifo& fifo, AudioStreamer& s, double rate, double seconds, double freq = 1000.0,
               float level = 0.5f, int* phase = nullptr)
{
    int start = phase != nullptr ? *phase : 0;
    const int total = (int)(rate * seconds);
    std::vector<float> l (512), r (512);
    for (int done = 0; done < total; done += 512)
    {
        for (int i = 0; i < 512; ++i)
        {
            l[(size_t)i] =
                level * (float)std::sin (2.0 * juce::MathConstants<double>::pi * freq * (start + done + i) / rate);
            r[(size_t)i] = l[(size_t)i];
        }
        fifo.write (l.data(), r.data(), 512);
        while (s.pass (rate, never))
        {
        }
    }
    if (phase != nullptr)
        *phase = start + total;
}

struct Fixture
{
    HandoffFifo fifo;
    std::unique_ptr<OpusFrameEncoder> encoder = OpusFrameEncoder::create();
    RecordingSink sink;
    static constexpr uint32_t start = 0xfffff000u; // wraps during the test
    AudioStreamer streamer{ fifo, *encoder, sink, start };
};
} // namespace

TEST (AudioStreamer, TimestampsFollowOnWithoutGapsAfterTheHostStops)
{
    Fixture f;
    feedTone (f.fifo, f.streamer, 44100.0, 0.5);
    const auto firstRun = f.sink.timestamps.size();
    ASSERT_GT (firstRun, 10u);

    // The host stops: passes find nothing to do.
    for (int i = 0; i < 20; ++i)
        EXPECT_FALSE (f.streamer.pass (44100.0, never));

    feedTone (f.fifo, f.streamer, 44100.0, 0.5);
    ASSERT_GT (f.sink.timestamps.size(), firstRun);
    for (size_t k = 0; k < f.sink.timestamps.size(); ++k)
        EXPECT_EQ (f.sink.timestamps[k], (uint32_t)(Fixture::start + 960u * (uint32_t)(k + 1))) << k;
    EXPECT_EQ (f.streamer.framesSent(), (int64_t)f.sink.timestamps.size());
}

TEST (AudioStreamer, SendThrowingStillAdvancesFramesAndTimestamps)
{
    Fixture f;
    f.sink.throws = true;
    std::vector<float> block (4096, 0.1f);
    f.fifo.write (block.data(), block.data(), 2048);
    EXPECT_FALSE (f.streamer.pass (48000.0, never)); // nothing went out, so the caller waits
    EXPECT_EQ (f.streamer.framesSent(), 2);
    ASSERT_EQ (f.sink.timestamps.size(), 2u);
    EXPECT_EQ (f.sink.timestamps[1], Fixture::start + 1920u);

    f.sink.throws = false;
    f.fifo.write (block.data(), block.data(), 1000);
    EXPECT_TRUE (f.streamer.pass (48000.0, never));
    EXPECT_EQ (f.sink.timestamps.back(), Fixture::start + 2880u);
}

TEST (AudioStreamer, APassWithoutAFrameGoesOnWhileAWholeDrainIsWaiting)
{
    // At 768 kHz a frame needs 15368 samples per channel, almost eight drains.
    Fixture f;
    std::vector<float> block (8 * AudioStreamer::drainFloats / 2, 0.1f);

    // Before the first frame, on an open track, a pass without one goes on while a whole drain waits:
    // a fast host must not overflow the FIFO before the session's first packet.
    f.fifo.write (block.data(), block.data(), (int)block.size());
    for (int drain = 1; drain < 8; ++drain)
        EXPECT_TRUE (f.streamer.pass (768000.0, never)) << drain;
    EXPECT_TRUE (f.streamer.pass (768000.0, never)); // the eighth drain makes the first frame
    ASSERT_EQ (f.streamer.framesSent(), 1);
    const auto leftOver = f.streamer.frameMaker().pending();

    // Frames are going out: three drains' worth gives none, and the loop goes on while a whole drain waits.
    f.fifo.write (block.data(), block.data(), 3 * AudioStreamer::drainFloats / 2);
    EXPECT_TRUE (f.streamer.pass (768000.0, never));  // 8192 floats still waiting
    EXPECT_TRUE (f.streamer.pass (768000.0, never));  // exactly one drain still waiting
    EXPECT_FALSE (f.streamer.pass (768000.0, never)); // nothing left: the caller may rest
    EXPECT_EQ (f.streamer.frameMaker().pending(), leftOver + 3 * AudioStreamer::drainFloats / 2);
    EXPECT_EQ (f.streamer.framesSent(), 1);

    // A pass that leaves one frame short of a whole drain rests.
    f.fifo.write (block.data(), block.data(), AudioStreamer::drainFloats - 1);
    EXPECT_FALSE (f.streamer.pass (768000.0, never));
    EXPECT_EQ (f.fifo.numReady(), AudioStreamer::drainFloats - 2);
}

TEST (AudioStreamer, BeforeTheFirstFrameAClosedTrackRestsHoweverMuchIsWaiting)
{
    Fixture f;
    f.sink.open = false;
    std::vector<float> block (8 * AudioStreamer::drainFloats / 2, 0.1f);
    f.fifo.write (block.data(), block.data(), (int)block.size());
    for (int drain = 1; drain < 8; ++drain)
    {
        EXPECT_FALSE (f.streamer.pass (768000.0, never)) << drain;
        EXPECT_EQ (f.fifo.numReady(), (8 - drain) * AudioStreamer::drainFloats);
    }
}

TEST (AudioStreamer, APassRestsHoweverMuchIsWaitingOnlyWhileTheTrackIsClosed)
{
    // A host faster than real time keeps the FIFO above a drain. Frames dropped for a closed track are
    // no reason to go on at once; a frame that failed on an open track is no reason to rest.
    struct Row
    {
        const char* name;
        bool open, throws;
        bool sentBefore; // frames went out before the change
        bool goesOn;
    };
    const Row rows[] = {
        { "frames go out", true, false, false, true },
        { "track closed from the start", false, false, false, false },
        { "track closed after frames went out", false, false, true, false },
        { "every send throws", true, true, false, true },
        { "sends throw after frames went out", true, true, true, true },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        Fixture f;
        std::vector<float> block (3 * AudioStreamer::drainFloats / 2, 0.1f);
        if (row.sentBefore)
        {
            f.fifo.write (block.data(), block.data(), 1000);
            ASSERT_TRUE (f.streamer.pass (48000.0, never));
        }
        f.sink.open = row.open;
        f.sink.throws = row.throws;

        f.fifo.write (block.data(), block.data(), (int)block.size());
        EXPECT_EQ (f.streamer.pass (48000.0, never), row.goesOn);
        EXPECT_EQ (f.fifo.numReady(), 2 * AudioStreamer::drainFloats);         // two drains still waiting
        EXPECT_LT (f.streamer.frameMaker().pending(), FrameMaker::need (1.0)); // the drained audio was used
    }
}

TEST (AudioStreamer, AFailedSendAtAHighRateDoesNotMakeTheNextDrainsWait)
{
    // At 768 kHz a frame needs almost eight drains: after a frame whose send threw, each of them goes
    // on at once while a whole drain waits, as it does after a frame that went out.
    Fixture f;
    std::vector<float> block (8 * AudioStreamer::drainFloats / 2, 0.1f);
    f.fifo.write (block.data(), block.data(), (int)block.size());
    for (int drain = 1; drain <= 8; ++drain)
        ASSERT_TRUE (f.streamer.pass (768000.0, never)) << drain;
    ASSERT_EQ (f.sink.packets.size(), 1u);

    // Sixteen drains: the failed frame comes about halfway, with a whole drain and more waiting.
    f.sink.throws = true;
    f.fifo.write (block.data(), block.data(), (int)block.size());
    f.fifo.write (block.data(), block.data(), (int)block.size());
    while (f.streamer.framesSent() < 2)
        ASSERT_TRUE (f.streamer.pass (768000.0, never)) << f.fifo.numReady() << " floats waiting";
    f.sink.throws = false;
    int passesAfter = 0;
    for (; f.fifo.numReady() >= 2 * AudioStreamer::drainFloats; ++passesAfter)
        EXPECT_TRUE (f.streamer.pass (768000.0, never)) << f.fifo.numReady() << " floats waiting";
    EXPECT_GE (passesAfter, 5);
    EXPECT_EQ (f.sink.packets.size(), (size_t)f.streamer.framesSent() - 1);
}

TEST (AudioStreamer, ClosedTrackDropsFramesWithoutCountingThem)
{
    Fixture f;
    f.sink.open = false;
    feedTone (f.fifo, f.streamer, 48000.0, 0.2);
    EXPECT_EQ (f.streamer.framesSent(), 0);
    EXPECT_TRUE (f.sink.timestamps.empty());
    EXPECT_LT (f.streamer.frameMaker().pending(), FrameMaker::need (1.0)); // the input was still used

    f.sink.open = true;
    feedTone (f.fifo, f.streamer, 48000.0, 0.1);
    ASSERT_FALSE (f.sink.timestamps.empty());
    EXPECT_EQ (f.sink.timestamps.front(), Fixture::start + 960u);
}

TEST (AudioStreamer, ExitRequestEndsTheBurstAfterTheFrameInProgress)
{
    Fixture f;
    std::vector<float> block (2048 * 2, 0.1f);
    f.fifo.write (block.data(), block.data(), 2048); // two frames' worth at 48 kHz
    int checks = 0;
    f.streamer.pass (48000.0, [&] { return ++checks > 1; });
    EXPECT_EQ (f.streamer.framesSent(), 1);
}

TEST (AudioStreamer, ToneArrivesAtTheSameFrequencyAndLevelFromEveryHostRate)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        Fixture f;
        feedTone (f.fifo, f.streamer, rate, 1.0, 1000.0, 0.5f);

        int err = 0;
        auto* dec = opus_decoder_create (48000, 2, &err);
        ASSERT_EQ (err, OPUS_OK);
        std::vector<float> pcm;
        std::vector<float> frame (960 * 2);
        for (auto& p : f.sink.packets)
        {
            ASSERT_EQ (opus_decode_float (dec, p.data(), (int)p.size(), frame.data(), 960, 0), 960);
            pcm.insert (pcm.end(), frame.begin(), frame.end());
        }
        opus_decoder_destroy (dec);
        ASSERT_GT (pcm.size(), 48000u); // most of a second at 48 kHz

        // Skip the start-up, then count rising zero crossings of the left channel over 0.5 s.
        const size_t from = 4800, count = 24000;
        int crossings = 0;
        double sumSquares = 0;
        for (size_t i = from; i < from + count; ++i)
        {
            const float a = pcm[2 * i], b = pcm[2 * (i + 1)];
            crossings += (a < 0.0f && b >= 0.0f) ? 1 : 0;
            sumSquares += (double)a * a;
            EXPECT_NEAR (pcm[2 * i + 1], a, 0.05f);
        }
        EXPECT_NEAR (crossings, 500, 2);
        EXPECT_NEAR (std::sqrt (sumSquares / count), 0.5 / std::sqrt (2.0), 0.02);
    }
}

TEST (OpusFrameEncoder, AppliesTheSessionSettings)
{
    auto enc = OpusFrameEncoder::create();
    ASSERT_NE (enc, nullptr);
    opus_int32 v = 0;
    opus_encoder_ctl (enc->handle(), OPUS_GET_BITRATE (&v));
    EXPECT_EQ (v, 510000);
    opus_encoder_ctl (enc->handle(), OPUS_GET_COMPLEXITY (&v));
    EXPECT_EQ (v, 10);
    opus_encoder_ctl (enc->handle(), OPUS_GET_SIGNAL (&v));
    EXPECT_EQ (v, OPUS_SIGNAL_MUSIC);
    opus_encoder_ctl (enc->handle(), OPUS_GET_INBAND_FEC (&v));
    EXPECT_EQ (v, 1);
    opus_encoder_ctl (enc->handle(), OPUS_GET_PACKET_LOSS_PERC (&v));
    EXPECT_EQ (v, 5);
    opus_encoder_ctl (enc->handle(), OPUS_GET_SAMPLE_RATE (&v));
    EXPECT_EQ (v, 48000);
}
