#include "engine/config/tls.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "engine/config/endpoints.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::config {
namespace {

using text::ascii_iequals;

constexpr const char* kTlsMaxVariable = "VINTREL_TLS_MAX";

// One writer sets it, many readers test it; readers only need to see the change eventually.
std::atomic<bool> tls12_fallback{false};

}  // namespace

bool env_forces_tls12() {
  const char* raw = std::getenv(kTlsMaxVariable);
  if (raw == nullptr || !utf8::is_valid(raw)) return false;
  const std::string_view value = utf8::trim(raw);
  return value == "1.2" || ascii_iequals(value, "tlsv1.2") || ascii_iequals(value, "tls1.2");
}

void set_tls12_fallback() {
  tls12_fallback.store(true, std::memory_order_relaxed);
}

bool tls12_fallback_active() {
  return tls12_fallback.load(std::memory_order_relaxed);
}

bool should_cap_url(std::string_view url) {
  // The environment comes first: it caps every address, managed or not.
  if (env_forces_tls12()) return true;
  return tls12_fallback_active() && is_managed_https_url(url);
}

}  // namespace vintrel::config
