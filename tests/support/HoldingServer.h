// HoldingServer: an HTTP peer on the loopback interface that takes every
// request and never answers. Clients see their requests go out and their
// replies stay open until they give up (time-out, abort, shutdown), which is
// what tests of time-outs and of shutdown with replies in flight need.
//
// It listens on 127.0.0.1 on a port the system chooses (port()), accepts any
// number of connections, reads what arrives and counts the connections and
// the complete HTTP requests seen (head up to the empty line, then as many
// body bytes as its Content-Length says; a request without Content-Length
// has no body). Nothing is ever written back.
//
// Plain POSIX sockets and one thread of its own, started by the constructor
// and joined by the destructor, which closes every socket first. The counts
// may be read from any thread.
#pragma once

#include "tests/support/SocketServerThread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class HoldingServer {
public:
    // Opens the listening socket and starts the serving thread; check
    // listening() (and error()) before use.
    HoldingServer();
    // Wakes and joins the serving thread, then closes the listening socket
    // and every accepted connection.
    ~HoldingServer();
    HoldingServer(const HoldingServer&) = delete;
    HoldingServer& operator=(const HoldingServer&) = delete;

    // True when the socket listens and the thread runs.
    bool listening() const { return m_socket.listening(); }
    // What failed when listening() is false ("" otherwise).
    const std::string& error() const { return m_socket.error(); }
    // The port on 127.0.0.1 (0 when not listening).
    uint16_t port() const { return m_socket.port(); }

    // Connections accepted so far.
    size_t connectionCount() const { return m_connections.load(std::memory_order_acquire); }
    // Accepted connections the peer has not closed yet.
    size_t openConnectionCount() const { return m_openConnections.load(std::memory_order_acquire); }
    // Complete requests received so far, over all connections.
    size_t requestCount() const { return m_requests.load(std::memory_order_acquire); }
    // The request lines ("POST /path HTTP/1.1") of the complete requests,
    // in the order they were completed.
    std::vector<std::string> requestLines() const;

private:
    // One accepted connection; touched only by the serving thread.
    struct Connection {
        int fd = -1;
        std::string received;   // bytes of the request being read
        size_t bodyLeft = 0;    // body bytes still to come for the request
        bool inBody = false;    // the head of the current request is complete
        std::string requestLine; // first line of the current request
    };

    void serve();
    // Reads what is there; false when the peer closed or the read failed.
    bool readFrom(Connection& connection);
    // Takes complete requests out of connection.received.
    void consumeRequests(Connection& connection);

    std::vector<Connection> m_clients; // serving thread only (until joined)
    std::atomic<size_t> m_connections{0};
    std::atomic<size_t> m_openConnections{0};
    std::atomic<size_t> m_requests{0};
    mutable std::mutex m_linesMutex;
    std::vector<std::string> m_requestLines; // guarded by m_linesMutex

    SocketServerThread m_socket; // the listening socket and the thread; stopped by the destructor
};

} // namespace testsupport
