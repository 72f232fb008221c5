// The certificates a destination kind trusts or rejects, ordered by their
// MD5 digest (compared as bytes); two certificates with the same digest are
// one entry. Changed and read under apiLock.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QNetworkRequest> // the requests the client files are applied to (ConnectionManager)
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

#include "runtime/HGCmnString.h"

#include <cstdint>

struct CertificateListEntry {
    QSslCertificate certificate;
    uint32_t flag = 0; // 1 trusted, 0 rejected
};

using CertificateList = QMap<QByteArray, CertificateListEntry>; // MD5 digest -> entry

// The five certificate texts the host keeps per destination kind. Folders
// and files are relative to the instance folder.
struct CertificateSettings {
    enum Index : int {
        kUnused = 0,
        kTrustedFolder = 1,
        kClientCertificateFile = 2,
        kClientPrivateKeyFile = 3,
        kRejectedFolder = 4,
        kCount = 5
    };
    HGCmnString texts[kCount];
};

// Adds every "*.der" certificate of `folder` (read as DER) with `flag`,
// updating the flag of a certificate already listed. A missing folder or an
// unreadable file adds nothing. Returns the number of certificates read.
int AddCertificatesFromFolder(CertificateList* list, const QString& folder, uint32_t flag);

// The list entry of a certificate (by MD5 digest); null when not listed.
const CertificateListEntry* FindCertificate(const CertificateList& list, const QSslCertificate& certificate);

// The folder of a trusted or rejected folder text: every "." removed and
// every backslash read as a separator, appended to the instance folder as
// it stands (no separator is inserted: the folder text begins with one).
QString CertificateFolderPath(const QString& instanceFolder, const QString& folderText);
// The path of a certificate or key file text below `base` (which ends with
// a separator); backslashes are read as separators.
QString CertificateFilePath(const QString& base, const QString& fileText);

// Reads a client certificate file (PEM when the suffix is exactly "pem",
// else DER) into `configuration` as local certificate; true when a
// certificate was read. A missing file gives false silently; a file that
// cannot be read or is no certificate gives false with a trace (2) and
// leaves `configuration` as it was.
bool LoadClientCertificate(QSslConfiguration* configuration, const QString& path);
// Reads an RSA private key file (same suffix rule) with `password` (none
// when empty) into `configuration`; true when a key was read. Failures as
// for LoadClientCertificate; the password is never traced.
bool LoadClientPrivateKey(QSslConfiguration* configuration, const QString& path, const QByteArray& password);
