// The reference host's HTTP/1.1 server: one thread, poll(), non-blocking
// sockets. Every connection's state lives on that thread (run()); start()
// and stop() only set up and tear down what the thread uses, before it runs
// and after it has been joined.
#include "host/HttpServer.h"

#include "host/HostText.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>

namespace octhost {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHead = 64 * 1024;          // request line + header fields
constexpr size_t kMaxBody = 16 * 1024 * 1024;   // de-chunked body
constexpr size_t kMaxChunkLine = 4096;          // one chunk-size line with its extensions
constexpr size_t kMaxConnections = 256;
constexpr size_t kReadSize = 64 * 1024;         // bytes taken per read
constexpr size_t kOutputHighWater = 1024 * 1024; // no further requests while this much is unsent
constexpr size_t kMaxDiscard = kMaxBody;        // bytes drained from a closing connection
constexpr int kMaxAcceptsPerWake = 64;
constexpr auto kIdleTimeout = std::chrono::seconds(30);
// How long a closing connection is drained after the answer went out, so
// that unread request bytes do not turn the close into a reset that would
// destroy the answer at the client.
constexpr auto kLingerTimeout = std::chrono::seconds(2);
// How long accepting pauses when the process runs out of descriptors.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);


// A character of an HTTP token (method, field name).
bool IsTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsToken(const std::string& text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (!IsTokenChar(c))
            return false;
    return true;
}

std::string TrimWhitespace(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t'))
        ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t'))
        --end;
    return text.substr(begin, end - begin);
}

// The comma-separated elements of every field of that name, trimmed.
std::vector<std::string> ListElements(const HttpRequest& request, const std::string& name)
{
    std::vector<std::string> out;
    for (const auto& field : request.headers) {
        if (!EqualsIgnoreCase(field.first, name))
            continue;
        size_t start = 0;
        const std::string& value = field.second;
        while (start <= value.size()) {
            size_t comma = value.find(',', start);
            if (comma == std::string::npos)
                comma = value.size();
            std::string element = TrimWhitespace(value.substr(start, comma - start));
            if (!element.empty())
                out.push_back(element);
            start = comma + 1;
        }
    }
    return out;
}

bool HasListToken(const HttpRequest& request, const std::string& name, const std::string& token)
{
    for (const std::string& element : ListElements(request, name))
        if (EqualsIgnoreCase(element, token))
            return true;
    return false;
}

// "Tue, 22 Dec 2026 10:00:00 GMT", independent of the locale.
std::string HttpDate()
{
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    if (!gmtime_r(&now, &parts))
        return std::string();
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday % 7], parts.tm_mday,
                  kMonths[parts.tm_mon % 12], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

std::string AddressText(const sockaddr_storage& address)
{
    char text[INET6_ADDRSTRLEN] = {0};
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    return "unknown";
}

// One client connection. Owned by the server's thread (run()).
struct Connection {
    enum class Phase { Head, Body, ChunkSize, ChunkData, ChunkDataEnd, Trailer };

    int fd = -1;
    std::string peer;
    std::string input;     // received, not yet taken into a request
    std::string output;    // to send; the first outputSent bytes are gone
    size_t outputSent = 0;
    Clock::time_point lastActivity;
    bool peerClosed = false;       // the client shut its sending side
    bool closeAfterOutput = false; // no further requests; close once output is sent
    bool lingering = false;        // our side is shut; draining until the client closes
    Clock::time_point lingerUntil;
    size_t discarded = 0;          // bytes drained while lingering

    // The request being read.
    Phase phase = Phase::Head;
    HttpRequest request;
    size_t remaining = 0;     // body bytes (Body) or chunk bytes (ChunkData) still to come
    size_t trailerBytes = 0;  // bytes of the trailer section so far
    bool keepAlive = true;
    bool http10 = false;

    size_t pending() const { return output.size() - outputSent; }

    void append(const std::string& bytes)
    {
        if (outputSent > 0) {
            output.erase(0, outputSent);
            outputSent = 0;
        }
        output += bytes;
    }

    Clock::time_point deadline() const { return lingering ? lingerUntil : lastActivity + kIdleTimeout; }

    bool wantsRead() const
    {
        if (lingering)
            return true;
        if (closeAfterOutput || peerClosed)
            return false;
        return pending() < kOutputHighWater && input.size() <= kMaxHead;
    }
};

// The wire form of a response. `headOnly`: the body is left out (HEAD),
// its length still announced.
std::string SerializeResponse(const HttpResponse& response, bool headOnly, bool close, bool http10)
{
    int status = response.status;
    const bool noBody = status == 204 || status == 304;
    std::string out;
    out.reserve(256 + (headOnly || noBody ? 0 : response.body.size()));
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += HttpReasonPhrase(status);
    out += "\r\n";
    const std::string date = HttpDate();
    if (!date.empty())
        out += "Date: " + date + "\r\n";
    if (!response.contentType.empty() && !noBody)
        out += "Content-Type: " + response.contentType + "\r\n";
    for (const auto& field : response.headers) {
        // The framing is the server's; a field name that is no token or a
        // line break inside a value would corrupt the answer.
        if (!IsToken(field.first) || EqualsIgnoreCase(field.first, "Content-Length") ||
            EqualsIgnoreCase(field.first, "Transfer-Encoding") || EqualsIgnoreCase(field.first, "Connection") ||
            EqualsIgnoreCase(field.first, "Date"))
            continue;
        std::string value = field.second;
        for (char& c : value)
            if (c == '\r' || c == '\n' || c == '\0')
                c = ' ';
        out += field.first + ": " + value + "\r\n";
    }
    if (!noBody)
        out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    if (close)
        out += "Connection: close\r\n";
    else if (http10)
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    if (!headOnly && !noBody)
        out += response.body;
    return out;
}

HttpResponse ErrorResponse(int status)
{
    HttpResponse response;
    response.status = status;
    response.body = std::string(HttpReasonPhrase(status)) + "\n";
    return response;
}

// Answers with an error and ends the connection: what follows in the input
// cannot be trusted to start a request.
void Fail(Connection& c, int status)
{
    c.append(SerializeResponse(ErrorResponse(status), c.request.method == "HEAD", true, c.http10));
    c.closeAfterOutput = true;
    c.input.clear();
}

// The position just past the blank line that ends the head, or npos.
size_t FindHeadEnd(const std::string& input)
{
    const size_t limit = std::min(input.size(), kMaxHead);
    for (size_t i = 0; i < limit; ++i) {
        if (input[i] != '\n')
            continue;
        if (i + 1 < input.size() && input[i + 1] == '\n')
            return i + 2;
        if (i + 2 < input.size() && input[i + 1] == '\r' && input[i + 2] == '\n')
            return i + 3;
    }
    return std::string::npos;
}

// Parses the request line and the header fields into `request`. 0 when
// well formed, else the status to answer.
int ParseHead(const std::string& head, HttpRequest* request)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < head.size()) {
        size_t end = head.find('\n', start);
        if (end == std::string::npos)
            end = head.size();
        std::string line = head.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find('\r') != std::string::npos || line.find('\0') != std::string::npos)
            return 400;
        lines.push_back(line);
        start = end + 1;
    }
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    if (lines.empty())
        return 400;

    const std::string& first = lines[0];
    const size_t space1 = first.find(' ');
    const size_t space2 = space1 == std::string::npos ? std::string::npos : first.find(' ', space1 + 1);
    if (space2 == std::string::npos || first.find(' ', space2 + 1) != std::string::npos)
        return 400;
    request->method = first.substr(0, space1);
    request->target = first.substr(space1 + 1, space2 - space1 - 1);
    request->version = first.substr(space2 + 1);
    if (!IsToken(request->method) || request->target.empty())
        return 400;
    for (char c : request->target)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            return 400;
    const std::string& v = request->version;
    if (v.size() != 8 || v.compare(0, 5, "HTTP/") != 0 || v[6] != '.' || v[5] < '0' || v[5] > '9' || v[7] < '0' ||
        v[7] > '9')
        return 400;
    if (v[5] != '1')
        return 505;

    const std::string& target = request->target;
    if (target[0] == '/') {
        request->path = target.substr(0, target.find_first_of("?#"));
    } else if (target == "*") {
        request->path = target;
    } else {
        // The absolute form ("http://host:port/path?query").
        const size_t scheme = target.find("://");
        if (scheme == std::string::npos || scheme == 0)
            return 400;
        const size_t slash = target.find_first_of("/?#", scheme + 3);
        if (slash == std::string::npos || target[slash] != '/')
            request->path = "/";
        else
            request->path = target.substr(slash, target.find_first_of("?#", slash) - slash);
    }

    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty() || line[0] == ' ' || line[0] == '\t')
            return 400; // folded lines are obsolete; an empty one cannot be inside the head
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            return 400;
        std::string name = line.substr(0, colon);
        if (!IsToken(name))
            return 400; // also white space before the colon
        request->headers.emplace_back(std::move(name), TrimWhitespace(line.substr(colon + 1)));
    }

    size_t hosts = 0;
    for (const auto& field : request->headers)
        if (EqualsIgnoreCase(field.first, "Host"))
            ++hosts;
    if (hosts > 1 || (hosts == 0 && v[7] != '0'))
        return 400;
    return 0;
}

// The one length every Content-Length field agrees on; false when they
// disagree or one is not a number. `tooLarge` when it exceeds the body limit.
bool ContentLength(const HttpRequest& request, bool* present, size_t* length, bool* tooLarge)
{
    *present = false;
    *tooLarge = false;
    *length = 0;
    for (const std::string& element : ListElements(request, "Content-Length")) {
        size_t value = 0;
        bool large = false;
        for (char c : element) {
            if (c < '0' || c > '9')
                return false;
            if (!large) {
                value = value * 10 + static_cast<size_t>(c - '0');
                if (value > kMaxBody)
                    large = true;
            }
        }
        if (*present && (large != *tooLarge || (!large && value != *length)))
            return false;
        *present = true;
        *tooLarge = large;
        *length = large ? 0 : value;
    }
    // A field with no value at all.
    if (!*present)
        for (const auto& field : request.headers)
            if (EqualsIgnoreCase(field.first, "Content-Length"))
                return false;
    return true;
}

enum class Progress {
    NeedInput, // waiting for more bytes
    Blocked,   // too much output unsent; resumes when it drains
    Closing    // no further requests on this connection
};

// Hands a complete request to the handler and queues its answer.
void Answer(Connection& c, const HttpServer::Handler& handler)
{
    HttpResponse response;
    try {
        if (!handler)
            throw std::bad_function_call();
        response = handler(c.request);
        if (response.status < 200 || response.status > 599)
            response = ErrorResponse(500);
    } catch (...) {
        response = ErrorResponse(500);
    }
    bool close = !c.keepAlive;
    for (const auto& field : response.headers)
        if (EqualsIgnoreCase(field.first, "Connection") && Lower(field.second).find("close") != std::string::npos)
            close = true;
    c.append(SerializeResponse(response, c.request.method == "HEAD", close, c.http10));
    c.request = HttpRequest();
    c.phase = Connection::Phase::Head;
    if (close) {
        c.closeAfterOutput = true;
        c.input.clear();
    }
}

// Takes body bytes from the input; true when `remaining` reached 0.
bool TakeBody(Connection& c)
{
    // No room is reserved for what a client merely announces.
    const size_t take = std::min(c.remaining, c.input.size());
    c.request.body.append(c.input, 0, take);
    c.input.erase(0, take);
    c.remaining -= take;
    return c.remaining == 0;
}

// Takes one line ending in LF (CR before it dropped) from the input.
bool TakeLine(Connection& c, std::string* line)
{
    const size_t end = c.input.find('\n');
    if (end == std::string::npos)
        return false;
    *line = c.input.substr(0, end);
    if (!line->empty() && line->back() == '\r')
        line->pop_back();
    c.input.erase(0, end + 1);
    return true;
}

// Works through the input: reads requests, answers complete ones in order.
Progress Process(Connection& c, const HttpServer::Handler& handler)
{
    for (;;) {
        if (c.closeAfterOutput)
            return Progress::Closing;
        switch (c.phase) {
        case Connection::Phase::Head: {
            if (c.pending() >= kOutputHighWater)
                return Progress::Blocked;
            // Empty lines before a request line are ignored.
            size_t skip = 0;
            while (skip < c.input.size() && (c.input[skip] == '\n' ||
                                             (c.input[skip] == '\r' && skip + 1 < c.input.size() &&
                                              c.input[skip + 1] == '\n')))
                skip += c.input[skip] == '\n' ? 1 : 2;
            c.input.erase(0, skip);
            if (c.input.empty())
                return Progress::NeedInput;
            const size_t end = FindHeadEnd(c.input);
            if (end == std::string::npos) {
                if (c.input.size() > kMaxHead) {
                    Fail(c, 431);
                    continue;
                }
                return Progress::NeedInput;
            }
            if (end > kMaxHead) {
                Fail(c, 431);
                continue;
            }
            const std::string head = c.input.substr(0, end);
            c.input.erase(0, end);
            c.request = HttpRequest();
            c.request.peer = c.peer;
            const int status = ParseHead(head, &c.request);
            c.http10 = c.request.version == "HTTP/1.0";
            if (status != 0) {
                Fail(c, status);
                continue;
            }
            c.keepAlive = c.http10 ? HasListToken(c.request, "Connection", "keep-alive")
                                   : !HasListToken(c.request, "Connection", "close");

            bool chunked = false;
            bool hasLength = false;
            bool tooLarge = false;
            size_t length = 0;
            const std::vector<std::string> codings = ListElements(c.request, "Transfer-Encoding");
            bool hasCodingField = false;
            for (const auto& field : c.request.headers)
                if (EqualsIgnoreCase(field.first, "Transfer-Encoding"))
                    hasCodingField = true;
            if (!ContentLength(c.request, &hasLength, &length, &tooLarge)) {
                Fail(c, 400);
                continue;
            }
            if (hasCodingField) {
                // Both framings at once is how requests get smuggled.
                if (hasLength) {
                    Fail(c, 400);
                    continue;
                }
                if (codings.size() != 1 || !EqualsIgnoreCase(codings[0], "chunked")) {
                    Fail(c, 501);
                    continue;
                }
                chunked = true;
            } else if (tooLarge) {
                Fail(c, 413);
                continue;
            }

            const bool bodyFollows = chunked || length > 0;
            const std::string expect = Lower(c.request.header("Expect"));
            if (!expect.empty()) {
                if (expect != "100-continue") {
                    Fail(c, 417);
                    continue;
                }
                const bool bodyHere = chunked ? !c.input.empty() : c.input.size() >= length;
                if (bodyFollows && !bodyHere && !c.http10)
                    c.append("HTTP/1.1 100 Continue\r\n\r\n");
            }
            if (chunked) {
                c.phase = Connection::Phase::ChunkSize;
            } else if (length > 0) {
                c.phase = Connection::Phase::Body;
                c.remaining = length;
            } else {
                Answer(c, handler);
            }
            continue;
        }
        case Connection::Phase::Body:
            if (!TakeBody(c))
                return Progress::NeedInput;
            Answer(c, handler);
            continue;
        case Connection::Phase::ChunkSize: {
            std::string line;
            if (!TakeLine(c, &line)) {
                if (c.input.size() > kMaxChunkLine) {
                    Fail(c, 400);
                    continue;
                }
                return Progress::NeedInput;
            }
            size_t size = 0;
            size_t digits = 0;
            bool large = false;
            size_t i = 0;
            for (; i < line.size(); ++i) {
                const char ch = line[i];
                int digit = -1;
                if (ch >= '0' && ch <= '9')
                    digit = ch - '0';
                else if (ch >= 'a' && ch <= 'f')
                    digit = ch - 'a' + 10;
                else if (ch >= 'A' && ch <= 'F')
                    digit = ch - 'A' + 10;
                if (digit < 0)
                    break;
                ++digits;
                if (!large) {
                    size = size * 16 + static_cast<size_t>(digit);
                    if (size > kMaxBody)
                        large = true;
                }
            }
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                ++i;
            if (digits == 0 || (i < line.size() && line[i] != ';')) {
                Fail(c, 400);
                continue;
            }
            if (large || c.request.body.size() + size > kMaxBody) {
                Fail(c, 413);
                continue;
            }
            if (size == 0) {
                c.phase = Connection::Phase::Trailer;
                c.trailerBytes = 0;
            } else {
                c.phase = Connection::Phase::ChunkData;
                c.remaining = size;
            }
            continue;
        }
        case Connection::Phase::ChunkData:
            if (!TakeBody(c))
                return Progress::NeedInput;
            c.phase = Connection::Phase::ChunkDataEnd;
            continue;
        case Connection::Phase::ChunkDataEnd:
            if (c.input.empty())
                return Progress::NeedInput;
            if (c.input[0] == '\n') {
                c.input.erase(0, 1);
            } else if (c.input[0] == '\r') {
                if (c.input.size() < 2)
                    return Progress::NeedInput;
                if (c.input[1] != '\n') {
                    Fail(c, 400);
                    continue;
                }
                c.input.erase(0, 2);
            } else {
                Fail(c, 400);
                continue;
            }
            c.phase = Connection::Phase::ChunkSize;
            continue;
        case Connection::Phase::Trailer: {
            std::string line;
            const size_t before = c.input.size();
            if (!TakeLine(c, &line)) {
                if (c.trailerBytes + c.input.size() > kMaxHead) {
                    Fail(c, 431);
                    continue;
                }
                return Progress::NeedInput;
            }
            c.trailerBytes += before - c.input.size();
            if (c.trailerBytes > kMaxHead) {
                Fail(c, 431);
                continue;
            }
            if (line.empty())
                Answer(c, handler); // trailer fields are read past, not kept
            continue;
        }
        }
    }
}

} // namespace

std::string HttpServerConversation(const std::vector<std::string>& pieces, const HttpServer::Handler& handler,
                                   bool* closes)
{
    Connection c;
    c.peer = "in-memory";
    std::string written;
    auto drain = [&] {
        written.append(c.output, c.outputSent, std::string::npos);
        c.output.clear();
        c.outputSent = 0;
    };
    auto work = [&] {
        for (;;) {
            const Progress progress = Process(c, handler);
            if (c.peerClosed && progress == Progress::NeedInput) {
                c.closeAfterOutput = true;
                c.input.clear();
            }
            drain();
            if (progress != Progress::Blocked)
                return;
        }
    };
    for (const std::string& piece : pieces) {
        if (c.closeAfterOutput)
            break;
        // The server stops reading while a head is over its limit; what it
        // would not read is not given.
        if (c.input.size() > kMaxHead)
            break;
        c.input += piece;
        work();
    }
    if (!c.closeAfterOutput) {
        c.peerClosed = true;
        work();
    }
    if (closes)
        *closes = c.closeAfterOutput;
    return written;
}

namespace {

void CloseFd(int* fd)
{
    if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
    }
}

} // namespace

const char* HttpReasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
    }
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
    stop();
}

bool HttpServer::start(const std::string& address, uint16_t port, Handler handler, std::string* error)
{
    std::lock_guard<std::mutex> guard(m_stopLock);
    if (m_thread.joinable()) {
        if (error)
            *error = "cannot listen on " + address + ":" + std::to_string(port) + ": the server is already running";
        return false;
    }
    std::string host = address;
    if (host == "localhost")
        host = "127.0.0.1";
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);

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
    auto failWith = [&](const std::string& message) {
        CloseFd(&m_listenFd);
        CloseFd(&m_wakeFds[0]);
        CloseFd(&m_wakeFds[1]);
        if (error)
            *error = message;
        return false;
    };
    auto systemError = [&](int code) { return "cannot listen on " + where + ": " + std::strerror(code); };

    m_listenFd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        return failWith(systemError(errno));
    const int on = 1;
    if (::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return failWith(systemError(errno));
    if (::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        const int code = errno;
        if (code == EADDRINUSE)
            return failWith(where + " is already in use");
        return failWith(systemError(code));
    }
    if (::listen(m_listenFd, SOMAXCONN) != 0) {
        const int code = errno;
        if (code == EADDRINUSE)
            return failWith(where + " is already in use");
        return failWith(systemError(code));
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    if (::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0)
        return failWith(systemError(errno));
    const uint16_t chosen = bound.ss_family == AF_INET6
                                ? ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port)
                                : ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    if (::pipe2(m_wakeFds, O_NONBLOCK | O_CLOEXEC) != 0)
        return failWith(systemError(errno));

    m_handler = std::move(handler);
    try {
        m_thread = std::thread(&HttpServer::run, this);
    } catch (const std::system_error& e) {
        m_handler = nullptr;
        return failWith("cannot listen on " + where + ": cannot start the server thread: " + e.what());
    }
    m_port.store(chosen);
    return true;
}

void HttpServer::stop()
{
    std::lock_guard<std::mutex> guard(m_stopLock);
    if (!m_thread.joinable())
        return;
    const char wake = 1;
    // A full pipe already holds a wake-up; nothing else can fail here.
    while (::write(m_wakeFds[1], &wake, 1) < 0 && errno == EINTR) {
    }
    if (m_thread.get_id() == std::this_thread::get_id()) {
        // Called by the handler: the thread ends once the handler returns;
        // a later stop() or the destructor joins it.
        return;
    }
    m_thread.join();
    CloseFd(&m_listenFd);
    CloseFd(&m_wakeFds[0]);
    CloseFd(&m_wakeFds[1]);
    m_handler = nullptr;
    m_port.store(0);
}

void HttpServer::run()
{
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<pollfd> fds;
    std::vector<char> buffer(kReadSize);
    Clock::time_point acceptPausedUntil = Clock::time_point::min();

    auto closeConnection = [](Connection& c) { CloseFd(&c.fd); };

    // Sends what it can; closes the connection once a closing one is done.
    auto flush = [&](Connection& c) {
        while (c.fd >= 0 && c.pending() > 0) {
            const ssize_t sent = ::send(c.fd, c.output.data() + c.outputSent, c.pending(), MSG_NOSIGNAL);
            if (sent > 0) {
                c.outputSent += static_cast<size_t>(sent);
                c.lastActivity = Clock::now();
                continue;
            }
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            closeConnection(c); // the client is gone
            return;
        }
        if (c.fd < 0)
            return;
        if (c.pending() == 0) {
            c.output.clear();
            c.outputSent = 0;
        }
        if (c.closeAfterOutput && c.pending() == 0 && !c.lingering) {
            if (c.peerClosed || ::shutdown(c.fd, SHUT_WR) != 0) {
                closeConnection(c);
                return;
            }
            c.lingering = true;
            c.lingerUntil = Clock::now() + kLingerTimeout;
        }
    };

    // Answers what the input holds, sending as it goes. Requests held back
    // by unsent output are taken up as soon as sending makes room, also when
    // the room was made right here (no POLLOUT would come for it).
    auto work = [&](Connection& c) {
        for (;;) {
            const Progress progress = Process(c, m_handler);
            if (c.peerClosed && progress == Progress::NeedInput) {
                // A request cut short cannot be answered.
                c.closeAfterOutput = true;
                c.input.clear();
            }
            flush(c);
            if (progress != Progress::Blocked || c.fd < 0 || c.pending() >= kOutputHighWater)
                return;
        }
    };

    auto readFrom = [&](Connection& c) {
        for (;;) {
            const ssize_t got = ::recv(c.fd, buffer.data(), buffer.size(), 0);
            if (got > 0) {
                c.lastActivity = Clock::now();
                if (c.lingering) {
                    c.discarded += static_cast<size_t>(got);
                    if (c.discarded > kMaxDiscard)
                        closeConnection(c);
                    return;
                }
                c.input.append(buffer.data(), static_cast<size_t>(got));
                work(c);
                return;
            }
            if (got == 0) {
                if (c.lingering) {
                    closeConnection(c);
                    return;
                }
                c.peerClosed = true;
                work(c);
                return;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                closeConnection(c);
            return;
        }
    };

    auto acceptAll = [&]() {
        for (int i = 0; i < kMaxAcceptsPerWake; ++i) {
            sockaddr_storage peer{};
            socklen_t peerLength = sizeof peer;
            const int fd =
                ::accept4(m_listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    acceptPausedUntil = Clock::now() + kAcceptPause;
                return;
            }
            if (connections.size() >= kMaxConnections) {
                ::close(fd);
                continue;
            }
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on); // latency only; failure is harmless
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            c->peer = AddressText(peer);
            c->lastActivity = Clock::now();
            connections.push_back(std::move(c));
        }
    };

    for (;;) {
        Clock::time_point now = Clock::now();
        for (auto& c : connections)
            if (c->fd >= 0 && c->deadline() <= now)
                closeConnection(*c);
        connections.erase(std::remove_if(connections.begin(), connections.end(),
                                         [](const std::unique_ptr<Connection>& c) { return c->fd < 0; }),
                          connections.end());

        fds.clear();
        fds.push_back(pollfd{m_wakeFds[0], POLLIN, 0});
        const bool accepting = now >= acceptPausedUntil;
        fds.push_back(pollfd{accepting ? m_listenFd : -1, POLLIN, 0});
        Clock::time_point next = accepting ? Clock::time_point::max() : acceptPausedUntil;
        for (auto& c : connections) {
            short events = 0;
            if (c->wantsRead())
                events |= POLLIN;
            if (c->pending() > 0)
                events |= POLLOUT;
            fds.push_back(pollfd{c->fd, events, 0});
            next = std::min(next, c->deadline());
        }
        int timeout = -1;
        if (next != Clock::time_point::max()) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
            timeout = wait < 0 ? 0 : wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
        }

        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ENOMEM)
                continue;
            break; // the descriptor set itself is broken; nothing can be served
        }
        if (fds[0].revents != 0)
            break; // stop()
        const size_t polled = connections.size();
        if (fds[1].revents & POLLIN)
            acceptAll();
        for (size_t i = 0; i < polled; ++i) {
            Connection& c = *connections[i];
            const short revents = fds[i + 2].revents;
            if (revents == 0 || c.fd < 0)
                continue;
            if (revents & POLLNVAL) {
                c.fd = -1; // not ours any more
                continue;
            }
            if (revents & (POLLIN | POLLHUP | POLLERR))
                readFrom(c); // a reset shows as a failed read
            if (c.fd >= 0 && (revents & POLLOUT)) {
                flush(c);
                if (c.fd >= 0 && c.pending() < kOutputHighWater)
                    work(c); // requests held back by unsent output
            }
        }
    }

    for (auto& c : connections)
        closeConnection(*c);
}

} // namespace octhost
