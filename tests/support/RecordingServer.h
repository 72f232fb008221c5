// RecordingServer: an HTTP or HTTPS peer on the loopback interface that
// records every request it receives and answers as the test scripts it: a
// status with body and header fields, after a delay, or one of the faulty
// ways a real server can fail (no answer, garbage, a connection closed in
// the middle of the reply's head or body, a body that never ends).
//
// It listens on 127.0.0.1, on the port the system chooses unless start()
// is given one (a test that takes a server down and brings it back on the
// same port passes the old port). HTTP/1.1 with keep-alive; request bodies
// by Content-Length or chunked.
//
// Details a test may rely on:
// - Each request takes its answer (the next scripted one, else the
//   default) when it has fully arrived; answers on one connection go out
//   in the order of the requests, so a held or delayed answer also holds
//   back those behind it on that connection.
// - "Connection: close" (and HTTP/1.0 without keep-alive) closes the
//   connection after the answer. "Expect: 100-continue" gets "100 Continue".
// - A request that cannot be read (bad request line, header field, length
//   or chunk size; an unknown transfer coding; a head over 64 KiB or a body
//   over 64 MiB) is not recorded: it is answered with 400, 413, 431, 501 or
//   505 and the connection closed.
// - Qt's client sends a request again, on a new connection, when a
//   connection closed before a complete reply (Garbage, CloseMidReply,
//   CloseMidBody, Close): such a request is recorded more than once and takes more than
//   one answer. A test of those modes sets them as the default answer, or
//   queues enough of them.
//
// Threads: the server's sockets live on a QThread of its own, started by
// start() and joined by stop() and the destructor. The process must have a
// QCoreApplication (the test program creates one). Every public operation
// may be called from any thread; the recorded requests and the script are
// guarded by one mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// One request as it arrived.
struct RecordedRequest {
    std::string method;  // "POST"
    std::string target;  // "/api/items?x=1", as on the request line
    std::vector<std::pair<std::string, std::string>> headers; // in arrival order, as written
    std::string body;    // de-chunked
    bool tls = false;
    // The subject common name of the client certificate the peer presented
    // on a TLS connection; empty when it presented none.
    std::string clientCertificateName;
    size_t connection = 0; // 1, 2, ...: the accepted connection it came on
    std::chrono::steady_clock::time_point arrival;

    // The value of the first field of that name (letter case not
    // counting); empty when there is none.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

// How the server answers one request.
struct Answer {
    enum class Mode {
        Reply,        // status line, header fields, body
        Hold,         // never answers; the connection stays open
        Garbage,      // bytes that are no HTTP reply, then closes
        CloseMidReply,// the status line and half the header fields, then closes
        CloseMidBody, // a complete 200 head announcing 10 body bytes, 4 of them, then closes
        EndlessBody,  // a 200 head without length, then body bytes until the peer goes
        Close         // closes the connection without a byte
    };
    Mode mode = Mode::Reply;
    int status = 200;
    std::string body = "ok";
    // Added to Content-Length (and Content-Type: text/plain). A Content-Type
    // here replaces text/plain; a Content-Length or Transfer-Encoding here
    // replaces the computed length (the body is then sent as it is).
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0}; // before the answer starts
};

// What the TLS side of the server uses (PEM files).
struct TlsSettings {
    std::string certificateFile; // the server's certificate
    std::string keyFile;         // its private key
    // When set, the handshake requires a client certificate that this
    // authority issued; without one the handshake fails.
    std::string clientAuthorityFile;
};

class RecordingServer {
public:
    // Plain HTTP.
    RecordingServer();
    // HTTPS with these files.
    explicit RecordingServer(const TlsSettings& tls);
    // stop().
    ~RecordingServer();
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    // Starts the thread and listens; `port` 0 lets the system choose. False
    // (error() says why) when it cannot listen. Recorded requests and the
    // script stay as they were across stop() and start().
    bool start(uint16_t port = 0);
    // Closes the listening socket and every connection, and joins the
    // thread. The port is free afterwards. Nothing when not started.
    void stop();
    bool isListening() const;
    const std::string& error() const;
    // The port listened on (kept after stop(), for a later start()).
    uint16_t port() const;
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT" (no slash at the end).
    std::string url() const;
    // The same with "localhost" as host name.
    std::string localhostUrl() const;

    // The answer for requests that no scripted answer is left for.
    void setDefaultAnswer(const Answer& answer);
    // Scripted answers, taken in order by the next requests (then the default).
    void queueAnswers(const std::vector<Answer>& answers);

    std::vector<RecordedRequest> requests() const;
    size_t requestCount() const;
    // Every byte read from the clients (after TLS decryption), in the order
    // read, the connections' bytes one after the other as they came; also
    // what could not be read as a request.
    std::string receivedBytes() const;
    // Forgets the recorded requests and the received bytes.
    void clearRequests();
    // Polls until at least `count` requests were recorded; false at the
    // deadline.
    bool waitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
    // Connections accepted so far, and TLS handshakes that failed (a
    // verification error, or a connection that ended before the handshake
    // was complete).
    size_t connectionCount() const;
    size_t failedHandshakeCount() const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace testsupport
