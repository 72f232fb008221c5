// The reference host's HTTP server, spoken to over loopback by a plain
// socket client written here.
#include "host/HttpServer.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <strings.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using octhost::HttpRequest;
using octhost::HttpResponse;
using octhost::HttpServer;

// One response as the client read it.
struct Reply {
    int status = 0;
    std::string reason;
    // Fields in the order they arrived, duplicates kept, so a test can see what came over the
    // wire.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Gives the first field of that name, ignoring letter case. A missing field and an empty one
    // both give "", so hasHeader() is the one to ask when absence matters.
    std::string header(const std::string& name) const
    {
        for (const auto& field : headers)
            if (strcasecmp(field.first.c_str(), name.c_str()) == 0)
                return field.second;
        return std::string();
    }
    bool hasHeader(const std::string& name) const
    {
        for (const auto& field : headers)
            if (strcasecmp(field.first.c_str(), name.c_str()) == 0)
                return true;
        return false;
    }
};

// A blocking loopback client. Reads and writes give up after a deadline so
// that a faulty server fails a test instead of hanging it.
class Client {
public:
    // A failed socket() or connect() is not thrown: it leaves m_fd at -1, and the test finds out
    // through connected() or a failing send().
    explicit Client(uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return;
        // Ten seconds for each single receive or send, not for a whole exchange. Set before
        // connect(), because on Linux the send timeout bounds that call too.
        timeval deadline{10, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline);
        sockaddr_in address = testsupport::loopbackSocketAddress(port);
        if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_fd);
            // Marks the object as unconnected, and keeps the destructor from closing a descriptor
            // number that may by then belong to another socket.
            m_fd = -1;
        }
    }
    ~Client()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // The object owns its descriptor; a copy would close it a second time. Declaring these also
    // leaves the class without a move, so containers hold it through unique_ptr.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return m_fd >= 0; }

    // "127.0.0.1:PORT" of this end.
    std::string localAddress() const
    {
        // The kernel picks this end's port during connect(), so it has to be asked for afterwards.
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
        // The port is stored in network byte order and must be turned round before printing. The
        // text has the form the server gives in HttpRequest::peer, so the two can be compared
        // directly.
        return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
    }

    // Repeats until the kernel has taken all bytes, since one call may accept only a part of a
    // large request. True means handed to the kernel, not read by the server. An empty string
    // succeeds without any call.
    bool send(const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would end the whole test process.
            const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            // A passed deadline ends here too: it comes back as -1 with an errno other than EINTR.
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Closes only the sending direction: the server sees the end of input while this client can
    // still read the answer.
    void shutdownWrite() { ::shutdown(m_fd, SHUT_WR); }

    // Reads one response; `headOnly`: none of its body is sent (HEAD).
    // Nothing when the connection ended first or the answer is no HTTP.
    std::optional<Reply> read(bool headOnly = false)
    {
        size_t end;
        // The head may come in several pieces, or already lie in the buffer behind an earlier
        // pipelined reply, so the buffer is searched before anything is received.
        while ((end = m_buffer.find("\r\n\r\n")) == std::string::npos)
            if (!fill())
                return std::nullopt;
        const std::string head = m_buffer.substr(0, end);
        // Drops the head and the four bytes of the blank line. What remains is the start of the
        // body or of the next reply.
        m_buffer.erase(0, end + 4);
        Reply reply;
        size_t lineEnd = head.find("\r\n");
        const std::string statusLine = head.substr(0, lineEnd);
        // Positions in "HTTP/1.1 200 OK": 0 to 8 are the prefix, 9 to 11 the code, 12 the space.
        // "HTTP/1.1 2x0" fails because the first non-digit is at 10. A line of exactly 12
        // characters passes: the search then gives npos, which is not below 12.
        if (statusLine.compare(0, 9, "HTTP/1.1 ") != 0 || statusLine.size() < 12 ||
            statusLine.find_first_not_of("0123456789", 9) < 12 || (statusLine.size() > 12 && statusLine[12] != ' '))
            return std::nullopt;
        reply.status = std::atoi(statusLine.substr(9, 3).c_str());
        // The reason starts at position 13. It stays empty when the line stops after the code or
        // after the space behind it.
        reply.reason = statusLine.size() > 13 ? statusLine.substr(13) : std::string();
        // lineEnd is the line end in front of the next field. The head was cut before its blank
        // line, so the last field has none behind it: the search gives npos, the rest of the head
        // is taken, and the loop ends.
        while (lineEnd != std::string::npos) {
            const size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const size_t colon = line.find(':');
            if (colon == std::string::npos)
                return std::nullopt;
            // Only spaces in front are removed. Trailing ones stay in the value, so a comparison
            // with an exact text would show them.
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            reply.headers.emplace_back(line.substr(0, colon), value);
        }
        // These replies end with their head. A HEAD reply or a 304 may still announce a length,
        // and waiting for that many bytes would run into the deadline.
        if (headOnly || reply.status < 200 || reply.status == 204 || reply.status == 304)
            return reply;
        if (!reply.hasHeader("Content-Length"))
            return std::nullopt; // this server always announces the length
        const size_t length = std::stoul(reply.header("Content-Length"));
        // Part of the body often arrives together with the head, so only what is still lacking is
        // received.
        while (m_buffer.size() < length)
            if (!fill())
                return std::nullopt;
        reply.body = m_buffer.substr(0, length);
        // Bytes after the body belong to the next pipelined reply and stay in the buffer for the
        // next read().
        m_buffer.erase(0, length);
        return reply;
    }

    // True when the server ended the connection with nothing more sent.
    bool closedByServer()
    {
        // Bytes received earlier but not consumed by read() count as something more sent.
        if (!m_buffer.empty())
            return false;
        char byte;
        for (;;) {
            // Waits until the server closes, sends a byte or the deadline passes. A byte received
            // here is not put back, so this is the last question to ask of a connection.
            const ssize_t n = ::recv(m_fd, &byte, 1, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0)
                return true;
            // A reset counts as closed: the kernel sends one when a socket is closed with unread
            // input. A passed deadline gives another errno and so false.
            if (n < 0)
                return errno == ECONNRESET;
            return false;
        }
    }

private:
    // Appends whatever one receive brings, at least one byte when it returns true. False covers
    // the end of the connection, an error and a passed deadline alike.
    bool fill()
    {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            m_buffer.append(chunk, static_cast<size_t>(n));
            return true;
        }
    }

    // -1 while there is no connection.
    int m_fd = -1;
    // Bytes received but not yet handed out. Between calls of read() it starts where the next
    // reply starts.
    std::string m_buffer;
};

// What the echo handler answers: the request's parts and its body.
std::string Echo(const std::string& method, const std::string& target, const std::string& path,
                 const std::string& version, const std::string& echoHeader, const std::string& body)
{
    // For example "GET /hello?x=1 /hello HTTP/1.1 [a b] " for a GET with "x-echo: a b". The
    // brackets make an empty header visible, and the space before the body stays even when the
    // body is empty.
    return method + " " + target + " " + path + " " + version + " [" + echoHeader + "] " + body;
}

// Builds its body with the same Echo() the tables use for their expectations. It keeps no state,
// so calls for several connections cannot disturb each other.
HttpResponse EchoHandler(const HttpRequest& request)
{
    // Thrown before any response exists, so the 500 the client sees has to be made by the server.
    if (request.path == "/throw")
        throw std::runtime_error("handler failed");
    HttpResponse response;
    // Marks answers that came from the handler, which tells them from those the server makes
    // itself.
    response.headers.emplace_back("X-Handled", "yes");
    response.body = Echo(request.method, request.target, request.path, request.version, request.header("x-echo"),
                         request.body);
    return response;
}

// A server on a free loopback port with the given handler.
struct RunningServer {
    // A gtest ASSERT cannot be used in a constructor, so a failed start is only recorded here.
    // Each test then checks `started` before it goes on.
    explicit RunningServer(HttpServer::Handler handler = EchoHandler)
    {
        std::string error;
        // Port 0 lets the system choose a free port, which the tests then read from server.port().
        started = server.start("127.0.0.1", 0, std::move(handler), &error);
        EXPECT_TRUE(started) << error;
    }
    // Destroying it stops the server. Whatever a handler captures by reference must therefore be
    // declared before the RunningServer, so that it is destroyed later.
    HttpServer server;
    bool started = false;
};

// A plain valid request used as a probe: if it gets exactly kAfterBody, the connection works and
// nothing is left over from before.
const std::string kAfter = "GET /after HTTP/1.1\r\nHost: t\r\n\r\n";
const std::string kAfterBody = Echo("GET", "/after", "/after", "HTTP/1.1", "", "");

// The rows fill this by position, so {400, std::nullopt, false, true, true} reads: status, body,
// headOnly, closes, hostDecides. Reordering the fields changes the meaning of the rows.
struct ExpectedReply {
    int status;
    // Without a body the X-Handled check is left out too, as for the 500 made when the handler
    // throws.
    std::optional<std::string> body; // compared when given
    bool headOnly = false;           // HEAD: no body, the GET body's length announced
    bool closes = false;             // "Connection: close" announced
    bool hostDecides = false;        // a refusal with exactly this status
};

// One send and the replies read after it. An empty reply list means the next step sends on at
// once, which is how a request is split into pieces.
struct Step {
    std::string send;
    std::vector<ExpectedReply> replies;
    bool shutdownAfter = false; // the client shuts its sending side after sending
};

// Each exchange gets a connection of its own; its steps share that connection.
struct Exchange {
    const char* name;
    std::vector<Step> steps;
    bool closedAfter; // the server ends the connection after the last reply
};

// HTTP/1.1 requests need a Host field; the rows that leave it out or misspell it expect a 400.
const std::string kHost = "Host: t\r\n";

// The request table, with the accepted forms first and mostly refusals after them. A refusal row
// has a status of 400 or more, no body and closes set; the test treats such a row more loosely
// unless hostDecides is set as well.
std::vector<Exchange> Exchanges()
{
    // 204800 characters in a single field, well over the 131072 bytes that its row names as the
    // limit.
    const std::string bigHeader = "X-Big: " + std::string(200 * 1024, 'a') + "\r\n";
    // Chunk sizes are hexadecimal: 5, 6 and B give 5 + 6 + 11 = 22 bytes, "hello world
    // 0123456789". The limit rows are one byte over 16 MiB: 16777217 in decimal, 1000001 in
    // hexadecimal. The binary row passes its length of 8 explicitly, because its first byte is
    // zero and would otherwise end the string at once.
    return {
        {"GET with query and a header in other letter case",
         {{"GET /hello?x=1 HTTP/1.1\r\n" + kHost + "x-ECHO:   a b  \r\n\r\n",
           {{200, Echo("GET", "/hello?x=1", "/hello", "HTTP/1.1", "a b", "")}}}},
         false},
        {"HEAD announces the length but sends no body",
         {{"HEAD /hello HTTP/1.1\r\n" + kHost + "\r\n",
           {{200, Echo("HEAD", "/hello", "/hello", "HTTP/1.1", "", ""), true}}}},
         false},
        {"POST with Content-Length",
         {{"POST /p HTTP/1.1\r\n" + kHost + "Content-Length: 11\r\n\r\nhello world",
           {{200, Echo("POST", "/p", "/p", "HTTP/1.1", "", "hello world")}}}},
         false},
        {"body sent in pieces",
         {{"POST /p HTTP/1.1\r\n" + kHost + "Content-Length: 11\r\n\r\nhel", {}},
          {"lo world", {{200, Echo("POST", "/p", "/p", "HTTP/1.1", "", "hello world")}}}},
         false},
        {"chunked body with an extension and a trailer",
         {{"POST /c HTTP/1.1\r\n" + kHost +
               "Transfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\nB\r\n 0123456789\r\n0\r\n"
               "X-Trailer: t\r\n\r\n",
           {{200, Echo("POST", "/c", "/c", "HTTP/1.1", "", "hello world 0123456789")}}}},
         false},
        {"chunked body arriving a chunk at a time",
         {{"POST /c HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", {}},
          {"lo\r\n", {}},
          {"0\r\n\r\n", {{200, Echo("POST", "/c", "/c", "HTTP/1.1", "", "hello")}}}},
         false},
        {"Expect: 100-continue gets 100 before the body is sent",
         {{"PUT /e HTTP/1.1\r\n" + kHost + "Expect: 100-continue\r\nContent-Length: 4\r\n\r\n", {{100, std::nullopt}}},
          {"body", {{200, Echo("PUT", "/e", "/e", "HTTP/1.1", "", "body")}}}},
         false},
        {"two pipelined requests answered in order",
         {{"GET /one HTTP/1.1\r\n" + kHost + "\r\nPOST /two HTTP/1.1\r\n" + kHost + "Content-Length: 3\r\n\r\nabc",
           {{200, Echo("GET", "/one", "/one", "HTTP/1.1", "", "")},
            {200, Echo("POST", "/two", "/two", "HTTP/1.1", "", "abc")}}}},
         false},
        {"keep-alive reuse, then Connection: close",
         {{"GET /1 HTTP/1.1\r\n" + kHost + "\r\n", {{200, Echo("GET", "/1", "/1", "HTTP/1.1", "", "")}}},
          {"GET /2 HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n",
           {{200, Echo("GET", "/2", "/2", "HTTP/1.1", "", ""), false, true}}}},
         true},
        {"requests after Connection: close are not answered",
         {{"GET /1 HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\nGET /2 HTTP/1.1\r\n" + kHost + "\r\n",
           {{200, Echo("GET", "/1", "/1", "HTTP/1.1", "", ""), false, true}}}},
         true},
        {"HTTP/1.0 closes after the answer",
         {{"GET /old HTTP/1.0\r\n\r\n", {{200, Echo("GET", "/old", "/old", "HTTP/1.0", "", ""), false, true}}}},
         true},
        {"HTTP/1.0 with keep-alive stays open",
         {{"GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
           {{200, Echo("GET", "/old", "/old", "HTTP/1.0", "", "")}}}},
         false},
        {"empty lines before a request line are ignored",
         {{"\r\n\r\nGET /x HTTP/1.1\r\n" + kHost + "\r\n", {{200, Echo("GET", "/x", "/x", "HTTP/1.1", "", "")}}}},
         false},
        {"the client shutting its side still gets its answer",
         {{"GET /last HTTP/1.1\r\n" + kHost + "\r\n", {{200, Echo("GET", "/last", "/last", "HTTP/1.1", "", "")}},
           true}},
         true},
        {"handler throwing gives 500 and the connection goes on",
         {{"GET /throw HTTP/1.1\r\n" + kHost + "\r\n", {{500, std::nullopt}}}},
         false},
        {"malformed request line", {{"GARBAGE\r\n\r\n", {{400, std::nullopt, false, true}}}}, true},
        {"request line with two spaces is read on word boundaries",
         {{"GET  / HTTP/1.1\r\n" + kHost + "\r\n", {{200, Echo("GET", "/", "/", "HTTP/1.1", "", "")}}}},
         false},
        {"binary garbage", {{std::string("\x00\x01\xff\xfe\r\n\r\n", 8), {{400, std::nullopt, false, true}}}}, true},
        {"header line without a colon",
         {{"GET / HTTP/1.1\r\n" + kHost + "NoColon\r\n\r\n", {{400, std::nullopt, false, true}}}},
         true},
        {"white space before a header colon",
         {{"GET / HTTP/1.1\r\nHost : t\r\n\r\n", {{400, std::nullopt, false, true}}}},
         true},
        {"HTTP/1.1 without Host", {{"GET / HTTP/1.1\r\n\r\n", {{400, std::nullopt, false, true}}}}, true},
        {"Content-Length that is no number",
         {{"POST / HTTP/1.1\r\n" + kHost + "Content-Length: 12x\r\n\r\n", {{400, std::nullopt, false, true}}}},
         true},
        {"negative Content-Length",
         {{"POST / HTTP/1.1\r\n" + kHost + "Content-Length: -1\r\n\r\n", {{400, std::nullopt, false, true}}}},
         true},
        {"two different Content-Length fields",
         {{"POST / HTTP/1.1\r\n" + kHost + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
           {{400, std::nullopt, false, true, true}}}},
         true},
        {"Content-Length and chunked together",
         {{"POST / HTTP/1.1\r\n" + kHost + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
           {{400, std::nullopt, false, true, true}}}},
         true},
        {"an unknown transfer coding",
         {{"POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: gzip\r\n\r\n", {{501, std::nullopt, false, true, true}}}},
         true},
        {"a chunk size that is no number",
         {{"POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", {{400, std::nullopt, false, true}}}},
         true},
        {"chunk data not followed by a line end",
         {{"POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n",
           {{400, std::nullopt, false, true}}}},
         true},
        {"HTTP/2.0 request line", {{"GET / HTTP/2.0\r\n" + kHost + "\r\n", {{505, std::nullopt, false, true}}}}, true},
        {"an expectation other than 100-continue",
         {{"POST / HTTP/1.1\r\n" + kHost + "Expect: teapot\r\nContent-Length: 1\r\n\r\n", {{417, std::nullopt, false, true, true}}}},
         true},
        {"head over the connection's memory (128 KiB)", {{"GET / HTTP/1.1\r\n" + kHost + bigHeader + "\r\n", {{431, std::nullopt, false, true}}}}, true},
        {"Content-Length over 16 MiB",
         {{"POST / HTTP/1.1\r\n" + kHost + "Content-Length: 16777217\r\n\r\n", {{413, std::nullopt, false, true, true}}}},
         true},
        {"Content-Length with more digits than any integer",
         {{"POST / HTTP/1.1\r\n" + kHost + "Content-Length: 99999999999999999999999999\r\n\r\n",
           {{413, std::nullopt, false, true}}}},
         true},
        {"a chunk over 16 MiB",
         {{"POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n1000001\r\n",
           {{413, std::nullopt, false, true}}}},
         true},
        {"a chunk size with more digits than any integer",
         {{"POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffffffff\r\n",
           {{413, std::nullopt, false, true}}}},
         true},
    };
}

TEST(HttpServerExchange, RequestsAndAnswersOverASocket)
{
    // One server takes the whole table, so a row that upset the server itself would show in the
    // rows after it.
    RunningServer running;
    ASSERT_TRUE(running.started);
    for (const Exchange& exchange : Exchanges()) {
        SCOPED_TRACE(exchange.name);
        Client client(running.server.port());
        ASSERT_TRUE(client.connected());
        // Set once a row was refused; the check of the connection's end is then left out.
        bool refusal = false;
        for (const Step& step : exchange.steps) {
            ASSERT_TRUE(client.send(step.send));
            if (step.shutdownAfter)
                client.shutdownWrite();
            // Replies are read in the order of the table, so pipelined answers that changed places
            // fail on their bodies.
            for (const ExpectedReply& expected : step.replies) {
                const std::optional<Reply> reply = client.read(expected.headOnly);
                // The row with the throwing handler expects 500 but does not close, so it takes
                // the strict path below.
                if (expected.status >= 400 && expected.closes && !expected.body) {
                    // A refusal: answered with a 4xx or 5xx (the status in the
                    // table where the host decides it, else the library's
                    // choice), or left without an answer until the
                    // connection is closed (at once or when idle).
                    refusal = true;
                    if (reply) {
                        EXPECT_GE(reply->status, 400);
                        EXPECT_LT(reply->status, 600);
                    }
                    // Content-Length 16777217 must give exactly 413, while the 26-digit length may
                    // give another 4xx or 5xx, or no reply at all.
                    if (expected.hostDecides) {
                        ASSERT_TRUE(reply.has_value());
                        EXPECT_EQ(reply->status, expected.status);
                    }
                    continue;
                }
                ASSERT_TRUE(reply.has_value());
                EXPECT_EQ(reply->status, expected.status);
                // 100 is an interim reply with no fields to check. The final answer follows in the
                // next step, after the body has been sent.
                if (expected.status == 100)
                    continue;
                EXPECT_FALSE(reply->reason.empty());
                EXPECT_FALSE(reply->header("Content-Type").empty());
                EXPECT_FALSE(reply->header("Date").empty());
                if (expected.body) {
                    if (expected.headOnly) {
                        // The length must be that of the text left out: "HEAD /hello /hello
                        // HTTP/1.1 [] " has 31 characters.
                        EXPECT_EQ(reply->header("Content-Length"), std::to_string(expected.body->size()));
                    } else {
                        EXPECT_EQ(reply->body, *expected.body);
                    }
                    EXPECT_EQ(reply->header("X-Handled"), "yes");
                }
                // Checked both ways: a close that is announced but not expected fails as well.
                EXPECT_EQ(reply->header("Connection") == "close", expected.closes);
            }
        }
        if (refusal)
            continue;
        // The row where the client shuts its sending side closes without having announced it:
        // closedAfter is true there and closes is false.
        if (exchange.closedAfter) {
            EXPECT_TRUE(client.closedByServer());
        } else {
            // The connection is still in step: nothing stray was sent.
            ASSERT_TRUE(client.send(kAfter));
            // Stray bytes, such as a body sent with a HEAD reply, would stand in front of this
            // status line and make read() fail.
            const std::optional<Reply> after = client.read();
            ASSERT_TRUE(after.has_value());
            EXPECT_EQ(after->status, 200);
            EXPECT_EQ(after->body, kAfterBody);
        }
    }
}

// Copies the request out of the handler and compares it field by field with the bytes sent.
TEST(HttpServerExchange, HandlerSeesTheRequestAsSent)
{
    // Declared before the server, like `seen`, because the handler refers to both until the server
    // has stopped.
    std::mutex lock;
    HttpRequest seen; // guarded by lock
    RunningServer running([&](const HttpRequest& request) {
        std::lock_guard<std::mutex> guard(lock);
        seen = request;
        // A response left at its defaults; the checks below show what those are on the wire: 200,
        // plain text and a length of 0.
        return HttpResponse();
    });
    ASSERT_TRUE(running.started);
    Client client(running.server.port());
    ASSERT_TRUE(client.connected());
    // The target is a full URL. `target` must keep it as sent, while `path` loses the scheme, the
    // host and the query.
    ASSERT_TRUE(client.send("OPTIONS http://example.test:81/a/b?c=d HTTP/1.1\r\nHost: example.test:81\r\n"
                            "X-Twice: first\r\nx-twice: second\r\nX-Empty:\r\n\r\n"));
    const std::optional<Reply> reply = client.read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply->header("Content-Length"), "0");

    // This guard is the last local declared, so it is released before the server stops.
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(seen.method, "OPTIONS");
    EXPECT_EQ(seen.target, "http://example.test:81/a/b?c=d");
    EXPECT_EQ(seen.path, "/a/b");
    EXPECT_EQ(seen.version, "HTTP/1.1");
    EXPECT_EQ(seen.peer, client.localAddress());
    // Both spellings of the repeated field are kept as separate entries, in order and in their own
    // letter case.
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Host", "example.test:81"}, {"X-Twice", "first"}, {"x-twice", "second"}, {"X-Empty", ""}};
    EXPECT_EQ(seen.headers, headers);
    // Lookup ignores letter case and gives the first of several fields.
    EXPECT_EQ(seen.header("x-TWICE"), "first");
    EXPECT_EQ(seen.header("X-Missing"), "");
}

// The path carries the wanted status, so one handler serves all cases over a single connection.
TEST(HttpServerExchange, ResponseFieldsAndStatusLines)
{
    struct Case {
        int status;
        const char* reason;
    };
    // 299 has no standard reason and gets a general one. 42 is no valid status, so the server
    // answers 500 in its place.
    const std::vector<Case> cases = {{200, "OK"},          {201, "Created"},   {204, "No Content"},
                                     {301, "Moved Permanently"}, {404, "Not Found"}, {503, "Service Unavailable"},
                                     {299, "Non-Standard Status"}, {42, "Internal Server Error"}};
    RunningServer running([](const HttpRequest& request) {
        HttpResponse response;
        // Skips the leading slash: "/204" gives 204.
        response.status = std::atoi(request.path.c_str() + 1);
        response.contentType = "application/x-test";
        response.headers.emplace_back("X-One", "1");
        // Written out as it stands, this value would start a new header line. The CR and the LF
        // must each become a space, which gives the two spaces expected below.
        response.headers.emplace_back("X-Broken", "a\r\nInjected: yes");
        response.headers.emplace_back("Content-Length", "999"); // the server's own framing wins
        // Set for 204 as well, where it must not be sent: the four bytes would stand in front of
        // the next reply.
        response.body = "body";
        return response;
    });
    ASSERT_TRUE(running.started);
    Client client(running.server.port());
    ASSERT_TRUE(client.connected());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ASSERT_TRUE(client.send("GET /" + std::to_string(c.status) + " HTTP/1.1\r\n" + kHost + "\r\n"));
        const std::optional<Reply> reply = client.read();
        ASSERT_TRUE(reply.has_value());
        // Only the case 42 is below 200.
        const int expectedStatus = c.status < 200 ? 500 : c.status;
        EXPECT_EQ(reply->status, expectedStatus);
        EXPECT_EQ(reply->reason, c.reason);
        EXPECT_FALSE(reply->hasHeader("Injected"));
        // The 500 replaces the handler's response, so its fields are not looked for.
        if (expectedStatus == 500)
            continue;
        EXPECT_EQ(reply->header("X-One"), "1");
        EXPECT_EQ(reply->header("X-Broken"), "a  Injected: yes");
        if (c.status == 204) {
            EXPECT_FALSE(reply->hasHeader("Content-Length"));
            EXPECT_FALSE(reply->hasHeader("Content-Type"));
        } else {
            EXPECT_EQ(reply->header("Content-Type"), "application/x-test");
            // This also covers the framing: with a length of 999, read() would have waited for
            // bytes that do not come.
            EXPECT_EQ(reply->body, "body");
        }
    }
}

// Bodies larger than any socket buffer: the server must keep partial
// writes and pipelined answers in order.
TEST(HttpServerExchange, LargeBodiesBothWays)
{
    // Steps through the alphabet by 7, which reaches all 26 letters, and shifts by one more every
    // 4096 bytes. Blocks that are lost, doubled or swapped therefore rarely match: position 0
    // holds 'a', position 4096 holds 'v'.
    const std::string big = [] {
        std::string text(8 * 1024 * 1024, '\0');
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
        return text;
    }();
    RunningServer running([&](const HttpRequest& request) {
        HttpResponse response;
        if (request.path == "/big")
            response.body = big;
        else if (request.path == "/size")
            response.body = std::to_string(request.body.size()) + " " +
                            (request.body == std::string(request.body.size(), 'x') ? "all x" : "damaged");
        else
            response.body = "small";
        return response;
    });
    ASSERT_TRUE(running.started);
    Client client(running.server.port());
    ASSERT_TRUE(client.connected());

    // Two large answers and a small one, asked for at once.
    ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\n" + kHost + "\r\nGET /big HTTP/1.1\r\n" + kHost +
                            "\r\nGET /small HTTP/1.1\r\n" + kHost + "\r\n"));
    for (const std::string& expected : {big, big, std::string("small")}) {
        const std::optional<Reply> reply = client.read();
        ASSERT_TRUE(reply.has_value());
        // The size is compared on its own because the next check only says true or false; it does
        // not print 8 MiB of text when it fails.
        EXPECT_EQ(reply->body.size(), expected.size());
        EXPECT_TRUE(reply->body == expected);
    }

    // The largest body allowed, once with a length and once chunked.
    const size_t limit = 16 * 1024 * 1024;
    // Exactly 16777216 bytes of body, which must still be accepted.
    ASSERT_TRUE(client.send("POST /size HTTP/1.1\r\n" + kHost + "Content-Length: " + std::to_string(limit) +
                            "\r\n\r\n" + std::string(limit, 'x')));
    std::optional<Reply> reply = client.read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, std::to_string(limit) + " all x");

    std::string chunked = "POST /size HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n";
    // 100000 in hexadecimal is 1048576, so sixteen chunks of 1 MiB add up to exactly the limit.
    for (int i = 0; i < 16; ++i)
        chunked += "100000\r\n" + std::string(1024 * 1024, 'x') + "\r\n";
    chunked += "0\r\n\r\n";
    ASSERT_TRUE(client.send(chunked));
    reply = client.read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, std::to_string(limit) + " all x");

    // One byte more is refused: announced, with 413; chunked, by closing
    // the connection once the body grows beyond the limit.
    Client announced(running.server.port());
    // Only the head is sent: the announced length alone must bring the refusal. A second
    // connection is used because this one gets closed.
    ASSERT_TRUE(announced.send("POST /size HTTP/1.1\r\n" + kHost + "Content-Length: " + std::to_string(limit + 1) +
                               "\r\n\r\n"));
    reply = announced.read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 413);
    EXPECT_TRUE(announced.closedByServer());
    // The chunks have 8388608 and 8388609 bytes, together 16777217, one over the limit. The result
    // of send() is not checked, since the server may close while bytes are still being sent.
    client.send("POST /size HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n" + "800000\r\n" +
                std::string(8 * 1024 * 1024, 'x') + "\r\n800001\r\n" + std::string(8 * 1024 * 1024 + 1, 'x'));
    // read() also gives nothing when the deadline passes; the next check tells a closed connection
    // from a silent one.
    EXPECT_FALSE(client.read().has_value());
    EXPECT_TRUE(client.closedByServer());
}

// Numeric addresses and "localhost" are accepted; other names and an empty address are refused
// with an exact message.
TEST(HttpServerStart, AddressForms)
{
    struct Case {
        const char* address;
        bool listens;
        const char* error; // exact, when it does not
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", true, ""},
        {"localhost", true, ""},
        {"256.1.1.1", false, "cannot listen on 256.1.1.1:0: not an IPv4 or IPv6 address"},
        {"", false, "cannot listen on :0: not an IPv4 or IPv6 address"},
        {"example.test", false, "cannot listen on example.test:0: not an IPv4 or IPv6 address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        HttpServer server;
        std::string error;
        const bool started = server.start(c.address, 0, EchoHandler, &error);
        EXPECT_EQ(started, c.listens) << error;
        if (!c.listens) {
            EXPECT_EQ(error, c.error);
            // Port 0 means the server is not listening.
            EXPECT_EQ(server.port(), 0);
            continue;
        }
        ASSERT_NE(server.port(), 0); // port 0 got a free port
        Client client(server.port());
        ASSERT_TRUE(client.send(kAfter));
        const std::optional<Reply> reply = client.read();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->body, kAfterBody);
    }
}

// Goes through a failed start, a good one and a refused second one on the same server object.
TEST(HttpServerStart, PortInUseIsNamedAndStartCanBeTriedAgain)
{
    RunningServer first;
    ASSERT_TRUE(first.started);
    const uint16_t taken = first.server.port();

    HttpServer second;
    std::string error;
    EXPECT_FALSE(second.start("127.0.0.1", taken, EchoHandler, &error));
    EXPECT_EQ(error, "127.0.0.1:" + std::to_string(taken) + " is already in use");
    EXPECT_EQ(second.port(), 0);

    // Nothing of the failed start stayed behind: it starts elsewhere, and
    // the first server still answers on its port.
    ASSERT_TRUE(second.start("127.0.0.1", 0, EchoHandler, &error)) << error;
    EXPECT_NE(second.port(), taken);
    // Both servers are asked in turn, so the failed start must not have disturbed the one that
    // held the port.
    for (const uint16_t port : {taken, second.port()}) {
        Client client(port);
        ASSERT_TRUE(client.send(kAfter));
        const std::optional<Reply> reply = client.read();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->body, kAfterBody);
    }
    // A running server does not start twice.
    EXPECT_FALSE(second.start("127.0.0.1", 0, EchoHandler, &error));
    // Only part of the message is compared, as the rest is not fixed here.
    EXPECT_NE(error.find("already running"), std::string::npos) << error;
}

// Three clients in different states are connected when stop() is called: one that sent nothing,
// one in the middle of a body and one already answered.
TEST(HttpServerStop, IdleAndHalfSentClientsDoNotHoldStop)
{
    // Held by pointer so that the server can be destroyed further down while a client is still
    // connected.
    auto running = std::make_unique<RunningServer>();
    ASSERT_TRUE(running->started);
    // Kept aside because port() gives 0 after stop().
    const uint16_t port = running->server.port();
    Client idle(port);
    Client halfway(port);
    Client answered(port);
    ASSERT_TRUE(idle.connected());
    // Four of the hundred announced bytes, so the server is left waiting for the rest.
    ASSERT_TRUE(halfway.send("POST / HTTP/1.1\r\n" + kHost + "Content-Length: 100\r\n\r\nsome"));
    ASSERT_TRUE(answered.send(kAfter));
    ASSERT_TRUE(answered.read().has_value()); // the server has taken the connections

    running->server.stop();
    EXPECT_EQ(running->server.port(), 0);
    EXPECT_TRUE(idle.closedByServer());
    // closedByServer() is true only if nothing was sent, so the half-finished request must not get
    // an answer either.
    EXPECT_TRUE(halfway.closedByServer());
    EXPECT_TRUE(answered.closedByServer());
    Client late(port);
    EXPECT_FALSE(late.connected()); // nothing listens any more

    running->server.stop(); // again: nothing happens
    std::string error;
    ASSERT_TRUE(running->server.start("127.0.0.1", 0, EchoHandler, &error)) << error; // and it starts anew
    // The new start chose its own port, so it is asked for again instead of using the old one.
    Client client(running->server.port());
    ASSERT_TRUE(client.send(kAfter));
    ASSERT_TRUE(client.read().has_value());
    running.reset(); // the destructor stops it with a client connected
    EXPECT_TRUE(client.closedByServer());
}

// Holds a handler in the middle of its work, calls stop() from another thread and checks that the
// handler had finished by the time stop() returned.
TEST(HttpServerStop, RequestBeingHandledFinishesBeforeStopReturns)
{
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;  // guarded by lock
    bool released = false; // guarded by lock
    bool finished = false; // guarded by lock
    // Only ever sets the flag, so the second call, from the Releaser at the end, changes nothing.
    auto release = [&] {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    };
    RunningServer running([&](const HttpRequest&) {
        std::unique_lock<std::mutex> guard(lock);
        // Tells the test that the request is being handled; without it stop() might run before the
        // handler had started.
        entered = true;
        changed.notify_all();
        // Waiting gives up the lock, so release() can take it. The condition also covers a release
        // that came first and a wake-up without cause.
        changed.wait(guard, [&] { return released; });
        finished = true;
        HttpResponse response;
        response.body = "finished";
        return response;
    });
    ASSERT_TRUE(running.started);
    // Whatever fails below, the handler is let go before the server stops.
    struct Releaser {
        std::function<void()> release;
        // Locals are destroyed in reverse order, so this runs before the server's destructor.
        // Otherwise a failed ASSERT would leave the handler waiting for a release that does not
        // come.
        ~Releaser() { release(); }
    } releaser{release};
    Client client(running.server.port());
    ASSERT_TRUE(client.send(kAfter));
    ASSERT_TRUE(testsupport::waitUntil([&] {
        std::lock_guard<std::mutex> guard(lock);
        return entered;
    }));
    std::atomic<bool> stopped{false};
    // stop() waits for the handler, so on this thread the release() below would not be reached.
    std::thread stopper([&] {
        running.server.stop();
        stopped = true;
    });
    // May run before or after stop() has begun; the check of `finished` holds in both orders.
    release();
    stopper.join();
    EXPECT_TRUE(stopped);
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_TRUE(finished); // stop() returned only after the handler did
    }
    // The answer may or may not have gone out before the connection was
    // closed; the connection is closed either way.
    const std::optional<Reply> reply = client.read();
    if (reply) {
        EXPECT_EQ(reply->body, "finished");
    }
    EXPECT_TRUE(client.closedByServer());
}

// Twenty threads with twenty requests each, 400 in all, with every answer compared with its own
// request.
TEST(HttpServerLoad, ManyConcurrentClientsAreAllAnswered)
{
    // Atomic, so that the count is right even if the server runs handlers on several threads.
    std::atomic<int> handled{0};
    RunningServer running([&](const HttpRequest& request) {
        ++handled;
        HttpResponse response;
        response.body = request.path + "|" + request.body;
        return response;
    });
    ASSERT_TRUE(running.started);
    const uint16_t port = running.server.port();
    constexpr int kThreads = 20;
    constexpr int kRequests = 20;
    std::atomic<int> answered{0};
    // Sized before the threads start and not resized, so each can write its own element without a
    // lock. The threads record text and the main thread checks it after joining them.
    std::vector<std::string> failures(kThreads); // each thread writes only its own
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            std::unique_ptr<Client> client;
            for (int i = 0; i < kRequests; ++i) {
                // Happens at 0, 5, 10 and 15, so each thread opens four connections and sends five
                // requests on each.
                if (i % 5 == 0) // a new connection now and then
                    client = std::make_unique<Client>(port);
                // Path and body differ for each request, so an answer meant for another client is
                // noticed. Thread 3, request 7 expects "/t3/7|payload 3007".
                const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
                const std::string body = "payload " + std::to_string(t * 1000 + i);
                if (!client->send("POST " + path + " HTTP/1.1\r\n" + kHost + "Content-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body)) {
                    failures[t] = "send failed at " + path;
                    return;
                }
                const std::optional<Reply> reply = client->read();
                if (!reply || reply->status != 200 || reply->body != path + "|" + body) {
                    failures[t] = "wrong answer at " + path;
                    return;
                }
                ++answered;
            }
        });
    }
    // After the joins no thread writes any more, so the texts and counts can be read.
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& failure : failures)
        EXPECT_EQ(failure, "");
    EXPECT_EQ(answered.load(), kThreads * kRequests);
    // Equal numbers show that no request was lost or handed to the handler twice.
    EXPECT_EQ(handled.load(), kThreads * kRequests);
}

// Beyond 256 connections a new one waits (in the listening socket's
// backlog: the library stops accepting) until a place becomes free.
TEST(HttpServerLoad, ConnectionsBeyond256WaitForAFreePlace)
{
    RunningServer running;
    ASSERT_TRUE(running.started);
    const uint16_t port = running.server.port();
    std::vector<std::unique_ptr<Client>> clients;
    // Reading each reply before opening the next connection makes sure that the server has taken
    // it and that it is not just waiting in the backlog.
    for (unsigned i = 0; i < HttpServer::kMaxConnections; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(clients.back()->send(kAfter));
        const std::optional<Reply> reply = clients.back()->read();
        ASSERT_TRUE(reply.has_value()) << "connection " << i;
    }
    Client extra(port);
    ASSERT_TRUE(extra.connected()); // the kernel accepts; the server takes it once a place is free
    // Succeeds while the server is full, because the kernel buffers the bytes until the connection
    // is taken.
    ASSERT_TRUE(extra.send(kAfter));

    // Closes the first connection to free one place. The vector keeps an empty pointer there, so
    // back() is still the last open client.
    clients.front().reset();
    const std::optional<Reply> reply = extra.read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, kAfterBody);
    // The open ones are still served.
    ASSERT_TRUE(clients.back()->send(kAfter));
    EXPECT_TRUE(clients.back()->read().has_value());
}

} // namespace

// Hostile clients of the status port: one that sends half a request line
// and waits, one with a 1 MB request line, many with garbage. Each gets a
// 4xx or is closed, and a well-behaved client is answered meanwhile.
TEST(HttpServerHostile, SlowHugeAndGarbageClientsDoNotHoldOthers)
{
    RunningServer running;
    ASSERT_TRUE(running.started);
    const uint16_t port = running.server.port();

    Client slow(port);
    // Continued at the end of the test with "tus", which makes the path /status.
    ASSERT_TRUE(slow.send("GET /sta"));

    Client huge(port);
    ASSERT_TRUE(huge.connected());
    // The server stops reading beyond its head limit, answers and drains.
    std::thread hugeSender([&] { huge.send("GET /" + std::string(1 << 20, 'a')); });
    // Read here while the other thread sends, since a megabyte may not fit in the socket buffers
    // and one thread could block in send(). The two can share the client because send() does not
    // touch the receive buffer.
    const std::optional<Reply> hugeReply = huge.read();
    hugeSender.join();
    ASSERT_TRUE(hugeReply.has_value());
    EXPECT_TRUE(hugeReply->status == 414 || hugeReply->status == 431) << hugeReply->status;
    EXPECT_EQ(hugeReply->header("Connection"), "close");

    // A fixed start value gives the same bytes in every run, so a failing round can be repeated.
    uint32_t seed = 12345;
    auto next = [&seed] {
        // Unsigned arithmetic wraps at 32 bits, as this kind of generator needs. Bits 16 to 23 are
        // used because the lowest bits repeat after short periods.
        seed = seed * 1103515245u + 12345u;
        return static_cast<char>((seed >> 16) & 0xFF);
    };
    // From 200 up to 200 + 31 * 50 = 1750 bytes. The generator runs on between rounds, so each one
    // gets other bytes.
    for (int i = 0; i < 32; ++i) {
        SCOPED_TRACE(i);
        Client garbage(port);
        std::string bytes;
        for (int j = 0; j < 200 + i * 50; ++j)
            bytes += next();
        // The blank line at the end completes the head, so the server need not wait for more
        // input.
        ASSERT_TRUE(garbage.send(bytes + "\r\n\r\n"));
        const std::optional<Reply> reply = garbage.read();
        // Closing without an answer is accepted too; only a reply that was sent must be an error
        // and be followed by the close.
        if (reply) {
            EXPECT_GE(reply->status, 400);
            EXPECT_LT(reply->status, 600);
            EXPECT_TRUE(garbage.closedByServer());
        }
    }

    // Meanwhile the slow client still holds its connection, and others are answered.
    Client polite(port);
    // Sent while the slow client's request is still incomplete, so an answer shows that the server
    // does not wait for one connection before serving another.
    ASSERT_TRUE(polite.send(kAfter));
    const std::optional<Reply> answered = polite.read();
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->status, 200);
    EXPECT_EQ(answered->body, kAfterBody);

    // The slow one finishes and is answered too.
    ASSERT_TRUE(slow.send("tus HTTP/1.1\r\nHost: t\r\n\r\n"));
    const std::optional<Reply> late = slow.read();
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->status, 200);
    // The echoed path shows that both halves of the request line were joined, although many other
    // connections came between them.
    EXPECT_EQ(late->body, Echo("GET", "/status", "/status", "HTTP/1.1", "", ""));
}
