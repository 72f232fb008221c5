// The store-and-forward file of a connection: requests stored and read back
// through the ring file, the ring's bytes on disk where a record wraps, its
// limits with roll-over off and on, its configuration, and stored data that
// was cut or changed behind the store's back.
#include "delivery/RequestSafTask.h"

#include "actions/RestTriggerAction.h"
#include "delivery/IRequestWorker.h"
#include "delivery/RestRequest.h"
#include "frame/InstanceFolder.h"
#include "runtime/HGCmnConvert.h"
#include "tests/fuzz/RecordFuzzSetup.h"
#include "tests/support/InProcessPlugin.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QtEndian>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using configtest::line;
using inprocess::PluginTest;

constexpr qint64 kField = 8; // the length field in front of every record

// A record's length field as it stands on disk.
QByteArray lengthField(qint64 length)
{
    QByteArray field(8, '\0');
    qToBigEndian<qint64>(length, field.data());
    return field;
}

// Recognisable bytes: no two seeds give the same run.
QByteArray pattern(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((seed * 37 + i * 11 + (i >> 8)) & 0xFF);
    return bytes;
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Changes the file behind the store's back.
void overwriteAt(const QString& path, qint64 offset, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.seek(offset));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

void cutFile(const QString& path, qint64 size)
{
    ASSERT_TRUE(QFile::resize(path, size));
}

std::u16string text(const QString& value)
{
    return value.toStdU16String();
}

class RequestSafTaskTest : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        configure();
    }
    void TearDown() override
    {
        for (const QString& taskId : m_taskIds)
            RequestSafTask::removeInstance(taskId);
        PluginTest::TearDown();
    }

    // r1 with the action Rest1 (and the CouchDB and MongoDB connections the
    // stored records of the other suites use).
    void configure()
    {
        parse(recordfuzz::kConnections);
        parseActions(recordfuzz::kActions);
        ASSERT_NE(restAction(), nullptr);
    }
    RestTriggerAction* restAction() { return action<RestTriggerAction>(u"r1", "Rest1"); }

    // A request of Rest1 whose payload ends in `tail`.
    std::unique_ptr<RestRequest> request(const QString& tail)
    {
        auto made = std::make_unique<RestRequest>(restAction());
        made->appendPayload(tail);
        return made;
    }
    static QString payloadOf(const std::unique_ptr<IRequest>& request)
    {
        return request ? request->payload() : QString();
    }

    // A store the test owns (removed at its end), not yet initialised.
    RequestSafTask* store(const QString& taskId)
    {
        m_taskIds.push_back(taskId);
        return RequestSafTask::instance(taskId);
    }
    // A store in the test's folder, opened. ringBytes 0 keeps the default.
    RequestSafTask* openStore(const QString& taskId, qint64 ringBytes = 0, uint32_t maxStored = 0,
                              bool rollOver = false)
    {
        RequestSafTask* made = store(taskId);
        made->setFolderName(ToHGCmnString(folder()));
        if (ringBytes > 0)
            made->setMaxFileSizeBytes(ringBytes);
        if (maxStored > 0)
            made->setMaxStoredRequests(maxStored);
        made->setRollOver(rollOver);
        EXPECT_TRUE(made->init());
        return made;
    }
    QString folder() const { return QString::fromStdString(m_folder.path()); }

    // Moves both positions of an empty ring (roll-over off) to `offset`: a
    // record that ends there is stored and read back.
    static void placeAt(RequestSafTask* ring, qint64 offset)
    {
        ASSERT_EQ(ring->storedCount(), 0u);
        const qint64 start = ring->positions().writePosition;
        ASSERT_GE(offset - start, kField);
        ASSERT_TRUE(ring->storeBytes(pattern(static_cast<int>(offset - start - kField), 99)));
        QByteArray filler;
        ASSERT_TRUE(ring->readBytes(&filler));
        ASSERT_EQ(ring->positions().readPosition, offset);
        ASSERT_EQ(ring->positions().writePosition, offset);
    }

    // Traces with exactly this text.
    size_t countTrace(const std::u16string& wanted)
    {
        std::lock_guard<std::mutex> lock(inprocess::traceLock());
        size_t count = 0;
        for (const inprocess::RecordedTrace& trace : inprocess::traces())
            count += trace.text == wanted ? 1 : 0;
        return count;
    }
    static std::u16string flushed(const QString& taskId)
    {
        return text(QStringLiteral("RequestSafTask %1 flushFile: File is flushed.").arg(taskId));
    }

    testsupport::TempDir m_folder;
    std::vector<QString> m_taskIds;
};

TEST_F(RequestSafTaskTest, StoredRequestReadsBackWithSameKindAndFields)
{
    RequestSafTask* saf = openStore(QStringLiteral("roundtrip"));
    const auto original = request(QStringLiteral("{\"v\":42}"));
    const QByteArray record = IRequest::WriteRecord(*original);

    EXPECT_EQ(saf->storedCount(), 0u);
    RequestSafTask::RequestList handedBack;
    ASSERT_TRUE(saf->addRequest(*original, &handedBack));
    EXPECT_TRUE(handedBack.empty());
    EXPECT_EQ(saf->storedCount(), 1u);
    EXPECT_FALSE(saf->full());
    // On disk: the length field, then the request's record.
    EXPECT_EQ(fileBytes(saf->path()).toHex().toStdString(),
              (lengthField(record.size()) + record).toHex().toStdString());
    EXPECT_EQ(QFileInfo(saf->path()).absolutePath(), QFileInfo(folder()).absoluteFilePath());
    // The write's traces, whose texts are put together from their parts.
    const qint64 end = kField + record.size();
    EXPECT_TRUE(hasTrace(3, text(QStringLiteral("RequestSafTask roundtrip writeToFile: byte array of length %1.")
                                     .arg(record.size()))));
    EXPECT_TRUE(hasTrace(3, text(QStringLiteral("RequestSafTask roundtrip writeToFile: added requests incremented to "
                                                "1, resulted write file position %1, file size %1")
                                     .arg(end))));

    RequestSafTask::RequestList list;
    ASSERT_TRUE(saf->getRequestList(&list, 5));
    ASSERT_EQ(list.size(), 1u);
    auto* back = dynamic_cast<RestRequest*>(list[0].get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->requestKind(), original->requestKind());
    EXPECT_EQ(back->action(), restAction());
    EXPECT_EQ(back->actionName(), original->actionName());
    EXPECT_EQ(back->taskId(), original->taskId());
    EXPECT_EQ(back->url(), original->url());
    EXPECT_EQ(back->payload(), original->payload());
    EXPECT_EQ(back->operation(), original->operation());
    EXPECT_EQ(IRequest::WriteRecord(*back), record);
    EXPECT_EQ(saf->storedCount(), 0u);
    EXPECT_FALSE(saf->full());
    EXPECT_EQ(saf->positions().readPosition, kField + record.size());
}

TEST_F(RequestSafTaskTest, RecordAtTheRingsEndIsSplitAndReadsBackWhole)
{
    const QString id = QStringLiteral("split");
    RequestSafTask* saf = openStore(id, 1000);
    placeAt(saf, 950);
    const QByteArray payload = pattern(100, 1);
    ASSERT_TRUE(saf->storeBytes(payload));

    // The filler record stays where it was, except where the new record
    // lies: its length field at 950, 42 bytes up to 1000, 58 from 0.
    QByteArray expected = lengthField(942) + pattern(942, 99);
    ASSERT_EQ(expected.size(), 950);
    expected += lengthField(100) + payload.left(42);
    expected.replace(0, 58, payload.mid(42));
    ASSERT_EQ(expected.size(), 1000);
    EXPECT_EQ(fileBytes(saf->path()).toHex().toStdString(), expected.toHex().toStdString());
    EXPECT_EQ(saf->positions().writePosition, 58);
    EXPECT_EQ(saf->positions().maxFileSize, 1000);
    EXPECT_TRUE(hasTrace(3, u"RequestSafTask split writeToFile: byte array of length 100."));
    EXPECT_TRUE(hasTrace(3, text(QStringLiteral("RequestSafTask split writeToFile: added requests incremented to 1, "
                                                "resulted write file position 58, file size 1000"))));

    QByteArray back;
    ASSERT_TRUE(saf->readBytes(&back));
    EXPECT_EQ(back, payload);
    EXPECT_EQ(saf->positions().readPosition, 58);
    EXPECT_EQ(saf->storedCount(), 0u);
}

TEST_F(RequestSafTaskTest, LengthFieldCrossingTheEndGrowsTheRingUntilTheNextFlush)
{
    const QString id = QStringLiteral("excess");
    RequestSafTask* saf = openStore(id, 1000);
    placeAt(saf, 997);
    const QByteArray payload = pattern(20, 2);
    ASSERT_TRUE(saf->storeBytes(payload));

    EXPECT_TRUE(hasTrace(3, u"RequestSafTask excess writeToFile: writing number of bytes header results write file "
                            u"index 1005 exceeding max file size 1005 with 5 bytes"));
    EXPECT_TRUE(hasTrace(3, u"RequestSafTask excess writeToFile: split data first part length is 0"));
    const QByteArray file = fileBytes(saf->path());
    ASSERT_EQ(file.size(), 1005);
    EXPECT_EQ(file.mid(997), lengthField(20));
    EXPECT_EQ(file.left(20), payload); // the whole payload from offset 0
    EXPECT_EQ(saf->positions().maxFileSize, 1005);
    EXPECT_EQ(saf->positions().totalHeaderExcess, 5);

    QByteArray back;
    ASSERT_TRUE(saf->readBytes(&back));
    EXPECT_EQ(back, payload);

    // A read inconsistency flushes the store, and the ring is back to the
    // size it was configured with.
    ASSERT_TRUE(saf->storeBytes(pattern(30, 3)));
    cutFile(saf->path(), 25);
    EXPECT_FALSE(saf->readBytes(&back));
    EXPECT_EQ(countTrace(flushed(id)), 1u);
    EXPECT_EQ(saf->storedCount(), 0u);
    EXPECT_EQ(saf->positions().maxFileSize, 1000);
    EXPECT_EQ(saf->positions().totalHeaderExcess, 0);
    EXPECT_EQ(saf->positions().writePosition, 0);
    EXPECT_EQ(QFileInfo(saf->path()).size(), 0);

    ASSERT_TRUE(saf->storeBytes(payload));
    ASSERT_TRUE(saf->readBytes(&back));
    EXPECT_EQ(back, payload);
}

TEST_F(RequestSafTaskTest, RollOverOffRefusesOverTheCountUntilARead)
{
    const QString id = QStringLiteral("count");
    RequestSafTask* saf = openStore(id, 0, 2);
    RequestSafTask::RequestList handedBack;
    // The count is checked before the write: the file holds up to three.
    for (const char* tail : {"a", "b", "c"})
        ASSERT_TRUE(saf->addRequest(*request(QString::fromLatin1(tail)), &handedBack)) << tail;
    EXPECT_FALSE(saf->full());
    const QByteArray before = fileBytes(saf->path());

    EXPECT_FALSE(saf->addRequest(*request(QStringLiteral("d")), &handedBack));
    const std::u16string countTraceText =
        u"RequestSafTask count writeToFile: added requests number 3 exceeds maximum stored requests number 2.";
    EXPECT_EQ(countTrace(countTraceText), 1u);
    EXPECT_TRUE(saf->full());
    // Full: refused at once, without a trace, and the file is unchanged.
    EXPECT_FALSE(saf->addRequest(*request(QStringLiteral("e")), &handedBack));
    EXPECT_EQ(countTrace(countTraceText), 1u);
    EXPECT_EQ(fileBytes(saf->path()), before);
    EXPECT_EQ(saf->storedCount(), 3u);
    EXPECT_TRUE(handedBack.empty());

    RequestSafTask::RequestList list;
    ASSERT_TRUE(saf->getRequestList(&list, 1));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(payloadOf(list[0]).endsWith(QLatin1Char('a')));
    EXPECT_FALSE(saf->full());
    EXPECT_TRUE(saf->addRequest(*request(QStringLiteral("f")), &handedBack));
    EXPECT_EQ(saf->storedCount(), 3u);
}

TEST_F(RequestSafTaskTest, RollOverHandsBackTheOldestOverTheCount)
{
    RequestSafTask* saf = openStore(QStringLiteral("rollcount"), 0, 2, true);
    RequestSafTask::RequestList handedBack;
    ASSERT_TRUE(saf->addRequest(*request(QStringLiteral("a")), &handedBack));
    ASSERT_TRUE(saf->addRequest(*request(QStringLiteral("b")), &handedBack));
    EXPECT_TRUE(handedBack.empty());

    ASSERT_TRUE(saf->addRequest(*request(QStringLiteral("c")), &handedBack));
    ASSERT_EQ(handedBack.size(), 1u);
    EXPECT_TRUE(payloadOf(handedBack[0]).endsWith(QLatin1Char('a')));
    EXPECT_EQ(handedBack[0]->action(), restAction());
    EXPECT_EQ(saf->storedCount(), 2u);
    EXPECT_TRUE(hasTrace(3, u"RequestSafTask rollcount retrieveRequestsFromBeingOverwritten: added requests number 2 "
                            u"exceeds maximum stored requests number 2."));

    RequestSafTask::RequestList list;
    ASSERT_TRUE(saf->getRequestList(&list, 5));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(payloadOf(list[0]).endsWith(QLatin1Char('b')));
    EXPECT_TRUE(payloadOf(list[1]).endsWith(QLatin1Char('c')));
}

TEST_F(RequestSafTaskTest, RollOverMakesRoomBySizeAndRefusesARecordLongerThanTheRing)
{
    const qint64 length = kField + IRequest::WriteRecord(*request(QStringLiteral("a"))).size();
    // Room for three records and half of a fourth.
    RequestSafTask* saf = openStore(QStringLiteral("rollsize"), 3 * length + length / 2, 0, true);
    RequestSafTask::RequestList handedBack;
    for (const char* tail : {"a", "b", "c"})
        ASSERT_TRUE(saf->addRequest(*request(QString::fromLatin1(tail)), &handedBack)) << tail;
    EXPECT_TRUE(handedBack.empty());

    // The fourth needs the oldest one's room, and wraps into it.
    ASSERT_TRUE(saf->addRequest(*request(QStringLiteral("d")), &handedBack));
    ASSERT_EQ(handedBack.size(), 1u);
    EXPECT_TRUE(payloadOf(handedBack[0]).endsWith(QLatin1Char('a')));
    EXPECT_EQ(saf->storedCount(), 3u);
    EXPECT_LT(saf->positions().writePosition, saf->positions().readPosition);

    // A record longer than the whole ring can never be stored: refused
    // without taking the stored ones out.
    handedBack.clear();
    const auto huge = request(QString(static_cast<int>(2 * length), QLatin1Char('x')));
    EXPECT_FALSE(saf->addRequest(*huge, &handedBack));
    EXPECT_TRUE(handedBack.empty());
    EXPECT_EQ(saf->storedCount(), 3u);
    EXPECT_FALSE(saf->full());

    RequestSafTask::RequestList list;
    ASSERT_TRUE(saf->getRequestList(&list, 5));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_TRUE(payloadOf(list[0]).endsWith(QLatin1Char('b')));
    EXPECT_TRUE(payloadOf(list[1]).endsWith(QLatin1Char('c')));
    EXPECT_TRUE(payloadOf(list[2]).endsWith(QLatin1Char('d')));
}

TEST_F(RequestSafTaskTest, RollOverFlushesWhenAWrappedReadDoesNotEndWhereItsWriteDid)
{
    const QString id = QStringLiteral("rollsplit");
    const qint64 length = kField + IRequest::WriteRecord(*request(QStringLiteral("a"))).size();
    RequestSafTask* saf = openStore(id, 1000);
    placeAt(saf, 1000 - length / 2);
    saf->setRollOver(true);
    RequestSafTask::RequestList handedBack;
    ASSERT_TRUE(saf->addRequest(*request(QStringLiteral("a")), &handedBack));
    const qint64 endOfWrite = saf->positions().writePosition;
    ASSERT_LT(endOfWrite, 1000 - length / 2); // it wrapped

    // One byte less in its length: the read ends one byte early.
    overwriteAt(saf->path(), 1000 - length / 2, lengthField(length - kField - 1));
    RequestSafTask::RequestList list;
    EXPECT_FALSE(saf->getRequestList(&list, 5));
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(hasTrace(3, text(QStringLiteral("RequestSafTask rollsplit readFromFile: rolled over read file position "
                                                "%1 different than rolled over write file position %2.")
                                     .arg(endOfWrite - 1)
                                     .arg(endOfWrite))));
    EXPECT_EQ(countTrace(flushed(id)), 1u);
    EXPECT_EQ(saf->storedCount(), 0u);
}

TEST_F(RequestSafTaskTest, InitStartsEveryRunWithAnEmptyFile)
{
    const QString id = QStringLiteral("rerun");
    const QString path = folder() + QLatin1Char('/') + RequestSafTask::FileNameOf(id);
    {
        QFile left(path);
        ASSERT_TRUE(left.open(QIODevice::WriteOnly));
        ASSERT_EQ(left.write(pattern(300, 5)), 300);
    }
    RequestSafTask* saf = openStore(id);
    EXPECT_EQ(saf->path(), path);
    EXPECT_TRUE(hasTrace(3, u"RequestSafTask rerun init: file found and removed."));
    EXPECT_EQ(QFileInfo(path).size(), 0);
    EXPECT_TRUE(saf->init());
    EXPECT_TRUE(hasTrace(3, u"RequestSafTask rerun init: instance initialization already performed."));

    // Removing the store keeps its file; the next store of the task id
    // starts empty again.
    ASSERT_TRUE(saf->addRequest(*request(QStringLiteral("a")), nullptr));
    RequestSafTask::removeInstance(id);
    EXPECT_EQ(RequestSafTask::find(id), nullptr);
    EXPECT_GT(QFileInfo(path).size(), 0);
    clearTraces();
    RequestSafTask* again = openStore(id);
    EXPECT_TRUE(hasTrace(3, u"RequestSafTask rerun init: file found and removed."));
    EXPECT_EQ(again->storedCount(), 0u);
    EXPECT_EQ(QFileInfo(path).size(), 0);
    EXPECT_EQ(RequestSafTask::find(id), again);
    EXPECT_EQ(RequestSafTask::instance(id), again);
}

TEST_F(RequestSafTaskTest, GetRequestListReturnsEveryStoredRequestInOrder)
{
    RequestSafTask* saf = openStore(QStringLiteral("list"));
    ASSERT_TRUE(saf->addRequest(*request(QStringLiteral("first")), nullptr));
    ASSERT_TRUE(saf->addRequest(*request(QStringLiteral("second")), nullptr));
    RequestSafTask::RequestList list;
    ASSERT_TRUE(saf->getRequestList(&list, 5));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(payloadOf(list[0]).endsWith(QStringLiteral("first")));
    EXPECT_TRUE(payloadOf(list[1]).endsWith(QStringLiteral("second")));
    EXPECT_EQ(saf->storedCount(), 0u);

    EXPECT_FALSE(saf->getRequestList(&list, 5));
    EXPECT_TRUE(hasTrace(3, u"RequestSafTask list get request list: number of added requests is null, or "
                            u"RequestSafTask instance is not initialized."));
    EXPECT_EQ(list.size(), 2u);
}

// Requests of several actions stored in turn come back in one batch in
// their order, each with its own action, URL and header fields, whatever
// the request before it in the batch was.
TEST_F(RequestSafTaskTest, BatchOfInterleavedActionsReadsBackEachAsItWasStored)
{
    parseActions(line({u"REST_REQ", u"Default", u"r1", u"Rest2", u"Active", u"\"other\"", u"PUT",
                       u"{\"X-Line\":\"2\"}", u"{}", u"text/plain", u"x"}));
    auto* rest2 = action<RestTriggerAction>(u"r1", "Rest2");
    ASSERT_NE(rest2, nullptr);
    RequestSafTask* saf = openStore(QStringLiteral("interleaved"));
    std::vector<std::unique_ptr<RestRequest>> stored;
    for (int i = 0; i < 12; ++i) {
        // Rest1 twice, Rest2 once, Rest1, Rest2 twice, ...
        RestTriggerAction* made = (i % 3 == 2 || i % 6 == 4) ? rest2 : restAction();
        stored.push_back(std::make_unique<RestRequest>(made));
        stored.back()->appendPayload(QString::number(i));
        ASSERT_TRUE(saf->addRequest(*stored.back(), nullptr));
    }
    RequestSafTask::RequestList list;
    ASSERT_TRUE(saf->getRequestList(&list, 100));
    ASSERT_EQ(list.size(), stored.size());
    for (size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        auto* back = dynamic_cast<RestRequest*>(list[i].get());
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->action(), stored[i]->action());
        EXPECT_EQ(back->payload(), stored[i]->payload());
        EXPECT_EQ(back->operation(), stored[i]->operation());
        EXPECT_EQ(back->headers(), stored[i]->headers());
        ASSERT_NE(back->networkRequest(), nullptr);
        EXPECT_TRUE(*back->networkRequest() == *stored[i]->networkRequest());
        EXPECT_EQ(IRequest::WriteRecord(*back), IRequest::WriteRecord(*stored[i]));
    }
}

TEST_F(RequestSafTaskTest, SettersRefuseEmptyAndZeroAndKeepThePreviousValue)
{
    RequestSafTask* saf = store(QStringLiteral("setters"));
    saf->setFolderName(ToHGCmnString(folder() + QStringLiteral("/kept")));
    saf->setMaxFileSize(1);
    saf->setMaxStoredRequests(1);
    StoreAndForwardSettings refused; // empty folder, 0 MiB
    refused.maxStoredRequests = 0;
    saf->configure(refused);
    EXPECT_TRUE(hasTrace(3, u"RequestSafTask setters setFolderName: folder name path is empty."));
    EXPECT_TRUE(hasTrace(3, u"RequestSafTask setters setMaxFileSize: max file size is zero."));
    EXPECT_TRUE(hasTrace(3, u"RequestSafTask setters setMaxStoredRequests: max stored requests number is zero."));
    saf->setMaxFileSizeBytes(0);
    saf->setMaxFileSizeBytes(-1);
    EXPECT_EQ(countTrace(u"RequestSafTask setters setMaxFileSize: max file size is zero."), 3u);

    // Not yet initialised: nothing is stored or read.
    EXPECT_FALSE(saf->addRequest(*request(QStringLiteral("a")), nullptr));
    EXPECT_TRUE(hasTrace(3, u"RequestSafTask setters add request: RequestSafTask instance not initialized."));
    RequestSafTask::RequestList list;
    EXPECT_FALSE(saf->getRequestList(&list, 1));

    ASSERT_TRUE(saf->init());
    EXPECT_EQ(saf->path(), folder() + QStringLiteral("/kept/setters.bin"));
    EXPECT_EQ(saf->positions().maxFileSize, 1048576);
    // The ring's size is fixed once the file is open.
    saf->setMaxFileSize(2);
    EXPECT_TRUE(
        hasTrace(3, u"RequestSafTask setters setMaxFileSize: file already opened, max file size 1048576 kept."));
    EXPECT_EQ(saf->positions().maxFileSize, 1048576);
    // maxStoredRequests 1 was kept: two fit (the count is checked before
    // the write), the third does not.
    EXPECT_TRUE(saf->addRequest(*request(QStringLiteral("a")), nullptr));
    EXPECT_TRUE(saf->addRequest(*request(QStringLiteral("b")), nullptr));
    EXPECT_FALSE(saf->addRequest(*request(QStringLiteral("c")), nullptr));
    EXPECT_TRUE(hasTrace(3, u"RequestSafTask setters writeToFile: added requests number 2 exceeds maximum stored "
                            u"requests number 1."));
}

TEST_F(RequestSafTaskTest, InitResolvesTheFolderOrSaysWhyItCannot)
{
    // The test runs without an instance on its command line, so a store's
    // folder starts empty.
    ASSERT_FALSE(BuildInstanceFolder(nullptr));
    RequestSafTask* noFolder = store(QStringLiteral("nofolder"));
    EXPECT_FALSE(noFolder->init());
    EXPECT_TRUE(hasTrace(3, u"RequestSafTask nofolder init: folder name path is empty."));

    QFile inTheWay(folder() + QStringLiteral("/file"));
    ASSERT_TRUE(inTheWay.open(QIODevice::WriteOnly));
    inTheWay.close();
    ASSERT_TRUE(QDir(folder()).mkpath(QStringLiteral("taken/dir.bin")));

    struct Case {
        const char* taskId;
        QString folder;
        QString path;          // empty: init fails
        std::u16string trace;  // written either way
    };
    const std::vector<Case> cases = {
        {"created", folder() + QStringLiteral("/a/b/"), folder() + QStringLiteral("/a/b/created.bin"), u""},
        {"backslash", folder() + QStringLiteral("\\c\\d\\"), folder() + QStringLiteral("/c/d/backslash.bin"), u""},
        // A trailing separator makes a last name with a dot a folder; without
        // one the name is taken for a file and the folder above is used.
        {"dotted", folder() + QStringLiteral("/saf.d/"), folder() + QStringLiteral("/saf.d/dotted.bin"), u""},
        {"filename", folder() + QStringLiteral("/e/store.bin"), folder() + QStringLiteral("/e/filename.bin"), u""},
        {"blocked", folder() + QStringLiteral("/file/sub"), QString(),
         text(QStringLiteral("RequestSafTask blocked init: folder %1/file/sub cannot be used.").arg(folder()))},
        {"dir", folder() + QStringLiteral("/taken"), QString(), u"RequestSafTask dir init: opening file unsuccessful."},
    };
    for (const Case& c : cases) {
        RequestSafTask* saf = store(QString::fromLatin1(c.taskId));
        saf->setFolderName(ToHGCmnString(c.folder));
        EXPECT_EQ(saf->init(), !c.path.isEmpty()) << c.taskId;
        if (!c.path.isEmpty()) {
            EXPECT_EQ(saf->path(), c.path) << c.taskId;
            EXPECT_TRUE(QFileInfo(c.path).isFile()) << c.taskId;
            EXPECT_TRUE(saf->addRequest(*request(QStringLiteral("a")), nullptr)) << c.taskId;
        } else {
            EXPECT_FALSE(saf->addRequest(*request(QStringLiteral("a")), nullptr)) << c.taskId;
        }
        if (!c.trace.empty()) {
            EXPECT_TRUE(hasTrace(3, c.trace)) << c.taskId;
        }
    }
}

TEST_F(RequestSafTaskTest, TaskIdsMakeDistinctFileNamesInsideTheFolder)
{
    struct Case {
        QString taskId;
        QString fileName;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("plain-id_1.v2"), QStringLiteral("plain-id_1.v2.bin")},
        {QStringLiteral("../x"), QStringLiteral("%2E.%2Fx.bin")},
        {QStringLiteral("a/b"), QStringLiteral("a%2Fb.bin")},
        {QStringLiteral("a\\b"), QStringLiteral("a%5Cb.bin")},
        {QStringLiteral("."), QStringLiteral("%2E.bin")},
        {QStringLiteral(".."), QStringLiteral("%2E..bin")},
        {QStringLiteral("%2F"), QStringLiteral("%252F.bin")},
        {QStringLiteral("/"), QStringLiteral("%2F.bin")},
        {QStringLiteral("tab\there"), QStringLiteral("tab%09here.bin")},
        {QString::fromUtf16(u"del\u007f"), QStringLiteral("del%7F.bin")},
        {QString::fromUtf16(u"Pr\u00fcfstand \u6e29\u5ea6"), QString::fromUtf16(u"Pr\u00fcfstand \u6e29\u5ea6.bin")},
    };
    const QString canonical = QFileInfo(folder()).canonicalFilePath();
    QSet<QString> names;
    for (const Case& c : cases) {
        const QString name = RequestSafTask::FileNameOf(c.taskId);
        EXPECT_EQ(name, c.fileName) << c.taskId.toStdString();
        names.insert(name);
        RequestSafTask* saf = openStore(c.taskId);
        ASSERT_TRUE(saf->addRequest(*request(c.taskId), nullptr)) << c.taskId.toStdString();
        EXPECT_EQ(QFileInfo(saf->path()).canonicalPath(), canonical) << c.taskId.toStdString();
    }
    EXPECT_EQ(names.size(), static_cast<int>(cases.size()));
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files | QDir::Hidden).size(), static_cast<int>(cases.size()));
}

// Records cut or changed behind the store's back: the read fails, the store
// flushes where the length does not fit, and a record that is whole but
// makes no request is skipped without a flush.
TEST_F(RequestSafTaskTest, StoredDataChangedBehindTheStoresBackIsNeverTrusted)
{
    struct Layout {
        QString path;
        qint64 firstLength; // bytes behind the first length field
        qint64 second;      // offset of the second record
        qint64 ring;
    };
    struct Case {
        const char* name;
        std::function<void(const Layout&)> change;
        std::vector<const char*> readBack; // tails of the requests still read
        bool flushes;
    };
    const std::vector<Case> cases = {
        {"FileCutInsideTheFirstRecord", [](const Layout& l) { cutFile(l.path, kField + 10); }, {}, true},
        {"FileCutInsideTheLengthField", [](const Layout& l) { cutFile(l.path, 4); }, {}, true},
        {"FileCutInsideTheSecondRecord", [](const Layout& l) { cutFile(l.path, l.second + kField + 3); }, {"a"}, true},
        {"NegativeLength", [](const Layout& l) { overwriteAt(l.path, 0, lengthField(-5)); }, {}, true},
        {"LengthLargerThanTheRing", [](const Layout& l) { overwriteAt(l.path, 0, lengthField(l.ring + 1)); }, {}, true},
        {"LengthLargerThanTheFile", [](const Layout& l) { overwriteAt(l.path, 0, lengthField(2 * l.second)); }, {},
         true},
        {"HugeLength", [](const Layout& l) { overwriteAt(l.path, l.second, QByteArray(8, '\x7f')); }, {"a"}, true},
        // One byte short: the first record is cut, the second read from a
        // shifted position.
        {"LengthOneShort", [](const Layout& l) { overwriteAt(l.path, 0, lengthField(l.firstLength - 1)); }, {}, true},
        {"UnknownKind", [](const Layout& l) { overwriteAt(l.path, kField, QByteArray::fromHex("00000007")); }, {"b"},
         false},
        {"OddTextLength", [](const Layout& l) { overwriteAt(l.path, kField + 4, QByteArray::fromHex("00000009")); },
         {"b"}, false},
        {"ActionNameChanged",
         [](const Layout& l) { overwriteAt(l.path, kField + 8 + 8, QByteArray::fromHex("0039")); }, {"b"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = QStringLiteral("bad-") + QString::fromLatin1(c.name);
        RequestSafTask* saf = openStore(id, 4096);
        ASSERT_TRUE(saf->addRequest(*request(QStringLiteral("a")), nullptr));
        const Layout layout{saf->path(), saf->positions().writePosition - kField, saf->positions().writePosition, 4096};
        ASSERT_TRUE(saf->addRequest(*request(QStringLiteral("b")), nullptr));
        c.change(layout);

        RequestSafTask::RequestList list;
        EXPECT_FALSE(saf->getRequestList(&list, 5));
        ASSERT_EQ(list.size(), c.readBack.size());
        for (size_t i = 0; i < list.size(); ++i)
            EXPECT_TRUE(payloadOf(list[i]).endsWith(QString::fromLatin1(c.readBack[i])));
        EXPECT_EQ(countTrace(flushed(id)), c.flushes ? 1u : 0u);
        EXPECT_EQ(saf->storedCount(), 0u);
        EXPECT_FALSE(saf->full());

        // The store goes on working.
        ASSERT_TRUE(saf->addRequest(*request(QStringLiteral("c")), nullptr));
        list.clear();
        ASSERT_TRUE(saf->getRequestList(&list, 5));
        ASSERT_EQ(list.size(), 1u);
        EXPECT_TRUE(payloadOf(list[0]).endsWith(QLatin1Char('c')));
    }
}

TEST_F(RequestSafTaskTest, WrappedRecordCutBehindTheStoresBackFlushes)
{
    const QString id = QStringLiteral("cutsplit");
    RequestSafTask* saf = openStore(id, 1000);
    placeAt(saf, 950);
    ASSERT_TRUE(saf->storeBytes(pattern(100, 1)));
    // The first part ends before the ring's end: not a wrap, a cut file.
    cutFile(saf->path(), 990);
    QByteArray back;
    EXPECT_FALSE(saf->readBytes(&back));
    EXPECT_TRUE(back.isEmpty());
    EXPECT_TRUE(hasTrace(3, u"RequestSafTask cutsplit readFromFile: expected length different than actual read length "
                            u"of byte array."));
    EXPECT_EQ(countTrace(flushed(id)), 1u);
}

// A length grown behind the store's back into stale bytes of an earlier
// lap: the record would end past the write position and leave the read
// position where no record starts, so the store flushes instead, and the
// next record comes back whole.
TEST_F(RequestSafTaskTest, LastRecordGrownIntoStaleBytesFlushes)
{
    const QString id = QStringLiteral("stale");
    RequestSafTask* saf = openStore(id, 1000);
    placeAt(saf, 500);
    placeAt(saf, 988);
    ASSERT_TRUE(saf->storeBytes(pattern(100, 1))); // wraps: 96 bytes from offset 0
    QByteArray back;
    ASSERT_TRUE(saf->readBytes(&back));
    ASSERT_EQ(saf->positions().readPosition, 96);
    ASSERT_TRUE(saf->storeBytes(pattern(20, 2))); // [96, 124), stale filler bytes behind it
    overwriteAt(saf->path(), 96, lengthField(50));

    EXPECT_FALSE(saf->readBytes(&back));
    EXPECT_EQ(countTrace(flushed(id)), 1u);
    EXPECT_EQ(saf->storedCount(), 0u);

    ASSERT_TRUE(saf->storeBytes(pattern(30, 3)));
    ASSERT_TRUE(saf->readBytes(&back));
    EXPECT_EQ(back, pattern(30, 3));
}

TEST_F(RequestSafTaskTest, RecordWhoseActionIsGoneIsConsumedWithoutAFlush)
{
    const QString id = QStringLiteral("gone");
    const QString rollId = QStringLiteral("gone-roll");
    RequestSafTask* saf = openStore(id);
    RequestSafTask* roll = openStore(rollId, 0, 1, true);
    ASSERT_TRUE(saf->addRequest(*request(QStringLiteral("a")), nullptr));
    ASSERT_TRUE(roll->addRequest(*request(QStringLiteral("a")), nullptr));

    // The gateway is configured again, without Rest1; the stores stay.
    PluginTest::TearDown();
    PluginTest::SetUp();
    parse(recordfuzz::kConnections);
    parseActions(line({u"REST_REQ", u"Default", u"r1", u"Rest2", u"Active", u"\"items\"", u"POST", u"{}", u"{}",
                       u"application/json", u"x"}));
    auto* rest2 = action<RestTriggerAction>(u"r1", "Rest2");
    ASSERT_NE(rest2, nullptr);

    RequestSafTask::RequestList list;
    EXPECT_FALSE(saf->getRequestList(&list, 5));
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(hasTrace(0, u"IRestRequest build network request unsuccessful, action not found: Rest1! "
                            u"Connection name r1 and type 32."));
    EXPECT_TRUE(hasTrace(3, u"RequestSafTask gone get request list: unsuccessful read."));
    EXPECT_EQ(countTrace(flushed(id)), 0u);
    EXPECT_EQ(saf->storedCount(), 0u);

    // Taken out to make room, the record that makes no request is dropped
    // with a trace; the new request is stored all the same.
    RequestSafTask::RequestList handedBack;
    EXPECT_TRUE(roll->addRequest(RestRequest(rest2), &handedBack));
    EXPECT_TRUE(handedBack.empty());
    EXPECT_TRUE(hasTrace(3, u"RequestSafTask gone-roll overwriteExceedingRequestsNumber: unsuccessful read."));
    EXPECT_EQ(roll->storedCount(), 1u);
    list.clear();
    ASSERT_TRUE(roll->getRequestList(&list, 5));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->action(), rest2);
}

// Many passes round the ring with records of mixed sizes (empty ones, ones
// that fill it, length fields that cross its end): every record comes back
// whole and in order.
TEST_F(RequestSafTaskTest, ManyWrapAroundsKeepOrderAndContent)
{
    const QString id = QStringLiteral("wraps");
    constexpr qint64 kRing = 4096;
    RequestSafTask* saf = openStore(id, kRing);
    std::mt19937 random(20240611u);
    std::deque<QByteArray> expected;
    int seed = 0;
    int wraps = 0;
    int refused = 0;
    const auto readOne = [&]() {
        QByteArray back;
        ASSERT_TRUE(saf->readBytes(&back));
        ASSERT_FALSE(expected.empty());
        ASSERT_EQ(back, expected.front()) << "record " << seed - static_cast<int>(expected.size());
        expected.pop_front();
    };
    for (int step = 0; step < 4000; ++step) {
        if (expected.empty() || random() % 100 < 60) {
            const uint32_t pick = random() % 100;
            const int size = pick < 5    ? 0
                             : pick < 10 ? static_cast<int>(kRing - kField) // the whole ring
                                         : static_cast<int>(random() % 1200);
            const QByteArray payload = pattern(size, ++seed);
            const qint64 before = saf->positions().writePosition;
            if (saf->storeBytes(payload)) {
                expected.push_back(payload);
                wraps += saf->positions().writePosition < before ? 1 : 0;
            } else {
                --seed;
                ++refused;
                ASSERT_TRUE(saf->full());
                readOne();
            }
        } else {
            readOne();
        }
        ASSERT_EQ(saf->storedCount(), expected.size());
    }
    while (!expected.empty())
        readOne();
    EXPECT_EQ(countTrace(flushed(id)), 0u);
    EXPECT_GT(wraps, 100);
    EXPECT_GT(refused, 10);
}

// The same with requests and roll-over on: what is handed back to make room
// and what is read back are, together, every request in the order stored.
TEST_F(RequestSafTaskTest, RollOverWrapAroundsHandBackInOrder)
{
    const QString id = QStringLiteral("rollwraps");
    RequestSafTask* saf = openStore(id, 2048, 6, true);
    std::mt19937 random(7u);
    std::deque<QString> expected;
    int next = 0;
    int handedBackCount = 0;
    const auto take = [&](const RequestSafTask::RequestList& requests) {
        for (const std::unique_ptr<IRequest>& got : requests) {
            ASSERT_FALSE(expected.empty());
            EXPECT_EQ(got->payload(), expected.front());
            expected.pop_front();
        }
    };
    for (int step = 0; step < 1500; ++step) {
        if (random() % 100 < 85) {
            const auto made = request(QStringLiteral("#%1:").arg(++next) +
                                      QString(static_cast<int>(random() % 400), QLatin1Char('p')));
            RequestSafTask::RequestList handedBack;
            ASSERT_TRUE(saf->addRequest(*made, &handedBack));
            handedBackCount += static_cast<int>(handedBack.size());
            take(handedBack);
            expected.push_back(made->payload());
        } else if (!expected.empty()) {
            RequestSafTask::RequestList list;
            ASSERT_TRUE(saf->getRequestList(&list, 1 + random() % 3));
            take(list);
        }
        ASSERT_EQ(saf->storedCount(), expected.size());
        ASSERT_LE(saf->storedCount(), 6u);
    }
    RequestSafTask::RequestList rest;
    if (!expected.empty()) {
        ASSERT_TRUE(saf->getRequestList(&rest, 10));
    }
    take(rest);
    EXPECT_TRUE(expected.empty());
    EXPECT_GT(handedBackCount, 100);
    EXPECT_EQ(countTrace(flushed(id)), 0u);
}

// Writers and a reader on threads of their own, and a reader of the
// counters: every record arrives once, each writer's in its order.
TEST_F(RequestSafTaskTest, ConcurrentWritersAndReaderKeepEveryRecordInOrder)
{
    const QString id = QStringLiteral("threads");
    RequestSafTask* saf = openStore(id, 16384);
    constexpr int kWriters = 2;
    constexpr int kPerWriter = 1500;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::atomic<bool> timedOut{false};

    std::vector<std::thread> threads;
    for (int writer = 0; writer < kWriters; ++writer) {
        threads.emplace_back([&, writer]() {
            for (int sequence = 0; sequence < kPerWriter && !timedOut; ++sequence) {
                QByteArray record = QByteArray::number(writer) + ':' + QByteArray::number(sequence) + ':';
                record += pattern((sequence * 53 + writer * 17) % 700, sequence);
                while (!saf->storeBytes(record)) { // full until the reader reads
                    if (std::chrono::steady_clock::now() > deadline) {
                        timedOut = true;
                        return;
                    }
                    std::this_thread::yield();
                }
                EXPECT_EQ(RequestSafTask::find(id), saf);
            }
        });
    }
    std::vector<int> nextOf(kWriters, 0);
    std::atomic<int> received{0};
    threads.emplace_back([&]() {
        while (received < kWriters * kPerWriter && !timedOut) {
            QByteArray record;
            if (!saf->readBytes(&record)) {
                ADD_FAILURE() << "read failed";
                timedOut = true;
                return;
            }
            if (record.isEmpty()) { // nothing stored yet
                if (std::chrono::steady_clock::now() > deadline)
                    timedOut = true;
                std::this_thread::yield();
                continue;
            }
            const QList<QByteArray> parts = record.split(':');
            const int writer = parts.value(0).toInt();
            const int sequence = parts.value(1).toInt();
            ASSERT_TRUE(writer >= 0 && writer < kWriters);
            EXPECT_EQ(sequence, nextOf[writer]);
            QByteArray whole = QByteArray::number(writer) + ':' + QByteArray::number(sequence) + ':';
            whole += pattern((sequence * 53 + writer * 17) % 700, sequence);
            EXPECT_EQ(record, whole);
            nextOf[writer] = sequence + 1;
            ++received;
        }
    });
    // The counters are read without the lock while the others work.
    EXPECT_TRUE(testsupport::waitUntil(
        [&]() {
            (void)saf->storedCount();
            (void)saf->full();
            (void)saf->rollOver();
            return received == kWriters * kPerWriter || timedOut;
        },
        std::chrono::seconds(90)));
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(received, kWriters * kPerWriter);
    EXPECT_EQ(saf->storedCount(), 0u);
    EXPECT_EQ(countTrace(flushed(id)), 0u);
}


// --- A file left by an earlier run

class EarlierRunTest : public RequestSafTaskTest {
protected:
    QString pathOf(const QString& taskId) const { return folder() + QLatin1Char('/') + RequestSafTask::FileNameOf(taskId); }
    QString statePathOf(const QString& taskId) const
    {
        return folder() + QLatin1Char('/') + RequestSafTask::StateFileNameOf(taskId);
    }

    // A run that stored requests of Rest1 with these tails and ended in
    // order (the store closed).
    void earlierRun(const QString& taskId, const std::vector<QString>& tails, qint64 ringBytes = 0)
    {
        RequestSafTask* saf = openStore(taskId, ringBytes);
        for (const QString& tail : tails)
            ASSERT_TRUE(saf->addRequest(*request(tail), nullptr)) << tail.toStdString();
        RequestSafTask::removeInstance(taskId);
    }

    // The files a store holds open, copied under another task id's names:
    // what a run that ended without closing its store leaves.
    void copyOpenStore(const QString& from, const QString& to)
    {
        ASSERT_TRUE(QFile::copy(pathOf(from), pathOf(to)));
        if (QFileInfo::exists(statePathOf(from))) {
            ASSERT_TRUE(QFile::copy(statePathOf(from), statePathOf(to)));
        }
    }

    // Files set aside for the task id (name, content).
    std::vector<std::pair<QString, QByteArray>> setAside(const QString& taskId) const
    {
        std::vector<std::pair<QString, QByteArray>> found;
        const QStringList names = QDir(folder()).entryList(
            {RequestSafTask::FileNameOf(taskId) + QStringLiteral(".damaged-*")}, QDir::Files | QDir::System);
        for (const QString& name : names)
            found.emplace_back(name, fileBytes(folder() + QLatin1Char('/') + name));
        return found;
    }

    // The first level-1 trace that starts with `prefix`; empty if none.
    std::u16string level1Starting(const std::u16string& prefix)
    {
        std::lock_guard<std::mutex> lock(inprocess::traceLock());
        for (const inprocess::RecordedTrace& trace : inprocess::traces()) {
            if (trace.level == 1 && trace.text.rfind(prefix, 0) == 0)
                return trace.text;
        }
        return std::u16string();
    }
    size_t level1Count()
    {
        std::lock_guard<std::mutex> lock(inprocess::traceLock());
        size_t count = 0;
        for (const inprocess::RecordedTrace& trace : inprocess::traces())
            count += trace.level == 1 ? 1 : 0;
        return count;
    }

    // Reads the store empty: the tails of the requests, in order.
    std::vector<std::string> readAll(RequestSafTask* saf)
    {
        std::vector<std::string> tails;
        RequestSafTask::RequestList list;
        while (saf->storedCount() > 0) {
            const uint32_t before = saf->storedCount();
            saf->getRequestList(&list, 100);
            if (saf->storedCount() >= before)
                break;
        }
        for (const std::unique_ptr<IRequest>& got : list)
            tails.push_back(got->payload().section(QLatin1Char('|'), 1).toStdString());
        return tails;
    }
    static QString tail(const char* text) { return QLatin1Char('|') + QString::fromLatin1(text); }
};

// Each case leaves files of an earlier run for the task id, then a store of
// this run opens them, by default or with OCT_KEEP_STORE=1.
TEST_F(EarlierRunTest, FileOfAnEarlierRunIsCountedAndDiscardedOrResumed)
{
    struct Case {
        const char* name;
        bool keep;
        // Leaves the earlier run's files for `id`.
        std::function<void(const QString& id)> earlier;
        std::vector<std::string> resumed; // tails read back, in order
        std::u16string trace;             // the level-1 trace, after "RequestSafTask <id> init: "
        bool setAside;                    // the file is set aside (and its trace starts with `trace`)
    };
    const auto three = [this](const QString& id) {
        earlierRun(id, {tail("a"), tail("b"), tail("c")});
    };
    const auto cut = [this](const QString& id) {
        earlierRun(id, {tail("a"), tail("b")});
        cutFile(pathOf(id), QFileInfo(pathOf(id)).size() - 3);
    };
    const auto garbage = [this](const QString& id) {
        QFile file(pathOf(id));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(pattern(300, 5)), 300);
    };
    const auto lengthPastTheEnd = [this](const QString& id) {
        earlierRun(id, {tail("a"), tail("b")});
        overwriteAt(pathOf(id), 0, lengthField(1000000));
    };
    const std::vector<Case> cases = {
        {"DefaultCountsAndDiscards", false, three, {}, u"3 stored requests of an earlier run discarded.", false},
        {"DefaultEmptyEarlierRunSaysNothing", false,
         [this](const QString& id) { earlierRun(id, {}); }, {}, u"", false},
        {"DefaultCutFileCannotBeCounted", false, cut, {},
         u"stored requests of an earlier run discarded; their number cannot be known (record 2 reaches past the end "
         u"of the file), the file had ",
         false},
        {"DefaultFileWithoutStateCannotBeCounted", false, garbage, {},
         u"stored requests of an earlier run discarded; their number cannot be known (no state file records its "
         u"positions), the file had 300 bytes.",
         false},
        {"KeepResumesInOrder", true, three, {"a", "b", "c"}, u"3 stored requests of an earlier run resumed.", false},
        // The earlier run read two of five before it ended.
        {"KeepResumesWhatWasNotYetRead", true,
         [this](const QString& id) {
             RequestSafTask* saf = openStore(id);
             for (const char* name : {"a", "b", "c", "d", "e"})
                 ASSERT_TRUE(saf->addRequest(*request(tail(name)), nullptr));
             RequestSafTask::RequestList list;
             ASSERT_TRUE(saf->getRequestList(&list, 2));
             RequestSafTask::removeInstance(id);
         },
         {"c", "d", "e"}, u"3 stored requests of an earlier run resumed.", false},
        // A ring that wrapped: its oldest record lies in the middle of the
        // file, the newest one wraps round the end to the beginning.
        {"KeepResumesAWrappedRing", true,
         [this](const QString& id) {
             const qint64 length = kField + IRequest::WriteRecord(*request(tail("a"))).size();
             RequestSafTask* saf = openStore(id, 4 * length);
             placeAt(saf, 4 * length - length / 2);
             for (const char* name : {"a", "b", "c"})
                 ASSERT_TRUE(saf->addRequest(*request(tail(name)), nullptr));
             ASSERT_GT(saf->positions().readPosition, saf->positions().writePosition);
             RequestSafTask::removeInstance(id);
         },
         {"a", "b", "c"}, u"3 stored requests of an earlier run resumed.", false},
        // A run that ended without closing its store: with the setting, its
        // state file followed every change.
        {"KeepResumesARunThatNeverClosedItsStore", true,
         [this](const QString& id) {
             testsupport::ScopedEnvironment keep(RequestSafTask::kKeepStoreVariable, "1");
             const QString live = id + QStringLiteral("-live");
             RequestSafTask* saf = openStore(live);
             for (const char* name : {"a", "b", "c"})
                 ASSERT_TRUE(saf->addRequest(*request(tail(name)), nullptr));
             RequestSafTask::RequestList list;
             ASSERT_TRUE(saf->getRequestList(&list, 1));
             copyOpenStore(live, id);
         },
         {"b", "c"}, u"2 stored requests of an earlier run resumed.", false},
        {"KeepSetsAsideARunThatNeverClosedItsStoreWithoutTheSetting", true,
         [this](const QString& id) {
             const QString live = id + QStringLiteral("-live");
             RequestSafTask* saf = openStore(live);
             ASSERT_TRUE(saf->addRequest(*request(tail("a")), nullptr));
             copyOpenStore(live, id);
         },
         {}, u"the file of an earlier run cannot be resumed (no state file records its positions); it is set aside as ",
         true},
        {"KeepSetsAsideACutFile", true, cut, {},
         u"the file of an earlier run cannot be resumed (record 2 reaches past the end of the file); it is set aside "
         u"as ",
         true},
        {"KeepSetsAsideAGarbageFile", true, garbage, {},
         u"the file of an earlier run cannot be resumed (no state file records its positions); it is set aside as ",
         true},
        {"KeepSetsAsideALengthPastTheEnd", true, lengthPastTheEnd, {},
         u"the file of an earlier run cannot be resumed (record 1 has the length 1000000, more than is left); it is "
         u"set aside as ",
         true},
        {"KeepSetsAsideADamagedStateFile", true,
         [this](const QString& id) {
             earlierRun(id, {tail("a")});
             overwriteAt(statePathOf(id), 20, QByteArray("\x01", 1));
         },
         {}, u"the file of an earlier run cannot be resumed (its state file is damaged); it is set aside as ", true},
        {"KeepSetsAsideARecordThatIsNoRequest", true,
         [this](const QString& id) {
             earlierRun(id, {tail("a"), tail("b")});
             overwriteAt(pathOf(id), kField, QByteArray::fromHex("00000007")); // an unknown kind
         },
         {}, u"the file of an earlier run cannot be resumed (record 1 is not a request); it is set aside as ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = QString::fromLatin1(c.name);
        c.earlier(id);
        ASSERT_TRUE(QFileInfo::exists(pathOf(id)));
        const QByteArray before = fileBytes(pathOf(id));
        clearTraces();

        testsupport::ScopedEnvironment keep(RequestSafTask::kKeepStoreVariable, c.keep ? "1" : nullptr);
        RequestSafTask* saf = openStore(id);
        const std::u16string prefix = text(QStringLiteral("RequestSafTask %1 init: ").arg(id));
        if (c.trace.empty()) {
            EXPECT_EQ(level1Count(), 0u);
        } else {
            const std::u16string found = level1Starting(prefix + c.trace);
            EXPECT_FALSE(found.empty()) << "no level-1 trace " << QString::fromStdU16String(c.trace).toStdString();
            if (!c.setAside && c.trace.back() == u'.') {
                EXPECT_EQ(found, prefix + c.trace); // the whole text
            }
        }
        const auto aside = setAside(id);
        if (c.setAside) {
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(aside[0].second, before) << "the file set aside is the earlier run's, unchanged";
            EXPECT_NE(level1Starting(prefix + c.trace + text(folder() + QLatin1Char('/') + aside[0].first)),
                      std::u16string());
            EXPECT_FALSE(hasTrace(3, prefix + u"file found and removed."));
        } else {
            EXPECT_TRUE(aside.empty());
        }
        EXPECT_EQ(readAll(saf), c.resumed);
        if (c.resumed.empty()) {
            EXPECT_EQ(QFileInfo(pathOf(id)).size(), 0);
        }
        // With the setting the state file follows the store; without it
        // there is none while the store is open.
        EXPECT_EQ(QFileInfo::exists(statePathOf(id)), c.keep);

        // The store goes on working: what is stored now comes after.
        ASSERT_TRUE(saf->addRequest(*request(tail("new")), nullptr));
        EXPECT_EQ(readAll(saf), std::vector<std::string>{"new"});
        EXPECT_EQ(countTrace(flushed(id)), 0u);
    }
}

// Records whose action is gone are counted at init and dropped when read;
// the others come back in order.
TEST_F(EarlierRunTest, ResumedRecordsWhoseActionIsGoneAreDroppedAndCounted)
{
    const QString id = QStringLiteral("gone");
    const std::u16string rest2Line = line({u"REST_REQ", u"Default", u"r1", u"Rest2", u"Active", u"\"items\"", u"POST",
                                           u"{}", u"{}", u"application/json", u"x"});
    parseActions(rest2Line);
    auto* rest2 = action<RestTriggerAction>(u"r1", "Rest2");
    ASSERT_NE(rest2, nullptr);
    {
        RequestSafTask* saf = openStore(id);
        RestRequest kept(rest2);
        kept.appendPayload(tail("b"));
        ASSERT_TRUE(saf->addRequest(*request(tail("a")), nullptr));
        ASSERT_TRUE(saf->addRequest(kept, nullptr));
        ASSERT_TRUE(saf->addRequest(*request(tail("c")), nullptr));
        RequestSafTask::removeInstance(id);
    }
    // The gateway is configured again, without Rest1.
    PluginTest::TearDown();
    PluginTest::SetUp();
    parse(recordfuzz::kConnections);
    parseActions(rest2Line);
    rest2 = action<RestTriggerAction>(u"r1", "Rest2");
    ASSERT_NE(rest2, nullptr);

    testsupport::ScopedEnvironment keep(RequestSafTask::kKeepStoreVariable, "1");
    RequestSafTask* saf = openStore(id);
    EXPECT_TRUE(hasTrace(1, u"RequestSafTask gone init: 1 stored requests of an earlier run resumed."));
    EXPECT_TRUE(hasTrace(1, u"RequestSafTask gone init: 2 stored requests of an earlier run dropped, their action no "
                            u"longer exists."));
    EXPECT_TRUE(setAside(id).empty());
    RequestSafTask::RequestList list;
    saf->getRequestList(&list, 10);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->action(), rest2);
    EXPECT_TRUE(list[0]->payload().endsWith(tail("b")));
    EXPECT_EQ(saf->storedCount(), 0u);
    EXPECT_EQ(countTrace(flushed(id)), 0u);
}

// A resumed ring of another size than configured keeps its size while it
// holds records of the earlier run, and takes the configured one once empty.
TEST_F(EarlierRunTest, ResumedRingOfAnotherSizeTakesTheConfiguredSizeOnceEmpty)
{
    const QString id = QStringLiteral("resized");
    earlierRun(id, {tail("a"), tail("b")}, 3000);
    testsupport::ScopedEnvironment keep(RequestSafTask::kKeepStoreVariable, "1");
    RequestSafTask* saf = openStore(id, 5000);
    EXPECT_TRUE(hasTrace(1, u"RequestSafTask resized init: the resumed ring keeps its size of 3000 bytes until it is "
                            u"empty, then it takes the configured 5000 bytes."));
    EXPECT_EQ(saf->positions().maxFileSize, 3000);
    ASSERT_TRUE(saf->addRequest(*request(tail("c")), nullptr));
    EXPECT_EQ(readAll(saf), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(saf->positions().maxFileSize, 5000);
    EXPECT_EQ(saf->positions().readPosition, 0);
    EXPECT_EQ(saf->positions().writePosition, 0);
    EXPECT_EQ(QFileInfo(pathOf(id)).size(), 0);

    // The state file follows: a further restart resumes the new ring.
    ASSERT_TRUE(saf->addRequest(*request(tail("d")), nullptr));
    RequestSafTask::removeInstance(id);
    saf = openStore(id, 5000);
    EXPECT_TRUE(hasTrace(1, u"RequestSafTask resized init: 1 stored requests of an earlier run resumed."));
    EXPECT_EQ(saf->positions().maxFileSize, 5000);
    EXPECT_EQ(readAll(saf), std::vector<std::string>{"d"});
}

TEST_F(EarlierRunTest, SettingOtherThanZeroOrOneIsTracedAndKeepsNothing)
{
    const QString id = QStringLiteral("badsetting");
    earlierRun(id, {tail("a")});
    testsupport::ScopedEnvironment keep(RequestSafTask::kKeepStoreVariable, "yes");
    RequestSafTask* saf = openStore(id);
    EXPECT_TRUE(hasTrace(1, u"RequestSafTask badsetting init: OCT_KEEP_STORE=yes is neither 0 nor 1; stored requests "
                            u"of an earlier run are not kept."));
    EXPECT_TRUE(hasTrace(1, u"RequestSafTask badsetting init: 1 stored requests of an earlier run discarded."));
    EXPECT_EQ(saf->storedCount(), 0u);
}

} // namespace
