// What every provider test starts from beyond the network environment that
// tests/support/network_environment.cpp clears: no wire dump, and "localhost" as the only trusted
// host (read once per process, so it is set before any test runs).
#include <cstdlib>

namespace {

const bool environment_ready = [] {
  ::unsetenv("VINTREL_WIRE_DUMP");
  ::setenv("VINTREL_TRUSTED_HOSTS", "localhost", 1);
  return true;
}();

}  // namespace
