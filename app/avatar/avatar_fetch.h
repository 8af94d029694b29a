// The avatar fetch: the image at an address the page names (the signed-in user's profile picture),
// answered as a `data:` URL the page shows as it is.
//
// The address passes the engine's address guard before anything is sent: https only, and every
// address its host resolves to must be a public unicast one (loopback, private networks,
// link-local, carrier-grade NAT, multicast and the other special ranges are refused), so that the
// command cannot be turned against the user's own machine or network. The request then connects
// only to the addresses the guard checked (the name is never looked up a second time), without a
// proxy (which would look it up by itself), follows no redirect, and reads at most 8 MiB of body:
// an announced longer body is refused before it is read, and a body without a length is refused as
// soon as it grows past the limit.
//
// clang-format off
//   auto image = avatar::fetch_avatar(" https://cdn.example.com/u/1.png ", {}, cancel);
//   if (!image) return Err(image.error());   // "头像服务返回 404", "头像响应过大，已拒绝", ...
//   img.src = *image;                        // "data:image/png;base64,iVBORw0..."
// clang-format on
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/errors/app_error.h"
#include "engine/capabilities/http/http_client.h"
#include "engine/capabilities/tools/web/url.h"
#include "engine/capabilities/tools/web/url_guard.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace kelvane::avatar {

// From the start of the request until the body has been read.
inline constexpr std::chrono::seconds kAvatarRequestTimeout{15};
inline constexpr std::uint64_t kMaxAvatarBytes = 8'388'608;
inline constexpr std::uint16_t kDefaultHttpsPort = 443;

struct AvatarFetchOptions {
  vintrel::tools::GuardOptions guard{};
  // Trusted beside the TLS layer's own roots (a test's own certificate authority).
  std::vector<vintrel::http::RootCertificate> extra_roots{};
  // The request's time limit runs on this clock.
  const vintrel::Clock* clock = &vintrel::Clock::real();
};

// An address that passed the checks, and the addresses its host was found at.
struct ValidatedAvatarUrl {
  vintrel::tools::Url url;
  vintrel::tools::GuardedTarget target;
};

// Checks a trimmed address: it parses, is https, has a host, and every address of the host passes
// the guard. Resolves the host (blocking). The error is the product's refusal text.
[[nodiscard]] vintrel::Result<ValidatedAvatarUrl, errors::AppError>
validate_avatar_url(std::string_view trimmed, const vintrel::tools::GuardOptions& guard,
                    const vintrel::CancellationToken& cancel);

// The image type of a response: the `Content-Type` up to its first ";", trimmed, when that is
// longer than five characters and begins with "image/" (case-sensitively); else "image/jpeg".
// None, or a value with bytes other than visible ASCII and tab, counts as absent.
[[nodiscard]] std::string avatar_image_type(std::optional<std::string_view> content_type);

// The image at `url` (trimmed first) as "data:{type};base64,{body}", or the failure text.
[[nodiscard]] vintrel::Result<std::string, errors::AppError>
fetch_avatar(std::string_view url, const AvatarFetchOptions& options,
             const vintrel::CancellationToken& cancel);

}  // namespace kelvane::avatar
