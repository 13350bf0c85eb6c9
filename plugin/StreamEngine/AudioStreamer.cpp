#include "AudioStreamer.h"

#include "PluginProcessor/HandoffFifo.h"

AudioStreamer::AudioStreamer (HandoffFifo& f, OpusFrameEncoder& e, FrameSink& s, uint32_t start)
    : fifo (f), encoder (e), sink (s), scratch ((size_t)drainFloats), outLeft (FrameMaker::frameSamples),
      outRight (FrameMaker::frameSamples), interleaved (2 * FrameMaker::frameSamples), packet (maxPacketBytes),
      startTimestamp (start)
{
}

void AudioStreamer::stream (const std::function<double()>& sampleRate, const std::function<bool()>& shouldExit,
                            const std::function<void()>& rest)
{
    while (! shouldExit())
        if (! pass (sampleRate(), shouldExit))
            rest();
}

bool AudioStreamer::pass (double sampleRate, const std::function<bool()>& shouldExit)
{
    if (fifo.numReady() > 0)
        maker.append (scratch.data(), fifo.read (scratch.data(), drainFloats));

    const double ratio = FrameMaker::ratioFor (sampleRate);
    bool sent = false;
    while (maker.hasFrame (ratio) && ! shouldExit())
        sent = sendFrame (ratio) || sent;

    // From about 100 kHz up a frame needs more than one drain, and at several hundred kilohertz a
    // rest after each drain lets the host outrun the loop until the FIFO overflows: while the track
    // is open, a whole drain waiting is worth going on for, also before the first frame and after a
    // frame that failed (a refused encoding, a send that throws), which says nothing about the next.
    // Frames dropped for a closed track are not: a host faster than real time would otherwise keep
    // the loop encoding audio that goes nowhere, so it rests and the FIFO drops what it must.
    return sent || (fifo.numReady() >= drainFloats && sink.isOpen());
}

bool AudioStreamer::sendFrame (double ratio)
{
    maker.make (ratio, outLeft.data(), outRight.data());

    for (int i = 0; i < FrameMaker::frameSamples; ++i)
    {
        interleaved[(size_t)(2 * i)] = outLeft[(size_t)i];
        interleaved[(size_t)(2 * i + 1)] = outRight[(size_t)i];
    }

    const int n = encoder.encode (interleaved.data(), packet.data(), maxPacketBytes);

    // A failed encoding or a closed track drops the frame and leaves no gap in the timestamps.
    if (n <= 0 || ! sink.isOpen())
        return false;

    ++frames;
    const auto timestamp = (uint32_t)(startTimestamp + (uint32_t)frames * 960u);
    try
    {
        sink.send (reinterpret_cast<const std::byte*> (packet.data()), (size_t)n, timestamp);
        return true;
    }
    catch (...)
    {
        // A send that throws is not the end of the session; the frame still counts.
        return false;
    }
}
