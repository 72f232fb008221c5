// HostileServer: an HTTP peer on the loopback interface that reads each
// request in full and then answers it the way a broken or hostile server
// does: without end, one byte at a time, cut short, or not at all. Tests of
// an HTTP client use it to check that every such answer ends in its error
// (or at the client's time-out) without starving the client's other work.
//
// It listens on 127.0.0.1 on a port the system chooses (port()), accepts any
// number of connections and treats each alike. A request is complete when
// its head (up to the empty line) and as many body bytes as its
// Content-Length says have arrived. The endless answers are written as fast
// as the peer takes them, until the peer goes or the server is destroyed.
//
// Plain POSIX sockets and one thread of its own, started by the constructor
// and joined by the destructor, which closes every socket first. The counts
// may be read from any thread.
#pragma once

#include "tests/support/SocketServerThread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// How a HostileServer answers every request.
enum class Hostility {
    EndlessInterimHeads, // "HTTP/1.1 100 Continue" heads, one after the other, without end
    EndlessTrailers,     // a chunked 200 whose trailer fields never end
    EndlessBody,         // a 200 without length (the body runs until the close) that never ends
    Drip,                // a well-formed 200 (dripAnswer()), one byte per write, a millisecond apart
    ResetMidBody,        // a 200 of 100 000 bytes; after half the body the connection is reset
    CloseBeforeAnswer,   // closes the connection without a byte
    CloseOnFirstBytes,   // closes the connection as soon as the client's first bytes arrive, before any
                         // request is complete (a TLS client: in the middle of its handshake)
    LongHeadShortBody,   // a head of about 60 KiB, then 69 000 of the 70 000 body bytes it announces, then closes
    ResetAfterAnswer     // a well-formed 200 "ok" that keeps the connection, then (50 ms later) the connection is
                         // reset while the peer holds it idle
};

class HostileServer {
public:
    // Opens the listening socket and starts the serving thread; check
    // listening() (and error()) before use.
    explicit HostileServer(Hostility hostility);
    // Wakes and joins the serving thread, then closes every socket.
    ~HostileServer();
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    // The name of a hostility, for test output ("EndlessBody").
    static const char* nameOf(Hostility hostility);
    // What Drip sends for each request, and the body in it.
    static std::string dripAnswer();
    static std::string dripBody();

    bool listening() const { return m_socket.listening(); }
    // What failed when listening() is false ("" otherwise).
    const std::string& error() const { return m_socket.error(); }
    uint16_t port() const { return m_socket.port(); }
    // "http://127.0.0.1:PORT".
    std::string url() const;

    // Complete requests received so far, over all connections.
    size_t requestCount() const { return m_requests.load(std::memory_order_acquire); }
    // Answer bytes written so far, over all connections.
    size_t bytesSent() const { return m_bytesSent.load(std::memory_order_acquire); }

private:
    // One accepted connection; touched only by the serving thread.
    struct Connection {
        int fd = -1;
        std::string received;  // bytes of the request being read
        bool answering = false; // the request is complete; the answer goes out
        std::string pending;   // answer bytes not yet written
        size_t written = 0;    // of `pending`
        size_t produced = 0;   // answer bytes produced so far (for the finite answers)
        bool finished = false; // the finite answer is all in `pending`
        long long nextWriteMs = 0; // Drip: not before this (steady clock)
        long long resetAtMs = 0;   // ResetMidBody: reset at this time once all is written
    };

    void serve();
    // Reads what arrived; false when the peer closed or the read failed.
    bool readFrom(Connection& connection);
    // Writes what the answer has next; false when the connection is done.
    bool writeTo(Connection& connection, long long nowMs);
    // Fills connection.pending with the next part of the answer.
    void produce(Connection& connection);

    const Hostility m_hostility;

    std::vector<Connection> m_clients; // serving thread only (until joined)
    std::atomic<size_t> m_requests{0};
    std::atomic<size_t> m_bytesSent{0};

    SocketServerThread m_socket; // the listening socket and the thread; stopped by the destructor
};

} // namespace testsupport
