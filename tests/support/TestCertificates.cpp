/*
 * Builds a small set of TLS certificates by running the openssl command through runProcess, once
 * per process. The first call of get() runs make(), which creates the temporary folder and then
 * drives a Maker through a chain of steps that stops at the first failure. The settings file comes
 * first because the commands that create certificates read it, and the authority must exist before
 * anything it signs. Failures are not thrown to the caller: they end as text in the error member,
 * which ok() tests.
 */
#include "tests/support/TestCertificates.h"

#include "tests/support/TestSupport.h"

#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

namespace testsupport {

namespace {

const char kOpenssl[] = "/usr/bin/openssl";

// The openssl settings: no prompts, and the extensions of each kind of
// certificate. Only this file is read, not the system's openssl settings.
const char kOpensslSettings[] = R"(# Settings for the certificates of the TLS tests.
[req]
distinguished_name = subject
prompt = no
default_md = sha256

[subject]
CN = placeholder

[authority]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[other_host]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.invalid
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[self_signed]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
subjectKeyIdentifier = hash

[client]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

// Certificates are valid for this many days from the moment they are made.
const char kValidDays[] = "30";

// Makes the files in `folder`; the first failure goes into `error`.
class Maker {
public:
    // `error` is borrowed, not owned, so the string it points to must outlive the Maker.
    Maker(const std::string& folder, std::string* error) : m_folder(folder), m_error(error) {}

    std::string path(const std::string& name) const { return m_folder + "/" + name; }

    bool writeSettings()
    {
        std::ofstream file(path("openssl.cnf"), std::ios::binary);
        file << kOpensslSettings;
        // Closing flushes what is still buffered, so a write that fails only at that point is also
        // seen by the check below. A file that could not be opened fails the same check.
        file.close();
        if (!file) {
            *m_error = "cannot write " + path("openssl.cnf");
            return false;
        }
        return true;
    }

    // A self-signed certificate with a new key; `section` names its
    // extensions.
    bool selfSigned(const std::string& name, const std::string& commonName, const std::string& section,
                    CertificateFiles* files)
    {
        // The paths are filled in before any command runs, so a path that is set does not prove
        // that its file exists.
        files->keyPem = path(name + ".key.pem");
        files->certificatePem = path(name + ".pem");
        files->certificateDer = path(name + ".der");
        // With -x509 the command writes a finished certificate instead of a request, and -nodes
        // leaves the key without a password. The DER copy is converted from the PEM file, so it is
        // made only after that command succeeds.
        return run({"req", "-x509", "-config", path("openssl.cnf"), "-newkey", "rsa:2048", "-nodes", "-keyout",
                    files->keyPem, "-out", files->certificatePem, "-days", kValidDays, "-subj", "/CN=" + commonName,
                    "-extensions", section})
               && toDer(*files);
    }

    // A certificate with a new key, issued by the authority.
    bool issued(const std::string& name, const std::string& commonName, const std::string& section, int serial,
                const CertificateFiles& authority, CertificateFiles* files)
    {
        files->keyPem = path(name + ".key.pem");
        files->certificatePem = path(name + ".pem");
        files->certificateDer = path(name + ".der");
        const std::string request = path(name + ".csr");
        // Two steps: the request holds the new key's public half and the subject, then the
        // authority's key signs it. The extensions are given at signing, from `section`. With the
        // name "server" this leaves server.key.pem, server.csr, server.pem and server.der in the
        // folder.
        return run({"req", "-new", "-config", path("openssl.cnf"), "-newkey", "rsa:2048", "-nodes", "-keyout",
                    files->keyPem, "-out", request, "-subj", "/CN=" + commonName})
               && run({"x509", "-req", "-in", request, "-CA", authority.certificatePem, "-CAkey", authority.keyPem,
                       "-set_serial", std::to_string(serial), "-days", kValidDays, "-sha256", "-extfile",
                       path("openssl.cnf"), "-extensions", section, "-out", files->certificatePem})
               && toDer(*files);
    }

private:
    bool toDer(const CertificateFiles& files)
    {
        return run({"x509", "-in", files.certificatePem, "-outform", "DER", "-out", files.certificateDer});
    }

    bool run(const std::vector<std::string>& arguments)
    {
        const ProcessResult result = runProcess(kOpenssl, arguments);
        if (result.exitCode == 0)
            return true;
        std::string command = kOpenssl;
        // The command is joined with plain spaces for reading only; the program itself got its
        // arguments as separate strings, without a shell.
        for (const std::string& argument : arguments)
            command += " " + argument;
        *m_error = "\"" + command + "\" failed (exit code " + std::to_string(result.exitCode) + "): " + result.output;
        return false;
    }

    const std::string m_folder;
    std::string* const m_error;
};

// The set of this process and the folder it is in, removed at exit (the
// destructor of the static instance).
struct Store {
    // A pointer, so that the folder is created inside make(), where an exception from TempDir can
    // be caught.
    std::unique_ptr<TempDir> folder;
    TestCertificates certificates;
};

void make(Store* store)
{
    TestCertificates& result = store->certificates;
    try {
        // An exception that left call_once would keep the flag unset, and the next get() would
        // start over. Caught here, the failure is recorded once and every later caller sees the
        // same error.
        store->folder = std::make_unique<TempDir>();
    } catch (const std::exception& failure) {
        result.error = std::string("cannot make the certificates' folder: ") + failure.what();
        return;
    }
    result.folder = store->folder->path();
    Maker maker(result.folder, &result.error);
    CertificateFiles authority;
    // The serial numbers 2, 3 and 4 differ because an issuer must not use the same one twice.
    const bool ok = maker.writeSettings()
                    && maker.selfSigned("authority", "OCT Test Authority", "authority", &authority)
                    && maker.issued("server", "localhost", "server", 2, authority, &result.server)
                    && maker.issued("other-host", "other.invalid", "other_host", 3, authority, &result.otherHost)
                    && maker.selfSigned("self-signed", "localhost", "self_signed", &result.selfSigned)
                    && maker.issued("client", "oct-client", "client", 4, authority, &result.client);
    // Copied after a failure too, so check ok() before using any path.
    result.authorityPem = authority.certificatePem;
    result.authorityDer = authority.certificateDer;
    if (!ok && result.error.empty())
        result.error = "making the certificates failed";
}

} // namespace

const TestCertificates& TestCertificates::get()
{
    static Store store;
    static std::once_flag once;
    // Threads that arrive while make() is running wait here until it has finished, so none of them
    // sees a half-filled set.
    std::call_once(once, [] { make(&store); });
    return store.certificates;
}

} // namespace testsupport
