// Test support shared by every suite.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Polls `condition` until it holds or `timeout` passes; true when it held.
// Never a fixed sleep: the poll interval is short and the deadline bounds it.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Keeps OpenSSL from tearing down its state when the process exits. Test
// programs whose threads speak TLS call it first in main(), before
// anything initialises OpenSSL (it has no effect afterwards); false when
// OpenSSL refused.
//
// Qt starts its threads detached, so QThread::wait() returns before the
// thread has run its thread-exit handlers, where OpenSSL frees the
// thread's error queue and random generators. A thread that was only just
// waited for (the own thread of a QNetworkAccessManager, a RecordingServer
// thread) may not have got there when main() returns; OpenSSL's exit
// handler then deletes its thread-local keys first, the thread's handlers
// find nothing, and its state is lost: now and then about 10 KB reported
// as leaked at exit. Without that exit handler every thread frees its own
// state whenever it ends, and what a thread still running at exit holds
// stays reachable; whatever else is never freed is still reported.
bool keepOpenSslStateAtExit();

// A fresh folder below the system's temporary folder, removed with all its
// content when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// The result of a child process.
struct ProcessResult {
    int exitCode = -1; // -1 when it did not exit normally
    std::string output; // standard output and standard error, interleaved
                        // (standard output only, with ProcessOptions::separateError)
    std::string error;  // standard error, with ProcessOptions::separateError
};

// How a child process is started.
struct ProcessOptions {
    // "NAME=VALUE" entries added to the current environment; an entry
    // replaces a variable of the same name.
    std::vector<std::string> environment;
    // Text on standard input; none gives /dev/null.
    std::optional<std::string> input;
    // A file opened as standard input instead of `input` (a folder gives
    // a read error); empty: not used.
    std::string inputPath;
    // Standard error into ProcessResult::error instead of `output`.
    bool separateError = false;
};

// Runs a program with arguments (no shell) and collects its output.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options);

// Runs a program with arguments (no shell), with standard input from
// /dev/null, and collects its output. `environment` entries "NAME=VALUE"
// are added to the current environment.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment = {});

// A program that runs while the test goes on: standard output and error go
// to one file, read back with output(). The destructor kills a program still
// running (SIGKILL) and waits for it.
class BackgroundProcess {
public:
    BackgroundProcess() = default;
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // Starts the program (no shell); `options.input`/`inputPath` give its
    // standard input, `separateError` is not used. False, with the reason
    // in output(), when it could not be started.
    bool start(const std::string& program, const std::vector<std::string>& arguments,
               const ProcessOptions& options = {});
    // What the program wrote so far.
    std::string output() const;
    // Sends a signal (SIGTERM, SIGINT).
    void signal(int signalNumber);
    // Waits for the end, at most `timeout`; the exit code, or -1 when it did
    // not exit normally or is still running at the deadline (then killed).
    int wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
    // The signal that ended the program, as the last wait() found it; 0
    // when it exited by itself, or when wait() killed it at the deadline.
    int endSignal() const { return m_endSignal; }
    bool running() const { return m_pid > 0; }
    // The process id while it runs; -1 before start and after wait.
    int pid() const { return m_pid; }

private:
    int m_pid = -1;
    int m_endSignal = 0;
    std::string m_outputPath;
    std::string m_startError;
};

// 127.0.0.1:port as the socket calls take it; port 0 lets bind() choose.
sockaddr_in loopbackSocketAddress(uint16_t port = 0);

// A TCP port on 127.0.0.1 that listens and is never served: connections
// complete in the kernel's backlog and then hear nothing, so a client waits
// for its own time-out (a TLS handshake, a request). Closed with the object.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    // 0 when the socket could not be made.
    uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// One HTTP/1.1 GET (or another method without body) to 127.0.0.1:port with
// "Connection: close"; the status and the body. Status 0 when no answer
// could be read (the reason in body).
struct HttpResult {
    int status = 0;
    std::string headers; // the head as received, status line included
    std::string body;
};
HttpResult httpGet(uint16_t port, const std::string& target, const std::string& method = "GET");
// The same with further header fields ("Name: value") and, when given, a
// body (sent with its Content-Length).
HttpResult httpRequest(uint16_t port, const std::string& method, const std::string& target,
                       const std::vector<std::string>& headers = {},
                       const std::optional<std::string>& body = std::nullopt);

// A program run on a terminal of its own, as a user at a keyboard runs it.
struct TerminalRun {
    ProcessResult process; // standard output and error, both on a pipe
    bool typed = false;    // the prompt appeared and the keys were typed
    bool timedOut = false; // the program was killed at the deadline
    std::string echoed;    // what the terminal sent back towards the keyboard
    bool echoOnAfterExit = false; // the terminal's ECHO flag after the program ended
};

// Runs a program (no shell) in a session of its own whose controlling
// terminal and standard input is a fresh pseudo-terminal. Once `prompt`
// appears in its output, `keys` are typed on the terminal. A program that
// has not ended by `timeout` is killed.
TerminalRun runProcessOnTerminal(const std::string& program, const std::vector<std::string>& arguments,
                                 const std::string& prompt, const std::string& keys,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// Sets an environment variable of this process, or removes it when `value`
// is null, and puts back what was there when the object goes. Not for use
// while other threads read the environment.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_previous;
};

// The built plug-in, the reference host and the source tree.
inline const char* pluginPath() { return OCT_PLUGIN_PATH; }
inline const char* hostPath() { return OCT_HOST_PATH; }
inline const char* sourceDir() { return OCT_SOURCE_DIR; }

} // namespace testsupport
