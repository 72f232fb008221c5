// RequestShapeCache: what every request of one action has in common (its
// texts, the HTTP header fields, the ready network request), built once and
// shared by the requests the action makes afterwards, so that a firing
// copies implicitly shared values (a reference count each) instead of
// converting texts, encoding credentials and building a network request.
//
// Owned by its action; read and filled by the request constructors of the
// action's kind (IRequest, IRestRequest) on the thread that makes a request
// (a host thread under apiLock today), under the cache's own mutex. Each
// entry keeps what it was built from and is built again when the action or
// its connection says something else now; an entry whose network request
// carries client certificate files read from disk is never reused (the
// files are read for every request, as they may change).
#pragma once

#include "platform/Mutex.h"
#include "runtime/HGCmnString.h"

#include <QList>
#include <QNetworkRequest>
#include <QPair>
#include <QString>

#include <cstdint>

class IRequestConnection;

class RequestShapeCache {
public:
    RequestShapeCache() = default;
    RequestShapeCache(const RequestShapeCache&) = delete;
    RequestShapeCache& operator=(const RequestShapeCache&) = delete;

    // The texts of IRequest, with what they were made from.
    struct Texts {
        bool built = false;
        const IRequestConnection* connection = nullptr; // not owned; only compared
        HGCmnString actionName;
        HGCmnString urlText;
        HGCmnString taskId;
        uint32_t kind = 0;
        QString sharedActionName;
        QString sharedUrl;
        QString sharedTaskId;
    };
    // The HTTP part of IRestRequest, with what it was made from.
    struct Rest {
        bool built = false;
        const IRequestConnection* connection = nullptr; // not owned; only compared
        QString url;
        HGCmnString contentTypeText;
        int authenticationType = 0;
        HGCmnString user;
        HGCmnString password;
        QString contentType;
        QString authorization;
        QList<QPair<QString, QString>> headers; // name, value; also what the fields were made from
        QNetworkRequest networkRequest;
    };

    Mutex mutex;
    Texts texts OCT_GUARDED_BY(mutex);
    Rest rest OCT_GUARDED_BY(mutex);
};
