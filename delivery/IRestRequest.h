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
    void writeToStream(RequestRecordWriter& out) const override;
    // Reads the stored part, then builds the network request again from
    // the action found (authorization rebuilt from its connection). False
    // when the stream is cut short or the action is gone (traced). A
    // request of the same kind read just before (in.previous()) with the
    // same action, URL, content type and header fields lends its network
    // request and authorization (the connection read once per batch); a
    // network request built anew is shared with an equal one of the pool
    // the requests made by actions use.
    bool readFromStream(RequestRecordReader& in) override;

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
    bool buildNetworkRequest(const IRestRequest* previous);

    std::unique_ptr<QNetworkRequest> m_networkRequest;
    QString m_authorization;
    QString m_contentType;
    QList<QPair<QString, QString>> m_headers;
    int m_operation = 0;
};
