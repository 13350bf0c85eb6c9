/*
 * Sets up a send-only Opus audio connection whose packetizer chain adds sender reports and NACK
 * replies, and streams a generated stereo sine tone through it. Connection callbacks record
 * gathering, connection and failure in a shared Signals block guarded by a mutex and condition
 * variable, and offer, connect, waitConnected and waitFailedOrClosed block on it up to a time
 * limit. Callers make the offer, pass the peer's answer to connect, then call streamTone, which
 * encodes one 20 ms frame per step and moves the RTP timestamp on by 960 samples per frame.
 */
#include "Publisher.h"

#include <opus/opus.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace rtctest
{
// Outlives the publisher: the connection's callbacks may still run after it is gone.
struct Publisher::Signals
{
    std::mutex lock;
    std::condition_variable changed;
    bool gathered = false, connected = false, failedOrClosed = false;

    // Returns false if the limit passes first; the predicate is checked under the lock, so
    // spurious wake-ups do not end the wait.
    template <typename Predicate> bool waitFor (std::chrono::milliseconds limit, Predicate predicate)
    {
        std::unique_lock l (lock);
        return changed.wait_for (l, limit, predicate);
    }
};

struct Publisher::Encoder
{
    OpusEncoder* opus = nullptr;
    double phase = 0;
    Encoder()
    {
        int error = 0;
        opus = opus_encoder_create (48000, 2, OPUS_APPLICATION_AUDIO, &error);
        opus_encoder_ctl (opus, OPUS_SET_BITRATE (256000));
    }
    ~Encoder() { opus_encoder_destroy (opus); }

    std::vector<std::byte> nextFrame()
    {
        // 960 samples are 20 ms at 48 kHz, interleaved left then right.
        float pcm[960 * 2];
        // Converts dB to linear gain: -6 dB gives about 0.501 and -16 dB about 0.158.
        const double left = std::pow (10.0, leftLevelDb / 20.0), right = std::pow (10.0, rightLevelDb / 20.0);
        for (int i = 0; i < 960; ++i)
        {
            const double s = std::sin (phase);
            // At 1000 Hz the phase grows about 0.1309 rad per sample, so 960 samples make exactly
            // 20 cycles.
            phase += 2.0 * M_PI * toneHz / 48000.0;
            pcm[2 * i] = float (left * s);
            pcm[2 * i + 1] = float (right * s);
        }
        // Wrapping keeps the phase small, so sin keeps its precision over long streams.
        phase = std::fmod (phase, 2.0 * M_PI);
        std::vector<std::byte> packet (1500);
        const int n = opus_encode_float (opus, pcm, 960, reinterpret_cast<unsigned char*> (packet.data()), 1500);
        // A negative result from opus_encode_float leaves an empty packet.
        packet.resize (size_t (std::max (n, 0)));
        return packet;
    }
};

Publisher::Publisher (rtc::Configuration config)
    : signals (std::make_shared<Signals>()), encoder (std::make_unique<Encoder>())
{
    rtc::InitLogger (rtc::LogLevel::Warning, nullptr);
    pc = std::make_shared<rtc::PeerConnection> (config);
    // Setting the low bit makes the SSRC odd, so it is never zero.
    ssrc = std::random_device{}() | 1u;
    rtc::Description::Audio audio ("audio", rtc::Description::Direction::SendOnly);
    audio.addOpusCodec (111, "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1;maxaveragebitrate=510000");
    audio.addSSRC (ssrc, "zov-velomar", std::nullopt, std::nullopt);
    track = pc->addTrack (audio);
    // Shared with the packetizer and the sender reporter; streamTone writes its timestamp
    // directly.
    packetization = std::make_shared<rtc::RtpPacketizationConfig> (ssrc, "zov-velomar", 111, 48000, 0);
    auto packetizer = std::make_shared<rtc::AudioRtpPacketizer<48000>> (packetization);
    packetizer->addToChain (std::make_shared<rtc::RtcpSrReporter> (packetization));
    packetizer->addToChain (std::make_shared<rtc::RtcpNackResponder> (512));
    track->setMediaHandler (packetizer);

    // The callbacks hold only a weak pointer: once Signals is gone, lock() fails and the event is
    // dropped.
    std::weak_ptr<Signals> weak = signals;
    pc->onGatheringStateChange (
        [weak] (rtc::PeerConnection::GatheringState state)
        {
            if (auto s = weak.lock(); s && state == rtc::PeerConnection::GatheringState::Complete)
            {
                std::lock_guard l (s->lock);
                s->gathered = true;
                s->changed.notify_all();
            }
        });
    pc->onStateChange (
        [weak] (rtc::PeerConnection::State state)
        {
            if (auto s = weak.lock())
            {
                std::lock_guard l (s->lock);
                // The flags latch: once set they stay true whatever state comes later.
                s->connected |= state == rtc::PeerConnection::State::Connected;
                s->failedOrClosed |=
                    state == rtc::PeerConnection::State::Failed || state == rtc::PeerConnection::State::Closed;
                s->changed.notify_all();
            }
        });
}

Publisher::~Publisher()
{
    if (track)
        track->close();
    if (pc)
        pc->close();
}

std::string Publisher::offer (std::chrono::milliseconds limit)
{
    pc->setLocalDescription();
    // Waits for gathering to complete, so the returned offer carries all candidates; on time-out
    // the result is empty.
    if (! signals->waitFor (limit, [this] { return signals->gathered; }))
        return {};
    auto description = pc->localDescription();
    return description ? std::string (*description) : std::string();
}

bool Publisher::connect (const std::string& answer, std::chrono::milliseconds limit)
{
    pc->setRemoteDescription (rtc::Description (answer, "answer"));
    return waitConnected (limit);
}

bool Publisher::waitConnected (std::chrono::milliseconds limit)
{
    return signals->waitFor (limit, [this] { return signals->connected; });
}

bool Publisher::waitFailedOrClosed (std::chrono::milliseconds limit)
{
    return signals->waitFor (limit, [this] { return signals->failedOrClosed; });
}

void Publisher::streamTone (int frames, double speed)
{
    const auto start = std::chrono::steady_clock::now();
    const auto period = std::chrono::duration<double> (0.020 / speed);
    for (int k = 0; k < frames; ++k)
    {
        const auto packet = encoder->nextFrame();
        if (track->isOpen())
        {
            ++framesSent;
            // framesSent is raised first, so the first frame sent is stamped startTimestamp + 960
            // and the third + 2880; frames skipped while the track is closed do not advance it.
            packetization->timestamp = packetization->startTimestamp + uint32_t (framesSent * 960);
            try
            {
                track->send (packet.data(), packet.size());
                // Only payloads whose send did not throw are counted here; a failed send still
                // counts in framesSent.
                octetsSent += int64_t (packet.size());
            }
            catch (const std::exception&)
            {
            }
        }
        // Sleeps to an absolute deadline from start, so pacing does not drift; at speed 4 the
        // period is 5 ms and frame k ends at 5 (k + 1) ms.
        std::this_thread::sleep_until (
            start + std::chrono::duration_cast<std::chrono::steady_clock::duration> (period * (k + 1)));
    }
}
} // namespace rtctest
