/*
 * Runs the DTLS handshake that keys SRTP, using OpenSSL in memory. Incoming datagrams are written
 * to a memory BIO; outgoing records go through a custom BIO straight to the DatagramSender. A
 * single self-signed P-256 certificate and SSL context serve every connection. On Connected, the
 * peer's certificate fingerprint and the SRTP profile have been checked, and srtpKeys holds each
 * direction's key and salt. After a failure, or once closed, later datagrams and timeouts are
 * ignored and return Pending.
 */
#include "DtlsTransport.h"

#include "Log.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <mutex>

namespace rtc::detail
{
namespace
{
    constexpr long recordMtu = 1200; // below any path MTU on the way, with ICE and UDP headers

    template <typename T, void (*Free) (T*)> struct Deleter
    {
        void operator() (T* p) const { Free (p); }
    };
    using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
    using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
    using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;

    std::string fingerprintOf (X509* certificate)
    {
        // With SHA-256 the digest is 32 bytes, giving uppercase hex pairs joined by colons: 32 * 3
        // - 1 = 95 characters. A digest failure returns an empty string.
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (X509_digest (certificate, EVP_sha256(), digest, &length) != 1)
            return {};
        std::string text;
        for (unsigned int i = 0; i < length; ++i)
        {
            char pair[4];
            std::snprintf (pair, sizeof (pair), i == 0 ? "%02X" : ":%02X", digest[i]);
            text += pair;
        }
        return text;
    }

    // One self-signed ECDSA P-256 certificate and one DTLS context for the whole process: making a key
    // per connection would only add to the time before the offer can go out.
    struct LocalIdentity
    {
        PkeyPtr key;
        X509Ptr certificate;
        SslCtxPtr context;
        std::string fingerprint;

        LocalIdentity()
        {
            key.reset (EVP_EC_gen ("P-256"));
            certificate.reset (X509_new());
            if (! key || ! certificate)
                throw std::runtime_error ("cannot create the DTLS key");
            X509_set_version (certificate.get(), 2);
            uint64_t serial = 0;
            RAND_bytes (reinterpret_cast<unsigned char*> (&serial), sizeof (serial));
            // Shifted right by one so the random serial fits in 63 bits.
            ASN1_INTEGER_set_uint64 (X509_get_serialNumber (certificate.get()), serial >> 1);
            // Valid from one hour in the past, to allow for clock skew, until 30 days ahead
            // (2592000 seconds).
            X509_gmtime_adj (X509_getm_notBefore (certificate.get()), -3600);
            X509_gmtime_adj (X509_getm_notAfter (certificate.get()), 60L * 60 * 24 * 30);
            X509_NAME* name = X509_get_subject_name (certificate.get());
            X509_NAME_add_entry_by_txt (name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*> ("zov-velomar"), -1, -1, 0);
            X509_set_issuer_name (certificate.get(), name);
            X509_set_pubkey (certificate.get(), key.get());
            if (X509_sign (certificate.get(), key.get(), EVP_sha256()) <= 0)
                throw std::runtime_error ("cannot sign the DTLS certificate");
            fingerprint = fingerprintOf (certificate.get());

            context.reset (SSL_CTX_new (DTLS_method()));
            if (! context || SSL_CTX_use_certificate (context.get(), certificate.get()) != 1 ||
                SSL_CTX_use_PrivateKey (context.get(), key.get()) != 1)
                throw std::runtime_error ("cannot set up the DTLS context");
            SSL_CTX_set_min_proto_version (context.get(), DTLS1_2_VERSION);
            // The peer's certificate is self-signed: its chain means nothing, its fingerprint is checked
            // against the answer once the handshake is done.
            SSL_CTX_set_verify (context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                                [] (int, X509_STORE_CTX*) { return 1; });
            // This call returns 0 on success, so a nonzero result means the profile could not be
            // offered.
            if (SSL_CTX_set_tlsext_use_srtp (context.get(), "SRTP_AES128_CM_SHA1_80") != 0)
                throw std::runtime_error ("cannot offer DTLS-SRTP");
            SSL_CTX_set_read_ahead (context.get(), 1);
        }
    };

    const LocalIdentity& identity()
    {
        // Built on the first call and shared by every later one. A failure throws from that first
        // call.
        static const LocalIdentity instance;
        return instance;
    }

    BIO_METHOD* peerBioMethod()
    {
        // Created once and never freed. Every session's outgoing BIO uses it.
        static BIO_METHOD* method = []
        {
            BIO_METHOD* m = BIO_meth_new (BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zov dtls peer");
            BIO_meth_set_create (m,
                                 [] (BIO* bio)
                                 {
                                     BIO_set_init (bio, 1);
                                     return 1;
                                 });
            BIO_meth_set_write (m,
                                [] (BIO* bio, const char* data, int size)
                                {
                                    auto* send = static_cast<DtlsTransport::DatagramSender*> (BIO_get_data (bio));
                                    if (send && size > 0)
                                        (*send) (reinterpret_cast<const uint8_t*> (data), size_t (size));
                                    // Reports every byte as written, even with no sender set, so
                                    // OpenSSL never waits on this BIO.
                                    return size; // one record per datagram, never merged with the next
                                });
            BIO_meth_set_ctrl (m,
                               [] (BIO*, int command, long, void*) -> long
                               {
                                   switch (command)
                                   {
                                   // OpenSSL flushes after each flight; nothing is buffered here,
                                   // so flushing always succeeds.
                                   case BIO_CTRL_FLUSH:
                                       return 1;
                                   case BIO_CTRL_DGRAM_QUERY_MTU:
                                       return recordMtu;
                                   default:
                                       return 0;
                                   }
                               });
            return m;
        }();
        return method;
    }

    // Takes the earliest queued OpenSSL error and then clears the rest of the queue, so a later
    // report does not pick up stale entries.
    std::string opensslError()
    {
        const unsigned long code = ERR_get_error();
        ERR_clear_error();
        if (code == 0)
            return "no detail";
        char text[256];
        ERR_error_string_n (code, text, sizeof (text));
        return text;
    }
} // namespace

const std::string& localFingerprint()
{
    return identity().fingerprint;
}

DtlsTransport::DtlsTransport (Role role_, std::string expectedFingerprint_, DatagramSender sender_)
    : role (role_), expectedFingerprint (std::move (expectedFingerprint_)), sender (std::move (sender_))
{
    // The cleanup on failure relies on SSL_free and BIO_free accepting null. Once SSL_set_bio
    // succeeds, the SSL object owns both BIOs, and the destructor's SSL_free frees them.
    ssl = SSL_new (identity().context.get());
    incoming = BIO_new (BIO_s_mem());
    BIO* outgoing = BIO_new (peerBioMethod());
    if (! ssl || ! incoming || ! outgoing)
    {
        SSL_free (ssl);
        BIO_free (incoming);
        BIO_free (outgoing);
        throw std::runtime_error ("cannot create the DTLS session");
    }
    // With the memory BIO empty, a read returns -1 and is marked for retry, so OpenSSL reports
    // WANT_READ instead of end of file.
    BIO_set_mem_eof_return (incoming, -1);
    // The BIO holds the address of this object's sender member, so it is valid only while this
    // object stays at its address.
    BIO_set_data (outgoing, &sender);
    SSL_set_bio (ssl, incoming, outgoing);
    // Keeps OpenSSL from asking the BIO for an MTU, so the fixed 1200 bytes applies.
    SSL_set_options (ssl, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu (ssl, recordMtu);
    DTLS_set_link_mtu (ssl, recordMtu);
    if (role == Role::Client)
        SSL_set_connect_state (ssl);
    else
        SSL_set_accept_state (ssl);
}

DtlsTransport::~DtlsTransport()
{
    SSL_free (ssl);
}

DtlsTransport::Outcome DtlsTransport::start()
{
    // Only the client sends the first flight; the server waits for the ClientHello to arrive
    // through handleDatagram.
    return role == Role::Client ? advance() : Outcome::Pending;
}

DtlsTransport::Outcome DtlsTransport::handleDatagram (const uint8_t* data, size_t size)
{
    if (closed || ! failureReason.empty())
        return Outcome::Pending;
    BIO_write (incoming, data, int (size));
    if (! connected)
        return advance();

    // After the handshake only alerts matter: close_notify ends the connection.
    char discard[1500];
    while (true)
    {
        const int read = SSL_read (ssl, discard, sizeof (discard));
        if (read > 0)
            continue;
        const int error = SSL_get_error (ssl, read);
        if (error == SSL_ERROR_ZERO_RETURN)
        {
            closed = true;
            return Outcome::Closed;
        }
        ERR_clear_error();
        return Outcome::Pending;
    }
}

DtlsTransport::Outcome DtlsTransport::handleTimeout()
{
    if (connected || closed || ! failureReason.empty())
        return Outcome::Pending;
    // DTLSv1_handle_timeout resends the flight when its timer has expired. A negative result means
    // it gave up, and the handshake then fails.
    if (DTLSv1_handle_timeout (ssl) < 0)
        return fail ("DTLS handshake timed out");
    return Outcome::Pending;
}

DtlsTransport::Outcome DtlsTransport::advance()
{
    const int result = SSL_do_handshake (ssl);
    if (result == 1)
    {
        // The handshake accepts any certificate, so the connection is authenticated only by this
        // check against the answer's fingerprint.
        if (! peerMatchesFingerprint())
            return fail ("the DTLS peer's certificate does not match the fingerprint in the answer");
        SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile (ssl);
        if (! profile || profile->id != SRTP_AES128_CM_SHA1_80)
            return fail ("the DTLS peer agreed on no usable SRTP profile");

        // client key, server key, client salt, server salt
        constexpr size_t keyLength = 16, saltLength = 14;
        // The buffer holds 2 * (16 + 14) = 60 bytes, laid out as the client key at 0, the server
        // key at 16, the client salt at 32 and the server salt at 46.
        uint8_t material[2 * (keyLength + saltLength)];
        static const char label[] = "EXTRACTOR-dtls_srtp";
        if (SSL_export_keying_material (ssl, material, sizeof (material), label, sizeof (label) - 1, nullptr, 0, 0) !=
            1)
            return fail ("cannot export the SRTP keys: " + opensslError());
        const uint8_t* clientKey = material;
        const uint8_t* serverKey = material + keyLength;
        const uint8_t* clientSalt = material + 2 * keyLength;
        const uint8_t* serverSalt = clientSalt + saltLength;
        const bool client = role == Role::Client;
        auto fill = [&] (std::array<uint8_t, SrtpKeys::size>& keySalt, const uint8_t* key, const uint8_t* salt)
        {
            std::copy (key, key + keyLength, keySalt.begin());
            std::copy (salt, salt + saltLength, keySalt.begin() + keyLength);
        };
        // Each side's local key is the one it sends with: the client protects with the client key
        // and salt, and the server with its own. remote is the mirror image.
        fill (srtpKeys.local, client ? clientKey : serverKey, client ? clientSalt : serverSalt);
        fill (srtpKeys.remote, client ? serverKey : clientKey, client ? serverSalt : clientSalt);
        OPENSSL_cleanse (material, sizeof (material));
        connected = true;
        return Outcome::Connected;
    }

    const int error = SSL_get_error (ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return Outcome::Pending;
    return fail ("DTLS handshake failed: " + opensslError());
}

bool DtlsTransport::peerMatchesFingerprint()
{
    X509* peer = SSL_get1_peer_certificate (ssl);
    if (! peer)
        return false;
    const bool matches = fingerprintOf (peer) == expectedFingerprint;
    X509_free (peer);
    return matches;
}

// A non-empty failureReason is what makes later datagrams and timeouts be ignored.
DtlsTransport::Outcome DtlsTransport::fail (std::string reason)
{
    failureReason = std::move (reason);
    log (LogLevel::Warning, failureReason);
    return Outcome::Failed;
}

void DtlsTransport::shutdown()
{
    // Sends close_notify once, only after a completed handshake. Setting closed also makes later
    // datagrams be ignored.
    if (connected && ! closed)
    {
        closed = true;
        SSL_shutdown (ssl);
        ERR_clear_error();
    }
}
} // namespace rtc::detail
