// The loopback test servers end their connections when destroyed, even those a client keeps open without
// reading or writing: otherwise a test that fails half-way hangs the whole program.

#include "fixtures/TestProxy.h"
#include "fixtures/TestService.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace
{
// A plain TCP client that stays connected and does nothing unless told.
struct Client
{
    explicit Client (int port) : fd (::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons ((uint16_t)port);
        addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        connected = fd >= 0 && ::connect (fd, reinterpret_cast<sockaddr*> (&addr), sizeof (addr)) == 0;
    }
    ~Client()
    {
        if (fd >= 0)
            ::close (fd);
    }
    Client (const Client&) = delete;
    Client& operator= (const Client&) = delete;

    bool send (const std::string& text) const
    {
        return ::send (fd, text.data(), text.size(), MSG_NOSIGNAL) == (ssize_t)text.size();
    }

    std::string receive (size_t n) const
    {
        std::string got;
        char c = 0;
        while (got.size() < n && ::recv (fd, &c, 1, 0) == 1)
            got += c;
        return got;
    }

    int fd;
    bool connected = false;
};

// Destroys the server on a thread of its own: true if that ends within the bound. A server that hangs is left
// behind; the test has failed by then.
template <typename Server> bool destroyedWithin (std::unique_ptr<Server> server, std::chrono::seconds bound)
{
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    std::thread (
        [s = std::move (server), done]() mutable
        {
            s.reset();
            done->set_value();
        })
        .detach();
    return ended.wait_for (bound) == std::future_status::ready;
}
} // namespace

TEST (LoopbackServers, DestroyingTheServiceEndsAReplyTheClientNeverReads)
{
    auto service = std::make_unique<zovtest::TestService>();
    service->reply ("/endless", zovtest::HttpReply::endlessJson());
    const Client client (service->port());
    ASSERT_TRUE (client.connected);
    ASSERT_TRUE (client.send ("GET /endless HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE (service->waitForRequest ("/endless").has_value());

    EXPECT_TRUE (destroyedWithin (std::move (service), std::chrono::seconds (20)));
}

TEST (LoopbackServers, DestroyingTheProxyEndsATunnelTheClientLeftSilent)
{
    auto proxy = std::make_unique<zovtest::TestProxy>();
    proxy->afterGrant (zovtest::TestProxy::Tunnel::untrustedTls);
    const Client client (std::stoi (proxy->url().substr (proxy->url().rfind (':') + 1)));
    ASSERT_TRUE (client.connected);
    ASSERT_TRUE (client.send ("CONNECT zov.proxied.test:443 HTTP/1.1\r\n\r\n"));
    const std::string granted = "HTTP/1.1 200 Connection established\r\n\r\n";
    ASSERT_EQ (client.receive (granted.size()), granted);

    EXPECT_TRUE (destroyedWithin (std::move (proxy), std::chrono::seconds (20)));
}
