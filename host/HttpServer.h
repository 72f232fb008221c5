// The reference host's HTTP/1.1 server (the status port and the demo's
// receiver), on libmicrohttpd. One thread of the library's own serves every
// connection; the handler runs on that thread, one request at a time.
//
// The library reads request heads (up to the connection's memory limit,
// 128 KiB; beyond it 431 or 414) and answers "100 Continue"; bodies
// (Content-Length or chunked) are taken up to 16 MiB: a larger announced
// length gets 413, a chunked body that grows beyond it closes the
// connection. Connections stay alive unless the client says otherwise and
// are closed when idle for 30 s; a malformed request gets 400. At most 256
// connections are open at once; further ones are closed at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct MHD_Daemon;

namespace octhost {

struct HttpRequest {
    std::string method;  // as sent ("GET")
    std::string target;  // as sent ("/status?x=1")
    std::string path;    // target without the query ("/status")
    std::string version; // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers; // names as sent
    std::string body;    // de-chunked
    std::string peer;    // "127.0.0.1:53210"

    // The first header field of that name, without regard to letter case;
    // empty when absent.
    std::string header(const std::string& name) const;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers; // further fields
    std::string body;
};

// The standard reason phrase of a status ("Not Found"); "" for a status
// without one.
const char* HttpReasonPhrase(int status);

class HttpServer {
public:
    // Runs on the server's thread for every complete request.
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    // The limits the server keeps.
    static constexpr size_t kMaxBody = 16u << 20;
    static constexpr size_t kConnectionMemory = 128u << 10;
    static constexpr unsigned kMaxConnections = 256;
    static constexpr unsigned kIdleSeconds = 30;

    HttpServer() = default;
    ~HttpServer(); // stop()
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on address:port (port 0: a free port) and starts the thread.
    // False, with a message that names the address and port in `error`
    // ("127.0.0.1:8080 is already in use", "cannot listen on
    // 10.0.0.1:80: Permission denied"), when the port cannot be had; nothing
    // is left running then. Call once.
    bool start(const std::string& address, uint16_t port, Handler handler, std::string* error);

    // The port listened on (the one chosen for port 0); 0 before start.
    uint16_t port() const { return m_port.load(); }

    // Closes the listening socket and every connection and joins the
    // thread. A request being handled finishes first. Idempotent; not from
    // the handler.
    void stop();

    // For the library's callbacks only.
    const Handler& handler() const { return m_handler; }

private:
    std::atomic<uint16_t> m_port{0};
    Handler m_handler;             // read only by the server's thread once started
    std::mutex m_stopLock;         // serialises start() and stop()
    MHD_Daemon* m_daemon = nullptr; // under m_stopLock
};

} // namespace octhost
