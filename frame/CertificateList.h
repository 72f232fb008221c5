// The certificates a destination kind trusts or rejects, ordered by their
// MD5 digest (compared as bytes); two certificates with the same digest are
// one entry. Changed and read under apiLock.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QSslCertificate>

#include <cstdint>

struct CertificateListEntry {
    QSslCertificate certificate;
    uint32_t flag = 0; // 1 trusted, 0 rejected
};

using CertificateList = QMap<QByteArray, CertificateListEntry>; // MD5 digest -> entry
