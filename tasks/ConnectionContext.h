// ConnectionContext: what a connection task and its actions and requests
// need from the plug-in around them, handed to the task when it is created:
// the connection manager's workers, certificate lists and settings, instance
// folder and client certificates (IConnectionServices), and the
// configuration reader's locale and protocol settings (IClientSettings).
//
// The context borrows both; their owners outlive every task built with it.
// An empty context (a reader that only checks lines) answers with no
// worker, empty lists and texts and default settings.
#pragma once

#include "config/ClientSettings.h"
#include "frame/CertificateList.h"
#include "runtime/HGCmnString.h"

#include <cstdint>

class IConfigTask;
class IRequestWorker;
class QNetworkRequest;

// The connection manager as connection tasks, actions and requests see it.
// Any thread: the workers' threads read the instance folder, the
// certificate settings and lists while they rebuild stored requests and
// check server certificates.
class IConnectionServices {
public:
    // The workers by connection kind; they exist for the services' life.
    virtual IRequestWorker* restWorker() const = 0;
    virtual IRequestWorker* couchDbWorker() const = 0;
    virtual IRequestWorker* mongoDbWorker() const = 0;
    // The certificate list and the certificate texts of kind 0x20 (REST)
    // or 0x40 (NoSQL), as they are now (copies).
    virtual CertificateList certificateList(uint32_t kind) const = 0;
    virtual CertificateSettings certificateSettings(uint32_t kind) const = 0;
    virtual HGCmnString instanceFolder() const = 0;
    // For an https connection with Certificate authentication: puts the
    // connection's client certificate and key (or the kind's defaults) into
    // the request's TLS configuration.
    virtual void ApplyClientCertificate(QNetworkRequest* request, const IConfigTask& task) const = 0;

protected:
    ~IConnectionServices() = default;
};

class ConnectionContext {
public:
    ConnectionContext() = default;
    ConnectionContext(const IConnectionServices* services, const IClientSettings* settings)
        : m_services(services), m_settings(settings)
    {
    }

    IRequestWorker* restWorker() const;
    IRequestWorker* couchDbWorker() const;
    IRequestWorker* mongoDbWorker() const;
    CertificateList certificateList(uint32_t kind) const;
    CertificateSettings certificateSettings(uint32_t kind) const;
    HGCmnString instanceFolder() const;
    void ApplyClientCertificate(QNetworkRequest* request, const IConfigTask& task) const;

    int32_t localeId() const;
    const ProtocolSettings& protocolSettings(uint32_t kind) const;

private:
    const IConnectionServices* m_services = nullptr; // borrowed; may be null
    const IClientSettings* m_settings = nullptr;     // borrowed; may be null
};
