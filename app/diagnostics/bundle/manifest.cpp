/*
 * Turns a filled Manifest into the JSON document and the two plain texts of the bundle, working on
 * the manifest alone and doing no I/O. `build_in` makes both texts before it sets the file list,
 * which they do not read, and the JSON after that. Missing optional values become null in the JSON
 * but the word "unknown" in about.txt, each through its own helper. The platform and processor
 * names are fixed at compile time, and the caller puts them in the manifest.
 */
#include "app/diagnostics/bundle/manifest.h"

#include "engine/toolkit/json.h"

namespace kelvane::diagnostics {
namespace {

using vintrel::json::Json;

// An absent value becomes an explicit null, so the key stays in the JSON and a reader can tell an
// unknown value from an empty text.
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::string or_unknown(const std::optional<std::string>& value) {
  return value ? *value : std::string("unknown");
}

}  // namespace

// The preprocessor picks one branch, so a target other than macOS or Linux gives "unknown".
std::string build_platform() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

// Describes the build, not the machine: an x86_64 program run under translation on an ARM
// processor still reports "x86_64".
std::string build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

Json to_json(const Manifest& manifest) {
  // Started as an array, like `files` below, so that a manifest without rows gives [] and not
  // null.
  Json sessions = Json::array();
  for (const SessionMeta& row : manifest.sessions) {
    sessions.push_back(Json{{"id", row.id},
                            {"kind", row.kind},
                            {"name", row.name},
                            {"working_dir", row.working_dir},
                            {"model", optional_text(row.model)},
                            {"provider", optional_text(row.provider)},
                            {"created_at", row.created_at},
                            {"updated_at", row.updated_at},
                            {"message_count", row.message_count}});
  }
  Json files = Json::array();
  for (const FileEntry& entry : manifest.files) {
    files.push_back(Json{{"path", entry.path},
                         {"bytes", entry.bytes},
                         {"source_bytes", entry.source_bytes},
                         {"truncated", entry.truncated},
                         {"sha256", entry.sha256}});
  }
  const AppInfo& app = manifest.app;
  const OsInfo& os = manifest.os;
  // `vintrel_commit` is a plain string, so an empty one stays empty here, while about.txt prints
  // "unknown" for it. `debug` is embedded as a JSON value, not as quoted text.
  return Json{
      {"schema_version", kManifestSchemaVersion},
      {"bundle_id", manifest.bundle_id},
      {"created_at", manifest.created_at},
      {"app", Json{{"version", app.version},
                   {"channel", optional_text(app.channel)},
                   {"vintrel_commit", app.vintrel_commit},
                   {"git_sha", optional_text(app.git_sha)},
                   {"build_time", optional_text(app.build_time)}}},
      {"device_id", manifest.device_id},
      {"launch_id", manifest.launch_id},
      {"account", Json{{"user_id", optional_text(manifest.user_id)}}},
      {"debug", *manifest.debug},
      {"os", Json{{"platform", os.platform},
                  {"arch", os.arch},
                  {"os_version", optional_text(os.os_version)},
                  {"os_build", optional_text(os.os_build)},
                  {"webview_engine", os.webview_engine},
                  {"webview_version", optional_text(os.webview_version)}}},
      {"sessions", std::move(sessions)},
      {"files", std::move(files)},
      {"redaction", Json{{"credential_fields", manifest.credential_fields},
                         {"images_stripped", manifest.db.images_stripped},
                         {"images_bytes_stripped", manifest.db.images_bytes_stripped},
                         {"fts_dropped", manifest.db.fts_dropped},
                         {"sessions_dropped_for_size", manifest.db.sessions_dropped_for_size}}},
  };
}

std::string manifest_json(const Manifest& manifest) {
  return vintrel::json::dump_pretty(to_json(manifest));
}

std::string about_text(const Manifest& manifest) {
  const AppInfo& app = manifest.app;
  const OsInfo& os = manifest.os;
  const std::string commit = app.vintrel_commit.empty() ? "unknown" : app.vintrel_commit;
  std::string out;
  // A braced list in a range-for needs one element type, which is why the first literal is wrapped
  // in std::string. Without an OS version, the OS line reads, for example, "OS: linux x86_64
  // unknown".
  for (const std::string& line : {
           std::string("Kelvane log bundle"),
           "Bundle ID: " + manifest.bundle_id,
           "Created At: " + manifest.created_at,
           "Version: " + app.version,
           "Channel: " + or_unknown(app.channel),
           "Git SHA: " + or_unknown(app.git_sha),
           "Build Time: " + or_unknown(app.build_time),
           "Vintrel Commit: " + commit,
           "Device ID: " + manifest.device_id,
           "Launch ID: " + manifest.launch_id,
           "User ID: " + or_unknown(manifest.user_id),
           "OS: " + os.platform + " " + os.arch + " " + or_unknown(os.os_version),
           "OS Build: " + or_unknown(os.os_build),
           "WebView: " + os.webview_engine + " " + or_unknown(os.webview_version),
           "Sessions: " + std::to_string(manifest.sessions.size()),
       }) {
    out += line;
    out += '\n';
  }
  return out;
}

// Only the version and the creation time come from the manifest; the rest is fixed text that
// nothing compares with the archive. A change to what `build_in` stores or redacts therefore needs
// a matching change here.
std::string readme_text(const Manifest& manifest) {
  std::string out;
  for (const std::string& line : {
           "Kelvane 日志导出包（版本 " + manifest.app.version + "，导出时间 " +
               manifest.created_at + "）",
           std::string(),
           std::string("这个压缩包用于排查 Kelvane 桌面端的问题，请把它附在问题上报里："),
           std::string(kIssueTrackerUrl),
           std::string(),
           std::string("包含："),
           std::string("- 应用运行日志与崩溃记录（logs/、crash.log）"),
           std::string(
               "- 会话库副本 kelvane.db，含对话内容（你的输入、模型回复、工具输出）与运行遥测"),
           std::string(
               "- 设置与项目路径（config/），其中登录凭据与 API Key 已替换为 ***REDACTED***"),
           std::string("- 插件与技能的目录清单（inventory/，只有文件名）"),
           std::string(),
           std::string("不包含："),
           std::string("- 项目里的源代码文件"),
           std::string("- 图片附件内容（已从对话中移除）"),
           std::string("- 登录凭据、API Key、MCP 环境变量的值"),
       }) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace kelvane::diagnostics
