/*
 * Passes each query on to one of two borrowed interfaces and supplies a neutral answer when that
 * interface is null, so callers need no check of their own for a missing one. Workers,
 * certificates and the instance folder come from the services, locale and protocol settings from
 * the client settings; either may be absent without the other.
 */
#include "tasks/ConnectionContext.h"

IRequestWorker* ConnectionContext::restWorker() const
{
    return m_services ? m_services->restWorker() : nullptr;
}

IRequestWorker* ConnectionContext::couchDbWorker() const
{
    return m_services ? m_services->couchDbWorker() : nullptr;
}

IRequestWorker* ConnectionContext::mongoDbWorker() const
{
    return m_services ? m_services->mongoDbWorker() : nullptr;
}

CertificateList ConnectionContext::certificateList(uint32_t kind) const
{
    return m_services ? m_services->certificateList(kind) : CertificateList();
}

CertificateSettings ConnectionContext::certificateSettings(uint32_t kind) const
{
    return m_services ? m_services->certificateSettings(kind) : CertificateSettings();
}

HGCmnString ConnectionContext::instanceFolder() const
{
    return m_services ? m_services->instanceFolder() : HGCmnString();
}

void ConnectionContext::ApplyClientCertificate(QNetworkRequest* request, const IConfigTask& task) const
{
    if (m_services)
        m_services->ApplyClientCertificate(request, task);
}

int32_t ConnectionContext::localeId() const
{
    return m_settings ? m_settings->localeId() : 0;
}

const ProtocolSettings& ConnectionContext::protocolSettings(uint32_t kind) const
{
    // Static because the method returns a reference, which must stay valid after the call.
    static const ProtocolSettings kDefaults;
    return m_settings ? m_settings->protocolSettings(kind) : kDefaults;
}
