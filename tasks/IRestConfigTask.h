// IRestConfigTask: the base of the HTTP connection tasks (REST and CouchDB).
// It adds the two value-rendering switches of HTTP payloads and answers the
// HTTP action items "HTTP Request Type" and "Request Payload Format".
#pragma once

#include "tasks/IConfigTask.h"

class IRestTriggerAction;

class IRestConfigTask : public IConfigTask {
public:
    int getSystemItemValue(uint32_t itemId, const char16_t* nodeName, VARIANT* value) override;
    // The REST certificate list.
    CertificateList getCertificateList() override;

    // "SendText": placeholders written in double quotes keep their quotes,
    // and arrays are never turned into strings. Once set, stays set.
    void setSendText() { m_sendText = 1; }
    // "SendQuotes": without sendText, an array value is inserted as one JSON
    // string. Once set, stays set.
    void setSendQuotes() { m_sendQuotes = 1; }

    // The text of an HTTP method code ("Put Operation", ...).
    static const char16_t* MethodText(uint32_t method);

protected:
    // Completes an action whose path or names the caller has read
    // (`namesOk`): composes its URL, marks it valid and reads the common
    // HTTP fields. Returns the action, or null (the action released) when a
    // field rule failed.
    static ITriggerAction* CompleteHttpAction(HGCmnRef<IRestTriggerAction> action, bool namesOk,
                                              ConfigFieldQueue& fields);

    IRestConfigTask(const ConnectionContext& context, uint32_t kind, const HGCmnString& taskId,
                    const HGCmnString& connectionName, const HGCmnString& serverUri);
    ~IRestConfigTask() override;
};
