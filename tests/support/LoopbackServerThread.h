// What the Qt-based loopback test servers share: the thread their sockets
// live on, the TLS settings from PEM files, and the socket for an accepted
// connection.
#pragma once

#include <QSslConfiguration>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class QObject;
class QTcpServer;
class QTcpSocket;

namespace testsupport {

// The TLS side of a server from PEM files: its certificate (chain) and RSA
// key. With `clientAuthorityFile`, the handshake requires a client
// certificate that this authority issued; without, none is asked for.
// False, with the reason in `error`, when a file cannot be read or holds
// nothing usable, or this Qt has no TLS.
bool loadServerTlsConfiguration(const std::string& certificateFile, const std::string& keyFile,
                                const std::string& clientAuthorityFile, QSslConfiguration* configuration,
                                std::string* error);

// The PEM files of a server's TLS side (see loadServerTlsConfiguration());
// no client authority file: no client certificate is asked for.
struct ServerTlsFiles {
    std::string certificateFile;
    std::string keyFile;
    std::string clientAuthorityFile;
};

// The socket for a connection a QTcpServer accepted (call from its
// incomingConnection(), on the server's thread): a QSslSocket with `tls`
// set (its server handshake not started yet), else a QTcpSocket, a child of
// `parent`. Null when the socket cannot take the descriptor: then the
// descriptor is closed and a test failure naming `server` is added.
QTcpSocket* adoptAcceptedSocket(qintptr descriptor, const QSslConfiguration* tls, QObject* parent,
                                const char* server);

// Runs the listening socket of a loopback test server on a QThread of its
// own: start() loads the server's TLS configuration (when it has one), makes
// the listener on that thread (through the factory), listens on 127.0.0.1
// and waits until it does; stop() ends the event loop,
// which deletes the listener and with it every connection it parents, and
// joins the thread. A thread that does not end within 10 s is reported as a
// test failure. start() and stop() may be called from any thread except
// the server's own; they are serialised by a mutex.
class LoopbackServerThread {
public:
    // Makes the listener for connections with the TLS configuration `tls`
    // (none: plain TCP); called on the server's thread.
    using ListenerFactory = std::function<std::unique_ptr<QTcpServer>(const std::optional<QSslConfiguration>& tls)>;

    // `name` names the thread and the server in failure texts.
    explicit LoopbackServerThread(std::string name);
    // stop().
    ~LoopbackServerThread();
    LoopbackServerThread(const LoopbackServerThread&) = delete;
    LoopbackServerThread& operator=(const LoopbackServerThread&) = delete;

    // Starts the thread and listens on `port` (0: the system chooses), with
    // TLS from the files of `tls` when given. False, with the reason in
    // error(), when the TLS files are not usable, when already started, when
    // the process has no QCoreApplication or when it cannot listen.
    bool start(const ListenerFactory& makeListener, const std::optional<ServerTlsFiles>& tls, uint16_t port);
    // Ends the thread and waits for it; nothing when not started. The port
    // stays held until the next start() or the destructor (see
    // m_reservedFd): connecting to it is refused meanwhile.
    void stop();
    bool listening() const { return m_listening.load(); }
    // The port listened on (kept after stop()).
    uint16_t port() const { return m_port.load(); }
    // Why the last start() failed ("" after one that did not); for the
    // thread that called start().
    const std::string& error() const { return m_error; }

private:
    class Runner;
    // Quits and joins m_runner; the caller holds m_control.
    void join();
    // Take and give back the hold on m_port; the caller holds m_control.
    void reservePort();
    void releasePort();

    const std::string m_name;
    std::mutex m_control;             // serialises start() and stop()
    std::unique_ptr<Runner> m_runner; // guarded by m_control; running between start() and stop()
    std::string m_error;              // written by start() with m_control held
    // Between stop() and the next start(): a socket bound to 127.0.0.1 on the
    // port with SO_REUSEADDR that never listens. While it is bound the
    // system hands the port to no socket that asks for any port, so a test
    // that stops its server to have the port refuse and then starts it again
    // on that port does not meet another test's server there; the listener
    // binds beside it (QTcpServer sets SO_REUSEADDR on Unix). -1: none.
    int m_reservedFd = -1; // guarded by m_control
    std::atomic<uint16_t> m_port{0};
    std::atomic<bool> m_listening{false};
};

} // namespace testsupport
