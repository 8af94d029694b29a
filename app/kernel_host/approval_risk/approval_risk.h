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

#include "app/kernel_host/shell_words/shell_words.h"

namespace kelvane::approval_risk {

// Longest target, in Unicode scalar values, that `shorten_target` keeps whole.
inline constexpr std::size_t kMaxTargetChars = 48;
// Targets a deletion note lists by name before it only counts.
inline constexpr std::size_t kMaxListedTargets = 8;

inline constexpr std::string_view kHomeOrRootNote =
    "这条命令会删除主目录或系统根目录（含子目录），删除后不可恢复，请确认";
inline constexpr std::string_view kFileNote = "这条命令会删除文件 {}，删除后不可恢复，请确认";
inline constexpr std::string_view kDirectoryNote = "这条命令会删除目录 {}，删除后不可恢复，请确认";
inline constexpr std::string_view kRecursiveDirectoryNote =
    "这条命令会删除目录 {}（含子目录），删除后不可恢复，请确认";
inline constexpr std::string_view kPathsNote =
    "这条命令会删除 {} 个路径：{}，删除后不可恢复，请确认";
inline constexpr std::string_view kRecursivePathsNote =
    "这条命令会删除 {} 个路径：{}（含子目录），删除后不可恢复，请确认";
inline constexpr std::string_view kUnnamedNote = "这条命令会删除指定路径，删除后不可恢复，请确认";
inline constexpr std::string_view kRecursiveUnnamedNote =
    "这条命令会删除指定路径（含子目录），删除后不可恢复，请确认";
inline constexpr std::string_view kSensitiveNote =
    "这条操作会读写敏感文件（.ssh / .env 等），可能造成泄露";
inline constexpr std::string_view kOverwriteNote = "这条命令会覆盖写入文件 {}，原内容会被替换";
inline constexpr std::string_view kNetworkNote = "这条命令会访问网络，向 {} 下载或上传数据";
inline constexpr std::string_view kRemoteHost = "远程地址";
inline constexpr std::string_view kOperationsNote = "这条命令要执行 {} 个操作，请确认你信任它";
inline constexpr std::string_view kLocalNote = "这条命令将在本机执行，请确认你信任它";
inline constexpr std::string_view kWriteNote = "这条操作会写入文件 {}，原内容可能被替换";
inline constexpr std::string_view kUnnamedWriteNote = "这条操作会写入文件，原内容可能被替换";
inline constexpr std::string_view kGenericNote = "请确认你信任这次操作后再允许";
// The list of more than `kMaxListedTargets` targets: the first ones, then the full count.
inline constexpr std::string_view kLongTargetList = "{} 等共 {} 个";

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
