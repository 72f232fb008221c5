// IActionConnection: a connection as its actions use it, on top of what its
// requests read (IRequestConnection): the timestamp formatter and time zone
// the actions render values with, the connection's worker, the certificate
// list and the state of the periodic server-certificate check, and the
// switches of the HTTP and MongoDB kinds. The base of every connection
// task, which fills these fields from its connection line and its start.
//
// Configuration and start run on host threads under apiLock (the frame's);
// the actions read these fields and change the certificate-check state
// while they execute, under the same lock.
#pragma once

#include "config/ConfigDateTimeFormater.h"
#include "delivery/IRequestConnection.h"
#include "frame/CertificateList.h"
#include "platform/WinTime.h"
#include "runtime/HGCmnObject.h"

#include <cstdint>

class IRequestWorker;

class IActionConnection : public IRequestConnection {
public:
    // The certificate list of this kind.
    virtual CertificateList getCertificateList() = 0;

    bool isUtc() const { return m_utc != 0; }
    ConfigDateTimeFormater* timestampFormatter() const { return m_formatter.get(); }
    // The connection manager's worker of this kind; null before start.
    IRequestWorker* requestWorker() const { return m_requestWorker; }

    uint32_t certificateCheckInterval() const { return m_certificateCheckInterval; }
    // Shared by all actions of the connection; changed by whichever action
    // checks (under apiLock).
    FILETIME lastCertificateCheck() const { return m_lastCertificateCheck; }
    void setLastCertificateCheck(FILETIME time) { m_lastCertificateCheck = time; }
    bool isServerAvailable() const { return m_serverAvailable != 0; }
    void setServerAvailable(bool available) { m_serverAvailable = available ? 1 : 0; }

    // HTTP connections: "SendText": placeholders written in double quotes
    // keep their quotes, and arrays are never turned into strings.
    // "SendQuotes": without sendText, an array value is inserted as one
    // JSON string. Both false for the other kinds.
    bool sendText() const { return m_sendText != 0; }
    bool sendQuotes() const { return m_sendQuotes != 0; }
    // MongoDB connections: the URI asks for TLS. False for the other kinds.
    bool useTls() const { return m_useTls; }

protected:
    IActionConnection(const ConnectionContext& context, uint32_t kind, const HGCmnString& taskId,
                      const HGCmnString& connectionName, const HGCmnString& serverUri)
        : IRequestConnection(context, kind, taskId, connectionName, serverUri),
          m_lastCertificateCheck(GetSystemTimeAsFileTime())
    {
    }
    ~IActionConnection() = default;

    // Set by the connection task while its line is read and at its start.
    uint32_t m_utc = 0;
    HGCmnRef<ConfigDateTimeFormater> m_formatter;
    IRequestWorker* m_requestWorker = nullptr; // the manager's; set by start
    uint32_t m_certificateCheckInterval = 0;
    FILETIME m_lastCertificateCheck;
    uint32_t m_serverAvailable = 1;
    uint32_t m_sendText = 0;
    uint32_t m_sendQuotes = 0;
    bool m_useTls = false;
};
