#pragma once

// A small WebRTC sender: one peer connection publishing one send-only Opus track, on libnice (ICE),
// OpenSSL (DTLS) and libsrtp2 (SRTP). Only what the stream engine needs; not a general library.
// Errors are raised as exceptions derived from std::exception (rtc::Error).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace rtc
{
struct Error : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

enum class LogLevel
{
    None,
    Fatal,
    Error,
    Warning,
    Info,
    Debug,
    Verbose
};

using LogCallback = std::function<void (LogLevel, std::string)>;

// Sets the layer's log level; without a callback, messages go to standard error.
void InitLogger (LogLevel level, LogCallback callback = nullptr);

struct Configuration
{
    // When set, ICE gathers host candidates on this local address only (tests use "127.0.0.1").
    // When empty, every non-loopback interface is used.
    std::optional<std::string> bindAddress;
    uint16_t portRangeBegin = 1024;
    uint16_t portRangeEnd = 65535;
};

class Description
{
public:
    enum class Direction
    {
        SendOnly,
        RecvOnly,
        SendRecv,
        Inactive,
        Unknown
    };

    class Media
    {
    public:
        Media (std::string mid, Direction direction);
        virtual ~Media() = default;

        const std::string& mid() const noexcept;
        Direction direction() const noexcept;

        void addSSRC (uint32_t ssrc, std::optional<std::string> cname, std::optional<std::string> msid = std::nullopt,
                      std::optional<std::string> trackId = std::nullopt);

        struct Ssrc
        {
            uint32_t ssrc;
            std::optional<std::string> cname, msid, trackId;
        };
        struct Codec
        {
            int payloadType;
            std::string name;
            int clockRate;
            int channels;
            std::string fmtp;
            std::vector<std::string> feedback;
        };

        const std::vector<Ssrc>& ssrcs() const noexcept;
        const std::vector<Codec>& codecs() const noexcept;

    protected:
        std::string mediaMid;
        Direction mediaDirection;
        std::vector<Ssrc> ssrcList;
        std::vector<Codec> codecList;
    };

    class Audio : public Media
    {
    public:
        explicit Audio (std::string mid = "audio", Direction direction = Direction::SendOnly);
        // Opus at 48000/2 with the given format parameters; generic NACK is offered with it.
        void addOpusCodec (int payloadType, std::optional<std::string> fmtp = std::nullopt);
    };

    // Parses an SDP text; type is "offer" or "answer". Throws rtc::Error on what it cannot use.
    Description (const std::string& sdp, const std::string& type);

    std::string typeString() const;
    std::string generateSdp() const;
    operator std::string() const { return generateSdp(); }

    struct Impl;
    explicit Description (std::shared_ptr<const Impl> impl);
    const Impl& impl() const { return *d; }

private:
    std::shared_ptr<const Impl> d;
};

// Shared by the packetizer (which stamps every RTP packet with `timestamp`) and the sender reporter.
struct RtpPacketizationConfig
{
    RtpPacketizationConfig (uint32_t ssrc, std::string cname, uint8_t payloadType, uint32_t clockRate,
                            uint8_t videoOrientationId = 0);

    uint32_t ssrc;
    std::string cname;
    uint8_t payloadType;
    uint32_t clockRate;
    uint8_t videoOrientationId;

    uint16_t sequenceNumber; // random at construction; the next packet's sequence number
    uint32_t timestamp;      // the RTP timestamp of the next packet; the stream sets it before each send
    uint32_t startTimestamp; // random at construction; timestamp starts equal to it
};

namespace detail
{
    class MediaSink;
}

// One link of a track's handler chain. The connection drives the chain under its own lock: frames go
// out through `outgoing`, RTCP from the peer comes in through `incomingControl`, `tick` runs on the
// event thread about every 100 ms, and `ending` once when the media ends. A handler may close its own
// connection or track (see PeerConnection::close) and ask whether the track is open; sending through its
// own track or replacing its handlers from there throws rtc::Error.
class MediaHandler
{
public:
    virtual ~MediaHandler() = default;
    // Appends a handler at the end of this handler's chain.
    void addToChain (std::shared_ptr<MediaHandler> next);

    std::shared_ptr<MediaHandler> nextHandler;

    virtual void outgoing (std::vector<std::byte>& message, detail::MediaSink& sink);
    virtual void incomingControl (const std::byte* rtcp, size_t size, detail::MediaSink& sink);
    virtual void tick (detail::MediaSink& sink);
    virtual void ending (detail::MediaSink& sink);
};

// Turns one Opus frame into one RTP packet stamped from the packetization settings.
class OpusRtpPacketizer : public MediaHandler
{
public:
    explicit OpusRtpPacketizer (std::shared_ptr<RtpPacketizationConfig> config) : rtpConfig (std::move (config)) {}
    void outgoing (std::vector<std::byte>& message, detail::MediaSink& sink) override;
    std::shared_ptr<RtpPacketizationConfig> rtpConfig;
};

template <uint32_t ClockRate> class AudioRtpPacketizer : public OpusRtpPacketizer
{
public:
    explicit AudioRtpPacketizer (std::shared_ptr<RtpPacketizationConfig> config)
        : OpusRtpPacketizer (std::move (config))
    {
    }
};

// Counts what is sent and reports it about once a second (SR + SDES), with a BYE at the end. Nothing is
// reported before the first packet; a reporter that has not sent lately, or never, reports as a receiver.
class RtcpSrReporter : public MediaHandler
{
public:
    explicit RtcpSrReporter (std::shared_ptr<RtpPacketizationConfig> config);
    // Reads the time from `clock` instead of the steady clock (tests drive it by hand).
    RtcpSrReporter (std::shared_ptr<RtpPacketizationConfig> config,
                    std::function<std::chrono::steady_clock::time_point()> clock);
    ~RtcpSrReporter() override;
    void outgoing (std::vector<std::byte>& message, detail::MediaSink& sink) override;
    void tick (detail::MediaSink& sink) override;
    void ending (detail::MediaSink& sink) override;

    std::shared_ptr<RtpPacketizationConfig> rtpConfig;

private:
    struct Counters;
    std::unique_ptr<Counters> counters;
};

// Keeps the last packets sent and retransmits those a generic NACK asks for, unchanged.
class RtcpNackResponder : public MediaHandler
{
public:
    explicit RtcpNackResponder (size_t maxStoredPacketCount = 512);
    ~RtcpNackResponder() override;
    void outgoing (std::vector<std::byte>& message, detail::MediaSink& sink) override;
    void incomingControl (const std::byte* rtcp, size_t size, detail::MediaSink& sink) override;

    size_t maxPackets;

private:
    struct History;
    std::unique_ptr<History> history;
};

class Track
{
public:
    ~Track();
    bool isOpen() const;
    // Sends one encoded frame through the track's handler chain; throws rtc::Error on failure.
    void send (const std::byte* data, size_t size);
    void setMediaHandler (std::shared_ptr<MediaHandler> handler);
    void close();

    struct Impl;
    explicit Track (std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> d;
};

class PeerConnection
{
public:
    enum class State
    {
        New,
        Connecting,
        Connected,
        Disconnected,
        Failed,
        Closed
    };
    enum class GatheringState
    {
        New,
        InProgress,
        Complete
    };

    explicit PeerConnection (Configuration config = {});
    ~PeerConnection();

    std::shared_ptr<Track> addTrack (Description::Media description);

    // Callbacks run on the layer's own event thread; they may be called after the caller's wait ended.
    void onStateChange (std::function<void (State)> callback);
    void onGatheringStateChange (std::function<void (GatheringState)> callback);

    // Creates the offer and starts gathering. The local description holds every gathered
    // candidate once gathering is complete.
    void setLocalDescription();
    std::optional<Description> localDescription() const;
    void setRemoteDescription (Description description);

    State state() const;
    GatheringState gatheringState() const;

    // Ends the media at once (RTCP BYE), reports Closed and releases every thread, socket and allocation of
    // the connection. Once any close() has returned, no callback of this connection runs again, whichever
    // thread called it and however many called it at once. Called inside a callback, on the event thread,
    // it cannot wait for the loop: Closed is reported from within the call, the sockets go on the loop's
    // next turn.
    // Called inside one of this connection's media handlers (which hold what the teardown needs), it
    // returns at once: no handler of the connection is called again once that one has returned, but the
    // `ending` of each, and the call that ran the handler (Track::send, Track::close, or the event thread's
    // turn) ends the connection before it returns, as above, reporting Closed. Track::close() from inside
    // a handler likewise ends the media once the handler has returned. From close() on, Closed is the only
    // state reported.
    void close();

    struct Impl;

private:
    std::shared_ptr<Impl> d;
};
} // namespace rtc
