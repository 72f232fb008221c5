// LowDelayNetworkAccessManager: the network access manager of the delivery
// workers. POST, PUT and HEAD requests to http:// and https:// URLs that go
// without a proxy get a LowDelayHttpReply (head and body in one write on a
// socket without Nagle's delay, connections pooled per server and TLS
// identity); every other request (a proxy on the manager, its proxy
// factory or the application, another operation or scheme, an invalid URL,
// an upload device that can only be read once) goes to Qt's own
// implementation unchanged. QNetworkAccessManager connects the replies
// createRequest returns, so finished(QNetworkReply*) and sslErrors(...) come
// from either kind alike.
//
// Ownership: the replies are children of the manager (as Qt's); the
// connection pool is a child too, deleted after every reply of ours.
// Threads: the manager's thread only (it may be moved with moveToThread
// while it holds no running reply of ours).
#pragma once

#include <QNetworkAccessManager>

class LowDelayConnectionPool;

class LowDelayNetworkAccessManager : public QNetworkAccessManager {
    Q_OBJECT
public:
    explicit LowDelayNetworkAccessManager(QObject* parent = nullptr);
    ~LowDelayNetworkAccessManager() override;

    // Whether createRequest gives this request a reply of our own.
    bool takesRequest(Operation operation, const QNetworkRequest& request, const QIODevice* outgoingData) const;
    // POST or PUT (`operation`) of `body`, as post() and put() send it, for
    // callers that send many: a request we take gets its reply without
    // what QNetworkAccessManager adds to every reply (a buffer object for
    // the body and four connections); the reply tells this manager itself,
    // so that finished(), encrypted() and sslErrors() of the manager come
    // as they come for post() and put(), each before the reply's own
    // signal. Such a reply's manager() is null. Every other request (and
    // one that asks to be deleted when it finishes) goes through post() or
    // put().
    QNetworkReply* send(Operation operation, const QNetworkRequest& request, const QByteArray& body);
    // The connections of our replies (for tests and traces).
    const LowDelayConnectionPool* connectionPool() const { return m_pool; }

protected:
    QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request,
                                 QIODevice* outgoingData) override;

private:
    LowDelayConnectionPool* m_pool; // child; owned
};
