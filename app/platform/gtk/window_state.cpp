/*
 * Keeps window states in a map by label, filled once from a JSON file by load and written back
 * whole by save. Between the two, get and put touch memory alone, so a change reaches the disk
 * when save is called.
 */
#include "app/platform/gtk/window_state.h"

#include <fstream>
#include <sstream>
#include <utility>

#include "engine/capabilities/fs.h"
#include "engine/toolkit/json.h"

namespace kelvane::platform::gtk {
namespace {

using vintrel::json::Json;

constexpr std::uint32_t kStateFileMode = 0600;

// An entry counts in full or not at all: a missing field, a fractional x or a non-boolean
// fullscreen yields nothing.
std::optional<WindowState> state_from(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto integer = [&](const char* key) -> std::optional<int> {
    if (!value.contains(key) || !value.at(key).is_number_integer()) return std::nullopt;
    const auto number = value.at(key).get<std::int64_t>();
    // The bounds are checked on the 64-bit number, so the cast to int below cannot lose digits.
    if (number < -1'000'000 || number > 1'000'000) return std::nullopt;
    return static_cast<int>(number);
  };
  const auto x = integer("x");
  const auto y = integer("y");
  if (!x || !y || !value.contains("fullscreen") || !value.at("fullscreen").is_boolean()) {
    return std::nullopt;
  }
  return WindowState{*x, *y, value.at("fullscreen").get<bool>()};
}

}  // namespace

WindowStates WindowStates::load(std::filesystem::path file) {
  WindowStates states(std::move(file));
  std::ifstream in(states.file_, std::ios::binary);
  if (!in) return states;
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = vintrel::json::parse_strict(text.str());
  if (!parsed || !parsed->is_object()) return states;
  for (const auto& [label, value] : parsed->items()) {
    // A bad entry is skipped by itself, and the other labels still load.
    if (auto state = state_from(value)) states.states_.emplace(label, *state);
  }
  return states;
}

std::optional<WindowState> WindowStates::get(std::string_view label) const {
  const auto found = states_.find(label);
  if (found == states_.end()) return std::nullopt;
  return found->second;
}

void WindowStates::put(std::string_view label, WindowState state) {
  states_.insert_or_assign(std::string(label), state);
}

vintrel::Result<void, std::string> WindowStates::save() const {
  Json out = Json::object();
  for (const auto& [label, state] : states_) {
    out[label] = Json{{"x", state.x}, {"y", state.y}, {"fullscreen", state.fullscreen}};
  }
  // A failure to create the folder is not returned; the outcome of save rests on the write that
  // follows.
  std::error_code ignored;
  std::filesystem::create_directories(file_.parent_path(), ignored);
  auto written = vintrel::capabilities::fs::atomic_replace(file_, vintrel::json::dump(out) + "\n",
                                                           {.mode = kStateFileMode});
  if (!written) return vintrel::Err(written.error().message());
  return {};
}

}  // namespace kelvane::platform::gtk
