// A small HTTP/1.1 server on POSIX sockets for the reference host: the
// status port and the demo's receiver. One thread of its own serves every
// connection (poll); the handler runs on that thread, one request at a
// time.
//
// It reads request heads up to 64 KiB and bodies (Content-Length or
// chunked) up to 16 MiB, answers "100 Continue" when asked, keeps
// connections alive unless the client says "Connection: close" or speaks
// HTTP/1.0 without keep-alive, and closes connections idle for 30 s. A
// malformed request gets 400, a too large one 413 or 431, and the
// connection is closed. At most 256 connections are open at once; further
// ones are closed at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
    // thread. A request being handled finishes first. Idempotent.
    void stop();

private:
    void run();

    std::atomic<uint16_t> m_port{0};
    int m_listenFd = -1;      // owned by the server's thread once started
    int m_wakeFds[2] = {-1, -1}; // stop() writes to [1]; the thread polls [0]
    Handler m_handler;        // read only by the server's thread once started
    std::thread m_thread;
    std::mutex m_stopLock;    // serialises stop()
};

// The server's request reader and answering without a socket, for tests
// and fuzzing: `pieces` arrive one after the other as a client sends them
// (a fast reader: output never holds input back), then the client shuts
// its side. Returns every byte the server would write; `closes` (may be
// null) tells whether the server would close the connection on its own.
std::string HttpServerConversation(const std::vector<std::string>& pieces, const HttpServer::Handler& handler,
                                   bool* closes);

} // namespace octhost
