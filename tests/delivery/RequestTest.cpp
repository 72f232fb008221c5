// Requests built from configured actions, their stored records byte for
// byte, and the reading of stored records: good ones rebuild the same
// network request, bad ones are refused without reading past their end.
#include "actions/CouchDbTriggerAction.h"
#include "actions/MongoDbTriggerAction.h"
#include "actions/RestTriggerAction.h"
#include "delivery/CouchDbRequest.h"
#include "delivery/MongoDbRequest.h"
#include "delivery/MongoDbRequestWorker.h"
#include "delivery/RequestRecordReader.h"
#include "delivery/RequestRecordWriter.h"
#include "delivery/RestRequest.h"
#include "delivery/RestRequestWorker.h"
#include "host/OctHost.h"
#include "host/PasswordCipher.h"
#include "tests/support/InProcessPlugin.h"
#include "tests/support/TestSupport.h"
#include "tests/fuzz/RecordFuzzSetup.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QStringList>
#include <QUrl>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using configtest::line;
using inprocess::PluginTest;

// A stored record written out by hand: big-endian 32-bit integers, texts as
// their byte count followed by UTF-16BE units.
class RecordWriter {
public:
    // Puts the highest byte first: 32 becomes 00 00 00 20. The other methods build on this one, so
    // it alone fixes the byte order of lengths, counts and kinds. Returning the writer lets a
    // record be written as one chain.
    RecordWriter& int32(uint32_t value)
    {
        for (int shift = 24; shift >= 0; shift -= 8)
            m_bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
        return *this;
    }
    // Writes the length through int32 and then the units without a terminator. "Post" gives 00 00
    // 00 08 and then 00 50 00 6F 00 73 00 74.
    RecordWriter& text(const std::u16string& text)
    {
        // The length counts bytes, not units, hence the doubling; an empty text is the length 0
        // alone.
        int32(static_cast<uint32_t>(text.size() * 2));
        for (char16_t unit : text) {
            m_bytes.push_back(static_cast<char>(unit >> 8));
            m_bytes.push_back(static_cast<char>(unit & 0xFF));
        }
        return *this;
    }
    // A null text is the length 0xFFFFFFFF with no units behind it, which keeps it apart from an
    // empty text with its length of 0.
    RecordWriter& nullText() { return int32(0xFFFFFFFFu); }
    // Appends bytes with no length in front, so that the tail of an existing record can be spliced
    // onto a newly written head.
    RecordWriter& raw(const std::string& bytes)
    {
        m_bytes += bytes;
        return *this;
    }
    // Where the next value goes.
    size_t offset() const { return m_bytes.size(); }
    // The QByteArray copies the bytes, so the result outlives a writer that is only a temporary in
    // a chain.
    QByteArray bytes() const { return QByteArray(m_bytes.data(), static_cast<int>(m_bytes.size())); }

private:
    std::string m_bytes;
};

// A record with the 32-bit value at `offset` replaced.
QByteArray patched(QByteArray record, size_t offset, uint32_t value)
{
    // The record came in by value, so the caller's bytes stay as they were. The four bytes from
    // offset on must lie inside the record; the length does not change, only the value there.
    for (int i = 0; i < 4; ++i)
        record[static_cast<int>(offset) + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
    return record;
}

// The user has a space, and the password a colon, a space and a two-byte UTF-8 letter, so a wrong
// split or a wrong text encoding changes the Base64. The hex escape ends at the r, which is not a
// hex digit.
const char* kPassword = "pa:ss w\xC3\xB6rd";
// "Basic " and the Base64 of "plant user:pa:ss wörd" in UTF-8.
const QByteArray kAuthorization = QByteArrayLiteral("Basic cGxhbnQgdXNlcjpwYTpzcyB3w7ZyZA==");

// The offsets of the length and count fields of the record of "Post".
struct PostRecordLayout {
    // With the values of postRecord this is 4, right behind the kind.
    size_t actionName = 0;
    // 90 in postRecord: a 32-bit flag, 0 for no stored authorization, 1 when its text follows.
    size_t authorization = 0;
    // 94 in postRecord, the length field of the content type and not its first unit.
    size_t contentType = 0;
    // 130 in postRecord; behind the count come a name and a value for each header.
    size_t headerCount = 0;
    // 166 in postRecord, the last four bytes of its 170.
    size_t operation = 0;
};

// The record a RestRequest of the action "Post" must have.
QByteArray postRecord(PostRecordLayout* layout = nullptr)
{
    // Written by hand and not with the code under test, so a change of the stored format shows up
    // as a difference. The offsets are noted while writing, so they follow when a text in front of
    // them changes length.
    RecordWriter writer;
    PostRecordLayout at;
    writer.int32(0);
    at.actionName = writer.offset();
    writer.text(u"Post").text(u"r1").text(u"http://srv/api/items").text(u"{\"v\":1}").int32(32);
    at.authorization = writer.offset();
    // The 0 says that no authorization text follows; the content type comes next.
    writer.int32(0);
    at.contentType = writer.offset();
    writer.text(u"application/json");
    at.headerCount = writer.offset();
    writer.int32(1).text(u"X-Plant").text(u"North");
    at.operation = writer.offset();
    // 4 is QNetworkAccessManager::PostOperation, stored as a plain integer.
    writer.int32(4);
    if (layout)
        *layout = at;
    return writer.bytes();
}

// The shorter layout of kind 2: name, task id, URL, payload and connection type, 90 bytes in all,
// with no authorization, content type, headers or operation behind them.
QByteArray insertRecord()
{
    return RecordWriter()
        .int32(2)
        .text(u"Insert")
        .text(u"m1")
        .text(u"mongodb://db:27017")
        .text(u"{\"v\":3}")
        .int32(64)
        .bytes();
}

class RequestTest : public PluginTest {
protected:
    void SetUp() override
    {
        // The base sets up first because configure parses into what it prepares. A failed ASSERT
        // in configure only leaves that function, but googletest then skips the test body.
        PluginTest::SetUp();
        configure();
    }

    // r1: REST with user and password; r2: REST without authentication;
    // c1: CouchDB; m1: MongoDB; each with one action.
    void configure()
    {
        // The configuration line carries the password enciphered, so the tests that expect
        // kAuthorization also cover its way back to plain text.
        const std::u16string stored = octhost::FromUtf8(octhost::EncipherPassword(kPassword));
        parse(line({u"REST", u"r1", u"RestConn", u"Active", u"HTTP", u"srv/api", u"UsernameAndPassword",
                    u"plant user", stored, u"x", u"y", u"0", u"Inactive", u"saf", u"1", u"1", u"Off", u"FALSE",
                    u"1", u"utc", u"", u"FALSE", u"0"}) +
              line({u"REST", u"r2", u"Plain", u"Active", u"HTTP", u"srv", u"Anonymous", u"x", u"y", u"0",
                    u"Inactive", u"saf", u"1", u"1", u"Off", u"FALSE", u"1", u"utc", u"", u"FALSE", u"0"}) +
              line({u"NOSQL", u"c1", u"Couch", u"Active", u"CouchDB", u"HTTP", u"srv", u"Anonymous", u"5",
                    u"Inactive", u"saf", u"1", u"1", u"Off", u"FALSE", u"2", u"utc", u"", u"FALSE", u"x"}) +
              line({u"NOSQL", u"m1", u"Mongo", u"Active", u"MongoDB", u"MONGODB", u"db:27017", u"Anonymous",
                    u"0", u"Inactive", u"saf", u"1", u"1", u"Off", u"FALSE", u"2", u"", u"", u"FALSE", u"45"}));
        parseActions(line({u"REST_REQ", u"", u"r1", u"Post", u"Active", u"\"items\"", u"POST",
                           u"{\"X-Plant\":\"North\"}", u"{\"v\":1}", u"application/json", u"last"}) +
                     line({u"REST_REQ", u"", u"r2", u"Put", u"Active", u"x", u"PUT", u"", u"{}", u"text/plain",
                           u"last"}) +
                     line({u"NOSQL_REQ", u"", u"c1", u"Doc", u"Active", u"plant", u"doc1", u"PUT", u"", u"{\"a\":2}",
                           u"application/json", u"end"}) +
                     line({u"NOSQL_REQ", u"", u"m1", u"Insert", u"Active", u"plant", u"values", u"{\"v\":3}"}));
        // With these four checked here, the tests can use the actions they look up without testing
        // each for null again.
        ASSERT_NE(post(), nullptr);
        ASSERT_NE(action<RestTriggerAction>(u"r2", "Put"), nullptr);
        ASSERT_NE(action<CouchDbTriggerAction>(u"c1", "Doc"), nullptr);
        ASSERT_NE(action<MongoDbTriggerAction>(u"m1", "Insert"), nullptr);
    }

    // Looks the action up anew on each call, so it follows the configuration that is loaded at
    // that moment.
    RestTriggerAction* post() { return action<RestTriggerAction>(u"r1", "Post"); }

    // Takes ownership of the raw pointer that ReadRecord returns. A refused record gives null,
    // which the tests compare against directly.
    static std::unique_ptr<IRequest> read(const QByteArray& record)
    {
        return std::unique_ptr<IRequest>(IRequest::ReadRecord(record));
    }
};

TEST_F(RequestTest, RestRequestCarriesAuthorizationContentTypeAndHeaders)
{
    // Built from the action alone: the URL, authorization, headers and payload checked below come
    // from the configuration, with nothing passed in.
    RestRequest request(post());
    EXPECT_EQ(request.requestKind(), 0);
    EXPECT_EQ(request.action(), post());
    EXPECT_EQ(request.actionName().toStdString(), "Post");
    EXPECT_EQ(request.taskId().toStdString(), "r1");
    EXPECT_EQ(request.url().toStdString(), "http://srv/api/items");
    EXPECT_EQ(request.payload().toStdString(), "{\"v\":1}");
    EXPECT_EQ(request.connectionType(), 32);
    EXPECT_EQ(request.operation(), static_cast<int>(QNetworkAccessManager::PostOperation));
    EXPECT_EQ(request.authorization().toUtf8(), kAuthorization);
    // An ASSERT, because the next two lines index into the list.
    ASSERT_EQ(request.headers().size(), 1);
    EXPECT_EQ(request.headers()[0].first.toStdString(), "X-Plant");
    EXPECT_EQ(request.headers()[0].second.toStdString(), "North");

    // The same values are checked once more on the network request, since that is what would be
    // sent; the getters above could be right while a header is missing here.
    const QNetworkRequest* network = request.networkRequest();
    ASSERT_NE(network, nullptr);
    EXPECT_EQ(network->url().toEncoded().toStdString(), "http://srv/api/items");
    EXPECT_EQ(network->rawHeader("Authorization"), kAuthorization);
    EXPECT_EQ(network->rawHeader("Content-Type").toStdString(), "application/json");
    EXPECT_EQ(network->rawHeader("X-Plant").toStdString(), "North");

    // The record holds 0 where the authorization would be, and nothing of
    // it anywhere.
    const QByteArray record = IRequest::WriteRecord(request);
    // Compared as hex text so that a difference can be read in the test output.
    EXPECT_EQ(record.toHex().toStdString(), postRecord().toHex().toStdString());

    // Read back, the authorization comes from the connection again.
    std::unique_ptr<IRequest> back = read(record);
    // The cast shows that kind 0 came back as a RestRequest. The pointer is only borrowed; back
    // stays the owner.
    auto* rest = dynamic_cast<RestRequest*>(back.get());
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest->action(), post());
    EXPECT_EQ(rest->authorization().toUtf8(), kAuthorization);
    ASSERT_NE(rest->networkRequest(), nullptr);
    EXPECT_EQ(rest->networkRequest()->rawHeader("Authorization"), kAuthorization);
    EXPECT_EQ(rest->networkRequest()->rawHeader("Content-Type").toStdString(), "application/json");
    EXPECT_EQ(rest->networkRequest()->rawHeader("X-Plant").toStdString(), "North");
    // The pointer network still belongs to the first request, which lives until the end of the
    // test.
    EXPECT_EQ(rest->networkRequest()->url(), network->url());
    EXPECT_EQ(rest->operation(), request.operation());
    EXPECT_EQ(rest->payload(), request.payload());
    // Writing the request that was read gives the same bytes, so a record can be stored and read
    // repeatedly without drifting.
    EXPECT_EQ(IRequest::WriteRecord(*rest), record);
}

TEST_F(RequestTest, EmptyContentTypeStillSetsTheHeaderAndAnonymousSendsNoAuthorization)
{
    auto* put = action<RestTriggerAction>(u"r2", "Put");
    // Replaces the "text/plain" from the configuration with an empty string before the request is
    // made.
    put->setContentType(HGCmnString());
    RestRequest request(put);
    EXPECT_TRUE(request.authorization().isEmpty());
    ASSERT_NE(request.networkRequest(), nullptr);
    EXPECT_FALSE(request.networkRequest()->hasRawHeader("Authorization"));
    // Both checks are needed: rawHeader also returns an empty value for a header that is not set
    // at all.
    EXPECT_TRUE(request.networkRequest()->hasRawHeader("Content-Type"));
    EXPECT_TRUE(request.networkRequest()->rawHeader("Content-Type").isEmpty());
    EXPECT_EQ(request.operation(), static_cast<int>(QNetworkAccessManager::PutOperation));

    // The same must hold after a round trip: the empty content type has to come back as a header
    // with an empty value, while the missing authorization must not turn into an empty header.
    std::unique_ptr<IRequest> back = read(IRequest::WriteRecord(request));
    auto* rest = dynamic_cast<RestRequest*>(back.get());
    ASSERT_NE(rest, nullptr);
    ASSERT_NE(rest->networkRequest(), nullptr);
    EXPECT_TRUE(rest->networkRequest()->hasRawHeader("Content-Type"));
    EXPECT_TRUE(rest->networkRequest()->rawHeader("Content-Type").isEmpty());
    EXPECT_FALSE(rest->networkRequest()->hasRawHeader("Authorization"));
}

// The requests of an action share what they have in common, and a request
// made after the action or its connection changed carries the change.
TEST_F(RequestTest, LaterRequestsOfAnActionFollowItsChanges)
{
    RestTriggerAction* action = post();
    IConfigTask* connection = this->connection(u"r1");
    ASSERT_NE(connection, nullptr);
    // Both are made before any change and kept to the end, so they can be compared with each other
    // now and checked for later side effects.
    const RestRequest first(action);
    const RestRequest second(action);
    ASSERT_NE(second.networkRequest(), nullptr);
    // Compares the contents and not the pointers: each request hands out its own object.
    EXPECT_EQ(*second.networkRequest(), *first.networkRequest());
    EXPECT_EQ(second.networkRequest()->rawHeader("Authorization"), kAuthorization);
    EXPECT_EQ(IRequest::WriteRecord(second), IRequest::WriteRecord(first));

    // Changes both the content type and the header list between two requests, so anything kept
    // from the earlier ones has to be renewed for both.
    action->setContentType(u"text/csv");
    // The new list replaces the old one as a whole: X-Plant changes its value and X-Line is added.
    action->setHeaders(u"{\"X-Line\":\"4\",\"X-Plant\":\"South\"}");
    const RestRequest changed(action);
    ASSERT_NE(changed.networkRequest(), nullptr);
    EXPECT_EQ(changed.contentType().toStdString(), "text/csv");
    EXPECT_EQ(changed.networkRequest()->rawHeader("Content-Type").toStdString(), "text/csv");
    EXPECT_EQ(changed.networkRequest()->rawHeader("X-Plant").toStdString(), "South");
    EXPECT_EQ(changed.networkRequest()->rawHeader("X-Line").toStdString(), "4");
    // Two and not three: the content type is sent as a header but is not counted among the listed
    // ones.
    ASSERT_EQ(changed.headers().size(), 2);

    // Other credentials: the authorization follows; none: it goes.
    auto credentials = std::make_unique<ConnectionCredentials>();
    credentials->user = u"other";
    credentials->password = u"secret";
    // The connection takes over the credentials, and the local pointer is null afterwards. The
    // action itself is not touched, so the next request has to notice a change in its connection.
    connection->setAuthentication(AuthenticationType::UsernameAndPassword, std::move(credentials));
    const RestRequest otherUser(action);
    ASSERT_NE(otherUser.networkRequest(), nullptr);
    // "Basic " and the Base64 of "other:secret".
    EXPECT_EQ(otherUser.authorization().toStdString(), "Basic b3RoZXI6c2VjcmV0");
    EXPECT_EQ(otherUser.networkRequest()->rawHeader("Authorization").toStdString(), "Basic b3RoZXI6c2VjcmV0");
    // Anonymous access goes without credentials, hence the null.
    connection->setAuthentication(AuthenticationType::Anonymous, nullptr);
    const RestRequest anonymous(action);
    ASSERT_NE(anonymous.networkRequest(), nullptr);
    EXPECT_TRUE(anonymous.authorization().isEmpty());
    EXPECT_FALSE(anonymous.networkRequest()->hasRawHeader("Authorization"));
    // The headers set on the action above are still there, so dropping the authorization did not
    // fall back to the configured "North".
    EXPECT_EQ(anonymous.networkRequest()->rawHeader("X-Plant").toStdString(), "South");

    // The requests made before keep what they were made with.
    EXPECT_EQ(first.networkRequest()->rawHeader("Authorization"), kAuthorization);
    EXPECT_EQ(first.networkRequest()->rawHeader("X-Plant").toStdString(), "North");
    EXPECT_EQ(first.contentType().toStdString(), "application/json");
}

// Requests of one action made on several threads at once share its network
// request and each is whole; they are destroyed on other threads than the
// ones that made them, as workers do.
TEST_F(RequestTest, RequestsOfOneActionMadeOnSeveralThreadsAreWhole)
{
    // Looked up once before the threads start, so they share one action and the lookup itself does
    // not run on several threads.
    RestTriggerAction* action = post();
    constexpr int kThreads = 4;
    constexpr int kRequests = 200;
    // Given its full size up front: each thread then appends only to its own inner vector, and the
    // outer one no longer moves, so no lock is needed.
    std::vector<std::vector<std::unique_ptr<RestRequest>>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing it; the vector is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([action, &made, t] {
            for (int i = 0; i < kRequests; ++i)
                made[t].push_back(std::make_unique<RestRequest>(action));
        });
    }
    // The join makes sure that the vectors are complete and visible before other threads read
    // them.
    for (std::thread& thread : threads)
        thread.join();
    // Drops the joined thread objects so that the vector can hold the second set.
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&made, t] {
            // Each thread takes the vector of its neighbour: 0 takes 1, 1 takes 2, 2 takes 3 and 3
            // takes 0. No two threads share one, and none gets the requests it may have made under
            // the same index.
            for (const std::unique_ptr<RestRequest>& request : made[(t + 1) % kThreads]) {
                const QNetworkRequest* network = request->networkRequest();
                // The null test in front of each use lets the loop go on to the other requests
                // after a failure instead of dereferencing null.
                EXPECT_TRUE(network && network->url().toEncoded() == "http://srv/api/items");
                EXPECT_TRUE(network && network->rawHeader("Authorization") == kAuthorization);
                EXPECT_TRUE(network && network->rawHeader("X-Plant") == "North");
                EXPECT_EQ(request->url(), QStringLiteral("http://srv/api/items"));
            }
            // Destroys the requests on this thread, while the action they were made from still
            // exists.
            made[(t + 1) % kThreads].clear();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
}

TEST_F(RequestTest, HandWrittenRecordRebuildsTheNetworkRequest)
{
    // A null content type, a listed header that replaces it, one with an
    // empty value, and a stored authorization that is skipped: the value
    // sent comes from the connection.
    const QByteArray record = RecordWriter()
                                  .int32(0)
                                  .text(u"Post")
                                  .text(u"r1")
                                  .text(u"http://srv/api/other?q=1 2")
                                  .text(u"p\u00e9")
                                  .int32(32)
                                  .int32(1)
                                  .text(u"Basic c3RvbGVuOmtleQ==")
                                  .nullText()
                                  .int32(2)
                                  .text(u"Content-Type")
                                  .text(u"text/plain")
                                  .text(u"X-Empty")
                                  .text(u"")
                                  .int32(3)
                                  .bytes();
    // URL, payload and operation in this record differ from what "Post" is configured with. The
    // record must win for these, while the action and the authorization are looked up by name.
    std::unique_ptr<IRequest> back = read(record);
    auto* rest = dynamic_cast<RestRequest*>(back.get());
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest->action(), post());
    EXPECT_EQ(rest->payload(), QStringLiteral("p\u00e9"));
    EXPECT_TRUE(rest->contentType().isEmpty());
    // The stored 3 is PutOperation, although the action itself is configured as POST.
    EXPECT_EQ(rest->operation(), static_cast<int>(QNetworkAccessManager::PutOperation));
    // The listed Content-Type stays in the list and is not folded into contentType(), which
    // remains empty as stored.
    ASSERT_EQ(rest->headers().size(), 2);
    EXPECT_EQ(rest->headers()[1].first.toStdString(), "X-Empty");

    const QNetworkRequest* network = rest->networkRequest();
    ASSERT_NE(network, nullptr);
    // The space in the stored text is percent-encoded only in the URL of the network request.
    EXPECT_EQ(network->url().toEncoded().toStdString(), "http://srv/api/other?q=1%202");
    EXPECT_EQ(network->rawHeader("Authorization"), kAuthorization);
    EXPECT_EQ(network->rawHeader("Content-Type").toStdString(), "text/plain");
    EXPECT_TRUE(network->hasRawHeader("X-Empty"));
    EXPECT_EQ(rest->authorization().toUtf8(), kAuthorization);

    // Written again: the authorization is not carried over.
    const QByteArray again = IRequest::WriteRecord(*rest);
    // mid(4) cuts off the length field, leaving only the UTF-16BE units to search for. With the
    // length of 32 left in front nothing could match, as the 22 characters of the stored text
    // carry a length of 44.
    EXPECT_EQ(again.indexOf(RecordWriter().text(u"c3RvbGVuOmtleQ==").bytes().mid(4)), -1);
    EXPECT_EQ(read(again)->payload(), rest->payload());
}

TEST_F(RequestTest, CouchDbAndMongoDbRequestsStoreTheirParts)
{
    auto* doc = action<CouchDbTriggerAction>(u"c1", "Doc");
    CouchDbRequest couch(doc);
    EXPECT_EQ(couch.requestKind(), 1);
    // CouchDB and MongoDB share the connection type 64; only the kind, 1 or 2, tells their records
    // apart.
    EXPECT_EQ(couch.connectionType(), 64);
    EXPECT_EQ(couch.url().toStdString(), "http://srv/plant/doc1");
    EXPECT_EQ(couch.operation(), static_cast<int>(QNetworkAccessManager::PutOperation));
    const QByteArray couchRecord = IRequest::WriteRecord(couch);
    // A CouchDB record has the same layout as a REST record. Here it has no authorization, a
    // header count of 0 and the operation 3 for PUT.
    EXPECT_EQ(couchRecord.toHex().toStdString(), RecordWriter()
                                                     .int32(1)
                                                     .text(u"Doc")
                                                     .text(u"c1")
                                                     .text(u"http://srv/plant/doc1")
                                                     .text(u"{\"a\":2}")
                                                     .int32(64)
                                                     .int32(0)
                                                     .text(u"application/json")
                                                     .int32(0)
                                                     .int32(3)
                                                     .bytes()
                                                     .toHex()
                                                     .toStdString());
    std::unique_ptr<IRequest> couchBack = read(couchRecord);
    auto* couchRead = dynamic_cast<CouchDbRequest*>(couchBack.get());
    ASSERT_NE(couchRead, nullptr);
    // The very same action object, found through the name, task id and connection type in the
    // record.
    EXPECT_EQ(couchRead->action(), doc);
    ASSERT_NE(couchRead->networkRequest(), nullptr);
    EXPECT_EQ(couchRead->networkRequest()->url().toEncoded().toStdString(), "http://srv/plant/doc1");

    // A MongoDB record ends after the connection type.
    auto* insert = action<MongoDbTriggerAction>(u"m1", "Insert");
    MongoDbRequest mongo(insert);
    EXPECT_EQ(mongo.requestKind(), 2);
    EXPECT_EQ(mongo.connectionType(), 64);
    EXPECT_EQ(IRequest::WriteRecord(mongo).toHex().toStdString(), insertRecord().toHex().toStdString());
    // Reads the record written by hand, so the reader is checked even if the writer above were
    // wrong in the same way.
    std::unique_ptr<IRequest> mongoBack = read(insertRecord());
    auto* mongoRead = dynamic_cast<MongoDbRequest*>(mongoBack.get());
    ASSERT_NE(mongoRead, nullptr);
    EXPECT_EQ(mongoRead->action(), insert);
    EXPECT_EQ(mongoRead->url().toStdString(), "mongodb://db:27017");
    EXPECT_EQ(mongoRead->payload().toStdString(), "{\"v\":3}");
}

TEST_F(RequestTest, CreateRequestMakesTheStoredKindsOnly)
{
    struct Case {
        int kind;
        int connectionType; // -1: no request
    };
    // Covers the three kinds that exist, the neighbours on both sides and the largest positive
    // value.
    for (const Case& c : {Case{0, 32}, Case{1, 64}, Case{2, 64}, Case{-1, -1}, Case{3, -1}, Case{0x7FFFFFFF, -1}}) {
        std::unique_ptr<IRequest> request(IRequest::createRequest(c.kind));
        if (c.connectionType < 0) {
            EXPECT_EQ(request, nullptr) << c.kind;
            continue;
        }
        ASSERT_NE(request, nullptr) << c.kind;
        EXPECT_EQ(request->requestKind(), c.kind);
        EXPECT_EQ(request->connectionType(), c.connectionType);
        // A request made from its kind alone has no action yet; reading a record is what supplies
        // it.
        EXPECT_EQ(request->action(), nullptr);
    }
    // Kinds 1 and 2 both report connection type 64, so the casts are what tells the classes apart.
    // The temporary owner lives to the end of the statement, so the pointer is still valid when it
    // is compared.
    EXPECT_NE(dynamic_cast<RestRequest*>(std::unique_ptr<IRequest>(IRequest::createRequest(0)).get()), nullptr);
    EXPECT_NE(dynamic_cast<CouchDbRequest*>(std::unique_ptr<IRequest>(IRequest::createRequest(1)).get()), nullptr);
    EXPECT_NE(dynamic_cast<MongoDbRequest*>(std::unique_ptr<IRequest>(IRequest::createRequest(2)).get()), nullptr);
}

TEST_F(RequestTest, RecordWhoseActionIsGoneFailsWithTrace)
{
    RestRequest request(post());
    // The bytes are taken while the action exists; only they are read after the change of
    // configuration.
    const QByteArray restRecord = IRequest::WriteRecord(request);
    MongoDbRequest mongo(action<MongoDbTriggerAction>(u"m1", "Insert"));
    const QByteArray mongoRecord = IRequest::WriteRecord(mongo);

    // The gateway restarts with a configuration that no longer has them.
    TearDown();
    // Calls the base version on purpose: the SetUp of this class would configure the very actions
    // that have to be missing.
    PluginTest::SetUp();
    // The connections r1 and m1 exist again, so the lookup fails at the action and not at the
    // connection.
    parse(line({u"REST", u"r1", u"RestConn", u"Active", u"HTTP", u"srv/api", u"Anonymous", u"x", u"y", u"0",
                u"Inactive", u"saf", u"1", u"1", u"Off", u"FALSE", u"1", u"utc", u"", u"FALSE", u"0"}) +
          line({u"NOSQL", u"m1", u"Mongo", u"Active", u"MongoDB", u"MONGODB", u"db:27017", u"Anonymous", u"0",
                u"Inactive", u"saf", u"1", u"1", u"Off", u"FALSE", u"2", u"", u"", u"FALSE", u"45"}));
    // r1 gets an action of another name, so "Post" is missing from a connection that does have
    // actions; m1 gets none.
    parseActions(line({u"REST_REQ", u"", u"r1", u"Other", u"Active", u"x", u"PUT", u"", u"{}", u"t", u"e"}));

    EXPECT_EQ(read(restRecord), nullptr);
    // Name, task id and type in the trace come from the record, which is all that is left to tell
    // which request was lost.
    EXPECT_TRUE(hasTrace(0, u"IRestRequest build network request unsuccessful, action not found: Post! "
                            u"Connection name r1 and type 32."));
    EXPECT_EQ(read(mongoRecord), nullptr);
    EXPECT_TRUE(hasTrace(0, u"MongoDbRequest read unsuccessful, action not found: Insert! "
                            u"Connection name m1 and type 64."));
}

TEST_F(RequestTest, RecordMustNameAnActionOfItsOwnKind)
{
    struct Case {
        const char* name;
        QByteArray record;
        std::u16string trace;
    };
    // Each record is well formed, so only the lookup can refuse it. The zero unit case gives its
    // length of 4 explicitly, because a string built from the pointer alone would end at the zero
    // and name the real task m1.
    const std::vector<Case> cases = {
        // A REST record naming the CouchDB action: no RestRequest may hold it.
        {"RestKindCouchAction",
         RecordWriter().int32(0).text(u"Doc").text(u"c1").text(u"u").text(u"p").int32(64).int32(0).text(u"t")
             .int32(0).int32(3).bytes(),
         u"IRestRequest build network request unsuccessful, action not found: Doc! Connection name c1 and type 64."},
        // The right task and action, but the other connection kind.
        {"RestActionNoSqlType",
         RecordWriter().int32(0).text(u"Post").text(u"r1").text(u"u").text(u"p").int32(64).int32(0).text(u"t")
             .int32(0).int32(4).bytes(),
         u"IRestRequest build network request unsuccessful, action not found: Post! Connection name r1 and type 64."},
        {"CouchKindMongoAction",
         RecordWriter().int32(1).text(u"Insert").text(u"m1").text(u"u").text(u"p").int32(64).int32(0).text(u"t")
             .int32(0).int32(3).bytes(),
         u"IRestRequest build network request unsuccessful, action not found: Insert! Connection name m1 and type 64."},
        {"MongoKindCouchAction", RecordWriter().int32(2).text(u"Doc").text(u"c1").text(u"u").text(u"p").int32(64).bytes(),
         u"MongoDbRequest read unsuccessful, action not found: Doc! Connection name c1 and type 64."},
        // A task id with a zero unit is not the task id in front of it.
        {"TaskIdWithZeroUnit",
         RecordWriter().int32(2).text(u"Insert").text(std::u16string(u"m1\0x", 4)).text(u"u").text(u"p").int32(64)
             .bytes(),
         std::u16string()},
    };
    for (const Case& c : cases) {
        // Without this, a trace left by an earlier case could satisfy the check of this one.
        clearTraces();
        EXPECT_EQ(read(c.record), nullptr) << c.name;
        // A case without an expected text only has to leave exactly one trace under 0; its wording
        // is not compared.
        if (!c.trace.empty())
            EXPECT_TRUE(hasTrace(0, c.trace)) << c.name;
        else
            EXPECT_EQ(traceCount(0), 1u) << c.name;
    }
}

TEST_F(RequestTest, BadRecordsAreRefused)
{
    PostRecordLayout at;
    const QByteArray valid = postRecord(&at);
    // The unchanged records have to be accepted first; otherwise the refusals below could have a
    // cause that has nothing to do with the damage.
    ASSERT_NE(read(valid), nullptr);
    const QByteArray validInsert = insertRecord();
    ASSERT_NE(read(validInsert), nullptr);

    struct Case {
        std::string name;
        QByteArray record;
    };
    // Runs from the empty record to one byte short of the whole: 170 cuts of the REST record and
    // 90 of the MongoDB one, so each field is cut at its start and inside.
    std::vector<Case> cases;
    // Cut at every byte.
    for (int size = 0; size < valid.size(); ++size)
        cases.push_back({"PostCutTo" + std::to_string(size), valid.left(size)});
    for (int size = 0; size < validInsert.size(); ++size)
        cases.push_back({"InsertCutTo" + std::to_string(size), validInsert.left(size)});
    // Bytes after a whole record.
    cases.push_back({"PostAndOneByte", valid + QByteArray(1, '\0')});
    // Four zero bytes would make a well-formed integer, so the refusal has to come from the check
    // that nothing follows the last field.
    cases.push_back({"PostAndAnInteger", valid + QByteArray(4, '\0')});
    cases.push_back({"TwoPosts", valid + valid});
    cases.push_back({"InsertAndOneByte", validInsert + QByteArray(1, 'x')});
    // Kinds that do not exist.
    for (uint32_t kind : {3u, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u})
        cases.push_back({"Kind" + std::to_string(kind), patched(valid, 0, kind)});
    // Text lengths that are larger than the record, odd, or negative.
    const uint32_t left = static_cast<uint32_t>(valid.size() - at.contentType - 4);
    // Behind the content type's length lie 170 - 94 - 4 = 72 bytes, so 74 is even and just too
    // long. An authorization flag of 1 shifts the fields: the content type is taken as the
    // authorization, and the header count 1 as an odd length. With 2 headers the operation 4 is
    // taken for a length with nothing behind it; with 0, the length 14 of "X-Plant" is taken for
    // the operation and bytes are left over.
    const std::vector<std::pair<std::string, std::pair<size_t, uint32_t>>> lengths = {
        {"NameHuge", {at.actionName, 0x7FFFFFF0u}},
        {"NameOdd", {at.actionName, 7u}},
        {"NameNegative", {at.actionName, 0x80000000u}},
        {"NameMinusTwo", {at.actionName, 0xFFFFFFFEu}},
        {"ContentTypeJustTooLong", {at.contentType, left + 2}},
        {"ContentTypeOdd", {at.contentType, 31u}},
        {"StoredAuthorizationCutsTheRest", {at.authorization, 1u}},
        {"HeaderCountHuge", {at.headerCount, 0x7FFFFFFFu}},
        {"HeaderCountNegative", {at.headerCount, 0xFFFFFFFFu}},
        {"HeaderCountTooLarge", {at.headerCount, 2u}},
        {"HeaderCountTooSmall", {at.headerCount, 0u}},
    };
    // Each case damages one field of an otherwise valid record.
    for (const auto& [name, patch] : lengths)
        cases.push_back({name, patched(valid, patch.first, patch.second)});

    for (const Case& c : cases) {
        clearTraces();
        // An EXPECT, so one accepted record does not hide the outcome of the cases after it.
        EXPECT_EQ(read(c.record), nullptr) << c.name;
        // Every refusal is reported.
        EXPECT_GE(traceCount(0) + traceCount(2), 1u) << c.name;
    }
}

// The values of a record are encoded as QDataStream (version Qt 5.9)
// encodes them, so that files of earlier runs still read; a text read next
// to an equal one shares its buffer, and a null text stays null.
TEST(RequestRecordTest, ValuesAreEncodedAsTheStreamEncodesThemAndReadBack)
{
    struct Case {
        const char* name;
        QString text;
    };
    // Null and empty are separate cases because QString compares them as equal while their
    // encodings differ. The text of seven units gives one group of four and a rest of three.
    const std::vector<Case> cases = {
        {"Null", QString()},
        {"Empty", QStringLiteral("")},
        {"Ascii", QStringLiteral("http://srv/api/items")},
        {"Latin", QStringLiteral("p\u00e9")},
        {"Surrogates", QString::fromUtf8("\xF0\x9F\x98\x80 x")},
        // Units written four at a time and the rest one by one; both bytes
        // of every unit differ.
        {"WordsAndRest", QString::fromUtf16(u"\u4E2D\u00E9\u0161\u0100\uFFFE\u20AC\u0B12")},
        {"Long", QString(70000, QLatin1Char('v'))}, // grows the writer beyond its estimate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray expected;
        {
            // The reference bytes come from Qt itself. The integers around the text show that it
            // neither starts nor ends in the wrong place.
            QDataStream stream(&expected, QIODevice::WriteOnly);
            // Fixed explicitly, since the default of a QDataStream follows the Qt version in use.
            stream.setVersion(QDataStream::Qt_5_9);
            stream << static_cast<qint32>(-7) << c.text << static_cast<qint32>(0x12345678);
        }
        QByteArray written("front", 5); // appended behind what is there
        {
            // The block ends the writer's life before its bytes are looked at.
            RequestRecordWriter writer(&written, 4);
            writer << static_cast<qint32>(-7) << c.text << static_cast<qint32>(0x12345678);
        }
        // mid(5) skips "front", so only what the writer appended is compared.
        ASSERT_EQ(written.mid(5).toHex().toStdString(), expected.toHex().toStdString());

        // Read alone, and next to an equal and an unequal text.
        const QString equal = c.text.isNull() ? QString() : QString(c.text.constData(), c.text.size());
        // Constructing from data and size copies the units, so the equal text has a buffer of its
        // own. Only then does an identical pointer below prove that the reader shared it.
        for (const QString& like : {QString(), equal, QStringLiteral("other")}) {
            // Reads the bytes that QDataStream wrote, so the reader is checked independently of
            // the writer.
            RequestRecordReader reader(expected.constData(), expected.size());
            qint32 first = 0;
            qint32 last = 0;
            QString back;
            ASSERT_TRUE(reader.readInt32(&first));
            ASSERT_TRUE(reader.readText(&back, like));
            ASSERT_TRUE(reader.readInt32(&last));
            EXPECT_TRUE(reader.atEnd());
            EXPECT_EQ(first, -7);
            // Right only if the text took up exactly its own bytes, also where an equal text was
            // shared instead of decoded.
            EXPECT_EQ(last, 0x12345678);
            EXPECT_EQ(back, c.text);
            // Checked on its own because the comparison above treats null and empty as equal.
            EXPECT_EQ(back.isNull(), c.text.isNull());
            // Null and empty texts are left out: they have no units whose buffer could be shared.
            if (!like.isNull() && like == c.text && !c.text.isEmpty()) {
                EXPECT_EQ(back.constData(), like.constData()); // shared
            }
        }
    }

    // Cut short, odd and oversized lengths; the first fault is kept.
    struct Bad {
        const char* name;
        QByteArray bytes;
        RequestRecordReader::Status status;
    };
    // The sizes are given because the bytes contain zeros. The odd length 3 has its three bytes
    // present, so only the oddness is wrong. The length 6 with two bytes left counts as corrupt
    // data, not as reading past the end. 0xFFFFFFFE is even and one below the mark of a null text.
    const std::vector<Bad> bad = {
        {"CutInTheLength", QByteArray("\x00\x00", 2), RequestRecordReader::Status::ReadPastEnd},
        {"Odd", QByteArray("\x00\x00\x00\x03xyz", 7), RequestRecordReader::Status::ReadCorruptData},
        {"LongerThanTheRest", QByteArray("\x00\x00\x00\x06xy", 6), RequestRecordReader::Status::ReadCorruptData},
        {"MinusTwo", QByteArray("\xFF\xFF\xFF\xFExy", 6), RequestRecordReader::Status::ReadCorruptData},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        RequestRecordReader reader(b.bytes.constData(), b.bytes.size());
        // Filled beforehand to show that a failed read empties the target and does not leave an
        // old value behind.
        QString back = QStringLiteral("left over");
        EXPECT_FALSE(reader.readText(&back));
        EXPECT_TRUE(back.isEmpty());
        EXPECT_EQ(reader.status(), b.status);
        qint32 value = 5;
        // After a fault further reads fail as well and give 0. Fewer than four bytes are left
        // behind the bad lengths, so a reader that started afresh here would report ReadPastEnd
        // instead.
        EXPECT_FALSE(reader.readInt32(&value));
        EXPECT_EQ(value, 0);
        EXPECT_EQ(reader.status(), b.status);
    }
}

// Records read one after the other, as a batch out of a store: each shares
// what it has equal to the request before it (texts, action, network
// request), and comes out exactly as when it is read alone.
TEST_F(RequestTest, BatchReadSharesWithTheRequestBeforeAndChangesNothing)
{
    PostRecordLayout at;
    // This local record hides the fixture's method post() for the rest of the test.
    const QByteArray post = postRecord(&at);
    // Builds the layout of postRecord with the payload, URL and header value open, so neighbours
    // in the batch can differ in just one of the parts that may be shared.
    auto postWith = [](const std::u16string& payload, const std::u16string& url, bool nullValue,
                       const std::u16string& value) {
        RecordWriter writer;
        writer.int32(0).text(u"Post").text(u"r1").text(url).text(payload).int32(32).int32(0);
        writer.text(u"application/json").int32(1).text(u"X-Plant");
        // A null value has the length 0xFFFFFFFF, an empty one 0; the two must not be mistaken for
        // each other when compared with the request before.
        if (nullValue)
            writer.nullText();
        else
            writer.text(value);
        return writer.int32(4).bytes();
    };
    RestRequest put(action<RestTriggerAction>(u"r2", "Put"));
    CouchDbRequest couch(action<CouchDbTriggerAction>(u"c1", "Doc"));
    // The order matters, as each record is read next to the one above it: first only the payload
    // changes, then the header value, null against empty, and the URL. After that the action and
    // the kind change, and Insert puts a request without a network request in front of a REST one.
    // The repeated entries cover full agreement.
    const std::vector<std::pair<std::string, QByteArray>> batch = {
        {"Post", post},
        {"SamePostOtherPayload", postWith(u"{\"v\":2}", u"http://srv/api/items", false, u"North")},
        {"OtherHeaderValue", postWith(u"{\"v\":3}", u"http://srv/api/items", false, u"South")},
        {"NullHeaderValue", postWith(u"{\"v\":4}", u"http://srv/api/items", true, u"")},
        {"EmptyHeaderValue", postWith(u"{\"v\":5}", u"http://srv/api/items", false, u"")},
        {"OtherUrl", postWith(u"{\"v\":6}", u"http://srv/api/other", false, u"")},
        {"Put", IRequest::WriteRecord(put)},
        {"PostAgain", post},
        {"Couch", IRequest::WriteRecord(couch)},
        {"CouchAgain", IRequest::WriteRecord(couch)},
        {"Insert", insertRecord()},
        {"PostAfterInsert", post},
        {"PostOnceMore", post},
    };
    // Null for the first record, which therefore has nothing to share with.
    std::unique_ptr<IRequest> before;
    for (const auto& [name, record] : batch) {
        SCOPED_TRACE(name);
        std::unique_ptr<IRequest> alone = read(record);
        // The only difference from the line above is the request passed as neighbour, so any
        // deviation comes from the sharing.
        std::unique_ptr<IRequest> shared(IRequest::ReadRecord(record, nullptr, before.get()));
        ASSERT_NE(alone, nullptr);
        ASSERT_NE(shared, nullptr);
        EXPECT_EQ(shared->action(), alone->action());
        // Compared with the input and not only with the other request, so a fault common to both
        // ways of reading would show as well.
        EXPECT_EQ(IRequest::WriteRecord(*shared).toHex().toStdString(), record.toHex().toStdString());
        const auto* aloneRest = dynamic_cast<const IRestRequest*>(alone.get());
        const auto* sharedRest = dynamic_cast<const IRestRequest*>(shared.get());
        // MongoDB requests are not IRestRequest, so both casts give null for them and the network
        // checks are skipped.
        ASSERT_EQ(aloneRest == nullptr, sharedRest == nullptr);
        if (sharedRest) {
            ASSERT_NE(sharedRest->networkRequest(), nullptr);
            EXPECT_NE(sharedRest->networkRequest(), aloneRest->networkRequest()); // one per request
            EXPECT_TRUE(*sharedRest->networkRequest() == *aloneRest->networkRequest());
            // Compared on its own, so the result does not depend on what operator== of the network
            // request covers.
            EXPECT_TRUE(sharedRest->networkRequest()->sslConfiguration() ==
                        aloneRest->networkRequest()->sslConfiguration());
            // The list also fixes the order of the headers, not just their values.
            EXPECT_EQ(sharedRest->networkRequest()->rawHeaderList(), aloneRest->networkRequest()->rawHeaderList());
            EXPECT_EQ(sharedRest->authorization(), aloneRest->authorization());
        }
        // What repeats is the same text, not a copy.
        if (before && before->requestKind() == shared->requestKind() && before->url() == shared->url()) {
            // Equal addresses mean one shared buffer; comparing the texts would also accept a
            // copy.
            EXPECT_EQ(before->url().constData(), shared->url().constData());
        }
        // Destroys the earlier neighbour while the new request lives on and serves the next round,
        // so what was shared must not depend on the request it came from.
        before = std::move(shared);
    }

    // A record whose action is gone stays refused next to one whose action
    // exists, with its trace; so does a corrupt one.
    std::unique_ptr<IRequest> good = read(post);
    ASSERT_NE(good, nullptr);
    // Only the name differs from the good neighbour in what the lookup uses. The tail from the
    // authorization flag on, bytes 90 to 169 of the valid record, is taken over unchanged, zeros
    // included.
    const QByteArray gone =
        RecordWriter().int32(0).text(u"Gone").text(u"r1").text(u"http://srv/api/items").text(u"{}").int32(32).raw(
            post.mid(static_cast<int>(at.authorization)).toStdString()).bytes();
    clearTraces();
    // Starts with the value for success, so the check below shows that the call really set it.
    IRequest::RecordStatus status = IRequest::RecordStatus::Request;
    EXPECT_EQ(IRequest::ReadRecord(gone, &status, good.get()), nullptr);
    EXPECT_EQ(status, IRequest::RecordStatus::ActionGone);
    EXPECT_TRUE(hasTrace(0, u"IRestRequest build network request unsuccessful, action not found: Gone! Connection "
                            u"name r1 and type 32."));
    // The status still holds ActionGone from the call before, so Corrupt can only come from this
    // one.
    EXPECT_EQ(IRequest::ReadRecord(patched(post, at.headerCount, 2u), &status, good.get()), nullptr);
    EXPECT_EQ(status, IRequest::RecordStatus::Corrupt);
}

// The seeds of the record fuzz target stay records the reader accepts and
// writes back byte for byte.
class RecordSeedTest : public PluginTest {};

TEST_F(RecordSeedTest, FuzzSeedsAreAcceptedAndWrittenBackUnchanged)
{
    // The seeds name the connections and actions of the fuzz target, so its configuration is
    // loaded here and not the one of RequestTest.
    parse(recordfuzz::kConnections);
    parseActions(recordfuzz::kActions);
    const QDir seeds(QStringLiteral(OCT_SOURCE_DIR "/tests/fuzz/corpus/record"));
    // Sorted by name, so the seeds are read in the same order on each run.
    const QStringList files = seeds.entryList(QDir::Files, QDir::Name);
    // With a wrong path or an empty folder the loop would check nothing and the test would still
    // pass.
    ASSERT_FALSE(files.isEmpty());
    for (const QString& file : files) {
        SCOPED_TRACE(file.toStdString());
        QFile seed(seeds.filePath(file));
        ASSERT_TRUE(seed.open(QIODevice::ReadOnly));
        const QByteArray record = seed.readAll();
        std::unique_ptr<IRequest> request(IRequest::ReadRecord(record));
        ASSERT_NE(request, nullptr);
        // A seed that holds an authorization text cannot pass this: the text is skipped when
        // reading and written back as 0.
        EXPECT_EQ(IRequest::WriteRecord(*request), record);
    }
}

// What the actions send reaches their connection's worker. The connections
// point at servers that cannot be reached: each request stays with the
// worker (sent, refused, paced, sent again) and counts as pending.
TEST_F(RecordSeedTest, WorkersHoldTheRequestsTheyAreGiven)
{
    parse(recordfuzz::kConnections);
    parseActions(recordfuzz::kActions);
    struct Case {
        const char16_t* taskId;
        const char* action;
        int sends;
    };
    // The numbers of sends differ, so a count taken from the wrong worker would not match.
    for (const Case& c : {Case{u"r1", "Rest1", 3}, Case{u"c1", "Couch1", 2}, Case{u"m1", "Mongo1", 1}}) {
        SCOPED_TRACE(c.action);
        IConfigTask* task = connection(c.taskId);
        ASSERT_NE(task, nullptr);
        // Started before anything is sent, so that the connection's worker is there to take the
        // requests.
        task->start();
        ITriggerAction* sender = task->findAction(QString::fromUtf8(c.action));
        ASSERT_NE(sender, nullptr);
        for (int i = 0; i < c.sends; ++i)
            sender->Send(0);
        const QString taskId = QString::fromUtf16(c.taskId);
        // Asks the worker anew on each call, because the count changes while the test waits.
        auto held = [&]() -> uint32_t {
            return task->requestWorker()->getRequestCount(taskId, RequestCountKind::TotalPending);
        };
        // Polled, since the count need not be reached when Send returns. On a failure the count is
        // asked for once more, so the number printed can be later than the last one compared.
        EXPECT_TRUE(testsupport::waitUntil([&] { return held() == static_cast<uint32_t>(c.sends); })) << held();
    }
}

} // namespace
