// ConnectionContext: what a connection task and its actions and requests
// need from the plug-in around them, handed to the task when it is created:
// the connection manager's workers, certificate lists and settings, instance
// folder and client certificates (IConnectionServices), and the
// configuration reader's locale and protocol settings (IClientSettings).
//
// Header-only, so that every room that holds a context (tasks, actions,
// requests) can use it without linking the tasks. The context borrows both; their owners outlive every task built with it.
// An empty context (a reader that only checks lines) answers with no
// worker, empty lists and texts and default settings.
#pragma once

#include "config/ClientSettings.h"
#include "frame/CertificateList.h"
#include "runtime/HGCmnString.h"

#include <cstdint>

class IRequestConnection;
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
    virtual void ApplyClientCertificate(QNetworkRequest* request, const IRequestConnection& connection) const = 0;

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

    IRequestWorker* restWorker() const { return m_services ? m_services->restWorker() : nullptr; }
    IRequestWorker* couchDbWorker() const { return m_services ? m_services->couchDbWorker() : nullptr; }
    IRequestWorker* mongoDbWorker() const { return m_services ? m_services->mongoDbWorker() : nullptr; }
    CertificateList certificateList(uint32_t kind) const
    {
        return m_services ? m_services->certificateList(kind) : CertificateList();
    }
    CertificateSettings certificateSettings(uint32_t kind) const
    {
        return m_services ? m_services->certificateSettings(kind) : CertificateSettings();
    }
    HGCmnString instanceFolder() const { return m_services ? m_services->instanceFolder() : HGCmnString(); }
    void ApplyClientCertificate(QNetworkRequest* request, const IRequestConnection& connection) const
    {
        if (m_services)
            m_services->ApplyClientCertificate(request, connection);
    }

    // The reader's settings; locale 0 and default settings without one.
    int32_t localeId() const { return m_settings ? m_settings->localeId() : 0; }
    const ProtocolSettings& protocolSettings(uint32_t kind) const
    {
        return m_settings ? m_settings->protocolSettings(kind) : defaultProtocolSettings();
    }

private:
    static const ProtocolSettings& defaultProtocolSettings()
    {
        static const ProtocolSettings kDefaults;
        return kDefaults;
    }

    const IConnectionServices* m_services = nullptr; // borrowed; may be null
    const IClientSettings* m_settings = nullptr;     // borrowed; may be null
};
