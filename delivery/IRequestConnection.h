// IRequestConnection: a connection as its requests and the workers that
// send them read it: its identity (task id, connection name, kind), server
// URI, authentication, time-out, whether server certificates are checked,
// and the context of the plug-in around it. The base of every connection
// task, which fills these fields from its connection line.
//
// Plain fields with inline accessors, so that building and sending a
// request reads them without a call. Written only while the connection
// line is read (host thread, apiLock); read-only afterwards, when the
// workers' threads read them.
#pragma once

#include "delivery/ConnectionContext.h"
#include "runtime/HGCmnString.h"

#include <cstdint>
#include <memory>

// How a connection authenticates.
enum class AuthenticationType : uint32_t {
    Anonymous = 0,
    UsernameAndPassword = 1,
    Certificate = 2,
    None = 255
};

// The credentials of an authentication: user and password, or the client
// certificate file, its private key file and the key's password (files
// relative to the instance folder).
struct ConnectionCredentials {
    HGCmnString user;
    HGCmnString password;
    HGCmnString certificateFile;
    HGCmnString privateKeyFile;
    HGCmnString keyPassword;
};

class IRequestConnection {
public:
    // Kinds of connections.
    static constexpr uint32_t kKindRest = 0x20;
    static constexpr uint32_t kKindNoSql = 0x40;

    IRequestConnection(const IRequestConnection&) = delete;
    IRequestConnection& operator=(const IRequestConnection&) = delete;

    const HGCmnString& taskId() const { return m_taskId; }
    const HGCmnString& connectionName() const { return m_connectionName; }
    const HGCmnString& serverUri() const { return m_serverUri; }
    uint32_t kind() const { return m_kind; }
    AuthenticationType authenticationType() const { return m_authenticationType; }
    // Null unless the type is UsernameAndPassword or Certificate.
    const ConnectionCredentials* credentials() const { return m_credentials.get(); }
    // Milliseconds; 0: no time-out.
    uint32_t timeoutMs() const { return m_timeoutMs; }
    bool isCertificateCheckDisabled() const { return m_certificateCheckDisabled != 0; }
    // What the plug-in around this connection provides (handed down by the
    // configuration reader that created it).
    const ConnectionContext& context() const { return m_context; }

protected:
    IRequestConnection(const ConnectionContext& context, uint32_t kind, const HGCmnString& taskId,
                       const HGCmnString& connectionName, const HGCmnString& serverUri)
        : m_context(context), m_taskId(taskId), m_connectionName(connectionName), m_serverUri(serverUri), m_kind(kind)
    {
    }
    ~IRequestConnection() = default;

    // Set by the connection task's setters while its line is read.
    const ConnectionContext m_context;
    HGCmnString m_taskId;
    HGCmnString m_connectionName;
    HGCmnString m_serverUri;
    AuthenticationType m_authenticationType = AuthenticationType::None;
    std::unique_ptr<ConnectionCredentials> m_credentials;
    uint32_t m_timeoutMs = 0;
    uint32_t m_certificateCheckDisabled = 0;
    const uint32_t m_kind;
};
