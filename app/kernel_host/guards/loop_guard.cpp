/*
 * Counts the completed tool calls of a turn by a normalized key and refuses a repeat that has
 * stopped telling anything new. `before` asks the shared history for a refusal and otherwise parks
 * the call's name and arguments under its id. `after` takes them out again by that id and records
 * key, output hash and success. The turn-start hook empties both collections.
 */
#include "app/kernel_host/guards/loop_guard.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"

namespace kelvane::loop_guard {
namespace {

using vintrel::json::Json;
using vintrel::kernel::BeforeOutcome;

// Compact JSON with the keys of every object in sorted order. The value comes from
// `parse_or_discarded`, so its depth is bounded and the recursion is too.
void write_sorted(const Json& value, std::string& out) {
  if (value.is_object()) {
    std::vector<const std::string*> keys;
    keys.reserve(value.size());
    for (const auto& [key, member] : value.items()) keys.push_back(&key);
    std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return *a < *b; });
    out += '{';
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) out += ',';
      out += vintrel::json::dump(Json(*keys[i]));
      out += ':';
      write_sorted(value.at(*keys[i]), out);
    }
    out += '}';
    return;
  }
  // Array order is kept, as it carries meaning: [1,2] and [2,1] give different keys.
  if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      write_sorted(value[i], out);
    }
    out += ']';
    return;
  }
  out += vintrel::json::dump(value);
}

bool is_write_tool(std::string_view tool) {
  return std::find(std::begin(kLoopWriteTools), std::end(kLoopWriteTools), tool) !=
         std::end(kLoopWriteTools);
}

}  // namespace

std::string call_key(std::string_view tool, std::string_view arguments) {
  std::string key(tool);
  // The NUL keeps the two parts apart: without it, tool "ab" with text "c" and tool "a" with text
  // "bc" would share a key.
  key += '\0';
  const Json parsed = vintrel::json::parse_or_discarded(arguments);
  if (parsed.is_discarded()) {
    key += arguments;
  } else {
    write_sorted(parsed, key);
  }
  return key;
}

std::uint64_t output_hash(std::string_view output) {
  // FNV-1a over the text and one 0xFF byte, so "" and a text of its own never collide by length.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  const auto mix = [&hash](unsigned char byte) {
    hash ^= byte;
    // Unsigned multiplication wraps modulo 2^64, so overflow is well defined here.
    hash *= 0x100000001b3ULL;
  };
  for (const char c : output) mix(static_cast<unsigned char>(c));
  mix(0xFF);
  return hash;
}

std::optional<std::string> LoopGuardShared::refusal_for(std::string_view key,
                                                        std::string_view tool) const {
  // Matches are copied out so that the comparison and the building of the text run without the
  // lock.
  std::vector<Entry> matching;
  {
    const std::lock_guard lock(history_mutex_);
    for (const Entry& entry : history_) {
      if (entry.key == key) matching.push_back(entry);
    }
  }
  const std::size_t n = matching.size();
  const std::string count = std::to_string(n);
  // Tested before stability, so five matches refuse even when their outputs differ.
  if (n >= 5) return vintrel::text::fill_text(kLoopRepeatedRefusal, {tool, count});
  if (n < 2) return std::nullopt;
  const Entry& first = matching.front();
  // Every match is compared with the oldest one. Outputs A, A refuse the third call; A, B, B let
  // the fourth run, because one difference anywhere makes the set unstable. A change between
  // success and failure counts as a difference too.
  const bool stable = std::all_of(matching.begin(), matching.end(), [&first](const Entry& e) {
    return e.output_hash == first.output_hash && e.success == first.success;
  });
  if (!stable) return std::nullopt;
  return vintrel::text::fill_text(kLoopStableRefusal, {tool, count});
}

void LoopGuardShared::remember_pending(std::string call_id, std::string tool,
                                       std::string arguments) {
  const std::lock_guard lock(pending_mutex_);
  // A second call with the same id replaces the parked one instead of being ignored.
  pending_.insert_or_assign(std::move(call_id), std::pair{std::move(tool), std::move(arguments)});
}

std::optional<std::pair<std::string, std::string>>
LoopGuardShared::take_pending(std::string_view call_id) {
  const std::lock_guard lock(pending_mutex_);
  const auto found = pending_.find(call_id);
  if (found == pending_.end()) return std::nullopt;
  // The pair is moved out before `erase`, which destroys the map node it lives in.
  auto record = std::move(found->second);
  pending_.erase(found);
  return record;
}

void LoopGuardShared::record(Entry entry, bool is_write) {
  const std::lock_guard lock(history_mutex_);
  // This search must run before the push below, or the entry would find itself and no write would
  // ever clear the history. A failed write, or one whose key is already in the history, leaves the
  // counts standing.
  if (is_write && entry.success &&
      std::none_of(history_.begin(), history_.end(),
                   [&entry](const Entry& e) { return e.key == entry.key; })) {
    history_.clear();  // real progress starts a new count
  }
  history_.push_back(std::move(entry));
  // The 33rd entry pushes out the oldest, so a call repeated only at long intervals may lose
  // earlier matches from its count.
  if (history_.size() > kMaxHistory) history_.pop_front();
}

void LoopGuardShared::clear() {
  {
    const std::lock_guard lock(history_mutex_);
    history_.clear();
  }
  const std::lock_guard lock(pending_mutex_);
  pending_.clear();
}

std::size_t LoopGuardShared::history_size() const {
  const std::lock_guard lock(history_mutex_);
  return history_.size();
}

BeforeOutcome LoopGuardMiddleware::before(vintrel::kernel::ToolCall& call,
                                          const vintrel::kernel::Tool& /*tool*/,
                                          const vintrel::kernel::RequestCtx& /*requests*/) {
  auto refusal = shared_->refusal_for(call_key(call.name, call.arguments), call.name);
  if (refusal) {
    // The recorder may be empty, and calling an empty `std::function` throws.
    if (record_hit_) record_hit_(call.name);
    return BeforeOutcome::deny(std::move(*refusal));
  }
  // Reached only by calls that were not refused; `after` relies on this to tell them apart. The
  // name and arguments are kept because `after` rebuilds the key from them.
  shared_->remember_pending(call.id, call.name, call.arguments);
  return BeforeOutcome::Continue{};
}

std::optional<std::string> LoopGuardMiddleware::after(vintrel::kernel::ToolResult& result,
                                                      const vintrel::kernel::Tool* /*tool*/) {
  auto pending = shared_->take_pending(result.call_id);
  // A result with no parked call, such as one whose entry was cleared meanwhile, is left out of
  // the history.
  if (!pending) return std::nullopt;
  const auto& [tool, arguments] = *pending;
  shared_->record({.key = call_key(tool, arguments),
                   .output_hash = output_hash(result.output),
                   .success = !result.is_error},
                  is_write_tool(tool));
  return std::nullopt;
}

void LoopGuardClearHook::turn_start(vintrel::kernel::Conversation& /*conversation*/) {
  shared_->clear();
}

}  // namespace kelvane::loop_guard
