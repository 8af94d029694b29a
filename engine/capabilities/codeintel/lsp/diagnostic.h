// What language servers report about files: `Diagnostic` (one problem, with its one-line
// rendering), and `DiagnosticsStore`, the lists a client keeps per file from the servers'
// publishDiagnostics notifications.
//
// clang-format off
//   DiagnosticsStore store;
//   handle_publish(params, store);  // {"uri": "file:///src/a.rs", "diagnostics": [...]}
//   for (const Diagnostic& d : store.get("/src/a.rs")) out += d.display_line() + "\n";
//   // "src/a.rs:12:5 [WARN] X1 bad name (lint)"
// clang-format on
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"

namespace vintrel::codeintel {

// Ordered from most to least severe.
enum class DiagnosticSeverity : std::uint8_t { Error = 1, Warning = 2, Information = 3, Hint = 4 };

// "ERROR", "WARN", "INFO" or "HINT".
[[nodiscard]] std::string_view severity_label(DiagnosticSeverity severity);

struct Diagnostic {
  std::string file;  // the file's path as text
  std::string message;
  std::optional<std::string> source;
  std::optional<std::string> code;  // a numeric code as its decimal text
  std::uint32_t line = 0;           // 1-based
  std::uint32_t column = 0;         // 1-based, in the server's negotiated position encoding
  std::optional<std::uint32_t> end_line;
  std::optional<std::uint32_t> end_column;
  DiagnosticSeverity severity = DiagnosticSeverity::Error;

  // "{file}:{line}:{column} [{label}]{ code} {message}{ (source)}".
  [[nodiscard]] std::string display_line() const;

  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// One element of a publishDiagnostics "diagnostics" array as a `Diagnostic` of `file`; none when
// it has no usable start position.
[[nodiscard]] std::optional<Diagnostic> convert_diagnostic(const json::Json& item,
                                                           std::string_view file);

// File path -> the diagnostics last published for it; a path is present only with a non-empty
// list. Paths compare component by component. The store also knows whether the server has
// reported at all yet: a publish of any file, an empty list included. Safe to use from several
// threads.
class DiagnosticsStore {
 public:
  void remove(const std::filesystem::path& path);
  void replace(const std::filesystem::path& path, std::vector<Diagnostic> diagnostics);
  // `replace` as the server's report: the store has been reported to from then on.
  void publish(const std::filesystem::path& path, std::vector<Diagnostic> diagnostics);
  [[nodiscard]] std::vector<Diagnostic> get(const std::filesystem::path& path) const;
  // Every stored list, concatenated in path order.
  [[nodiscard]] std::vector<Diagnostic> all() const;

  // Waits until `path` has diagnostics, `clock` reaches `deadline` or `cancel` fires; returns
  // them (empty when none came in time).
  [[nodiscard]] std::vector<Diagnostic>
  wait_for(const std::filesystem::path& path, const Clock& clock, TimePoint deadline,
           const CancellationToken& cancel = CancellationToken::never()) const;
  // Waits until the server has reported once, `clock` reaches `deadline` or `cancel` fires; true
  // when it has reported (at once when it already had).
  [[nodiscard]] bool
  wait_for_report(const Clock& clock, TimePoint deadline,
                  const CancellationToken& cancel = CancellationToken::never()) const;

 private:
  // Stores `diagnostics` as `path`'s list, or drops the entry for none; the lock is held.
  void keep(const std::filesystem::path& path, std::vector<Diagnostic> diagnostics);
  // Waits until `ready` holds, the deadline or the cancellation, then gives what `read` reads
  // under the same lock.
  template <typename Ready, typename Read>
  auto wait(const Clock& clock, TimePoint deadline, const CancellationToken& cancel, Ready ready,
            Read read) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::filesystem::path, std::vector<Diagnostic>> by_path_;
  bool reported_ = false;
};

// Stores the diagnostics of one publishDiagnostics `params` ({"uri", "diagnostics"}) as the
// server's report: an empty or unusable list removes the file's entry; params without a text
// "uri" naming a local file change nothing and are no report.
void handle_publish(const json::Json& params, DiagnosticsStore& store);

}  // namespace vintrel::codeintel
