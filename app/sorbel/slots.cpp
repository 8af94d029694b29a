#include "app/sorbel/slots.h"

#include <algorithm>
#include <cstdio>

#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::sorbel {
namespace {

// "%Y-%m-%d %H:%M:%S" exactly: two-digit fields, a four-digit year, nothing after.
std::optional<std::chrono::local_seconds> parse_local(std::string_view text) {
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t length) {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  using namespace std::chrono;
  const year_month_day date{year(number(0, 4)), month(static_cast<unsigned>(number(5, 2))),
                            day(static_cast<unsigned>(number(8, 2)))};
  const int hour = number(11, 2);
  const int minute = number(14, 2);
  const int second = number(17, 2);
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  return local_days(date) + hours(hour) + minutes(minute) + seconds(second);
}

}  // namespace

SentinelSlot slot_from_sentinel(std::string_view provider_id) {
  if (!provider_id.starts_with(kSentinelPrefix)) return {};
  const std::string_view rest = provider_id.substr(kSentinelPrefix.size());
  if (rest == "free" || rest == "team" || rest == "pro" ||
      (rest.starts_with("pro/") && rest.size() > 4)) {
    return {SentinelSlot::Kind::Slot, std::string(rest)};
  }
  return {SentinelSlot::Kind::Unknown, std::string(provider_id)};
}

std::uint8_t tier_of_slot(std::string_view slot) {
  if (slot == "free") return kTierFree;
  if (slot == "team") return kTierTeam;
  if (slot == "pro" || slot.starts_with("pro/")) return kTierPro;
  return kNoTier;
}

VisionSupport modalities_supports_vision(const std::vector<std::string>& modalities) {
  if (modalities.empty()) return VisionSupport::Unknown;
  for (const std::string& modality : modalities) {
    if (modality == "image" || modality == "image_url") return VisionSupport::Yes;
  }
  return VisionSupport::No;
}

bool is_vision_helper(std::string_view model_id, const std::optional<std::string>& model_type) {
  if (model_type) {
    const std::string type = vintrel::text::ascii_lower(vintrel::utf8::trim(*model_type));
    if (type == "vl" || type == "vision" || type == "visual") return true;
  }
  const std::string_view id = vintrel::utf8::trim(model_id);
  if (vintrel::text::ascii_iequals(id, kPreferredVisionHelper)) return true;
  return vintrel::text::ascii_lower(id).find("qwen3-vl") != std::string::npos;
}

std::optional<std::string> find_vision_helper_id(const std::vector<ModelIdAndType>& models) {
  std::optional<std::string> first;
  for (const auto& [id, type] : models) {
    if (!is_vision_helper(id, type)) continue;
    if (vintrel::text::ascii_iequals(id, kPreferredVisionHelper)) return id;
    if (!first) first = id;
  }
  return first;
}

std::optional<std::string> resolve_free_vision_helper(const std::optional<std::string>& current,
                                                      const std::vector<std::string>& plan_models) {
  if (plan_models.empty()) return current;
  std::vector<ModelIdAndType> bare;
  bare.reserve(plan_models.size());
  for (const std::string& id : plan_models) bare.emplace_back(id, std::nullopt);
  return find_vision_helper_id(bare);
}

bool needs_refresh(const SorbelSignKey& key, std::chrono::local_seconds now) {
  const std::string_view expire_at = vintrel::utf8::trim(key.expire_at);
  if (expire_at.empty()) return false;
  const auto expiry = parse_local(expire_at);
  if (!expiry) return false;
  return now >= *expiry - kSignKeyRenewalMargin;
}

}  // namespace kelvane::sorbel
