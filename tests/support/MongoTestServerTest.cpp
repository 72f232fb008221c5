// The MongoDB test server, driven by the real C driver exactly as code
// under test drives a server, and by a raw socket for what the driver never
// sends (hostile or unusual messages).
#include "tests/support/MongoTestServer.h"
#include "tests/support/OwnedBson.h"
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

#include <cerrno>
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

using BsonPtr = testsupport::OwnedBson;

// The driver is initialised once for the whole program and cleaned up at
// its end.
class MongocEnvironment : public ::testing::Environment {
public:
    // The driver wants mongoc_init() before its other functions and mongoc_cleanup() after the
    // last of them. The tests destroy their clients and pools before they return, so nothing of
    // the driver is left alive when TearDown() runs.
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
    // Parsing the URI is all that happens here, and an unusable one gives null. The client
    // connects when its first command needs a server, so a test can still declare an API version
    // or script a handshake failure after this call.
    ClientPtr client(mongoc_client_new(uri.c_str()), &mongoc_client_destroy);
    if (client)
        mongoc_client_set_error_api(client.get(), MONGOC_ERROR_API_VERSION_2);
    // A null client is handed on as it is, and several callers check for it with ASSERT_TRUE.
    return client;
}

// Parses a JSON literal into an owned document. A parse error is recorded as a non-fatal failure
// and the caller gets a default-constructed OwnedBson, so the test goes on and reports its own
// checks as well.
BsonPtr fromJson(const char* json)
{
    // Left uninitialised on purpose: googletest evaluates the streamed text only when the
    // expectation fails, and by then the parser has filled the message in.
    bson_error_t error;
    // The length -1 tells the parser that the text ends at its terminating zero.
    bson_t* document = bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &error);
    EXPECT_NE(document, nullptr) << json << ": " << error.message;
    return document ? BsonPtr(document) : BsonPtr();
}

// The names of a driver's NULL-terminated list, which it frees.
std::vector<std::string> takeNames(char** names)
{
    // The strings are copied before the list is freed. A null list gives an empty vector, so a
    // caller that must tell an error from "no names" checks the pointer first, as
    // ListsDatabasesAndCollections does.
    std::vector<std::string> out;
    for (char** name = names; name && *name; ++name)
        out.emplace_back(*name);
    bson_strfreev(names);
    return out;
}

// Declares server API version 1 for the client, as a client pinned to an
// API version does.
void declareServerApi(mongoc_client_t* client)
{
    // To be called before the client's first command, because the declared version decides which
    // form the handshake takes. The client keeps a copy of the settings, which is why they can be
    // destroyed at the end.
    mongoc_server_api_t* api = mongoc_server_api_new(MONGOC_SERVER_API_V1);
    bson_error_t error;
    EXPECT_TRUE(mongoc_client_set_server_api(client, api, &error)) << error.message;
    mongoc_server_api_destroy(api);
}

// For the streamed part of an assertion, which runs only on failure. That matters because the
// tests do not initialise their bson_error_t, and after a successful call it may hold nothing
// readable.
std::string describe(const bson_error_t& error)
{
    return "domain " + std::to_string(error.domain) + ", code " + std::to_string(error.code) + ": " + error.message;
}

// The cheapest full round trip: it selects a server, connects and shakes hands if necessary, then
// sends one command. Tests also use it to get the connection made before they script a failure.
bool ping(mongoc_client_t* client, bson_error_t* error)
{
    const BsonPtr command = fromJson(R"({"ping": 1})");
    return mongoc_client_command_simple(client, "admin", command.get(), nullptr, nullptr, error);
}

// Inserts one JSON document and returns the driver's verdict. A caller that passes `reply` gets it
// initialised by the driver, on failure too, and has to bson_destroy() it; without one the reply
// is received and destroyed here.
bool insertOne(mongoc_client_t* client, const char* db, const char* collection, const char* json,
               bson_error_t* error, bson_t* reply = nullptr)
{
    // The handle refers to the client, so it must go first. As a local of this function it does.
    CollectionPtr target(mongoc_client_get_collection(client, db, collection), &mongoc_collection_destroy);
    const BsonPtr document = fromJson(json);
    // Not initialised here because the driver initialises the reply itself. Calling bson_init()
    // first would be wasted.
    bson_t ignored;
    const bool ok = mongoc_collection_insert_one(target.get(), document.get(), nullptr, reply ? reply : &ignored,
                                                 error);
    if (!reply)
        bson_destroy(&ignored);
    return ok;
}

// The value of `key` in a relaxed-JSON document as the server stores it.
std::string fieldOf(const std::string& bytes, const char* key)
{
    // A view on the caller's bytes without a copy, so `bytes` must stay alive while the iterator
    // is used. It takes an element of documentsBson(). The marker texts returned below make a
    // failed comparison say what was wrong.
    bson_t document;
    if (!bson_init_static(&document, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
        return "<not bson>";
    bson_iter_t iter;
    if (!bson_iter_init_find(&iter, &document, key))
        return "<missing>";
    if (BSON_ITER_HOLDS_UTF8(&iter))
        return bson_iter_utf8(&iter, nullptr);
    // Numbers come out in decimal, so an int32 2 gives "2". A string "7" and a number 7 both give
    // "7" here, so a test that cares about the type has to look elsewhere, for example at another
    // field of the document.
    return std::to_string(bson_iter_as_int64(&iter));
}

// Gives each test a server of its own on a port the system picks, so stored documents, scripts and
// counters begin empty and tests cannot disturb each other.
class MongoTestServerTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp() makes googletest skip the test body, so no test runs against a
    // server that is not listening.
    void SetUp() override { ASSERT_TRUE(server.start()) << server.error(); }

    // Being a member, it outlives the locals of the test body: clients are destroyed, and say
    // goodbye, while the server still runs.
    MongoTestServer server;
};

// --- The driver's main paths

TEST_F(MongoTestServerTest, PingAndInsertOneSucceedAndTheDocumentsAreKeptInArrivalOrder)
{
    // The application name travels in the client metadata of the handshake, which is how the check
    // on commands[0] below recognises this client.
    ClientPtr client = newClient(server.uri() + "?appname=mongo-server-test");
    ASSERT_TRUE(client);
    bson_error_t error;
    ASSERT_TRUE(ping(client.get(), &error)) << describe(error);
    ASSERT_TRUE(insertOne(client.get(), "plant", "readings", R"({"tag": "T1", "value": 1})", &error))
        << describe(error);
    bson_t reply;
    ASSERT_TRUE(insertOne(client.get(), "plant", "readings", R"({"tag": "T2", "value": 2})", &error, &reply))
        << describe(error);
    EXPECT_EQ(testsupport::relaxedJson(&reply), R"({ "insertedCount" : 1 })");
    bson_destroy(&reply);

    const std::vector<std::string> stored = server.documentsBson("plant", "readings");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(fieldOf(stored[0], "tag"), "T1");
    EXPECT_EQ(fieldOf(stored[1], "tag"), "T2");
    EXPECT_EQ(fieldOf(stored[1], "value"), "2");
    // The driver gives every document an _id; the JSON form shows it.
    const std::vector<std::string> json = server.documents("plant", "readings");
    ASSERT_EQ(json.size(), 2u);
    // The generated ObjectId differs from run to run, so only the text in front of it is compared.
    EXPECT_NE(json[0].find(R"("_id" : { "$oid" : ")"), std::string::npos) << json[0];
    // The closing brace belongs to the pattern: it shows that the two fields sit together at the
    // end of the document and that nothing was added after them.
    EXPECT_NE(json[0].find(R"("tag" : "T1", "value" : 1 })"), std::string::npos) << json[0];
    EXPECT_TRUE(server.documents("plant", "other").empty());
    EXPECT_TRUE(server.documents("other", "readings").empty());

    // The handshake went as OP_QUERY isMaster on admin, the rest as OP_MSG
    // with $db; both inserts came on one connection.
    const std::vector<MongoCommand> commands = server.commands();
    // Four is the least there can be: one handshake, one ping and two inserts. It is an ASSERT
    // because commands[0] is read next.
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
    // A single-threaded client uses one connection to a server for both the handshake and its
    // commands, so a second one would mean that the first was lost on the way.
    EXPECT_EQ(server.connectionCount(), 1u);
    EXPECT_TRUE(server.rejections().empty());
}

TEST_F(MongoTestServerTest, InsertManyArrivesAsOneDocumentSequence)
{
    ClientPtr client = newClient(server.uri());
    CollectionPtr collection(mongoc_client_get_collection(client.get(), "plant", "batch"), &mongoc_collection_destroy);
    // `owned` keeps the documents alive while `documents` holds the bare pointers the driver
    // wants. The pointers are taken while `owned` is still growing, so this relies on a bson_t
    // staying where it is when its owner is moved.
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
    EXPECT_EQ(testsupport::relaxedJson(&reply), R"({ "insertedCount" : 50 })");
    bson_destroy(&reply);
    // One command for 50 documents shows that the driver did not split the batch and that the
    // server took the documents out of the sequence instead of counting each as a command.
    EXPECT_EQ(server.commandCount("insert"), 1u);
    const std::vector<std::string> stored = server.documentsBson("plant", "batch");
    ASSERT_EQ(stored.size(), 50u);
    // Document i must carry n = i, so this checks the order within the batch and not just the
    // number stored.
    for (size_t i = 0; i < stored.size(); ++i)
        EXPECT_EQ(fieldOf(stored[i], "n"), std::to_string(i));
}

TEST_F(MongoTestServerTest, HandshakeAnswersAsAStandaloneWritableServer)
{
    ClientPtr client = newClient(server.uri());
    // An explicit hello, sent as an ordinary command after the connection's own handshake. That
    // lets the test read a reply the driver otherwise keeps to itself.
    const BsonPtr command = fromJson(R"({"hello": 1})");
    bson_t reply;
    bson_error_t error;
    ASSERT_TRUE(mongoc_client_command_simple(client.get(), "admin", command.get(), nullptr, &reply, &error))
        << describe(error);
    bson_iter_t iter;
    // The iterator may be read only when the find succeeded, so the order of the two operands
    // matters.
    EXPECT_TRUE(bson_iter_init_find(&iter, &reply, "isWritablePrimary") && bson_iter_as_bool(&iter)) << testsupport::relaxedJson(&reply);
    for (const char* field : {"maxBsonObjectSize", "maxMessageSizeBytes", "maxWriteBatchSize", "localTime",
                              "logicalSessionTimeoutMinutes", "connectionId", "minWireVersion", "maxWireVersion"})
        EXPECT_TRUE(bson_iter_init_find(&iter, &reply, field)) << field << " missing in " << testsupport::relaxedJson(&reply);
    EXPECT_TRUE(bson_iter_init_find(&iter, &reply, "maxWireVersion") && bson_iter_as_int64(&iter) >= 13);
    EXPECT_FALSE(bson_iter_init_find(&iter, &reply, "setName")) << "a standalone has no replica set";
    bson_destroy(&reply);

    // The server type the driver derived from it.
    mongoc_server_description_t** servers = nullptr;
    size_t count = 0;
    // Returns what the client learned from its last handshake, in an array of copies that
    // mongoc_server_descriptions_destroy_all() frees along with its elements.
    servers = mongoc_client_get_server_descriptions(client.get(), &count);
    // Fatal, because servers[0] is used in the next check.
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(mongoc_server_description_type(servers[0]), "Standalone");
    mongoc_server_descriptions_destroy_all(servers, count);
}

TEST_F(MongoTestServerTest, WithADeclaredServerApiTheHandshakeIsHelloOverOpMsg)
{
    ClientPtr client = newClient(server.uri());
    // Has to come before the insert: that insert triggers the handshake, which must already carry
    // the declared version.
    declareServerApi(client.get());
    bson_error_t error;
    ASSERT_TRUE(insertOne(client.get(), "plant", "readings", R"({"a": 1})", &error)) << describe(error);
    const std::vector<MongoCommand> commands = server.commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands[0].name, "hello");
    EXPECT_NE(commands[0].json.find(R"("apiVersion" : "1")"), std::string::npos) << commands[0].json;
    EXPECT_EQ(server.documentCount("plant", "readings"), 1u);

    // A failure scripted for "isMaster" also takes the "hello" handshake.
    MongoFailure refuse;
    // The kind stays at its default, CommandError, and `times` at 1. One refusal is enough because
    // a single-threaded client by default scans its servers just once per selection before it
    // gives up.
    refuse.command = "isMaster";
    refuse.code = 91;
    refuse.message = "handshake refused";
    server.scriptFailure(refuse);
    // A new client is needed, since the first one has done its handshake and would not take the
    // scripted failure.
    ClientPtr second = newClient(server.uri() + "?serverSelectionTimeoutMS=1000");
    declareServerApi(second.get());
    EXPECT_FALSE(ping(second.get(), &error));
    EXPECT_NE(std::string(error.message).find("handshake refused"), std::string::npos) << describe(error);
    // No server could be selected, so the ping itself was not sent.
    EXPECT_EQ(server.commandCount("ping"), 0u);
}

TEST_F(MongoTestServerTest, EndSessionsArrivesWhenTheClientGoes)
{
    {
        // The inner scope destroys the client before the checks below. The insert ran in an
        // implicit session, and that is the session the driver ends as it goes.
        ClientPtr client = newClient(server.uri());
        bson_error_t error;
        ASSERT_TRUE(insertOne(client.get(), "plant", "readings", R"({"a": 1})", &error)) << describe(error);
    }
    // Read without polling, so it relies on the command having been recorded by the time the
    // client's destructor returns. The closed socket is noticed later on the server's own thread,
    // which is why the open connections are polled for.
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
    // Made directly on the server, past the driver, so that a database holding nothing but an
    // empty collection is listed too.
    server.createCollection("archive", "empty");

    char** names = mongoc_client_get_database_names_with_opts(client.get(), nullptr, &error);
    ASSERT_NE(names, nullptr) << describe(error);
    // The names are expected in alphabetical order, not in the order of creation: "readings" was
    // made before "alarms" in the next list, yet comes after it.
    EXPECT_EQ(takeNames(names), (std::vector<std::string>{"archive", "plant"}));

    DatabasePtr database(mongoc_client_get_database(client.get(), "plant"), &mongoc_database_destroy);
    names = mongoc_database_get_collection_names_with_opts(database.get(), nullptr, &error);
    ASSERT_NE(names, nullptr) << describe(error);
    EXPECT_EQ(takeNames(names), (std::vector<std::string>{"alarms", "readings"}));

    // The driver answers this with listCollections and a filter on the name, so the pair of checks
    // covers the filter: one name that exists and one that does not.
    EXPECT_TRUE(mongoc_database_has_collection(database.get(), "alarms", &error)) << describe(error);
    EXPECT_FALSE(mongoc_database_has_collection(database.get(), "nothing", &error)) << describe(error);

    DatabasePtr unknown(mongoc_client_get_database(client.get(), "nothing"), &mongoc_database_destroy);
    names = mongoc_database_get_collection_names_with_opts(unknown.get(), nullptr, &error);
    // A database nobody has written to is no error: the driver returns an empty list, not null,
    // and takeNames() must find nothing in it.
    ASSERT_NE(names, nullptr) << describe(error);
    EXPECT_TRUE(takeNames(names).empty());
}

TEST_F(MongoTestServerTest, AnUnknownCommandIsCommandNotFound)
{
    ClientPtr client = newClient(server.uri());
    const BsonPtr command = fromJson(R"({"frobnicate": 1})");
    bson_error_t error;
    EXPECT_FALSE(mongoc_client_command_simple(client.get(), "admin", command.get(), nullptr, nullptr, &error));
    // The MONGOC_ERROR_SERVER domain depends on error API 2, which newClient() sets.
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
    // The field "v" tells the documents apart afterwards: had the second one replaced the first
    // instead of being refused, stored[0] would read "second".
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
    // One row for each mode; `kept` lists the _id values expected in the collection afterwards, as
    // fieldOf() prints them.
    struct Case {
        const char* name;
        const char* options;
        std::vector<std::string> kept;
    };
    // Both rows send the ids 1, 2, 1, 4. The third is the duplicate. Ordered, the insert ends
    // there and leaves 1 and 2; unordered, it skips that document and still stores 4.
    const std::vector<Case> cases = {
        {"ordered", R"({"ordered": true})", {"1", "2"}},
        {"unordered", R"({"ordered": false})", {"1", "2", "4"}},
    };
    ClientPtr client = newClient(server.uri());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The collection is named after the case, so the ids stored by the ordered round are no
        // duplicates in the unordered one.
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
        // The call reports failure although part of the batch was stored, in both modes. What was
        // kept can be learned only from the server.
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
    // Each row says how one scripted failure must surface through the driver and whether the
    // document is stored nevertheless.
    struct Case {
        const char* name;
        MongoFailure::Kind kind;
        int code;
        uint32_t domain;     // with error API 2
        uint32_t domainApi1; // with the driver's default, error API 1
        bool stored;         // the document is kept all the same
    };
    // Only the write-concern row keeps its document, because that error is reported after the
    // write has been made. The domains of the other rows change with the error API; the
    // write-concern domain is the same in both.
    const std::vector<Case> cases = {
        {"duplicate key", MongoFailure::Kind::WriteError, 11000, MONGOC_ERROR_SERVER, MONGOC_ERROR_COLLECTION, false},
        {"write concern", MongoFailure::Kind::WriteConcernError, 64, MONGOC_ERROR_WRITE_CONCERN, MONGOC_ERROR_WRITE_CONCERN, true},
        {"not primary", MongoFailure::Kind::CommandError, 10107, MONGOC_ERROR_SERVER, MONGOC_ERROR_QUERY, false},
        {"any write error", MongoFailure::Kind::WriteError, 121, MONGOC_ERROR_SERVER, MONGOC_ERROR_COLLECTION, false},
    };
    // The four rows run once per error API, eight rounds in all, each with a client of its own.
    for (const int api : {2, 1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", error API " + std::to_string(api));
            // All rounds write to the same collection, so it has to be emptied for the counts of
            // 0, 1 and 2 below to hold.
            server.clearDocuments();
            // Not made with newClient(), which would fix the error API at version 2.
            ClientPtr client(mongoc_client_new((server.uri() + "?serverSelectionTimeoutMS=3000").c_str()),
                             &mongoc_client_destroy);
            ASSERT_TRUE(client);
            mongoc_client_set_error_api(client.get(), api);
            bson_error_t error;
            // Gets connection and handshake out of the way first, so what fails below is the
            // insert alone.
            ASSERT_TRUE(ping(client.get(), &error)) << describe(error);
            MongoFailure failure;
            failure.kind = c.kind;
            failure.code = c.code;
            failure.message = std::string("scripted ") + c.name;
            // Taken by one insert. The driver does retry writes by default, but not against a
            // standalone server, which this one reports itself to be; otherwise a retry could hide
            // the failure from the caller.
            server.scriptFailure(failure);
            EXPECT_FALSE(insertOne(client.get(), "plant", "readings", R"({"tag": "failed"})", &error));
            EXPECT_EQ(error.domain, api == 2 ? c.domain : c.domainApi1) << describe(error);
            EXPECT_EQ(error.code, static_cast<uint32_t>(c.code)) << describe(error);
            EXPECT_NE(std::string(error.message).find(failure.message), std::string::npos) << describe(error);
            // Counts on the server, not from the reply: 1 after the write-concern error, 0 after
            // the others. The insert that follows adds one to each, giving 2 and 1.
            EXPECT_EQ(server.documentCount("plant", "readings"), c.stored ? 1u : 0u);
            // Taken once: the next insert succeeds.
            EXPECT_TRUE(insertOne(client.get(), "plant", "readings", R"({"tag": "next"})", &error))
                << describe(error);
            EXPECT_EQ(server.documentCount("plant", "readings"), c.stored ? 2u : 1u);
        }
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
    // Runs while the ping failure is pending. It succeeds because a failure is matched by command
    // name and waits for its own command instead of hitting the next one.
    EXPECT_TRUE(insertOne(client.get(), "plant", "readings", R"({"a": 1})", &error)) << describe(error);
    // Uses up both of the two failures, so that the third ping, after the loop, gets its normal
    // reply.
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(ping(client.get(), &error));
        EXPECT_EQ(error.code, 50u) << describe(error);
    }
    EXPECT_TRUE(ping(client.get(), &error)) << describe(error);

    // An empty command name: every command but the handshake, until cleared.
    MongoFailure everything;
    // Must be cleared by hand, as the default command is "insert" and not "any".
    everything.command.clear();
    everything.code = 6;
    everything.times = -1;
    server.scriptFailure(everything);
    // Three pings, more than a failure with the default `times` of 1 would take, stand for "until
    // cleared".
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(ping(client.get(), &error));
        EXPECT_EQ(error.code, 6u) << describe(error);
    }
    server.clearFailures();
    EXPECT_TRUE(ping(client.get(), &error)) << describe(error);
}

TEST_F(MongoTestServerTest, AHeldRequestEndsByTheClientsSocketTimeout)
{
    // The short socket timeout is what ends the wait, since the server sends nothing on a held
    // request.
    ClientPtr client = newClient(server.uri() + "?socketTimeoutMS=400");
    bson_error_t error;
    // Connects beforehand, so the time measured below belongs to the insert and not to the
    // handshake.
    ASSERT_TRUE(ping(client.get(), &error)) << describe(error);
    MongoFailure hold;
    hold.kind = MongoFailure::Kind::Hold;
    server.scriptFailure(hold);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(insertOne(client.get(), "plant", "readings", R"({"a": 1})", &error));
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(error.domain, static_cast<uint32_t>(MONGOC_ERROR_STREAM)) << describe(error);
    EXPECT_EQ(error.code, static_cast<uint32_t>(MONGOC_ERROR_STREAM_SOCKET)) << describe(error);
    // 50 ms below the configured 400 ms, to leave room for timer rounding. There is no upper
    // bound, so a slow machine does not fail the test.
    EXPECT_GE(waited, 350ms);
    EXPECT_EQ(server.documentCount("plant", "readings"), 0u);
    // The driver drops the connection and makes a new one for the next
    // command.
    EXPECT_TRUE(insertOne(client.get(), "plant", "readings", R"({"a": 2})", &error)) << describe(error);
    // The connection that timed out and the one made for the second insert.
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
    // The scripted failure is used up and the driver has dropped the broken connection, so this
    // ping goes out on a new one.
    EXPECT_TRUE(ping(client.get(), &error)) << describe(error);
}

// --- Messages the driver does not send, over a raw socket

// A blocking TCP client on the test thread.
class RawClient {
public:
    // Connects at once. A constructor returns nothing, so the outcome is kept for connected(),
    // which the tests assert before they send.
    explicit RawClient(uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = testsupport::loopbackSocketAddress(port);
        // Five seconds is the longest a single recv() waits. It turns a server that does not
        // answer into Got::Silence instead of a test that hangs.
        timeval timeout{5, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        m_connected = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawClient() { ::close(m_fd); }
    // A copy would close the same descriptor a second time.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return m_connected; }

    // Writes all the bytes, going round again when the kernel takes only part of them, which a
    // message of many megabytes makes likely.
    bool send(const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL makes a write to a closed connection return an error. Without it
            // SIGPIPE would end the whole test program.
            const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    enum class Got { Message, Closed, Silence };
    // The next whole message (header included) into `message`; Closed when
    // the server closed the connection, Silence when nothing came in 5 s.
    Got receive(std::string* message)
    {
        // Local to one call: bytes read beyond the first message are lost when it returns. A test
        // must therefore collect one reply before it provokes the next.
        std::string buffer;
        for (;;) {
            // The length stands in the first four bytes and counts the 16-byte header as well.
            // Until those four are there nothing can be decided, and until `length` bytes are
            // there the message is incomplete.
            if (buffer.size() >= 4) {
                const auto length = static_cast<size_t>(readInt32(buffer.data()));
                if (buffer.size() >= length) {
                    *message = buffer.substr(0, length);
                    return Got::Message;
                }
            }
            char chunk[4096];
            // Zero means an orderly close. An error such as a reset counts as closed too, since a
            // server that closes with unread input causes one. A timeout gives Silence, and an
            // interrupted call is repeated. A message cut off by a close is reported as Closed and
            // its bytes are dropped.
            const ssize_t n = ::recv(m_fd, chunk, sizeof(chunk), 0);
            if (n > 0)
                buffer.append(chunk, static_cast<size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return Got::Closed;
            else if (errno != EINTR)
                return Got::Silence;
        }
    }

    // Reads a little-endian int32 on any host, starting with the highest byte: 10 00 00 00 (hex)
    // gives 16 and ec ff ff ff gives -20. The cast to unsigned char keeps bytes from 0x80 upwards
    // from being sign-extended into the others.
    static int32_t readInt32(const char* data)
    {
        uint32_t value = 0;
        for (int i = 3; i >= 0; --i)
            value = (value << 8) | static_cast<unsigned char>(data[i]);
        return static_cast<int32_t>(value);
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

// The inverse of readInt32(), lowest byte first: 16 becomes 10 00 00 00 (hex) and -1 becomes four
// ff bytes. The shift is done on the unsigned value so that negative numbers are well defined.
void putInt32(std::string* out, int32_t value)
{
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<char>((static_cast<uint32_t>(value) >> (8 * i)) & 0xff));
}

// Copies the bytes, so the result may outlive the document. bsonBytes() depends on that.
std::string bytesOf(const bson_t* document)
{
    return std::string(reinterpret_cast<const char*>(bson_get_data(document)), document->len);
}

// CRC-32C, computed bit by bit (independently of the server's table).
uint32_t crc32c(const std::string& data)
{
    // The reflected form of the algorithm: all ones to begin with, low bit first, inverted at the
    // end. The text "123456789" gives 0xE3069283, the usual check value.
    uint32_t crc = 0xFFFFFFFFu;
    for (const char byte : data) {
        // Without the cast a byte from 0x80 upwards would be negative where char is signed, and
        // would flip the upper 24 bits too.
        crc ^= static_cast<unsigned char>(byte);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// A whole message: header with the right length, opcode, then `payload`.
std::string message(int32_t opCode, const std::string& payload, int32_t requestId = 7)
{
    // The length counts the header, so an empty payload gives 16. The fields follow in wire order:
    // length, request id, the id being answered (0 in a request) and the opcode.
    std::string out;
    putInt32(&out, static_cast<int32_t>(16 + payload.size()));
    putInt32(&out, requestId);
    putInt32(&out, 0);
    putInt32(&out, opCode);
    return out + payload;
}

// An OP_MSG payload: flags, the body section, then `rest` (more sections).
std::string opMsgPayload(uint32_t flags, const std::string& body, const std::string& rest = std::string())
{
    // `body` is inserted as it is, without any check, so that broken documents can be sent. The
    // '\0' appended before it is the section kind, a single char; as a string literal it would add
    // nothing.
    std::string out;
    putInt32(&out, static_cast<int32_t>(flags));
    return out + '\0' + body + rest;
}

// A kind 1 section.
std::string sequenceSection(const std::string& identifier, const std::vector<std::string>& documents)
{
    // The name ends with a zero byte, and the documents follow back to back without a count; the
    // reader finds the end through the section size.
    std::string content = identifier + '\0';
    for (const std::string& document : documents)
        content += document;
    std::string out(1, '\1');
    // The size counts its own four bytes but not the kind byte in front. "documents" with two
    // 14-byte documents has 10 + 28 = 38 bytes of content, so 42 is written.
    putInt32(&out, static_cast<int32_t>(4 + content.size()));
    return out + content;
}

// The same OP_MSG with flag bit 0 and its CRC-32C at the end.
std::string withChecksum(std::string whole, bool corrupt = false)
{
    // The checksum adds four bytes, and the length has to include them: the 51-byte ping message
    // of the checksum test becomes 55.
    const int32_t length = RawClient::readInt32(whole.data()) + 4;
    whole.replace(0, 4, std::string(4, '\0'));
    std::string prefix;
    putInt32(&prefix, length);
    whole.replace(0, 4, prefix);
    // Byte 16 is the lowest byte of the flags, just behind the header. Length and flag must both
    // be final before the next line, because the checksum covers everything in front of itself.
    whole[16] = static_cast<char>(whole[16] | 1);
    // Flipping a single bit of the checksum leaves the message itself correct, so a rejection can
    // have no other cause.
    const uint32_t crc = crc32c(whole) ^ (corrupt ? 1u : 0u);
    putInt32(&whole, static_cast<int32_t>(crc));
    return whole;
}

// The reply document of an OP_MSG or OP_REPLY reply, as JSON.
std::string replyJson(const std::string& reply, int32_t* opCode, int32_t* responseTo)
{
    *opCode = RawClient::readInt32(reply.data() + 12);
    *responseTo = RawClient::readInt32(reply.data() + 8);
    // Where the document begins. An OP_REPLY has the 16-byte header and 20 bytes of flags, cursor
    // id, starting position and count, hence 36. An OP_MSG has the header, 4 bytes of flags and
    // the kind byte, hence 21.
    const size_t offset = *opCode == 1 ? 36 : 21;
    if (reply.size() <= offset)
        return "<short reply>";
    bson_t document;
    // bson_init_static() wants the length given to match the document's own exactly, so a reply
    // with a further section or a checksum behind the body comes out as "<not bson>".
    if (!bson_init_static(&document, reinterpret_cast<const uint8_t*>(reply.data() + offset), reply.size() - offset))
        return "<not bson>";
    return testsupport::relaxedJson(&document);
}

std::string bsonBytes(const char* json)
{
    // The temporary document lives until the end of the full expression, which is long enough for
    // bytesOf() to copy it.
    return bytesOf(fromJson(json).get());
}

TEST_F(MongoTestServerTest, LegacyQueriesOnCommandNamespacesAreAnsweredWithOpReply)
{
    RawClient raw(server.port());
    ASSERT_TRUE(raw.connected());
    // `expected` is a piece of the reply's relaxed JSON, so its spacing and the 1.0 of a double
    // have to match exactly.
    struct Case {
        const char* name;
        const char* ns;
        const char* query;
        const char* expected; // in the reply
    };
    // The wrapped form puts the command under "$query" next to a read preference, and the server
    // must look inside to find its name. The insert carries its documents as an array in the body,
    // because OP_QUERY has no document sequences.
    const std::vector<Case> cases = {
        {"isMaster", "admin.$cmd", R"({"isMaster": 1, "helloOk": true})", R"("ismaster" : true)"},
        {"wrapped ping", "admin.$cmd", R"({"$query": {"ping": 1}, "$readPreference": {"mode": "primary"}})",
         R"("ok" : 1.0)"},
        {"insert with an array", "plant.$cmd", R"({"insert": "legacy", "documents": [{"_id": 1}, {"_id": 2}]})",
         R"("n" : 2)"},
        {"unknown command", "admin.$cmd", R"({"frobnicate": 1})", R"("code" : 59)"},
    };
    int32_t requestId = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string payload;
        putInt32(&payload, 0); // flags
        // The namespace ends with a zero byte, which has to be added as a char.
        payload += std::string(c.ns) + '\0';
        putInt32(&payload, 0);  // skip
        putInt32(&payload, -1); // return
        payload += bsonBytes(c.query);
        // 2004 is OP_QUERY, and 1 below is OP_REPLY. The request id goes up with each case, so a
        // late answer to an earlier case would show in responseTo.
        ASSERT_TRUE(raw.send(message(2004, payload, ++requestId)));
        std::string reply;
        ASSERT_EQ(raw.receive(&reply), RawClient::Got::Message);
        int32_t opCode = 0;
        int32_t responseTo = 0;
        const std::string json = replyJson(reply, &opCode, &responseTo);
        EXPECT_EQ(opCode, 1);
        EXPECT_EQ(responseTo, requestId);
        EXPECT_NE(json.find(c.expected), std::string::npos) << json;
    }
    EXPECT_EQ(server.documentCount("plant", "legacy"), 2u);
}

TEST_F(MongoTestServerTest, OpMsgChecksumsMoreToComeAndSplitArrivalAreHandled)
{
    // One connection carries all the steps, which shows that none of them makes the server close
    // it.
    RawClient raw(server.port());
    ASSERT_TRUE(raw.connected());
    std::string reply;
    int32_t opCode = 0;
    int32_t responseTo = 0;

    // A checksum that matches: answered (without one).
    ASSERT_TRUE(raw.send(withChecksum(message(2013, opMsgPayload(0, bsonBytes(R"({"ping": 1, "$db": "admin"})")), 1))));
    ASSERT_EQ(raw.receive(&reply), RawClient::Got::Message);
    EXPECT_NE(replyJson(reply, &opCode, &responseTo).find(R"("ok" : 1.0)"), std::string::npos);
    EXPECT_EQ(opCode, 2013);
    EXPECT_EQ(responseTo, 1);

    // moreToCome: stored, not answered; the next reply answers the ping.
    const std::string insert = message(
        2013,
        opMsgPayload(2, bsonBytes(R"({"insert": "quiet", "$db": "plant"})"),
                     sequenceSection("documents", {bsonBytes(R"({"_id": 1})"), bsonBytes(R"({"_id": 2})")})),
        2);
    ASSERT_TRUE(raw.send(insert));
    // One message sent a byte at a time.
    const std::string ping = message(2013, opMsgPayload(0, bsonBytes(R"({"ping": 1, "$db": "admin"})")), 3);
    // Each byte is sent by itself, so the server has to cope with an incomplete length, header and
    // body and put the message together again.
    for (const char byte : ping)
        ASSERT_TRUE(raw.send(std::string(1, byte)));
    // Had the server answered the moreToCome insert, that reply would arrive here first and
    // responseTo would be 2 instead of 3.
    ASSERT_EQ(raw.receive(&reply), RawClient::Got::Message);
    replyJson(reply, &opCode, &responseTo);
    EXPECT_EQ(responseTo, 3);
    // No polling needed: the insert came earlier on the same connection than the ping that has
    // just been answered.
    EXPECT_EQ(server.documentCount("plant", "quiet"), 2u);

    // An OP_MSG without $db is an error reply, not a closed connection.
    ASSERT_TRUE(raw.send(message(2013, opMsgPayload(0, bsonBytes(R"({"ping": 1})")), 4)));
    ASSERT_EQ(raw.receive(&reply), RawClient::Got::Message);
    EXPECT_NE(replyJson(reply, &opCode, &responseTo).find(R"("code" : 40571)"), std::string::npos);
    EXPECT_TRUE(server.rejections().empty());
}

TEST_F(MongoTestServerTest, AMalformedMessageClosesItsConnectionAndNothingElse)
{
    const std::string pingBody = bsonBytes(R"({"pingBody": 1, "$db": "admin"})");
    // Index 4 is the type byte of the first element, directly behind the document's four length
    // bytes. Lengths and names stay right, so nothing but the type is wrong.
    std::string badType = pingBody;
    badType[4] = '\x7f'; // an element type that does not exist
    std::string longInner = bsonBytes(R"({"insert": "x", "$db": "plant", "d": {"a": 1}})");
    // The length of the embedded document "d" made larger than its parent.
    const size_t inner = longInner.find(std::string("d\0", 2)) + 2;
    longInner[inner] = '\x70';
    // Four zero bytes that serve as the flags of an OP_MSG. The case without a body section needs
    // them on their own, since opMsgPayload() would add a kind 0 section.
    std::string header;
    putInt32(&header, 0);
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason; // part of the rejection text
    };
    // Just a 16-byte header with the wanted length and zeros for the rest. Nothing follows, so the
    // server has to judge the length at once instead of waiting for bytes that will not come.
    const auto withLength = [](int32_t length) {
        std::string out;
        putInt32(&out, length);
        return out + std::string(12, '\0');
    };
    // Each row breaks one rule, and `reason` makes sure it was that rule. 48000001 is one byte
    // over the limit. The cut document loses 3 bytes but still announces its full length. The
    // sequence sizes are 255 with nothing behind it, and 8, which is its own four bytes and "docu"
    // without the zero. That literal is written in two parts because "d" would otherwise be read
    // as another digit of the \x00 escape.
    const std::vector<Case> cases = {
        {"length below the header", withLength(4), "message length of 4"},
        {"negative length", withLength(-20), "message length of -20"},
        {"length over the limit", withLength(48000001), "message length of 48000001"},
        {"unknown opcode", message(2012, std::string(20, '\0')), "opcode 2012"},
        {"no flags", message(2013, ""), "without flags"},
        {"unknown required flag", message(2013, opMsgPayload(1u << 3, pingBody)), "flag bits"},
        {"wrong checksum", withChecksum(message(2013, opMsgPayload(0, pingBody)), true), "checksum"},
        {"unknown section kind", message(2013, opMsgPayload(0, pingBody, std::string("\x05", 1) + pingBody)), "kind 5"},
        {"no body section", message(2013, header + sequenceSection("documents", {pingBody})), "without a body"},
        {"two body sections", message(2013, opMsgPayload(0, pingBody, std::string(1, '\0') + pingBody)), "two body"},
        {"document longer than the message", message(2013, opMsgPayload(0, pingBody.substr(0, pingBody.size() - 3))),
         "does not fit"},
        {"document shorter than five bytes", message(2013, opMsgPayload(0, std::string("\x03\0\0\0\0", 5))),
         "does not fit"},
        {"element of an unknown type", message(2013, opMsgPayload(0, badType)), "not valid BSON"},
        {"embedded document longer than its parent", message(2013, opMsgPayload(0, longInner)), "BSON"},
        {"sequence larger than the message",
         message(2013, opMsgPayload(0, pingBody, std::string("\x01\xff\x00\x00\x00", 5))), "sequence size"},
        {"sequence name without its end",
         message(2013, opMsgPayload(0, pingBody, std::string("\x01\x08\x00\x00\x00" "docu", 9))), "terminating zero"},
        {"query on a collection",
         message(2004, std::string(4, '\0') + std::string("plant.readings\0", 15) + std::string(8, '\0') + pingBody),
         "no command namespace"},
        {"query without its document", message(2004, std::string(4, '\0') + std::string("admin.$cmd\0", 11)),
         "skip and return"},
    };
    // The number of rejections already accounted for. Each case waits until the list has grown
    // beyond it, so the last text is the one caused by that case.
    size_t rejected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient raw(server.port());
        ASSERT_TRUE(raw.connected());
        ASSERT_TRUE(raw.send(c.bytes));
        std::string reply;
        EXPECT_EQ(raw.receive(&reply), RawClient::Got::Closed);
        // The client can see its connection close before this thread sees the new entry, hence the
        // polling.
        ASSERT_TRUE(testsupport::waitUntil([&] { return server.rejections().size() > rejected; }));
        rejected = server.rejections().size();
        EXPECT_NE(server.rejections().back().find(c.reason), std::string::npos) << server.rejections().back();
    }
    // The insert with the damaged embedded document names this collection and must have left
    // nothing in it.
    EXPECT_EQ(server.documentCount("plant", "x"), 0u);
    // The server goes on serving.
    ClientPtr client = newClient(server.uri());
    bson_error_t error;
    EXPECT_TRUE(ping(client.get(), &error)) << describe(error);
}

// A document nested `levels` deep: { a: { a: ... {} } }.
std::string nestedDocument(size_t levels)
{
    // Written from the outermost level inwards with a loop, so building millions of levels costs
    // no stack here either. Each level needs 8 bytes: 4 of length, the type, "a" with its zero,
    // and the closing zero. The innermost document is the empty one of 5 bytes, so one level makes
    // 13 bytes in all.
    std::string prefix;
    for (size_t level = levels; level > 0; --level) {
        putInt32(&prefix, static_cast<int32_t>(5 + 8 * level));
        // Two literals, because "a" is a hexadecimal digit and would be taken into the \x03
        // escape.
        prefix += std::string("\x03" "a\0", 3);
    }
    // The empty document, then one closing zero for each level around it.
    return prefix + std::string("\x05\0\0\0\0", 5) + std::string(levels, '\0');
}

TEST_F(MongoTestServerTest, DeeplyNestedDocumentsAreRefusedWithoutExhaustingTheStack)
{
    // 99 levels of "a" inside the insert's document (100 with it) are kept.
    ClientPtr client = newClient(server.uri());
    bson_error_t error;
    BsonPtr deep;
    BSON_APPEND_INT32(deep.get(), "b", 1);
    // Wraps from the inside out: the document made above plus 98 around it gives 99 documents, one
    // within another.
    for (int i = 0; i < 98; ++i) {
        BsonPtr outer;
        BSON_APPEND_INT32(outer.get(), "b", 1);
        // Copies the bytes of `deep` into `outer`, so `deep` can be replaced in the next line.
        BSON_APPEND_DOCUMENT(outer.get(), "a", deep.get());
        deep = std::move(outer);
    }
    CollectionPtr collection(mongoc_client_get_collection(client.get(), "plant", "deep"), &mongoc_collection_destroy);
    ASSERT_TRUE(mongoc_collection_insert_one(collection.get(), deep.get(), nullptr, nullptr, &error))
        << describe(error);
    EXPECT_EQ(server.documentCount("plant", "deep"), 1u);

    // 101 levels is just past the limit. 2000000 levels make a document of 16000005 bytes, still
    // well under the message limit, so it is the depth check that must refuse it, before any
    // recursive walk could run out of stack.
    for (const size_t levels : {size_t(101), size_t(2000000)}) {
        SCOPED_TRACE(levels);
        const size_t before = server.rejections().size();
        RawClient raw(server.port());
        ASSERT_TRUE(raw.connected());
        ASSERT_TRUE(raw.send(message(2013, opMsgPayload(0, nestedDocument(levels)))));
        std::string reply;
        EXPECT_EQ(raw.receive(&reply), RawClient::Got::Closed);
        ASSERT_TRUE(testsupport::waitUntil([&] { return server.rejections().size() > before; }));
        EXPECT_NE(server.rejections().back().find("deeper than 100"), std::string::npos) << server.rejections().back();
    }
    // The driver's connection was open throughout and is not affected by the two that were closed.
    EXPECT_TRUE(ping(client.get(), &error)) << describe(error);
}

TEST_F(MongoTestServerTest, StopEndsHeldConnectionsAndTheServerStartsAgainOnItsPort)
{
    ClientPtr client = newClient(server.uri() + "?socketTimeoutMS=20000");
    bson_error_t error;
    ASSERT_TRUE(insertOne(client.get(), "plant", "readings", R"({"a": 1})", &error)) << describe(error);
    MongoFailure hold;
    hold.kind = MongoFailure::Kind::Hold;
    server.scriptFailure(hold);
    RawClient raw(server.port());
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send(message(2013, opMsgPayload(0, bsonBytes(R"({"insert": "held", "$db": "plant", "documents": []})")))));
    // The driver's insert was the first, the held one is the second. Waiting for it makes sure
    // that stop() meets a connection with a request still unanswered.
    ASSERT_TRUE(server.waitForCommands("insert", 2));
    const uint16_t port = server.port();
    server.stop();
    EXPECT_FALSE(server.isListening());
    std::string reply;
    EXPECT_EQ(raw.receive(&reply), RawClient::Got::Closed);
    // stop() has joined the server's thread, so the count is final and needs no polling.
    EXPECT_EQ(server.openConnectionCount(), 0u);

    // The old port is asked for by number because the client's URI names it; with port 0 the
    // system might choose another and the client could not come back.
    ASSERT_TRUE(server.start(port)) << server.error();
    EXPECT_EQ(server.port(), port);
    // What was stored is still there. The driver finds its connection gone
    // when it uses it (a stream error, as after a real server's restart),
    // then connects again.
    EXPECT_EQ(server.documentCount("plant", "readings"), 1u);
    // Both outcomes are accepted, but a failure has to be a stream error. Either way the insert
    // after it must succeed, and its document must be the last one stored.
    if (!insertOne(client.get(), "plant", "readings", R"({"a": 2})", &error)) {
        EXPECT_EQ(error.domain, static_cast<uint32_t>(MONGOC_ERROR_STREAM)) << describe(error);
    }
    EXPECT_TRUE(insertOne(client.get(), "plant", "readings", R"({"a": 3})", &error)) << describe(error);
    EXPECT_EQ(server.documents("plant", "readings").back().find(R"("a" : 3)") != std::string::npos, true);
}

TEST_F(MongoTestServerTest, APooledClientWorksAsASingleOne)
{
    mongoc_uri_t* uri = mongoc_uri_new((server.uri() + "?appname=pooled").c_str());
    ASSERT_NE(uri, nullptr);
    mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
    // The pool has made its own copy of the URI.
    mongoc_uri_destroy(uri);
    ASSERT_NE(pool, nullptr);
    // Belongs before the first pop, so that the clients handed out already use this error API.
    mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
    // Collected in a flag instead of asserted inside the loop: an ASSERT would leave the test
    // without returning the client and destroying the pool. `error` keeps the first failure, since
    // the loop ends there.
    bool ok = true;
    bson_error_t error;
    for (int i = 0; i < 3 && ok; ++i) {
        mongoc_client_t* client = mongoc_client_pool_pop(pool);
        ok = insertOne(client, "plant", "pooled", R"({"a": 1})", &error) && ping(client, &error);
        // A client must be back in the pool before the pool is destroyed.
        mongoc_client_pool_push(pool, client);
    }
    mongoc_client_pool_destroy(pool);
    EXPECT_TRUE(ok) << describe(error);
    EXPECT_EQ(server.documentCount("plant", "pooled"), 3u);
    // Destroying the pool also ends its background monitoring and the connections used for that.
    // The server notices the closed sockets a little later.
    EXPECT_TRUE(testsupport::waitUntil([&] { return server.openConnectionCount() == 0; }));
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

    // uri() ends with a slash, so the options can be appended directly. The client is given just
    // the authority's certificate and has to verify the server's through it.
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

TEST(MongoTestServerTls, TlsAndScramTogether)
{
    const TestCertificates& certificates = TestCertificates::get();
    ASSERT_TRUE(certificates.ok()) << certificates.error;
    MongoServerOptions options;
    options.certificateFile = certificates.server.certificatePem;
    options.keyFile = certificates.server.keyPem;
    options.username = "writer";
    options.password = "secret";
    MongoTestServer server(options);
    ASSERT_TRUE(server.start()) << server.error();
    ClientPtr client = newClient(server.uri("writer:secret@") + "?tls=true&tlsCAFile=" + certificates.authorityPem);
    bson_error_t error;
    ASSERT_TRUE(insertOne(client.get(), "plant", "readings", R"({"both": true})", &error)) << describe(error);
    EXPECT_EQ(server.documentCount("plant", "readings"), 1u);
    // One client, one connection, hence one completed SCRAM conversation.
    EXPECT_EQ(server.authenticationCount(), 1u);

    // A TLS file that cannot be read stops start().
    MongoServerOptions broken = options;
    // The certificate stays valid and only the key path is wrong, so the error text must name the
    // key file. The first server is still listening, which does no harm as start() asks for a port
    // of the system's choice.
    broken.keyFile = certificates.folder + "/missing-key.pem";
    MongoTestServer failing(broken);
    EXPECT_FALSE(failing.start());
    EXPECT_NE(failing.error().find("missing-key.pem"), std::string::npos) << failing.error();
    EXPECT_FALSE(failing.isListening());
}

// --- Authentication

TEST_F(MongoTestServerTest, WithoutAUserEveryAuthenticationIsRefused)
{
    // An empty entry leaves the choice of mechanism to the driver. "authSource=admin" comes first
    // in the options so that the other entries can follow with "&".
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
    // Authentication is part of setting up the connection, so the driver gives up before it sends
    // the insert.
    EXPECT_EQ(server.commandCount("insert"), 0u);
    EXPECT_EQ(server.authenticationCount(), 0u);
    // At least one for each of the three mechanisms. The exact number is left open because it
    // depends on how often the driver tries.
    EXPECT_GE(server.failedAuthenticationCount(), 3u);
}

class MongoTestServerScramTest : public ::testing::Test {
protected:
    // The user is fixed when the server is constructed and cannot be added in SetUp(). options()
    // is static because it runs before the members exist.
    MongoTestServerScramTest() : server(options()) {}
    void SetUp() override { ASSERT_TRUE(server.start()) << server.error(); }

    static MongoServerOptions options()
    {
        MongoServerOptions options;
        options.username = "writer";
        // ',' and '=' separate the fields of SCRAM messages. In the password they must cause no
        // trouble, as it goes into the key derivation and is not itself sent.
        options.password = "s3cret,=pass";
        return options;
    }

    MongoTestServer server;
};

TEST_F(MongoTestServerScramTest, TheRightPasswordAuthenticatesWithScramSha256)
{
    // With the empty entry the driver picks SCRAM-SHA-256 only if the server's handshake lists it
    // for this user and otherwise falls back to SCRAM-SHA-1, so that round also tests what the
    // handshake says.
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
    // The first two rows fail while the connection is set up, so the driver reports its own
    // authentication error. The third client does not try to authenticate; its insert reaches the
    // server, which answers with code 13.
    const std::vector<Case> cases = {
        {"wrong password", "writer:wrong@", MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_AUTHENTICATE},
        {"unknown user", "reader:s3cret%2C%3Dpass@", MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_AUTHENTICATE},
        // No credentials: the insert is refused as unauthorised.
        {"no credentials", "", MONGOC_ERROR_SERVER, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without credentials no mechanism is named either, as that would make the driver
        // authenticate.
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
    // Hits the first step of the conversation. The password is the right one, so the refusal can
    // come only from the script.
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
    // Has to exist before the first test starts a server, whose sockets live on a Qt thread, and
    // stays until all tests are done. It is made after InitGoogleTest(), which has by then removed
    // its own flags from the arguments.
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
