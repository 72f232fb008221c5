// The MongoDB test server, driven by the real C driver exactly as code
// under test drives a server, and by a raw socket for what the driver never
// sends (hostile or unusual messages).
#include "tests/support/MongoTestServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>

#include <bson/bson.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

// bson_t is over-aligned; the driver's insert_many takes an array of
// pointers to it, kept here in a std::vector, which GCC warns about
// without cause (only the pointers are stored).
#pragma GCC diagnostic ignored "-Wignored-attributes"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using testsupport::MongoCommand;
using testsupport::MongoFailure;
using testsupport::MongoServerOptions;
using testsupport::MongoTestServer;
using testsupport::TestCertificates;

namespace {

// An owned bson_t from bson_new(), destroyed with the object. (bson_t is
// over-aligned, so it cannot be a std::unique_ptr template argument without
// a warning.)
class BsonPtr {
public:
    BsonPtr() : m_document(bson_new()) {}
    explicit BsonPtr(bson_t* document) : m_document(document) {}
    ~BsonPtr()
    {
        if (m_document)
            bson_destroy(m_document);
    }
    BsonPtr(BsonPtr&& other) noexcept : m_document(other.m_document) { other.m_document = nullptr; }
    BsonPtr& operator=(BsonPtr&& other) noexcept
    {
        std::swap(m_document, other.m_document);
        return *this;
    }
    BsonPtr(const BsonPtr&) = delete;
    BsonPtr& operator=(const BsonPtr&) = delete;
    bson_t* get() const { return m_document; }
    explicit operator bool() const { return m_document != nullptr; }

private:
    bson_t* m_document;
};

// The driver is initialised once for the whole program and cleaned up at
// its end.
class MongocEnvironment : public ::testing::Environment {
public:
    void SetUp() override { mongoc_init(); }
    void TearDown() override { mongoc_cleanup(); }
};

using ClientPtr = std::unique_ptr<mongoc_client_t, decltype(&mongoc_client_destroy)>;
using CollectionPtr = std::unique_ptr<mongoc_collection_t, decltype(&mongoc_collection_destroy)>;
using DatabasePtr = std::unique_ptr<mongoc_database_t, decltype(&mongoc_database_destroy)>;

// A single-threaded client with error API 2 (server errors in the
// MONGOC_ERROR_SERVER domain, write-concern errors in
// MONGOC_ERROR_WRITE_CONCERN).
ClientPtr newClient(const std::string& uri)
{
    ClientPtr client(mongoc_client_new(uri.c_str()), &mongoc_client_destroy);
    if (client)
        mongoc_client_set_error_api(client.get(), MONGOC_ERROR_API_VERSION_2);
    return client;
}

BsonPtr fromJson(const char* json)
{
    bson_error_t error;
    bson_t* document = bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &error);
    EXPECT_NE(document, nullptr) << json << ": " << error.message;
    return document ? BsonPtr(document) : BsonPtr();
}

std::string describe(const bson_error_t& error)
{
    return "domain " + std::to_string(error.domain) + ", code " + std::to_string(error.code) + ": " + error.message;
}

bool ping(mongoc_client_t* client, bson_error_t* error)
{
    const BsonPtr command = fromJson(R"({"ping": 1})");
    return mongoc_client_command_simple(client, "admin", command.get(), nullptr, nullptr, error);
}

bool insertOne(mongoc_client_t* client, const char* db, const char* collection, const char* json,
               bson_error_t* error, bson_t* reply = nullptr)
{
    CollectionPtr target(mongoc_client_get_collection(client, db, collection), &mongoc_collection_destroy);
    const BsonPtr document = fromJson(json);
    bson_t ignored;
    const bool ok = mongoc_collection_insert_one(target.get(), document.get(), nullptr, reply ? reply : &ignored,
                                                 error);
    if (!reply)
        bson_destroy(&ignored);
    return ok;
}

std::string jsonOf(const bson_t* document)
{
    char* json = bson_as_relaxed_extended_json(document, nullptr);
    std::string text = json ? json : "";
    bson_free(json);
    return text;
}

// The value of `key` in a relaxed-JSON document as the server stores it.
std::string fieldOf(const std::string& bytes, const char* key)
{
    bson_t document;
    if (!bson_init_static(&document, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
        return "<not bson>";
    bson_iter_t iter;
    if (!bson_iter_init_find(&iter, &document, key))
        return "<missing>";
    if (BSON_ITER_HOLDS_UTF8(&iter))
        return bson_iter_utf8(&iter, nullptr);
    return std::to_string(bson_iter_as_int64(&iter));
}

class MongoTestServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()) << server.error(); }

    MongoTestServer server;
};

// --- The driver's main paths

TEST_F(MongoTestServerTest, PingAndInsertOneSucceedAndTheDocumentsAreKeptInArrivalOrder)
{
    ClientPtr client = newClient(server.uri() + "?appname=mongo-server-test");
    ASSERT_TRUE(client);
    bson_error_t error;
    ASSERT_TRUE(ping(client.get(), &error)) << describe(error);
    ASSERT_TRUE(insertOne(client.get(), "plant", "readings", R"({"tag": "T1", "value": 1})", &error))
        << describe(error);
    bson_t reply;
    ASSERT_TRUE(insertOne(client.get(), "plant", "readings", R"({"tag": "T2", "value": 2})", &error, &reply))
        << describe(error);
    EXPECT_EQ(jsonOf(&reply), R"({ "insertedCount" : 1 })");
    bson_destroy(&reply);

    const std::vector<std::string> stored = server.documentsBson("plant", "readings");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(fieldOf(stored[0], "tag"), "T1");
    EXPECT_EQ(fieldOf(stored[1], "tag"), "T2");
    EXPECT_EQ(fieldOf(stored[1], "value"), "2");
    // The driver gives every document an _id; the JSON form shows it.
    const std::vector<std::string> json = server.documents("plant", "readings");
    ASSERT_EQ(json.size(), 2u);
    EXPECT_NE(json[0].find(R"("_id" : { "$oid" : ")"), std::string::npos) << json[0];
    EXPECT_NE(json[0].find(R"("tag" : "T1", "value" : 1 })"), std::string::npos) << json[0];
    EXPECT_TRUE(server.documents("plant", "other").empty());
    EXPECT_TRUE(server.documents("other", "readings").empty());

    // The handshake went as OP_QUERY isMaster on admin, the rest as OP_MSG
    // with $db; both inserts came on one connection.
    const std::vector<MongoCommand> commands = server.commands();
    ASSERT_GE(commands.size(), 4u);
    EXPECT_TRUE(commands[0].name == "isMaster" || commands[0].name == "hello") << commands[0].name;
    EXPECT_EQ(commands[0].database, "admin");
    EXPECT_NE(commands[0].json.find("mongo-server-test"), std::string::npos) << commands[0].json;
    EXPECT_EQ(server.commandCount("ping"), 1u);
    EXPECT_EQ(server.commandCount("insert"), 2u);
    for (const MongoCommand& command : commands) {
        if (command.name == "insert") {
            EXPECT_EQ(command.database, "plant");
            EXPECT_NE(command.json.find(R"("insert" : "readings")"), std::string::npos) << command.json;
        }
    }
    EXPECT_EQ(server.connectionCount(), 1u);
    EXPECT_TRUE(server.rejections().empty());
}

TEST_F(MongoTestServerTest, InsertManyArrivesAsOneDocumentSequence)
{
    ClientPtr client = newClient(server.uri());
    CollectionPtr collection(mongoc_client_get_collection(client.get(), "plant", "batch"), &mongoc_collection_destroy);
    std::vector<BsonPtr> owned;
    std::vector<const bson_t*> documents;
    for (int i = 0; i < 50; ++i) {
        owned.push_back(fromJson(("{\"n\": " + std::to_string(i) + "}").c_str()));
        documents.push_back(owned.back().get());
    }
    bson_error_t error;
    bson_t reply;
    ASSERT_TRUE(mongoc_collection_insert_many(collection.get(), documents.data(), documents.size(), nullptr, &reply,
                                              &error))
        << describe(error);
    EXPECT_EQ(jsonOf(&reply), R"({ "insertedCount" : 50 })");
    bson_destroy(&reply);
    EXPECT_EQ(server.commandCount("insert"), 1u);
    const std::vector<std::string> stored = server.documentsBson("plant", "batch");
    ASSERT_EQ(stored.size(), 50u);
    for (size_t i = 0; i < stored.size(); ++i)
        EXPECT_EQ(fieldOf(stored[i], "n"), std::to_string(i));
}

TEST_F(MongoTestServerTest, HandshakeAnswersAsAStandaloneWritableServer)
{
    ClientPtr client = newClient(server.uri());
    const BsonPtr command = fromJson(R"({"hello": 1})");
    bson_t reply;
    bson_error_t error;
    ASSERT_TRUE(mongoc_client_command_simple(client.get(), "admin", command.get(), nullptr, &reply, &error))
        << describe(error);
    bson_iter_t iter;
    EXPECT_TRUE(bson_iter_init_find(&iter, &reply, "isWritablePrimary") && bson_iter_as_bool(&iter)) << jsonOf(&reply);
    for (const char* field : {"maxBsonObjectSize", "maxMessageSizeBytes", "maxWriteBatchSize", "localTime",
                              "logicalSessionTimeoutMinutes", "connectionId", "minWireVersion", "maxWireVersion"})
        EXPECT_TRUE(bson_iter_init_find(&iter, &reply, field)) << field << " missing in " << jsonOf(&reply);
    EXPECT_TRUE(bson_iter_init_find(&iter, &reply, "maxWireVersion") && bson_iter_as_int64(&iter) >= 13);
    EXPECT_FALSE(bson_iter_init_find(&iter, &reply, "setName")) << "a standalone has no replica set";
    bson_destroy(&reply);

    // The server type the driver derived from it.
    mongoc_server_description_t** servers = nullptr;
    size_t count = 0;
    servers = mongoc_client_get_server_descriptions(client.get(), &count);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(mongoc_server_description_type(servers[0]), "Standalone");
    mongoc_server_descriptions_destroy_all(servers, count);
}

TEST_F(MongoTestServerTest, EndSessionsArrivesWhenTheClientGoes)
{
    {
        ClientPtr client = newClient(server.uri());
        bson_error_t error;
        ASSERT_TRUE(insertOne(client.get(), "plant", "readings", R"({"a": 1})", &error)) << describe(error);
    }
    EXPECT_EQ(server.commandCount("endSessions"), 1u);
    EXPECT_TRUE(server.waitForDocuments("plant", "readings", 1, 1s));
    EXPECT_TRUE(testsupport::waitUntil([&] { return server.openConnectionCount() == 0; }));
}

TEST_F(MongoTestServerTest, ListsDatabasesAndCollections)
{
    ClientPtr client = newClient(server.uri());
    bson_error_t error;
    ASSERT_TRUE(insertOne(client.get(), "plant", "readings", R"({"a": 1})", &error)) << describe(error);
    ASSERT_TRUE(insertOne(client.get(), "plant", "alarms", R"({"a": 2})", &error)) << describe(error);
    server.createCollection("archive", "empty");

    char** names = mongoc_client_get_database_names_with_opts(client.get(), nullptr, &error);
    ASSERT_NE(names, nullptr) << describe(error);
    std::vector<std::string> databases;
    for (char** name = names; *name; ++name)
        databases.emplace_back(*name);
    bson_strfreev(names);
    EXPECT_EQ(databases, (std::vector<std::string>{"archive", "plant"}));

    DatabasePtr database(mongoc_client_get_database(client.get(), "plant"), &mongoc_database_destroy);
    names = mongoc_database_get_collection_names_with_opts(database.get(), nullptr, &error);
    ASSERT_NE(names, nullptr) << describe(error);
    std::vector<std::string> collections;
    for (char** name = names; *name; ++name)
        collections.emplace_back(*name);
    bson_strfreev(names);
    EXPECT_EQ(collections, (std::vector<std::string>{"alarms", "readings"}));

    EXPECT_TRUE(mongoc_database_has_collection(database.get(), "alarms", &error)) << describe(error);
    EXPECT_FALSE(mongoc_database_has_collection(database.get(), "nothing", &error)) << describe(error);

    DatabasePtr unknown(mongoc_client_get_database(client.get(), "nothing"), &mongoc_database_destroy);
    names = mongoc_database_get_collection_names_with_opts(unknown.get(), nullptr, &error);
    ASSERT_NE(names, nullptr) << describe(error);
    EXPECT_EQ(names[0], nullptr);
    bson_strfreev(names);
}

TEST_F(MongoTestServerTest, AnUnknownCommandIsCommandNotFound)
{
    ClientPtr client = newClient(server.uri());
    const BsonPtr command = fromJson(R"({"frobnicate": 1})");
    bson_error_t error;
    EXPECT_FALSE(mongoc_client_command_simple(client.get(), "admin", command.get(), nullptr, nullptr, &error));
    EXPECT_EQ(error.domain, static_cast<uint32_t>(MONGOC_ERROR_SERVER)) << describe(error);
    EXPECT_EQ(error.code, 59u) << describe(error);
    EXPECT_NE(std::string(error.message).find("frobnicate"), std::string::npos) << describe(error);
    // The connection stays usable.
    EXPECT_TRUE(ping(client.get(), &error)) << describe(error);
}

// --- Duplicate _id, as a real server refuses it

TEST_F(MongoTestServerTest, ADuplicateIdIsADuplicateKeyWriteError)
{
    ClientPtr client = newClient(server.uri());
    bson_error_t error;
    ASSERT_TRUE(insertOne(client.get(), "plant", "readings", R"({"_id": 7, "v": "first"})", &error))
        << describe(error);
    EXPECT_FALSE(insertOne(client.get(), "plant", "readings", R"({"_id": 7, "v": "second"})", &error));
    EXPECT_EQ(error.domain, static_cast<uint32_t>(MONGOC_ERROR_SERVER)) << describe(error);
    EXPECT_EQ(error.code, 11000u) << describe(error);
    // The same value of another type is another _id.
    EXPECT_TRUE(insertOne(client.get(), "plant", "readings", R"({"_id": "7", "v": "third"})", &error))
        << describe(error);
    // In another collection too.
    EXPECT_TRUE(insertOne(client.get(), "plant", "other", R"({"_id": 7})", &error)) << describe(error);
    const std::vector<std::string> stored = server.documentsBson("plant", "readings");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(fieldOf(stored[0], "v"), "first");
    EXPECT_EQ(fieldOf(stored[1], "v"), "third");
}

TEST_F(MongoTestServerTest, ADuplicateInABatchStopsAnOrderedInsertButNotAnUnorderedOne)
{
    struct Case {
        const char* name;
        const char* options;
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"ordered", R"({"ordered": true})", {"1", "2"}},
        {"unordered", R"({"ordered": false})", {"1", "2", "4"}},
    };
    ClientPtr client = newClient(server.uri());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CollectionPtr collection(mongoc_client_get_collection(client.get(), "batch", c.name),
                                 &mongoc_collection_destroy);
        std::vector<BsonPtr> owned;
        std::vector<const bson_t*> documents;
        for (const char* json : {R"({"_id": 1})", R"({"_id": 2})", R"({"_id": 1})", R"({"_id": 4})"}) {
            owned.push_back(fromJson(json));
            documents.push_back(owned.back().get());
        }
        const BsonPtr options = fromJson(c.options);
        bson_error_t error;
        EXPECT_FALSE(mongoc_collection_insert_many(collection.get(), documents.data(), documents.size(),
                                                   options.get(), nullptr, &error));
        EXPECT_EQ(error.code, 11000u) << describe(error);
        std::vector<std::string> kept;
        for (const std::string& document : server.documentsBson("batch", c.name))
            kept.push_back(fieldOf(document, "_id"));
        EXPECT_EQ(kept, c.kept);
    }
}

// --- Scripted failures

TEST_F(MongoTestServerTest, ScriptedInsertFailuresGiveTheDriversErrors)
{
    struct Case {
        const char* name;
        MongoFailure::Kind kind;
        int code;
        uint32_t domain;
        bool stored; // the document is kept all the same
    };
    const std::vector<Case> cases = {
        {"duplicate key", MongoFailure::Kind::WriteError, 11000, MONGOC_ERROR_SERVER, false},
        {"write concern", MongoFailure::Kind::WriteConcernError, 64, MONGOC_ERROR_WRITE_CONCERN, true},
        {"not primary", MongoFailure::Kind::CommandError, 10107, MONGOC_ERROR_SERVER, false},
        {"any write error", MongoFailure::Kind::WriteError, 121, MONGOC_ERROR_SERVER, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearDocuments();
        ClientPtr client = newClient(server.uri() + "?serverSelectionTimeoutMS=3000");
        bson_error_t error;
        ASSERT_TRUE(ping(client.get(), &error)) << describe(error);
        MongoFailure failure;
        failure.kind = c.kind;
        failure.code = c.code;
        failure.message = std::string("scripted ") + c.name;
        server.scriptFailure(failure);
        EXPECT_FALSE(insertOne(client.get(), "plant", "readings", R"({"tag": "failed"})", &error));
        EXPECT_EQ(error.domain, c.domain) << describe(error);
        EXPECT_EQ(error.code, static_cast<uint32_t>(c.code)) << describe(error);
        EXPECT_NE(std::string(error.message).find(failure.message), std::string::npos) << describe(error);
        EXPECT_EQ(server.documentCount("plant", "readings"), c.stored ? 1u : 0u);
        // Taken once: the next insert succeeds.
        EXPECT_TRUE(insertOne(client.get(), "plant", "readings", R"({"tag": "next"})", &error)) << describe(error);
        EXPECT_EQ(server.documentCount("plant", "readings"), c.stored ? 2u : 1u);
    }
}

TEST_F(MongoTestServerTest, AFailureForAnotherCommandOrForEveryCommandAppliesAsScripted)
{
    ClientPtr client = newClient(server.uri());
    bson_error_t error;
    MongoFailure onPing;
    onPing.command = "ping";
    onPing.code = 50;
    onPing.times = 2;
    server.scriptFailure(onPing);
    EXPECT_TRUE(insertOne(client.get(), "plant", "readings", R"({"a": 1})", &error)) << describe(error);
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(ping(client.get(), &error));
        EXPECT_EQ(error.code, 50u) << describe(error);
    }
    EXPECT_TRUE(ping(client.get(), &error)) << describe(error);

    // An empty command name: every command but the handshake, until cleared.
    MongoFailure everything;
    everything.command.clear();
    everything.code = 6;
    everything.times = -1;
    server.scriptFailure(everything);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(ping(client.get(), &error));
        EXPECT_EQ(error.code, 6u) << describe(error);
    }
    server.clearFailures();
    EXPECT_TRUE(ping(client.get(), &error)) << describe(error);
}

TEST_F(MongoTestServerTest, AHeldRequestEndsByTheClientsSocketTimeout)
{
    ClientPtr client = newClient(server.uri() + "?socketTimeoutMS=400");
    bson_error_t error;
    ASSERT_TRUE(ping(client.get(), &error)) << describe(error);
    MongoFailure hold;
    hold.kind = MongoFailure::Kind::Hold;
    server.scriptFailure(hold);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(insertOne(client.get(), "plant", "readings", R"({"a": 1})", &error));
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(error.domain, static_cast<uint32_t>(MONGOC_ERROR_STREAM)) << describe(error);
    EXPECT_EQ(error.code, static_cast<uint32_t>(MONGOC_ERROR_STREAM_SOCKET)) << describe(error);
    EXPECT_GE(waited, 350ms);
    EXPECT_EQ(server.documentCount("plant", "readings"), 0u);
    // The driver drops the connection and makes a new one for the next
    // command.
    EXPECT_TRUE(insertOne(client.get(), "plant", "readings", R"({"a": 2})", &error)) << describe(error);
    EXPECT_EQ(server.connectionCount(), 2u);
}

TEST_F(MongoTestServerTest, AConnectionClosedMidReplyIsAStreamError)
{
    ClientPtr client = newClient(server.uri());
    bson_error_t error;
    ASSERT_TRUE(ping(client.get(), &error)) << describe(error);
    MongoFailure close;
    close.kind = MongoFailure::Kind::CloseMidReply;
    server.scriptFailure(close);
    EXPECT_FALSE(insertOne(client.get(), "plant", "readings", R"({"a": 1})", &error));
    EXPECT_EQ(error.domain, static_cast<uint32_t>(MONGOC_ERROR_STREAM)) << describe(error);
    EXPECT_EQ(error.code, static_cast<uint32_t>(MONGOC_ERROR_STREAM_SOCKET)) << describe(error);
    // The insert itself went through, as when a real server's reply is lost.
    EXPECT_EQ(server.documentCount("plant", "readings"), 1u);
    EXPECT_TRUE(ping(client.get(), &error)) << describe(error);
}

// --- TLS

TEST(MongoTestServerTls, TheDriverTrustsTheServerThroughItsAuthority)
{
    const TestCertificates& certificates = TestCertificates::get();
    ASSERT_TRUE(certificates.ok()) << certificates.error;
    MongoServerOptions options;
    options.certificateFile = certificates.server.certificatePem;
    options.keyFile = certificates.server.keyPem;
    MongoTestServer server(options);
    ASSERT_TRUE(server.start()) << server.error();

    ClientPtr client = newClient(server.uri() + "?tls=true&tlsCAFile=" + certificates.authorityPem);
    bson_error_t error;
    ASSERT_TRUE(ping(client.get(), &error)) << describe(error);
    ASSERT_TRUE(insertOne(client.get(), "plant", "readings", R"({"secure": true})", &error)) << describe(error);
    EXPECT_EQ(server.documentCount("plant", "readings"), 1u);

    // Without the authority the handshake fails and nothing is sent.
    const size_t inserts = server.commandCount("insert");
    ClientPtr untrusting = newClient(server.uri() + "?tls=true&serverSelectionTimeoutMS=2000");
    EXPECT_FALSE(insertOne(untrusting.get(), "plant", "readings", R"({"secure": false})", &error));
    EXPECT_EQ(error.domain, static_cast<uint32_t>(MONGOC_ERROR_SERVER_SELECTION)) << describe(error);
    EXPECT_EQ(server.commandCount("insert"), inserts);

    // A plain client gets no answer it can read.
    ClientPtr plain = newClient(server.uri() + "?serverSelectionTimeoutMS=1000&connectTimeoutMS=500");
    EXPECT_FALSE(ping(plain.get(), &error));
    EXPECT_EQ(error.domain, static_cast<uint32_t>(MONGOC_ERROR_SERVER_SELECTION)) << describe(error);
}

// --- Authentication

TEST_F(MongoTestServerTest, WithoutAUserEveryAuthenticationIsRefused)
{
    for (const char* mechanism : {"", "&authMechanism=SCRAM-SHA-256", "&authMechanism=SCRAM-SHA-1"}) {
        SCOPED_TRACE(mechanism);
        ClientPtr client = newClient(server.uri("writer:secret@") + "?authSource=admin" + mechanism);
        ASSERT_TRUE(client);
        bson_error_t error;
        EXPECT_FALSE(insertOne(client.get(), "plant", "readings", R"({"a": 1})", &error));
        EXPECT_EQ(error.domain, static_cast<uint32_t>(MONGOC_ERROR_CLIENT)) << describe(error);
        EXPECT_EQ(error.code, static_cast<uint32_t>(MONGOC_ERROR_CLIENT_AUTHENTICATE)) << describe(error);
        EXPECT_NE(std::string(error.message).find("Authentication failed"), std::string::npos) << describe(error);
    }
    EXPECT_EQ(server.documentCount("plant", "readings"), 0u);
    EXPECT_EQ(server.commandCount("insert"), 0u);
    EXPECT_EQ(server.authenticationCount(), 0u);
    EXPECT_GE(server.failedAuthenticationCount(), 3u);
}

class MongoTestServerScramTest : public ::testing::Test {
protected:
    MongoTestServerScramTest() : server(options()) {}
    void SetUp() override { ASSERT_TRUE(server.start()) << server.error(); }

    static MongoServerOptions options()
    {
        MongoServerOptions options;
        options.username = "writer";
        options.password = "s3cret,=pass";
        return options;
    }

    MongoTestServer server;
};

TEST_F(MongoTestServerScramTest, TheRightPasswordAuthenticatesWithScramSha256)
{
    for (const char* mechanism : {"", "&authMechanism=SCRAM-SHA-256"}) {
        SCOPED_TRACE(mechanism);
        // The password's ',' and '=' in URI escapes.
        ClientPtr client = newClient(server.uri("writer:s3cret%2C%3Dpass@") + "?authSource=admin" + mechanism);
        ASSERT_TRUE(client);
        bson_error_t error;
        ASSERT_TRUE(insertOne(client.get(), "plant", "readings", R"({"a": 1})", &error)) << describe(error);
    }
    EXPECT_EQ(server.documentCount("plant", "readings"), 2u);
    EXPECT_EQ(server.authenticationCount(), 2u);
    EXPECT_EQ(server.failedAuthenticationCount(), 0u);
}

TEST_F(MongoTestServerScramTest, AWrongPasswordOrUserOrNoneIsRefused)
{
    struct Case {
        const char* name;
        std::string credentials;
        uint32_t domain;
        uint32_t code;
    };
    const std::vector<Case> cases = {
        {"wrong password", "writer:wrong@", MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_AUTHENTICATE},
        {"unknown user", "reader:s3cret%2C%3Dpass@", MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_AUTHENTICATE},
        // No credentials: the insert is refused as unauthorised.
        {"no credentials", "", MONGOC_ERROR_SERVER, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientPtr client = newClient(c.credentials.empty() ? server.uri()
                                                           : server.uri(c.credentials) + "?authMechanism=SCRAM-SHA-256");
        ASSERT_TRUE(client);
        bson_error_t error;
        EXPECT_FALSE(insertOne(client.get(), "plant", "readings", R"({"a": 1})", &error));
        EXPECT_EQ(error.domain, c.domain) << describe(error);
        EXPECT_EQ(error.code, c.code) << describe(error);
    }
    EXPECT_EQ(server.documentCount("plant", "readings"), 0u);
    EXPECT_EQ(server.authenticationCount(), 0u);
}

TEST_F(MongoTestServerScramTest, AScriptedRefusalRefusesTheRightPassword)
{
    MongoFailure refuse;
    refuse.command = "saslStart";
    refuse.code = 18;
    server.scriptFailure(refuse);
    ClientPtr client = newClient(server.uri("writer:s3cret%2C%3Dpass@") + "?authMechanism=SCRAM-SHA-256");
    bson_error_t error;
    EXPECT_FALSE(insertOne(client.get(), "plant", "readings", R"({"a": 1})", &error));
    EXPECT_EQ(error.code, static_cast<uint32_t>(MONGOC_ERROR_CLIENT_AUTHENTICATE)) << describe(error);
    EXPECT_EQ(server.documentCount("plant", "readings"), 0u);
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new MongocEnvironment);
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
