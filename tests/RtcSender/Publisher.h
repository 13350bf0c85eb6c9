#pragma once

// Builds a connection exactly the way the stream engine does, and streams an Opus test tone over it.

#include "Rtc.h"

#include <chrono>
#include <memory>
#include <string>

namespace rtctest
{
class Publisher
{
public:
    explicit Publisher (rtc::Configuration config = loopback());
    ~Publisher();

    static rtc::Configuration loopback()
    {
        rtc::Configuration config;
        config.bindAddress = "127.0.0.1";
        return config;
    }

    // setLocalDescription, then waits for gathering; returns the offer ("" on time-out).
    std::string offer (std::chrono::milliseconds limit = std::chrono::seconds (10));
    // Applies the answer (may throw) and waits for 'connected'.
    bool connect (const std::string& answer, std::chrono::milliseconds limit = std::chrono::seconds (15));
    bool waitConnected (std::chrono::milliseconds limit);
    bool waitFailedOrClosed (std::chrono::milliseconds limit);

    // Sends `frames` 20 ms frames of a stereo 1 kHz tone (left -6 dBFS, right -16 dBFS), each stamped
    // start + 960 * k, paced at `speed` times real time.
    void streamTone (int frames, double speed = 1.0);

    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::Track> track;
    std::shared_ptr<rtc::RtpPacketizationConfig> packetization;
    uint32_t ssrc = 0;
    int64_t framesSent = 0;
    int64_t octetsSent = 0; // Opus payload bytes of the frames sent

    static constexpr double leftLevelDb = -6.0, rightLevelDb = -16.0, toneHz = 1000.0;

    struct Signals;

private:
    std::shared_ptr<Signals> signals;
    struct Encoder;
    std::unique_ptr<Encoder> encoder;
};
} // namespace rtctest
