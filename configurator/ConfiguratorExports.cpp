// The configuration tool's six exports. Each one hands its work to the
// process's ConfiguratorConnectionTester; no exception leaves it: an
// unexpected one is traced and reported as failure.
#include "octconfigurator.h"

#include "configurator/ConfiguratorConnectionTester.h"
#include "configurator/ConfiguratorTrace.h"
#include "runtime/HGCmnConvert.h"

#include <QCoreApplication>

#include <exception>

namespace {

// Lets callers pass null for the certificate defaults. The result is a reference, either to the
// caller's object or to the static below, so nothing is copied and the caller's object must live
// through the export.
const CertificateDefaults& orEmpty(const CertificateDefaults* defaults)
{
    // Static because a reference to it leaves the function; a plain local would be gone before the
    // tester reads it.
    static const CertificateDefaults empty;
    return defaults ? *defaults : empty;
}

const QNetworkProxy& orNoProxy(const QNetworkProxy* proxy)
{
    // A default-constructed QNetworkProxy has the type DefaultProxy, which defers to the
    // application's proxy. NoProxy is named here so that a null argument means a direct
    // connection.
    static const QNetworkProxy none(QNetworkProxy::NoProxy);
    return proxy ? *proxy : none;
}

// Runs one export's work. The local event loops need the process's Qt
// application object: without one, the export fails at once.
template <class Call>
bool guarded(const char16_t* exportName, ConnectionTestResult* result, Call call)
{
    // The tester's instance() is fetched inside the try block too, so a failure while getting it
    // is also turned into false. After an exception only the trace gives the reason; the result
    // keeps what was written to it before.
    try {
        if (!QCoreApplication::instance()) {
            ConfiguratorTrace(0, u"%s: the process has no Qt application object", exportName);
            // The cancel export has no result to fill and passes null.
            if (result)
                result->text = QStringLiteral("The process has no Qt application object");
            return false;
        }
        return call(*ConfiguratorConnectionTester::instance());
    } catch (const std::exception& error) {
        ConfiguratorTrace(0, u"%s: unexpected failure: %s", exportName, Utf8ToHGCmnString(error.what()).c_str());
    } catch (...) {
        ConfiguratorTrace(0, u"%s: unexpected failure", exportName);
    }
    return false;
}

} // namespace

OCT_CONFIGURATOR_EXPORT bool HGF_AO_Client_TestConnection(const ConnectionTestParams* params,
                                                          const CertificateDefaults* defaults,
                                                          const QNetworkProxy* proxy, ConnectionTestResult* result)
{
    // Null params or result end the call before guarded, so this failure leaves neither a trace
    // nor a text. Null defaults and a null proxy are allowed.
    if (!params || !result)
        return false;
    // Capturing by reference is enough, because guarded runs the lambda before it returns and does
    // not keep it.
    return guarded(u"HGF_AO_Client_TestConnection", result, [&](ConfiguratorConnectionTester& tester) {
        // Types 0 and 1 share the HTTP test; type 2 goes to the MongoDB driver, which is not given
        // the proxy.
        switch (params->destinationType) {
        case 0:
        case 1: return tester.testHttpConnection(*params, orEmpty(defaults), orNoProxy(proxy), *result);
        case 2:
            // A plain test needs no database name and has no list to fill, hence the empty string
            // and the null pointer.
            return tester.runMongoDbOperation(ConfiguratorConnectionTester::MongoOperation::Test, *params,
                                              orEmpty(defaults), QString(), *result, nullptr);
        default: return true;
        }
    });
}

OCT_CONFIGURATOR_EXPORT bool HGF_AO_Client_CancelTestConnection(void)
{
    return guarded(u"HGF_AO_Client_CancelTestConnection", nullptr, [](ConfiguratorConnectionTester& tester) {
        // The true that follows says only that cancel() returned without throwing, not that a test
        // was running.
        tester.cancel();
        return true;
    });
}

OCT_CONFIGURATOR_EXPORT bool HGF_AO_Client_ImportFromWeb(const ConnectionTestParams* params,
                                                         const CertificateDefaults* defaults,
                                                         const QNetworkProxy* proxy, ConnectionTestResult* result)
{
    if (!params || !result)
        return false;
    // The destination type is not looked at here: every import is an HTTP request.
    return guarded(u"HGF_AO_Client_ImportFromWeb", result, [&](ConfiguratorConnectionTester& tester) {
        return tester.testHttpConnection(*params, orEmpty(defaults), orNoProxy(proxy), *result);
    });
}

OCT_CONFIGURATOR_EXPORT bool HGF_AO_Client_GetRestServerCertificate(const ConnectionTestParams* params,
                                                                    const CertificateDefaults* defaults,
                                                                    const QNetworkProxy* proxy,
                                                                    ConnectionTestResult* result)
{
    if (!params || !result)
        return false;
    // Other protocols are refused before any work, without a trace or a text. For MongoDB, 4 is
    // the value for which MongoDbConfiguratorHelper turns TLS on, while its unencrypted 3 is
    // turned away here.
    if (params->protocol != 2 && params->protocol != 4)
        return false;
    return guarded(u"HGF_AO_Client_GetRestServerCertificate", result, [&](ConfiguratorConnectionTester& tester) {
        switch (params->destinationType) {
        case 0:
        case 1: return tester.testHttpConnection(*params, orEmpty(defaults), orNoProxy(proxy), *result);
        case 2: {
            // The result belongs to the caller and may still carry a canceled flag from an earlier
            // call.
            result->canceled = false;
            QString address = params->address;
            if (!address.contains(QLatin1String("mongodb://")))
                address.prepend(QLatin1String("mongodb://"));
            return tester.retrieveTlsCertificate(address, *result);
        }
        default: return false;
        }
    });
}

OCT_CONFIGURATOR_EXPORT bool HGF_AO_NoSQLClient_GetDatabases(const ConnectionTestParams* params,
                                                             const CertificateDefaults* defaults,
                                                             const QNetworkProxy* proxy, QStringList* databases,
                                                             ConnectionTestResult* result)
{
    if (!params || !databases || !result)
        return false;
    return guarded(u"HGF_AO_NoSQLClient_GetDatabases", result, [&](ConfiguratorConnectionTester& tester) {
        // Only types 1 (CouchDB) and 2 (MongoDB) have databases to list; type 0 and unknown values
        // give false and leave the list untouched.
        switch (params->destinationType) {
        case 1:
            return tester.listCouchDbDatabases(*params, orEmpty(defaults), orNoProxy(proxy), *databases, *result);
        case 2:
            return tester.runMongoDbOperation(ConfiguratorConnectionTester::MongoOperation::Databases, *params,
                                              orEmpty(defaults), QString(), *result, databases);
        default: return false;
        }
    });
}

OCT_CONFIGURATOR_EXPORT bool HGF_AO_NoSQLClient_GetDocuments(const ConnectionTestParams* params,
                                                             const CertificateDefaults* defaults,
                                                             const QNetworkProxy* proxy, const QString* database,
                                                             QStringList* names, ConnectionTestResult* result)
{
    if (!params || !names || !result)
        return false;
    // A null database is treated like an empty name.
    const QString name = database ? *database : QString();
    return guarded(u"HGF_AO_NoSQLClient_GetDocuments", result, [&](ConfiguratorConnectionTester& tester) {
        switch (params->destinationType) {
        case 1:
            return tester.listCouchDbDocuments(*params, orEmpty(defaults), orNoProxy(proxy), name, *names, *result);
        case 2:
            // For MongoDB the names returned are those of the database's collections, not of
            // single documents as for CouchDB.
            return tester.runMongoDbOperation(ConfiguratorConnectionTester::MongoOperation::Collections, *params,
                                              orEmpty(defaults), name, *result, names);
        default: return false;
        }
    });
}
