#include "tests/support/TinyProxy.h"

#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

extern char** environ;

namespace testsupport {

namespace {

const char kProgram[] = "/usr/bin/tinyproxy";
// Start attempts: another process may take the chosen port between the
// moment it was found free and the moment the proxy binds it.
constexpr int kStartAttempts = 5;
constexpr std::chrono::milliseconds kReadyTimeout{10000};
// The proxy has been seen to take more than 5 s to end after SIGTERM on a
// heavily loaded machine; a proxy that ignores SIGTERM is still reported.
constexpr std::chrono::milliseconds kTerminateTimeout{15000};
// What the proxy logs for each request it reads from a client.
const char kRequestLogMarker[] = "]: Request (file descriptor ";
// What it logs once it listens.
const char kReadyLogMarker[] = "Accepting connections";

std::string readWholeFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string errnoText(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// A port on 127.0.0.1 that was free a moment ago (0 and `error` set when
// none could be found).
uint16_t pickFreePort(std::string* error)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errnoText("socket");
        return 0;
    }
    sockaddr_in address = loopbackSocketAddress();
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        *error = errnoText("bind(127.0.0.1:0)");
    else if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        *error = errnoText("getsockname");
    else
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// True when something accepts a TCP connection on 127.0.0.1:port.
bool accepts(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address = loopbackSocketAddress(port);
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
}

} // namespace

class TinyProxy::Impl {
public:
    explicit Impl(Mode proxyMode) : mode(proxyMode) {}

    std::string configPath() const { return folder.path() + "/tinyproxy.conf"; }
    std::string logPath() const { return folder.path() + "/tinyproxy.log"; }
    std::string outputPath() const { return folder.path() + "/output.txt"; }

    bool writeConfig(uint16_t onPort)
    {
        std::ofstream file(configPath(), std::ios::binary | std::ios::trunc);
        // No User or Group lines: the proxy then keeps the user it was
        // started as (it warns about that), for root and others alike.
        file << "Port " << onPort << "\n"
             << "Listen 127.0.0.1\n"
             << "Timeout 60\n"
             << "LogFile \"" << logPath() << "\"\n"
             << "LogLevel Info\n"
             << "PidFile \"" << folder.path() << "/tinyproxy.pid\"\n"
             << "MaxClients 100\n"
             << "Allow 127.0.0.1\n"
             << "ViaProxyName \"tinyproxy\"\n";
        if (mode == Mode::Deny) {
            // An empty list of allowed sites with default deny: every
            // request is refused with 403.
            const std::string filter = folder.path() + "/filter";
            std::ofstream(filter, std::ios::binary | std::ios::trunc) << "";
            file << "Filter \"" << filter << "\"\n"
                 << "FilterDefaultDeny Yes\n";
        } else if (mode == Mode::RequireAuthentication) {
            file << "BasicAuth " << kUser << " " << kPassword << "\n";
        }
        file.close();
        if (!file) {
            error = "cannot write " + configPath();
            return false;
        }
        return true;
    }

    // Starts the program with its output in the output file; false with
    // `error` set when it could not be started.
    bool spawn()
    {
        const int output = open(outputPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (output < 0 || input < 0) {
            error = errnoText("opening the proxy's standard input or output");
            for (int fd : {output, input})
                if (fd >= 0)
                    close(fd);
            return false;
        }
        std::vector<std::string> argStrings{kProgram, "-d", "-c", configPath()};
        std::vector<char*> argv;
        for (std::string& argument : argStrings)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            // Ends with the thread that started it, also when the test
            // program dies without running destructors (a sanitizer's
            // halt, a crash).
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(127);
            dup2(input, 0);
            dup2(output, 1);
            dup2(output, 2);
            execve(kProgram, argv.data(), environ);
            _exit(127);
        }
        close(output);
        close(input);
        if (pid < 0) {
            error = errnoText("fork");
            return false;
        }
        std::lock_guard<std::mutex> lock(childMutex);
        child = pid;
        return true;
    }

    // Reaps the child when it has ended; true while it runs.
    bool childRuns()
    {
        std::lock_guard<std::mutex> lock(childMutex);
        return childRunsLocked();
    }

    bool childRunsLocked()
    {
        if (child <= 0)
            return false;
        int status = 0;
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == 0)
            return true;
        if (done == child)
            lastStatus = status;
        child = -1;
        return false;
    }

    // Stops the child: SIGTERM, then SIGKILL when it has not ended by the
    // deadline; reaps it either way.
    void terminate()
    {
        std::lock_guard<std::mutex> lock(childMutex);
        if (!childRunsLocked())
            return;
        kill(child, SIGTERM);
        const bool ended = waitUntil([this] { return !childRunsLocked(); }, kTerminateTimeout);
        if (ended)
            return;
        ADD_FAILURE() << "TinyProxy: the proxy (pid " << child << ") did not end within " << kTerminateTimeout.count()
                      << " ms of SIGTERM; killing it";
        kill(child, SIGKILL);
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        child = -1;
    }

    // One attempt on a free port: 1 started, 0 the port was taken (try
    // another), -1 failed for good (error set).
    int attempt()
    {
        const uint16_t candidate = pickFreePort(&error);
        if (candidate == 0)
            return -1;
        // Only this run's lines count (handledCount()) and tell it is ready.
        std::remove(logPath().c_str());
        if (!writeConfig(candidate) || !spawn())
            return -1;
        bool exited = false;
        const bool ready = waitUntil(
            [&] {
                if (!childRuns()) {
                    exited = true;
                    return true;
                }
                // The log line tells it is this proxy that listens, and the
                // connection that it takes connections already.
                return readWholeFile(logPath()).find(kReadyLogMarker) != std::string::npos && accepts(candidate);
            },
            kReadyTimeout);
        if (ready && !exited) {
            port = candidate;
            return 1;
        }
        const std::string output = readWholeFile(outputPath()) + readWholeFile(logPath());
        if (!exited) {
            terminate();
            error = "the proxy did not accept connections on 127.0.0.1:" + std::to_string(candidate) + " within "
                    + std::to_string(kReadyTimeout.count()) + " ms";
            return -1;
        }
        {
            std::lock_guard<std::mutex> lock(childMutex);
            error = WIFEXITED(lastStatus)
                        ? "the proxy ended at once with exit code " + std::to_string(WEXITSTATUS(lastStatus))
                        : "the proxy ended at once, by signal " + std::to_string(WTERMSIG(lastStatus));
        }
        if (output.find("Address already in use") != std::string::npos
            || output.find("Could not create listening sockets") != std::string::npos)
            return 0;
        return -1;
    }

    const Mode mode;
    TempDir folder;            // configuration, log, output; removed with the object
    std::string error;         // written by start(); read by the thread that called it
    uint16_t port = 0;         // written by start()
    std::mutex childMutex;
    pid_t child = -1;          // guarded by childMutex; -1 when none runs
    int lastStatus = 0;        // guarded by childMutex; the wait status of the child that ended last
};

TinyProxy::TinyProxy(Mode mode) : m_impl(std::make_unique<Impl>(mode))
{
}

TinyProxy::~TinyProxy()
{
    m_impl->terminate();
}

bool TinyProxy::start()
{
    Impl& d = *m_impl;
    d.error.clear();
    if (d.childRuns()) {
        d.error = "already started, on port " + std::to_string(d.port);
        return false;
    }
    if (access(kProgram, X_OK) != 0) {
        d.error = std::string(kProgram) + " cannot be run (" + std::strerror(errno)
                  + "); it comes with the Debian package \"tinyproxy\" (scripts/setup.sh installs it)";
        return false;
    }
    for (int i = 0; i < kStartAttempts; ++i) {
        const int result = d.attempt();
        if (result == 1)
            return true;
        if (result < 0)
            break;
    }
    d.error += "; configuration " + d.configPath() + "; its output:\n" + readWholeFile(d.outputPath())
               + "\nits log:\n" + readWholeFile(d.logPath());
    return false;
}

bool TinyProxy::isRunning() const
{
    return m_impl->childRuns();
}

const std::string& TinyProxy::error() const
{
    return m_impl->error;
}

uint16_t TinyProxy::port() const
{
    return m_impl->port;
}

size_t TinyProxy::handledCount() const
{
    const std::string log = readWholeFile(m_impl->logPath());
    size_t count = 0;
    for (size_t at = log.find(kRequestLogMarker); at != std::string::npos; at = log.find(kRequestLogMarker, at + 1))
        ++count;
    return count;
}

} // namespace testsupport
