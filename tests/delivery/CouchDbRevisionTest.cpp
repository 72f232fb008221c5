// The revision step's text work: what an "Etag" field value names, and the
// document that carries it. Values come from the server and payloads from
// process values: whatever they hold, an object payload stays one valid
// JSON object with one "_rev".
#include "delivery/CouchDbRequestWorker.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

TEST(CouchDbRevisionTest, EtagValues)
{
    const struct {
        QByteArray etag;
        QString revision;
    } cases[] = {
        {"\"3-abc\"", QStringLiteral("3-abc")},
        {"3-abc", QStringLiteral("3-abc")},
        {"W/\"3-abc\"", QStringLiteral("3-abc")},
        {" \"3-abc\" ", QStringLiteral("3-abc")},
        {"", QString()},
        {"\"\"", QString()},
        {"\"", QString()},
        {"\"3-a\"b\"", QStringLiteral("3-ab")},
        {"W/", QStringLiteral("W/")},
        {"\"3-\xc3\xa9\"", QStringLiteral("3-\u00e9")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CouchDbRequestWorker::RevisionOfEtag(c.etag), c.revision) << c.etag.constData();
}

TEST(CouchDbRevisionTest, DocumentsCarryTheRevision)
{
    const struct {
        QString payload;
        QString revision;
        QString document;
    } cases[] = {
        {QStringLiteral("{\"v\":1}"), QStringLiteral("3-abc"), QStringLiteral("{\"_rev\": \"3-abc\",\"v\":1}")},
        {QStringLiteral("{}"), QStringLiteral("3-abc"), QStringLiteral("{\"_rev\": \"3-abc\"}")},
        {QStringLiteral("{\"v\":1}"), QString(), QStringLiteral("{\"v\":1}")},
        {QStringLiteral("\n\t{\"v\":1}"), QStringLiteral("1-a"), QStringLiteral("\n\t{\"_rev\": \"1-a\",\"v\":1}")},
        {QStringLiteral("{\n}"), QStringLiteral("1-a"), QStringLiteral("{\"_rev\": \"1-a\"\n}")},
        {QStringLiteral("[1]"), QStringLiteral("1-a"), QStringLiteral("[1]")},
        {QStringLiteral(""), QStringLiteral("1-a"), QStringLiteral("")},
        {QStringLiteral("   "), QStringLiteral("1-a"), QStringLiteral("   ")},
        // A "_rev" of an inner object is no revision of the document.
        {QStringLiteral("{\"in\":{\"_rev\":\"x\"}}"), QStringLiteral("1-a"),
         QStringLiteral("{\"_rev\": \"1-a\",\"in\":{\"_rev\":\"x\"}}")},
        {QStringLiteral("{\"_rev\":\"1-old\",\"b\":2,\"a\":1}"), QStringLiteral("2-new"),
         QStringLiteral("{\"_rev\":\"2-new\",\"a\":1,\"b\":2}")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CouchDbRequestWorker::DocumentWithRevision(c.payload, c.revision), c.document)
            << c.payload.toStdString();
    }
}

TEST(CouchDbRevisionTest, HostileRevisionsStayInsideTheirString)
{
    const QString revisions[] = {
        QStringLiteral("1-a\"b"),       QStringLiteral("1-a\\b"),        QStringLiteral("1-\",\"x\":\"y"),
        QStringLiteral("1-a\nb\u0001"), QStringLiteral("1-\u00e9\u4e2d"), QString(10000, QLatin1Char('r')),
    };
    const QString payloads[] = {QStringLiteral("{\"v\":1}"), QStringLiteral("{}"), QStringLiteral("{\"_rev\":\"0\"}")};
    for (const QString& revision : revisions) {
        for (const QString& payload : payloads) {
            const QString document = CouchDbRequestWorker::DocumentWithRevision(payload, revision);
            QJsonParseError error{};
            const QJsonDocument parsed = QJsonDocument::fromJson(document.toUtf8(), &error);
            ASSERT_EQ(error.error, QJsonParseError::NoError) << document.left(200).toStdString();
            ASSERT_TRUE(parsed.isObject());
            EXPECT_EQ(parsed.object().value(QStringLiteral("_rev")).toString(), revision);
            EXPECT_FALSE(parsed.object().contains(QStringLiteral("x")));
            EXPECT_EQ(document.count(QStringLiteral("\"_rev\"")), 1) << document.left(200).toStdString();
        }
    }
}

} // namespace
