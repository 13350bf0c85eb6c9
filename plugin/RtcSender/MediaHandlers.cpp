// The handlers of a send-only audio track: packetizer, sender reporter and NACK responder.

#include "MediaSink.h"
#include "Rtc.h"
#include "RtpFormat.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <random>

namespace rtc
{
using detail::MediaSink;

RtpPacketizationConfig::RtpPacketizationConfig (uint32_t ssrc_, std::string cname_, uint8_t payloadType_,
                                                uint32_t clockRate_, uint8_t videoOrientationId_)
    : ssrc (ssrc_), cname (std::move (cname_)), payloadType (payloadType_), clockRate (clockRate_),
      videoOrientationId (videoOrientationId_)
{
    std::random_device random;
    sequenceNumber = uint16_t (random());
    startTimestamp = uint32_t (random());
    timestamp = startTimestamp;
}

void MediaHandler::addToChain (std::shared_ptr<MediaHandler> next)
{
    MediaHandler* last = this;
    while (last->nextHandler)
        last = last->nextHandler.get();
    last->nextHandler = std::move (next);
}

void MediaHandler::outgoing (std::vector<std::byte>&, MediaSink&) {}
void MediaHandler::incomingControl (const std::byte*, size_t, MediaSink&) {}
void MediaHandler::tick (MediaSink&) {}
void MediaHandler::ending (MediaSink&) {}

void OpusRtpPacketizer::outgoing (std::vector<std::byte>& message, MediaSink&)
{
    detail::RtpHeader header;
    header.payloadType = rtpConfig->payloadType;
    header.sequenceNumber = rtpConfig->sequenceNumber++;
    header.timestamp = rtpConfig->timestamp;
    header.ssrc = rtpConfig->ssrc;
    message = detail::makeRtpPacket (header, message.data(), message.size());
}

// ---------------------------------------------------------------------------------------------

struct RtcpSrReporter::Counters
{
    using Clock = std::chrono::steady_clock;
    // Longer than any stall of a sender that keeps up with the host, shorter than a pause worth the name.
    static constexpr auto maxRunOn = std::chrono::milliseconds (250);
    std::function<Clock::time_point()> now;
    // NTP time follows the same monotonic clock from one wall-clock reading, so that the reports' NTP
    // and RTP timestamps advance together even if the wall clock is set meanwhile.
    Clock::time_point ntpAnchorTime;
    uint64_t ntpAnchor = 0;

    bool sending = false;
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;
    uint32_t lastTimestamp = 0;
    uint32_t lastReported = 0;
    bool reported = false;
    int reportsSinceSend = 0;
    Clock::time_point lastSendTime;
    Clock::time_point lastReportTime;

    uint64_t ntpAt (Clock::time_point t) const
    {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds> (t - ntpAnchorTime).count();
        const auto whole = ns / 1000000000, part = ns % 1000000000;
        return ntpAnchor + (uint64_t (whole) << 32) + (uint64_t (part) << 32) / 1000000000;
    }

    // RFC 3550: a participant that has sent nothing since the report before last reports as a receiver.
    bool isSender() const { return sending && reportsSinceSend < 2; }

    detail::SenderInfo senderInfo (const RtpPacketizationConfig& config)
    {
        const auto t = now();
        detail::SenderInfo info;
        info.ssrc = config.ssrc;
        info.ntpTime = ntpAt (t);
        // The media time of this instant: the last packet's timestamp plus the ticks since it went out. The
        // media clock runs on through a late frame or two, but not through a pause of the host: the frame
        // after a pause follows on without a gap, so beyond `maxRunOn` the clock stands still, and a
        // report never goes back behind the one before while the frames catch up with it.
        const double elapsed = std::chrono::duration<double> (t - lastSendTime).count();
        const double runOn = std::chrono::duration<double> (maxRunOn).count();
        const auto ticks = uint32_t (std::clamp (elapsed, 0.0, runOn) * config.clockRate);
        uint32_t rtp = lastTimestamp + ticks;
        if (reported && int32_t (rtp - lastReported) < 0)
            rtp = lastReported;
        lastReported = rtp;
        reported = true;
        info.rtpTimestamp = rtp;
        info.packetCount = packetCount;
        info.octetCount = octetCount;
        return info;
    }

    void appendReport (std::vector<std::byte>& compound, const RtpPacketizationConfig& config)
    {
        if (isSender())
            detail::appendSenderReport (compound, senderInfo (config));
        else
            detail::appendReceiverReport (compound, config.ssrc);
        if (sending)
            ++reportsSinceSend;
    }
};

RtcpSrReporter::RtcpSrReporter (std::shared_ptr<RtpPacketizationConfig> config)
    : RtcpSrReporter (std::move (config), [] { return std::chrono::steady_clock::now(); })
{
}

RtcpSrReporter::RtcpSrReporter (std::shared_ptr<RtpPacketizationConfig> config,
                                std::function<std::chrono::steady_clock::time_point()> clock)
    : rtpConfig (std::move (config)), counters (std::make_unique<Counters>())
{
    counters->now = std::move (clock);
    counters->ntpAnchorTime = counters->now();
    counters->ntpAnchor = detail::ntpNow();
}

RtcpSrReporter::~RtcpSrReporter() = default;

void RtcpSrReporter::outgoing (std::vector<std::byte>& message, MediaSink&)
{
    detail::RtpHeader header;
    if (! detail::readRtpHeader (message.data(), message.size(), header))
        return;
    const auto t = counters->now();
    if (! counters->sending)
        counters->lastReportTime = t - std::chrono::milliseconds (800); // first SR soon
    counters->sending = true;
    counters->reportsSinceSend = 0;
    counters->packetCount++;
    counters->octetCount += uint32_t (message.size() - detail::rtpHeaderSize);
    counters->lastTimestamp = header.timestamp;
    counters->lastSendTime = t;
}

void RtcpSrReporter::tick (MediaSink& sink)
{
    const auto t = counters->now();
    if (! counters->sending || t - counters->lastReportTime < std::chrono::seconds (1))
        return;
    counters->lastReportTime = t;
    std::vector<std::byte> compound;
    counters->appendReport (compound, *rtpConfig);
    detail::appendSdesCname (compound, rtpConfig->ssrc, rtpConfig->cname);
    sink.sendRtcp (compound);
}

void RtcpSrReporter::ending (MediaSink& sink)
{
    std::vector<std::byte> compound;
    counters->appendReport (compound, *rtpConfig);
    detail::appendSdesCname (compound, rtpConfig->ssrc, rtpConfig->cname);
    detail::appendBye (compound, rtpConfig->ssrc);
    sink.sendRtcp (compound);
}

// ---------------------------------------------------------------------------------------------

struct RtcpNackResponder::History
{
    struct Entry
    {
        uint16_t sequenceNumber = 0;
        uint32_t ssrc = 0;
        std::vector<std::byte> packet;
    };
    std::vector<Entry> ring;
    size_t next = 0;
    std::optional<uint32_t> ssrc; // of the packets sent, once there are any
};

RtcpNackResponder::RtcpNackResponder (size_t maxStoredPacketCount)
    : maxPackets (maxStoredPacketCount), history (std::make_unique<History>())
{
    history->ring.resize (maxPackets);
}

RtcpNackResponder::~RtcpNackResponder() = default;

void RtcpNackResponder::outgoing (std::vector<std::byte>& message, MediaSink&)
{
    detail::RtpHeader header;
    if (maxPackets == 0 || ! detail::readRtpHeader (message.data(), message.size(), header))
        return;
    auto& entry = history->ring[history->next];
    history->next = (history->next + 1) % maxPackets;
    entry.sequenceNumber = header.sequenceNumber;
    entry.ssrc = header.ssrc;
    entry.packet.assign (message.begin(), message.end()); // reuses the slot's buffer once warmed up
    history->ssrc = header.ssrc;
}

void RtcpNackResponder::incomingControl (const std::byte* rtcp, size_t size, MediaSink& sink)
{
    if (! history->ssrc)
        return;
    for (const uint16_t lost : detail::readGenericNacks (rtcp, size, *history->ssrc))
        for (const auto& entry : history->ring)
            if (! entry.packet.empty() && entry.sequenceNumber == lost && entry.ssrc == *history->ssrc)
            {
                sink.sendRtp (entry.packet);
                break;
            }
}
} // namespace rtc
