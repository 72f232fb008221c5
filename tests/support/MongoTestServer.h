// MongoTestServer: a MongoDB peer on the loopback interface for the tests
// of the code that talks to MongoDB through the C driver. It speaks the
// wire protocol the driver (1.23) uses with a standalone server and keeps
// what it is sent in memory, so a test reads back what arrived.
//
// What it speaks:
// - Messages: OP_QUERY on "<db>.$cmd" (answered with OP_REPLY; the driver's
//   first handshake comes this way) and OP_MSG with one body section (kind
//   0) and any number of document sequences (kind 1, which the driver uses
//   for the documents of an insert). The checksum flag is honoured: a
//   message that carries a CRC-32C has it checked. A moreToCome message
//   (unacknowledged write) gets no answer.
// - Commands (first key of the body, database from "$db" or the OP_QUERY
//   namespace):
//     hello / isMaster / ismaster  the fields of a standalone writable
//                                   server (maxWireVersion 13)
//     ping, endSessions            { ok: 1 }
//     insert                       the documents are stored per database
//                                  and collection in arrival order; a
//                                  second document with the same _id in a
//                                  collection fails with 11000 as a
//                                  writeErrors entry, as on a real server
//                                  (ordered: the rest of the batch is not
//                                  inserted; unordered: it is)
//     listDatabases                every database with a collection
//     listCollections              a cursor (id 0) whose firstBatch holds
//                                  the collections; a filter on "name"
//                                  (a string) is honoured, other filter
//                                  fields are ignored
//     saslStart / saslContinue     SCRAM-SHA-256 when the server has a user
//                                  (MongoServerOptions; 4096 iterations, the
//                                  password taken as it is, so ASCII
//                                  passwords only, which SASLprep leaves
//                                  alone); another mechanism gets 334
//                                  MechanismUnavailable. Without a user
//                                  every attempt is refused with 18
//                                  AuthenticationFailed. A wrong password
//                                  or user gets 18 too.
//   Any other command: { ok: 0, errmsg, code: 59, codeName:
//   "CommandNotFound" }. With a user configured, every command except the
//   handshake, ping, endSessions, saslStart and saslContinue needs an
//   authenticated connection (else 13 Unauthorized).
// - Failures on request (scriptFailure): a command of a given name fails
//   with a chosen code as a write error, a write-concern error or a command
//   error, or its connection closes in the middle of the reply, or the
//   request is never answered (the connection holds; later requests on it
//   are read and dropped).
// - Limits: a message longer than 48 000 000 bytes (maxMessageSizeBytes) or
//   shorter than its header, a document whose length or content is not
//   valid BSON (bson_validate) or that nests deeper than 100 levels, an
//   unknown opcode, section kind or required flag bit, a wrong checksum, or
//   an OP_QUERY on anything but a command namespace:
//   the connection is closed (nothing is stored; rejections() says why).
//   The server goes on serving other connections.
//
// Threads: the sockets live on a QThread of the server's own, started by
// start() and joined by stop() and the destructor. The process must have a
// QCoreApplication. Every public operation may be called from any thread;
// stored documents, commands and the failure script are guarded by one
// mutex inside the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// What the server is, fixed for its lifetime.
struct MongoServerOptions {
    // TLS: with these files (PEM; either one set asks for TLS and then both
    // must be usable, else start() fails) every connection is TLS
    // (QSslSocket in server mode; the client is not asked for a
    // certificate). TestCertificates::get().server fits 127.0.0.1.
    std::string certificateFile;
    std::string keyFile;
    // A user for SCRAM-SHA-256 (authentication database "admin" or any
    // other: the user is known in every database). Empty: no user, every
    // authentication attempt is refused with 18.
    std::string username;
    std::string password;
};

// One failure a test asks for. What the C driver (1.23) makes of them, as
// its tests show: WriteError gives the code in MONGOC_ERROR_SERVER (error
// API 2) or MONGOC_ERROR_COLLECTION (API 1), WriteConcernError in
// MONGOC_ERROR_WRITE_CONCERN, CommandError in MONGOC_ERROR_SERVER (API 2)
// or MONGOC_ERROR_QUERY (API 1), a refused authentication
// MONGOC_ERROR_CLIENT / MONGOC_ERROR_CLIENT_AUTHENTICATE; CloseMidReply and
// Hold (once socketTimeoutMS has passed) MONGOC_ERROR_STREAM /
// MONGOC_ERROR_STREAM_SOCKET.
struct MongoFailure {
    enum class Kind {
        WriteError,        // insert: the first document fails, as writeErrors[0] with `code`; ok 1; the
                           // rest of the batch is stored when the insert is unordered
        WriteConcernError, // insert: the documents are stored, then writeConcernError with `code`; ok 1
        CommandError,      // any command: { ok: 0, errmsg, code, codeName }; nothing stored
        CloseMidReply,     // the first half of the (normal) reply is written, then the connection closes;
                           // an insert still stores its documents first, as a real server would
        Hold               // no reply ever; the connection stays open until the client goes
    };
    Kind kind = Kind::CommandError;
    // The command it applies to ("insert", "ping", "saslStart", ...; "hello"
    // and "isMaster" both match every spelling of the handshake); empty: any
    // command except the handshake and endSessions. WriteError on a command
    // other than insert is a CommandError; WriteConcernError on one adds a
    // writeConcernError to its normal reply.
    std::string command = "insert";
    int code = 0;          // the error code of WriteError, WriteConcernError and CommandError
    std::string message;   // errmsg; empty: a standard text for the code
    // How many matching commands it takes, in arrival order; -1: every one
    // until clearFailures(); 0: the failure is not added.
    int times = 1;
};

// One command as it arrived.
struct MongoCommand {
    std::string name;     // "insert", "hello", ...
    std::string database; // "admin", ...
    std::string json;     // the body in relaxed extended JSON (document sequences not included)
    size_t connection = 0; // 1, 2, ...: the accepted connection it came on
};

class MongoTestServer {
public:
    explicit MongoTestServer(const MongoServerOptions& options = MongoServerOptions());
    // stop().
    ~MongoTestServer();
    MongoTestServer(const MongoTestServer&) = delete;
    MongoTestServer& operator=(const MongoTestServer&) = delete;

    // Starts the thread and listens on 127.0.0.1; `port` 0 lets the system
    // choose. False (error() says why) when it cannot listen or the TLS
    // files cannot be used. Stored documents and the script stay across
    // stop() and start().
    bool start(uint16_t port = 0);
    // Closes the listening socket and every connection and joins the
    // thread. Nothing when not started.
    void stop();
    bool isListening() const;
    const std::string& error() const;
    // The port listened on (kept after stop(), for a later start()).
    uint16_t port() const;
    // "mongodb://127.0.0.1:PORT/" to which a test appends "?options" (or a
    // database name first). `credentials` "user:password@" goes in front of
    // the host when given.
    std::string uri(const std::string& credentials = std::string()) const;

    // --- Failure script
    // Appends a failure; matching commands take the failures in order.
    void scriptFailure(const MongoFailure& failure);
    void clearFailures();

    // --- Stored data
    // The documents of db.collection in arrival order, in relaxed extended
    // JSON ({ "a" : 1 }); empty when there are none.
    std::vector<std::string> documents(const std::string& database, const std::string& collection) const;
    // The same as BSON bytes, each a whole document (bson_init_static on
    // data() and size() reads it).
    std::vector<std::string> documentsBson(const std::string& database, const std::string& collection) const;
    size_t documentCount(const std::string& database, const std::string& collection) const;
    // Polls until db.collection holds at least `count` documents.
    bool waitForDocuments(const std::string& database, const std::string& collection, size_t count,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
    // Makes an empty collection (listed by listDatabases and
    // listCollections); nothing when it exists.
    void createCollection(const std::string& database, const std::string& collection);
    // Forgets every database.
    void clearDocuments();

    // --- Counts
    // Connections accepted so far, and those still open.
    size_t connectionCount() const;
    size_t openConnectionCount() const;
    // Commands received (the handshake included), in arrival order.
    std::vector<MongoCommand> commands() const;
    // How many commands of that name arrived; empty name: all of them.
    size_t commandCount(const std::string& name = std::string()) const;
    // Polls until at least `count` commands of that name (empty: any) have
    // arrived, e.g. a held insert.
    bool waitForCommands(const std::string& name, size_t count,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
    // Why the server closed connections because of a malformed message,
    // one text per closed connection, in order.
    std::vector<std::string> rejections() const;
    // Successful SCRAM conversations, and refused or failed ones.
    size_t authenticationCount() const;
    size_t failedAuthenticationCount() const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace testsupport
