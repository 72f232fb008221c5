// CouchDbServer: the CouchDB-compatible test server (pouchdb-server's CouchDB
// interface over an in-memory store, tests/support/couchdb) on the loopback
// interface, started as a child process through a front script that answers
// document GET and HEAD with the revision as entity tag (ETag: "<rev>"), as
// CouchDB does. Every start begins with an empty store.
//
// The packages are installed by scripts/setup-couchdb.sh into the build
// tree (build/test-peers/couchdb), or where OCT_COUCHDB_MODULES names their
// node_modules folder; available() says whether they are there.
//
// The child ends with the thread that called start() (and when this
// process dies: its standard input is a pipe of ours): call start() on a
// thread that lives as long as the object, the test's own. stop() and the
// destructor end it and reap it.
//
// Threads: one thread at a time per object (the test's).
#pragma once

#include "tests/support/TestSupport.h"

#include <cstdint>
#include <memory>
#include <string>

namespace testsupport {

class CouchDbServer {
public:
    // Without credentials every request is served; with them, a request
    // without these Basic credentials is answered 401.
    CouchDbServer();
    CouchDbServer(const std::string& user, const std::string& password);
    ~CouchDbServer();
    CouchDbServer(const CouchDbServer&) = delete;
    CouchDbServer& operator=(const CouchDbServer&) = delete;

    // Whether node and the installed packages are there; `why` says what
    // is missing.
    static bool available(std::string* why);

    // Starts the server and waits until it listens; `port` 0 lets the
    // system choose. False (error() says why) when it does not come up.
    bool start(uint16_t port = 0);
    // Ends the server (its store goes with it). The port stays known.
    void stop();
    bool isRunning() const;
    const std::string& error() const;
    uint16_t port() const;

    // The server's own API, with the server's credentials.
    HttpResult request(const std::string& method, const std::string& target,
                       const std::optional<std::string>& body = std::nullopt) const;
    // PUT /name; true when the server created it.
    bool createDatabase(const std::string& name) const;
    // The document's body (GET /db/id); empty when it has none.
    std::string document(const std::string& database, const std::string& id) const;
    // How many revisions the document has (the length of its revision
    // history, GET /db/id?revs=true); 0 when it does not exist.
    int revisionCount(const std::string& database, const std::string& id) const;
    // The documents of a database (doc_count of GET /db); -1 on error.
    int documentCount(const std::string& database) const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace testsupport
