// IRestRequest: the HTTP part of a request: the ready-built network request
// with its header fields, and the operation (PUT or POST).
#pragma once

#include "delivery/IRequest.h"

#include <QList>
#include <QNetworkRequest>
#include <QPair>
#include <QString>

#include <memory>

class IRequestAction;

class IRestRequest : public IRequest {
public:
    ~IRestRequest() override = 0;

    // The IRequest part, then: 0 (int32) in place of the authorization,
    // which is never stored; contentType; the header count (int32) and each
    // name and value; operation (int32).
    void writeToStream(QDataStream& out) const override;
    // Reads the stored part, then builds the network request again from
    // the action found (authorization rebuilt from its connection). False
    // when the stream is cut short or the action is gone (traced).
    bool readFromStream(QDataStream& in) override;

    // Owned by the request; its address identifies the request's sending
    // attempts. Null for a request read without its action.
    QNetworkRequest* networkRequest() const { return m_networkRequest.get(); }
    const QString& authorization() const { return m_authorization; }
    const QString& contentType() const { return m_contentType; }
    const QList<QPair<QString, QString>>& headers() const { return m_headers; }
    // QNetworkAccessManager::Operation: 3 PUT, 4 POST.
    int operation() const { return m_operation; }

protected:
    IRestRequest(int requestKind, int connectionType);
    IRestRequest(int requestKind, IRequestAction* action);

private:
    bool buildNetworkRequest();

    std::unique_ptr<QNetworkRequest> m_networkRequest;
    QString m_authorization;
    QString m_contentType;
    QList<QPair<QString, QString>> m_headers;
    int m_operation = 0;
};
