/*
 * System-level helpers for tests on Linux: child processes, a pseudo-terminal, temporary folders,
 * a loopback listener and HTTP client, and environment changes that undo themselves. The process
 * runners share one pattern: build the argument and environment arrays, fork, redirect the
 * standard descriptors, then execve. A program that cannot be executed therefore shows up as exit
 * code 127, while a failed set-up step is reported as text in place of the output. TempDir is
 * different and throws when its folder cannot be made.
 */
#include "tests/support/TestSupport.h"

#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

// The condition is tested before the clock, so it runs at least once even with a timeout of zero.
// The timeout does not interrupt a condition that is itself slow.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Stops OpenSSL from registering its own clean-up at exit. That is decided when the library is
// first initialised, so call this before anything else uses OpenSSL.
bool keepOpenSslStateAtExit()
{
    return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "oct-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why it gets the string's own writable
    // buffer; afterwards `pattern` is the real path.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The overload with an error code reports file system errors there instead of throwing, since
    // an exception leaving a destructor would end the process.
    std::filesystem::remove_all(m_path, ignored);
}

namespace {

// The current environment with `entries` added; an entry "NAME=VALUE"
// replaces a variable of the same name.
std::vector<std::string> childEnvironment(const std::vector<std::string>& entries)
{
    // "PATH=/bin" gives "PATH". Without a "=" the whole entry counts as the name.
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry) {
        const std::string existing = *entry;
        bool replaced = false;
        // Whole names are compared, so adding "PATH=x" does not remove "PATHS=y".
        for (const std::string& added : entries)
            replaced = replaced || nameOf(added) == nameOf(existing);
        if (!replaced)
            result.push_back(existing);
    }
    result.insert(result.end(), entries.begin(), entries.end());
    return result;
}

// Pointers into `strings`, null-terminated, for execve.
std::vector<char*> pointerArray(std::vector<std::string>& strings)
{
    // The pointers stay valid only while `strings` is left unchanged: growing the vector may move
    // the strings, and short texts are stored inside the string objects themselves.
    std::vector<char*> pointers;
    for (std::string& text : strings)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// A descriptor to hand to a child as its standard input; -1 on failure.
int openStandardInput(const ProcessOptions& options)
{
    // A path takes precedence over a given text. With neither, the child reads /dev/null and gets
    // the end of input at once instead of sharing the test's own input.
    if (!options.inputPath.empty())
        return open(options.inputPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (!options.input)
        return open("/dev/null", O_RDONLY | O_CLOEXEC);
    // A file in memory takes the whole text before the child starts. With a pipe, a long text
    // could block the writer until the child reads it.
    const int fd = memfd_create("oct-test-stdin", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    const std::string& text = *options.input;
    size_t written = 0;
    while (written < text.size()) {
        // A write may take only part of the text: if 6 of 10 bytes are accepted, the next round
        // sends 4 from offset 6.
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            return -1;
        }
        written += static_cast<size_t>(n);
    }
    // The child inherits the descriptor with its file offset, so without the rewind it would start
    // at the end and read nothing.
    if (lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads what `fd` has into `out`; false at the end of the data or on an
// error (EAGAIN included for a non-blocking descriptor, see the caller).
bool readInto(int fd, std::string* out)
{
    // One successful read per call, so 10000 waiting bytes take at least three calls. Callers loop
    // until false to get everything.
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out->append(buffer, static_cast<size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

// What a failed set-up reports instead of the child's output.
std::string setupFailure(const char* what)
{
    return std::string("runProcess: ") + what + " failed: " + std::strerror(errno);
}

// Blocks until the child ends and collects its status, so no zombie is left. A normal exit(3)
// gives 3; death by a signal gives -1, and so does a failed waitpid.
int waitForExit(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options)
{
    ProcessResult result;
    // The arrays are built before the fork. In a process with several threads, the child must not
    // allocate memory before execve, because another thread may have held the allocator's lock at
    // the fork.
    std::vector<std::string> envStrings = childEnvironment(options.environment);
    std::vector<char*> envp = pointerArray(envStrings);
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = pointerArray(argStrings);

    // Every descriptor is close-on-exec, so that children started at the
    // same time by other threads do not hold these pipes open.
    const int inputFd = openStandardInput(options);
    if (inputFd < 0) {
        result.output = setupFailure("opening standard input");
        return result;
    }
    int outFds[2] = {-1, -1};
    int errFds[2] = {-1, -1};
    // Without separateError, errFds stays at -1 and the child's error output goes into the same
    // pipe as its normal output.
    if (pipe2(outFds, O_CLOEXEC) != 0 || (options.separateError && pipe2(errFds, O_CLOEXEC) != 0)) {
        result.output = setupFailure("pipe2");
        for (int fd : {inputFd, outFds[0], outFds[1], errFds[0], errFds[1]})
            if (fd >= 0)
                close(fd);
        return result;
    }

    pid_t child = fork();
    if (child == 0) {
        // The copies made by dup2 do not inherit close-on-exec, so they survive execve while the
        // original descriptors are closed by it.
        dup2(inputFd, 0);
        dup2(outFds[1], 1);
        dup2(options.separateError ? errFds[1] : outFds[1], 2);
        execve(program.c_str(), argv.data(), envp.data());
        // _exit skips the exit handlers and static destructors copied from the parent; running
        // them here could, for example, delete temporary folders the parent still uses.
        _exit(127);
    }
    close(inputFd);
    // The parent must give up its write ends, or reading would never reach the end of the data.
    close(outFds[1]);
    if (errFds[1] >= 0)
        close(errFds[1]);
    if (child < 0) {
        result.output = setupFailure("fork");
        close(outFds[0]);
        if (errFds[0] >= 0)
            close(errFds[0]);
        return result;
    }

    // Both pipes are read as data comes, so a child that fills one of them
    // never waits for the other to be read.
    std::vector<pollfd> pending{{outFds[0], POLLIN, 0}};
    // Parallel to `pending`: sinks[i] receives what pending[i] delivers, so entries are added and
    // erased in both together.
    std::vector<std::string*> sinks{&result.output};
    if (errFds[0] >= 0) {
        pending.push_back({errFds[0], POLLIN, 0});
        sinks.push_back(&result.error);
    }
    while (!pending.empty()) {
        // There is no time limit: this waits until every holder of the write ends has closed them,
        // including processes the child started itself.
        if (poll(pending.data(), pending.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Going backwards, erasing entry i moves only entries that have already been visited.
        for (size_t i = pending.size(); i-- > 0;) {
            // Any event leads to a read, not only POLLIN: a pipe closed without further data
            // reports POLLHUP, and the read then returns the end.
            if (pending[i].revents == 0)
                continue;
            if (!readInto(pending[i].fd, sinks[i])) {
                close(pending[i].fd);
                pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
                sinks.erase(sinks.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    // Has entries only if poll failed; otherwise each descriptor was closed at the end of its
    // data.
    for (const pollfd& entry : pending)
        close(entry.fd);
    result.exitCode = waitForExit(child);
    return result;
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment)
{
    ProcessOptions options;
    options.environment = environment;
    return runProcess(program, arguments, options);
}

BackgroundProcess::~BackgroundProcess()
{
    // The check matters beyond "is it running": kill with 0 or -1 would signal a whole process
    // group or every process it may reach.
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitForExit(m_pid);
    }
    if (!m_outputPath.empty())
        unlink(m_outputPath.c_str());
}

bool BackgroundProcess::start(const std::string& program, const std::vector<std::string>& arguments,
                              const ProcessOptions& options)
{
    // Output goes to a file, not a pipe, so the child never blocks because nobody reads it, and
    // output() works while it is still running.
    char path[] = "/tmp/oct-background-XXXXXX";
    const int outputFd = mkostemp(path, O_CLOEXEC);
    if (outputFd < 0) {
        m_startError = setupFailure("mkostemp");
        return false;
    }
    // Stored before the remaining steps, so that the destructor deletes the file even if one of
    // them fails.
    m_outputPath = path;
    const int inputFd = openStandardInput(options);
    if (inputFd < 0) {
        m_startError = setupFailure("opening standard input");
        close(outputFd);
        return false;
    }
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment = childEnvironment(options.environment);
    std::vector<char*> argvPointers = pointerArray(argv);
    std::vector<char*> environmentPointers = pointerArray(environment);
    const pid_t child = fork();
    if (child < 0) {
        m_startError = setupFailure("fork");
        close(outputFd);
        close(inputFd);
        return false;
    }
    if (child == 0) {
        dup2(inputFd, STDIN_FILENO);
        // Both streams share one open file and thus one write position, so they follow each other
        // instead of overwriting.
        dup2(outputFd, STDOUT_FILENO);
        dup2(outputFd, STDERR_FILENO);
        execve(program.c_str(), argvPointers.data(), environmentPointers.data());
        _exit(127);
    }
    close(outputFd);
    close(inputFd);
    m_pid = child;
    // True means only that the fork worked. A program that could not be executed is noticed later,
    // as exit code 127 from wait().
    return true;
}

std::string BackgroundProcess::output() const
{
    if (!m_startError.empty())
        return m_startError;
    // Reads the file from the start on each call, so the result grows while the process writes.
    // The file exists until the destructor removes it.
    std::ifstream file(m_outputPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void BackgroundProcess::signal(int signalNumber)
{
    if (m_pid > 0)
        kill(m_pid, signalNumber);
}

// Returns the exit code, or -1 for a process that was never started, was ended by a signal, or ran
// out of time. m_endSignal tells a signal apart: it is set only when the process ended by one
// before the deadline.
int BackgroundProcess::wait(std::chrono::milliseconds timeout)
{
    if (m_pid <= 0)
        return -1;
    m_endSignal = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        // With WNOHANG the call returns 0 while the child is still running, and control goes on to
        // the deadline check. As the check comes second, a child that has already ended is
        // recognised even with a timeout of zero.
        const pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            // Once collected, the number may be given to another process, so it is forgotten to
            // keep signal() and the destructor from hitting a stranger.
            m_pid = -1;
            m_endSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (done < 0 && errno != EINTR) {
            m_pid = -1;
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(m_pid, SIGKILL);
            waitForExit(m_pid);
            m_pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

sockaddr_in loopbackSocketAddress(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Address and port are stored in network byte order. With port 0, a later bind lets the kernel
    // choose a free port.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

SilentListener::SilentListener()
{
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return;
    sockaddr_in address = loopbackSocketAddress();
    socklen_t length = sizeof address;
    // getsockname overwrites `address` with the one actually bound, which is where the real port
    // comes from. m_port is assigned only if all three calls succeed.
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_fd, 16) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    m_port = ntohs(address.sin_port);
}

SilentListener::~SilentListener()
{
    if (m_fd >= 0)
        close(m_fd);
}

HttpResult httpGet(uint16_t port, const std::string& target, const std::string& method)
{
    return httpRequest(port, method, target);
}

// Sends one request on a new connection and reads until the server closes it. On failure the
// status is left as constructed and the body holds the reason.
HttpResult httpRequest(uint16_t port, const std::string& method, const std::string& target,
                       const std::vector<std::string>& headers, const std::optional<std::string>& body)
{
    HttpResult result;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        result.body = setupFailure("socket");
        return result;
    }
    sockaddr_in address = loopbackSocketAddress(port);
    // Ten seconds for each read, not for the whole answer. When it expires, readInto returns false
    // and whatever has arrived so far is parsed.
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        result.body = std::string("connect failed: ") + std::strerror(errno);
        close(fd);
        return result;
    }
    // "Connection: close" makes the server end the connection after its answer, which is how the
    // read loop below finds the end.
    std::string request =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
    for (const std::string& field : headers)
        request += field + "\r\n";
    // A body that is present but empty still sends "Content-Length: 0"; without a body the field
    // is left out.
    if (body)
        request += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    request += "\r\n";
    if (body)
        request += *body;
    // MSG_NOSIGNAL turns a connection closed by the server into an error; the SIGPIPE sent
    // otherwise would end the test process by default.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        result.body = std::string("send failed: ") + std::strerror(errno);
        close(fd);
        return result;
    }
    std::string answer;
    while (readInto(fd, &answer)) {
    }
    close(fd);
    const size_t headEnd = answer.find("\r\n\r\n");
    if (answer.compare(0, 9, "HTTP/1.1 ") != 0 || headEnd == std::string::npos) {
        result.body = "no HTTP answer: " + answer.substr(0, 200);
        return result;
    }
    // "HTTP/1.1 " is 9 characters long, so the number starts at offset 9, and atoi stops at the
    // space: "HTTP/1.1 404 Not Found" gives 404.
    result.status = std::atoi(answer.c_str() + 9);
    // The status line is part of `headers`; the blank line is in neither part. With headEnd 40,
    // the headers are bytes 0 to 39 and the body starts at 44.
    result.headers = answer.substr(0, headEnd);
    result.body = answer.substr(headEnd + 4);
    return result;
}

// Runs a program whose input is a pseudo-terminal and whose output is a pipe, types `keys` once
// the prompt has appeared, and records what the terminal echoed. This shows whether a password
// prompt hides its input and restores the echo afterwards.
TerminalRun runProcessOnTerminal(const std::string& program, const std::vector<std::string>& arguments,
                                 const std::string& prompt, const std::string& keys,
                                 std::chrono::milliseconds timeout)
{
    TerminalRun run;
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        run.process.output = setupFailure("posix_openpt");
        return run;
    }
    char slaveName[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, slaveName, sizeof slaveName) != 0) {
        run.process.output = setupFailure("preparing the pseudo-terminal");
        close(master);
        return run;
    }
    // Held open here as well, so that the terminal's settings can still be
    // read after the program has ended.
    const int slave = open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
    int outFds[2] = {-1, -1};
    if (slave < 0 || pipe2(outFds, O_CLOEXEC) != 0) {
        run.process.output = setupFailure("opening the terminal or pipe2");
        for (int fd : {master, slave})
            if (fd >= 0)
                close(fd);
        return run;
    }

    std::vector<std::string> envStrings = childEnvironment({});
    std::vector<char*> envp = pointerArray(envStrings);
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = pointerArray(argStrings);

    pid_t child = fork();
    if (child == 0) {
        // A new session: the first terminal it opens becomes its
        // controlling terminal.
        setsid();
        // Opened again by name and without O_NOCTTY, because an inherited descriptor would not
        // become the controlling terminal.
        const int terminal = open(slaveName, O_RDWR);
        if (terminal < 0)
            _exit(127);
        dup2(terminal, 0);
        dup2(outFds[1], 1);
        dup2(outFds[1], 2);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(outFds[1]);
    if (child < 0) {
        run.process.output = setupFailure("fork");
        for (int fd : {master, slave, outFds[0]})
            close(fd);
        return run;
    }

    // The terminal is also held open here, so its master side never reports an end. Only a
    // non-blocking read lets the final loop stop once nothing is left.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool outputOpen = true;
    while (outputOpen) {
        // Computed anew each round, so frequent output or interrupted calls do not extend the
        // total time.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(child, SIGKILL);
            run.timedOut = true;
            break;
        }
        pollfd fds[2] = {{outFds[0], POLLIN, 0}, {master, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents != 0)
            outputOpen = readInto(outFds[0], &run.process.output);
        if (fds[1].revents != 0)
            readInto(master, &run.echoed);
        // The whole output so far is searched, so a prompt that arrives split over two reads is
        // still found. `typed` prevents a second round of typing.
        if (!run.typed && run.process.output.find(prompt) != std::string::npos) {
            run.typed = write(master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
        }
    }
    close(outFds[0]);
    run.process.exitCode = waitForExit(child);
    // Picks up echo that arrived after the last round of the loop above.
    while (readInto(master, &run.echoed)) {
    }
    termios settings{};
    run.echoOnAfterExit = tcgetattr(slave, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
    close(slave);
    close(master);
    return run;
}

ScopedEnvironment::ScopedEnvironment(const char* name, const char* value) : m_name(name)
{
    // Copied into a string, because changing the variable may invalidate the pointer getenv
    // returned. If it was not set, m_previous stays empty and the destructor removes the variable
    // again.
    if (const char* previous = std::getenv(name))
        m_previous = previous;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnvironment::~ScopedEnvironment()
{
    if (m_previous)
        setenv(m_name.c_str(), m_previous->c_str(), 1);
    else
        unsetenv(m_name.c_str());
}

} // namespace testsupport
