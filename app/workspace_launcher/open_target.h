// WorkspaceOpenTarget: the applications a project folder, or a file or folder inside a project,
// can be opened in, with the labels the "open in" menu shows; OpenTargetInfo: one of them found
// installed, as the front end lists it.
//
//   auto target = WorkspaceOpenTarget::from_str("finder");      // file_manager
//   auto strict = args.decode<WorkspaceOpenTarget>("target");     // the seven ids only
//   label_of(WorkspaceOpenTarget::Terminal);                      // "终端"
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::workspace_launcher {

class WorkspaceOpenTarget {
 public:
  // In the order of the menu; `Vscode` is the fallback of every unknown stored choice.
  enum Value { Vscode, Cursor, Trae, FileManager, Terminal, Iterm2, Xcode };

  constexpr WorkspaceOpenTarget(Value value) : value_(value) {}  // NOLINT: a value of the set
  constexpr operator Value() const { return value_; }            // NOLINT: switch on it

  // One of the seven ids (letter case counts) or "finder", the older name of `file_manager`.
  [[nodiscard]] static std::optional<WorkspaceOpenTarget> from_str(std::string_view text);

 private:
  Value value_;
};

inline constexpr std::array<WorkspaceOpenTarget, 7> kAllOpenTargets = {
    WorkspaceOpenTarget::Vscode,      WorkspaceOpenTarget::Cursor,   WorkspaceOpenTarget::Trae,
    WorkspaceOpenTarget::FileManager, WorkspaceOpenTarget::Terminal, WorkspaceOpenTarget::Iterm2,
    WorkspaceOpenTarget::Xcode};

// "vscode", "cursor", "trae", "file_manager", "terminal", "iterm2", "xcode".
[[nodiscard]] std::string_view id_of(WorkspaceOpenTarget target);
// "VS Code", "Cursor", "Trae", "访达", "终端", "iTerm2", "Xcode".
[[nodiscard]] std::string_view label_of(WorkspaceOpenTarget target);

// One installed target. JSON keys, in this order: "value" (the id), "label", "icon" (a
// "data:image/png;base64," URL, or null when no icon could be made).
struct OpenTargetInfo {
  WorkspaceOpenTarget value;
  std::string label;
  std::optional<std::string> icon;

  friend bool operator==(const OpenTargetInfo&, const OpenTargetInfo&) = default;
};

[[nodiscard]] vintrel::json::Json to_json(const OpenTargetInfo& info);
// The target as its id.
[[nodiscard]] vintrel::json::Json to_json(WorkspaceOpenTarget target);

}  // namespace kelvane::workspace_launcher

namespace vintrel::json {

// The seven ids only; "finder" is refused like any other text.
template <>
struct Decoder<kelvane::workspace_launcher::WorkspaceOpenTarget> {
  static Result<kelvane::workspace_launcher::WorkspaceOpenTarget, JsonError>
  decode(const Json& value, std::string_view path);
};

}  // namespace vintrel::json
