// The environment every test program of the HTTP client and of its users starts from, whatever
// the machine running them has set: no proxies, no proxy mode, no TLS cap and no extra roots from
// `SSL_CERT_FILE`. It runs before main, so before any test or thread, and is linked as an object of
// its own (kelvane_test_network_environment): as a member of the support library nothing would
// refer to it, and the linker would leave it out.
#include <cstdlib>
#include <initializer_list>

namespace {

const bool network_environment_ready = [] {
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
        "NO_PROXY", "VINTREL_PROXY_MODE", "VINTREL_TLS_MAX", "SSL_CERT_FILE"}) {
    ::unsetenv(name);
  }
  return true;
}();

}  // namespace
