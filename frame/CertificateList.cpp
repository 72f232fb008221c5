/*
 * Turns certificate folders and files on disk into the lists and TLS settings the connection
 * manager uses. One half fills a list keyed by digest and looks a peer's certificate up in it; the
 * other builds paths from configured texts and loads a client certificate or key into an SSL
 * configuration. No state is kept here: the caller owns the list and the configuration and does
 * the locking.
 */
#include "frame/CertificateList.h"

#include "frame/HostCallbacks.h"
#include "runtime/HGCmnConvert.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSslKey>

namespace {

// PEM when the file suffix is exactly "pem" (letter case counting), else DER.
QSsl::EncodingFormat encodingOf(const QString& path)
{
    // Just the part after the last dot counts: "client.crt.pem" is read as PEM, "client.PEM" as
    // DER.
    return QFileInfo(path).suffix() == QLatin1String("pem") ? QSsl::Pem : QSsl::Der;
}

// The content of an existing file; false when it is missing, not a file or
// cannot be read (the last one traced).
bool readFile(const QString& path, QByteArray* content)
{
    const QFileInfo info(path);
    // An empty file text makes the path the base folder itself, which exists but is no file, so an
    // unset setting ends here silently.
    if (!info.exists() || !info.isFile())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        HostTraceF(0, 2, u"Certificate file %s could not be opened: %s!", ToHGCmnString(path).c_str(),
                   ToHGCmnString(file.errorString()).c_str());
        return false;
    }
    *content = file.readAll();
    return true;
}

} // namespace

int AddCertificatesFromFolder(CertificateList* list, const QString& folder, uint32_t flag)
{
    if (!list || folder.isEmpty())
        return 0;
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(
        folder + QStringLiteral("/*.der"), QSsl::Der, QSslCertificate::PatternSyntax::Wildcard);
    int read = 0;
    for (const QSslCertificate& certificate : certificates) {
        if (certificate.isNull())
            continue;
        const QByteArray digest = certificate.digest(QCryptographicHash::Md5);
        auto entry = list->find(digest);
        // A known digest changes just its flag, so the last call wins: loaded with 1, then with 0,
        // the entry ends at 0.
        if (entry == list->end())
            list->insert(digest, CertificateListEntry{certificate, flag});
        else
            entry->flag = flag;
        // Counts files, not entries: two copies of one certificate add 2 here but one entry to the
        // list.
        ++read;
    }
    return read;
}

const CertificateListEntry* FindCertificate(const CertificateList& list, const QSslCertificate& certificate)
{
    if (certificate.isNull())
        return nullptr;
    const auto entry = list.constFind(certificate.digest(QCryptographicHash::Md5));
    // The pointer leads into the caller's list, so that list must outlive it unchanged.
    return entry == list.constEnd() ? nullptr : &entry.value();
}

QString CertificateFolderPath(const QString& instanceFolder, const QString& folderText)
{
    QString folder = folderText;
    // Dots go before the instance folder is prepended, so its own stay: "..\pki" becomes "/pki"
    // below it.
    folder.remove(QLatin1Char('.'));
    folder.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return instanceFolder + folder;
}

QString CertificateFilePath(const QString& base, const QString& fileText)
{
    QString file = fileText;
    file.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return base + file;
}

bool LoadClientCertificate(QSslConfiguration* configuration, const QString& path)
{
    QByteArray content;
    if (!configuration || !readFile(path, &content))
        return false;
    const QSslCertificate certificate(content, encodingOf(path));
    if (certificate.isNull()) {
        HostTraceF(0, 2, u"Client certificate file %s is not a certificate!", ToHGCmnString(path).c_str());
        return false;
    }
    configuration->setLocalCertificate(certificate);
    return true;
}

bool LoadClientPrivateKey(QSslConfiguration* configuration, const QString& path, const QByteArray& password)
{
    QByteArray content;
    if (!configuration || !readFile(path, &content))
        return false;
    // A false result for a connection's own key makes ApplyClientCertificate load the kind's
    // default files instead.
    const QSslKey key(content, QSsl::Rsa, encodingOf(path), QSsl::PrivateKey, password);
    if (key.isNull()) {
        // The password is never part of a trace.
        HostTraceF(0, 2, u"Client private key file %s is not an RSA private key or its password does not fit!",
                   ToHGCmnString(path).c_str());
        return false;
    }
    configuration->setPrivateKey(key);
    return true;
}
