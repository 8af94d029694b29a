/*
 * Installs, updates, removes, enables and lists plugins, keeping folders under the plugin home in
 * step with the records of the installed-plugins file. An install goes from the marketplace
 * registry to the manifest entry; install_external then decides whether the plugin stays inside
 * the marketplace's clone or is fetched under "installed/", and the result is checked before a
 * record is saved. The prefix of a recorded plugin_dir later tells removal whether the folder is
 * the plugin's own. Changes to records are made in memory on a freshly loaded file and written
 * back whole.
 */
#include "app/plugin_install/installer.h"

#include <algorithm>
#include <system_error>
#include <variant>

#include "app/diagnostics/diag_log.h"
#include "app/plugin_install/embedded_git.h"
#include "app/plugin_install/git_access.h"
#include "engine/capabilities/engine_home.h"
#include "engine/capabilities/plugins/capability_state.h"
#include "engine/capabilities/plugins/manifest.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::plugin_install {
namespace {

namespace fs = std::filesystem;
namespace plugins = vintrel::plugins;
using plugins::ExternalSource;
using plugins::InstalledPluginEntry;
using plugins::InstalledPluginsFile;
using plugins::PluginEntry;
using vintrel::Err;

constexpr std::string_view kGithubAddress = "https://github.com";
// A plugin_dir with this prefix was fetched for one plugin and may be deleted with it. One without
// it lies in a marketplace's clone, which other plugins may share.
constexpr std::string_view kInstalledPrefix = "installed/";

// `outer` over the whole of `inner`.
PluginError wrapped(std::string outer, const PluginError& inner) {
  // The outer text becomes the first field of the error and the inner message its detail, so
  // repeated wrapping keeps the whole chain.
  return PluginError{std::move(outer), inner.message()};
}

Result<fs::path, PluginError> home() {
  const auto found = plugins::plugin_home();
  if (!found) return Err(plugin_error("no plugin home"));
  return *found;
}

Result<fs::path, PluginError> installed_file() {
  const auto found = plugins::installed_plugins_file_path();
  if (!found) return Err(plugin_error("no plugin home"));
  return *found;
}

Result<InstalledPluginsFile, PluginError> load_installed() {
  VINTREL_TRY(const fs::path file, installed_file());
  return plugins::state::load_installed_plugins_file(file);
}

Result<void, PluginError> save_installed(const InstalledPluginsFile& file) {
  VINTREL_TRY(const fs::path path, installed_file());
  return plugins::state::save_installed_plugins_file(path, file);
}

InstalledPluginInfo info_of(const InstalledPluginEntry& entry) {
  // The values are matched to the fields by position, so this order must follow the declaration of
  // InstalledPluginInfo.
  return InstalledPluginInfo{entry.plugin,  entry.marketplace, entry.plugin_dir,
                             entry.version, entry.enabled,     entry.scope};
}

// The fetched folder of a recorded plugin, removed when its record says it was fetched.
void remove_fetched(const fs::path& plugin_home, const InstalledPluginEntry& entry,
                    std::optional<PluginError>* failure) {
  if (!entry.plugin_dir.starts_with(kInstalledPrefix)) return;
  // The folder is built from the marketplace and plugin names, not from plugin_dir: a git-subdir
  // plugin records a folder deep inside its clone, and the whole clone has to go.
  const fs::path dir = plugin_home / "installed" / entry.marketplace / entry.plugin;
  auto removed = remove_inside(plugin_home / "installed", dir);
  // A null failure means that the caller does not care whether the removal worked.
  if (!removed && failure != nullptr) {
    *failure = wrapped("remove old install dir " + dir.string(), removed.error());
  }
}

// The manifest entry for `name` in the marketplace folder, the folder standing for one plugin
// when it has no manifest (`single` says whether that may be).
Result<PluginEntry, PluginError> manifest_entry(const fs::path& folder, std::string_view name,
                                                bool single) {
  VINTREL_TRY(const auto manifest, plugins::load_marketplace_manifest(folder));
  if (manifest) {
    // Both sides are sanitized before they are compared, so a recorded clean name still finds a
    // manifest entry written with other characters. The first match wins.
    const std::string wanted = sanitized(name);
    for (const PluginEntry& entry : manifest->plugins) {
      if (sanitized(entry.name) == wanted || entry.name == name) return entry;
    }
  } else if (single) {
    // Apart from the name, the entry keeps the defaults of PluginEntry.
    PluginEntry entry;
    entry.name = std::string(name);
    return entry;
  }
  return Err(plugin_error("plugin `" + std::string(name) + "` missing from manifest"));
}

// A placed plugin must be usable before it is recorded: its folder exists and its manifest, when
// it has one, reads. A path source is only named, never fetched, so a marketplace listing a
// folder it does not hold or a broken `plugin.json` would otherwise be recorded as installed.
Result<void, PluginError> check_plugin_folder(const fs::path& plugin_home,
                                              std::string_view plugin_dir, std::string_view name) {
  const fs::path folder = plugin_home / std::string(plugin_dir);
  std::error_code code;
  // The error_code form does not throw; a folder that cannot be examined is treated like a missing
  // one.
  if (!fs::is_directory(folder, code)) {
    return Err(plugin_error("plugin `" + std::string(name) + "` has no folder at " +
                            plugins::shown_path(folder)));
  }
  if (auto manifest = plugins::load_plugin_manifest(folder); !manifest) {
    return Err(wrapped("plugin `" + std::string(name) + "` cannot be used", manifest.error()));
  }
  return {};
}

// Places the plugin and checks the result; a fetched folder that fails the check is removed, so
// that nothing of a refused install stays behind.
Result<std::string, PluginError> place_checked(const fs::path& plugin_home, std::string_view plugin,
                                               std::string_view marketplace,
                                               const PluginEntry& entry,
                                               std::string_view marketplace_dir,
                                               std::string_view marketplace_address) {
  VINTREL_TRY(std::string plugin_dir,
              installer::install_external(plugin, marketplace, entry, marketplace_dir,
                                          marketplace_address));
  if (auto checked = check_plugin_folder(plugin_home, plugin_dir, entry.name); !checked) {
    // A folder in the marketplace's clone is left alone. For a fetched plugin the whole
    // installed/marketplace/plugin folder goes, even when plugin_dir names a sub-folder of it. The
    // result is dropped because the failed check is the error worth reporting.
    if (plugin_dir.starts_with(kInstalledPrefix)) {
      static_cast<void>(remove_inside(plugin_home / "installed", plugin_home / "installed" /
                                                                     std::string(marketplace) /
                                                                     std::string(plugin)));
    }
    return Err(std::move(checked).error());
  }
  return plugin_dir;
}

// Repeated prefixes go too: "././tools" becomes "tools". Together with strip_trailing_slashes this
// gives one spelling for a folder named in several ways.
std::string strip_leading_dot_slashes(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  return std::string(path);
}

std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Accepts ASCII letters, digits, "-", "." and "_", and refuses ".." anywhere in the part. An empty
// part passes, so github_clone_url rules that out beforehand.
bool valid_repo_part(std::string_view part) {
  for (const char c : part) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return part.find("..") == std::string_view::npos;
}

// A git child of an install, its failure worded as `spawn git {what}` or `failure`.
Result<void, PluginError> run_step(const std::string& program, const std::vector<std::string>& args,
                                   const fs::path& dir, std::string_view what,
                                   const std::string& failure) {
  // No clock is passed, so each step gets the git deadline on the real clock.
  const GitRun run = run_git(program, args, dir);
  if (!run.started) return Err(PluginError{"spawn git " + std::string(what), run.start_error});
  if (run.code != 0) return Err(plugin_error(failure + run.stderr_text));
  return {};
}

// "--no-checkout" leaves the work tree empty until the sparse pattern is set; otherwise the clone
// would write out the whole repository first. "--filter=blob:none" also puts off downloading file
// contents until a checkout needs them.
std::vector<std::string> subdir_clone_args(bool filtered, const std::optional<std::string>& branch,
                                           const std::string& address, const fs::path& dest) {
  std::vector<std::string> args = {"clone"};
  if (filtered) args.emplace_back("--filter=blob:none");
  args.insert(args.end(), {"--no-checkout", "--depth", "1"});
  if (branch) args.insert(args.end(), {"--branch", *branch});
  args.insert(args.end(), {"--", address, dest.string()});
  return args;
}

Result<void, PluginError> fetch_git_subdir(const ExternalSource& source, const fs::path& dest,
                                           std::string* subdir) {
  const auto program = detect_git();
  // There is no embedded fallback on this path, unlike in clone_git_source, because the steps
  // below need sparse-checkout.
  if (!program) {
    return Err(plugin_error(
        "安装该插件需要 Git：它是 git-subdir 类型的插件源（引用第三方仓库的子目录），依赖 git 的 "
        "sparse-checkout 能力，应用内置的 git 实现无法完成。请安装 git（如执行 `xcode-select "
        "--install`），安装完成后重启应用"));
  }
  // A version that cannot be read does not block the install. Otherwise 1.9 and 2.34.8 are
  // refused, while 2.35.0 and 3.0.0 go on.
  if (const auto version = git_version(*program);
      version && (version->major < 2 || (version->major == 2 && version->minor < 35))) {
    return Err(plugin_error(
        "安装该插件需要更新版本的 Git：它是 git-subdir 类型的插件源（引用第三方仓库的子目录），"
        "依赖 git 的 sparse-checkout 能力（需 git ≥ 2.35），当前检测到的 git 版本为 " +
        std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
        std::to_string(version->patch) + "。请升级 Git 后重启应用（下载：" +
        std::string(kGitDownloadUrl) + "）。"));
  }
  // The steps sit in a lambda so that each early return passes through the one place below that
  // adds the repository and path to the error.
  const auto fetch = [&]() -> Result<void, PluginError> {
    VINTREL_TRY_VOID(check_source_path(source.path));
    *subdir = normalize_subdir_path(source.path);
    // A path such as "./" passes check_source_path and is empty only after normalizing. An empty
    // path would name the whole repository, not a sub-folder.
    if (subdir->empty()) return Err(plugin_error("git-subdir source has empty path"));
    VINTREL_TRY(const std::string address, resolve_subdir_repo_url(source.url));
    // The ref wins when both are set. Either is handed to "--branch", which accepts branch and tag
    // names but not a bare commit id.
    const std::optional<std::string> branch = source.pin.ref ? source.pin.ref : source.pin.branch;
    // Any failure of the filtered clone, whatever its cause, leads to one more attempt without the
    // filter; the errors reported come from that second run.
    if (!run_git(*program, subdir_clone_args(true, branch, address, dest), std::nullopt)
             .succeeded()) {
      std::error_code ignored;
      // git refuses to clone into a folder that is not empty, so remains of the first attempt must
      // go. If they cannot be removed, the second clone fails and reports it.
      fs::remove_all(dest, ignored);
      const GitRun second =
          run_git(*program, subdir_clone_args(false, branch, address, dest), std::nullopt);
      if (!second.started) {
        return Err(wrapped("git-subdir clone", PluginError{"spawn git clone", second.start_error}));
      }
      if (second.code != 0) {
        return Err(wrapped("git-subdir clone", git_failure("clone", "克隆", address, second)));
      }
    }
    // This must come between the clone and the checkout: the pattern decides which files the
    // checkout writes. "--no-cone" makes git read the sub-folder as an ignore-style pattern, and
    // "--" keeps it from being read as an option.
    VINTREL_TRY_VOID(run_step(*program, {"sparse-checkout", "set", "--no-cone", "--", *subdir},
                              dest, "sparse-checkout", "git sparse-checkout failed: "));
    // Without a revision, checkout fills the work tree from the HEAD that the clone set, now
    // limited by the pattern.
    VINTREL_TRY_VOID(
        run_step(*program, {"checkout"}, dest, "checkout (git-subdir)", "git checkout failed: "));
    std::error_code code;
    // A pattern that matches nothing need not make git fail, so the folder itself is looked for.
    if (!fs::is_directory(dest / *subdir, code)) {
      return Err(plugin_error("git-subdir path `" + *subdir + "` not found in repo " + address));
    }
    // The sub-folder must not lead out of the clone through a link checked out with it.
    if (auto inside = plugins::ensure_within_root(dest, dest / *subdir); !inside) {
      return Err(plugin_error(inside.error()));
    }
    return {};
  }();
  if (!fetch) {
    return Err(wrapped("git-subdir clone " + source.url + " (" + source.path + ")", fetch.error()));
  }
  return {};
}

Result<fs::path, PluginError> resolve_local_path(const std::string& path) {
  // Just "~" and "~/..." are expanded: "~/dev/tool" becomes the user's home plus "dev/tool". A
  // form like "~name" stays as written, and a relative path is taken from the process's working
  // directory.
  if (path == "~" || path.starts_with("~/")) {
    const auto user_home = vintrel::capabilities::user_home_dir();
    if (!user_home) return Err(plugin_error("no home dir to expand `~`"));
    return path == "~" ? *user_home : *user_home / path.substr(2);
  }
  return fs::path(path);
}

}  // namespace

PluginError plugin_error(std::string text) {
  // The empty second field marks an error with no underlying cause to show.
  return PluginError{std::move(text), ""};
}

std::string sanitized(std::string_view name) {
  return plugins::marketplace::sanitize_name(name);
}

std::string already_installed_text(std::string_view key) {
  const std::string k(key);
  return "plugin `" + k +
         "` is already installed.\nPS: To reinstall, first run `/plugin uninstall " + k +
         "` then `/plugin install " + k + "`";
}

std::string now_rfc3339() {
  return diag_log::rfc3339_utc(vintrel::Clock::real().wall_now());
}

bool strictly_inside(const fs::path& root, const fs::path& path) {
  std::error_code code;
  // weakly_canonical resolves the links in the part of a path that exists and keeps the rest, so a
  // folder that is yet to be created can be tested as well.
  const fs::path resolved_root = fs::weakly_canonical(root, code);
  if (code) return false;
  const fs::path resolved = fs::weakly_canonical(path, code);
  // The root itself does not count as inside; otherwise remove_inside could delete the folder
  // holding all installed plugins. A path that cannot be resolved gives false, which callers treat
  // as a refusal.
  return !code && plugins::ensure_within_root(root, path) && resolved != resolved_root;
}

Result<void, PluginError> remove_inside(const fs::path& root, const fs::path& dir) {
  // Nothing there counts as success, so callers need not test for the folder first. A dangling
  // link does count as something there.
  if (!entry_exists(dir)) return {};
  if (!strictly_inside(root, dir)) {
    return Err(
        plugin_error("refusing to remove " + dir.string() + ": it is not inside " + root.string()));
  }
  std::error_code code;
  fs::remove_all(dir, code);
  if (code) return Err(plugin_error(code.message()));
  return {};
}

Result<std::string, PluginError> github_clone_url(std::string_view repo) {
  std::string_view text = vintrel::utf8::trim(repo);
  while (text.ends_with(".git")) text.remove_suffix(4);
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const std::size_t slash = text.find('/');
  const std::string shown(repo);
  // Exactly one slash is allowed, with text on both sides of it. This also guarantees that both
  // parts below are not empty, which part.front() relies on.
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos ||
      slash == 0 || slash + 1 == text.size()) {
    return Err(plugin_error("github repo must be in `owner/name` form, got `" + shown + "`"));
  }
  for (const std::string_view part : {text.substr(0, slash), text.substr(slash + 1)}) {
    if (!valid_repo_part(part)) {
      return Err(plugin_error("github repo `" + shown + "` contains disallowed characters"));
    }
    if (part.front() == '-') {
      return Err(plugin_error("github repo `" + shown + "` segment must not start with '-'"));
    }
  }
  return std::string(kGithubAddress) + "/" + std::string(text) + ".git";
}

Result<void, PluginError> check_source_path(std::string_view path) {
  // An empty path is accepted here. For a path source it means the marketplace folder itself,
  // while fetch_git_subdir refuses it on its own.
  if (path.empty()) return {};
  const fs::path parsed{std::string(path)};
  // A NUL byte is refused because system calls would end the path there and use a different one
  // from the one checked.
  bool refused = parsed.has_root_directory() || path.find('\0') != std::string_view::npos;
  // Whole components are compared, so "a..b" is allowed, while "a/../b" is refused even though it
  // would stay inside.
  for (const fs::path& part : parsed) refused = refused || part == "..";
  if (refused) {
    return Err(plugin_error("plugin source path '" + std::string(path) +
                            "' contains disallowed components"));
  }
  return {};
}

std::string normalize_git_url(std::string_view address) {
  std::string_view text = vintrel::utf8::trim(address);
  while (text.ends_with('/')) text.remove_suffix(1);
  while (text.ends_with(".git")) text.remove_suffix(4);
  return std::string(text);
}

// "./tools/fmt/" becomes "tools/fmt". Nothing is checked here; check_source_path has to run on the
// path as well.
std::string normalize_subdir_path(std::string_view path) {
  return strip_trailing_slashes(strip_leading_dot_slashes(path));
}

Result<std::string, PluginError> resolve_subdir_repo_url(std::string_view address) {
  // Either mark shows a full address, which goes to validate_git_url even when it contains a
  // single slash, as "git@host:owner/repo" does.
  const bool explicit_address =
      address.find("://") != std::string_view::npos || address.find('@') != std::string_view::npos;
  const auto slashes = std::count(address.begin(), address.end(), '/');
  // "octo/tool" is taken as a GitHub repository. "/octo" and "a/b/c" are not, and without a scheme
  // they fail the validation below.
  if (!explicit_address && slashes == 1 && !address.starts_with('/')) {
    return github_clone_url(address);
  }
  VINTREL_TRY_VOID(validate_git_url(address));
  return std::string(address);
}

Result<void, PluginError> clone_git_source(std::string_view address, const fs::path& dest,
                                           const plugins::GitPin& pin) {
  // The most exact pin wins: commit, then tag, then ref. The branch is kept apart because it is
  // given to the clone, while the target is checked out afterwards.
  const std::optional<std::string> target = pin.commit ? pin.commit : pin.tag ? pin.tag : pin.ref;
  const auto program = detect_git();
  if (!program) {
    VINTREL_TRY_VOID(embedded_git::clone(address, dest, pin.branch, !target.has_value()));
    if (target) VINTREL_TRY_VOID(embedded_git::checkout_detach(dest, *target));
    return {};
  }
  std::vector<std::string> args = {"clone"};
  // With a target the full history is cloned, since one commit of depth might not contain the
  // commit or tag asked for.
  if (!target) args.insert(args.end(), {"--depth", "1"});
  if (pin.branch) args.insert(args.end(), {"--branch", *pin.branch});
  args.insert(args.end(), {"--", std::string(address), dest.string()});
  const GitRun run = run_git(*program, args, std::nullopt);
  if (!run.started) return Err(PluginError{"spawn git clone", run.start_error});
  if (run.code != 0) return Err(git_failure("clone", "克隆", address, run));
  if (target) {
    // The target becomes a commit id first ("--end-of-options" keeps one that begins with "-" a
    // revision), so that checkout never reads it as an option.
    const std::string failure = "git checkout " + *target + " failed: ";
    // "^{commit}" follows an annotated tag to the commit it points at and fails for an object that
    // leads to none; "--verify" insists on exactly one object.
    const GitRun resolved =
        run_git(*program,
                std::vector<std::string>{"rev-parse", "--verify", "--end-of-options",
                                         *target + "^{commit}"},
                dest);
    if (!resolved.started) return Err(PluginError{"spawn git checkout", resolved.start_error});
    if (resolved.code != 0) return Err(plugin_error(failure + resolved.stderr_text));
    const std::string commit(vintrel::utf8::trim(resolved.stdout_text));
    // Detaching puts HEAD on the pinned commit itself, so it does not follow a branch.
    VINTREL_TRY_VOID(
        run_step(*program, {"checkout", "--detach", commit}, dest, "checkout", failure));
  }
  return {};
}

// Copies into a folder that may already exist, replacing files of the same name and keeping
// others. An error stops the copy and leaves what was written so far.
Result<void, PluginError> copy_plugin_dir(const fs::path& src, const fs::path& dest) {
  std::error_code code;
  fs::create_directories(dest, code);
  if (code) return Err(plugin_error("create " + dest.string() + ": " + code.message()));
  fs::directory_iterator entries(src, code);
  if (code) return Err(plugin_error("read " + src.string() + ": " + code.message()));
  for (const fs::directory_entry& entry : entries) {
    const fs::path to = dest / entry.path().filename();
    // The status of the entry itself is read, not that of a link's target, so a link to a folder
    // is not descended into and cannot draw in files from elsewhere or cause an endless loop.
    const fs::file_status status = entry.symlink_status(code);
    if (code) return Err(plugin_error("stat " + entry.path().string() + ": " + code.message()));
    if (fs::is_directory(status)) {
      VINTREL_TRY_VOID(copy_plugin_dir(entry.path(), to));
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(entry.path(), to, fs::copy_options::overwrite_existing, code);
      if (code) return Err(plugin_error("copy " + entry.path().string() + ": " + code.message()));
    }
    // Links, sockets, pipes and devices are skipped.
  }
  return {};
}

// A record is stale when nothing exists at its plugin_dir. Without a plugin home there is nowhere
// to look, and it counts as stale too.
bool is_stale_entry(const InstalledPluginEntry& entry) {
  const auto plugin_home = plugins::plugin_home();
  if (!plugin_home) return true;
  return !entry_exists(*plugin_home / entry.plugin_dir);
}

namespace installer {

Result<InstalledPluginInfo, PluginError> install(std::string_view name,
                                                 std::string_view marketplace) {
  VINTREL_TRY(const fs::path plugin_home, home());
  VINTREL_TRY(const plugins::MarketplacesFile registry,
              plugins::state::load_marketplaces_file(*plugins::marketplaces_file_path()));
  const auto found = registry.marketplaces.find(std::string(marketplace));
  if (found == registry.marketplaces.end()) {
    return Err(plugin_error("marketplace `" + std::string(marketplace) + "` not registered"));
  }
  const plugins::MarketplaceEntry& market = found->second;
  const std::string clean = sanitized(name);
  // The registry may list the name as typed or in its sanitized form, so either one is accepted.
  if (std::find_if(market.plugins.begin(), market.plugins.end(), [&](const std::string& listed) {
        return listed == name || listed == clean;
      }) == market.plugins.end()) {
    return Err(plugin_error("plugin `" + std::string(name) + "` not found in marketplace `" +
                            std::string(marketplace) + "`"));
  }
  const std::string market_dir = "marketplaces/" + std::string(marketplace);
  if (!entry_exists(plugin_home / market_dir)) {
    return Err(plugin_error("marketplace `" + std::string(marketplace) +
                            "` clone is missing — run `/plugin update " + std::string(marketplace) +
                            "` to restore it"));
  }
  // Passing true lets a marketplace folder without a manifest stand for a single plugin with the
  // requested name.
  VINTREL_TRY(const PluginEntry entry, manifest_entry(plugin_home / market_dir, name, true));
  // An empty name would make the install folder the marketplace's own folder under "installed/",
  // so it must be stopped before anything is placed.
  if (clean.empty()) {
    return Err(plugin_error("plugin name `" + std::string(name) + "` sanitized to empty string"));
  }
  // The plugin is placed first and recorded last, so a failed fetch or check leaves the
  // installed-plugins file as it was.
  VINTREL_TRY(const std::string plugin_dir,
              place_checked(plugin_home, clean, marketplace, entry, market_dir, market.source));
  VINTREL_TRY(InstalledPluginsFile file, load_installed());
  const std::string key = plugins::plugin_key(clean, marketplace);
  if (const auto recorded = file.plugins.find(key); recorded != file.plugins.end()) {
    if (!is_stale_entry(recorded->second)) {
      if (plugin_dir.size() >= kInstalledPrefix.size() &&
          plugin_dir.starts_with(kInstalledPrefix)) {
        static_cast<void>(remove_inside(plugin_home / "installed", plugin_home / plugin_dir));
      }
      return Err(plugin_error(already_installed_text(key)));
    }
    file.plugins.erase(recorded);
  }
  // The enabled flag and the scope are not set here and keep the defaults of InstalledPluginEntry.
  InstalledPluginEntry record;
  record.marketplace = std::string(marketplace);
  record.plugin = clean;
  record.plugin_dir = plugin_dir;
  record.installed_at = now_rfc3339();
  record.version = entry.version;
  file.plugins[key] = record;
  VINTREL_TRY_VOID(save_installed(file));
  return info_of(record);
}

// Returns the plugin's folder relative to the plugin home, the form stored in plugin_dir. Nothing
// is recorded here; the callers do that once the folder has been checked.
Result<std::string, PluginError>
install_external(std::string_view plugin, std::string_view marketplace, const PluginEntry& entry,
                 std::string_view marketplace_dir, std::string_view marketplace_address) {
  // A path source is not copied: "./plugins/fmt/" in "marketplaces/m" gives
  // "marketplaces/m/plugins/fmt", a folder inside the clone. With an empty path the plugin is the
  // clone's top folder.
  if (const auto* path = std::get_if<plugins::PathSource>(&entry.source)) {
    VINTREL_TRY_VOID(check_source_path(path->path));
    const std::string rest = strip_leading_dot_slashes(path->path);
    if (rest.empty()) return std::string(marketplace_dir);
    return std::string(marketplace_dir) + "/" + strip_trailing_slashes(rest);
  }
  const auto* source = std::get_if<ExternalSource>(&entry.source);
  if (source == nullptr) {
    // OtherSource has to be the one alternative left at this point; std::get throws for a further
    // one, so a new source type needs its own branch above.
    const auto& other = std::get<plugins::OtherSource>(entry.source);
    return Err(
        plugin_error("plugin `" + entry.name +
                     "` uses an unsupported source type and cannot be installed by this build: " +
                     vintrel::json::dump(*other.value)));
  }
  using Kind = ExternalSource::Kind;
  // Git sub-folders and local folders are left out because the shortcut below returns the
  // marketplace's top folder, which would not be the plugin they name.
  const bool cloned =
      source->kind == Kind::Url || source->kind == Kind::Git || source->kind == Kind::Github;
  if (cloned) {
    const plugins::GitPin& pin = source->pin;
    // Any pin asks for a particular revision, which the marketplace's clone need not be at, so a
    // pinned source gets its own clone.
    const bool pinned = pin.branch || pin.tag || pin.commit || pin.ref;
    const auto address = source->kind == Kind::Github
                             ? github_clone_url(source->repo)
                             : Result<std::string, PluginError>(source->url);
    // An unpinned plugin living in the marketplace's own repository is already on disk and is used
    // from there. A malformed GitHub name is passed over here and reported by the switch below.
    if (address && !pinned &&
        normalize_git_url(*address) == normalize_git_url(marketplace_address)) {
      return std::string(marketplace_dir);
    }
  }
  VINTREL_TRY(const fs::path plugin_home, home());
  const std::string relative =
      std::string(kInstalledPrefix) + std::string(marketplace) + "/" + std::string(plugin);
  const fs::path dest = plugin_home / relative;
  // Names read from the state files never lead the fetch out of "installed/".
  if (!strictly_inside(plugin_home / "installed" / std::string(marketplace), dest) ||
      !strictly_inside(plugin_home / "installed", dest.parent_path())) {
    return Err(plugin_error("plugin install dir " + dest.string() + " is not inside " +
                            (plugin_home / "installed").string()));
  }
  // An install that failed during its clone or copy can leave this folder behind. It is replaced
  // when no record names it, since a clone needs an empty target and a copy would mix old and new
  // files.
  if (entry_exists(dest)) {
    const auto file = load_installed();
    if (file && file->plugins.contains(plugins::plugin_key(plugin, marketplace))) {
      return Err(
          plugin_error("plugin install dir already exists and is registered: " + dest.string()));
    }
    if (auto removed = remove_inside(plugin_home / "installed", dest); !removed) {
      return Err(wrapped("failed to remove stale install dir " + dest.string(), removed.error()));
    }
  }
  std::error_code ignored;
  // A failure here is not reported by itself; the clone or copy that follows fails for want of the
  // folder and explains it.
  fs::create_directories(dest.parent_path(), ignored);
  switch (source->kind) {
  case Kind::Url:
  case Kind::Git: {
    // clone_git_source does not check its address, so it has to happen before the call. The GitHub
    // case needs no such step, as github_clone_url builds the address from checked parts.
    VINTREL_TRY_VOID(validate_git_url(source->url));
    if (auto cloned_now = clone_git_source(source->url, dest, source->pin); !cloned_now) {
      return Err(wrapped("clone " + source->url, cloned_now.error()));
    }
    return relative;
  }
  case Kind::Github: {
    VINTREL_TRY(const std::string address, github_clone_url(source->repo));
    if (auto cloned_now = clone_git_source(address, dest, source->pin); !cloned_now) {
      return Err(wrapped("clone " + address, cloned_now.error()));
    }
    return relative;
  }
  case Kind::GitSubdir: {
    std::string subdir;
    VINTREL_TRY_VOID(fetch_git_subdir(*source, dest, &subdir));
    // The plugin is a folder within the clone: "installed/m/p" with the sub-folder "tools/fmt"
    // gives "installed/m/p/tools/fmt".
    return relative + "/" + subdir;
  }
  case Kind::Local: {
    VINTREL_TRY(const fs::path from, resolve_local_path(source->path));
    if (!entry_exists(from)) {
      return Err(plugin_error("local plugin source does not exist: " + from.string()));
    }
    // The files are copied, so later edits in the source folder reach the plugin only when it is
    // placed again.
    if (auto copied = copy_plugin_dir(from, dest); !copied) {
      return Err(wrapped("copy " + from.string(), copied.error()));
    }
    return relative;
  }
  }
  // Each kind above returns, so this is reached just for a value outside the listed ones.
  return Err(plugin_error("unknown plugin source"));
}

Result<InstalledPluginInfo, PluginError> update_plugin(std::string_view name,
                                                       std::string_view marketplace) {
  VINTREL_TRY(const fs::path plugin_home, home());
  const std::string clean = sanitized(name);
  const std::string key = plugins::plugin_key(clean, marketplace);
  VINTREL_TRY(InstalledPluginsFile file, load_installed());
  const auto recorded = file.plugins.find(key);
  if (recorded == file.plugins.end())
    return Err(plugin_error("plugin `" + key + "` not installed"));
  VINTREL_TRY(const plugins::MarketplacesFile registry,
              plugins::state::load_marketplaces_file(*plugins::marketplaces_file_path()));
  const auto found = registry.marketplaces.find(std::string(marketplace));
  if (found == registry.marketplaces.end()) {
    return Err(plugin_error("marketplace `" + std::string(marketplace) + "` not registered"));
  }
  const std::string market_dir = "marketplaces/" + std::string(marketplace);
  if (!entry_exists(plugin_home / market_dir)) {
    return Err(plugin_error("marketplace `" + std::string(marketplace) +
                            "` clone is missing — 请先同步市场再更新"));
  }
  // This is the last check before the old copy is deleted. Passing false means that a folder
  // without a manifest ends the update here, with the installed files untouched.
  VINTREL_TRY(const PluginEntry entry, manifest_entry(plugin_home / market_dir, name, false));
  std::optional<PluginError> removal;
  // The old copy has to go before the new one is placed: its record is still in the file, and
  // install_external refuses a folder that exists and is registered. For a path source this does
  // nothing.
  remove_fetched(plugin_home, recorded->second, &removal);
  if (removal) return Err(*removal);
  VINTREL_TRY(const std::string plugin_dir, place_checked(plugin_home, clean, marketplace, entry,
                                                          market_dir, found->second.source));
  // Just the folder and the version change, so a disabled plugin stays disabled after an update,
  // and its scope and installation time are kept.
  recorded->second.plugin_dir = plugin_dir;
  recorded->second.version = entry.version;
  VINTREL_TRY_VOID(save_installed(file));
  InstalledPluginInfo info = info_of(recorded->second);
  info.name = clean;
  info.marketplace = std::string(marketplace);
  return info;
}

Result<void, PluginError> uninstall(std::string_view name, std::string_view marketplace) {
  const std::string key = plugins::plugin_key(sanitized(name), marketplace);
  VINTREL_TRY(InstalledPluginsFile file, load_installed());
  const auto recorded = file.plugins.find(key);
  if (recorded == file.plugins.end())
    return Err(plugin_error("plugin `" + key + "` not installed"));
  // The record is copied because erase invalidates the iterator, and its folder is still needed
  // after the save.
  const InstalledPluginEntry entry = recorded->second;
  file.plugins.erase(recorded);
  // The record goes first: if saving fails, the files are still there and the plugin stays usable.
  VINTREL_TRY_VOID(save_installed(file));
  // A folder that cannot be removed does not fail the uninstall. Without a record it is an
  // unregistered leftover, which the next fetch to the same place removes.
  if (const auto plugin_home = plugins::plugin_home()) remove_fetched(*plugin_home, entry, nullptr);
  return {};
}

Result<void, PluginError> set_enabled(std::string_view name, std::string_view marketplace,
                                      bool enabled) {
  const std::string key = plugins::plugin_key(sanitized(name), marketplace);
  VINTREL_TRY(InstalledPluginsFile file, load_installed());
  const auto recorded = file.plugins.find(key);
  if (recorded == file.plugins.end())
    return Err(plugin_error("plugin `" + key + "` not installed"));
  // Asking for the state the plugin already has succeeds without rewriting the file.
  if (recorded->second.enabled == enabled) return {};
  recorded->second.enabled = enabled;
  return save_installed(file);
}

Result<std::vector<InstalledPluginInfo>, PluginError>
list_installed(const std::optional<fs::path>& workspace) {
  // An unreadable user file fails the whole listing, while the workspace files below are skipped
  // when they are missing or cannot be read.
  VINTREL_TRY(const InstalledPluginsFile user, load_installed());
  std::vector<InstalledPluginInfo> listed;
  for (const auto& [key, entry] : user.plugins) listed.push_back(info_of(entry));
  if (!workspace) return listed;
  // Entries are appended in the order user, project, local without merging, so a plugin recorded
  // in two scopes appears twice, told apart by its scope.
  for (const auto scope : {plugins::InstallScope::Project, plugins::InstallScope::Local}) {
    const auto path = plugins::scope_installed_plugins_file_path(*workspace, scope);
    if (!path || !entry_exists(*path)) continue;
    const auto file = plugins::state::load_installed_plugins_file(*path);
    if (!file) continue;
    for (const auto& [key, entry] : file->plugins) listed.push_back(info_of(entry));
  }
  return listed;
}

}  // namespace installer
}  // namespace kelvane::plugin_install
