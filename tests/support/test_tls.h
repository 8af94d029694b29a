// TestCertificateAuthority: a certificate authority made by the test at run time, so that no key
// is ever committed. It issues server certificates for loopback names; its own certificate is the
// root a client must trust to talk to them.
//
//   TestCertificateAuthority ca;
//   ServerIdentity server = ca.issue({"localhost"}, {"127.0.0.1"});
//   LoopbackHttpServer https(server);
//   TempDir dir;
//   ScopedEnv roots("SSL_CERT_FILE", dir.write("ca.pem", ca.certificate_pem()).string());
#pragma once

#include <string>
#include <vector>

namespace kelvane::testing {

// A certificate and its private key, both PEM.
struct ServerIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};

class TestCertificateAuthority {
 public:
  // A new P-256 key and a self-signed CA certificate valid from an hour ago for a day.
  TestCertificateAuthority();

  [[nodiscard]] const std::string& certificate_pem() const { return identity_.certificate_pem; }

  // A server certificate signed by this authority for the given names and IP addresses.
  [[nodiscard]] ServerIdentity issue(const std::vector<std::string>& dns_names,
                                     const std::vector<std::string>& ip_addresses) const;

 private:
  ServerIdentity identity_;
};

}  // namespace kelvane::testing
