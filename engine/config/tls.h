// When the engine's HTTP clients must be capped at TLS 1.2.
//
// Some networks in front of the managed service break TLS 1.3 handshakes. Two things cap a client:
// the environment (`VINTREL_TLS_MAX`, read anew on every call, so it applies to any client built
// after it is set) and the process-wide fallback flag, which the OpenAI-compatible provider raises
// once a request resent with the cap got through. The flag only caps managed endpoints; the
// environment caps every address.
//
//   if (config::should_cap_url(base_url)) curl_easy_setopt(h, CURLOPT_SSLVERSION,
//                                                         CURL_SSLVERSION_MAX_TLSv1_2);
#pragma once

#include <string_view>

namespace vintrel::config {

// True when `VINTREL_TLS_MAX` (trimmed) is "1.2", or "tlsv1.2" or "tls1.2" in any ASCII case.
[[nodiscard]] bool env_forces_tls12();

// Raises the process-wide TLS 1.2 fallback flag. It is never lowered again.
void set_tls12_fallback();

// Whether the fallback flag has been raised in this process.
[[nodiscard]] bool tls12_fallback_active();

// Whether a client talking to `url` must use TLS 1.2 as its highest version.
[[nodiscard]] bool should_cap_url(std::string_view url);

}  // namespace vintrel::config
