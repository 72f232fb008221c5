// MongoDbConfigTask: the connection of a NOSQL line of kind MongoDB
// (protocol MONGODB or MONGODB_SSL). Served by the MongoDB worker, checked
// against the NoSQL certificate list; its actions are MongoDbTriggerActions.
#pragma once

#include "tasks/IConfigTask.h"

class MongoDbConfigTask : public IConfigTask {
public:
    MongoDbConfigTask(const HGCmnString& taskId, const HGCmnString& connectionName, const HGCmnString& serverUri);

    IRequestWorker* getRequestWorker() override;
    // As the base, except that Certificate authentication needs only the
    // certificate file (a PEM file holding certificate and key).
    int validate() const override;
    // "HTTP Request Type" reads "N/A" and "Request Payload Format" "bson".
    int getSystemItemValue(uint32_t itemId, const char16_t* nodeName, VARIANT* value) override;
    CertificateList getCertificateList() override;
    ITriggerAction* createAction(const HGCmnString& conditionText, const HGCmnString& actionName,
                                 ConfigFieldQueue& fields) override;

    // MONGODB_SSL: TLS, accepting a server certificate the driver cannot
    // verify (the plug-in checks it against its own list).
    void setUseTls(bool use) { m_useTls = use; }
    bool useTls() const { return m_useTls; }
    void setWeakCertificateValidation(bool weak) { m_weakCertificateValidation = weak; }
    bool weakCertificateValidation() const { return m_weakCertificateValidation; }

protected:
    ~MongoDbConfigTask() override;

private:
    bool m_useTls = false;
    bool m_weakCertificateValidation = false;
};
