// InvokeKey: the per-process secret that the shell gives its own pages and that every IPC call
// must carry.
//
// The origin of a call says which page made it, but a frame of another origin inside the window
// (a preview of an agent-written page on 127.0.0.1, say) can still post to the IPC scheme: its
// body reaches the shell even when the answer is blocked. Only the application's own pages know
// the key, so a call without it is never one of theirs.
//
//   auto key = InvokeKey::generate();
//   inject_into_pages(key->value());           // the window code, once per page load
//   if (!key->matches(presented)) refuse();
//
// The value is never written to a log, an event or a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/result.h"

namespace kelvane::ipc_gate {

inline constexpr std::size_t kInvokeKeyBytes = 32;

class InvokeKey {
 public:
  // A fresh key of `kInvokeKeyBytes` random bytes from the system's generator, as lower-case hex.
  // Fails only when the generator cannot give random bytes.
  [[nodiscard]] static vintrel::Result<InvokeKey, std::string> generate();

  // The text the window code hands to its own pages.
  [[nodiscard]] std::string_view value() const { return value_; }

  // True when `presented` is the key. Compared in constant time, so the time a refusal takes tells
  // a page nothing about how much of a guess was right.
  [[nodiscard]] bool matches(std::optional<std::string_view> presented) const;

 private:
  explicit InvokeKey(std::string value) : value_(std::move(value)) {}

  std::string value_;
};

}  // namespace kelvane::ipc_gate
