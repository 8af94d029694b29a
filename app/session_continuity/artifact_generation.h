// Making the continuity artifact of a source session: reuse the stored one while it is fresh and
// was made by the requested model, otherwise collect the session's deterministic inputs, let the
// model judge them (the handoff semantic layer), build the structured view and the receiver
// brief, and store the result.
//
// One process-wide lock (`generate_mutex`) is held across every lookup and generation, so at most
// one artifact is made at a time and a second request for the same source finds the first one's
// artifact instead of calling the model again. The call blocks its thread for the whole time;
// progress arrives on the same thread through the callback, one call per streamed text piece and
// one without text when the second attempt starts.
//
// clang-format off
//   const ContinuityProgress progress = [&](std::optional<std::string_view> text) {
//     emit(text ? "generating" : "retrying", text.value_or(""));
//   };
//   VINTREL_TRY(ContinuityArtifact artifact,
//               get_or_generate_artifact_in(provider, ref, &progress, model_hint));
// clang-format on
#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/session_continuity/artifact_store.h"
#include "app/session_handoff/handoff_draft.h"
#include "app/session_handoff/handoff_inputs.h"
#include "engine/toolkit/result.h"

namespace vintrel {
class Clock;
namespace kernel {
class LlmProvider;
}
}  // namespace vintrel

namespace kelvane::session_continuity {

inline constexpr std::string_view kUnknownWorkDir = "（未知）";

// A streamed text piece ("generating"), or none when the second attempt starts ("retrying").
using ContinuityProgress = std::function<void(std::optional<std::string_view> text)>;

// The process-wide lock of artifact lookups and generations. Besides locking, it counts the
// threads waiting for it, so that a test can tell that a second request is queued behind a first.
class GenerationLock {
 public:
  void lock();
  void unlock();
  [[nodiscard]] std::size_t waiting() const;
  // Blocks until at least `count` threads wait for the lock; false after ten seconds of real
  // time, so that a test of a broken lock fails instead of hanging.
  [[nodiscard]] bool wait_for_waiters(std::size_t count) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool held_ = false;
  std::size_t waiting_ = 0;
};

[[nodiscard]] GenerationLock& generate_mutex();

// Where a generation reads and writes: the home folder its sources lie under and the folder the
// artifacts are stored in (the application data directory).
struct ContinuityPlaces {
  std::filesystem::path home;
  std::filesystem::path base;
};

struct GenerationInputs {
  SourceHash source_hash;
  std::optional<SourceFingerprint> source_fingerprint;
  session_handoff::SourceInventory inventory;
  session_handoff::HandoffInputs inputs;
};

// After checking that the reference lies in its source's data folder: the source's hash, its
// fingerprint, and its inventory and inputs with the subagent digests; the first error otherwise.
[[nodiscard]] Result<GenerationInputs, std::string>
collect_generation_inputs(const std::filesystem::path& home, const SessionSourceRef& ref);

[[nodiscard]] ContinuityView view_from_draft(const session_handoff::SourceInventory& inventory,
                                             const session_handoff::HandoffDraft& draft);

// The Markdown brief a continued session starts from.
[[nodiscard]] std::string render_receiver_brief(const session_handoff::SourceInventory& inventory,
                                                const session_handoff::HandoffDraft& draft);

// A fresh stored artifact that matches the model hint, else a new one made with `provider` and
// stored. Under the user's home folder and the application data directory.
[[nodiscard]] Result<ContinuityArtifact, std::string>
get_or_generate_artifact_in(const std::shared_ptr<vintrel::kernel::LlmProvider>& provider,
                            const SessionSourceRef& ref, const ContinuityProgress* progress,
                            std::optional<std::string_view> model_hint);
// The same in `places`, the generation's duration read from `clock`.
[[nodiscard]] Result<ContinuityArtifact, std::string> get_or_generate_artifact_at(
    const ContinuityPlaces& places, const std::shared_ptr<vintrel::kernel::LlmProvider>& provider,
    const SessionSourceRef& ref, const ContinuityProgress* progress,
    std::optional<std::string_view> model_hint, const vintrel::Clock& clock);

// The generation step alone (the caller holds the lock).
[[nodiscard]] Result<ContinuityArtifact, std::string> generate_artifact_in_with(
    const ContinuityPlaces& places, const std::shared_ptr<vintrel::kernel::LlmProvider>& provider,
    const SessionSourceRef& ref, const ContinuityProgress* progress, const vintrel::Clock& clock);

}  // namespace kelvane::session_continuity
