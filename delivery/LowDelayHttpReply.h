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
// waiting line.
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
    // Starts waiting replies of the key while slots are free.
    void dispatch(const QByteArray& key);

    QHash<QByteArray, Slot> m_slots;
};

class LowDelayHttpReply : public QNetworkReply {
    Q_OBJECT
public:
    // `body` is the whole request body; the reply registers with `pool`
    // (acquire) and starts at once or when a connection frees up.
    LowDelayHttpReply(QNetworkAccessManager::Operation operation, const QNetworkRequest& request,
                      const QByteArray& method, const QByteArray& body, LowDelayConnectionPool* pool,
                      QObject* parent);
    ~LowDelayHttpReply() override;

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

    enum class State { Waiting, Sending, Headers, Body, Finished };
    enum class BodyKind { None, Length, Chunked, UntilClose };
    enum class ChunkState { Size, Data, DataEnd, Trailer };

    // Called by the pool: the socket to send on (connecting or connected),
    // and whether it was idle before (a failure before any answer byte on
    // it is retried once on a fresh one).
    void startOnSocket(QAbstractSocket* socket, bool reused);

    void onReadyRead();
    void onSocketError();
    void onDisconnected();
    void onEncrypted();
    void onSslErrors(const QList<QSslError>& errors);

    // Parses what arrived; false when the reply ended (finished or failed).
    bool parse();
    bool parseStatusLine(const QByteArray& line);
    bool parseHeaderLine(const QByteArray& line);
    // The head is complete: attributes, body kind, metaDataChanged.
    bool headComplete();
    // Moves body bytes from m_in; false when the reply ended.
    bool takeBody();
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
    QPointer<QAbstractSocket> m_socket; // borrowed from the pool while sending
    bool m_reused = false;
    bool m_retried = false;
    bool m_answerStarted = false;       // a byte of the answer arrived on m_socket
    bool m_ignoreAllSslErrors = false;
    QList<QSslError> m_ignoredSslErrors;
    QSslConfiguration m_sslConfiguration; // the request's, then the socket's
    State m_state = State::Waiting;

    // Answer parsing.
    QByteArray m_in;                    // received, not yet parsed
    int m_headBytes = 0;                // bytes of the current head so far
    int m_status = 0;
    QByteArray m_reason;
    int m_minorVersion = 1;
    QList<QPair<QByteArray, QByteArray>> m_fields; // current head, merged per name
    BodyKind m_bodyKind = BodyKind::None;
    qint64 m_remaining = 0;             // of the length or the current chunk
    ChunkState m_chunkState = ChunkState::Size;
    bool m_keepAlive = true;
    qint64 m_received = 0;              // body bytes so far
    qint64 m_total = -1;                // the announced length

    // The body for the reader.
    QByteArray m_body;
    qint64 m_bodyOffset = 0;            // read position in m_body
};
