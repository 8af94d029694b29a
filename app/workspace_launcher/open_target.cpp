#include "app/workspace_launcher/open_target.h"

#include "engine/toolkit/json.h"
#include "engine/toolkit/unit_variant.h"

namespace kelvane::workspace_launcher {
namespace {

constexpr std::array<vintrel::json::UnitVariantText<WorkspaceOpenTarget>, kAllOpenTargets.size()>
    kIds = {{
        {"vscode", WorkspaceOpenTarget::Vscode},
        {"cursor", WorkspaceOpenTarget::Cursor},
        {"trae", WorkspaceOpenTarget::Trae},
        {"file_manager", WorkspaceOpenTarget::FileManager},
        {"terminal", WorkspaceOpenTarget::Terminal},
        {"iterm2", WorkspaceOpenTarget::Iterm2},
        {"xcode", WorkspaceOpenTarget::Xcode},
    }};

// Indexed by `WorkspaceOpenTarget::Value`, as `kIds` is.
constexpr std::array<std::string_view, kAllOpenTargets.size()> kLabels = {
    "VS Code", "Cursor", "Trae", "访达", "终端", "iTerm2", "Xcode"};

constexpr bool ids_follow_the_values() {
  for (std::size_t i = 0; i < kIds.size(); ++i) {
    if (static_cast<std::size_t>(WorkspaceOpenTarget::Value(kIds[i].value)) != i) return false;
  }
  return true;
}
static_assert(ids_follow_the_values(), "the ids must follow the order of WorkspaceOpenTarget");

}  // namespace

std::optional<WorkspaceOpenTarget> WorkspaceOpenTarget::from_str(std::string_view text) {
  if (text == "finder") return WorkspaceOpenTarget::FileManager;
  return vintrel::json::match_unit_variant<WorkspaceOpenTarget>(kIds, text);
}

std::string_view id_of(WorkspaceOpenTarget target) {
  return kIds[static_cast<std::size_t>(WorkspaceOpenTarget::Value(target))].text;
}

std::string_view label_of(WorkspaceOpenTarget target) {
  return kLabels[static_cast<std::size_t>(WorkspaceOpenTarget::Value(target))];
}

vintrel::json::Json to_json(const OpenTargetInfo& info) {
  vintrel::json::Json out = vintrel::json::Json::object();
  out["value"] = id_of(info.value);
  out["label"] = info.label;
  out["icon"] = info.icon ? vintrel::json::Json(*info.icon) : vintrel::json::Json(nullptr);
  return out;
}

vintrel::json::Json to_json(WorkspaceOpenTarget target) {
  return vintrel::json::Json(id_of(target));
}

}  // namespace kelvane::workspace_launcher

namespace vintrel::json {

using kelvane::workspace_launcher::WorkspaceOpenTarget;

Result<WorkspaceOpenTarget, JsonError> Decoder<WorkspaceOpenTarget>::decode(const Json& value,
                                                                            std::string_view path) {
  if (!value.is_string()) return Err(invalid_type(path, "a target id", value));
  return decode_unit_variant<WorkspaceOpenTarget>(kelvane::workspace_launcher::kIds, value, path);
}

}  // namespace vintrel::json
