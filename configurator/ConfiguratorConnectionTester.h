// The work behind the configuration tool's six exports: HTTP(S) tests and
// downloads, the TLS certificate probe, the CouchDB listings and the
// MongoDB operations, each bounded by one limit and cancelable.
#pragma once

#include "octconfigurator.h"
#include "platform/Mutex.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <vector>

class MongoDbConfiguratorHelper;
class QNetworkRequest;
class QThread;

class ConfiguratorConnectionTester : public QObject {
    Q_OBJECT

public:
    // The MongoDB operations a helper can run.
    enum class MongoOperation { Test, Databases, Collections };

    // The single instance of the process, created on first use on the
    // calling thread and destroyed when the plug-in is unloaded or the
    // process ends (whichever comes first).
    static ConfiguratorConnectionTester* instance();

    // The limit of every operation: 60 000 ms, or the test-only setting
    // OCT_CONFIGURATOR_TIMEOUT_MS (positive milliseconds), read per call.
    static int operationLimitMs();

    ~ConfiguratorConnectionTester() override;
    ConfiguratorConnectionTester(const ConfiguratorConnectionTester&) = delete;
    ConfiguratorConnectionTester& operator=(const ConfiguratorConnectionTester&) = delete;

    // Each operation runs on the calling thread inside a local event loop
    // and returns whether it ended without time-out or cancel (see the
    // export descriptions in octconfigurator.h).
    bool testHttpConnection(const ConnectionTestParams& params, const CertificateDefaults& defaults,
                            const QNetworkProxy& proxy, ConnectionTestResult& result);
    bool runMongoDbOperation(MongoOperation operation, const ConnectionTestParams& params,
                             const CertificateDefaults& defaults, const QString& database,
                             ConnectionTestResult& result, QStringList* names);
    bool retrieveTlsCertificate(const QString& urlText, ConnectionTestResult& result);
    bool listCouchDbDatabases(const ConnectionTestParams& params, const CertificateDefaults& defaults,
                              const QNetworkProxy& proxy, QStringList& databases, ConnectionTestResult& result);
    bool listCouchDbDocuments(const ConnectionTestParams& params, const CertificateDefaults& defaults,
                              const QNetworkProxy& proxy, const QString& database, QStringList& names,
                              ConnectionTestResult& result);

    // Ends whichever operation is waiting; meant for the thread that waits.
    void cancel();

    // The names of a CouchDB "_all_dbs" answer (a JSON array of texts);
    // false, with no names, for any other answer.
    static bool parseCouchDbDatabases(const QByteArray& answer, QStringList& names);

    // MongoDB operations given up on (time-out, cancel) whose thread has
    // not been destroyed yet. Destroys those whose thread has finished.
    size_t abandonedOperationCount();

Q_SIGNALS:
    void testConnectionCanceled();

private:
    // A helper and its thread, given up on while a driver call was under way.
    struct AbandonedOperation;

    ConfiguratorConnectionTester();
    static void setHttpAuthentication(const ConnectionTestParams& params, const CertificateDefaults& defaults,
                                      QNetworkRequest& request);
    void reapAbandoned();

    // Set by cancel(), cleared when an operation starts. Atomic, so that a
    // cancel from another thread is safe as well (its signal then arrives
    // queued).
    std::atomic<bool> m_canceled{false};

    Mutex m_abandonedLock;
    std::vector<std::unique_ptr<AbandonedOperation>> m_abandoned OCT_GUARDED_BY(m_abandonedLock);
};
