// LowDelayHttpReply: one HTTP/1.1 POST or PUT over a pooled connection,
// written as head and body in one write on a socket with
// QAbstractSocket::LowDelayOption, so that the body never waits for the
// server's delayed acknowledgement. To its user it behaves as the replies of
// Qt's own HTTP implementation: the same signals in the same order
// (metaDataChanged, readyRead, errorOccurred, finished), the same error
// codes and texts, the status and reason attributes, the raw header fields,
// the body readable through QIODevice (also after finish, also of an error
// status), sslErrors emitted synchronously so that a directly connected slot
// can ignore them.
//
// LowDelayConnectionPool: the connections of one network access manager,
// per key (scheme, host, port and TLS identity: the local certificate's
// digest, the peer verification mode, the protocol and the trusted
// authorities), so that requests with different
// client certificates never share a socket. At most kMaxBusyPerKey
// connections of one key carry a request at a time; further requests wait
// in the order they came. An idle connection that the server closes (or
// that receives bytes nobody asked for) is dropped.
//
// Ownership: the pool is a child of the network access manager; it owns
// every socket (busy or idle; a reply only borrows one). Replies are
// children of the manager (as Qt's are) and hold the pool by QPointer; a
// reply deleted while it runs hands its socket back (closed) or leaves the
// waiting line. The pool listens to each of its sockets once, for the
// socket's whole life, and passes the socket's events to the reply that
// borrows it (or drops it when it is idle): a request makes and breaks no
// connection to its socket.
//
// LowDelayHttpParser: the answer to one request, taken apart as its bytes
// arrive, in pieces of any size; the reply feeds it from its socket (and the
// fuzz target feeds it directly).
//
// Bounds, whatever a server sends: a reply takes at most kReadChunkBytes
// (16 KiB) from its socket per event, and the socket's own read buffer holds
// at most as much; the parser holds besides at most one unfinished line
// (kMaxHeadBytes, 64 KiB) and the piece that came. The body goes to the
// reader's buffer, which holds what the reader has not read yet: for a
// reader that reads or skips on every readyRead (the HTTP workers keep the
// first 64 KiB and skip the rest) one reply holds at most about 150 KiB
// (socket buffer, piece, unfinished line, the piece's body and QIODevice's
// own 16 KiB buffer) besides what the reader keeps, however long the body.
// Parsing is linear in the bytes received, and a reply yields to the event
// loop after each piece, so that timers and other connections of the
// thread keep running.
//
// Threads: everything belongs to the manager's thread (the pool, the
// sockets, the replies); nothing here starts a thread or is called from
// another one, except abort() posted by name through the event queue.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>

#include <deque>

class QAbstractSocket;
class LowDelayHttpReply;

// The answer side of one HTTP/1.1 exchange: status line, header fields
// (interim 1xx answers skipped), then the body by its framing (none, a
// length, chunks, or until the connection closes). Work is linear in the
// bytes fed: each byte is looked at once when lines are sought, and used
// bytes are dropped once per parse(), not per line. Limits: all heads of one
// answer together (interim heads, the final head and a chunked body's
// trailer, line ends included) and each line of chunk framing are at most
// kMaxHeadBytes; beyond them the answer is broken. A plain value; belongs
// to its owner's thread.
class LowDelayHttpParser {
public:
    static constexpr int kMaxHeadBytes = 64 * 1024;

    enum class Step {
        NeedMore, // everything fed is used; more bytes must come
        Head,     // the final head is complete (status(), fields(), ...): parse() again for the body
        Done,     // the answer is complete; bytes fed beyond it stay (pendingBytes)
        Failed    // the answer is broken; parse() fails from now on
    };

    // `bodyless`: the answer to a HEAD request, which carries no body.
    explicit LowDelayHttpParser(bool bodyless = false) : m_bodyless(bodyless) {}

    // Adds bytes that arrived.
    void feed(const char* data, int size);
    // Parses what was fed, appending body bytes to `body`; stops when the
    // fed bytes are used or at Head, Done or Failed.
    Step parse(QByteArray* body);

    // The final head (valid from Head on).
    int status() const { return m_status; }
    const QByteArray& reason() const { return m_reason; }
    int minorVersion() const { return m_minorVersion; }
    // In arrival order; repeated names joined as Qt joins them.
    const QList<QPair<QByteArray, QByteArray>>& fields() const { return m_fields; }
    // Whether the connection may carry another request after this answer.
    bool keepAlive() const { return m_keepAlive; }
    // The announced body length, -1 without one.
    qint64 contentLength() const { return m_total; }
    // Whether the body runs until the connection closes (it is complete
    // when the connection closes in the body).
    bool endsAtClose() const { return m_phase == Phase::Body && m_bodyKind == BodyKind::UntilClose; }
    // Bytes of all heads (and the trailer) so far.
    int headBytes() const { return m_headBytes; }
    // Bytes fed and not used yet.
    int pendingBytes() const { return m_in.size() - m_pos; }

private:
    enum class Phase { StatusLine, Fields, Body, Done, Failed };
    enum class BodyKind { None, Length, Chunked, UntilClose };
    enum class ChunkState { Size, Data, DataEnd, Trailer };

    Step run(QByteArray* body);
    // The next whole line (without its line end) at the read position;
    // false while its end has not arrived.
    bool nextLine(QByteArray* line);
    // Bytes of the line being read that arrived so far.
    int partialLineBytes() const { return m_in.size() - m_pos; }
    bool parseStatusLine(const QByteArray& line);
    bool parseHeaderLine(const QByteArray& line);
    // The final head is complete: framing and keep-alive.
    bool headComplete();
    Step takeBody(QByteArray* body);
    Step fail();

    bool m_bodyless = false;
    QByteArray m_in;                    // fed; m_in[0, m_pos) is used
    int m_pos = 0;
    int m_scanned = 0;                  // m_in[m_pos, m_scanned) holds no line end
    Phase m_phase = Phase::StatusLine;
    int m_headBytes = 0;
    int m_status = 0;
    QByteArray m_reason;
    int m_minorVersion = 1;
    QList<QPair<QByteArray, QByteArray>> m_fields; // current head, merged per name
    QHash<QByteArray, int> m_fieldIndex;           // lower-case name -> index in m_fields
    BodyKind m_bodyKind = BodyKind::None;
    ChunkState m_chunkState = ChunkState::Size;
    qint64 m_remaining = 0;             // of the length or the current chunk
    qint64 m_total = -1;
    bool m_keepAlive = true;
};

class LowDelayConnectionPool : public QObject {
    Q_OBJECT
public:
    // Busy connections per key at most (what Qt's implementation allows).
    static constexpr int kMaxBusyPerKey = 6;

    explicit LowDelayConnectionPool(QObject* parent = nullptr);
    ~LowDelayConnectionPool() override;

    // The key of a request: scheme, host, port and, for https, the TLS
    // identity. Requests of equal keys may share connections.
    static QByteArray keyOf(const QNetworkRequest& request);

    // Gives the reply a connection now (reply->startOnSocket) when fewer
    // than kMaxBusyPerKey of its key are busy, else queues it.
    void acquire(LowDelayHttpReply* reply);
    // Gives the reply of a busy slot a fresh connection in place of
    // `stale`, which is closed (the stale-connection retry). The busy
    // count stays.
    void replaceWithFresh(LowDelayHttpReply* reply, QAbstractSocket* stale);
    // The reply is done with its slot: `socket` (may be null) becomes idle
    // when `reusable`, else it is closed; the next waiting reply of the key
    // starts.
    void release(LowDelayHttpReply* reply, QAbstractSocket* socket, bool reusable);
    // The reply leaves the waiting line (aborted or deleted before it got
    // a connection).
    void forget(LowDelayHttpReply* reply);
    // From now on the events of `socket` (a socket of this pool) go to
    // `reply`, until it is lent to another reply or to none (nullptr).
    void lend(QAbstractSocket* socket, LowDelayHttpReply* reply);
    // LowDelayHttpReply::kReadChunkBytes for a reply to read a piece into
    // and hand to its parser before it emits anything; shared by the
    // replies of this pool (one thread), made once.
    char* readBuffer();

    // Totals over every key, for tests and traces.
    int busyCount() const;
    int waitingCount() const;
    int idleCount() const;

private:
    struct Slot {
        int busy = 0;
        std::deque<QPointer<LowDelayHttpReply>> waiting; // in arrival order
        QList<QAbstractSocket*> idle;                    // most recently used last
    };

    // Takes a busy slot of `slot` for the reply and starts it on an idle
    // connection or a new one.
    void grant(Slot& slot, LowDelayHttpReply* reply);
    // A new socket for the key's request, connecting (owned by this pool).
    QAbstractSocket* newSocket(const LowDelayHttpReply* reply);
    // Closes and deletes (later) a socket of this pool.
    void discard(QAbstractSocket* socket);
    void dropIdle(QAbstractSocket* socket);
    // The socket's events: to the reply that borrows it; an idle socket
    // that ends, fails or talks unasked is dropped when `dropsIdle`
    // (signals of a socket between two replies go nowhere).
    void passOn(QAbstractSocket* socket, void (LowDelayHttpReply::*event)(), bool dropsIdle);
    void onSslErrors(QAbstractSocket* socket, const QList<QSslError>& errors);
    // Starts waiting replies of the key while slots are free.
    void dispatch(const QByteArray& key);

    QHash<QByteArray, Slot> m_slots;
    // Every socket of this pool (until discarded) and the reply borrowing
    // it: null while it is idle or between two replies.
    QHash<QAbstractSocket*, LowDelayHttpReply*> m_borrowers;
    QByteArray m_readBuffer; // see readBuffer()
};

class LowDelayHttpReply : public QNetworkReply {
    Q_OBJECT
public:
    // `body` is the whole request body; the reply registers with `pool`
    // (acquire) and starts at once or when a connection frees up. With
    // `announceTo`, the reply emits that manager's finished(), encrypted()
    // and sslErrors() itself, each before its own (the manager did not
    // connect to it: LowDelayNetworkAccessManager::send).
    LowDelayHttpReply(QNetworkAccessManager::Operation operation, const QNetworkRequest& request,
                      const QByteArray& method, const QByteArray& body, LowDelayConnectionPool* pool,
                      QObject* parent, QNetworkAccessManager* announceTo = nullptr);
    ~LowDelayHttpReply() override;

    // The most a reply takes from its socket per event, and the size of
    // the socket's own read buffer.
    static constexpr qint64 kReadChunkBytes = 16 * 1024;

    // The request's pool key (see LowDelayConnectionPool::keyOf).
    const QByteArray& poolKey() const { return m_poolKey; }
    // Whether any byte of an answer arrived on the connection the reply
    // last used; a reply that failed before that got no answer at all.
    bool answerStarted() const { return m_answerStarted; }

    // --- QNetworkReply / QIODevice
    void abort() override;
    void close() override;
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    void ignoreSslErrors() override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    void ignoreSslErrorsImplementation(const QList<QSslError>& errors) override;
    void setSslConfigurationImplementation(const QSslConfiguration& configuration) override;
    void sslConfigurationImplementation(QSslConfiguration& configuration) const override;

private:
    friend class LowDelayConnectionPool;

    // Sending: written (or to be), the answer's head not complete yet.
    enum class State { Waiting, Sending, Body, Finished };

    // Called by the pool: the socket to send on (connecting or connected),
    // and whether it was idle before (a failure before any answer byte on
    // it is retried once on a fresh one). On a ready connection (connected
    // and, for TLS, encrypted) the request is handed to the system within
    // this call; the reply emits nothing in it either way (a failure found
    // here is reported from the event loop).
    void startOnSocket(QAbstractSocket* socket, bool reused);
    // A ready plain connection with nothing queued in Qt's write buffer:
    // the request goes to the system with one send on its descriptor, what
    // the system does not take now is queued in the socket's buffer. False
    // when that cannot be done (something queued, no descriptor) or the
    // send failed: the caller writes through Qt, which reports the failure.
    bool sendDirect(QAbstractSocket* socket);

    void onReadyRead();
    // Takes at most kReadChunkBytes from the socket and parses them; when
    // the socket holds more and `yield`, the next piece comes by a queued
    // call, after the events waiting in the loop.
    void readPiece(bool yield);
    // Reads and parses what the socket still holds (it closed or failed).
    void drainSocket();
    void onSocketError();
    void onDisconnected();
    void onEncrypted();
    void onSslErrors(const QList<QSslError>& errors);

    // Parses what arrived; false when the reply ended (finished or failed).
    bool parse();
    // The head is complete: header fields, attributes, metaDataChanged.
    bool headComplete();
    // The body arrived at `count` bytes more: readyRead and progress.
    bool announce(qint64 count);
    // A connection error before a complete reply: retried on a fresh
    // connection or reported.
    void failConnection(QNetworkReply::NetworkError code, const QString& text);
    // Ends the reply: hands the socket back, sets the status error, emits.
    void finishOk();
    void finishWithError(QNetworkReply::NetworkError code, const QString& text);
    void releaseSocket(bool reusable);
    void emitFinished();

    QByteArray m_poolKey;
    QByteArray m_requestBytes;          // head and body, as written
    QPointer<LowDelayConnectionPool> m_pool;
    QPointer<QNetworkAccessManager> m_announceTo; // see the constructor
    QPointer<QAbstractSocket> m_socket; // borrowed from the pool while sending
    bool m_reused = false;
    bool m_retried = false;
    bool m_answerStarted = false;       // answer bytes received: a byte of the answer arrived on m_socket
    bool m_readQueued = false;          // a readPiece is posted
    bool m_ignoreAllSslErrors = false;
    QList<QSslError> m_ignoredSslErrors;
    QSslConfiguration m_sslConfiguration; // the request's, then the socket's
    State m_state = State::Waiting;

    // The answer on m_socket (a fresh one for each connection).
    LowDelayHttpParser m_parser;
    qint64 m_received = 0;              // body bytes so far

    // The body for the reader.
    QByteArray m_body;
    qint64 m_bodyOffset = 0;            // read position in m_body
};
