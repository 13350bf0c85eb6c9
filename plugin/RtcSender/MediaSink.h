#pragma once

#include <cstddef>
#include <vector>

namespace rtc::detail
{
// Where the handler chain puts finished plain RTP and RTCP packets; the connection protects and sends them.
class MediaSink
{
public:
    virtual void sendRtp (const std::vector<std::byte>& packet) = 0;
    virtual void sendRtcp (const std::vector<std::byte>& compound) = 0;

protected:
    ~MediaSink() = default;
};
} // namespace rtc::detail
