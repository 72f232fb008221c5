/*
 * octconfigurator.h - the configuration tool's interface to the REST client
 * plug-in (liboctrestclient.so): six exports that test a connection, cancel
 * a running test, download a text, fetch a server's certificate, and list
 * the databases and the documents (CouchDB) or collections (MongoDB) of a
 * NoSQL server.
 *
 * Unlike octrestclient.h (the host's header, plain C), this header is C++
 * and the structures carry Qt 5 types (QString, QStringList, QNetworkProxy,
 * QSslCertificate). A tool that uses it must be built against the same
 * Qt 5.15 build the plug-in uses and with this very header, since Qt objects
 * cross the interface by reference.
 *
 * How a tool uses it:
 *  - The tool creates its QCoreApplication (or QApplication) first and then
 *    loads the plug-in with dlopen, resolving the exports with dlsym (the
 *    function-pointer types below). Loaded that way, the plug-in keeps the
 *    tool's application object. A tool that creates no application object
 *    of its own may load the plug-in (or link it) and use the one the
 *    plug-in creates while it is loaded. Do not link the plug-in and then
 *    create an application object of one's own: the plug-in created one
 *    while it was loaded, before main(), and Qt allows one per process (a
 *    release build of Qt lets the second one through, but the process then
 *    holds two).
 *  - Every export runs on the thread that calls it, blocks that thread and
 *    spins a local Qt event loop meanwhile, so that the tool's own events
 *    (a Cancel button, timers) are still processed. Call the exports from
 *    the thread that owns the application object (the main thread); an
 *    export called while no application object exists fails at once
 *    (false, result text says why).
 *  - Every operation is bounded by a limit of 60 seconds. When it runs out
 *    the result's errorCode is 4, its text "Request has timed out!" (the
 *    certificate probe of a MongoDB server sets errorCode 4 only), and the
 *    export returns false. For tests and tools only, the environment
 *    variable OCT_CONFIGURATOR_TIMEOUT_MS (a positive number of
 *    milliseconds) replaces the 60 seconds; it is read on every call.
 *  - HGF_AO_Client_CancelTestConnection ends whichever operation is
 *    waiting. Call it from the same thread as the waiting export, from an
 *    event dispatched by the export's loop (a button handler, a timer). The
 *    canceled export returns false; the HTTP operations and the
 *    certificate probe set result->canceled and write no other field.
 *  - An HTTP error status is no failure of an export: it returns true and
 *    the tool reads errorCode, text and detail.
 *  - MongoDB work runs on a thread of its own. On time-out or cancel the
 *    export returns at once; a driver call still under way is finished in
 *    the background (the driver's own time-outs of 30 seconds bound it) and
 *    its thread is then destroyed; unloading the plug-in or ending the
 *    process waits for such calls.
 *  - All pointers are the caller's: the caller allocates, owns and frees
 *    every structure; an export only reads the read-only ones and writes the
 *    others during the call. A null params or result makes an export return
 *    false; null defaults count as empty defaults; a null proxy as no proxy.
 *  - Passwords are plain text here; the plug-in never traces them.
 *  - No C++ exception ever leaves an export.
 */
#ifndef OCTCONFIGURATOR_H
#define OCTCONFIGURATOR_H

#include <QNetworkProxy>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

// What to test or list, filled by the tool.
struct ConnectionTestParams {
    QString name;              // not read by any operation
    QString certificateFolder; // folder in which certificate and key file names are looked up
    int destinationType = 0;   // 0 REST, 1 CouchDB, 2 MongoDB
    int protocol = 0;          // 0 TCP, 1 HTTP, 2 HTTPS, 3 MongoDB, 4 MongoDB over TLS
    // Server address: without the scheme for HTTP ("host:port/path");
    // for MongoDB the URI text, with or without "mongodb://".
    QString address;
    int authenticationType = 0; // 1 user and password, 2 client certificate, anything else none
    QString user;
    QString password;           // plain text; never traced
    QString certificateFile;    // client certificate, relative to certificateFolder (".pem": PEM, else DER)
    QString privateKeyFile;     // its RSA private key, relative to certificateFolder
    QString privateKeyPassword; // pass phrase of the key; empty: none
    bool flag = false;          // not read by any operation
};

// The tool's certificate settings; only the second text is read.
struct CertificateDefaults {
    QString first;
    // Default client-certificate file (certificate and its key without pass
    // phrase in one file), relative to certificateFolder; used when the
    // certificate or key file of the params is not found.
    QString defaultClientCertificateFile;
    QString third;
    QString fourth;
    QString fifth;
};

// What an operation found; written by the exports.
struct ConnectionTestResult {
    bool canceled = false; // the operation was canceled (HTTP operations and the certificate probe)
    // HTTP: the reply's QNetworkReply::NetworkError; certificate probe: the
    // socket's QAbstractSocket::SocketError; MongoDB: 0 on success, else the
    // driver's error code or -1; 4 whenever the limit ran out.
    int errorCode = 0;
    int errorDomain = 0; // MongoDB only: 0 on success, else the driver's error domain
    // HTTP: the response body; certificate probe: the socket's error text;
    // MongoDB: the server's reply as JSON on success; "Request has timed
    // out!" after a time-out.
    QString text;
    // HTTP: the reply's reason phrase; certificate probe: whatever the
    // socket received; MongoDB: the error text.
    QString detail;
    QSslCertificate certificate; // the server's certificate (HTTP and certificate probe)
};

#define OCT_CONFIGURATOR_EXPORT extern "C" __attribute__((visibility("default")))

/*
 * Tests a connection. destinationType 0 (REST) or 1 (CouchDB): a GET of
 * the address over the protocol's scheme, with the authentication of the
 * params and through the proxy (unless its type is NoProxy); the result
 * holds status, body, reason phrase and the server's certificate, which is
 * requested but not verified. destinationType 2 (MongoDB): a "ping" of the
 * server (protocol 3 plain, 4 TLS; the proxy is not used). Any other type:
 * true without network activity.
 * Returns false on time-out, cancel, a null params or result, and for
 * MongoDB when the ping failed (result->errorCode and ->detail say why).
 */
OCT_CONFIGURATOR_EXPORT bool HGF_AO_Client_TestConnection(const ConnectionTestParams* params,
                                                          const CertificateDefaults* defaults,
                                                          const QNetworkProxy* proxy,
                                                          ConnectionTestResult* result);

/*
 * Cancels the operation that is waiting (see above). Returns true. Has no
 * effect on an operation that starts later.
 */
OCT_CONFIGURATOR_EXPORT bool HGF_AO_Client_CancelTestConnection(void);

/*
 * Downloads a text: the GET of HGF_AO_Client_TestConnection whatever the
 * destination type; the body is result->text (read as UTF-8).
 */
OCT_CONFIGURATOR_EXPORT bool HGF_AO_Client_ImportFromWeb(const ConnectionTestParams* params,
                                                         const CertificateDefaults* defaults,
                                                         const QNetworkProxy* proxy,
                                                         ConnectionTestResult* result);

/*
 * Fetches the server's certificate into result->certificate, also when the
 * system does not trust it. protocol must be 2 or 4, else false.
 * destinationType 0 or 1: the GET of HGF_AO_Client_TestConnection.
 * destinationType 2: a TLS handshake with the host and port of the address
 * ("mongodb://" put in front unless the address contains it; port 27017 when
 * it names none); result->text is the socket's error text, ->detail what it
 * received; false for an address that is no URL. Other types: false.
 */
OCT_CONFIGURATOR_EXPORT bool HGF_AO_Client_GetRestServerCertificate(const ConnectionTestParams* params,
                                                                    const CertificateDefaults* defaults,
                                                                    const QNetworkProxy* proxy,
                                                                    ConnectionTestResult* result);

/*
 * Lists the databases of a NoSQL server into *databases (its content is
 * replaced; a null databases makes the export return false).
 * destinationType 1 (CouchDB): GET of address + "_all_dbs" (the address
 * ends with "/"); false when errorCode is not 0; an answer that is no JSON
 * array of texts leaves *databases empty and returns true.
 * destinationType 2 (MongoDB): "listDatabases"; a reply that cannot be read
 * leaves the list empty, errorCode -1 and the reason in detail, and still
 * returns true. Other types: false.
 */
OCT_CONFIGURATOR_EXPORT bool HGF_AO_NoSQLClient_GetDatabases(const ConnectionTestParams* params,
                                                             const CertificateDefaults* defaults,
                                                             const QNetworkProxy* proxy,
                                                             QStringList* databases,
                                                             ConnectionTestResult* result);

/*
 * Lists the documents (CouchDB, destinationType 1: the ids of the first 100
 * of address + "/" + database + "/_all_docs", appended to *names) or the
 * collections (MongoDB, destinationType 2: *names is replaced) of a
 * database. A null database counts as the empty name; a null names makes
 * the export return false. Other types: false.
 */
OCT_CONFIGURATOR_EXPORT bool HGF_AO_NoSQLClient_GetDocuments(const ConnectionTestParams* params,
                                                             const CertificateDefaults* defaults,
                                                             const QNetworkProxy* proxy,
                                                             const QString* database, QStringList* names,
                                                             ConnectionTestResult* result);

// The exports' types, for dlsym.
using OctConfiguratorOperationFn = bool (*)(const ConnectionTestParams*, const CertificateDefaults*,
                                            const QNetworkProxy*, ConnectionTestResult*);
using OctConfiguratorCancelFn = bool (*)();
using OctConfiguratorGetDatabasesFn = bool (*)(const ConnectionTestParams*, const CertificateDefaults*,
                                               const QNetworkProxy*, QStringList*, ConnectionTestResult*);
using OctConfiguratorGetDocumentsFn = bool (*)(const ConnectionTestParams*, const CertificateDefaults*,
                                               const QNetworkProxy*, const QString*, QStringList*,
                                               ConnectionTestResult*);

#endif /* OCTCONFIGURATOR_H */
