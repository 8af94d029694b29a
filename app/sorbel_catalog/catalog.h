// The hosted service's public model catalogue: every model it offers, with what the front end
// shows while browsing (name, description, publication time, tags, context length, largest
// output, vendor, icon). It needs no key and no login.
//
// `Catalogue` fetches it from the active environment and keeps the last good list in memory:
// within ten minutes of a successful fetch it answers from memory without a request, and when a
// fetch fails it answers the last good list, however old (printing the fallback line). Only when
// nothing was ever fetched does a failure reach the caller.
//
//   auto models = sorbel_catalog::Catalogue::process().list(/*force=*/false, cancel);
//   if (!models) return Err(models.error());
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::sorbel_catalog {

// How long a fetched list is answered without asking the service again.
inline constexpr std::chrono::seconds kFreshFor{600};

// Texts are absent or non-empty and trimmed.
struct CatalogEntry {
  std::string id;
  std::optional<std::string> name{};
  std::optional<std::string> desc{};
  std::optional<std::string> publish_time{};
  std::vector<std::string> tags{};
  std::optional<std::uint64_t> context_len{};
  std::optional<std::uint64_t> max_tokens{};
  std::optional<std::string> vendor{};
  std::optional<std::string> icon{};

  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

using Entries = std::vector<CatalogEntry>;

// The nine keys in order; absent values as null.
[[nodiscard]] vintrel::json::Json to_json(const CatalogEntry& entry);
[[nodiscard]] vintrel::json::Json to_json(const Entries& entries);

// The models of a catalogue reply, in its order; the error text for a reply that is not JSON, a
// service code other than 200, or no "data" array.
[[nodiscard]] vintrel::Result<Entries, std::string> parse_catalog_body(std::string_view body);

class Catalogue {
 public:
  // `clock` bounds the request and ages the kept list.
  explicit Catalogue(const vintrel::Clock& clock) : clock_(clock) {}

  // The process's catalogue, on the real clock.
  [[nodiscard]] static Catalogue& process();

  // The kept list while it is fresh (unless `force`), else a fetch; a failed fetch falls back to
  // the kept list of any age.
  [[nodiscard]] vintrel::Result<Entries, std::string>
  list(bool force, const vintrel::CancellationToken& cancel);

 private:
  [[nodiscard]] vintrel::Result<Entries, std::string>
  fetch(const vintrel::CancellationToken& cancel);

  const vintrel::Clock& clock_;
  std::mutex mutex_;  // held only to copy the kept list in or out
  std::optional<std::pair<vintrel::TimePoint, Entries>> kept_;
};

}  // namespace kelvane::sorbel_catalog
