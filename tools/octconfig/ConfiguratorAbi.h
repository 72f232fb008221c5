// The configurator exports of the plug-in as the configuration tool sees
// them: the three structures passed by pointer and the six entry points,
// resolved with dlsym. Field order and types are the plug-in's; the
// structures hold Qt objects, so the tool uses the same Qt 5 build.
//
// Until the plug-in's own configurator header is in include/, the
// declarations stand here; afterwards this file only includes it.
#pragma once

#include <QNetworkProxy>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

struct ConnectionTestParams {
    QString name;              // not read by the plug-in
    QString certificateFolder; // folder of certificate and key file names
    int destinationType = 0;   // 0 REST, 1 CouchDB, 2 MongoDB
    int protocol = 0;          // 0 TCP, 1 HTTP, 2 HTTPS, 3 MongoDB, 4 MongoDB over TLS
    QString address;           // without the scheme for HTTP; MongoDB: URI text
    int authenticationType = 0; // 1 user and password, 2 certificate, else none
    QString user;
    QString password;          // plain text
    QString certificateFile;   // relative to certificateFolder
    QString privateKeyFile;    // relative to certificateFolder
    QString privateKeyPassword;
    bool flag = false;         // not read by the plug-in
};

struct CertificateDefaults {
    QString unused;
    QString clientCertificateFile; // the only one read: default client certificate
    QString clientKeyFile;
    QString trustedFolder;
    QString rejectedFolder;
};

struct ConnectionTestResult {
    bool canceled = false;
    int errorCode = 0;
    int errorDomain = 0;
    QString text;
    QString detail;
    QSslCertificate certificate;
};

extern "C" {
typedef bool (*OctTestConnectionFn)(const ConnectionTestParams*, const CertificateDefaults*, const QNetworkProxy*,
                                    ConnectionTestResult*);
typedef bool (*OctCancelTestConnectionFn)();
typedef bool (*OctGetDatabasesFn)(const ConnectionTestParams*, const CertificateDefaults*, const QNetworkProxy*,
                                  QStringList*, ConnectionTestResult*);
typedef bool (*OctGetDocumentsFn)(const ConnectionTestParams*, const CertificateDefaults*, const QNetworkProxy*,
                                  const QString*, QStringList*, ConnectionTestResult*);
}
