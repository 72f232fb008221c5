#include "tests/support/LoopbackServerThread.h"

#include "tests/support/TestSupport.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <utility>

namespace testsupport {

namespace {

// How long stop() waits for the server thread to end before it reports,
// and start() for it to listen.
constexpr unsigned long kThreadEndMillis = 10000;
constexpr std::chrono::milliseconds kListenTimeout{10000};

bool readFile(const std::string& path, QByteArray* data, std::string* error)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        *error = "cannot read " + path + ": " + file.errorString().toStdString();
        return false;
    }
    *data = file.readAll();
    return true;
}

} // namespace

bool loadServerTlsConfiguration(const std::string& certificateFile, const std::string& keyFile,
                                const std::string& clientAuthorityFile, QSslConfiguration* configuration,
                                std::string* error)
{
    if (!QSslSocket::supportsSsl()) {
        *error = "this Qt has no TLS support (" + QSslSocket::sslLibraryVersionString().toStdString() + ")";
        return false;
    }
    QByteArray data;
    if (!readFile(certificateFile, &data, error))
        return false;
    const QList<QSslCertificate> chain = QSslCertificate::fromData(data, QSsl::Pem);
    if (chain.isEmpty()) {
        *error = "no PEM certificate in " + certificateFile;
        return false;
    }
    if (!readFile(keyFile, &data, error))
        return false;
    const QSslKey key(data, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
    if (key.isNull()) {
        *error = "no RSA private key in PEM form in " + keyFile;
        return false;
    }
    QSslConfiguration result = QSslConfiguration::defaultConfiguration();
    result.setLocalCertificateChain(chain);
    result.setPrivateKey(key);
    if (clientAuthorityFile.empty()) {
        result.setPeerVerifyMode(QSslSocket::VerifyNone);
    } else {
        if (!readFile(clientAuthorityFile, &data, error))
            return false;
        const QList<QSslCertificate> authorities = QSslCertificate::fromData(data, QSsl::Pem);
        if (authorities.isEmpty()) {
            *error = "no PEM certificate in " + clientAuthorityFile;
            return false;
        }
        // Only this authority: a client certificate from anywhere else
        // fails the handshake.
        result.setCaCertificates(authorities);
        result.setPeerVerifyMode(QSslSocket::VerifyPeer);
    }
    *configuration = result;
    return true;
}

QTcpSocket* adoptAcceptedSocket(qintptr descriptor, const QSslConfiguration* tls, QObject* parent,
                                const char* server)
{
    QTcpSocket* socket = nullptr;
    if (tls) {
        auto* ssl = new QSslSocket(parent);
        ssl->setSslConfiguration(*tls);
        socket = ssl;
    } else {
        socket = new QTcpSocket(parent);
    }
    if (!socket->setSocketDescriptor(descriptor)) {
        ADD_FAILURE() << server << ": taking an accepted connection failed: " << socket->errorString().toStdString();
        delete socket;
        ::close(static_cast<int>(descriptor)); // the socket did not take it over
        return nullptr;
    }
    return socket;
}

// The thread. run() makes the listener, listens, tells start() the
// outcome, and runs the event loop until quit(); destroying the listener
// then closes the listening socket and every connection on this thread.
//
// start() learns the outcome through a standard mutex and condition
// variable rather than a blocking queued call: Qt's own wait is invisible
// to the thread sanitizer, so data handed over that way would be reported.
class LoopbackServerThread::Runner : public QThread {
public:
    // Everything run() reads is given here, before the thread starts.
    Runner(const std::string& name, ListenerFactory makeListener, std::optional<QSslConfiguration> tls, uint16_t port)
        : m_makeListener(std::move(makeListener)), m_tls(std::move(tls)), m_port(port)
    {
        setObjectName(QString::fromStdString(name));
    }

    // Waits until run() has listened or failed to; false (with `error`)
    // when it failed or did not tell within `timeout`.
    bool waitUntilListening(std::chrono::milliseconds timeout, uint16_t* port, std::string* error)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_told.wait_for(lock, timeout, [this] { return m_done; })) {
            *error = "the server thread did not listen within " + std::to_string(timeout.count()) + " ms";
            return false;
        }
        *port = m_listenedPort;
        *error = m_listenError;
        return m_listened;
    }

    // True once run() has done all it does; read after wait(). Qt's wait
    // is not visible to the thread sanitizer; this atomic is.
    bool ended() const { return m_ended.load(std::memory_order_acquire); }

protected:
    void run() override
    {
        {
            std::unique_ptr<QTcpServer> listener = m_makeListener(m_tls);
            const bool ok = listener->listen(QHostAddress::LocalHost, m_port);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_done = true;
                m_listened = ok;
                m_listenedPort = ok ? listener->serverPort() : 0;
                m_listenError = ok ? std::string() : listener->errorString().toStdString();
            }
            m_told.notify_all();
            if (ok)
                exec(); // until quit(), which may come before exec() starts
        }
        m_ended.store(true, std::memory_order_release);
    }

private:
    const ListenerFactory m_makeListener;
    const std::optional<QSslConfiguration> m_tls;
    const uint16_t m_port;

    std::mutex m_mutex;
    std::condition_variable m_told; // notified with m_mutex once m_done is set
    bool m_done = false;            // guarded by m_mutex
    bool m_listened = false;        // guarded by m_mutex
    uint16_t m_listenedPort = 0;    // guarded by m_mutex
    std::string m_listenError;      // guarded by m_mutex
    std::atomic<bool> m_ended{false};
};

LoopbackServerThread::LoopbackServerThread(std::string name) : m_name(std::move(name))
{
}

LoopbackServerThread::~LoopbackServerThread()
{
    stop();
    std::lock_guard<std::mutex> control(m_control);
    releasePort();
}

bool LoopbackServerThread::start(const ListenerFactory& makeListener, const std::optional<ServerTlsFiles>& tls,
                                 uint16_t port)
{
    std::lock_guard<std::mutex> control(m_control);
    m_error.clear();
    std::optional<QSslConfiguration> tlsConfiguration;
    if (tls) {
        tlsConfiguration.emplace();
        if (!loadServerTlsConfiguration(tls->certificateFile, tls->keyFile, tls->clientAuthorityFile,
                                        &*tlsConfiguration, &m_error))
            return false;
    }
    if (m_runner) {
        m_error = "already started, on port " + std::to_string(m_port.load());
        return false;
    }
    if (!QCoreApplication::instance()) {
        m_error = "the process has no QCoreApplication";
        return false;
    }
    m_runner = std::make_unique<Runner>(m_name, makeListener, std::move(tlsConfiguration), port);
    m_runner->start();
    uint16_t listenedPort = 0;
    std::string listenError;
    if (m_runner->waitUntilListening(kListenTimeout, &listenedPort, &listenError)) {
        m_port.store(listenedPort);
        m_listening.store(true);
        releasePort(); // the listener holds the port now
        return true;
    }
    m_error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + listenError;
    join();
    return false;
}

void LoopbackServerThread::stop()
{
    std::lock_guard<std::mutex> control(m_control);
    if (!m_runner)
        return;
    if (QThread::currentThread() == m_runner.get()) {
        ADD_FAILURE() << m_name << "::stop() called on the server's own thread; it cannot join itself";
        return;
    }
    m_listening.store(false);
    join();
    reservePort();
}

void LoopbackServerThread::reservePort()
{
    const uint16_t port = m_port.load();
    if (m_reservedFd >= 0 || port == 0)
        return;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in address = loopbackSocketAddress(port);
    if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        m_reservedFd = fd;
        return;
    }
    // Not a failure of the test yet: only a later start() on this port may
    // meet another socket there, and it says so.
    const int error = errno;
    std::fprintf(stderr, "%s: cannot hold port %u after stop(): %s\n", m_name.c_str(), port, std::strerror(error));
    if (fd >= 0)
        ::close(fd);
}

void LoopbackServerThread::releasePort()
{
    if (m_reservedFd < 0)
        return;
    ::close(m_reservedFd);
    m_reservedFd = -1;
}

void LoopbackServerThread::join()
{
    m_runner->quit();
    if (!m_runner->wait(kThreadEndMillis)) {
        ADD_FAILURE() << m_name << ": the server thread did not end within " << kThreadEndMillis << " ms";
        m_runner->wait();
    }
    if (!m_runner->ended())
        ADD_FAILURE() << m_name << ": the server thread's wait returned before it had ended";
    m_runner.reset();
}

} // namespace testsupport
