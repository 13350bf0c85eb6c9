#pragma once

// DTLS-SRTP over whatever carries the datagrams (RFC 5763/5764), on OpenSSL.
// Used on the event thread only.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace rtc::detail
{
// sha-256 of this process's certificate, as the offer's a=fingerprint writes it.
const std::string& localFingerprint();

struct SrtpKeys
{
    static constexpr size_t size = 30; // AES-128 key + 112-bit salt
    std::array<uint8_t, size> local{};
    std::array<uint8_t, size> remote{};
};

class DtlsTransport
{
public:
    enum class Role
    {
        Client,
        Server
    };
    enum class Outcome
    {
        Pending,
        Connected,
        Failed,
        Closed
    };
    using DatagramSender = std::function<void (const uint8_t*, size_t)>;

    DtlsTransport (Role role, std::string expectedFingerprint, DatagramSender sender);
    ~DtlsTransport();

    // The client sends its first flight; the server waits for it.
    Outcome start();
    Outcome handleDatagram (const uint8_t* data, size_t size);
    Outcome handleTimeout();
    // Sends close_notify once the handshake is done.
    void shutdown();

    const SrtpKeys& keys() const noexcept { return srtpKeys; }
    const std::string& failure() const noexcept { return failureReason; }

private:
    Outcome advance();
    Outcome fail (std::string reason);
    bool peerMatchesFingerprint();

    Role role;
    std::string expectedFingerprint;
    DatagramSender sender;
    SSL* ssl = nullptr;
    BIO* incoming = nullptr; // owned by ssl
    bool connected = false, closed = false;
    SrtpKeys srtpKeys;
    std::string failureReason;
};
} // namespace rtc::detail
