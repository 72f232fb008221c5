// octhost: the reference host. Loads the plug-in, initialises it, adds one
// task from a configuration file, prints the plug-in's traces, and
// terminates. "octhost encrypt-password" writes the stored form of a
// password for the password fields of configuration lines.
#include "host/OctHost.h"
#include "host/PasswordCipher.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitPluginFailed = 1; // an entry point reported failure
constexpr int kExitUsage = 2;        // bad command line
constexpr int kExitCannotStart = 3;  // plug-in, configuration file or password not loadable

const char kUsage[] =
    "Usage: octhost [OPTIONS] CONFIG_FILE -instance NAME\n"
    "       octhost encrypt-password\n"
    "\n"
    "Runs the REST client plug-in the way a gateway host does: loads the plug-in,\n"
    "initialises it, adds one task whose configuration text is CONFIG_FILE (UTF-8),\n"
    "prints the plug-in's traces on standard error, and terminates it.\n"
    "\n"
    "  -instance NAME     the gateway instance; the plug-in reads it from the\n"
    "                     process command line, exactly as written here, and keeps\n"
    "                     its certificates below\n"
    "                     $OCT_COMMON_APPDATA (default /var/lib)/Halvern/Tessaro Gateway/NAME\n"
    "  --level N          print traces of level N and more severe (0 errors,\n"
    "                     1 warnings, 2 decisions, 3 detail); default 3\n"
    "  --plugin PATH      the plug-in library; default liboctrestclient.so beside\n"
    "                     octhost or in ../lib\n"
    "  --task-handle N    the host task handle given to the plug-in; default 1\n"
    "  --help             this text\n"
    "\n"
    "encrypt-password reads one password line from standard input (on a terminal\n"
    "it asks on standard error and does not echo) and prints the stored form to\n"
    "write into the password fields of configuration lines. The key is\n"
    "$OCT_DECRYPTION_KEY when set, else the plug-in's default; the plug-in must\n"
    "run with the same key. The password is never taken from the command line.\n"
    "\n"
    "Exit codes: 0 success, 1 an entry point of the plug-in failed, 2 bad command\n"
    "line, 3 the plug-in, the configuration file or the password could not be\n"
    "read (or the stored form not written).\n";

// The longest password line accepted, in bytes.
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
    for (const std::string& candidate : {folder + "/liboctrestclient.so", folder + "/../lib/liboctrestclient.so"}) {
        if (access(candidate.c_str(), R_OK) == 0)
            return candidate;
    }
    return "liboctrestclient.so";
}

void printTrace(const octhost::TraceRecord& record)
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const long millis = static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    std::fprintf(stderr, "%s.%03ld task %u level %u  %s\n", stamp, millis, record.taskHandle, record.level,
                 octhost::ToUtf8(record.text).c_str());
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
// program had not been reading a password.
[[noreturn]] void endBySignal(int signalNumber)
{
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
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

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "encrypt-password") == 0) {
        if (argc > 2) {
            std::fprintf(stderr,
                         "octhost: encrypt-password takes no arguments; it reads the password from standard "
                         "input\n%s",
                         kUsage);
            return kExitUsage;
        }
        return encryptPassword();
    }

    std::string pluginPath;
    std::string configPath;
    unsigned long level = 3;
    unsigned long taskHandle = 1;
    bool haveInstance = false;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto needValue = [&](const char* option) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "octhost: %s needs a value\n%s", option, kUsage);
                std::exit(kExitUsage);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (arg == "--plugin") {
            pluginPath = needValue("--plugin");
        } else if (arg == "--level") {
            if (!parseNumber(needValue("--level"), 3, &level)) {
                std::fprintf(stderr, "octhost: --level takes 0, 1, 2 or 3\n");
                return kExitUsage;
            }
        } else if (arg == "--task-handle") {
            if (!parseNumber(needValue("--task-handle"), 0xFFFFFFFFul, &taskHandle)) {
                std::fprintf(stderr, "octhost: --task-handle takes a 32-bit number\n");
                return kExitUsage;
            }
        } else if (isInstanceOption(arg)) {
            // Read by the plug-in itself from the process command line.
            needValue(argv[i]);
            haveInstance = true;
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "octhost: unknown option %s\n%s", arg.c_str(), kUsage);
            return kExitUsage;
        } else if (configPath.empty()) {
            configPath = arg;
        } else {
            std::fprintf(stderr, "octhost: more than one configuration file given\n%s", kUsage);
            return kExitUsage;
        }
    }
    if (configPath.empty()) {
        std::fprintf(stderr, "octhost: no configuration file given\n%s", kUsage);
        return kExitUsage;
    }

    std::ifstream file(configPath, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "octhost: cannot read configuration file %s: %s\n", configPath.c_str(),
                     std::strerror(errno));
        return kExitCannotStart;
    }
    std::stringstream content;
    content << file.rdbuf();
    const std::u16string configText = octhost::FromUtf8(content.str());

    if (pluginPath.empty())
        pluginPath = defaultPluginPath();
    octhost::PluginLibrary plugin;
    std::string error;
    if (!plugin.load(pluginPath, &error)) {
        std::fprintf(stderr, "octhost: cannot load the plug-in: %s\n", error.c_str());
        return kExitCannotStart;
    }

    octhost::Host& host = octhost::Host::instance();
    host.setTraceSink([level](const octhost::TraceRecord& record) {
        if (record.level <= level)
            printTrace(record);
    });

    int exitCode = kExitOk;
    if (plugin.initialize(host.callbacks()) != OCT_S_OK) {
        std::fprintf(stderr, "octhost: OCTInitialize failed\n");
        return kExitPluginFailed;
    }
    octhost::TaskRecords records;
    const OctStatus added = records.addTask(plugin, static_cast<uint32_t>(taskHandle), configText);
    if (added != OCT_S_OK) {
        std::fprintf(stderr, "octhost: OCTAddTask failed (0x%08X)%s\n", added,
                     haveInstance ? "" : ": the command line has no -instance NAME option");
        exitCode = kExitPluginFailed;
    } else {
        std::fprintf(stderr, "octhost: task %lu added as task index %u\n", taskHandle, records.taskIndex);
    }
    if (plugin.terminate() != OCT_S_OK) {
        std::fprintf(stderr, "octhost: OCTTerminate failed\n");
        exitCode = kExitPluginFailed;
    }
    host.setTraceSink(nullptr);
    plugin.unload();
    return exitCode;
}
