#include "tests/support/RecordingServer.h"

#include "host/HttpServer.h"

#include "tests/support/LoopbackServerThread.h"
#include "tests/support/TestSupport.h"

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>

namespace testsupport {

namespace {

// Limits that keep a faulty client from making the server grow without end.
constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 64 * 1024 * 1024;
// EndlessBody: the size of one write, and the backlog (bytes the socket
// has not sent yet) below which the next one is written.
constexpr qint64 kEndlessChunkBytes = 16 * 1024;
constexpr qint64 kEndlessBacklogBytes = 64 * 1024;

bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// True when the comma-separated list `value` has the token `token` (letter
// case not counting), as in "Connection: keep-alive, Upgrade".
bool hasToken(const std::string& value, const std::string& token)
{
    size_t start = 0;
    for (;;) {
        const size_t comma = value.find(',', start);
        const size_t length = comma == std::string::npos ? std::string::npos : comma - start;
        const std::string item = trimmed(value.substr(start, length));
        if (equalsIgnoringCase(item, token))
            return true;
        if (comma == std::string::npos)
            return false;
        start = comma + 1;
    }
}

// The standard phrase, else one for the status class (a test may script
// any status).
const char* reasonPhrase(int status)
{
    if (const char* phrase = octhost::HttpReasonPhrase(status); *phrase)
        return phrase;
    if (status >= 200 && status < 300)
        return "Success";
    if (status >= 300 && status < 400)
        return "Redirection";
    if (status >= 400 && status < 500)
        return "Client Error";
    if (status >= 500 && status < 600)
        return "Server Error";
    return "Unknown Status";
}

// One request as the parser completed it.
struct ParsedRequest {
    std::string method;
    std::string target;
    std::string version; // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool keepAlive = true; // the connection stays open after the answer

    const std::string* find(const std::string& name) const
    {
        for (const auto& field : headers)
            if (equalsIgnoringCase(field.first, name))
                return &field.second;
        return nullptr;
    }
};

// Takes HTTP/1.x requests out of the bytes of one connection as they
// arrive: the request line, the header fields, then a body by
// Content-Length or chunked transfer coding. Used by one Connection on the
// server thread only.
class RequestParser {
public:
    enum class Result { NeedMore, Complete, Malformed };

    void feed(const QByteArray& data) { m_buffer.append(data.constData(), static_cast<size_t>(data.size())); }

    // Takes the next complete request into `out`. Malformed: `problem`
    // says why and `status` what to answer; the parser is of no further
    // use then.
    Result next(ParsedRequest* out, int* status, std::string* problem)
    {
        for (;;) {
            std::string line;
            switch (m_state) {
            case State::Head: {
                const Result head = parseHead(status, problem);
                if (head != Result::Complete)
                    return head;
                break;
            }
            case State::FixedBody:
            case State::ChunkData: {
                const size_t taken = std::min(m_left, m_buffer.size() - m_offset);
                m_current.body.append(m_buffer, m_offset, taken);
                m_offset += taken;
                m_left -= taken;
                if (m_left > 0)
                    return compactAndWait();
                if (m_state == State::FixedBody)
                    return finish(out);
                m_state = State::ChunkDataEnd;
                break;
            }
            case State::ChunkSize: {
                const Line got = takeLine(&line);
                if (got != Line::Taken)
                    return waitOrTooLong(got, status, problem);
                const std::string digits = trimmed(line.substr(0, line.find(';')));
                if (digits.empty() || digits.size() > 15
                    || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                    return fail(400, "invalid chunk size line \"" + line + "\"", status, problem);
                const size_t size = static_cast<size_t>(std::strtoull(digits.c_str(), nullptr, 16));
                if (size > kMaxBodyBytes || m_current.body.size() + size > kMaxBodyBytes)
                    return fail(413, "chunked body larger than " + std::to_string(kMaxBodyBytes) + " bytes", status,
                                problem);
                m_left = size;
                m_state = size == 0 ? State::Trailers : State::ChunkData;
                break;
            }
            case State::ChunkDataEnd: {
                const Line got = takeLine(&line);
                if (got != Line::Taken)
                    return waitOrTooLong(got, status, problem);
                if (!line.empty())
                    return fail(400, "chunk data not followed by a line end", status, problem);
                m_state = State::ChunkSize;
                break;
            }
            case State::Trailers: {
                const Line got = takeLine(&line);
                if (got != Line::Taken)
                    return waitOrTooLong(got, status, problem);
                if (line.empty())
                    return finish(out);
                break; // trailer fields are read and dropped
            }
            case State::Failed:
                return Result::Malformed;
            }
        }
    }

    // True once for each request whose head asked for "100 Continue" while
    // its body has not fully arrived yet.
    bool takeContinueRequest()
    {
        const bool asked = m_continueAsked;
        m_continueAsked = false;
        return asked;
    }

private:
    enum class State { Head, FixedBody, ChunkSize, ChunkData, ChunkDataEnd, Trailers, Failed };
    enum class Line { Taken, NeedMore, TooLong };

    // Takes one line (without its CR LF, or a bare LF) from the buffer.
    Line takeLine(std::string* line)
    {
        const size_t newline = m_buffer.find('\n', m_offset);
        if (newline == std::string::npos)
            return m_buffer.size() - m_offset > kMaxHeadBytes ? Line::TooLong : Line::NeedMore;
        size_t end = newline;
        if (end > m_offset && m_buffer[end - 1] == '\r')
            --end;
        line->assign(m_buffer, m_offset, end - m_offset);
        m_offset = newline + 1;
        return Line::Taken;
    }

    Result waitOrTooLong(Line got, int* status, std::string* problem)
    {
        if (got == Line::NeedMore)
            return compactAndWait();
        return fail(431, "a line longer than " + std::to_string(kMaxHeadBytes) + " bytes", status, problem);
    }

    Result parseHead(int* status, std::string* problem)
    {
        // Empty lines before a request line are allowed and skipped.
        for (;;) {
            if (m_buffer.compare(m_offset, 2, "\r\n") == 0)
                m_offset += 2;
            else if (m_buffer.compare(m_offset, 1, "\n") == 0)
                m_offset += 1;
            else
                break;
        }
        // Only a whole head is parsed: find the empty line that ends it.
        size_t scan = m_offset;
        for (;;) {
            const size_t newline = m_buffer.find('\n', scan);
            if (newline == std::string::npos) {
                if (m_buffer.size() - m_offset > kMaxHeadBytes)
                    break;
                return compactAndWait();
            }
            const bool empty = newline == scan || (newline == scan + 1 && m_buffer[scan] == '\r');
            scan = newline + 1;
            if (scan - m_offset > kMaxHeadBytes)
                break;
            if (empty)
                return parseWholeHead(status, problem);
        }
        return fail(431, "request head larger than " + std::to_string(kMaxHeadBytes) + " bytes", status, problem);
    }

    // The head is in the buffer, from m_offset up to and with its empty line.
    Result parseWholeHead(int* status, std::string* problem)
    {
        m_current = ParsedRequest();
        std::string line;
        takeLine(&line);
        const size_t firstSpace = line.find(' ');
        const size_t secondSpace = firstSpace == std::string::npos ? std::string::npos : line.find(' ', firstSpace + 1);
        if (firstSpace == 0 || secondSpace == std::string::npos || secondSpace == firstSpace + 1
            || line.find(' ', secondSpace + 1) != std::string::npos)
            return fail(400, "malformed request line \"" + line + "\"", status, problem);
        m_current.method = line.substr(0, firstSpace);
        m_current.target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        m_current.version = line.substr(secondSpace + 1);
        if (m_current.version != "HTTP/1.1" && m_current.version != "HTTP/1.0")
            return fail(505, "unsupported version \"" + m_current.version + "\"", status, problem);

        for (;;) {
            takeLine(&line);
            if (line.empty())
                break;
            if (line[0] == ' ' || line[0] == '\t')
                return fail(400, "folded header field line \"" + line + "\"", status, problem);
            const size_t colon = line.find(':');
            if (colon == std::string::npos || colon == 0 || line.find_first_of(" \t") < colon)
                return fail(400, "malformed header field line \"" + line + "\"", status, problem);
            m_current.headers.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
        }

        const std::string* connection = m_current.find("Connection");
        if (m_current.version == "HTTP/1.0")
            m_current.keepAlive = connection && hasToken(*connection, "keep-alive");
        else
            m_current.keepAlive = !(connection && hasToken(*connection, "close"));

        if (const std::string* transferEncoding = m_current.find("Transfer-Encoding")) {
            if (!equalsIgnoringCase(*transferEncoding, "chunked"))
                return fail(501, "unsupported Transfer-Encoding \"" + *transferEncoding + "\"", status, problem);
            m_state = State::ChunkSize;
        } else {
            m_left = 0;
            bool seen = false;
            for (const auto& field : m_current.headers) {
                if (!equalsIgnoringCase(field.first, "Content-Length"))
                    continue;
                const std::string& text = field.second;
                if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
                    return fail(400, "invalid Content-Length \"" + text + "\"", status, problem);
                const size_t value = static_cast<size_t>(std::strtoull(text.c_str(), nullptr, 10));
                if (seen && value != m_left)
                    return fail(400, "conflicting Content-Length fields", status, problem);
                seen = true;
                m_left = value;
            }
            if (m_left > kMaxBodyBytes)
                return fail(413, "body of " + std::to_string(m_left) + " bytes larger than the limit", status, problem);
            m_state = State::FixedBody;
        }
        const std::string* expect = m_current.find("Expect");
        m_continueAsked = expect && equalsIgnoringCase(*expect, "100-continue");
        return Result::Complete;
    }

    Result finish(ParsedRequest* out)
    {
        *out = std::move(m_current);
        m_current = ParsedRequest();
        m_state = State::Head;
        m_continueAsked = false;
        return Result::Complete;
    }

    // Drops what was consumed, so that the buffer holds only what is left.
    Result compactAndWait()
    {
        m_buffer.erase(0, m_offset);
        m_offset = 0;
        return Result::NeedMore;
    }

    Result fail(int answerStatus, const std::string& why, int* status, std::string* problem)
    {
        m_state = State::Failed;
        *status = answerStatus;
        *problem = why;
        return Result::Malformed;
    }

    std::string m_buffer;    // received bytes; those from m_offset on are not consumed yet
    size_t m_offset = 0;
    State m_state = State::Head;
    size_t m_left = 0;       // body or chunk bytes still to come
    bool m_continueAsked = false;
    ParsedRequest m_current; // the request being read
};

} // namespace

// --- RecordedRequest

std::string RecordedRequest::header(const std::string& name) const
{
    for (const auto& field : headers)
        if (equalsIgnoringCase(field.first, name))
            return field.second;
    return std::string();
}

bool RecordedRequest::hasHeader(const std::string& name) const
{
    for (const auto& field : headers)
        if (equalsIgnoringCase(field.first, name))
            return true;
    return false;
}

// --- The server

namespace {

// What the test thread and the server thread share. Owned by
// RecordingServer::Impl, which outlives every server thread it starts.
struct SharedState {
    mutable std::mutex mutex;
    std::vector<RecordedRequest> requests; // guarded by mutex
    std::string received;                  // guarded by mutex; every byte read
    std::deque<Answer> script;             // guarded by mutex; taken from the front
    Answer defaultAnswer;                  // guarded by mutex
    std::atomic<size_t> connections{0};    // accepted so far; also numbers them
    std::atomic<size_t> failedHandshakes{0};

    // Records `request` and takes the answer for it, in one step, so that
    // answers follow the order in which requests were completed.
    void receive(const QByteArray& data)
    {
        std::lock_guard<std::mutex> lock(mutex);
        received.append(data.constData(), static_cast<size_t>(data.size()));
    }

    Answer record(RecordedRequest request)
    {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(std::move(request));
        if (script.empty())
            return defaultAnswer;
        Answer answer = std::move(script.front());
        script.pop_front();
        return answer;
    }
};

// An answer waiting its turn on a connection.
struct PendingAnswer {
    Answer answer;
    bool keepAlive = true;
    bool head = false; // a HEAD request: no body bytes
};

// One accepted connection and its socket. Lives on the server thread,
// child of the Listener; deletes itself (deleteLater) when the socket
// closes.
class Connection : public QObject {
public:
    Connection(SharedState* shared, size_t id, QObject* parent) : QObject(parent), m_shared(shared), m_id(id) {}

    // Takes over `socket` (made a child of this); for TLS, `ssl` is the
    // same socket, whose server handshake is started.
    void attach(QTcpSocket* socket, QSslSocket* ssl)
    {
        m_socket = socket;
        m_ssl = ssl;
        socket->setParent(this);
        QObject::connect(socket, &QTcpSocket::readyRead, this, &Connection::onReadyRead);
        QObject::connect(socket, &QTcpSocket::disconnected, this, &Connection::onClosed);
        QObject::connect(socket, &QAbstractSocket::errorOccurred, this, &Connection::onError);
        QObject::connect(socket, &QTcpSocket::bytesWritten, this, &Connection::pumpEndlessBody);
        if (ssl) {
            QObject::connect(ssl, &QSslSocket::encrypted, this, &Connection::onEncrypted);
            QObject::connect(ssl, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), this,
                             &Connection::onHandshakeFailed);
            QObject::connect(ssl, &QSslSocket::encryptedBytesWritten, this, &Connection::pumpEndlessBody);
            ssl->startServerEncryption();
        }
    }

private:
    void onEncrypted()
    {
        m_encrypted = true;
        const QStringList names = m_ssl->peerCertificate().subjectInfo(QSslCertificate::CommonName);
        if (!names.isEmpty())
            m_clientName = names.first().toStdString();
    }

    void onHandshakeFailed()
    {
        if (m_ssl && !m_encrypted && !m_handshakeFailed) {
            m_handshakeFailed = true;
            m_shared->failedHandshakes.fetch_add(1, std::memory_order_acq_rel);
        }
    }

    void onError(QAbstractSocket::SocketError)
    {
        onHandshakeFailed();
        if (m_socket->state() == QAbstractSocket::UnconnectedState)
            onClosed();
    }

    void onClosed()
    {
        onHandshakeFailed();
        m_closing = true;
        m_endless = false;
        deleteLater();
    }

    void onReadyRead()
    {
        const QByteArray data = m_socket->readAll();
        m_shared->receive(data);
        if (m_closing)
            return;
        m_parser.feed(data);
        for (;;) {
            ParsedRequest parsed;
            int status = 0;
            std::string problem;
            const RequestParser::Result result = m_parser.next(&parsed, &status, &problem);
            if (result == RequestParser::Result::NeedMore)
                break;
            if (result == RequestParser::Result::Malformed) {
                rejectMalformed(status, problem);
                return;
            }
            RecordedRequest request;
            request.method = parsed.method;
            request.target = parsed.target;
            request.headers = std::move(parsed.headers);
            request.body = std::move(parsed.body);
            request.tls = m_ssl != nullptr;
            request.clientCertificateName = m_clientName;
            request.connection = m_id;
            request.arrival = std::chrono::steady_clock::now();
            PendingAnswer pending;
            pending.keepAlive = parsed.keepAlive;
            pending.head = parsed.method == "HEAD";
            pending.answer = m_shared->record(std::move(request));
            m_pending.push_back(std::move(pending));
        }
        // A client waiting for leave to send its body gets it, unless earlier
        // answers are still due (they must go out first; the client sends
        // its body after a while anyway).
        if (m_parser.takeContinueRequest() && m_pending.empty() && !m_busy)
            m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        advance();
    }

    // A request that cannot be read is answered with an error status and
    // the connection closed: nothing after it can be trusted to be in step.
    void rejectMalformed(int status, const std::string& problem)
    {
        const std::string body = "malformed request: " + problem + "\n";
        std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
        reply += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size())
                 + "\r\nConnection: close\r\n\r\n" + body;
        // Answers due before the malformed request still go out first.
        m_rejection = reply;
        m_rejected = true;
        advance();
    }

    // Starts the next answer when none is under way.
    void advance()
    {
        while (!m_busy && !m_closing && !m_pending.empty()) {
            PendingAnswer next = std::move(m_pending.front());
            m_pending.pop_front();
            if (next.answer.delay.count() > 0) {
                m_busy = true;
                QTimer::singleShot(next.answer.delay, this, [this, next] {
                    m_busy = false;
                    perform(next);
                    advance();
                });
                return;
            }
            perform(next);
        }
        if (!m_busy && !m_closing && m_pending.empty() && m_rejected) {
            m_socket->write(m_rejection.data(), static_cast<qint64>(m_rejection.size()));
            closeGracefully();
        }
    }

    void perform(const PendingAnswer& pending)
    {
        if (m_closing)
            return;
        const Answer& answer = pending.answer;
        switch (answer.mode) {
        case Answer::Mode::Reply: {
            const std::string reply = replyText(pending);
            m_socket->write(reply.data(), static_cast<qint64>(reply.size()));
            if (!pending.keepAlive)
                closeGracefully();
            break;
        }
        case Answer::Mode::Hold:
            // Never answered; what comes after it on this connection waits
            // behind it, as on any HTTP/1.1 connection.
            m_busy = true;
            break;
        case Answer::Mode::Garbage:
            m_socket->write("\x01\x02 not http at all\r\n\r\n");
            closeGracefully();
            break;
        case Answer::Mode::CloseMidReply:
            m_socket->write("HTTP/1.1 200 OK\r\nContent-Len");
            closeGracefully();
            break;
        case Answer::Mode::CloseMidBody:
            m_socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nhalf");
            closeGracefully();
            break;
        case Answer::Mode::EndlessBody:
            m_socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n");
            m_busy = true;
            m_endless = true;
            pumpEndlessBody();
            break;
        case Answer::Mode::Close:
            closeGracefully();
            break;
        }
    }

    std::string replyText(const PendingAnswer& pending) const
    {
        const Answer& answer = pending.answer;
        const bool informational = answer.status >= 100 && answer.status < 200;
        const bool noBody = informational || answer.status == 204 || answer.status == 304;
        bool ownType = false;
        bool ownLength = false;
        for (const auto& field : answer.headers) {
            ownType = ownType || equalsIgnoringCase(field.first, "Content-Type");
            ownLength = ownLength || equalsIgnoringCase(field.first, "Content-Length")
                        || equalsIgnoringCase(field.first, "Transfer-Encoding");
        }
        std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonPhrase(answer.status) + "\r\n";
        if (!noBody && !ownType)
            text += "Content-Type: text/plain\r\n";
        if (!ownLength && answer.status != 204 && !informational)
            text += "Content-Length: " + std::to_string(noBody ? 0 : answer.body.size()) + "\r\n";
        if (!pending.keepAlive)
            text += "Connection: close\r\n";
        for (const auto& field : answer.headers)
            text += field.first + ": " + field.second + "\r\n";
        text += "\r\n";
        if (!noBody && !pending.head)
            text += answer.body;
        return text;
    }

    // Keeps a little of the endless body queued: more is written only when
    // the peer has taken what was there, so a peer that stops reading does
    // not make the server's buffers grow.
    void pumpEndlessBody()
    {
        if (!m_endless || m_closing)
            return;
        static const QByteArray chunk(static_cast<int>(kEndlessChunkBytes), 'x');
        while (m_socket->state() == QAbstractSocket::ConnectedState && backlog() < kEndlessBacklogBytes) {
            if (m_socket->write(chunk) != chunk.size())
                return;
        }
    }

    qint64 backlog() const { return m_socket->bytesToWrite() + (m_ssl ? m_ssl->encryptedBytesToWrite() : 0); }

    // Closes after what was written has gone out.
    void closeGracefully()
    {
        m_closing = true;
        m_endless = false;
        m_socket->disconnectFromHost();
    }

    SharedState* const m_shared; // owned by RecordingServer::Impl
    const size_t m_id;
    QTcpSocket* m_socket = nullptr; // child of this
    QSslSocket* m_ssl = nullptr;    // the same socket when TLS, else null
    RequestParser m_parser;
    std::deque<PendingAnswer> m_pending; // recorded, not yet answered
    bool m_busy = false;     // an answer is delayed, held or endless
    bool m_closing = false;  // no further answers; the socket is closing
    bool m_endless = false;  // EndlessBody is writing
    bool m_encrypted = false;
    bool m_handshakeFailed = false;
    bool m_rejected = false; // a malformed request ends the connection
    std::string m_rejection; // the answer to it
    std::string m_clientName;
};

// The listening socket. Lives on the server thread (LoopbackServerThread
// makes and deletes it), with every Connection as its child.
class Listener : public QTcpServer {
public:
    // `tlsConfiguration` null: plain HTTP.
    Listener(SharedState* shared, const std::optional<QSslConfiguration>& tlsConfiguration)
        : m_shared(shared), m_tlsConfiguration(tlsConfiguration)
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        const size_t id = m_shared->connections.fetch_add(1, std::memory_order_acq_rel) + 1;
        auto* connection = new Connection(m_shared, id, this);
        QTcpSocket* socket = adoptAcceptedSocket(descriptor, m_tlsConfiguration ? &*m_tlsConfiguration : nullptr,
                                                 connection, "RecordingServer");
        if (!socket) {
            delete connection;
            return;
        }
        connection->attach(socket, m_tlsConfiguration ? static_cast<QSslSocket*>(socket) : nullptr);
    }

private:
    SharedState* const m_shared; // owned by RecordingServer::Impl
    const std::optional<QSslConfiguration> m_tlsConfiguration;
};

} // namespace

class RecordingServer::Impl {
public:
    explicit Impl(bool useTls, TlsSettings settings) : tls(useTls), tlsSettings(std::move(settings)) {}

    const bool tls;
    const TlsSettings tlsSettings;
    SharedState shared;
    LoopbackServerThread thread{"RecordingServer"};
};

RecordingServer::RecordingServer() : m_impl(std::make_unique<Impl>(false, TlsSettings()))
{
}

RecordingServer::RecordingServer(const TlsSettings& tls) : m_impl(std::make_unique<Impl>(true, tls))
{
}

RecordingServer::~RecordingServer()
{
    stop();
}

bool RecordingServer::start(uint16_t port)
{
    Impl& d = *m_impl;
    std::optional<ServerTlsFiles> tls;
    if (d.tls)
        tls = ServerTlsFiles{d.tlsSettings.certificateFile, d.tlsSettings.keyFile, d.tlsSettings.clientAuthorityFile};
    SharedState* shared = &d.shared;
    return d.thread.start(
        [shared](const std::optional<QSslConfiguration>& tlsConfiguration) {
            return std::make_unique<Listener>(shared, tlsConfiguration);
        },
        tls, port);
}

void RecordingServer::stop()
{
    m_impl->thread.stop();
}

bool RecordingServer::isListening() const
{
    return m_impl->thread.listening();
}

const std::string& RecordingServer::error() const
{
    return m_impl->thread.error();
}

uint16_t RecordingServer::port() const
{
    return m_impl->thread.port();
}

std::string RecordingServer::url() const
{
    return std::string(m_impl->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::string RecordingServer::localhostUrl() const
{
    return std::string(m_impl->tls ? "https" : "http") + "://localhost:" + std::to_string(port());
}

void RecordingServer::setDefaultAnswer(const Answer& answer)
{
    std::lock_guard<std::mutex> lock(m_impl->shared.mutex);
    m_impl->shared.defaultAnswer = answer;
}

void RecordingServer::queueAnswers(const std::vector<Answer>& answers)
{
    std::lock_guard<std::mutex> lock(m_impl->shared.mutex);
    m_impl->shared.script.insert(m_impl->shared.script.end(), answers.begin(), answers.end());
}

std::vector<RecordedRequest> RecordingServer::requests() const
{
    std::lock_guard<std::mutex> lock(m_impl->shared.mutex);
    return m_impl->shared.requests;
}

size_t RecordingServer::requestCount() const
{
    std::lock_guard<std::mutex> lock(m_impl->shared.mutex);
    return m_impl->shared.requests.size();
}

std::string RecordingServer::receivedBytes() const
{
    std::lock_guard<std::mutex> lock(m_impl->shared.mutex);
    return m_impl->shared.received;
}

void RecordingServer::clearRequests()
{
    std::lock_guard<std::mutex> lock(m_impl->shared.mutex);
    m_impl->shared.requests.clear();
    m_impl->shared.received.clear();
}

bool RecordingServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const
{
    return waitUntil([this, count] { return requestCount() >= count; }, timeout);
}

size_t RecordingServer::connectionCount() const
{
    return m_impl->shared.connections.load(std::memory_order_acquire);
}

size_t RecordingServer::failedHandshakeCount() const
{
    return m_impl->shared.failedHandshakes.load(std::memory_order_acquire);
}

} // namespace testsupport
