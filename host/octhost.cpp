// octhost: the reference host. It runs the plug-in the way a gateway host
// does: one task per configuration file, items and variables fed by value
// sources, triggers fired into the plug-in, traces printed, and the
// plug-in's system items served as a status page, until it is interrupted.
// "octhost demo" runs an example against a receiver of its own, "octhost
// receive" is that receiver alone, "octhost check" reads configuration
// files without running them, and "octhost encrypt-password" writes the
// stored form of a password for configuration lines.
#include "host/GatewayHost.h"
#include "host/HostConfig.h"
#include "host/PluginLineCheck.h"
#include "host/HostValues.h"
#include "host/HttpServer.h"
#include "host/OctHost.h"
#include "host/PasswordCipher.h"
#include "host/StatusService.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitPluginFailed = 1; // an entry point reported failure
constexpr int kExitUsage = 2;        // bad command line
constexpr int kExitCannotStart = 3;  // plug-in, configuration, replay file or password not usable
constexpr int kExitPortUnavailable = 4; // the status or receiver port cannot be had

const char kUsage[] =
    "Usage: octhost [OPTIONS] CONFIG_FILE... [-instance NAME]\n"
    "       octhost demo [OPTIONS] [--port N]\n"
    "       octhost receive [--port N] [--address ADDRESS] [--run-for DURATION]\n"
    "       octhost check CONFIG_FILE...\n"
    "       octhost encrypt-password\n"
    "\n"
    "Runs the REST client plug-in the way a gateway host does: loads it, adds one\n"
    "task per configuration file (UTF-8), feeds the items and variables the files\n"
    "declare from their sources, fires their triggers, and prints the plug-in's\n"
    "traces, until SIGINT (Ctrl-C) or SIGTERM, which end it through OCTTerminate\n"
    "(a second one ends it at once, also during the start-up, without waiting\n"
    "for a firing in progress). SIGHUP reads the configuration files again and,\n"
    "when they are all good, restarts the plug-in with them; a faulty file keeps\n"
    "the running configuration. \"${NAME}\", \"${NAME:-DEFAULT}\" and \"$$\" in a\n"
    "file are replaced from the environment when it is read.\n"
    "Traces: \"2026-12-25T17:40:01.123Z INFO  task 1 level 2  TEXT\" (UTC; ERROR\n"
    "level 0, WARN 1, INFO 2, DEBUG 3), TEXT as the plug-in wrote it.\n"
    "A configuration file holds the plug-in's lines (LOCALE, REST..., NOSQL...)\n"
    "and the host's: ITEM, VARIABLE, TRIGGER (its request lines follow it,\n"
    "indented by one TAB) and CERTIFICATES; see the README.\n"
    "\n"
    "  -instance NAME        the gateway instance (default \"octhost\"; \"Demo\" for\n"
    "                        the demo); the plug-in reads it from the process\n"
    "                        command line and keeps its certificates below\n"
    "                        $OCT_COMMON_APPDATA (default /var/lib)/Halvern/Tessaro Gateway/NAME\n"
    "  --level N             print traces of level N and more severe (0 errors,\n"
    "                        1 warnings, 2 decisions, 3 detail); default 2\n"
    "  --trace-file PATH     append the traces to PATH instead of standard error\n"
    "  --status-port N       serve /status (JSON), /metrics (Prometheus) and a\n"
    "                        page at / on port N (0: a free port, printed)\n"
    "  --status-address A    the address of the status port; default 127.0.0.1\n"
    "  --run-for DURATION    end by itself after DURATION (\"30s\", \"5m\")\n"
    "  --plugin PATH         the plug-in library; default liboctrestclient.so beside\n"
    "                        octhost or in ../lib\n"
    "  --task-handle N       the host task handle of the first task; default 1\n"
    "  --help                this text\n"
    "  --version             the version\n"
    "\n"
    "demo starts a receiver on 127.0.0.1 (--port N, default a free port), runs an\n"
    "example configuration that sends simulated values to it, and prints what\n"
    "arrives. receive is that receiver alone: it prints every request and\n"
    "answers 200. check reads the configuration files and their replay files,\n"
    "runs the plug-in's lines through the plug-in's own reader (without loading\n"
    "the plug-in or sending anything) and reports each fault as FILE:LINE; a run\n"
    "makes the same check before it loads the plug-in.\n"
    "\n"
    "encrypt-password reads one password line from standard input (on a terminal\n"
    "it asks on standard error and does not echo) and prints the stored form to\n"
    "write into the password fields of configuration lines. The key is\n"
    "$OCT_DECRYPTION_KEY when set, else the plug-in's default; the plug-in must\n"
    "run with the same key. The password is never taken from the command line.\n"
    "\n"
    "Exit codes: 0 success (also when ended by SIGINT or SIGTERM), 1 an entry\n"
    "point of the plug-in failed, 2 bad command line, 3 the plug-in, a\n"
    "configuration or replay file, or the password could not be read or is\n"
    "faulty (or the stored form not written), 4 a port is in use or cannot be had.\n";

constexpr size_t kMaxPasswordBytes = 4096;

std::string executableFolder()
{
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return ".";
    path[length] = 0;
    std::string folder(path);
    size_t slash = folder.rfind('/');
    return slash == std::string::npos ? "." : folder.substr(0, slash);
}

std::string defaultPluginPath()
{
    const std::string folder = executableFolder();
    for (const std::string& candidate : {folder + "/liboctrestclient.so", folder + "/../lib/liboctrestclient.so",
                                         folder + "/" OCT_LIBDIR_FROM_BINDIR "/liboctrestclient.so"}) {
        if (access(candidate.c_str(), R_OK) == 0)
            return candidate;
    }
    return "liboctrestclient.so";
}

// The local time of day with milliseconds: "22:46:08.371".
std::string nowText()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const long millis = static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    char text[40];
    std::snprintf(text, sizeof text, "%s.%03ld", stamp, millis);
    return text;
}

// The UTC date and time with milliseconds, ISO 8601: "2026-12-25T17:40:01.123Z".
std::string isoTimeText(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    const std::time_t seconds = system_clock::to_time_t(when);
    long long millis = duration_cast<milliseconds>(when.time_since_epoch()).count() % 1000;
    if (millis < 0)
        millis += 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    char text[48];
    std::snprintf(text, sizeof text, "%s.%03lldZ", stamp, millis);
    return text;
}

// The name of a plug-in trace level: 0 configuration errors, 1 warnings
// (invalid keys, false conditions), 2 decisions and failed requests, 3 detail.
const char* traceLevelName(uint32_t level)
{
    switch (level) {
    case 0: return "ERROR";
    case 1: return "WARN";
    case 2: return "INFO";
    default: return "DEBUG";
    }
}

// One trace line: time, level name, then "task N level L  TEXT" with the
// plug-in's text unchanged.
void printTrace(std::FILE* out, const octhost::TraceRecord& record)
{
    std::fprintf(out, "%s %-5s task %u level %u  %s\n", isoTimeText(std::chrono::system_clock::now()).c_str(),
                 traceLevelName(record.level), record.taskHandle, record.level, octhost::ToUtf8(record.text).c_str());
}

// "octhost VERSION" on standard output: the project's version.
void printVersion()
{
    std::printf("octhost %s\n", OCT_VERSION);
}

// The plug-in reads "-instance" and "/instance" in any letter case.
bool isInstanceOption(std::string arg)
{
    for (char& c : arg)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return arg == "-instance" || arg == "/instance";
}

bool parseNumber(const char* text, unsigned long max, unsigned long* value)
{
    char* end = nullptr;
    errno = 0;
    unsigned long parsed = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != 0 || parsed > max)
        return false;
    *value = parsed;
    return true;
}

// --- encrypt-password

// Turns echo off on the terminal of standard input for its lifetime. The
// signals that end a program at the terminal (Ctrl-C and the like) are
// blocked meanwhile and taken through a signal descriptor, which the read
// watches: such a signal puts the terminal back first and then ends the
// program by that signal (endBySignal), outside any signal handler.
class EchoOff {
public:
    EchoOff() = default;
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    ~EchoOff() { restore(); }

    // False, with the reason in `error`, when the terminal cannot be set.
    bool turnOff(std::string* error)
    {
        if (tcgetattr(STDIN_FILENO, &m_saved) != 0) {
            *error = std::strerror(errno);
            return false;
        }
        sigset_t signals;
        sigemptyset(&signals);
        for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            struct sigaction current = {};
            sigaction(signalNumber, nullptr, &current);
            if (current.sa_handler != SIG_IGN) // a signal the caller ignores stays ignored
                sigaddset(&signals, signalNumber);
        }
        if (sigprocmask(SIG_BLOCK, &signals, &m_previousMask) != 0) {
            *error = std::strerror(errno);
            return false;
        }
        m_masked = true;
        m_signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
        if (m_signalFd < 0) {
            *error = std::strerror(errno);
            restore();
            return false;
        }
        struct termios silent = m_saved;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
        silent.c_lflag |= ICANON;
        // TCSAFLUSH drops what was typed (and echoed) before the prompt.
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent) != 0) {
            *error = std::strerror(errno);
            restore();
            return false;
        }
        m_echoIsOff = true;
        return true;
    }

    // The descriptor that becomes readable when one of the signals arrives;
    // -1 while echo is on.
    int signalFd() const { return m_signalFd; }

    // Reads the signal that arrived; 0 when none could be read.
    int takeSignal() const
    {
        signalfd_siginfo info = {};
        return read(m_signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)
                   ? static_cast<int>(info.ssi_signo)
                   : 0;
    }

    void restore()
    {
        if (m_echoIsOff) {
            tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
            m_echoIsOff = false;
        }
        if (m_signalFd >= 0) {
            close(m_signalFd);
            m_signalFd = -1;
        }
        if (m_masked) {
            // A signal still pending arrives now, with its own action.
            sigprocmask(SIG_SETMASK, &m_previousMask, nullptr);
            m_masked = false;
        }
    }

private:
    struct termios m_saved = {};
    bool m_echoIsOff = false;
    sigset_t m_previousMask = {};
    bool m_masked = false;
    int m_signalFd = -1;
};

// Ends the program by `signalNumber` with its default action, as if the
// program had not been reading a password (or blocking the signal in the
// calling thread).
[[noreturn]] void endBySignal(int signalNumber)
{
    std::signal(signalNumber, SIG_DFL);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    std::raise(signalNumber); // to this thread, which now takes it
    std::_Exit(128 + signalNumber);
}

// A buffer for a password that is cleared before it is freed.
class SecretBuffer {
public:
    explicit SecretBuffer(size_t capacity) : m_bytes(capacity) {}
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    ~SecretBuffer() { explicit_bzero(m_bytes.data(), m_bytes.size()); }

    char* data() { return m_bytes.data(); }
    size_t capacity() const { return m_bytes.size(); }

private:
    std::vector<char> m_bytes;
};

// Reads one line of standard input into `buffer` without its LF or CR LF,
// byte by byte so that nothing after the line is consumed. False, with the
// reason in `error`, on a read error or a line longer than the buffer.
bool readPasswordLine(SecretBuffer& buffer, size_t* length, std::string* error, const EchoOff& echo,
                      int* signalNumber)
{
    size_t used = 0;
    bool lineEnded = false;
    while (!lineEnded) {
        if (echo.signalFd() >= 0) {
            pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {echo.signalFd(), POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                *error = std::string("cannot wait for standard input: ") + std::strerror(errno);
                return false;
            }
            if (fds[1].revents != 0) {
                *signalNumber = echo.takeSignal();
                *error = "interrupted";
                return false;
            }
        }
        char byte = 0;
        const ssize_t n = read(STDIN_FILENO, &byte, 1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *error = std::string("cannot read the password from standard input: ") + std::strerror(errno);
            return false;
        }
        if (n == 0)
            break;
        if (byte == '\n') {
            lineEnded = true;
        } else if (used == buffer.capacity()) {
            *error = "the password is longer than " + std::to_string(buffer.capacity()) + " bytes";
            return false;
        } else {
            buffer.data()[used++] = byte;
        }
    }
    if (lineEnded && used > 0 && buffer.data()[used - 1] == '\r')
        --used;
    *length = used;
    return true;
}

// True when the bytes are UTF-8 that the plug-in reads back unchanged.
bool isValidUtf8(std::string_view text)
{
    std::string copy(text);
    std::u16string wide = octhost::FromUtf8(copy);
    std::string back = octhost::ToUtf8(wide);
    const bool same = back == copy;
    explicit_bzero(copy.data(), copy.size());
    explicit_bzero(wide.data(), wide.size() * sizeof(char16_t));
    explicit_bzero(back.data(), back.size());
    return same;
}

int encryptPassword()
{
    SecretBuffer buffer(kMaxPasswordBytes);
    size_t length = 0;
    std::string error;
    const bool onTerminal = isatty(STDIN_FILENO) == 1;
    bool gotLine = false;
    int signalNumber = 0;
    {
        EchoOff echo;
        if (onTerminal) {
            if (!echo.turnOff(&error)) {
                std::fprintf(stderr, "octhost: cannot turn off echo on the terminal: %s\n", error.c_str());
                return kExitCannotStart;
            }
            std::fputs("Password: ", stderr);
            std::fflush(stderr);
        }
        gotLine = readPasswordLine(buffer, &length, &error, echo, &signalNumber);
        if (onTerminal)
            std::fputs("\n", stderr); // the Enter key was not echoed
    }
    if (signalNumber != 0) {
        explicit_bzero(buffer.data(), buffer.capacity());
        endBySignal(signalNumber);
    }
    if (!gotLine) {
        std::fprintf(stderr, "octhost: %s\n", error.c_str());
        return kExitCannotStart;
    }
    const std::string_view password(buffer.data(), length);
    if (password.empty()) {
        std::fprintf(stderr, "octhost: no password on standard input (an empty password cannot be stored)\n");
        return kExitCannotStart;
    }
    if (password.find('\0') != std::string_view::npos) {
        std::fprintf(stderr, "octhost: the password contains a zero byte\n");
        return kExitCannotStart;
    }
    if (!isValidUtf8(password)) {
        std::fprintf(stderr, "octhost: the password is not valid UTF-8\n");
        return kExitCannotStart;
    }
    // The plug-in's UTF-8 reading drops a byte order mark at the start.
    if (password.substr(0, 3) == "\xEF\xBB\xBF") {
        std::fprintf(stderr, "octhost: the password begins with a byte order mark (U+FEFF), which the plug-in "
                             "would not read as part of it\n");
        return kExitCannotStart;
    }

    const std::string stored = octhost::EncipherPassword(password);
    if (std::printf("%s\n", stored.c_str()) < 0 || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "octhost: cannot write the stored form to standard output: %s\n", std::strerror(errno));
        return kExitCannotStart;
    }
    return kExitOk;
}


// --- running ---------------------------------------------------------------------

// The signals that end a run, blocked in every thread (construct it before
// any other thread starts) and taken through a signal descriptor by a
// watcher thread of its own, from construction on, whatever the main thread
// is doing: the first SIGINT or SIGTERM asks for an orderly end (wait()
// returns it, also when it came before wait() was called, during a long
// start-up); a second one ends the program at once, by its default action.
// SIGHUP asks for the configuration to be read again: wait() returns SIGHUP
// once for any number of them that came since it last did (a stop signal
// goes first); it never ends the program.
class StopSignals {
public:
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    StopSignals()
    {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGHUP);
        if (sigprocmask(SIG_BLOCK, &signals, nullptr) == 0)
            m_fd = signalfd(-1, &signals, SFD_CLOEXEC);
        if (m_fd >= 0 && pipe2(m_wake, O_CLOEXEC) == 0) {
            m_watcher = std::thread([this] { watch(); }); // inherits the blocked signals
        } else {
            std::fprintf(stderr, "octhost: cannot take SIGINT, SIGTERM and SIGHUP (%s); end it with SIGKILL\n",
                         std::strerror(errno));
        }
    }
    ~StopSignals()
    {
        if (m_watcher.joinable()) {
            const char stop = 1;
            while (write(m_wake[1], &stop, 1) < 0 && errno == EINTR) {
            }
            m_watcher.join();
        }
        for (int fd : {m_fd, m_wake[0], m_wake[1]}) {
            if (fd >= 0)
                close(fd);
        }
    }

    // Waits for the first SIGINT or SIGTERM, or a SIGHUP, at most `limit`
    // when given. The signal number (SIGHUP for a reload), or 0 when the
    // time ran out.
    int wait(std::optional<std::chrono::milliseconds> limit) const
    {
        MutexLocker lock(&m_mutex);
        m_waiting = true;
        if (limit) {
            const auto deadline = std::chrono::steady_clock::now() + *limit;
            bool timedOut = false;
            while (m_first == 0 && !m_reloadAsked && !timedOut)
                timedOut = !lock.waitUntil(m_arrived, deadline);
        } else {
            while (m_first == 0 && !m_reloadAsked)
                lock.wait(m_arrived);
        }
        m_waiting = false;
        if (m_first == 0 && m_reloadAsked) {
            m_reloadAsked = false;
            return SIGHUP;
        }
        m_waited = true;
        return m_first;
    }

private:
    // The watcher thread: until the destructor wakes it.
    void watch()
    {
        for (;;) {
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            const int ready = poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                std::fprintf(stderr, "octhost: waiting for signals failed (%s); end it with SIGKILL\n",
                             std::strerror(errno));
                return;
            }
            if (fds[1].revents != 0)
                return;
            if ((fds[0].revents & POLLIN) == 0)
                continue;
            signalfd_siginfo info = {};
            if (read(m_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
                continue;
            const int signalNumber = static_cast<int>(info.ssi_signo);
            if (signalNumber == SIGHUP) {
                takeReload();
                continue;
            }
            bool waiting = false;
            bool waited = false;
            {
                MutexLocker lock(&m_mutex);
                if (m_first != 0) {
                    // The second one: at once, whatever the program is busy with.
                    endBySignal(signalNumber);
                }
                m_first = signalNumber;
                waiting = m_waiting;
                waited = m_waited;
            }
            m_arrived.notify_all();
            // wait() reports the signal itself when it takes it; a signal
            // while the program starts (or already ends) is told here.
            if (!waiting)
                std::fprintf(stderr, "octhost: %s; %s (a second signal ends it at once)\n", strsignal(signalNumber),
                             waited ? "already ending" : "ending through OCTTerminate once the start-up is done");
        }
    }

    // A SIGHUP: remembered for wait(); told here when nobody waits.
    void takeReload()
    {
        bool waiting = false;
        bool ending = false;
        {
            MutexLocker lock(&m_mutex);
            m_reloadAsked = true;
            waiting = m_waiting;
            ending = m_first != 0;
        }
        m_arrived.notify_all();
        if (!waiting)
            std::fprintf(stderr, "octhost: %s; %s\n", strsignal(SIGHUP),
                         ending ? "ignored, the program is ending"
                                : "the configuration is read again once the current step is done");
    }

    int m_fd = -1;                  // the signal descriptor, read by the watcher
    int m_wake[2] = {-1, -1};       // a pipe whose write end wakes the watcher to stop
    std::thread m_watcher;
    mutable Mutex m_mutex;
    mutable std::condition_variable m_arrived; // m_first became non-zero
    mutable int m_first OCT_GUARDED_BY(m_mutex) = 0;        // the first signal, 0 before
    mutable bool m_waiting OCT_GUARDED_BY(m_mutex) = false; // wait() is waiting
    // wait() has returned a stop signal or the end of time.
    mutable bool m_waited OCT_GUARDED_BY(m_mutex) = false;
    // A SIGHUP came that wait() has not returned.
    mutable bool m_reloadAsked OCT_GUARDED_BY(m_mutex) = false;
};

// Where traces go: standard error or a file, with a level filter.
class TraceOutput {
public:
    TraceOutput() = default;
    TraceOutput(const TraceOutput&) = delete;
    TraceOutput& operator=(const TraceOutput&) = delete;
    ~TraceOutput()
    {
        if (m_file && m_file != stderr)
            std::fclose(m_file);
    }
    bool open(const std::string& path, unsigned long level, std::string* error)
    {
        m_level = level;
        if (path.empty())
            return true;
        m_file = std::fopen(path.c_str(), "a");
        if (!m_file) {
            *error = "cannot open the trace file " + path + ": " + std::strerror(errno);
            m_file = stderr;
            return false;
        }
        setvbuf(m_file, nullptr, _IOLBF, 0);
        return true;
    }
    void write(const octhost::TraceRecord& record) const
    {
        if (record.level <= m_level)
            printTrace(m_file, record);
    }
    // A line of the host's own for the trace file, whatever the level; none
    // when the traces go to standard error (the caller prints it there).
    void note(const std::string& text) const
    {
        if (m_file != stderr)
            printTrace(m_file, octhost::TraceRecord{0, 0, octhost::FromUtf8("octhost: " + text)});
    }

private:
    std::FILE* m_file = stderr;
    unsigned long m_level = 2;
};

// The demo's receiver, and "octhost receive": prints every request it gets
// on standard output and answers 200.
class Receiver {
public:
    bool start(const std::string& address, uint16_t port, std::string* error)
    {
        return m_server.start(
            address, port, [this](const octhost::HttpRequest& request) { return answer(request); }, error);
    }
    uint16_t port() const { return m_server.port(); }
    void stop() { m_server.stop(); }
    uint64_t received() const { return m_received.load(); }

private:
    octhost::HttpResponse answer(const octhost::HttpRequest& request)
    {
        octhost::HttpResponse response;
        if (request.method == "GET" || request.method == "HEAD") {
            response.body = "octhost receiver: " + std::to_string(m_received.load()) + " requests received\n";
            return response;
        }
        const uint64_t number = ++m_received;
        std::string body = request.body.substr(0, 4000);
        for (char& c : body) {
            if (c == '\n' || c == '\r')
                c = ' ';
        }
        std::printf("%s  #%llu %s %s (%zu bytes) %s%s\n", nowText().c_str(), static_cast<unsigned long long>(number),
                    request.method.c_str(), request.target.c_str(), request.body.size(), body.c_str(),
                    request.body.size() > body.size() ? " ..." : "");
        std::fflush(stdout);
        response.contentType = "application/json";
        response.body = "{\"ok\": true}";
        return response;
    }

    octhost::HttpServer m_server;
    std::atomic<uint64_t> m_received{0};
};

struct RunOptions {
    std::vector<std::string> configPaths;
    std::string pluginPath;
    unsigned long level = 2;
    unsigned long taskHandle = 1;
    std::string traceFile;
    bool statusWanted = false;
    unsigned long statusPort = 0;
    std::string statusAddress = "127.0.0.1";
    std::optional<std::chrono::milliseconds> runFor;
    // demo and receive
    unsigned long port = 0;
    std::string address = "127.0.0.1";
};

// What did not go out, per connection, read before OCTTerminate: on
// standard error and in the trace file.
void reportUndelivered(const octhost::StatusService& service, const TraceOutput& traces)
{
    uint64_t total = 0;
    for (const octhost::UndeliveredRequests& entry : service.undelivered()) {
        if (entry.total == 0 && entry.queue == 0 && entry.storeAndForward == 0 && entry.replies == 0)
            continue;
        total += entry.total;
        const std::string text = "not delivered at shutdown: " + entry.kind + " connection \"" + entry.connection +
                                 "\": " + std::to_string(entry.total) + " requests pending (" +
                                 std::to_string(entry.queue) + " in memory, " + std::to_string(entry.storeAndForward) +
                                 " in store-and-forward files, " + std::to_string(entry.replies) +
                                 " awaiting a reply)";
        std::fprintf(stderr, "octhost: %s\n", text.c_str());
        traces.note(text);
    }
    const std::string summary = total == 0 ? std::string("every request went out before shutdown")
                                           : std::to_string(total) + " requests not delivered at shutdown";
    std::fprintf(stderr, "octhost: %s\n", summary.c_str());
    traces.note(summary);
}

// Reads and checks every configuration file, the plug-in's lines
// included; false after printing each fault.
// Where readConfigurations says what it found: a level (0 fault, 1 warning)
// and the whole line.
using ConfigurationMessage = std::function<void(int level, const std::string& line)>;

// Reads every file and checks the plug-in's lines by a dry run of its
// reader: a faulty file never starts a run. False when any file is faulty;
// each fault and warning goes to `message` (standard error without one).
bool readConfigurations(const std::vector<std::string>& paths, std::vector<octhost::TaskConfiguration>* tasks,
                        const ConfigurationMessage& message = {})
{
    const auto say = [&message](int level, const std::string& line) {
        if (message)
            message(level, line);
        else
            std::fprintf(stderr, "%s\n", line.c_str());
    };
    bool good = true;
    for (const std::string& path : paths) {
        octhost::TaskConfiguration task;
        std::string error;
        if (!octhost::ReadTaskConfiguration(path, &task, &error)) {
            say(0, "octhost: " + error);
            good = false;
            continue;
        }
        octhost::PluginLineReport report;
        if (!octhost::CheckPluginLines(task, &report))
            good = false;
        for (const std::string& warning : report.warnings)
            say(1, "octhost: warning: " + warning);
        for (const std::string& fault : report.errors)
            say(0, "octhost: " + fault);
        tasks->push_back(std::move(task));
    }
    return good;
}

// The end of --run-for; the time_point's maximum without it.
std::chrono::steady_clock::time_point deadlineOf(std::optional<std::chrono::milliseconds> runFor)
{
    return runFor ? std::chrono::steady_clock::now() + *runFor : std::chrono::steady_clock::time_point::max();
}

// The time left until `deadline`; none for the maximum (no deadline).
std::optional<std::chrono::milliseconds> remainingTime(std::chrono::steady_clock::time_point deadline)
{
    if (deadline == std::chrono::steady_clock::time_point::max())
        return std::nullopt;
    const auto left = deadline - std::chrono::steady_clock::now();
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(left));
}

// The plug-in running one configuration: the gateway that feeds and fires
// its tasks and the status service that reads it. Built and torn down on
// the main thread only; the status port's threads reach `service` under
// the run's status lock (shared), which a reload takes exclusively.
struct RunningTasks {
    std::unique_ptr<octhost::GatewayHost> gateway;
    std::unique_ptr<octhost::StatusService> service;
    // The status service while it keeps the last error trace of each
    // connection; read by the trace sink on the plug-in's threads.
    std::atomic<octhost::StatusService*> traceWatcher{nullptr};
};

// OCTInitialize, OCTAddTask of every task, then the tasks' sources and
// triggers. On failure the plug-in is left terminated (when it had been
// initialised) and an exit code other than kExitOk comes back.
int startTasks(const RunOptions& options, octhost::PluginLibrary& plugin,
               std::vector<octhost::TaskConfiguration> tasks, RunningTasks* run)
{
    octhost::Host& host = octhost::Host::instance();
    std::map<std::string, octhost::ConnectionLimits> limits;
    for (const octhost::TaskConfiguration& task : tasks)
        for (const octhost::ConfiguredConnection& connection : octhost::ConfiguredConnections(task))
            limits[connection.kindText + "/" + connection.name] = {connection.queueLimit, connection.storedLimit};
    run->gateway = std::make_unique<octhost::GatewayHost>(plugin, std::move(tasks),
                                                          octhost::GatewayHost::Options{
                                                              static_cast<uint32_t>(options.taskHandle)});
    host.clearRegistrations();
    host.setResponder(run->gateway.get());
    if (plugin.initialize(host.callbacks()) != OCT_S_OK) {
        std::fprintf(stderr, "octhost: OCTInitialize failed\n");
        host.setResponder(nullptr);
        run->gateway.reset();
        return kExitPluginFailed;
    }
    std::string error;
    if (!run->gateway->addTasks(&error)) {
        std::fprintf(stderr, "octhost: %s\n", error.c_str());
        if (plugin.terminate() != OCT_S_OK)
            std::fprintf(stderr, "octhost: OCTTerminate failed\n");
        host.setResponder(nullptr);
        run->gateway.reset();
        return kExitPluginFailed;
    }
    octhost::GatewayHost* gateway = run->gateway.get();
    run->service = std::make_unique<octhost::StatusService>(
        [&plugin](uint32_t id, const char16_t* nodeName, OctVariant* value) {
            return plugin.getValueForSystemItem(id, nodeName, value) == OCT_S_OK;
        },
        [&host] { return host.registrations(); }, [gateway] { return gateway->statusJson(); });
    run->service->setVersion(OCT_VERSION);
    run->service->setLimits(std::move(limits));
    run->service->setFiringCount([gateway] { return gateway->firings(); });
    run->traceWatcher.store(run->service.get());
    run->service->startSampling();
    run->gateway->start();
    return kExitOk;
}

// Stops the sources and triggers, reports what did not go out, then
// OCTTerminate; the firings of the run are added to `firings`. kExitOk, or
// kExitPluginFailed when OCTTerminate failed.
int stopTasks(octhost::PluginLibrary& plugin, const TraceOutput& traces, RunningTasks* run, uint64_t* firings)
{
    if (!run->gateway)
        return kExitOk;
    run->gateway->stop();
    if (run->service) {
        run->service->stopSampling();
        run->traceWatcher.store(nullptr);
        reportUndelivered(*run->service, traces);
    }
    run->service.reset();
    int exitCode = kExitOk;
    if (plugin.terminate() != OCT_S_OK) {
        std::fprintf(stderr, "octhost: OCTTerminate failed\n");
        exitCode = kExitPluginFailed;
    }
    octhost::Host::instance().setResponder(nullptr);
    *firings += run->gateway->firings();
    run->gateway.reset();
    return exitCode;
}

// A host message on standard error, as every "octhost: " line, and in the
// trace file when the traces go to one (task handle 0, level 0 for a fault,
// 2 otherwise, filtered by --level like the plug-in's).
void hostMessage(const TraceOutput& traces, const RunOptions& options, uint32_t level, const std::string& text)
{
    std::fprintf(stderr, "%s\n", text.c_str());
    if (!options.traceFile.empty())
        traces.write({0, level, octhost::FromUtf8(text)});
}

// SIGHUP: reads every file again with the reader of "octhost check". When
// all are good, the plug-in is restarted in-process with them: its tasks
// stop, OCTTerminate, OCTInitialize, OCTAddTask of each new task. The
// plug-in never forgets a task it was given (OCTRemoveTask only traces, and
// its connections and triggers stay until OCTTerminate), so adding the new
// tasks on top of the old ones would keep the old connections running and
// answering. A faulty file keeps the running configuration; so does a new
// one the plug-in refuses, which is then started again. kExitOk while the
// tasks run, else the exit code of the failed restart.
int reloadTasks(const RunOptions& options, octhost::PluginLibrary& plugin, const TraceOutput& traces,
                std::shared_mutex& statusLock, std::vector<octhost::TaskConfiguration>* current,
                RunningTasks* run, uint64_t* firings)
{
    hostMessage(traces, options, 2, "octhost: SIGHUP: reading the configuration files again");
    // The reader of "octhost check", each fault also into the trace file.
    std::vector<octhost::TaskConfiguration> tasks;
    const bool good = readConfigurations(options.configPaths, &tasks, [&](int level, const std::string& line) {
        hostMessage(traces, options, level, line);
    });
    if (!good) {
        hostMessage(traces, options, 0,
                    "octhost: SIGHUP: the new configuration is faulty (above); the running one stays");
        return kExitOk;
    }
    std::unique_lock<std::shared_mutex> lock(statusLock);
    int exitCode = stopTasks(plugin, traces, run, firings);
    if (exitCode != kExitOk)
        return exitCode;
    if (startTasks(options, plugin, tasks, run) == kExitOk) {
        *current = std::move(tasks);
        hostMessage(traces, options, 2, "octhost: SIGHUP: the new configuration runs");
        return kExitOk;
    }
    hostMessage(traces, options, 0,
                "octhost: SIGHUP: the plug-in refused the new configuration (above); starting the old one again");
    exitCode = startTasks(options, plugin, *current, run);
    if (exitCode != kExitOk)
        hostMessage(traces, options, 0, "octhost: SIGHUP: the old configuration failed to start again; ending");
    return exitCode;
}

// Runs the tasks until a stop signal or the end of --run-for; SIGHUP reads
// the configuration files again (demo: nothing to read, ignored).
int runTasks(const RunOptions& options, std::vector<octhost::TaskConfiguration> tasks, const StopSignals& signals)
{
    TraceOutput traces;
    std::string error;
    if (!traces.open(options.traceFile, options.level, &error)) {
        std::fprintf(stderr, "octhost: %s\n", error.c_str());
        return kExitCannotStart;
    }
    const auto deadline = deadlineOf(options.runFor);

    // The status port comes first, so that a port in use stops the run
    // before the plug-in is loaded; it answers 503 until the tasks run and
    // while a reload restarts them.
    RunningTasks run;
    // Guards `run` against the status port's threads. A plain shared mutex:
    // the lock analysis guards fields and globals, not a local.
    std::shared_mutex statusLock;
    octhost::HttpServer statusServer;
    if (options.statusWanted) {
        auto handler = [&run, &statusLock](const octhost::HttpRequest& request) {
            std::shared_lock<std::shared_mutex> lock(statusLock, std::try_to_lock);
            if (lock.owns_lock() && run.service)
                return run.service->handle(request);
            octhost::HttpResponse starting;
            starting.status = 503;
            starting.body = lock.owns_lock() ? "octhost is starting\n" : "octhost is reloading its configuration\n";
            return starting;
        };
        if (!statusServer.start(options.statusAddress, static_cast<uint16_t>(options.statusPort), handler, &error)) {
            std::fprintf(stderr, "octhost: status port: %s\n", error.c_str());
            return kExitPortUnavailable;
        }
    }

    // The highest trace level read here, announced to the plug-in, which
    // then formats no trace above it: the trace output takes --level; the
    // status page's last-error watch reads every level (a trace of any level
    // tells which connection a thread works for), so with a status page
    // none is announced.
    if (options.statusWanted)
        unsetenv("OCT_TRACE_LEVEL");
    else
        setenv("OCT_TRACE_LEVEL", std::to_string(options.level).c_str(), 1);
    octhost::PluginLibrary plugin;
    const std::string pluginPath = options.pluginPath.empty() ? defaultPluginPath() : options.pluginPath;
    if (!plugin.load(pluginPath, &error)) {
        std::fprintf(stderr, "octhost: cannot load the plug-in: %s\n", error.c_str());
        return kExitCannotStart;
    }

    octhost::Host& host = octhost::Host::instance();
    host.setRecording(false);
    host.setTraceSink([&traces, &run](const octhost::TraceRecord& record) {
        traces.write(record);
        if (octhost::StatusService* watcher = run.traceWatcher.load())
            watcher->noteTrace(record.level, record.text);
    });
    uint64_t firings = 0;
    int exitCode = kExitOk;
    {
        std::unique_lock<std::shared_mutex> lock(statusLock);
        exitCode = startTasks(options, plugin, tasks, &run);
    }
    if (exitCode == kExitOk) {
        if (options.statusWanted)
            std::fprintf(stderr, "octhost: status on http://%s:%u/ (also /status and /metrics)\n",
                         options.statusAddress.c_str(), statusServer.port());
        std::fprintf(stderr, "octhost: running; SIGINT (Ctrl-C) or SIGTERM ends it, SIGHUP reads the "
                             "configuration again\n");
        int signalNumber = 0;
        while ((signalNumber = signals.wait(remainingTime(deadline))) == SIGHUP) {
            if (options.configPaths.empty()) {
                hostMessage(traces, options, 2, "octhost: SIGHUP: no configuration file to read again");
                continue;
            }
            exitCode = reloadTasks(options, plugin, traces, statusLock, &tasks, &run, &firings);
            if (exitCode != kExitOk)
                break;
        }
        if (exitCode == kExitOk)
            std::fprintf(stderr, "octhost: %s; ending through OCTTerminate%s\n",
                         signalNumber == 0 ? "the run time is over" : strsignal(signalNumber),
                         signalNumber == 0 ? "" : " (a second signal ends it at once)");
    }
    {
        std::unique_lock<std::shared_mutex> lock(statusLock);
        const int stopped = stopTasks(plugin, traces, &run, &firings);
        if (exitCode == kExitOk)
            exitCode = stopped;
    }
    statusServer.stop();
    host.setTraceSink(nullptr);
    plugin.unload();
    std::fprintf(stderr, "octhost: ended after %llu trigger firings\n", static_cast<unsigned long long>(firings));
    return exitCode;
}

// Fields joined by TABs, with a line end.
std::string configLine(std::initializer_list<std::string> fields)
{
    std::string text;
    for (const std::string& field : fields)
        text += (text.empty() ? "" : "\t") + field;
    return text + "\n";
}

// The demo's configuration: three simulated items, an item trigger, a
// timer trigger and a data-change trigger, all posting to the receiver.
std::string demoConfiguration(uint16_t port)
{
    const std::string address = "127.0.0.1:" + std::to_string(port) + "/demo";
    std::string text;
    text += "# The demo: simulated values of a production line, sent to the receiver.\n";
    text += configLine({"LOCALE", "en-US"});
    text += configLine({"REST_TIMESTAMPFORMAT", "YYYY-mm-ddTHH:MM:SS"});
    text += configLine({"REST_REQ_PROC", "100", "Sequential"});
    text += configLine({"REST", "demo", "DemoReceiver", "Active", "HTTP", address, "Anonymous", "x", "x", "10",
                        "Inactive", "saf", "1", "1000", "Off", "FALSE", "100", "utc", "", "FALSE", "0"});
    text += configLine({"ITEM", "Line1.Speed", "R8", "sine", "every=1s", "min=0", "max=100", "period=30s"});
    text += configLine({"ITEM", "Line1.Count", "UI4", "counter", "every=2s"});
    text += configLine({"ITEM", "Line1.State", "BSTR", "constant", "value=Running", "toggle=10s"});
    text += configLine({"TRIGGER", "SpeedChanged", "ITEM", "Line1.Speed"});
    text += "\t" + configLine({"REST_REQ", "Default", "demo", "Speed", "Active", "\"speed\"", "POST",
                               "{\"X-Source\": \"octhost-demo\"}",
                               "{\"item\": \"#%-ItemItemID-%#\", \"value\": #%-ItemValue-%#, \"quality\": "
                               "\"#%-ItemQualityString-%#\", \"time\": \"#%-ItemTimestamp-%#\"}",
                               "application/json", "x"});
    text += configLine({"TRIGGER", "Every5s", "TIMER", "INTERVAL", "5", "s"});
    text += "\t" + configLine({"REST_REQ", "Default", "demo", "Summary", "Active", "\"summary\"", "POST", "{}",
                               "{\"count\": #%-ItemValue%Line1.Count-%#, \"speed\": #%-ItemValue%Line1.Speed-%#, "
                               "\"state\": \"#%-ItemValue%Line1.State-%#\"}",
                               "application/json", "x"});
    text += configLine({"TRIGGER", "StateChanged", "DATACHANGE", "Line1.State"});
    text += "\t" + configLine({"REST_REQ", "ItemQualityChanged", "demo", "StateQuality", "Active", "\"state\"", "PUT",
                               "{}",
                               "{\"item\": \"Line1.State\", \"value\": \"#%-DataValue%Line1.State-%#\", \"quality\": "
                               "\"#%-DataQualityString%Line1.State-%#\"}",
                               "application/json", "x"});
    return text;
}

// The instance option the plug-in reads, when the command line has none:
// the program runs itself again with "-instance NAME" added.
void ensureInstanceOption(int argc, char** argv, const char* name)
{
    for (int i = 1; i < argc; ++i) {
        if (isInstanceOption(argv[i]))
            return;
    }
    std::vector<char*> arguments(argv, argv + argc);
    std::string option = "-instance";
    std::string value = name;
    arguments.push_back(option.data());
    arguments.push_back(value.data());
    arguments.push_back(nullptr);
    execv("/proc/self/exe", arguments.data());
    std::fprintf(stderr, "octhost: cannot add -instance %s to the command line (%s); the plug-in will find no "
                         "instance\n",
                 name, std::strerror(errno));
}

} // namespace

int main(int argc, char** argv)
{
    std::string mode;
    int first = 1;
    if (argc >= 2) {
        const std::string word = argv[1];
        if (word == "encrypt-password" || word == "demo" || word == "receive" || word == "check") {
            mode = word;
            first = 2;
        }
    }
    if (mode == "encrypt-password") {
        if (argc > 2) {
            std::fprintf(stderr,
                         "octhost: encrypt-password takes no arguments; it reads the password from standard "
                         "input\n%s",
                         kUsage);
            return kExitUsage;
        }
        return encryptPassword();
    }

    RunOptions options;
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        auto needValue = [&](const char* option) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "octhost: %s needs a value\n%s", option, kUsage);
                std::exit(kExitUsage);
            }
            return argv[++i];
        };
        auto number = [&](const char* option, unsigned long max, unsigned long* value) {
            if (!parseNumber(needValue(option), max, value)) {
                std::fprintf(stderr, "octhost: %s takes a number from 0 to %lu\n", option, max);
                std::exit(kExitUsage);
            }
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (arg == "--version") {
            printVersion();
            return kExitOk;
        } else if (arg == "--plugin") {
            options.pluginPath = needValue("--plugin");
        } else if (arg == "--level") {
            if (!parseNumber(needValue("--level"), 3, &options.level)) {
                std::fprintf(stderr, "octhost: --level takes 0, 1, 2 or 3\n");
                return kExitUsage;
            }
        } else if (arg == "--task-handle") {
            number("--task-handle", 0xFFFFFFFFul, &options.taskHandle);
        } else if (arg == "--trace-file") {
            options.traceFile = needValue("--trace-file");
        } else if (arg == "--status-port") {
            number("--status-port", 65535, &options.statusPort);
            options.statusWanted = true;
        } else if (arg == "--status-address") {
            options.statusAddress = needValue("--status-address");
        } else if (arg == "--port" && (mode == "demo" || mode == "receive")) {
            number("--port", 65535, &options.port);
        } else if (arg == "--address" && mode == "receive") {
            options.address = needValue("--address");
        } else if (arg == "--run-for") {
            std::chrono::milliseconds duration{0};
            std::string error;
            if (!octhost::ParseDuration(needValue("--run-for"), &duration, &error)) {
                std::fprintf(stderr, "octhost: --run-for: %s\n", error.c_str());
                return kExitUsage;
            }
            options.runFor = duration;
        } else if (isInstanceOption(arg)) {
            // Read by the plug-in itself from the process command line.
            needValue(argv[i]);
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "octhost: unknown option %s\n%s", arg.c_str(), kUsage);
            return kExitUsage;
        } else if (mode.empty() || mode == "check") {
            options.configPaths.push_back(arg);
        } else {
            std::fprintf(stderr, "octhost: %s takes no file (%s)\n%s", mode.c_str(), arg.c_str(), kUsage);
            return kExitUsage;
        }
    }

    if (mode == "check") {
        if (options.configPaths.empty()) {
            std::fprintf(stderr, "octhost: check needs at least one configuration file\n%s", kUsage);
            return kExitUsage;
        }
        std::vector<octhost::TaskConfiguration> tasks;
        const bool good = readConfigurations(options.configPaths, &tasks);
        for (const octhost::TaskConfiguration& task : tasks) {
            size_t items = 0;
            for (const auto& value : task.values)
                items += value.role == octhost::ValueDeclaration::Role::Item ? 1 : 0;
            std::printf("%s: %zu items, %zu variables, %zu triggers\n", task.path.c_str(), items,
                        task.values.size() - items, task.triggers.size());
        }
        return good ? kExitOk : kExitCannotStart;
    }

    if (mode.empty() && options.configPaths.empty()) {
        std::fprintf(stderr, "octhost: no configuration file given\n%s", kUsage);
        return kExitUsage;
    }
    if (mode.empty() || mode == "demo")
        ensureInstanceOption(argc, argv, mode == "demo" ? "Demo" : "octhost");

    // Before any thread starts: every thread inherits the blocked signals.
    const StopSignals signals;

    if (mode == "receive") {
        Receiver receiver;
        std::string error;
        if (!receiver.start(options.address, static_cast<uint16_t>(options.port), &error)) {
            std::fprintf(stderr, "octhost: receiver: %s\n", error.c_str());
            return kExitPortUnavailable;
        }
        std::fprintf(stderr, "octhost: receiving on http://%s:%u/; SIGINT (Ctrl-C) or SIGTERM ends it\n",
                     options.address.c_str(), receiver.port());
        const auto deadline = deadlineOf(options.runFor);
        while (signals.wait(remainingTime(deadline)) == SIGHUP) {
            // The receiver has no configuration to read again.
        }
        receiver.stop();
        std::fprintf(stderr, "octhost: %llu requests received\n",
                     static_cast<unsigned long long>(receiver.received()));
        return kExitOk;
    }

    std::vector<octhost::TaskConfiguration> tasks;
    if (mode == "demo") {
        Receiver receiver;
        std::string error;
        if (!receiver.start("127.0.0.1", static_cast<uint16_t>(options.port), &error)) {
            std::fprintf(stderr, "octhost: demo receiver: %s\n", error.c_str());
            return kExitPortUnavailable;
        }
        octhost::TaskConfiguration demo;
        const std::string text = demoConfiguration(receiver.port());
        if (!octhost::ParseTaskConfiguration(text, "demo.conf", &demo, &error)) {
            std::fprintf(stderr, "octhost: the demo configuration is faulty: %s\n", error.c_str());
            return kExitCannotStart;
        }
        std::fprintf(stderr,
                     "octhost: demo: the receiver listens on http://127.0.0.1:%u/demo and prints what arrives;\n"
                     "octhost: demo: the configuration it runs (TABs between fields):\n%s\n",
                     receiver.port(), text.c_str());
        tasks.push_back(std::move(demo));
        const int exitCode = runTasks(options, std::move(tasks), signals);
        receiver.stop();
        std::fprintf(stderr, "octhost: demo: the receiver got %llu requests\n",
                     static_cast<unsigned long long>(receiver.received()));
        return exitCode;
    }

    if (!readConfigurations(options.configPaths, &tasks))
        return kExitCannotStart;
    return runTasks(options, std::move(tasks), signals);
}
