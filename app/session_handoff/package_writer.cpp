#include "app/session_handoff/package_writer.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "app/agent_assets/output_guard.h"
#include "app/session_handoff/package_documents.h"
#include "engine/capabilities/fs.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/text.h"

namespace kelvane::session_handoff {
namespace {

namespace stdfs = std::filesystem;
namespace vfs = vintrel::capabilities::fs;
using vintrel::Err;
using vintrel::text::fill_text;

using vintrel::i18n::TextKey;
using vintrel::i18n::UiText;

constexpr UiText kNoExportDirText{TextKey::HandoffNoExportDir};
constexpr UiText kBadSessionIdText{TextKey::HandoffBadSessionId};
constexpr UiText kPackageExistsText{TextKey::HandoffPackageExists};
constexpr UiText kMkdirFailedText{TextKey::HandoffMkdirFailed};
constexpr UiText kWriteFailedText{TextKey::HandoffWriteFailed};

// A name that names exactly one new entry of the export folder: not empty, not "." or "..", and
// without a separator (nor a NUL, which would cut the name short at the system call).
bool plain_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Creates the package folder itself. mkdir(2) fails with EEXIST for anything already at the path,
// a dangling link included, so the check and the claim are one step and two generations racing
// for the same folder cannot both win.
Result<void, std::string> claim_package_folder(const stdfs::path& folder) {
  if (::mkdir(folder.c_str(), 0777) == 0) return {};
  const int error = errno;
  if (error == EEXIST) return Err(fill_text(kPackageExistsText, {folder.string()}));
  return Err(fill_text(kMkdirFailedText, {std::generic_category().message(error)}));
}

Result<void, std::string> make_folders(const stdfs::path& folder) {
  std::error_code error;
  stdfs::create_directories(folder, error);
  if (error) return Err(fill_text(kMkdirFailedText, {error.message()}));
  return {};
}

}  // namespace

Result<void, std::string> write_package_file(const stdfs::path& path, std::string_view text) {
  auto written = vfs::atomic_replace(path, text, {});
  if (written) return {};
  const vfs::FsError& error = written.error();
  const std::string cause = error.cause ? error.cause.message() : error.context;
  return Err(fill_text(kWriteFailedText, {path.string(), cause}));
}

Result<stdfs::path, std::string> write_package_in(const SourceInventory& inventory,
                                                  const HandoffDraft& draft, std::string_view model,
                                                  const stdfs::path& out_dir,
                                                  const stdfs::path& home) {
  std::error_code error;
  if (!stdfs::is_directory(out_dir, error)) {
    return Err(fill_text(kNoExportDirText, {out_dir.string()}));
  }
  VINTREL_TRY_VOID(agent_assets::ensure_output_dir_not_scanned(out_dir, home));
  const std::string& id = inventory.session_id;
  if (!plain_folder_name(id)) return Err(fill_text(kBadSessionIdText, {id}));

  const stdfs::path folder = out_dir / (std::string(kPackageFolderPrefix) + id);
  VINTREL_TRY_VOID(claim_package_folder(folder));
  const stdfs::path root = folder / id;
  VINTREL_TRY_VOID(make_folders(root / kManifestFolder));
  VINTREL_TRY_VOID(make_folders(root / kReviewFolder));

  const std::pair<stdfs::path, std::string> files[] = {
      {folder / kReadmeFile, render_package_readme(inventory)},
      {root / kPickupPromptFile, render_pickup_prompt(inventory, root)},
      {root / kHandoffDraftFile, render_handoff_draft(inventory, draft, model)},
      {root / kManifestFolder / kSourceInventoryFile, render_source_inventory(inventory)},
      {root / kReviewFolder / kDriftAuditFile, render_drift_audit(inventory, draft)},
  };
  for (const auto& [path, text] : files) VINTREL_TRY_VOID(write_package_file(path, text));
  return folder;
}

}  // namespace kelvane::session_handoff
