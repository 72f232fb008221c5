/*
 * Decides for each request whether it gets a LowDelayHttpReply on the manager's own connection
 * pool or goes to Qt. takesRequest holds that decision, and both createRequest and send ask it
 * before they build a reply. The replies use the pool while they live, so the destructor has to
 * take them down before it.
 */
#include "delivery/LowDelayNetworkAccessManager.h"

#include "delivery/LowDelayHttpReply.h"

#include <QIODevice>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QUrl>

LowDelayNetworkAccessManager::LowDelayNetworkAccessManager(QObject* parent)
    : QNetworkAccessManager(parent), m_pool(new LowDelayConnectionPool(this))
{
}

LowDelayNetworkAccessManager::~LowDelayNetworkAccessManager()
{
    // Our replies go before the pool they borrow their sockets from (Qt's
    // destructor deletes the remaining replies afterwards).
    const QList<LowDelayHttpReply*> replies = findChildren<LowDelayHttpReply*>(QString(), Qt::FindDirectChildrenOnly);
    // The list is a copy, so deleting while walking it is fine. A deleted QObject leaves its
    // parent's child list, so Qt's destructor does not meet these replies again.
    qDeleteAll(replies);
    delete m_pool;
    // With a null pool, createRequest and send go to Qt's implementation.
    m_pool = nullptr;
}

bool LowDelayNetworkAccessManager::takesRequest(Operation operation, const QNetworkRequest& request,
                                                const QIODevice* outgoingData) const
{
    if (operation != PostOperation && operation != PutOperation && operation != HeadOperation)
        return false;
    const QUrl url = request.url();
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    // The body is read in full at once; a device that can be read only
    // once and may still be filling stays with Qt.
    if (outgoingData && (outgoingData->isSequential() || !outgoingData->isReadable()))
        return false;
    // Any proxy decides for Qt: the manager's factory, its proxy, or the
    // application's.
    QList<QNetworkProxy> proxies;
    const QNetworkProxyQuery query(url);
    // The first source that is set decides: the factory, then the manager's own proxy.
    // DefaultProxy means that none was set, so the application's proxy is asked.
    if (QNetworkProxyFactory* factory = proxyFactory())
        proxies = factory->queryProxy(query);
    else if (proxy().type() != QNetworkProxy::DefaultProxy)
        proxies.append(proxy());
    else
        proxies = QNetworkProxyFactory::proxyForQuery(query);
    // One real proxy among the candidates is enough to refuse; an empty list counts as no proxy.
    for (const QNetworkProxy& candidate : proxies)
        if (candidate.type() != QNetworkProxy::NoProxy)
            return false;
    return true;
}

QNetworkReply* LowDelayNetworkAccessManager::send(Operation operation, const QNetworkRequest& request,
                                                  const QByteArray& body)
{
    const bool put = operation == PutOperation;
    // No device is passed because the body is already in memory. What falls back goes through
    // post() unless it is a PUT, so callers pass only these two operations.
    if (!m_pool || (!put && operation != PostOperation) || !takesRequest(operation, request, nullptr) ||
        request.attribute(QNetworkRequest::AutoDeleteReplyOnFinishAttribute, false).toBool())
        return put ? QNetworkAccessManager::put(request, body) : QNetworkAccessManager::post(request, body);
    // The extra last argument, which createRequest does not pass, is the manager the reply reports
    // to itself.
    return new LowDelayHttpReply(operation, request, put ? QByteArrayLiteral("PUT") : QByteArrayLiteral("POST"), body,
                                 m_pool, this, this);
}

QNetworkReply* LowDelayNetworkAccessManager::createRequest(Operation operation, const QNetworkRequest& request,
                                                           QIODevice* outgoingData)
{
    if (!m_pool || !takesRequest(operation, request, outgoingData))
        return QNetworkAccessManager::createRequest(operation, request, outgoingData);
    // takesRequest has refused sequential devices, so the whole body is there now. Without a
    // device the body is empty.
    const QByteArray body = outgoingData ? outgoingData->readAll() : QByteArray();
    const QByteArray method = operation == PostOperation  ? QByteArrayLiteral("POST")
                              : operation == PutOperation ? QByteArrayLiteral("PUT")
                                                          : QByteArrayLiteral("HEAD");
    return new LowDelayHttpReply(operation, request, method, body, m_pool, this);
}
