/*
 * Turns the loosely typed JSON of a publishDiagnostics message into `Diagnostic` values and keeps
 * them per file for readers on other threads. `handle_publish` is the way in: it resolves the
 * file, converts the items, drops those without a usable start and passes the rest to the store.
 * One mutex guards the lists and the reported flag, and each change wakes the waiters, which then
 * test their own condition again.
 */
#include "engine/capabilities/codeintel/lsp/diagnostic.h"

#include <utility>

#include "engine/capabilities/codeintel/lsp/uri.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::codeintel {
namespace {

// Positions are kept 1-based in 32 bits, so the largest 0-based value a server may send is one
// below the 32-bit maximum.
constexpr std::uint64_t kPositionLimit = 4294967295;

// The unsigned test comes first, because a value above the signed 64-bit maximum would turn
// negative in the second branch. -1, 3.0 and "3" all give none.
std::optional<std::uint64_t> non_negative(const json::Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// `object[key]` + 1 when it is a non-negative integer below the limit.
std::optional<std::uint32_t> position_member(const json::Json& object, std::string_view key) {
  const auto member = object.find(key);
  if (member == object.end()) return std::nullopt;
  const auto value = non_negative(*member);
  // Tested before the narrowing: 4294967294 becomes 4294967295 and still fits, while 4294967295
  // would wrap to 0 and is refused.
  if (!value || *value >= kPositionLimit) return std::nullopt;
  return static_cast<std::uint32_t>(*value + 1);
}

// A missing or unusable severity counts as Error, so such a problem is not played down. Numbers
// outside 1 to 3 give Hint, 0 and 7 included.
DiagnosticSeverity severity_of(const json::Json& item) {
  const auto member = item.find("severity");
  if (member == item.end()) return DiagnosticSeverity::Error;
  const auto value = non_negative(*member);
  if (!value) return DiagnosticSeverity::Error;
  switch (*value) {
  case 1: return DiagnosticSeverity::Error;
  case 2: return DiagnosticSeverity::Warning;
  case 3: return DiagnosticSeverity::Information;
  default: return DiagnosticSeverity::Hint;
  }
}

// An absent member and one of another type look the same to the caller; numbers are not turned
// into text.
std::optional<std::string> text_member(const json::Json& object, std::string_view key) {
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace

std::string_view severity_label(DiagnosticSeverity severity) {
  switch (severity) {
  case DiagnosticSeverity::Error: return "ERROR";
  case DiagnosticSeverity::Warning: return "WARN";
  case DiagnosticSeverity::Information: return "INFO";
  case DiagnosticSeverity::Hint: return "HINT";
  }
  // Reached only by a value outside the four enumerators, which a cast can produce.
  return "ERROR";
}

// Each optional part brings its own leading space, so a missing one leaves no gap: without code
// and source the line reads "a.cpp:3:7 [ERROR] bad name".
std::string Diagnostic::display_line() const {
  std::string out = file + ":" + std::to_string(line) + ":" + std::to_string(column) + " [";
  out += severity_label(severity);
  out += ']';
  if (code) out += " " + *code;
  out += " " + message;
  if (source) out += " (" + *source + ")";
  return out;
}

std::optional<Diagnostic> convert_diagnostic(const json::Json& item, std::string_view file) {
  if (!item.is_object()) return std::nullopt;
  const auto range = item.find("range");
  if (range == item.end() || !range->is_object()) return std::nullopt;
  const auto start = range->find("start");
  if (start == range->end() || !start->is_object()) return std::nullopt;
  const auto line = position_member(*start, "line");
  const auto column = position_member(*start, "character");
  if (!line || !column) return std::nullopt;

  Diagnostic diagnostic;
  diagnostic.file = std::string(file);
  diagnostic.line = *line;
  diagnostic.column = *column;
  // The end's two numbers are checked separately, so one can be present without the other.
  if (const auto end = range->find("end"); end != range->end() && end->is_object()) {
    diagnostic.end_line = position_member(*end, "line");
    diagnostic.end_column = position_member(*end, "character");
  }
  diagnostic.severity = severity_of(item);
  diagnostic.message = text_member(item, "message").value_or("");
  diagnostic.source = text_member(item, "source");
  if (const auto code = item.find("code"); code != item.end()) {
    // Number 2304 and string "2304" both end up as the text 2304; a code of another type stays
    // unset.
    if (code->is_number()) {
      diagnostic.code = json::dump(*code);
    } else if (code->is_string()) {
      diagnostic.code = code->get<std::string>();
    }
  }
  return diagnostic;
}

// Leaves `reported_` as it is: clearing a file's list does not undo the server's first report.
void DiagnosticsStore::remove(const std::filesystem::path& path) {
  {
    std::lock_guard guard(mutex_);
    by_path_.erase(path);
  }
  changed_.notify_all();
}

void DiagnosticsStore::replace(const std::filesystem::path& path,
                               std::vector<Diagnostic> diagnostics) {
  {
    std::lock_guard guard(mutex_);
    keep(path, std::move(diagnostics));
  }
  changed_.notify_all();
}

void DiagnosticsStore::publish(const std::filesystem::path& path,
                               std::vector<Diagnostic> diagnostics) {
  {
    std::lock_guard guard(mutex_);
    // Set under the same lock as the list, so a waiter that sees the report also sees its
    // diagnostics. Nothing sets it back.
    reported_ = true;
    keep(path, std::move(diagnostics));
  }
  changed_.notify_all();
}

void DiagnosticsStore::keep(const std::filesystem::path& path,
                            std::vector<Diagnostic> diagnostics) {
  // Erasing instead of storing an empty list is what lets `wait_for` use `contains` as its test
  // for having diagnostics.
  if (diagnostics.empty()) {
    by_path_.erase(path);
  } else {
    by_path_.insert_or_assign(path, std::move(diagnostics));
  }
}

// Returns a copy made under the lock, so later publishes do not touch what the caller holds.
std::vector<Diagnostic> DiagnosticsStore::get(const std::filesystem::path& path) const {
  std::lock_guard guard(mutex_);
  const auto found = by_path_.find(path);
  return found == by_path_.end() ? std::vector<Diagnostic>() : found->second;
}

std::vector<Diagnostic> DiagnosticsStore::all() const {
  std::lock_guard guard(mutex_);
  std::vector<Diagnostic> out;
  for (const auto& [path, diagnostics] : by_path_) {
    out.insert(out.end(), diagnostics.begin(), diagnostics.end());
  }
  return out;
}

// Shared body of both public waits. `ready` and `read` run with the mutex held, so they may use
// the members directly but must not call methods that lock.
template <typename Ready, typename Read>
auto DiagnosticsStore::wait(const Clock& clock, TimePoint deadline, const CancellationToken& cancel,
                            Ready ready, Read read) const {
  // Registered before the lock is taken: a token already cancelled runs the callback at once.
  const CancelRegistration wake = cancel.on_cancel([this] {
    // Notifying under the lock keeps a cancellation from falling between a waiter's test and its
    // sleep, where the wake-up would be lost.
    const std::lock_guard guard(mutex_);
    changed_.notify_all();
  });
  // Declared after the registration and so released before it goes; a callback still waiting for
  // the mutex can then finish.
  std::unique_lock lock(mutex_);
  // The token is part of the condition; otherwise a cancelled waiter would wake, find `ready`
  // false and sleep on.
  clock.wait_until(lock, changed_, deadline, [&] { return ready() || cancel.is_cancelled(); });
  return read();
}

// A publish with an empty list stores no entry, so it does not end this wait.
std::vector<Diagnostic> DiagnosticsStore::wait_for(const std::filesystem::path& path,
                                                   const Clock& clock, TimePoint deadline,
                                                   const CancellationToken& cancel) const {
  return wait(
      clock, deadline, cancel, [&] { return by_path_.contains(path); },
      [&] {
        const auto found = by_path_.find(path);
        return found == by_path_.end() ? std::vector<Diagnostic>() : found->second;
      });
}

// Unlike `wait_for`, an empty publish for any file is enough here.
bool DiagnosticsStore::wait_for_report(const Clock& clock, TimePoint deadline,
                                       const CancellationToken& cancel) const {
  return wait(
      clock, deadline, cancel, [this] { return reported_; }, [this] { return reported_; });
}

void handle_publish(const json::Json& params, DiagnosticsStore& store) {
  if (!params.is_object()) return;
  const auto uri = params.find("uri");
  if (uri == params.end() || !uri->is_string()) return;
  const auto path = uri_to_path(uri->get_ref<const std::string&>());
  if (!path) return;
  const auto items = params.find("diagnostics");
  // A missing list or one of the wrong type is treated like an empty one: the file's entry goes
  // and the report still counts.
  if (items == params.end() || !items->is_array() || items->empty()) {
    store.publish(*path, {});
    return;
  }
  // Only the displayed name is decoded, as a path's bytes need not be valid UTF-8; the store's key
  // stays the exact path.
  const std::string file = utf8::decode_lossy(path->native());
  std::vector<Diagnostic> kept;
  for (const json::Json& item : *items) {
    // An unusable item is skipped without losing the others. If none is left, the publish below
    // removes the file's entry.
    if (auto diagnostic = convert_diagnostic(item, file)) kept.push_back(std::move(*diagnostic));
  }
  store.publish(*path, std::move(kept));
}

}  // namespace vintrel::codeintel
