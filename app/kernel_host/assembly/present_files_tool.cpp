#include "app/kernel_host/assembly/present_files_tool.h"

#include <utility>

#include "app/kernel_host/assembly/single_field_args.h"
#include "engine/toolkit/json.h"

namespace kelvane::host_tools {
namespace {

using vintrel::Err;
using vintrel::Result;
using vintrel::json::Json;
using vintrel::kernel::ToolResult;

constexpr std::string_view kPresentFilesName = "present_files";

constexpr std::string_view kPresentFilesDescription =
    "Declare which files are the final deliverables of this turn. Call this AFTER completing the "
    "work, listing only the files the user should receive as output (not intermediates). "
    "Presented files get prominent display in the chat; other changed files are collapsed. Args: "
    "{\"files\": [{\"path\": \"<absolute>\", \"kind\": \"document|data|web|other\", \"primary\": "
    "true}...]}. Call once per turn with ALL deliverables. After calling, the first line(s) of "
    "your reply must state each presented file's full absolute path as plain text — one per "
    "line, no markdown links, no backticks, no relative paths — before any explanation text.";

}  // namespace

namespace present_files_tool {

Result<std::vector<Json>, ArgumentError> parse_files(std::string_view arguments) {
  auto field = read_single_field(arguments, "files");
  if (!field) return Err(std::move(field).error());
  if (!field->is_array()) {
    return Err(ArgumentError{"invalid type: " + std::string(field->type_name()) +
                             ", expected a sequence for `files`"});
  }
  std::vector<Json> files;
  files.reserve(field->size());
  for (Json& entry : *field) files.push_back(std::move(entry));
  return files;
}

}  // namespace present_files_tool

std::string PresentFilesTool::name() const {
  return std::string(kPresentFilesName);
}

std::string PresentFilesTool::description() const {
  return std::string(kPresentFilesDescription);
}

Json PresentFilesTool::parameters_schema() const {
  Json path = Json::object();
  path["type"] = "string";
  path["description"] =
      "Absolute file path (relative paths are not supported and will not surface as a "
      "deliverable chip)";
  Json kind = Json::object();
  kind["type"] = "string";
  kind["enum"] = Json::array({"document", "data", "web", "other"});
  Json primary = Json::object();
  primary["type"] = "boolean";
  primary["description"] = "Primary deliverable (shown first)";
  Json item_properties = Json::object();
  item_properties["path"] = std::move(path);
  item_properties["kind"] = std::move(kind);
  item_properties["primary"] = std::move(primary);
  Json items = Json::object();
  items["type"] = "object";
  items["required"] = Json::array({"path"});
  items["properties"] = std::move(item_properties);

  Json files = Json::object();
  files["type"] = "array";
  files["minItems"] = 1;
  files["items"] = std::move(items);
  Json properties = Json::object();
  properties["files"] = std::move(files);
  Json schema = Json::object();
  schema["type"] = "object";
  schema["required"] = Json::array({"files"});
  schema["properties"] = std::move(properties);
  return schema;
}

ToolResult PresentFilesTool::execute(std::string_view arguments,
                                     const vintrel::kernel::ToolContext&) {
  const auto files = present_files_tool::parse_files(arguments);
  if (!files || files->empty()) {
    return ToolResult{.output = std::string(kPresentFilesInvalidArguments), .is_error = true};
  }
  std::string paths;
  for (const Json& entry : *files) {
    if (!entry.is_object()) continue;
    const auto path = entry.find("path");
    if (path == entry.end() || !path->is_string()) continue;
    if (!paths.empty()) paths += ", ";
    paths += path->get_ref<const std::string&>();
  }
  return ToolResult{.output = "Presented " + std::to_string(files->size()) +
                              " deliverable(s): " + paths +
                              ". The user will see these as the primary output of this turn."};
}

}  // namespace kelvane::host_tools
