#include "engine/capabilities/http/trust_roots.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <utility>

#include "engine/toolkit/text.h"

namespace vintrel::http {
namespace {

constexpr const char* kCertFileVariable = "SSL_CERT_FILE";
constexpr std::string_view kBeginMarker = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";

using Level = TrustRootNotice::Level;

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "malformed certificate";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::optional<std::string> read_file(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// Where this system keeps its bundle of trusted roots.
std::string os_roots_path() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info != nullptr && info->cainfo != nullptr && *info->cainfo != '\0') return info->cainfo;
  return X509_get_default_cert_file();
}

}  // namespace

PemCertificates parse_pem_certificates(std::string_view pem) {
  PemCertificates out;
  const auto fail = [&](std::string why) {
    if (out.errors++ == 0) out.first_error = std::move(why);
  };
  std::size_t pos = 0;
  while ((pos = pem.find(kBeginMarker, pos)) != std::string_view::npos) {
    const std::size_t label_start = pos + kBeginMarker.size();
    const std::size_t label_end = pem.find(kDashes, label_start);
    if (label_end == std::string_view::npos) {
      fail("a BEGIN line is not closed");
      break;
    }
    const std::string_view label = pem.substr(label_start, label_end - label_start);
    const std::string end_line = "-----END " + std::string(label) + "-----";
    const std::size_t end = pem.find(end_line, label_end);
    if (end == std::string_view::npos) {
      fail("section " + std::string(label) + " has no END line");
      break;
    }
    const std::size_t section_end = end + end_line.size();
    if (label == "CERTIFICATE" || label == "TRUSTED CERTIFICATE") {
      const std::string_view section = pem.substr(pos, section_end - pos);
      const std::unique_ptr<BIO, BioDeleter> bio(
          BIO_new_mem_buf(section.data(), static_cast<int>(section.size())));
      X509* cert = bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr) : nullptr;
      if (cert == nullptr) {
        fail(openssl_error_text());
      } else {
        out.certificates.emplace_back(cert);
      }
    }
    pos = section_end;
  }
  return out;
}

TrustRoots load_trust_roots(std::optional<std::string_view> os_roots_pem) {
  TrustRoots out;
  const auto notice = [&](Level level, std::string text) {
    out.notices.push_back(TrustRootNotice{.level = level, .text = std::move(text)});
  };

  PemCertificates os_roots;
  if (os_roots_pem) {
    os_roots = parse_pem_certificates(*os_roots_pem);
  } else {
    os_roots.errors = 1;
  }
  if (os_roots.errors > 0) {
    notice(Level::Warn, "loaded OS native roots with " + std::to_string(os_roots.errors) +
                            " error(s); using the " + std::to_string(os_roots.certificates.size()) +
                            " that parsed (issue #514)");
  }

  // A scratch store tells which certificates the TLS layer accepts, so that one bad system
  // certificate is dropped instead of breaking every connection.
  const std::unique_ptr<X509_STORE, StoreDeleter> scratch(X509_STORE_new());
  std::size_t rejected = 0;
  for (RootCertificate& cert : os_roots.certificates) {
    if (!scratch || X509_get0_pubkey(cert.get()) == nullptr ||
        X509_STORE_add_cert(scratch.get(), cert.get()) != 1) {
      ERR_clear_error();
      ++rejected;
      continue;
    }
    out.certificates.push_back(std::move(cert));
  }
  if (rejected > 0) {
    notice(Level::Warn,
           "skipped " + std::to_string(rejected) +
               " operating-system root certificate(s) that the TLS layer rejected; adding "
               "them would have aborted the whole client build");
  }

  const char* raw_path = std::getenv(kCertFileVariable);
  if (raw_path == nullptr || *raw_path == '\0') return out;
  const std::string path(raw_path);
  const std::optional<std::string> bundle = read_file(path);
  if (!bundle) {
    notice(Level::Warn, "SSL_CERT_FILE=" + text::quote_literal(path) +
                            " could not be read; ignoring (issue #514)");
    return out;
  }
  PemCertificates extra = parse_pem_certificates(*bundle);
  if (extra.errors > 0) {
    notice(Level::Warn, "SSL_CERT_FILE=" + text::quote_literal(path) +
                            " is not a valid PEM bundle: " + extra.first_error +
                            "; ignoring (issue #514)");
    return out;
  }
  const std::size_t count = extra.certificates.size();
  for (RootCertificate& cert : extra.certificates) out.certificates.push_back(std::move(cert));
  notice(Level::Info, "Loaded " + std::to_string(count) + " TLS root(s) from SSL_CERT_FILE=" +
                          text::quote_literal(path) + " (issue #514)");
  return out;
}

TrustRoots load_os_trust_roots() {
  const std::optional<std::string> pem = read_file(os_roots_path());
  return load_trust_roots(pem ? std::optional<std::string_view>(*pem) : std::nullopt);
}

}  // namespace vintrel::http
