// Fuzz target: the CouchDB worker's revision step on any "Etag" value and any
// payload. The input's first line is the field value, the rest the payload.
// Beyond not crashing: whenever the payload is a JSON object and the value
// names a revision, the document is a JSON object whose one "_rev" is that
// revision.
#include "delivery/CouchDbRequestWorker.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const int end = input.indexOf('\n');
    const QByteArray etag = end < 0 ? input : input.left(end);
    const QString payload = end < 0 ? QString() : QString::fromUtf8(input.mid(end + 1));

    const QString revision = CouchDbRequestWorker::RevisionOfEtag(etag);
    const QString document = CouchDbRequestWorker::DocumentWithRevision(payload, revision);
    if (revision.isEmpty()) {
        if (document != payload)
            std::abort();
        return 0;
    }
    int first = 0;
    while (first < payload.size() && payload.at(first).isSpace())
        ++first;
    QJsonParseError error{};
    const QJsonDocument before = QJsonDocument::fromJson(payload.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !before.isObject() || first >= payload.size() ||
        payload.at(first) != QLatin1Char('{'))
        return 0;
    const QJsonDocument after = QJsonDocument::fromJson(document.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !after.isObject())
        std::abort();
    if (after.object().value(QStringLiteral("_rev")).toString() != revision)
        std::abort();
    if (after.object().size() != before.object().size() + (before.object().contains(QStringLiteral("_rev")) ? 0 : 1))
        std::abort();
    return 0;
}
