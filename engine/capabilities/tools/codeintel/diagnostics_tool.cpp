/*
 * Answers diagnostics requests for one file or for the whole workspace. With a file path,
 * `DiagnosticsTool` rewrites its arguments for `LspTool`, which validates them, confines the file
 * to the workspace, reads it and calls `query`. Without one, it lists what the running servers
 * have already reported and starts none. Both routes read from the shared `LspManager`, so in
 * `query` the server must receive the text, and its report must be waited for or requested, before
 * the list is taken.
 */
#include "engine/capabilities/tools/codeintel/diagnostics_tool.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/capabilities/codeintel/code_index.h"
#include "engine/capabilities/codeintel/lsp/uri.h"
#include "engine/capabilities/tools/codeintel/codeintel_tool.h"
#include "engine/capabilities/tools/tool_args.h"
#include "engine/capabilities/tools/tool_errors.h"
#include "engine/capabilities/world/blocking_job.h"
#include "engine/capabilities/world/local_fs.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools {

namespace stdfs = std::filesystem;
using codeintel::Diagnostic;
using codeintel::DiagnosticSeverity;

namespace {

// The least severe level `severity` keeps; none for a text other than error, warning or all.
std::optional<DiagnosticSeverity> severity_filter(std::string_view severity) {
  if (severity == "error") return DiagnosticSeverity::Error;
  if (severity == "warning") return DiagnosticSeverity::Warning;
  // Hint is the least severe level, so keeping everything down to it filters nothing out.
  if (severity == "all") return DiagnosticSeverity::Hint;
  return std::nullopt;
}

// A more severe level compares as smaller: with Warning as `least`, Error and Warning stay and
// Hint goes.
void keep_at_least(std::vector<Diagnostic>& list, DiagnosticSeverity least) {
  std::erase_if(list, [least](const Diagnostic& d) { return d.severity > least; });
}

// The query after the file has been checked: the server's view of it brought up to `text`, then
// its diagnostics.
kernel::ToolResult query(LspManager& manager, const stdfs::path& workspace, const stdfs::path& file,
                         std::string_view text, std::string_view severity, DiagnosticSeverity least,
                         const CancellationToken& cancel) {
  // A failure caused by cancellation is reported as such, because the other text tells the reader
  // to give up on LSP calls.
  const auto unavailable = [&cancel](std::string_view error) {
    return cancel.is_cancelled() ? answer("LSP diagnostics query cancelled.")
                                 : lsp_unavailable(error);
  };
  auto client = manager.ensure_document(workspace, file, text, cancel);
  if (!client) return unavailable(client.error());
  // A server that has just started takes its time over its first report, often longer than the
  // delay: until it has published once, the query waits for that report, up to the longer limit.
  // A pull server answers the request below instead.
  if (!(*client)->pull_diagnostics()) {
    (void)(*client)->wait_for_first_report(manager.first_report_limit(), cancel);
    // The result of the wait is ignored, so cancellation has to be asked for separately here and
    // after the next wait.
    if (cancel.is_cancelled()) return answer("LSP diagnostics query cancelled.");
  }
  // The sync cleared the file's diagnostics; the server publishes new ones for the new text, or
  // none when it finds nothing, so the wait ends early only for a file with problems.
  (void)(*client)->wait_for_diagnostics(file, manager.delay(), cancel);
  if (cancel.is_cancelled()) return answer("LSP diagnostics query cancelled.");
  // Fetched again because the waits may have taken long: the request below then goes to the server
  // the manager holds now, and a failure to provide one ends the query.
  client = manager.get_or_start_server(workspace, file, cancel);
  if (!client) return unavailable(client.error());
  if ((*client)->pull_diagnostics()) {
    auto uri = codeintel::path_to_uri(file);
    if (!uri) return unavailable(uri.error().message);
    auto pulled = (*client)->send_request_inner(
        "textDocument/diagnostic", json::Json{{"textDocument", json::Json{{"uri", *uri}}}}, cancel);
    if (!pulled) return unavailable(pulled.error().message);
    // Pulled items are stored in the shape of a published report, so pull and push servers are
    // read back the same way below. An answer without an items array, such as an "unchanged"
    // report, stores nothing, and the list shows what was already held.
    if (pulled->is_object() && pulled->contains("items") && (*pulled)["items"].is_array()) {
      (*client)->store_published(json::Json{{"uri", *uri}, {"diagnostics", (*pulled)["items"]}});
    }
  }

  std::vector<Diagnostic> list = manager.diagnostics(file);
  keep_at_least(list, least);
  // Most severe first, then by position, so the cut at `kLspMaxListed` drops the least severe
  // entries. Equal entries keep the order in which they came.
  std::stable_sort(list.begin(), list.end(), [](const Diagnostic& a, const Diagnostic& b) {
    if (a.severity != b.severity) return a.severity < b.severity;
    if (a.line != b.line) return a.line < b.line;
    return a.column < b.column;
  });
  const std::string shown = display_path(file, workspace);
  if (list.empty()) {
    return answer("No diagnostics found in " + shown + " (filter: " + std::string(severity) + ").");
  }
  std::string lines;
  const std::size_t listed = std::min(list.size(), kLspMaxListed);
  for (std::size_t i = 0; i < listed; ++i) {
    // Changed on a copy, so that the line shows the short path.
    Diagnostic d = list[i];
    d.file = shown;
    if (i > 0) lines += "\n";
    lines += d.display_line();
  }
  std::string more;
  if (list.size() > listed) more = "\n… " + std::to_string(list.size() - listed) + " more omitted";
  return answer("Found " + std::to_string(list.size()) + " diagnostics:\n" + lines + more);
}

}  // namespace

// Expects the list with the most important entries first, because the limits are spent in list
// order: the first `kWorkspaceMaxFiles` distinct files get lines, and each of them shows its
// earliest entries. The map's keys point into the strings of `list`, which must stay unchanged
// during the call.
std::string workspace_answer(const std::vector<Diagnostic>& list) {
  // Lines listed per file; a file beyond the first `kWorkspaceMaxFiles` has none listed.
  std::unordered_map<std::string_view, std::optional<std::size_t>> per_file;
  std::size_t omitted = 0;
  std::size_t files_omitted = 0;
  std::string lines;
  for (const Diagnostic& d : list) {
    auto [slot, first] = per_file.try_emplace(d.file);
    if (first) {
      // The new file is already counted in the size, hence "<=": with a limit of 2, the second
      // file still gets a slot and the third does not.
      if (per_file.size() <= kWorkspaceMaxFiles) {
        slot->second = 0;
      } else {
        ++files_omitted;
      }
    }
    // Catches both a file without a slot and one that has used up its lines. With a limit of 2
    // lines, a file with five entries lists two and adds three to `omitted`, so listed and omitted
    // entries add up to the total.
    if (!slot->second || *slot->second >= kWorkspaceMaxPerFile) {
      ++omitted;
      continue;
    }
    ++*slot->second;
    lines += "\n" + d.display_line();
  }
  std::string text = "Found " + std::to_string(list.size()) + " diagnostics:" + lines;
  if (omitted > 0) {
    text += "\n… " + std::to_string(omitted) + " more omitted";
    // Nested under the first test without loss: each unlisted file has added at least one entry to
    // `omitted`.
    if (files_omitted > 0) text += " (" + std::to_string(files_omitted) + " files not listed)";
  }
  return text;
}

// A success result and not an error: the text itself directs the reader to the other tools.
kernel::ToolResult lsp_unavailable(std::string_view error) {
  return answer("LSP unavailable: " + std::string(error) +
                ". Fall back to read_symbol, find_references, grep, or read_file; do not retry "
                "this LSP call in the current runtime.");
}

// Runs its checks from cheap to costly: arguments, severity, path, then file contents, and only
// after them the language server. The operation must be present as a string, but its value is not
// looked at.
kernel::ToolResult LspTool::execute(std::string_view arguments,
                                    const kernel::ToolContext& context) {
  auto args = ToolArgs::parse(arguments);
  if (!args) return err("lsp: invalid arguments: " + args.error());
  (void)args->required<std::string>("operation");
  const std::string file_path = args->required<std::string>("file_path");
  const std::string severity = args->optional<std::string>("severity").value_or("error");
  // The getters above return no error themselves; problems with any of the arguments surface here,
  // so the values must not be used earlier.
  if (auto status = args->status(); !status) {
    return err("lsp: invalid arguments: " + status.error());
  }
  // Also true for an empty text, so one test covers empty and blank. The parameter is unsigned
  // because `std::isspace` is undefined for negative values, which bytes above 127 may give as
  // plain char.
  if (std::all_of(file_path.begin(), file_path.end(),
                  [](unsigned char c) { return std::isspace(c) != 0; })) {
    return err("lsp: file_path must not be empty");
  }
  const std::optional<DiagnosticSeverity> least = severity_filter(severity);
  if (!least) {
    return err("lsp: invalid severity '" + severity + "'; expected error, warning, or all");
  }
  const stdfs::path resolved = resolve_tool_path(file_path, context.working_dir);
  const stdfs::path workspace = codeintel::canonical_or_self(context.working_dir);
  std::error_code ec;
  // Needs an existing file, so a missing one ends here. It also resolves links, and the workspace
  // is made canonical above, so a link inside the workspace that leads out of it is refused by the
  // comparison below.
  const stdfs::path file = stdfs::canonical(resolved, ec);
  if (ec) {
    return err("lsp: cannot resolve " + utf8::decode_lossy(resolved.native()) + ": " +
               ec.message());
  }
  if (!world::is_within(file, workspace)) {
    return err("lsp: file must be inside the workspace: " + file.string());
  }
  auto text = world::run_blocking([file] { return world::LocalFs().read_text(file); });
  if (!text) return err("lsp: cannot read " + file.string() + ": " + text.error().message);
  // Measured in bytes of the text read; a file of exactly the limit passes.
  if (text->size() > kLspMaxFileBytes) {
    return err("lsp: file is too large (" + std::to_string(text->size()) + " bytes; limit is " +
               std::to_string(kLspMaxFileBytes) + ")");
  }
  // Last exit before a server may be started or sent the text.
  if (context.cancel.is_cancelled()) return answer("LSP query cancelled.");
  return query(*manager_, workspace, file, *text, severity, *least, context.cancel);
}

std::string DiagnosticsTool::name() const {
  return "diagnostics";
}

std::string DiagnosticsTool::description() const {
  return "List the errors and warnings that language servers report. With file_path, the file is "
         "given to its language server (started on first use) and that file's diagnostics are "
         "listed; without it, everything the running language servers have reported so far is "
         "listed across the workspace. severity: error (default), warning (errors and warnings) "
         "or all.";
}

json::Json DiagnosticsTool::parameters_schema() const {
  // There is no "required" entry, which makes both properties optional.
  return json::Json{
      {"properties",
       json::Json{{"file_path", json::Json{{"type", "string"}}},
                  {"severity", json::Json{{"enum", json::Json::array({"error", "warning", "all"})},
                                          {"type", "string"}}}}},
      {"type", "object"}};
}

kernel::ToolResult DiagnosticsTool::execute(std::string_view arguments,
                                            const kernel::ToolContext& context) {
  auto args = ToolArgs::parse(arguments);
  if (!args) return err("diagnostics: invalid arguments: " + args.error());
  const std::optional<std::string> file_path = args->optional<std::string>("file_path");
  const std::optional<std::string> given = args->optional<std::string>("severity");
  if (auto status = args->status(); !status) {
    return err("diagnostics: invalid arguments: " + status.error());
  }
  const std::string severity = given.value_or("error");
  if (file_path) {
    // `LspTool` insists on an operation, so one is supplied. It also checks the severity, and its
    // error texts begin with "lsp:" even for calls made through this tool.
    const json::Json inner{
        {"file_path", *file_path}, {"operation", "diagnostics"}, {"severity", severity}};
    return lsp_.execute(inner.dump(), context);
  }
  if (!manager_->has_clients()) {
    return answer(
        "No diagnostics: no language server is running yet. Pass file_path to start one.");
  }
  std::vector<Diagnostic> list = manager_->all_diagnostics();
  const std::optional<DiagnosticSeverity> least = severity_filter(severity);
  if (!least) return err("diagnostics: invalid severity '" + severity + "'");
  keep_at_least(list, *least);
  // Severity before file, so that `workspace_answer` gives its limited file slots to the files
  // with the worst problems. Entries on the same line keep their order, as the column is not
  // compared.
  std::stable_sort(list.begin(), list.end(), [](const Diagnostic& a, const Diagnostic& b) {
    if (a.severity != b.severity) return a.severity < b.severity;
    if (a.file != b.file) return a.file < b.file;
    return a.line < b.line;
  });
  if (list.empty()) return answer("No diagnostics found (filter: " + severity + ").");
  return answer(workspace_answer(list));
}

}  // namespace vintrel::tools
