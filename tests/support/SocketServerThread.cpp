/*
 * Gives a test server a loopback socket and a thread for its poll loop. start() has open() make
 * the pipe and the socket first and creates the thread last, so the loop finds both descriptors
 * and the port in place. stop() writes one byte into the pipe, which ends the poll, and joins. The
 * destructor stops before it closes anything: a loop still running could otherwise poll a number
 * reused for another file.
 */
#include "tests/support/SocketServerThread.h"

#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace testsupport {

SocketServerThread::~SocketServerThread()
{
    stop();
    if (m_listenFd >= 0)
        close(m_listenFd);
    for (int fd : m_wakeFd) {
        if (fd >= 0)
            close(fd);
    }
}

bool SocketServerThread::start(std::function<void()> serve)
{
    if (!open())
        return false;
    m_listening = true;
    m_thread = std::thread(std::move(serve));
    return true;
}

bool SocketServerThread::open()
{
    if (pipe2(m_wakeFd, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail("pipe2");
    m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listenFd < 0)
        return fail("socket");
    const int on = 1;
    if (setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        return fail("setsockopt(SO_REUSEADDR)");
    sockaddr_in address = loopbackSocketAddress();
    if (bind(m_listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return fail("bind");
    if (listen(m_listenFd, 64) != 0)
        return fail("listen");
    socklen_t length = sizeof(address);
    // bind() was given no fixed port, so the number the system chose is read back here; it arrives
    // in network byte order.
    if (getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return fail("getsockname");
    m_port = ntohs(address.sin_port);
    return true;
}

void SocketServerThread::stop()
{
    // A thread never started or already joined is not joinable, so the destructor may call this
    // again after the owner did.
    if (!m_thread.joinable())
        return;
    const char stop = 's';
    // The pipe is empty (nothing else writes it), so the byte fits.
    while (write(m_wakeFd[1], &stop, 1) < 0 && errno == EINTR) {
    }
    m_thread.join();
}

bool SocketServerThread::fail(const char* what)
{
    m_error = std::string(what) + ": " + std::strerror(errno);
    m_port = 0;
    return false;
}

void SocketServerThread::acceptAll(const std::function<void(int fd)>& accepted) const
{
    for (;;) {
        const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return; // EAGAIN: all taken; other errors: try again at the next poll
        accepted(fd);
    }
}

} // namespace testsupport
