// MongoDbTriggerAction: the action of a NOSQL_REQ line on a MongoDB
// connection: a JSON document template inserted into a database and
// collection. Its URL text is the connection's server URI.
//
// Configured while the request line is read and executed on host threads,
// both under apiLock. The TLS probe of Dispatch blocks the executing thread
// for at most the connection's time-out (30 s when it sets none).
#pragma once

#include "actions/INoSqlTriggerAction.h"
#include "actions/ITriggerAction.h"
#include "delivery/IRequest.h"

class IMongoDbConnection;
class INoSqlRequest;

class MongoDbTriggerAction : public INoSqlTriggerAction, public ITriggerAction, public IMongoDbRequestAction {
public:
    // How long a certificate probe may take when the connection sets no
    // time-out.
    static constexpr uint32_t kProbeTimeoutWithoutSettingMs = 30000;

    // Refers to `connection` and `database`, one object (not owned: the
    // connection owns the action).
    MongoDbTriggerAction(IActionConnection* connection, IMongoDbConnection* database,
                         const HGCmnString& conditionText, const HGCmnString& actionName);

    IActionConnection* GetConnection() const override;
    IActionConnection* connection() const { return m_connection; }
    // The same connection, as its inserts and pings use it.
    IMongoDbConnection* database() const final { return m_database; }
    // What an insert of the action's requests addresses (INoSqlTriggerAction's).
    const HGCmnString& databaseName() const final { return INoSqlTriggerAction::databaseName(); }
    const HGCmnString& collectionName() const final { return INoSqlTriggerAction::collectionName(); }
    IMongoDbRequestAction* mongoDbAction() final { return this; }
    int requestKind() const override { return RequestKind::kMongoDb; }
    // Document values as JSON, whatever the connection's options: a number
    // or boolean placeholder written in double quotes loses them; a text is
    // escaped (no quotes added); an array becomes a JSON array.
    int ReplacePlaceholder(const HGCmnString& placeholder, const VARIANT& value, const HGCmnString& extraText,
                           int32_t localeId, bool withFraction, int flag) override;
    // The base's part, then a ping of the action's database (traced by
    // the connection; a failed ping does not stop the action).
    void AttachFormatter() override;
    // A MongoDbRequest of the working text.
    IRequest* CreateRequest() override;
    // The same, as its NoSQL side.
    INoSqlRequest* CreateNoSqlRequest();
    // Hands the request to the worker while the server is available; drops
    // and counts it otherwise.
    int Dispatch(IRequest* request) override;

    // True unless a TLS connection that checks certificates has found the
    // server's certificate untrusted at its last probe; probes when the
    // check interval has passed (the outcome is the connection's).
    bool CheckServerAvailability(const IRequest& request);
    // The blocking probe: a TLS handshake with the server of the request's
    // URI on a socket of its own (no proxy, no certificate error ignored),
    // limited by the connection's time-out. True when the server's
    // certificate is trusted by the NoSQL certificate list.
    bool RetrieveServerCertificate(const IRequest& request, bool* timedOut, bool* connectionFailed);

protected:
    ~MongoDbTriggerAction() override;

private:
    IActionConnection* m_connection; // not owned
    IMongoDbConnection* m_database;  // the same object
};
