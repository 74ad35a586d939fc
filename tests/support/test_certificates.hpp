#pragma once
// A throw-away certificate authority and a server certificate signed by it,
// made at run time, so TLS tests need no key material in the tree.
#include <filesystem>
#include <string>

namespace cvx::test {

struct TestCertificates {
    std::string ca_pem;
    std::string server_cert_pem;  // signed by the CA
    std::string server_key_pem;

    // `subject_alt_name` in OpenSSL's form, e.g. "IP:127.0.0.1,DNS:localhost".
    static TestCertificates make(const std::string& subject_alt_name = "IP:127.0.0.1,DNS:localhost");

    // Writes the CA certificate to `file` (for a client's CA option).
    void write_ca(const std::filesystem::path& file) const;
};

}  // namespace cvx::test
