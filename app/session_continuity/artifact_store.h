// The stored continuity artifact of one source session: the judged state a continued session
// starts from, one folder per source under "session-continuity/artifacts" in the application data
// directory, and the two change markers that tell whether it still describes its source.
//
// A cheap fingerprint (modification time and size, or the product database's update time and
// body length) is checked first; only when it is missing or differs is the source's content
// hashed. A folder is replaced as a whole: its three files are written into a fresh temporary
// folder, flushed, and the folder renamed into place. Writers are serialised by the generation
// lock (artifact_generation.h); readers take no lock. Everything here blocks.
//
// clang-format off
//   VINTREL_TRY(std::optional<ContinuityArtifact> fresh, load_fresh_artifact_in(ref, base));
//   if (fresh && artifact_matches_model_hint(*fresh, hint)) return *fresh;
//   VINTREL_TRY_VOID(write_artifact_atomic(base, artifact, inventory, elapsed_ms));
// clang-format on
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/session_handoff/sources.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::session_handoff {
struct SourceInventory;
}

namespace kelvane::session_continuity {

namespace json = vintrel::json;
using session_handoff::SessionSourceRef;
using vintrel::Result;

inline constexpr std::uint32_t kArtifactSchemaVersion = 2;
inline constexpr std::string_view kArtifactFile = "artifact.json";
inline constexpr std::string_view kSourceMapFile = "source-map.json";
inline constexpr std::string_view kAuditFile = "audit.json";

struct SourceFingerprint {
  std::int64_t mtime_ms = 0;
  std::uint64_t len = 0;

  friend bool operator==(const SourceFingerprint&, const SourceFingerprint&) = default;
};

struct EvidenceSummary {
  std::uint64_t deterministic_facts = 0;
  std::uint64_t carry_forward_items = 0;
  std::uint64_t unknowns = 0;

  friend bool operator==(const EvidenceSummary&, const EvidenceSummary&) = default;
};

struct ContinuityView {
  std::string summary;
  std::vector<std::string> next_steps;
  std::vector<std::string> unresolved_items;
  std::vector<std::string> risk_notes;
  EvidenceSummary evidence_summary;

  friend bool operator==(const ContinuityView&, const ContinuityView&) = default;
};

struct ContinuityArtifact {
  std::uint32_t schema_version = kArtifactSchemaVersion;
  std::string artifact_id;
  std::string source_hash;
  std::optional<SourceFingerprint> source_fingerprint;
  SessionSourceRef source_ref;
  std::string model;
  std::string generated_at;
  std::optional<std::string> work_dir;
  std::string receiver_brief;
  ContinuityView view;

  friend bool operator==(const ContinuityArtifact&, const ContinuityArtifact&) = default;
};

// The artifact's JSON members in declaration order, null for an absent optional value. The
// evidence counts' keys are camelCase ("deterministicFacts", "carryForwardItems", "unknowns").
[[nodiscard]] json::Json to_json(const EvidenceSummary& evidence);
[[nodiscard]] json::Json to_json(const ContinuityView& view);
[[nodiscard]] json::Json to_json(const ContinuityArtifact& artifact);
// Every member required except `source_fingerprint` and `work_dir`; other members ignored.
[[nodiscard]] Result<ContinuityArtifact, std::string> artifact_from_json(const json::Json& value);

// "session-continuity/artifacts" under `base`.
[[nodiscard]] std::filesystem::path artifacts_root(const std::filesystem::path& base);

// The stored artifact of the source when it is still fresh; none when there is none, it has
// another schema version, or the source has changed. Fails when the stored file cannot be read or
// parsed, or the source cannot be hashed.
[[nodiscard]] Result<std::optional<ContinuityArtifact>, std::string>
load_fresh_artifact(const SessionSourceRef& ref);
[[nodiscard]] Result<std::optional<ContinuityArtifact>, std::string>
load_fresh_artifact_in(const SessionSourceRef& ref, const std::filesystem::path& base);

// The source's fingerprint; none whenever one cannot be taken (and always for ZCode).
[[nodiscard]] std::optional<SourceFingerprint> wire_fingerprint(const SessionSourceRef& ref);

// SHA-256 of the source's content, as 64 lowercase hexadecimal digits.
struct SourceHash {
  std::string hex;
};
[[nodiscard]] Result<SourceHash, std::string> compute_source_hash(const SessionSourceRef& ref);

// True without a hint or for a blank one; otherwise when the model equals the trimmed hint.
[[nodiscard]] bool artifact_matches_model_hint(const ContinuityArtifact& artifact,
                                               std::optional<std::string_view> model_hint);

// Writes one pretty-printed JSON document (keys sorted at every depth) as `name` in `folder`.
using ArtifactFileWriter = std::function<Result<void, std::string>(
    const std::filesystem::path& folder, std::string_view name, const json::Json& value)>;
[[nodiscard]] Result<void, std::string> write_artifact_file(const std::filesystem::path& folder,
                                                            std::string_view name,
                                                            const json::Json& value);

// Replaces the artifact's folder under the root of `base` with `artifact.json`,
// `source-map.json` and `audit.json`. On failure no temporary folder is left, and the previous
// folder stays as it was unless removing it was the step that failed.
[[nodiscard]] Result<void, std::string>
write_artifact_atomic(const std::filesystem::path& base, const ContinuityArtifact& artifact,
                      const session_handoff::SourceInventory& inventory, std::uint64_t duration_ms);
// The same with another writer of the files (tests make one of them fail).
[[nodiscard]] Result<void, std::string>
write_artifact_atomic_with(const std::filesystem::path& base, const ContinuityArtifact& artifact,
                           const session_handoff::SourceInventory& inventory,
                           std::uint64_t duration_ms, const ArtifactFileWriter& write_file);

}  // namespace kelvane::session_continuity
