// TinyProxy: the tinyproxy program (Debian) as an HTTP proxy on the
// loopback interface, started as a child process with a configuration of
// its own in a temporary folder, and stopped (killed and reaped) by the
// destructor.
//
// Modes: forwarding every request (a "Via" field naming the proxy is added
// to what reaches the server), refusing every request (403), or requiring
// Basic proxy authentication (407 without the right credentials).
// The program is also ended when the thread that called start() ends, so
// that a test program that dies does not leave it running: call start() on
// a thread that lives as long as the object (the test's own thread).
//
// Note that the program answers wrong credentials with 401 and a
// WWW-Authenticate field, not with 407; without any it answers 407.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace testsupport {

class TinyProxy {
public:
    enum class Mode { Forward, Deny, RequireAuthentication };

    // The credentials RequireAuthentication accepts.
    static constexpr const char* kUser = "proxyuser";
    static constexpr const char* kPassword = "proxypass";

    explicit TinyProxy(Mode mode = Mode::Forward);
    ~TinyProxy();
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    // Starts the program and waits until it accepts connections on
    // 127.0.0.1; false (error() says why) when it does not.
    bool start();
    bool isRunning() const;
    const std::string& error() const;
    uint16_t port() const;
    // The requests the proxy has logged as handled so far (read from its
    // log file): every request it read from a client, forwarded or
    // refused (403, 407, 401) alike.
    size_t handledCount() const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace testsupport
