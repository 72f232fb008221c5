/*
 * Reads complete HTTP requests on loopback connections and answers each with the one misbehaviour
 * chosen at construction. serve() is a single-threaded poll loop: readFrom() collects a request
 * and switches the connection to answering, then writeTo() sends the pending bytes and calls
 * produce() for more whenever they run out. Delays are never slept through; they are deadlines
 * stored per connection, from which serve() derives its poll timeout. A false return from either
 * readFrom() or writeTo() makes serve() close the connection. The serving thread alone uses the
 * connections until the destructor has stopped it.
 */
#include "tests/support/HostileServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace testsupport {

namespace {

// Bytes produced at a time for the endless answers.
constexpr size_t kBlockBytes = 64 * 1024;

// A steady clock keeps the deadlines unaffected by changes to the system time.
long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// `unit` repeated to about kBlockBytes.
std::string repeated(const std::string& unit)
{
    // Only whole units are added, so consecutive blocks join without a broken line. The 25-byte
    // interim head is repeated 2622 times, giving 65550 bytes; the extra reserve covers that
    // overshoot. The unit must not be empty, or the loop would not end.
    std::string block;
    block.reserve(kBlockBytes + unit.size());
    while (block.size() < kBlockBytes)
        block += unit;
    return block;
}

// The length of the request at the front of `received` (head and body), or
// 0 while it is incomplete. The body length is the Content-Length field's.
size_t completeRequestLength(const std::string& received)
{
    const size_t headEnd = received.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return 0;
    std::string head = received.substr(0, headEnd + 2);
    // Lowered in a copy, so the field name matches in any case while the received bytes stay as
    // they are.
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    size_t bodyLength = 0;
    // The leading line end ties the match to the start of a line; with it the searched text is 17
    // characters long, the offset used to reach the value.
    const size_t field = head.find("\r\ncontent-length:");
    if (field != std::string::npos)
        bodyLength = std::strtoull(head.c_str() + field + 17, nullptr, 10);
    // With the empty line found at 60 and a body length of 5, the total is 69: 68 received bytes
    // still give 0, and bytes past 69 are left to the caller.
    const size_t total = headEnd + 4 + bodyLength;
    return received.size() >= total ? total : 0;
}

} // namespace

const char* HostileServer::nameOf(Hostility hostility)
{
    switch (hostility) {
    case Hostility::EndlessInterimHeads: return "EndlessInterimHeads";
    case Hostility::EndlessTrailers: return "EndlessTrailers";
    case Hostility::EndlessBody: return "EndlessBody";
    case Hostility::Drip: return "Drip";
    case Hostility::ResetMidBody: return "ResetMidBody";
    case Hostility::CloseBeforeAnswer: return "CloseBeforeAnswer";
    case Hostility::CloseOnFirstBytes: return "CloseOnFirstBytes";
    case Hostility::LongHeadShortBody: return "LongHeadShortBody";
    case Hostility::ResetAfterAnswer: return "ResetAfterAnswer";
    }
    return "?";
}

std::string HostileServer::dripBody()
{
    return "dripped, one byte at a time";
}

std::string HostileServer::dripAnswer()
{
    // The length is taken from the body itself, so the two agree when the text changes; now it is
    // 27.
    const std::string body = dripBody();
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

HostileServer::HostileServer(Hostility hostility) : m_hostility(hostility)
{
    m_socket.start([this] { serve(); });
}

HostileServer::~HostileServer()
{
    m_socket.stop();
    for (Connection& client : m_clients)
        close(client.fd);
    m_clients.clear();
}

std::string HostileServer::url() const
{
    return "http://127.0.0.1:" + std::to_string(port());
}

void HostileServer::serve()
{
    std::vector<pollfd> polled;
    for (;;) {
        const long long now = nowMs();
        int timeoutMs = -1;
        polled.clear();
        polled.push_back({m_socket.wakeFd(), POLLIN, 0});
        polled.push_back({m_socket.listenFd(), POLLIN, 0});
        for (const Connection& client : m_clients) {
            // Write readiness is asked for only when a write is due. A socket with buffer space is
            // always writable, so asking during a delay would turn the loop into a busy one.
            short events = POLLIN;
            long long wakeAt = 0;
            // Checked first, because a connection waiting for its reset still counts as answering.
            if (client.resetAtMs > 0)
                wakeAt = client.resetAtMs;
            else if (client.answering && client.nextWriteMs > now)
                wakeAt = client.nextWriteMs;
            else if (client.answering)
                events |= POLLOUT;
            if (wakeAt > 0) {
                // A deadline already past becomes 0, since a negative timeout would make poll()
                // wait without limit. The nearest deadline wins: waits of 30 and 1 give 1.
                const int wait = static_cast<int>(std::max<long long>(0, wakeAt - now));
                timeoutMs = timeoutMs < 0 ? wait : std::min(timeoutMs, wait);
            }
            polled.push_back({client.fd, events, 0});
        }
        const int ready = poll(polled.data(), polled.size(), timeoutMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return; // nothing sensible is left to do; the destructor still joins
        }
        if (polled[0].revents != 0)
            return;
        // Clients first: m_clients still matches polled[2...].
        const long long after = nowMs();
        for (size_t i = m_clients.size(); i-- > 0;) {
            Connection& client = m_clients[i];
            bool keep = true;
            // Hang-up and error are reported even though they were not asked for; the read then
            // finds out what happened.
            if (polled[i + 2].revents & (POLLIN | POLLHUP | POLLERR))
                keep = readFrom(client);
            // Tried whatever woke the loop, since writeTo() checks deadlines and a full socket
            // itself. A request completed just above thus gets its first answer bytes in the same
            // round.
            if (keep && client.answering)
                keep = writeTo(client, after);
            if (!keep) {
                close(client.fd);
                m_clients.erase(m_clients.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        if (polled[1].revents & POLLIN) {
            m_socket.acceptAll([this](int fd) {
                Connection client;
                client.fd = fd;
                m_clients.push_back(std::move(client));
            });
        }
    }
}

bool HostileServer::readFrom(Connection& connection)
{
    char chunk[16384];
    for (;;) {
        // Reading goes on during an answer too; otherwise unread bytes would wake poll() again and
        // again, and the peer's close would go unnoticed.
        const ssize_t got = read(connection.fd, chunk, sizeof(chunk));
        if (got > 0) {
            if (m_hostility == Hostility::CloseOnFirstBytes)
                return false; // closed with the client's first bytes unanswered
            // What comes while an answer goes out is not looked at.
            if (connection.answering)
                continue;
            connection.received.append(chunk, static_cast<size_t>(got));
            const size_t length = completeRequestLength(connection.received);
            if (length > 0) {
                connection.received.erase(0, length);
                connection.answering = true;
                // Both fields are reset because a Drip connection serves several requests and
                // still carries the state of the previous answer.
                connection.produced = 0;
                connection.finished = false;
                m_requests.fetch_add(1, std::memory_order_acq_rel);
            }
            continue;
        }
        if (got == 0)
            return false; // the peer closed
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

void HostileServer::produce(Connection& connection)
{
    // produced counts sent bytes, and this method runs only when everything pending has gone out,
    // so 0 means the opening part is due.
    const bool first = connection.produced == 0;
    switch (m_hostility) {
    case Hostility::EndlessInterimHeads:
        connection.pending = repeated("HTTP/1.1 100 Continue\r\n\r\n");
        break;
    case Hostility::EndlessTrailers:
        // The opening part ends after the zero-size chunk without the closing empty line, so every
        // line that follows counts as one more trailer field.
        connection.pending = first ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n"
                                   : repeated("X-Trailer: t\r\n");
        break;
    case Hostility::EndlessBody:
        connection.pending = first ? "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" : std::string(kBlockBytes, 'x');
        break;
    case Hostility::Drip:
        // The finite answers are queued whole and marked finished, which tells writeTo() not to
        // ask for more.
        connection.pending = dripAnswer();
        connection.finished = true;
        break;
    case Hostility::ResetMidBody:
        connection.pending = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(50000, 'r');
        connection.finished = true;
        break;
    case Hostility::ResetAfterAnswer:
        connection.pending = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok";
        connection.finished = true;
        break;
    case Hostility::LongHeadShortBody: {
        std::string head = "HTTP/1.1 200 OK\r\n";
        // The number keeps the field names distinct. The loop stops after 540 fields, at 61467
        // bytes.
        for (int n = 0; head.size() < 60 * 1024; ++n)
            head += "X-Long-" + std::to_string(n) + ": " + std::string(100, 'l') + "\r\n";
        connection.pending = head + "Content-Length: 70000\r\n\r\n" + std::string(69000, 'b');
        connection.finished = true;
        break;
    }
    case Hostility::CloseBeforeAnswer:
    case Hostility::CloseOnFirstBytes:
        connection.finished = true;
        break;
    }
}

bool HostileServer::writeTo(Connection& connection, long long now)
{
    // Returns before produce() is ever reached for these two, so nothing is sent.
    if (m_hostility == Hostility::CloseBeforeAnswer || m_hostility == Hostility::CloseOnFirstBytes)
        return false;
    for (;;) {
        // Also true on the first call, when nothing is pending yet: that is how the opening part
        // gets produced.
        if (connection.written == connection.pending.size()) {
            connection.pending.clear();
            connection.written = 0;
            if (connection.finished) {
                switch (m_hostility) {
                case Hostility::Drip: // the next request may come on this connection
                    connection.answering = false;
                    return true;
                case Hostility::ResetMidBody:
                case Hostility::ResetAfterAnswer:
                    // Set once and kept on later visits. If the last byte goes out in a round
                    // stamped 1000, the deadline is 1050; until then the connection stays open and
                    // serve() wakes for it.
                    if (connection.resetAtMs == 0)
                        connection.resetAtMs = now + 50; // time for the peer to take the bytes
                    if (now < connection.resetAtMs)
                        return true;
                    {
                        // Closing with a zero linger time sends a reset.
                        const linger reset{1, 0};
                        // Must be set before serve() closes the descriptor, which it does on the
                        // false returned below.
                        setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
                    }
                    return false;
                default:
                    return false;
                }
            }
            produce(connection);
            continue;
        }
        size_t count = connection.pending.size() - connection.written;
        if (m_hostility == Hostility::Drip) {
            if (now < connection.nextWriteMs)
                return true;
            count = 1;
        }
        // MSG_NOSIGNAL turns a write to a vanished peer into an error return instead of a signal
        // that would end the test process. A partial send is fine, as written marks where to
        // resume.
        const ssize_t sent = send(connection.fd, connection.pending.data() + connection.written, count, MSG_NOSIGNAL);
        if (sent > 0) {
            connection.written += static_cast<size_t>(sent);
            connection.produced += static_cast<size_t>(sent);
            m_bytesSent.fetch_add(static_cast<size_t>(sent), std::memory_order_acq_rel);
            if (m_hostility == Hostility::Drip) {
                // One byte per round, then back to the loop so that other clients get their turn.
                // The 92-byte answer therefore takes about 91 milliseconds or more.
                connection.nextWriteMs = now + 1;
                return true;
            }
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        // A full socket buffer keeps the connection, and serve() then waits until it is writable;
        // other failures end it.
        return sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

} // namespace testsupport
