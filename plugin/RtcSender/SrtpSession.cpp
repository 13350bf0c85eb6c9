/*
 * Wraps two libsrtp2 sessions for one connection: one protects outbound RTP and RTCP under the
 * local key, the other unprotects inbound RTCP under the remote key. The constructor initialises
 * the library once per process and gives both sessions AES-CM-128 with HMAC-SHA1-80 policies
 * matching any SSRC. It then wipes its key copies and frees the first session if the second cannot
 * be made. The destructor frees both.
 */
#include "SrtpSession.h"

#include <srtp2/srtp.h>

#include <mutex>
#include <string>
#include <stdexcept>

namespace rtc::detail
{
namespace
{
    void initialiseLibrary()
    {
        // call_once marks the flag as done only when the lambda returns normally, so a failed
        // srtp_init throws here and a later session tries again.
        static std::once_flag once;
        std::call_once (once,
                        []
                        {
                            if (srtp_init() != srtp_err_status_ok)
                                throw std::runtime_error ("cannot initialise libsrtp2");
                        });
    }

    bool protect (srtp_ctx_t* session, const std::vector<std::byte>& plain, std::vector<std::byte>& out, bool rtcp)
    {
        // libsrtp2 protects in place and grows the packet by its trailer, so out is sized with
        // that slack before the copy.
        out.resize (plain.size() + SRTP_MAX_TRAILER_LEN);
        std::copy (plain.begin(), plain.end(), out.begin());
        int length = int (plain.size());
        const auto status =
            rtcp ? srtp_protect_rtcp (session, out.data(), &length) : srtp_protect (session, out.data(), &length);
        // On failure out is left holding the plain copy and its slack, not a protected packet.
        if (status != srtp_err_status_ok)
            return false;
        // Shrinks to the size libsrtp2 reports: for RTP the plain size plus the 10-byte tag, for
        // RTCP plus a 4-byte index as well.
        out.resize (size_t (length));
        return true;
    }
} // namespace

SrtpSession::SrtpSession (const SrtpKeys& keys)
{
    initialiseLibrary();
    // libsrtp2 allows one wildcard SSRC per session, so each direction gets its own session.
    // It reads the keys through non-const pointers; copies keep `keys` untouched.
    auto localKey = keys.local;
    auto remoteKey = keys.remote;

    srtp_policy_t outbound{}, inbound{};
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80 (&outbound.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80 (&outbound.rtcp);
    outbound.ssrc.type = ssrc_any_outbound;
    outbound.key = localKey.data();
    outbound.allow_repeat_tx = 1; // a NACKed packet goes out again with its own index

    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80 (&inbound.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80 (&inbound.rtcp);
    inbound.ssrc.type = ssrc_any_inbound;
    inbound.key = remoteKey.data();

    // The incoming session is only attempted if the outgoing one succeeded; otherwise inStatus
    // carries the outgoing error.
    const auto outStatus = srtp_create (&outgoing, &outbound);
    const auto inStatus = outStatus == srtp_err_status_ok ? srtp_create (&incoming, &inbound) : outStatus;
    // The key copies are wiped whether or not creation succeeded.
    std::fill (localKey.begin(), localKey.end(), 0);
    std::fill (remoteKey.begin(), remoteKey.end(), 0);
    if (inStatus != srtp_err_status_ok)
    {
        // A throwing constructor skips the destructor, so an outgoing session already created is
        // freed here.
        if (outgoing)
            srtp_dealloc (outgoing);
        throw std::runtime_error ("cannot create the SRTP session (libsrtp2 error " + std::to_string (int (inStatus)) +
                                  ")");
    }
}

SrtpSession::~SrtpSession()
{
    // Both pointers are set whenever construction completed, so both are freed.
    srtp_dealloc (outgoing);
    srtp_dealloc (incoming);
}

bool SrtpSession::protectRtp (const std::vector<std::byte>& plain, std::vector<std::byte>& out)
{
    return protect (outgoing, plain, out, false);
}

bool SrtpSession::protectRtcp (const std::vector<std::byte>& plain, std::vector<std::byte>& out)
{
    return protect (outgoing, plain, out, true);
}

bool SrtpSession::unprotectRtcp (std::vector<std::byte>& packet)
{
    // Works in place; on success the length shrinks by the trailer, and the vector is resized to
    // match.
    int length = int (packet.size());
    if (srtp_unprotect_rtcp (incoming, packet.data(), &length) != srtp_err_status_ok)
        return false;
    packet.resize (size_t (length));
    return true;
}
} // namespace rtc::detail
