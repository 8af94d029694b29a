// WindowStates: the persisted position and full-screen state of each window, by label.
//
// Only these two are kept: a window's size, maximised state, visibility and decorations come from
// its template at every start. The file is one JSON object, label -> {"x", "y", "fullscreen"},
// replaced atomically; an unreadable or malformed file is as good as none (the windows then open
// where their templates say).
//
//   auto states = WindowStates::load(app_data_dir / kWindowStateFile);
//   if (auto saved = states.get("main")) gtk_window_move(window, saved->x, saved->y);
//   states.put("main", {x, y, false});
//   (void)states.save();
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/result.h"

namespace kelvane::platform::gtk {

inline constexpr const char* kWindowStateFile = "window-state.json";

struct WindowState {
  int x = 0;
  int y = 0;
  bool fullscreen = false;

  friend bool operator==(const WindowState&, const WindowState&) = default;
};

class WindowStates {
 public:
  [[nodiscard]] static WindowStates load(std::filesystem::path file);

  [[nodiscard]] std::optional<WindowState> get(std::string_view label) const;
  void put(std::string_view label, WindowState state);
  // Writes every state to the file (0600, atomically); the error names the file.
  [[nodiscard]] vintrel::Result<void, std::string> save() const;

 private:
  explicit WindowStates(std::filesystem::path file) : file_(std::move(file)) {}

  std::filesystem::path file_;
  std::map<std::string, WindowState, std::less<>> states_;
};

}  // namespace kelvane::platform::gtk
