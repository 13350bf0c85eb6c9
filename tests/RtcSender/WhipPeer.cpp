/*
 * Runs a WHIP test receiver script as a child process and talks to it over plain HTTP. The
 * constructor reserves a temporary summary file, starts the script with its path, and takes the
 * HTTP port from the first line the child prints; publish() then POSTs an offer there through
 * httpPost. freeze() stops the child, and finish() ends and reaps it before reading the JSON
 * summary file. The destructor calls finish() if it has not run yet, then removes the file.
 */
#include "WhipPeer.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rtctest
{
std::string fixturePath (const std::string& relative)
{
    return std::string (ZOV_SOURCE_DIR) + "/tests/fixtures/" + relative;
}

// Any failure to create the socket, connect or see a status line returns status 0 and an empty
// body. Reading stops when the server closes the connection, which Connection: close asks for, or
// after 15 s without data.
HttpReply httpPost (const std::string& host, int port, const std::string& path, const std::string& body,
                    const std::vector<std::string>& headers)
{
    HttpReply reply;
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return reply;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons (uint16_t (port));
    inet_pton (AF_INET, host.c_str(), &address.sin_addr);
    if (::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
    {
        ::close (fd);
        return reply;
    }
    std::ostringstream request;
    request << "POST " << path << " HTTP/1.1\r\nHost: " << host << ':' << port << "\r\nConnection: close\r\n"
            << "Content-Length: " << body.size() << "\r\n";
    for (const auto& header : headers)
        request << header << "\r\n";
    request << "\r\n" << body;
    const std::string text = request.str();
    for (size_t sent = 0; sent < text.size();)
    {
        const ssize_t n = ::send (fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += size_t (n);
    }
    std::string response;
    char buffer[4096];
    pollfd waitFor{ fd, POLLIN, 0 };
    while (::poll (&waitFor, 1, 15000) > 0)
    {
        const ssize_t n = ::recv (fd, buffer, sizeof (buffer), 0);
        if (n <= 0)
            break;
        response.append (buffer, size_t (n));
    }
    ::close (fd);
    if (response.rfind ("HTTP/1.", 0) != 0)
        return reply;
    // Offset 9 skips "HTTP/1.x " to the code, so "HTTP/1.1 201 Created" gives 201.
    reply.status = std::atoi (response.c_str() + 9);
    const size_t bodyStart = response.find ("\r\n\r\n");
    // The body is everything after the first blank line, taken as sent, with no chunked decoding.
    if (bodyStart != std::string::npos)
        reply.body = response.substr (bodyStart + 4);
    return reply;
}

WhipPeer::WhipPeer (const std::string& script, std::vector<std::string> extra)
{
    // mkstemp creates the file so the name stays reserved; only the path is kept and handed to the
    // child.
    char pathTemplate[] = "/tmp/zov-whip-summary-XXXXXX";
    const int summaryFd = ::mkstemp (pathTemplate);
    if (summaryFd >= 0)
        ::close (summaryFd);
    summaryPath = pathTemplate;
    // The last "--host" value wins, and a trailing "--host" with no value is ignored.
    for (size_t i = 0; i + 1 < extra.size(); ++i)
        if (extra[i] == "--host")
            address = extra[i + 1];

    // The Python receivers run under Debian's interpreter, the libwebrtc one under Node.
    const bool onNode = script.size() > 3 && script.compare (script.size() - 3, 3, ".js") == 0;
    std::vector<std::string> args{ onNode ? "node" : "/usr/bin/python3", fixturePath ("whip/" + script), "--summary",
                                   summaryPath };
    args.insert (args.end(), extra.begin(), extra.end());

    int out[2];
    if (::pipe2 (out, O_CLOEXEC) != 0)
        throw std::runtime_error ("pipe failed");
    pid = ::fork();
    if (pid == 0)
    {
        ::dup2 (out[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back (a.data());
        argv.push_back (nullptr);
        ::execvp (argv[0], argv.data());
        ::_exit (127);
    }
    ::close (out[1]);
    std::string line;
    char c;
    pollfd waitFor{ out[0], POLLIN, 0 };
    // Reads one byte at a time up to the first newline, waiting at most 20 s for each byte.
    while (::poll (&waitFor, 1, 20000) > 0 && ::read (out[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close (out[0]);
    httpPort = std::atoi (line.c_str());
    if (httpPort <= 0)
    {
        // A throwing constructor runs no destructor, so the child is ended here.
        finish();
        throw std::runtime_error ("the WHIP test peer did not start: " + script);
    }
}

WhipPeer::~WhipPeer()
{
    if (pid > 0)
        finish();
    ::unlink (summaryPath.c_str());
}

HttpReply WhipPeer::publish (const std::string& offer, const std::string& key) const
{
    return httpPost (address, httpPort, "/whip/endpoint", offer,
                     { "Content-Type: application/sdp", "Authorization: Bearer " + key });
}

void WhipPeer::freeze()
{
    if (pid > 0)
        ::kill (pid, SIGSTOP);
}

nlohmann::json WhipPeer::finish()
{
    if (pid <= 0)
        return {};
    ::kill (pid, SIGTERM);
    ::kill (pid, SIGCONT);
    int status = 0;
    // Polls every 50 ms; after 300 polls (15 s) it sends SIGKILL and keeps waiting to reap the
    // child.
    for (int waited = 0; ::waitpid (pid, &status, WNOHANG) == 0; ++waited)
    {
        if (waited == 300) // 15 s: a receiver that hangs must not hang the test
            ::kill (pid, SIGKILL);
        ::usleep (50000);
    }
    // With pid at -1, a later finish() or the destructor returns at once.
    pid = -1;
    std::ifstream in (summaryPath);
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions off, a missing or invalid summary gives a discarded value, which is_object()
    // rejects.
    return nlohmann::json::parse (text.str(), nullptr, false);
}
} // namespace rtctest
