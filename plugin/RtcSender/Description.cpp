/*
 * Holds and reads SDP session descriptions. Media keeps a mid, a direction and lists of SSRCs and
 * codecs, and Audio adds an Opus codec entry. A Description wraps an immutable Impl built from
 * parsed SDP text and held through a shared pointer, so copies of a Description share one parsed
 * body.
 */
#include "Sdp.h"

namespace rtc
{
Description::Media::Media (std::string mid, Direction direction)
    : mediaMid (std::move (mid)), mediaDirection (direction)
{
}

const std::string& Description::Media::mid() const noexcept
{
    return mediaMid;
}
Description::Direction Description::Media::direction() const noexcept
{
    return mediaDirection;
}
const std::vector<Description::Media::Ssrc>& Description::Media::ssrcs() const noexcept
{
    return ssrcList;
}
const std::vector<Description::Media::Codec>& Description::Media::codecs() const noexcept
{
    return codecList;
}

void Description::Media::addSSRC (uint32_t ssrc, std::optional<std::string> cname, std::optional<std::string> msid,
                                  std::optional<std::string> trackId)
{
    ssrcList.push_back ({ ssrc, std::move (cname), std::move (msid), std::move (trackId) });
}

Description::Audio::Audio (std::string mid, Direction direction) : Media (std::move (mid), direction) {}

void Description::Audio::addOpusCodec (int payloadType, std::optional<std::string> fmtp)
{
    // Opus is always listed at 48000 Hz with 2 channels and nack feedback. A missing fmtp becomes
    // an empty string.
    codecList.push_back ({ payloadType, "opus", 48000, 2, fmtp.value_or (""), { "nack" } });
}

// The text is parsed when the Description is built, not when it is read.
Description::Description (const std::string& sdp, const std::string& type)
    : d (std::make_shared<const Impl> (detail::parseDescription (sdp, type)))
{
}

Description::Description (std::shared_ptr<const Impl> impl) : d (std::move (impl)) {}

std::string Description::typeString() const
{
    return d->type;
}
// Hands back the stored SDP text as it is, without building it again from the fields.
std::string Description::generateSdp() const
{
    return d->sdp;
}
} // namespace rtc
