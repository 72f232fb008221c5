// MongoDbConfigTask: the connection of a NOSQL line of kind MongoDB
// (protocol MONGODB or MONGODB_SSL). It owns the driver objects of one
// connection: the URI, the client, the write concern and the database and
// collection handles it has used. It connects, pings databases and inserts
// the JSON documents that the MongoDB worker hands it, one at a time.
// Served by the MongoDB worker, checked against the NoSQL certificate list;
// its actions are MongoDbTriggerActions.
//
// Threads: configured and started on a host thread under apiLock; inserts
// come from the worker's pool threads (one at a time per connection), pings
// from the starting host thread. m_mutex is held during every driver call,
// so the client is used by one thread at a time. The connection state is
// written under m_mutex and read without it (a system item must not wait for
// an insert that waits for a server).
#pragma once

#include "platform/Mutex.h"
#include "delivery/IMongoDbConnection.h"
#include "tasks/IConfigTask.h"

#include <QMap>
#include <QString>

#include <atomic>
#include <cstdint>

struct _mongoc_client_t;
struct _mongoc_uri_t;
struct _mongoc_database_t;
struct _mongoc_collection_t;
struct _mongoc_write_concern_t;
struct _mongoc_ssl_opt_t;


class MongoDbConfigTask : public IConfigTask, public IMongoDbConnection {
public:
    // The driver's socket and write-concern time-outs.
    static constexpr int32_t kDefaultSocketTimeoutMs = 30000;
    static constexpr int32_t kDefaultWriteConcernTimeoutMs = 30000;

    MongoDbConfigTask(const ConnectionContext& context, const HGCmnString& taskId, const HGCmnString& connectionName,
                      const HGCmnString& serverUri);

    IRequestWorker* getRequestWorker() override;
    // Driver start-up (once per process), the write concern, connect, a
    // ping of "admin", then the base's start.
    void start() override;
    // As the base, except that Certificate authentication needs only the
    // certificate file (a PEM file holding certificate and key).
    int validate() const override;
    // Creates a new client (disconnecting first when connected); 1 when a
    // client exists afterwards.
    uint32_t connect() override;
    uint32_t getConnectionState() const override;
    // Destroys the client and its handles; 0.
    uint32_t disconnect() override;
    // "HTTP Request Type" reads "N/A" and "Request Payload Format" "bson".
    int getSystemItemValue(uint32_t itemId, const char16_t* nodeName, VARIANT* value) override;
    CertificateList getCertificateList() override;
    ITriggerAction* createAction(const HGCmnString& conditionText, const HGCmnString& actionName,
                                 ConfigFieldQueue& fields) override;

    // IMongoDbConnection.
    bool insertRecord(const HGCmnString& database, const HGCmnString& collection,
                      const HGCmnString& document) override;
    bool pingDatabase(const HGCmnString& database) override;
    MongoDbError lastError() const override;

    // MONGODB_SSL: TLS, accepting a server certificate the driver cannot
    // verify (the plug-in's actions check it against its own list).
    void setUseTls(bool use) { m_useTls = use; }
    void setWeakCertificateValidation(bool weak) { m_weakCertificateValidation = weak; }
    bool weakCertificateValidation() const { return m_weakCertificateValidation; }
    int32_t socketTimeoutMs() const { return m_socketTimeoutMs; }
    int32_t writeConcernTimeoutMs() const { return m_writeConcernTimeoutMs; }

    // The URI text the connection uses: "mongodb://" put in front unless the
    // text already begins with it (case-sensitive).
    static HGCmnString UriTextOf(const HGCmnString& serverUri);
    // The driver's application name of an instance folder: "Halvern Tessaro
    // Gateway - " and the folder's last part.
    static QString ApplicationNameOf(const QString& instanceFolder);
    // The client certificate file for Certificate authentication: the
    // connection's file below the instance folder, else the NoSQL default
    // client certificate, else empty. *password gets the key password that
    // goes with it (none for the default file).
    QString clientCertificatePath(QString* password) const;

    // The URI the driver was given: its text, then the user, whether a
    // password is set (never the password) and the options as the driver
    // holds them; empty before the first connect. For tests and traces.
    QString driverUriText() const;

protected:
    ~MongoDbConfigTask() override;

private:
    struct DatabaseEntry {
        _mongoc_database_t* database = nullptr;
        QMap<QString, _mongoc_collection_t*> collections;
    };

    bool connectLocked() OCT_REQUIRES(m_mutex);
    bool createClientLocked() OCT_REQUIRES(m_mutex);
    bool buildUriLocked() OCT_REQUIRES(m_mutex);
    void disconnectLocked() OCT_REQUIRES(m_mutex);
    // The collection handle of database and collection, created on first
    // use; null when the client has none.
    _mongoc_collection_t* collectionLocked(const QString& database, const QString& collection) OCT_REQUIRES(m_mutex);
    // A failure that says the server cannot be reached: the client is
    // dropped, so that the next attempt connects anew.
    void noteFailureLocked(uint32_t domain) OCT_REQUIRES(m_mutex);

    // Recursive: a failed insert pings with the lock held.
    mutable RecursiveMutex m_mutex;
    _mongoc_client_t* m_client OCT_GUARDED_BY(m_mutex) = nullptr;
    _mongoc_uri_t* m_uri OCT_GUARDED_BY(m_mutex) = nullptr;
    MongoDbError m_lastError OCT_GUARDED_BY(m_mutex);
    _mongoc_write_concern_t* m_writeConcern OCT_GUARDED_BY(m_mutex) = nullptr;
    bool m_lastInsertResult OCT_GUARDED_BY(m_mutex) = false;
    const int32_t m_socketTimeoutMs = kDefaultSocketTimeoutMs;           // fixed
    const int32_t m_writeConcernTimeoutMs = kDefaultWriteConcernTimeoutMs; // fixed
    bool m_weakCertificateValidation = false; // set by the reader, read-only afterwards
    QMap<QString, DatabaseEntry> m_databaseHandles OCT_GUARDED_BY(m_mutex);
    HGCmnString m_uriText OCT_GUARDED_BY(m_mutex); // the server URI text with its prefix
    std::atomic<uint32_t> m_state{0}; // 0 disconnected, 1 connected; written under m_mutex
};
