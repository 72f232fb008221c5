// One MongoDB operation of the configuration tool's exports: a connection
// test, a database listing or a collection listing, carried out with the C
// driver on a thread of its own.
#pragma once

#include "octconfigurator.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <mongoc/mongoc.h>

#include <cstdint>

// Created without a parent by ConfiguratorConnectionTester, filled (params,
// defaults, databaseName, setConfigured), moved to a new QThread and started
// by one of its slots, invoked queued when that thread starts. The results
// are read, and the object destroyed, only after that thread has finished;
// until then everything belongs to the helper's thread, so no field needs a
// lock. It shares no state with the runtime's MongoDB connection task.
class MongoDbConfiguratorHelper : public QObject {
    Q_OBJECT

public:
    MongoDbConfiguratorHelper();
    // Initialises the driver once per process and registers its cleanup for
    // process exit (every constructor calls it).
    static void initialiseDriverOnce();
    ~MongoDbConfiguratorHelper() override;
    MongoDbConfiguratorHelper(const MongoDbConfiguratorHelper&) = delete;
    MongoDbConfiguratorHelper& operator=(const MongoDbConfiguratorHelper&) = delete;

    // Configuration, before the object moves to its thread.
    void setParams(const ConnectionTestParams& params) { m_params = params; }
    void setDefaults(const CertificateDefaults& defaults) { m_defaults = defaults; }
    void setDatabaseName(const QString& name) { m_databaseName = name; }
    void setConfigured() { m_configured = 1; }

    // Results, after the thread has finished.
    bool success() const { return m_success; }
    uint32_t errorCode() const { return m_error.code; }
    uint32_t errorDomain() const { return m_error.domain; }
    // Empty on success; else the object's own text, or the driver's message.
    QString errorMessage() const;
    // The reply as JSON; empty unless success.
    QString replyJson() const;
    // The names of a listDatabases reply. A reply that cannot be read sets
    // error code -1 and the reason (errorMessage) and gives an empty list;
    // success stays as it is.
    QStringList databaseNames();
    // The names of a listDatabases reply rendered as JSON; a reply that
    // cannot be read gives no names and the reason in `errorText`.
    static QStringList namesOfDatabaseListing(const QString& json, QString* errorText);
    // The names of the collection listing; empty unless success.
    QStringList collectionNames() const;

Q_SIGNALS:
    // Emitted at the end of every slot, whatever happened.
    void operationCompletedSignal();

private Q_SLOTS:
    void testConnectionSlot();
    void retreiveDatabasesSlot();
    void retreiveCollectionsSlot();

private:
    friend class ConfiguratorConnectionTester; // starts the private slots

    static QString translated(const char* text);
    bool connectToServer();
    void loadClientCertificate(mongoc_ssl_opt_t& options, QByteArray& pemFile, QByteArray& pemPassword) const;
    bool runCommand(const char* databaseName, const char* commandName);
    void setOwnError(const QString& text);

    ConnectionTestParams m_params;
    CertificateDefaults m_defaults;
    int m_configured = 0;
    mongoc_client_t* m_client = nullptr; // owned
    mongoc_uri_t* m_uri = nullptr;       // owned
    bson_t m_reply = BSON_INITIALIZER;   // reply of the last command
    bool m_replyLive = false;            // m_reply holds a document to destroy
    bson_error_t m_error{};
    QString m_errorText; // takes precedence over the driver's message
    bson_t* m_command = nullptr;             // owned; the last command sent
    mongoc_database_t* m_database = nullptr; // owned; collection listing only
    QString m_databaseName;
    bool m_success = false;
    char** m_collectionNameArray = nullptr; // owned (bson_strfreev)
};
