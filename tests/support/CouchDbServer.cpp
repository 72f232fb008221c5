/*
 * Runs a CouchDB-like test server as a Node child process and talks to it over HTTP. start()
 * checks that the tools are there, forks the child with its output going to a file in a temporary
 * folder, and polls that file until the ready marker appears or the child dies. The port read
 * behind the marker is then used by request(), on which the database and document helpers build.
 * Impl holds the child's pid and the pipe to its standard input; end() gives both up, and runs on
 * stop(), on destruction and after a failed wait.
 */
#include "tests/support/CouchDbServer.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace testsupport {

namespace {

const char kNode[] = "/usr/bin/node";
// Generous: the packages load slowly on a machine under load.
constexpr std::chrono::milliseconds kReadyTimeout{90000};
constexpr std::chrono::milliseconds kTerminateTimeout{5000};
const char kReadyMarker[] = "listening on ";

std::string modulesFolder()
{
    if (const char* given = std::getenv("OCT_COUCHDB_MODULES"))
        return given;
    return std::string(sourceDir()) + "/build/test-peers/couchdb/node_modules";
}

std::string scriptPath()
{
    return std::string(sourceDir()) + "/tests/support/couchdb/couchdb-test-server.js";
}

std::string readWholeFile(const std::string& path)
{
    // A file that cannot be opened gives an empty text, which start() takes as not ready yet.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string base64(const std::string& text)
{
    return QByteArray::fromStdString(text).toBase64().toStdString();
}

QJsonObject objectOf(const HttpResult& result)
{
    if (result.status != 200)
        return {};
    return QJsonDocument::fromJson(QByteArray::fromStdString(result.body)).object();
}

} // namespace

class CouchDbServer::Impl {
public:
    std::string user;
    std::string password;
    TempDir folder;
    std::string error;
    uint16_t port = 0;
    pid_t child = -1;
    int input = -1; // the write end of the child's standard input

    std::string outputPath() const { return folder.path() + "/output.txt"; }

    bool spawn(uint16_t onPort)
    {
        // Truncating matters on a restart: a marker left from the last run would make start() read
        // the old port.
        const int output = open(outputPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int pipeFds[2] = {-1, -1};
        if (output < 0 || pipe2(pipeFds, O_CLOEXEC) != 0) {
            error = std::string("opening the server's standard input or output: ") + std::strerror(errno);
            if (output >= 0)
                close(output);
            return false;
        }
        std::vector<std::string> argStrings{kNode, scriptPath(), "--port", std::to_string(onPort)};
        if (!user.empty()) {
            argStrings.insert(argStrings.end(), {"--user", user, "--password", password});
        }
        std::vector<char*> argv;
        // These pointers lead into argStrings, so that vector must not change from here until
        // execve.
        for (std::string& argument : argStrings)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStrings{"NODE_PATH=" + modulesFolder()};
        for (char** entry = environ; *entry; ++entry) {
            // An inherited NODE_PATH is left out, so the entry added above is the only one.
            if (std::strncmp(*entry, "NODE_PATH=", 10) != 0)
                envStrings.emplace_back(*entry);
        }
        std::vector<char*> envp;
        for (std::string& entry : envStrings)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        // Taken before the fork so the child can tell whether its parent is still the same. The
        // argument lists are also ready by now, as the child of a threaded process should not
        // allocate memory before execve.
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // If the parent died before prctl took effect, no signal would come any more; the
            // child sees a changed parent and leaves.
            if (getppid() != parent)
                _exit(127);
            // dup2 leaves close-on-exec off on the copies, so the child keeps them as its standard
            // streams while the descriptors opened above close at execve.
            dup2(pipeFds[0], 0);
            dup2(output, 1);
            dup2(output, 2);
            execve(kNode, argv.data(), envp.data());
            // Reached only if execve failed; _exit skips the exit handlers and stream buffers
            // inherited from the parent.
            _exit(127);
        }
        close(output);
        close(pipeFds[0]);
        if (pid < 0) {
            close(pipeFds[1]);
            error = std::string("fork: ") + std::strerror(errno);
            return false;
        }
        child = pid;
        input = pipeFds[1];
        return true;
    }

    // Also reaps the child once it has ended. The pid is then forgotten, because the system may
    // give it to another process that end() must not signal.
    bool runs()
    {
        if (child <= 0)
            return false;
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == 0)
            return true;
        child = -1;
        return false;
    }

    // Closes the child's input, asks it to end with SIGTERM and falls back to SIGKILL after five
    // seconds. A second call finds input and child at -1 and does nothing.
    void end()
    {
        if (input >= 0) {
            close(input);
            input = -1;
        }
        if (child <= 0)
            return;
        kill(child, SIGTERM);
        if (!waitUntil([this] { return !runs(); }, kTerminateTimeout)) {
            kill(child, SIGKILL);
            int status = 0;
            waitpid(child, &status, 0);
            child = -1;
        }
    }
};

CouchDbServer::CouchDbServer() : m_impl(std::make_unique<Impl>()) {}

CouchDbServer::CouchDbServer(const std::string& user, const std::string& password) : CouchDbServer()
{
    m_impl->user = user;
    m_impl->password = password;
}

CouchDbServer::~CouchDbServer()
{
    stop();
}

bool CouchDbServer::available(std::string* why)
{
    namespace fs = std::filesystem;
    std::string reason;
    if (!fs::exists(kNode))
        reason = std::string(kNode) + " is missing (the Debian package nodejs)";
    else if (!fs::exists(fs::path(modulesFolder()) / "pouchdb-server"))
        reason = "pouchdb-server is not installed in " + modulesFolder() + " (run scripts/setup-couchdb.sh)";
    if (why)
        *why = reason;
    return reason.empty();
}

bool CouchDbServer::start(uint16_t port)
{
    stop();
    m_impl->error.clear();
    if (!available(&m_impl->error))
        return false;
    if (!m_impl->spawn(port))
        return false;
    std::string output;
    const bool ready = waitUntil(
        [&] {
            output = readWholeFile(m_impl->outputPath());
            // Also stops waiting when the child has died, so a broken start does not take the full
            // 90 seconds. That is why the marker is looked for again below.
            return output.find(kReadyMarker) != std::string::npos || !m_impl->runs();
        },
        kReadyTimeout);
    const size_t marker = output.find(kReadyMarker);
    if (!ready || marker == std::string::npos) {
        m_impl->error = "the CouchDB test server did not come up: " + output.substr(0, 2000);
        m_impl->end();
        return false;
    }
    // atoi stops at the first character that is not a digit, so "listening on 5984" followed by a
    // line break gives 5984.
    m_impl->port = static_cast<uint16_t>(std::atoi(output.c_str() + marker + std::strlen(kReadyMarker)));
    return true;
}

void CouchDbServer::stop()
{
    m_impl->end();
}

bool CouchDbServer::isRunning() const
{
    return m_impl->runs();
}

const std::string& CouchDbServer::error() const
{
    return m_impl->error;
}

uint16_t CouchDbServer::port() const
{
    return m_impl->port;
}

HttpResult CouchDbServer::request(const std::string& method, const std::string& target,
                                  const std::optional<std::string>& body) const
{
    std::vector<std::string> headers{"Accept: application/json"};
    if (body)
        headers.push_back("Content-Type: application/json");
    if (!m_impl->user.empty())
        headers.push_back("Authorization: Basic " + base64(m_impl->user + ":" + m_impl->password));
    return httpRequest(m_impl->port, method, target, headers, body);
}

bool CouchDbServer::createDatabase(const std::string& name) const
{
    // 201 means newly created, so any other status, such as the one for a name already taken,
    // gives false.
    return request("PUT", "/" + name).status == 201;
}

std::string CouchDbServer::document(const std::string& database, const std::string& id) const
{
    const HttpResult result = request("GET", "/" + database + "/" + id);
    return result.status == 200 ? result.body : std::string();
}

int CouchDbServer::revisionCount(const std::string& database, const std::string& id) const
{
    // revs=true asks for the list of revision ids; a failed request gives an empty object and so a
    // count of 0.
    const QJsonObject object = objectOf(request("GET", "/" + database + "/" + id + "?revs=true"));
    return object.value(QStringLiteral("_revisions")).toObject().value(QStringLiteral("ids")).toArray().size();
}

int CouchDbServer::documentCount(const std::string& database) const
{
    const QJsonObject object = objectOf(request("GET", "/" + database));
    const QJsonValue count = object.value(QStringLiteral("doc_count"));
    // -1 tells a failed request from an empty database, which gives 0.
    return count.isDouble() ? count.toInt() : -1;
}

} // namespace testsupport
