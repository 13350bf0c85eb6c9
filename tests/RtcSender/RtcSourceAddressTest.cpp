// Every host socket's packets leave by its own address's interface, whatever the routing table says:
// a packet with one interface's source address out of another is dropped as spoofed by filtered
// networks. Runs inside a network namespace of its own (tests/fixtures/netns/run-in-netns), to which it
// adds a second veth pair; the peer's address is routed through that pair only.

#include "Publisher.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <unistd.h>

namespace
{
constexpr const char* peerAddress = "192.0.2.10"; // TEST-NET-1: nobody's

bool run (const std::string& command)
{
    return std::system (command.c_str()) == 0;
}

std::string answerFrom (const std::string& address)
{
    return "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\n"
           "a=rtpmap:111 opus/48000/2\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuv\r\n"
           "a=fingerprint:sha-256 "
           "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
           "a=setup:active\r\na=candidate:1 1 UDP 2122252543 " +
           address + " 50000 typ host\r\n";
}

TEST (RtcSourceAddressTest, EachHostSocketSendsByItsOwnInterface)
{
    const char* first = std::getenv ("ZOV_NETNS_ADDR_A");
    if (! first)
        GTEST_SKIP() << "runs only inside tests/fixtures/netns/run-in-netns";

    // A second interface with an address of its own. The peer is reached through it by the routing
    // table; each interface knows a (made-up) link address for it, so that a packet sent out of any of
    // them really leaves instead of waiting for an ARP reply.
    const std::string second = "10.204.0.1", secondInterface = "zovc" + std::to_string (::getpid() % 100000);
    ASSERT_TRUE (run ("ip link add " + secondInterface + " type veth peer name " + secondInterface + "p"));
    ASSERT_TRUE (run ("ip addr add " + second + "/24 dev " + secondInterface));
    ASSERT_TRUE (run ("ip link set " + secondInterface + " up && ip link set " + secondInterface + "p up"));
    ASSERT_TRUE (run (std::string ("ip route add ") + peerAddress + "/32 dev " + secondInterface));
    for (const std::string device : { "zova", "zovb", secondInterface.c_str() })
        ASSERT_TRUE (run (std::string ("ip neigh replace ") + peerAddress + " lladdr 02:00:00:00:00:0a dev " + device));
    const std::map<std::string, std::string> interfaceOf{ { first, "zova" },
                                                          { std::getenv ("ZOV_NETNS_ADDR_B"), "zovb" },
                                                          { second, secondInterface } };

    // Every IPv4 UDP packet to the peer, as it leaves an interface.
    // (Only a packet socket for every protocol is shown what the machine sends.)
    const int capture = ::socket (AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons (ETH_P_ALL));
    ASSERT_GE (capture, 0) << "no packet socket";

    rtctest::Publisher publisher (rtc::Configuration{});
    const std::string offer = publisher.offer();
    std::set<std::string> ours;
    const std::regex candidate ("a=candidate:\\S+ 1 UDP \\d+ (\\S+) \\d+ typ host");
    for (std::sregex_iterator it (offer.begin(), offer.end(), candidate), end; it != end; ++it)
        if (interfaceOf.count ((*it)[1]))
            ours.insert ((*it)[1]);
    ASSERT_EQ (ours.size(), interfaceOf.size()) << offer;
    publisher.pc->setRemoteDescription (rtc::Description (answerFrom (peerAddress), "answer"));

    // Checks go out from every host candidate and are resent while unanswered; watch until each source
    // has been seen (the limit only ends a broken run).
    std::map<std::string, std::set<std::string>> leftBy; // source address -> interfaces
    in_addr peer{};
    inet_pton (AF_INET, peerAddress, &peer);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while (leftBy.size() < ours.size() && std::chrono::steady_clock::now() < giveUp)
    {
        pollfd waitFor{ capture, POLLIN, 0 };
        if (::poll (&waitFor, 1, 200) <= 0)
            continue;
        uint8_t packet[2048];
        sockaddr_ll link{};
        socklen_t length = sizeof (link);
        const ssize_t n =
            ::recvfrom (capture, packet, sizeof (packet), 0, reinterpret_cast<sockaddr*> (&link), &length);
        if (n < ssize_t (sizeof (iphdr)) || link.sll_pkttype != PACKET_OUTGOING ||
            link.sll_protocol != htons (ETH_P_IP))
            continue;
        const auto& ip = *reinterpret_cast<const iphdr*> (packet);
        if (ip.protocol != IPPROTO_UDP || ip.daddr != peer.s_addr)
            continue;
        char source[INET_ADDRSTRLEN] = {}, device[IF_NAMESIZE] = {};
        inet_ntop (AF_INET, &ip.saddr, source, sizeof (source));
        if (! if_indextoname (unsigned (link.sll_ifindex), device))
            continue;
        leftBy[source].insert (device);
    }
    ::close (capture);
    publisher.pc->close();

    for (const auto& [source, devices] : leftBy)
        for (const auto& device : devices)
            std::cout << "from " << source << " out of " << device << "\n";
    for (const auto& address : ours)
    {
        ASSERT_TRUE (leftBy.count (address)) << "nothing sent from " << address;
        EXPECT_EQ (leftBy[address], std::set<std::string>{ interfaceOf.at (address) })
            << "packets from " << address << " left by the wrong interface";
    }
    run ("ip link del " + secondInterface);
}
} // namespace
