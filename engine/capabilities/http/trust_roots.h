// Trust roots beside the TLS layer's own: the operating system's bundle and the PEM bundle that
// `SSL_CERT_FILE` names (how a private or corporate root is trusted).
//
// Loading the roots never fails: a bundle that cannot be read or parsed, or a certificate the TLS
// layer refuses, is left out and told in a notice, so that one bad certificate cannot break every
// connection. This library writes no diagnostics itself; the caller reports the notices under its
// own component tag.
//
//   TrustRoots roots = load_os_trust_roots();
//   for (const TrustRootNotice& notice : roots.notices) report(notice.level, notice.text);
//   for (RootCertificate& root : roots.certificates) {
//     builder.extra_roots.push_back(std::move(root));
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/http/http_client.h"

namespace vintrel::http {

// The certificates of a PEM text, and how many of its certificate sections failed to parse.
struct PemCertificates {
  std::vector<RootCertificate> certificates;
  std::size_t errors = 0;
  std::string first_error;  // why the first failing section failed
};
[[nodiscard]] PemCertificates parse_pem_certificates(std::string_view pem);

// What loading the roots has to tell: a bundle or certificates left out (Warn), roots loaded from
// `SSL_CERT_FILE` (Info).
struct TrustRootNotice {
  enum class Level : std::uint8_t { Info, Warn };
  Level level = Level::Info;
  std::string text;

  friend bool operator==(const TrustRootNotice&, const TrustRootNotice&) = default;
};

// The roots to trust in addition to the TLS layer's own, and the notices, in order.
struct TrustRoots {
  std::vector<RootCertificate> certificates;
  std::vector<TrustRootNotice> notices;
};

// The operating system's trusted roots (each one the TLS layer accepts) and the certificates of the
// PEM bundle that `SSL_CERT_FILE` names.
[[nodiscard]] TrustRoots load_os_trust_roots();

// `load_os_trust_roots` over a given operating-system bundle (the PEM text of the system's trusted
// roots, or none when it could not be read) instead of the system's own.
[[nodiscard]] TrustRoots load_trust_roots(std::optional<std::string_view> os_roots_pem);

}  // namespace vintrel::http
