// TestCertificates: the certificates and keys the TLS tests need, made with
// the openssl command at test time in a folder of their own.
//
// One authority issues everything except the self-signed certificate:
//   server       CN localhost, alternative names DNS:localhost and IP:127.0.0.1
//   otherHost    CN other.invalid, alternative name DNS:other.invalid only
//                (a certificate presented by a server for another host)
//   selfSigned   CN localhost with the same alternative names, self-signed
//   client       CN oct-client, for client authentication
// Every certificate exists as PEM (".pem") and DER (".der"); keys are RSA
// 2048 in PEM without a password.
//
// Made once per process (the first call of get()), in a temporary folder
// removed at exit. get() may be called from any thread.
#pragma once

#include <string>

namespace testsupport {

struct CertificateFiles {
    std::string certificatePem;
    std::string certificateDer;
    std::string keyPem;
};

struct TestCertificates {
    std::string folder;        // where all files are
    std::string authorityPem;  // the issuing authority's certificate
    std::string authorityDer;
    CertificateFiles server;
    CertificateFiles otherHost;
    CertificateFiles selfSigned;
    CertificateFiles client;
    std::string error;         // why making them failed; empty on success

    bool ok() const { return error.empty(); }

    // The set of this process, made on first use.
    static const TestCertificates& get();
};

} // namespace testsupport
