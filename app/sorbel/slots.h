// The small rules of the hosted Sorbel service's key slots: the provider-id sentinel a hosted
// session stores ("sorbel/free", "sorbel/pro/<id>", ...), slot tiers, image support from a model's
// modalities, the choice of a vision helper model, and when the free slot's request-signing key
// must be renewed.
//
//   switch (auto slot = sorbel::slot_from_sentinel(provider); slot.kind) { ... }
//   if (sorbel::needs_refresh(key, local_now)) renew();
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::sorbel {

inline constexpr std::string_view kSentinelPrefix = "sorbel/";
inline constexpr std::string_view kPreferredVisionHelper = "Qwen/Qwen3-VL-8B-Instruct";
// A signing key is renewed this long before it expires.
inline constexpr std::chrono::seconds kSignKeyRenewalMargin{1800};

inline constexpr std::uint8_t kTierFree = 0;
inline constexpr std::uint8_t kTierPro = 1;
inline constexpr std::uint8_t kTierTeam = 2;
inline constexpr std::uint8_t kNoTier = 255;

// The request-signing key the account service issues for the free slot.
struct SorbelSignKey {
  std::string sign_key;  // base64
  std::string key_id;
  std::string expire_at;  // local "%Y-%m-%d %H:%M:%S", no zone

  friend bool operator==(const SorbelSignKey&, const SorbelSignKey&) = default;
};

struct SentinelSlot {
  enum class Kind { NotSorbel, Slot, Unknown };
  Kind kind = Kind::NotSorbel;
  // The slot name for `Slot`; the whole provider id for `Unknown`.
  std::string text{};
};

// "sorbel/" then "free", "team", "pro" or "pro/" and at least one character: that slot; any
// other "sorbel/" id: unknown; anything else is not a hosted id.
[[nodiscard]] SentinelSlot slot_from_sentinel(std::string_view provider_id);

// "free" 0, "pro" and "pro/..." 1, "team" 2, anything else 255.
[[nodiscard]] std::uint8_t tier_of_slot(std::string_view slot);

// Whether a model reads images: the byte the run request carries.
enum class VisionSupport : std::uint8_t { No = 0, Yes = 1, Unknown = 2 };

// Empty: unknown; "image" or "image_url" listed: yes; else no.
[[nodiscard]] VisionSupport modalities_supports_vision(const std::vector<std::string>& modalities);

[[nodiscard]] bool is_vision_helper(std::string_view model_id,
                                    const std::optional<std::string>& model_type);

using ModelIdAndType = std::pair<std::string, std::optional<std::string>>;

// The preferred helper (as spelled in the list) when listed, else the first helper, else none.
[[nodiscard]] std::optional<std::string>
find_vision_helper_id(const std::vector<ModelIdAndType>& models);

// With plan models listed, the helper among them (possibly none); else `current`.
[[nodiscard]] std::optional<std::string>
resolve_free_vision_helper(const std::optional<std::string>& current,
                           const std::vector<std::string>& plan_models);

// True when `now` (local wall time) is at or past the key's expiry minus 30 minutes; false for a
// blank or unreadable expiry.
[[nodiscard]] bool needs_refresh(const SorbelSignKey& key, std::chrono::local_seconds now);

}  // namespace kelvane::sorbel
