/*
 * Builds throwaway X.509 identities with OpenSSL for TLS tests. The constructor makes a key and a
 * self-signed root and keeps both only as PEM text; issue() parses that text back, makes a fresh
 * key and certificate, and signs the certificate with the root's key. Both paths share the same
 * order: fill the basic fields, set the issuer, add extensions, sign last. Failures reported
 * through check() surface as std::runtime_error, and the smart pointers release the OpenSSL
 * objects on the way out.
 */
#include "tests/support/test_tls.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "tests/support/openssl_bio.h"

namespace kelvane::testing {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// Shared by every authority in the process, so no two certificates made here get the same serial
// number, even when tests issue from several threads.
std::atomic<long> next_serial{1};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

// Turns OpenSSL's textual extension syntax into an extension of cert. The context supplies the
// certificates that values such as "hash" and "keyid:always" are computed from, so cert must
// already hold its public key. For a root, issuer and cert are the same object.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "bad extension");
  // X509_add_ext stores its own copy, appended at the end for -1, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Leaves issuer, extensions and signature to the caller.
Cert new_certificate(EVP_PKEY* key, const std::string& common_name) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new failed");
  // Versions are encoded from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), next_serial.fetch_add(1));
  // Starting an hour back tolerates small clock differences between the two sides.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied out before the caller frees it.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string cert_pem(X509* cert) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "writing a certificate failed");
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  // No cipher or passphrase is given, so the key is written unencrypted and read_key needs no
  // password.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "writing a key failed");
  return bio_text(bio.get());
}

Key read_key(const std::string& pem) {
  // The BIO reads pem in place without copying it, so pem must outlive the BIO.
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "reading the CA key failed");
  return key;
}

Cert read_cert(const std::string& pem) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "reading the CA certificate failed");
  return cert;
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority() {
  Key key = new_key();
  Cert cert = new_certificate(key.get(), "Kelvane Test CA");
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // issue() relies on this identifier: "keyid:always" copies it from the root into each server
  // certificate.
  add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's size, not 1, hence the test for a positive value.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing the CA failed");
  identity_ = ServerIdentity{cert_pem(cert.get()), key_pem(key.get())};
}

ServerIdentity TestCertificateAuthority::issue(const std::vector<std::string>& dns_names,
                                               const std::vector<std::string>& ip_addresses) const {
  const Key ca_key = read_key(identity_.private_key_pem);
  const Cert ca_cert = read_cert(identity_.certificate_pem);
  Key key = new_key();
  Cert cert = new_certificate(key.get(), dns_names.empty() ? "server" : dns_names.front());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  std::string names;
  for (const std::string& dns : dns_names) names += (names.empty() ? "" : ",") + ("DNS:" + dns);
  for (const std::string& ip : ip_addresses) names += (names.empty() ? "" : ",") + ("IP:" + ip);
  add_extension(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), ca_cert.get(), NID_subject_key_identifier, "hash");
  add_extension(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always");
  // With both lists empty the certificate has no alternative names, just the common name "server".
  if (!names.empty()) add_extension(cert.get(), ca_cert.get(), NID_subject_alt_name, names);
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "signing the server failed");
  return ServerIdentity{cert_pem(cert.get()), key_pem(key.get())};
}

}  // namespace kelvane::testing
