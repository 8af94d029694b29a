/*
 * Converts the environment types to JSON and back, one `to_json` and one `Decoder` per type. The
 * `ProjectEnvironment` versions handle the nested scripts, variables and actions through those of
 * the inner types. Each decoder first requires an object, then reads the members through an
 * `ObjectReader` and lets `finish` give either the value or the error. A key is spelled once in
 * each direction, and both spellings must stay equal or saved data reads back as empty or fails.
 */
#include "app/environments/project_environment.h"

#include <string>
#include <utility>

#include "engine/toolkit/json.h"

namespace kelvane::environments {

using vintrel::json::Json;

Json to_json(const OsScripts& scripts) {
  Json out = Json::object();
  out["default"] = scripts.default_text;
  out["macos"] = scripts.macos;
  out["linux"] = scripts.linux_text;
  out["windows"] = scripts.windows;
  return out;
}

Json to_json(const EnvVar& variable) {
  Json out = Json::object();
  out["key"] = variable.key;
  out["value"] = variable.value;
  return out;
}

Json to_json(const EnvAction& action) {
  Json out = Json::object();
  out["id"] = action.id;
  out["name"] = action.name;
  out["command"] = action.command;
  return out;
}

Json to_json(const ProjectEnvironment& environment) {
  Json out = Json::object();
  out["projectDir"] = environment.project_dir;
  out["name"] = environment.name;
  out["setup"] = to_json(environment.setup);
  out["cleanup"] = to_json(environment.cleanup);
  // Starting from an array makes an empty list come out as `[]`, which the decoder accepts.
  Json variables = Json::array();
  for (const EnvVar& variable : environment.variables) variables.push_back(to_json(variable));
  out["variables"] = std::move(variables);
  Json actions = Json::array();
  for (const EnvAction& action : environment.actions) actions.push_back(to_json(action));
  out["actions"] = std::move(actions);
  return out;
}

}  // namespace kelvane::environments

namespace vintrel::json {

using kelvane::environments::EnvAction;
using kelvane::environments::EnvVar;
using kelvane::environments::OsScripts;
using kelvane::environments::ProjectEnvironment;

namespace {

Result<void, JsonError> require_object(const Json& value, std::string_view path) {
  if (!value.is_object()) return Err(invalid_type(path, "an object", value));
  return {};
}

}  // namespace

Result<OsScripts, JsonError> Decoder<OsScripts>::decode(const Json& value, std::string_view path) {
  VINTREL_TRY_VOID(require_object(value, path));
  ObjectReader object(value, std::string(path));
  OsScripts scripts;
  scripts.default_text = object.value_or<std::string>("default", "");
  scripts.macos = object.value_or<std::string>("macos", "");
  scripts.linux_text = object.value_or<std::string>("linux", "");
  // Kept though the script runner does not read it, so that loading and saving does not drop the
  // user's text.
  scripts.windows = object.value_or<std::string>("windows", "");
  // The reads above yield plain values, so a wrong type surfaces here, as the error in place of
  // the scripts.
  return object.finish(std::move(scripts));
}

Result<EnvVar, JsonError> Decoder<EnvVar>::decode(const Json& value, std::string_view path) {
  VINTREL_TRY_VOID(require_object(value, path));
  ObjectReader object(value, std::string(path));
  EnvVar variable;
  variable.key = object.required<std::string>("key");
  // {"key": "A"} is an error, while an empty "value" is accepted. The error passes through the
  // environment's decoder to `parse_file` and makes the whole file count as unreadable.
  variable.value = object.required<std::string>("value");
  return object.finish(std::move(variable));
}

Result<EnvAction, JsonError> Decoder<EnvAction>::decode(const Json& value, std::string_view path) {
  VINTREL_TRY_VOID(require_object(value, path));
  ObjectReader object(value, std::string(path));
  EnvAction action;
  action.id = object.value_or<std::string>("id", "");
  action.name = object.value_or<std::string>("name", "");
  action.command = object.value_or<std::string>("command", "");
  return object.finish(std::move(action));
}

Result<ProjectEnvironment, JsonError> Decoder<ProjectEnvironment>::decode(const Json& value,
                                                                          std::string_view path) {
  VINTREL_TRY_VOID(require_object(value, path));
  ObjectReader object(value, std::string(path));
  ProjectEnvironment environment;
  // A missing folder reads as empty and is not checked here; `upsert` refuses blank or relative
  // folders before storing.
  environment.project_dir = object.value_or<std::string>("projectDir", "");
  environment.name = object.value_or<std::string>("name", "");
  // A missing "setup" gives four empty texts, for which `choose_script` returns none.
  environment.setup = object.value_or<OsScripts>("setup", {});
  environment.cleanup = object.value_or<OsScripts>("cleanup", {});
  environment.variables = object.value_or<std::vector<EnvVar>>("variables", {});
  environment.actions = object.value_or<std::vector<EnvAction>>("actions", {});
  return object.finish(std::move(environment));
}

}  // namespace vintrel::json
