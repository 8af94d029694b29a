// The risk note of an approval card: one or two short Chinese sentences that tell the user what a
// tool call would actually do (the files a shell command deletes, the file a redirect overwrites,
// the host a download talks to, credential files it touches, the file a write tool replaces).
//
// `approval_risk_notes` reads nothing but its two inputs, apart from the sensitive-path matcher it
// builds from the product directories. It never fails: every input gives a non-empty text of at
// most two lines.
//
//   approval_risk::approval_risk_notes("bash", R"({"command":"rm -r src lib"})");
//   // "这条命令会删除 2 个路径：src、lib（含子目录），删除后不可恢复，请确认"
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/kernel_host/guards/shell_words.h"
#include "engine/i18n/texts.h"

namespace kelvane::approval_risk {

// Longest target, in Unicode scalar values, that `shorten_target` keeps whole.
inline constexpr std::size_t kMaxTargetChars = 48;
// Targets a deletion note lists by name before it only counts.
inline constexpr std::size_t kMaxListedTargets = 8;

inline constexpr vintrel::i18n::UiText kHomeOrRootNote{vintrel::i18n::TextKey::RiskHomeOrRoot};
inline constexpr vintrel::i18n::UiText kFileNote{vintrel::i18n::TextKey::RiskDeleteFile};
inline constexpr vintrel::i18n::UiText kDirectoryNote{vintrel::i18n::TextKey::RiskDeleteDirectory};
inline constexpr vintrel::i18n::UiText kRecursiveDirectoryNote{
    vintrel::i18n::TextKey::RiskDeleteDirectoryTree};
inline constexpr vintrel::i18n::UiText kPathsNote{vintrel::i18n::TextKey::RiskDeletePaths};
inline constexpr vintrel::i18n::UiText kRecursivePathsNote{
    vintrel::i18n::TextKey::RiskDeletePathTrees};
inline constexpr vintrel::i18n::UiText kUnnamedNote{vintrel::i18n::TextKey::RiskDeleteUnnamed};
inline constexpr vintrel::i18n::UiText kRecursiveUnnamedNote{
    vintrel::i18n::TextKey::RiskDeleteUnnamedTrees};
inline constexpr vintrel::i18n::UiText kSensitiveNote{vintrel::i18n::TextKey::RiskSensitiveFiles};
inline constexpr vintrel::i18n::UiText kOverwriteNote{vintrel::i18n::TextKey::RiskOverwrite};
inline constexpr vintrel::i18n::UiText kNetworkNote{vintrel::i18n::TextKey::RiskNetwork};
inline constexpr vintrel::i18n::UiText kRemoteHost{vintrel::i18n::TextKey::RiskRemoteHost};
inline constexpr vintrel::i18n::UiText kOperationsNote{vintrel::i18n::TextKey::RiskOperations};
inline constexpr vintrel::i18n::UiText kLocalNote{vintrel::i18n::TextKey::RiskLocal};
inline constexpr vintrel::i18n::UiText kWriteNote{vintrel::i18n::TextKey::RiskWrite};
inline constexpr vintrel::i18n::UiText kUnnamedWriteNote{vintrel::i18n::TextKey::RiskWriteUnnamed};
inline constexpr vintrel::i18n::UiText kGenericNote{vintrel::i18n::TextKey::RiskGeneric};
// The list of more than `kMaxListedTargets` targets: the first ones, then the full count.
inline constexpr vintrel::i18n::UiText kLongTargetList{vintrel::i18n::TextKey::RiskLongTargetList};

// The shell tools, after trimming and ASCII lower-casing. "bash_start" runs its command like
// "bash" (in the background), so its card must say the same about it.
inline constexpr std::string_view kShellTools[] = {"bash", "bash_start", "shell", "terminal",
                                                   "run_terminal_cmd"};
inline constexpr std::string_view kWriteTools[] = {"edit_file",      "write_file",
                                                   "create_file",    "apply_patch",
                                                   "search_replace", "parallel_edit_files"};
// The keys a write tool's path may be given under, tried in this order.
inline constexpr std::string_view kWritePathKeys[] = {"file_path", "filePath", "path",
                                                      "relative_path", "relativePath"};

// The text of the approval card of a call of `tool` with `arguments` (its JSON text).
[[nodiscard]] std::string approval_risk_notes(std::string_view tool, std::string_view arguments);

// True for the shell tools (see `kShellTools`), compared after trimming and lower-casing.
[[nodiscard]] bool is_shell_tool(std::string_view tool);

// The simple commands of a command line, cut as every guard cuts them: a separator inside quotes
// cuts too, so the notes err towards seeing more commands, never fewer.
using shell_words::split_segments;

// The number of simple commands, at least 1.
[[nodiscard]] std::size_t operation_count(std::string_view command);

using shell_words::strip_quotes;

// The program a word names: quote characters removed from both ends, the part after the last
// '/', ASCII lower case.
[[nodiscard]] std::string command_base_name(std::string_view word);

// Trimmed; more than 48 characters become the first 47 and "…".
[[nodiscard]] std::string shorten_target(std::string_view text);

// The shortened targets joined with "、"; beyond 8 the first 8 and "等共 N 个".
[[nodiscard]] std::string format_rm_target_list(std::span<const std::string> targets);

using shell_words::parse_bash_command;

}  // namespace kelvane::approval_risk
