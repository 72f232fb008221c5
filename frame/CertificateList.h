// The certificates a destination kind trusts or rejects, ordered by their
// MD5 digest (compared as bytes); two certificates with the same digest are
// one entry. Changed and read under apiLock.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

#include <cstdint>

struct CertificateListEntry {
    QSslCertificate certificate;
    uint32_t flag = 0; // 1 trusted, 0 rejected
};

using CertificateList = QMap<QByteArray, CertificateListEntry>; // MD5 digest -> entry

// Adds every "*.der" certificate of `folder` (read as DER) with `flag`,
// updating the flag of a certificate already listed. A missing folder or an
// unreadable file adds nothing. Returns the number of certificates read.
int AddCertificatesFromFolder(CertificateList* list, const QString& folder, uint32_t flag);

// The list entry of a certificate (by MD5 digest); null when not listed.
const CertificateListEntry* FindCertificate(const CertificateList& list, const QSslCertificate& certificate);

// Reads a client certificate file (PEM when the suffix is exactly "pem",
// else DER) into `configuration` as local certificate; true when a
// certificate was read.
bool LoadClientCertificate(QSslConfiguration* configuration, const QString& path);
// Reads an RSA private key file (same suffix rule) with `password` (none
// when empty) into `configuration`; true when a key was read.
bool LoadClientPrivateKey(QSslConfiguration* configuration, const QString& path, const QByteArray& password);
