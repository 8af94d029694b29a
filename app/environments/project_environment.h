// A project environment: the setup and cleanup scripts, extra variables and quick actions the
// user attaches to one project folder, and its JSON form (the stored form in `environments.json`
// and the form the front end sends and receives; both are the same).
//
// Reading follows one rule everywhere: keys not named here are ignored, a missing key reads as
// its empty value, except that a variable needs both "key" and "value"; a value of the wrong type
// is an error. Writing gives every key, in the order of the fields below.
//
// clang-format off
//   VINTREL_TRY(ProjectEnvironment env, json::decode<ProjectEnvironment>(value, "env"));
//   const json::Json stored = to_json(env);  // {"projectDir": ..., "name": ..., "setup": ...}
// clang-format on
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::environments {

// One shell command line per platform, each run by `sh -c`. `default_text` is the "default" key.
struct OsScripts {
  std::string default_text{};
  std::string macos{};
  std::string linux_text{};
  std::string windows{};

  friend bool operator==(const OsScripts&, const OsScripts&) = default;
};

// An extra variable of both scripts; `key` is trimmed when applied, and a blank one is skipped.
struct EnvVar {
  std::string key{};
  std::string value{};

  friend bool operator==(const EnvVar&, const EnvVar&) = default;
};

// A quick action: stored and returned, never run by the host.
struct EnvAction {
  std::string id{};
  std::string name{};
  std::string command{};

  friend bool operator==(const EnvAction&, const EnvAction&) = default;
};

struct ProjectEnvironment {
  std::string project_dir{};  // absolute; the environment's key
  std::string name{};
  OsScripts setup{};
  OsScripts cleanup{};
  std::vector<EnvVar> variables{};
  std::vector<EnvAction> actions{};

  friend bool operator==(const ProjectEnvironment&, const ProjectEnvironment&) = default;
};

[[nodiscard]] vintrel::json::Json to_json(const OsScripts& scripts);
[[nodiscard]] vintrel::json::Json to_json(const EnvVar& variable);
[[nodiscard]] vintrel::json::Json to_json(const EnvAction& action);
[[nodiscard]] vintrel::json::Json to_json(const ProjectEnvironment& environment);

}  // namespace kelvane::environments

namespace vintrel::json {

template <>
struct Decoder<kelvane::environments::OsScripts> {
  static Result<kelvane::environments::OsScripts, JsonError> decode(const Json& value,
                                                                    std::string_view path);
};
template <>
struct Decoder<kelvane::environments::EnvVar> {
  static Result<kelvane::environments::EnvVar, JsonError> decode(const Json& value,
                                                                 std::string_view path);
};
template <>
struct Decoder<kelvane::environments::EnvAction> {
  static Result<kelvane::environments::EnvAction, JsonError> decode(const Json& value,
                                                                    std::string_view path);
};
template <>
struct Decoder<kelvane::environments::ProjectEnvironment> {
  static Result<kelvane::environments::ProjectEnvironment, JsonError> decode(const Json& value,
                                                                             std::string_view path);
};

}  // namespace vintrel::json
