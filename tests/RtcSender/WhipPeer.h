#pragma once

// A WHIP test receiver (tests/fixtures/whip) run as a child process, and a tiny HTTP POST to it.

#include <nlohmann/json.hpp>

#include <string>
#include <sys/types.h>
#include <vector>

namespace rtctest
{
struct HttpReply
{
    int status = 0; // 0: no connection
    std::string body;
};

// POSTs `body` to http://host:port/path with the given extra header lines (each without CRLF).
HttpReply httpPost (const std::string& host, int port, const std::string& path, const std::string& body,
                    const std::vector<std::string>& headers);

class WhipPeer
{
public:
    // script: "whip_aiortc.py", "whip_webrtcbin.py" or "whip_libwebrtc.js"; extra: further command-line options.
    WhipPeer (const std::string& script, std::vector<std::string> extra = {});
    ~WhipPeer();
    WhipPeer (const WhipPeer&) = delete;
    WhipPeer& operator= (const WhipPeer&) = delete;

    int port() const { return httpPort; }
    std::string host() const { return address; }

    // POSTs the offer with the right key and content type.
    HttpReply publish (const std::string& offer, const std::string& key = "test-key") const;

    // Freezes the receiver (SIGSTOP) until finish(): it then answers no connectivity check at all.
    void freeze();

    // Ends the receiver (SIGTERM) and returns its summary.
    nlohmann::json finish();

private:
    pid_t pid = -1;
    int httpPort = 0;
    std::string address = "127.0.0.1";
    std::string summaryPath;
};

std::string fixturePath (const std::string& relative);
} // namespace rtctest
