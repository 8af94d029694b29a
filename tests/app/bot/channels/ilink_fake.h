// A scripted iLink service on loopback HTTPS: a test certificate authority that the process
// trusts through `SSL_CERT_FILE` for the case's life, a server for "localhost", and the site that
// makes "localhost" the service's host.
//
//   IlinkFake ilink;
//   ilink.server.push(ConnectionScript::respond(200, "{}"));
//   IlinkClient client(ilink.base(), ilink.site().host_suffix);
#pragma once

#include <string>

#include "app/bot/channels/ilink.h"
#include "engine/toolkit/json.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"

namespace kelvane::bot::testing {

struct IlinkFake {
  kelvane::testing::TestCertificateAuthority ca;
  kelvane::testing::TempDir dir;
  kelvane::testing::ScopedEnv roots{"SSL_CERT_FILE",
                                    dir.write("ca.pem", ca.certificate_pem()).string()};
  kelvane::testing::LoopbackHttpServer server{ca.issue({"localhost"}, {"127.0.0.1"})};

  [[nodiscard]] std::string base() const {
    return "https://localhost:" + std::to_string(server.port());
  }
  [[nodiscard]] IlinkSite site() const {
    return {.default_base = base(), .host_suffix = "localhost"};
  }
};

// The body of a recorded request as JSON (discarded when it is not JSON).
inline vintrel::json::Json body_of(const kelvane::testing::RecordedRequest& request) {
  return vintrel::json::parse_or_discarded(request.body);
}

}  // namespace kelvane::bot::testing
