#include "engine/capabilities/http/trust_roots.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"

namespace vintrel::http {
namespace {

using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using kelvane::testing::TestCertificateAuthority;
using Level = TrustRootNotice::Level;

// The certificate of `pem` with its key algorithm changed to one no TLS layer knows: it parses,
// but cannot serve as a root.
std::string with_unknown_key_algorithm(const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  X509_free(cert);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  // id-ecPublicKey, 1.2.840.10045.2.1.
  const std::string oid("\x06\x07\x2A\x86\x48\xCE\x3D\x02\x01", 9);
  const std::size_t at = bytes.find(oid);
  EXPECT_NE(at, std::string::npos);
  bytes[at + oid.size() - 1] = '\x7F';
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
  X509* patched = d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size()));
  EXPECT_NE(patched, nullptr);
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, patched);
  X509_free(patched);
  char* data = nullptr;
  const long length = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(out);
  return text;
}

TEST(TrustRootsTest, OperatingSystemRootsSkipWhatTheTlsLayerRefuses) {
  TestCertificateAuthority first;
  TestCertificateAuthority second;
  const std::string broken =
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::optional<std::string> bundle;
    std::size_t added;
    std::vector<TrustRootNotice> notices;
  };
  const Case cases[] = {
      {"all good", first.certificate_pem() + second.certificate_pem(), 2, {}},
      {"one section does not parse",
       first.certificate_pem() + broken,
       1,
       {{Level::Warn,
         "loaded OS native roots with 1 error(s); using the 1 that parsed (issue #514)"}}},
      {"one certificate the TLS layer refuses",
       first.certificate_pem() + with_unknown_key_algorithm(second.certificate_pem()),
       1,
       {{Level::Warn, "skipped 1 operating-system root certificate(s) that the TLS layer "
                      "rejected; adding them would have aborted the whole client build"}}},
      {"bundle unreadable",
       std::nullopt,
       0,
       {{Level::Warn,
         "loaded OS native roots with 1 error(s); using the 0 that parsed (issue #514)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrustRoots roots =
        load_trust_roots(c.bundle ? std::optional<std::string_view>(*c.bundle) : std::nullopt);
    EXPECT_EQ(roots.certificates.size(), c.added);
    EXPECT_EQ(roots.notices, c.notices);
    HttpClientBuilder builder;
    builder.extra_roots = std::move(roots.certificates);
    EXPECT_TRUE(builder.build());
  }
}

TEST(TrustRootsTest, CertFileProblemsAreWarningsOnly) {
  TempDir dir;
  TestCertificateAuthority ca;
  const std::string good = dir.write("good.pem", ca.certificate_pem() + ca.certificate_pem());
  const std::string none = dir.write("none.pem", "just some text\n");
  const std::string invalid =
      dir.write("invalid.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  const std::string missing = (dir.path() / "missing.pem").string();
  const std::string folder = dir.path().string();
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::size_t added;
    std::optional<Level> level;
    std::string text;  // the notice's text, or its start when it names an OpenSSL error
  };
  const Case cases[] = {
      {"unset", std::nullopt, 0, std::nullopt, ""},
      {"empty", "", 0, std::nullopt, ""},
      {"missing file", missing, 0, Level::Warn,
       "SSL_CERT_FILE=\"" + missing + "\" could not be read; ignoring (issue #514)"},
      {"a folder", folder, 0, Level::Warn,
       "SSL_CERT_FILE=\"" + folder + "\" could not be read; ignoring (issue #514)"},
      {"no certificate sections", none, 0, Level::Info,
       "Loaded 0 TLS root(s) from SSL_CERT_FILE=\"" + none + "\" (issue #514)"},
      {"invalid section", invalid, 0, Level::Warn,
       "SSL_CERT_FILE=\"" + invalid + "\" is not a valid PEM bundle: "},
      {"two roots", good, 2, Level::Info,
       "Loaded 2 TLS root(s) from SSL_CERT_FILE=\"" + good + "\" (issue #514)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv file("SSL_CERT_FILE", c.path);
    const TrustRoots roots = load_trust_roots("");
    EXPECT_EQ(roots.certificates.size(), c.added);
    if (!c.level) {
      EXPECT_TRUE(roots.notices.empty());
      continue;
    }
    ASSERT_EQ(roots.notices.size(), 1u);
    EXPECT_EQ(roots.notices[0].level, *c.level);
    EXPECT_TRUE(roots.notices[0].text.starts_with(c.text)) << roots.notices[0].text;
  }
}

TEST(TrustRootsTest, PathsInNoticesAreQuotedWithEscapes) {
  ScopedEnv file("SSL_CERT_FILE", "/no/such \"dir\"\n/x\x01.pem");
  const TrustRoots roots = load_trust_roots("");
  ASSERT_EQ(roots.notices.size(), 1u);
  EXPECT_EQ(roots.notices[0].text,
            "SSL_CERT_FILE=\"/no/such \\\"dir\\\"\\n/x\\u{1}.pem\" could not be read; ignoring "
            "(issue #514)");
}

}  // namespace
}  // namespace vintrel::http
