/*
 * Accepts loopback connections and reads HTTP requests off them without writing a byte back.
 * serve() sleeps in poll() and passes each ready client to readFrom(), which drains the socket and
 * hands every chunk to consumeRequests(); that cuts finished requests out of the buffer and
 * publishes their line and count. The client list has no lock because the serving thread owns it
 * until the destructor has stopped that thread. Other threads see only the atomics and the line
 * list behind its mutex.
 */
#include "tests/support/HoldingServer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace testsupport {

namespace {

// The value of the Content-Length field of a request head (the lines after
// the request line), 0 when there is none or it is not a number.
size_t contentLengthOf(const std::string& head)
{
    // Kept in lower case because each byte of the line is lowered before the comparison; sizeof
    // also counts the closing null, hence the minus one.
    static const char kName[] = "content-length:";
    const size_t nameLength = sizeof(kName) - 1;
    size_t lineStart = head.find("\r\n");
    while (lineStart != std::string::npos && lineStart + 2 < head.size()) {
        lineStart += 2;
        const size_t lineEnd = head.find("\r\n", lineStart);
        const std::string line = head.substr(lineStart, lineEnd == std::string::npos ? std::string::npos
                                                                                    : lineEnd - lineStart);
        // A line holding nothing but the field name is passed over and the search goes on.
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
                // The first matching field decides. "12abc" gives 12, since strtoull stops at the
                // first non-digit.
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
    m_socket.start([this] { serve(); });
}

HoldingServer::~HoldingServer()
{
    // The thread must be gone before m_clients is touched here without a lock.
    m_socket.stop();
    for (Connection& client : m_clients)
        close(client.fd);
    m_clients.clear();
    m_openConnections.store(0, std::memory_order_release);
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
        // Rebuilt every round because clients come and go: slot 0 wakes the thread, slot 1 is the
        // listener, client i sits in slot i + 2.
        polled.clear();
        polled.push_back({m_socket.wakeFd(), POLLIN, 0});
        polled.push_back({m_socket.listenFd(), POLLIN, 0});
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
                // The loop counts down, so erasing shifts only clients already visited and i + 2
                // stays right for the rest.
                m_clients.erase(m_clients.begin() + static_cast<std::ptrdiff_t>(i));
                m_openConnections.fetch_sub(1, std::memory_order_acq_rel);
            }
        }
        // Accepting comes last: new clients have no slot in this round's array and are first
        // polled in the next one.
        if (polled[1].revents & POLLIN) {
            m_socket.acceptAll([this](int fd) {
                Connection client;
                client.fd = fd;
                m_clients.push_back(std::move(client));
                m_connections.fetch_add(1, std::memory_order_acq_rel);
                m_openConnections.fetch_add(1, std::memory_order_acq_rel);
            });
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
        // Would-block means the socket is drained and the connection stays; other errors make
        // serve() close it.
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
            // Keeps the line end of the last field and drops the empty line.
            const std::string head = connection.received.substr(0, headEnd + 2);
            connection.requestLine = head.substr(0, head.find("\r\n"));
            connection.bodyLeft = contentLengthOf(head);
            connection.received.erase(0, headEnd + 4);
            connection.inBody = true;
        }
        // With 10 body bytes due and 4 buffered, 4 are taken and 6 wait for later reads. With no
        // body due the request completes at once, and the loop goes on to a following one already
        // buffered.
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
        // Raised after the line is stored, so a thread that sees a count of n finds at least n
        // lines.
        m_requests.fetch_add(1, std::memory_order_acq_rel);
    }
}

} // namespace testsupport
