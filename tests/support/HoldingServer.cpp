#include "tests/support/HoldingServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace testsupport {

namespace {

// The value of the Content-Length field of a request head (the lines after
// the request line), 0 when there is none or it is not a number.
size_t contentLengthOf(const std::string& head)
{
    static const char kName[] = "content-length:";
    const size_t nameLength = sizeof(kName) - 1;
    size_t lineStart = head.find("\r\n");
    while (lineStart != std::string::npos && lineStart + 2 < head.size()) {
        lineStart += 2;
        const size_t lineEnd = head.find("\r\n", lineStart);
        const std::string line = head.substr(lineStart, lineEnd == std::string::npos ? std::string::npos
                                                                                    : lineEnd - lineStart);
        if (line.size() > nameLength) {
            bool match = true;
            for (size_t i = 0; i < nameLength && match; ++i)
                match = std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
            if (match) {
                const char* digits = line.c_str() + nameLength;
                while (*digits == ' ' || *digits == '\t')
                    ++digits;
                char* end = nullptr;
                const unsigned long long value = std::strtoull(digits, &end, 10);
                return end != digits ? static_cast<size_t>(value) : 0;
            }
        }
        lineStart = lineEnd;
    }
    return 0;
}

} // namespace

HoldingServer::HoldingServer()
{
    if (!open())
        return;
    m_listening = true;
    m_thread = std::thread([this] { serve(); });
}

bool HoldingServer::open()
{
    if (pipe2(m_wakeFd, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail("pipe2");
    m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listenFd < 0)
        return fail("socket");
    const int on = 1;
    if (setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        return fail("setsockopt(SO_REUSEADDR)");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (bind(m_listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return fail("bind");
    if (listen(m_listenFd, 64) != 0)
        return fail("listen");
    socklen_t length = sizeof(address);
    if (getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return fail("getsockname");
    m_port = ntohs(address.sin_port);
    return true;
}

HoldingServer::~HoldingServer()
{
    if (m_thread.joinable()) {
        const char stop = 's';
        // The pipe is empty (nothing else writes it), so the byte fits.
        while (write(m_wakeFd[1], &stop, 1) < 0 && errno == EINTR) {
        }
        m_thread.join();
    }
    for (Connection& client : m_clients)
        close(client.fd);
    m_clients.clear();
    m_openConnections.store(0, std::memory_order_release);
    if (m_listenFd >= 0)
        close(m_listenFd);
    for (int fd : m_wakeFd) {
        if (fd >= 0)
            close(fd);
    }
}

bool HoldingServer::fail(const char* what)
{
    m_error = std::string(what) + ": " + std::strerror(errno);
    m_port = 0;
    return false;
}

std::vector<std::string> HoldingServer::requestLines() const
{
    std::lock_guard<std::mutex> lock(m_linesMutex);
    return m_requestLines;
}

void HoldingServer::serve()
{
    std::vector<pollfd> polled;
    for (;;) {
        polled.clear();
        polled.push_back({m_wakeFd[0], POLLIN, 0});
        polled.push_back({m_listenFd, POLLIN, 0});
        for (const Connection& client : m_clients)
            polled.push_back({client.fd, POLLIN, 0});
        const int ready = poll(polled.data(), polled.size(), -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return; // nothing sensible is left to do; the destructor still joins
        }
        if (polled[0].revents != 0)
            return;
        // Clients first: m_clients still matches polled[2...].
        for (size_t i = m_clients.size(); i-- > 0;) {
            if (polled[i + 2].revents == 0)
                continue;
            if (!readFrom(m_clients[i])) {
                close(m_clients[i].fd);
                m_clients.erase(m_clients.begin() + static_cast<std::ptrdiff_t>(i));
                m_openConnections.fetch_sub(1, std::memory_order_acq_rel);
            }
        }
        if (polled[1].revents & POLLIN) {
            for (;;) {
                const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0)
                    break; // EAGAIN: all taken; other errors: try again at the next poll
                Connection client;
                client.fd = fd;
                m_clients.push_back(std::move(client));
                m_connections.fetch_add(1, std::memory_order_acq_rel);
                m_openConnections.fetch_add(1, std::memory_order_acq_rel);
            }
        }
    }
}

bool HoldingServer::readFrom(Connection& connection)
{
    char chunk[16384];
    for (;;) {
        const ssize_t got = read(connection.fd, chunk, sizeof(chunk));
        if (got > 0) {
            connection.received.append(chunk, static_cast<size_t>(got));
            consumeRequests(connection);
            continue;
        }
        if (got == 0)
            return false; // the peer closed
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

void HoldingServer::consumeRequests(Connection& connection)
{
    for (;;) {
        if (!connection.inBody) {
            const size_t headEnd = connection.received.find("\r\n\r\n");
            if (headEnd == std::string::npos)
                return;
            const std::string head = connection.received.substr(0, headEnd + 2);
            connection.requestLine = head.substr(0, head.find("\r\n"));
            connection.bodyLeft = contentLengthOf(head);
            connection.received.erase(0, headEnd + 4);
            connection.inBody = true;
        }
        const size_t taken = std::min(connection.bodyLeft, connection.received.size());
        connection.received.erase(0, taken);
        connection.bodyLeft -= taken;
        if (connection.bodyLeft > 0)
            return;
        connection.inBody = false;
        {
            std::lock_guard<std::mutex> lock(m_linesMutex);
            m_requestLines.push_back(connection.requestLine);
        }
        m_requests.fetch_add(1, std::memory_order_acq_rel);
    }
}

} // namespace testsupport
