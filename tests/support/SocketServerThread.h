// What the POSIX-socket loopback test servers (HoldingServer,
// HostileServer) share: the non-blocking listening socket on 127.0.0.1 on a
// port the system chooses, the pipe that wakes their poll loop, and the
// thread that runs the loop. The owner's loop polls wakeFd() and listenFd()
// and returns once wakeFd() is readable.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

class SocketServerThread {
public:
    SocketServerThread() = default;
    // stop(), then closes the listening socket and the pipe.
    ~SocketServerThread();
    SocketServerThread(const SocketServerThread&) = delete;
    SocketServerThread& operator=(const SocketServerThread&) = delete;

    // Opens the wake pipe and the listening socket and runs `serve` on the
    // thread; false, with error() set, on the first failure. Called once,
    // by the owner's constructor.
    bool start(std::function<void()> serve);
    // Wakes the loop and joins the thread; nothing when it does not run.
    // Called by the owner's destructor before it closes its connections.
    void stop();

    // True when the socket listens and the thread runs (set by start()).
    bool listening() const { return m_listening; }
    // What failed when listening() is false ("" otherwise).
    const std::string& error() const { return m_error; }
    // The port on 127.0.0.1 (0 when not listening).
    uint16_t port() const { return m_port; }
    int wakeFd() const { return m_wakeFd[0]; }
    int listenFd() const { return m_listenFd; }

    // Accepts every connection waiting and hands each descriptor
    // (non-blocking) to `accepted`; serving thread only.
    void acceptAll(const std::function<void(int fd)>& accepted) const;

private:
    bool open();
    // Records what failed with errno's text; returns false.
    bool fail(const char* what);

    int m_listenFd = -1;        // owned; closed by the destructor
    int m_wakeFd[2] = {-1, -1}; // pipe: stop() writes, the thread polls the read end
    uint16_t m_port = 0;        // set by start() only
    bool m_listening = false;   // set by start() only
    std::string m_error;        // set by start() only
    std::thread m_thread;       // joined by stop()
};

} // namespace testsupport
