// A peer that answers setup:active sends its DTLS ClientHello as soon as its own checks succeed, which
// may be before this side has applied the answer. That first hello must not be lost: a relay between
// the two passes it on once and drops every resend of it, so the handshake completes only if the
// sender kept the early hello.

#include "Publisher.h"
#include "WhipPeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

using rtctest::Publisher;
using rtctest::WhipPeer;

namespace
{
sockaddr_in loopbackAddress (uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons (port);
    inet_pton (AF_INET, "127.0.0.1", &address.sin_addr);
    return address;
}

int boundSocket()
{
    const int fd = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto address = loopbackAddress (0);
    ::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address));
    return fd;
}

uint16_t portOf (int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof (address);
    ::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length);
    return ntohs (address.sin_port);
}

// The first flight's ClientHello (handshake type 1, message_seq 0), however often it is sent.
bool isFirstClientHello (const uint8_t* data, size_t size)
{
    return size >= 25 && data[0] == 22 && data[13] == 1 && data[17] == 0 && data[18] == 0;
}

// A UDP relay on 127.0.0.1 that works like a symmetric NAT both ways: the peer sees the sender at
// `portTowardsPeer`, and the sender sees each address the peer sends from at a port of its own.
class Relay
{
public:
    explicit Relay (uint16_t senderPort) : sender (loopbackAddress (senderPort)), towardsPeer (boundSocket())
    {
        thread = std::thread ([this] { run(); });
    }

    ~Relay()
    {
        stop = true;
        thread.join();
        ::close (towardsPeer);
        for (auto& [key, side] : facing)
            ::close (side.fd);
    }

    uint16_t portTowardsPeer() const { return portOf (towardsPeer); }
    // The port at which the sender reaches the peer's 127.0.0.1:peerPort.
    uint16_t portFacing (uint16_t peerPort)
    {
        std::lock_guard lock (facingLock);
        return portOf (sideFor (loopbackAddress (peerPort)).fd);
    }

    bool waitForFirstHello (std::chrono::seconds limit)
    {
        std::unique_lock lock (countLock);
        return changed.wait_for (lock, limit, [this] { return hellos > 0; });
    }
    int firstHellosSeen()
    {
        std::lock_guard lock (countLock);
        return hellos;
    }

private:
    struct Facing
    {
        int fd;
        sockaddr_in peerSide;
    };

    static uint64_t addressKey (const sockaddr_in& a) { return (uint64_t (a.sin_addr.s_addr) << 16) | a.sin_port; }

    // facingLock held.
    Facing& sideFor (const sockaddr_in& peerSide)
    {
        auto side = facing.find (addressKey (peerSide));
        if (side == facing.end())
            side = facing.emplace (addressKey (peerSide), Facing{ boundSocket(), peerSide }).first;
        return side->second;
    }

    void run()
    {
        uint8_t buffer[2048];
        while (! stop)
        {
            std::vector<pollfd> fds{ { towardsPeer, POLLIN, 0 } };
            std::vector<Facing> sides;
            {
                std::lock_guard lock (facingLock);
                for (auto& [key, side] : facing)
                {
                    fds.push_back ({ side.fd, POLLIN, 0 });
                    sides.push_back (side);
                }
            }
            if (::poll (fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN)
            {
                sockaddr_in from{};
                socklen_t length = sizeof (from);
                const ssize_t n =
                    ::recvfrom (towardsPeer, buffer, sizeof (buffer), 0, reinterpret_cast<sockaddr*> (&from), &length);
                if (n > 0)
                    fromPeer (buffer, size_t (n), from);
            }
            for (size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents & POLLIN)
                {
                    const ssize_t n = ::recv (sides[i - 1].fd, buffer, sizeof (buffer), 0);
                    if (n > 0)
                        ::sendto (towardsPeer, buffer, size_t (n), 0,
                                  reinterpret_cast<const sockaddr*> (&sides[i - 1].peerSide), sizeof (sockaddr_in));
                }
        }
    }

    void fromPeer (const uint8_t* data, size_t size, const sockaddr_in& from)
    {
        if (isFirstClientHello (data, size))
        {
            std::lock_guard lock (countLock);
            const bool resend = hellos++ > 0;
            changed.notify_all();
            if (resend)
                return;
        }
        int fd;
        {
            std::lock_guard lock (facingLock);
            fd = sideFor (from).fd;
        }
        ::sendto (fd, data, size, 0, reinterpret_cast<const sockaddr*> (&sender), sizeof (sender));
    }

    const sockaddr_in sender;
    const int towardsPeer;
    std::mutex facingLock;
    std::map<uint64_t, Facing> facing;
    std::thread thread;
    std::atomic<bool> stop{ false };
    std::mutex countLock;
    std::condition_variable changed;
    int hellos = 0;
};

// The candidate port of the single 127.0.0.1 host candidate in `sdp`, and the text with it replaced.
std::string withCandidatePort (const std::string& sdp, uint16_t& port, uint16_t replacement)
{
    const std::regex candidate ("(a=candidate:\\S+ 1 (?:UDP|udp) \\d+ 127\\.0\\.0\\.1 )(\\d+)( typ host)");
    std::smatch match;
    if (! std::regex_search (sdp, match, candidate))
        return {};
    port = uint16_t (std::stoi (match[2]));
    return std::regex_replace (sdp, candidate, "$01" + std::to_string (replacement) + "$3");
}

TEST (RtcEarlyDtlsTest, AClientHelloThatComesBeforeTheAnswerIsAnsweredWithoutItsResend)
{
    WhipPeer peer ("whip_libwebrtc.js", { "--dtls-role", "client" }); // answers setup:active
    Publisher publisher;
    const std::string offer = publisher.offer();
    uint16_t senderPort = 0, peerPort = 0;
    ASSERT_FALSE (withCandidatePort (offer, senderPort, 0).empty()) << offer;
    Relay relay (senderPort);
    const auto reply = peer.publish (withCandidatePort (offer, senderPort, relay.portTowardsPeer()));
    ASSERT_EQ (reply.status, 201) << reply.body;
    ASSERT_NE (reply.body.find ("a=setup:active"), std::string::npos) << reply.body;
    ASSERT_FALSE (withCandidatePort (reply.body, peerPort, 0).empty()) << reply.body;
    const std::string answer = withCandidatePort (reply.body, peerPort, relay.portFacing (peerPort));

    // The answer is applied only once the peer has sent its hello, so the hello always comes early.
    ASSERT_TRUE (relay.waitForFirstHello (std::chrono::seconds (20))) << "the peer never sent its ClientHello";
    ASSERT_TRUE (publisher.connect (answer)) << "the handshake needed a resent ClientHello";
    publisher.streamTone (50);
    publisher.pc->close();
    const auto summary = peer.finish();
    EXPECT_EQ (summary["packets"], publisher.framesSent);
    std::cout << "the peer sent its first ClientHello " << relay.firstHellosSeen() << " time(s)\n";
}
} // namespace
