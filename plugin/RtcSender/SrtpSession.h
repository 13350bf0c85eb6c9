#pragma once

// One connection's SRTP session on libsrtp2: outbound RTP/RTCP under this side's key, inbound RTCP
// under the peer's. Not thread-safe: the connection serialises every use.

#include "DtlsTransport.h"

#include <cstddef>
#include <vector>

typedef struct srtp_ctx_t_ srtp_ctx_t;

namespace rtc::detail
{
class SrtpSession
{
public:
    explicit SrtpSession (const SrtpKeys& keys);
    ~SrtpSession();
    SrtpSession (const SrtpSession&) = delete;
    SrtpSession& operator= (const SrtpSession&) = delete;

    // Protects `plain` into `out` (which grows by the auth tag); false when libsrtp2 refuses it.
    bool protectRtp (const std::vector<std::byte>& plain, std::vector<std::byte>& out);
    bool protectRtcp (const std::vector<std::byte>& plain, std::vector<std::byte>& out);
    // Authenticates and decrypts in place; false for anything that does not check out.
    bool unprotectRtcp (std::vector<std::byte>& packet);

private:
    srtp_ctx_t* outgoing = nullptr;
    srtp_ctx_t* incoming = nullptr;
};
} // namespace rtc::detail
