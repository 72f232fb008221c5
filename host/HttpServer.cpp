/*
 * Turns each request that arrives on a libmicrohttpd daemon into one call of the user's handler.
 * The library's callbacks share one record per request: StartRequest allocates it, Access first
 * checks the head, then gathers the body and finally runs the handler and queues its answer, and
 * EndRequest frees the record. start() opens and binds the socket itself, which gives it the
 * system's error and the chosen port, and then hands it to the library. The handler is set before
 * the thread starts and cleared after it has ended, so the callbacks read it without a lock.
 */
#include "host/HttpServer.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace octhost {

namespace {

bool EqualsIgnoreCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    // The length check above keeps b[i] in range. The casts matter because tolower is undefined
    // for a negative char.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string AddressText(const sockaddr* address)
{
    // Sized for the longest IPv6 text with its terminator, so IPv4 fits too. The zero fill leaves
    // an empty text should the conversion fail.
    char text[INET6_ADDRSTRLEN] = {0};
    if (address && address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    if (address && address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        // The brackets keep the port apart from the colons of the address, as in "[::1]:53210".
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    return "unknown";
}

// The path of a request target: without the query, and for a target in
// absolute form ("http://host:81/a?b") without the scheme and authority.
std::string TargetPath(const std::string& target)
{
    // Cutting the query first keeps a "://" inside it from being taken for a scheme. Without a
    // '?', find gives npos and the whole target stays.
    std::string path = target.substr(0, target.find('?'));
    const size_t scheme = path.find("://");
    if (!path.empty() && path[0] != '/' && scheme != std::string::npos) {
        const size_t slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    return path;
}

// One request while the library reads it: created when its request line is
// read, deleted when the library is done with it. Owned by the library's
// connection, used on the server's thread only.
struct PendingRequest {
    HttpRequest request;
    // Tells the first Access call of a request, which brings only the head, from the later ones.
    bool headersTaken = false;
    bool tooLarge = false;
};

void* StartRequest(void*, const char* uri, MHD_Connection*)
{
    // The returned pointer is what Access and EndRequest find in *context.
    auto* pending = new PendingRequest;
    pending->request.target = uri ? uri : "";
    pending->request.path = TargetPath(pending->request.target);
    return pending;
}

void EndRequest(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode)
{
    delete static_cast<PendingRequest*>(*context);
    *context = nullptr;
}

MHD_Result TakeHeader(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    // Trailing blanks would defeat the exact comparisons in Access, such as the one with
    // "chunked".
    std::string text = value ? value : "";
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    // Repeated names stay separate entries, which lets Access count the Content-Length fields.
    static_cast<HttpRequest*>(cls)->headers.emplace_back(key ? key : "", std::move(text));
    return MHD_YES;
}

// A header field text with line ends made spaces, so that a value can never
// start a field of its own.
std::string OneLine(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (c == '\r' || c == '\n')
            c = ' ';
    return out;
}

MHD_Result Queue(MHD_Connection* connection, const HttpResponse& answer)
{
    // A status the handler should not have chosen (interim or no status at
    // all) is a fault of the handler.
    const int status = answer.status >= 200 && answer.status <= 999 ? answer.status : 500;
    const bool bodyless = status == 204 || status == 304;
    // The two statuses differ only when the handler's was replaced: 42 is sent as 500 with a text
    // that names 42, and the handler's own body, content type and fields are dropped.
    const std::string body = status == answer.status ? (bodyless ? std::string() : answer.body)
                                                     : "the request could not be answered (status " +
                                                           std::to_string(answer.status) + ")\n";
    // The library sends after this function has returned, when the local body is gone, so it must
    // take a copy.
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    if (!bodyless)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                                OneLine(status == answer.status ? answer.contentType : "text/plain; charset=utf-8").c_str());
    if (status == answer.status) {
        for (const auto& field : answer.headers) {
            // The framing is the library's.
            if (EqualsIgnoreCase(field.first, "Content-Length") || EqualsIgnoreCase(field.first, "Transfer-Encoding") ||
                field.first.find_first_of(":\r\n \t") != std::string::npos || field.first.empty())
                continue;
            MHD_add_response_header(response, field.first.c_str(), OneLine(field.second).c_str());
        }
    }
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(status), response);
    // Gives up this function's reference only; a queued response is kept alive by the library
    // until it is sent.
    MHD_destroy_response(response);
    return queued;
}

MHD_Result Access(void* cls, MHD_Connection* connection, const char*, const char* method, const char* version,
                  const char* data, size_t* dataSize, void** context)
{
    auto* pending = static_cast<PendingRequest*>(*context);
    if (!pending) // the library calls the request-start callback first
        return MHD_NO;
    HttpRequest& request = pending->request;
    // Returning MHD_YES without queuing an answer lets the library go on to the body. An answer
    // queued in this call refuses the request before its body is read.
    if (!pending->headersTaken) {
        pending->headersTaken = true;
        request.method = method ? method : "";
        request.version = version ? version : "";
        MHD_get_connection_values(connection, MHD_HEADER_KIND, &TakeHeader, &request);
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        request.peer = AddressText(info ? info->client_addr : nullptr);
        // What the library lets through but a request must not be: framing
        // that two readers could take differently, codings and expectations
        // nobody here speaks.
        size_t lengths = 0;
        // Counted here because header() returns only the first match and would hide a second
        // length. Two lengths, even equal ones, or a length next to a transfer coding end in 400.
        for (const auto& field : request.headers)
            lengths += EqualsIgnoreCase(field.first, "Content-Length") ? 1 : 0;
        const std::string coding = request.header("Transfer-Encoding");
        const std::string expect = request.header("Expect");
        HttpResponse refused;
        if (lengths > 1 || (lengths == 1 && !coding.empty()))
            refused.status = 400;
        else if (!coding.empty() && !EqualsIgnoreCase(coding, "chunked"))
            refused.status = 501;
        else if (!expect.empty() && !EqualsIgnoreCase(expect, "100-continue"))
            refused.status = 417;
        // A new HttpResponse has status 200, so any other value means that one of the checks above
        // refused.
        if (refused.status != 200) {
            refused.body = std::string("refused: ") + HttpReasonPhrase(refused.status) + "\n";
            return Queue(connection, refused);
        }
        // (the library has refused a malformed length with 400 already)
        const std::string length = request.header("Content-Length");
        // The digit count goes first, so the number parsed has at most nine digits and cannot
        // overflow. With the limit at 16777216, that length passes and 16777217 gets 413.
        if (!length.empty() && (length.size() > 9 || std::strtoull(length.c_str(), nullptr, 10) > HttpServer::kMaxBody)) {
            refused.status = 413;
            refused.body = "the request body is larger than " + std::to_string(HttpServer::kMaxBody) + " bytes\n";
            return Queue(connection, refused);
        }
        return MHD_YES;
    }
    if (*dataSize != 0) {
        // Tested before appending, so the stored body never exceeds the limit; one of exactly
        // kMaxBody bytes is accepted. Setting *dataSize to 0 afterwards tells the library that the
        // whole piece was consumed.
        if (request.body.size() + *dataSize > HttpServer::kMaxBody)
            return MHD_NO; // a chunked body beyond the limit: the connection is closed
        request.body.append(data, *dataSize);
        *dataSize = 0;
        return MHD_YES;
    }
    // A later call without data marks the end of the body, so the request is complete. cls is the
    // server that start() passed to the daemon.
    const HttpServer* server = static_cast<const HttpServer*>(cls);
    HttpResponse answer;
    // The caller is C code, which an exception must not unwind through. The answer is reset so
    // that nothing half filled is sent.
    try {
        answer = server->handler()(request);
    } catch (const std::exception& e) {
        answer = HttpResponse();
        answer.status = 500;
        answer.body = std::string("the request could not be answered: ") + e.what() + "\n";
    }
    return Queue(connection, answer);
}

} // namespace

const char* HttpReasonPhrase(int status)
{
    // The library answers "Unknown" for a status it has no phrase for; callers get "" for that and
    // never null.
    const char* phrase = MHD_get_reason_phrase_for(static_cast<unsigned>(status));
    return phrase && std::strcmp(phrase, "Unknown") != 0 ? phrase : "";
}

std::string HttpRequest::header(const std::string& name) const
{
    for (const auto& field : headers)
        if (EqualsIgnoreCase(field.first, name))
            return field.second;
    return std::string();
}

HttpServer::~HttpServer()
{
    // Ends the thread before the members its callbacks use are destroyed.
    stop();
}

bool HttpServer::start(const std::string& address, uint16_t port, Handler handler, std::string* error)
{
    std::lock_guard<std::mutex> guard(m_stopLock);
    if (m_daemon) {
        if (error)
            *error = "cannot listen on " + address + ":" + std::to_string(port) + ": the server is already running";
        return false;
    }
    // inet_pton takes numeric addresses only, so "localhost" is mapped by hand and means IPv4
    // alone. Brackets are removed for the same reason: "[::1]" becomes "::1".
    std::string host = address;
    if (host == "localhost")
        host = "127.0.0.1";
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);

    // Large enough for either family, and zeroed so that the fields not set below are 0.
    sockaddr_storage storage{};
    socklen_t length = 0;
    std::string where;
    if (inet_pton(AF_INET, host.c_str(), &reinterpret_cast<sockaddr_in*>(&storage)->sin_addr) == 1) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
        where = address + ":" + std::to_string(port); // as given: "localhost:8080"
    } else if (inet_pton(AF_INET6, host.c_str(), &reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr) == 1) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
        where = "[" + host + "]:" + std::to_string(port);
    } else {
        if (error)
            *error = "cannot listen on " + address + ":" + std::to_string(port) +
                     ": not an IPv4 or IPv6 address";
        return false;
    }
    int listenFd = -1;
    // Captures listenFd by reference: it closes the socket once there is one and nothing before
    // that. Callers pass a finished message, so errno has been read before close can change it.
    auto failWith = [&](const std::string& message) {
        if (listenFd >= 0)
            ::close(listenFd);
        if (error)
            *error = message;
        return false;
    };
    auto systemError = [&](int code) { return "cannot listen on " + where + ": " + std::strerror(code); };

    listenFd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd < 0)
        return failWith(systemError(errno));
    // Allows a restart on the same port while old connections still linger in TIME_WAIT.
    const int on = 1;
    if (::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return failWith(systemError(errno));
    if (::bind(listenFd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        const int code = errno;
        if (code == EADDRINUSE)
            return failWith(where + " is already in use");
        return failWith(systemError(code));
    }
    // With SO_REUSEADDR two sockets may both pass bind, so a port in use can show up only here.
    if (::listen(listenFd, SOMAXCONN) != 0) {
        const int code = errno;
        if (code == EADDRINUSE)
            return failWith(where + " is already in use");
        return failWith(systemError(code));
    }
    // For port 0 the system picks the port at bind, so the real number has to be read back.
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0)
        return failWith(systemError(errno));
    const uint16_t chosen = bound.ss_family == AF_INET6
                                ? ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port)
                                : ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);

    // Must precede the daemon's start, as a request may reach the handler at once.
    m_handler = std::move(handler);
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
    if (storage.ss_family == AF_INET6)
        flags |= MHD_USE_IPv6;
    // The listening socket is the library's from here on (it closes it).
    m_daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Access, this,
                                MHD_OPTION_LISTEN_SOCKET, listenFd,
                                MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
                                MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
                                MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
                                // strict: a request without Host, or with white space before
                                // a header's colon, is refused
                                MHD_OPTION_STRICT_FOR_CLIENT, 1,
                                MHD_OPTION_URI_LOG_CALLBACK, &StartRequest, nullptr,
                                MHD_OPTION_NOTIFY_COMPLETED, &EndRequest, nullptr,
                                MHD_OPTION_END);
    if (!m_daemon) {
        // Releases whatever the handler captured, since no thread will run it.
        m_handler = nullptr;
        return failWith("cannot listen on " + where + ": the HTTP server library did not start");
    }
    // Published last, so a nonzero port() means that the daemon is running. It is atomic because
    // port() takes no lock.
    m_port.store(chosen);
    return true;
}

void HttpServer::stop()
{
    std::lock_guard<std::mutex> guard(m_stopLock);
    if (!m_daemon)
        return;
    // Returns only after the thread has ended. Clearing the handler before this could destroy it
    // during a call.
    MHD_stop_daemon(m_daemon);
    m_daemon = nullptr;
    m_handler = nullptr;
    m_port.store(0);
}

} // namespace octhost
