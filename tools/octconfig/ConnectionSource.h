// ConnectionSource: the connection settings octconfig hands to the
// configurator exports, taken from a REST or NOSQL line of a host
// configuration file (the line whose first field is the connection's id),
// with the stored passwords deciphered the way the plug-in does and the
// protocol's proxy line applied. Main thread only.
#pragma once

#include "octconfigurator.h"

#include <QNetworkProxy>
#include <QString>

struct ConnectionSource {
    ConnectionTestParams params;
    CertificateDefaults defaults;
    QNetworkProxy proxy{QNetworkProxy::NoProxy};
    // The trusted folder text of the connection's kind (a CERTIFICATES
    // line), relative to the instance folder; empty when the file has none.
    QString trustedFolder;
};

// Reads `path` (a host configuration file) and fills `source` from the
// connection `connectionId`. The certificate and key file texts stay
// relative to the certificate folder, which the caller sets. False with a
// one-line `error` ("PATH: ...") when the file cannot be read, is faulty,
// has no such connection or the line's fields are not valid.
bool ReadConnectionSource(const QString& path, const QString& connectionId, ConnectionSource* source,
                          QString* error);
