// The environment every provider test starts from, whatever the machine running them has set:
// no proxies, no TLS cap, no wire dump, no extra roots, and "localhost" as the only trusted host
// (read once per process, so it is set before any test runs).
#include <cstdlib>
#include <initializer_list>

namespace {

const bool environment_ready = [] {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY", "VINTREL_PROXY_MODE", "VINTREL_TLS_MAX",
                           "VINTREL_WIRE_DUMP", "SSL_CERT_FILE"}) {
    ::unsetenv(name);
  }
  ::setenv("VINTREL_TRUSTED_HOSTS", "localhost", 1);
  return true;
}();

}  // namespace
