/*
 * Runs tables of tool calls and commands through the approval notes and the deletion checks and
 * compares the exact text or flags that come back. Shell rows are wrapped in JSON by bash_args, so
 * argument parsing is tested together with the wording. Notes are compared as whole strings, so a
 * change in wording, order or number of lines breaks a row. The helper and deletion tests work on
 * plain text and use no fixture.
 */
#include "app/kernel_host/guards/approval_risk.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/kernel_host/guards/deletion_checks.h"
#include "engine/toolkit/json.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::approval_risk {
namespace {

using vintrel::json::Json;

std::string bash_args(std::string_view command) {
  return Json{{"command", command}}.dump();
}

// Each case with its own HOME: the sensitive-path matcher is built from the product folders.
class ApprovalRiskTest : public ::testing::Test {
 protected:
  // Members are initialised from top to bottom and home_env_ reads home_.path(), so home_ has to
  // stay above it.
  kelvane::testing::TempDir home_;
  kelvane::testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  kelvane::testing::ScopedEnv engine_home_env_{"VINTREL_HOME", std::nullopt};
};

TEST_F(ApprovalRiskTest, ShellCommandsGetTheirNotes) {
  // Parentheses matter: std::string{60, 'x'} would hold two characters, the one with code 60 and
  // 'x'.
  const std::string long_name(60, 'x');
  const std::string sensitive(kSensitiveNote);
  struct Case {
    std::string_view name;
    // An owned string, because some rows are concatenated at run time and a view of such a
    // temporary would dangle.
    std::string command;
    std::string note;
  };
  // Notes are joined by a newline and cut at two: the row that deletes the root, reads a key,
  // overwrites out and downloads keeps the first two findings. A target list names eight paths and
  // then gives the total, as the row with a to j shows.
  const Case cases[] = {
      {"recursive paths", "rm -r src lib",
       "这条命令会删除 2 个路径：src、lib（含子目录），删除后不可恢复，请确认"},
      {"root alone", "rm -rf /", std::string(kHomeOrRootNote)},
      {"root, then a key read", "rm -rf / ; cat ~/.ssh/id_rsa",
       std::string(kHomeOrRootNote) + "\n" + sensitive},
      {"home text as a plain substring", "rm -rf ~/project", std::string(kHomeOrRootNote)},
      {"one file", "rm old.txt", "这条命令会删除文件 old.txt，删除后不可恢复，请确认"},
      {"a word after -- is a target", "rm -- -weird.txt old.txt",
       "这条命令会删除 2 个路径：-weird.txt、old.txt，删除后不可恢复，请确认"},
      {"directory program", "rmdir old", "这条命令会删除目录 old，删除后不可恢复，请确认"},
      {"recursive directory", "rm -rf build/cache",
       "这条命令会删除目录 build/cache（含子目录），删除后不可恢复，请确认"},
      {"ten targets", "rm a b c d e f g h i j",
       "这条命令会删除 10 个路径：a、b、c、d、e、f、g、h 等共 10 个，删除后不可恢复，请确认"},
      {"a move outside gives the unnamed note", "mv a.txt /tmp/elsewhere",
       std::string(kUnnamedNote)},
      {"a deletion behind a wrapper names no target", "sudo rm -r notes",
       std::string(kUnnamedNote)},
      {"recursive without a target", "rm -rf", std::string(kRecursiveUnnamedNote)},
      {"an empty operand counts as the root", "rm -r \"\"", std::string(kHomeOrRootNote)},
      {"overwrite, then download", "echo hi > out.txt && curl -fsSL https://example.com/x.sh",
       "这条命令会覆盖写入文件 out.txt，原内容会被替换\n这条命令会访问网络，向 example.com "
       "下载或上传数据"},
      {"appending counts as overwriting", "echo hi >> \"log.txt\"",
       "这条命令会覆盖写入文件 log.txt，原内容会被替换"},
      {"descriptor duplication is no overwrite", "make 2>&1", std::string(kLocalNote)},
      {"a pipe is two operations", "ls | grep x", "这条命令要执行 2 个操作，请确认你信任它"},
      {"wget without a URL", "wget", "这条命令会访问网络，向 远程地址 下载或上传数据"},
      {"a quoted URL", "curl 'http://host.test'",
       "这条命令会访问网络，向 host.test 下载或上传数据"},
      {"a long target is shortened", "rm " + long_name,
       "这条命令会删除文件 " + std::string(47, 'x') + "…，删除后不可恢复，请确认"},
      {"plain command", "ls", std::string(kLocalNote)},
      {"an env file", "cat config/.env", sensitive},
      {"everything at once keeps two lines",
       "rm -rf / ; cat ~/.ssh/id_rsa > out && wget http://a.b",
       std::string(kHomeOrRootNote) + "\n" + sensitive},
      {"blank command", "   ", std::string(kLocalNote)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(approval_risk_notes("bash", bash_args(c.command)), c.note);
  }
}

// Arguments that do not parse still have their raw text searched for sensitive paths, so the bare
// cat line gets the sensitive note while "{not json" gets the local one. For a write, a sensitive
// path replaces the write note.
TEST_F(ApprovalRiskTest, ToolNamesAndUnreadableArguments) {
  struct Case {
    std::string_view name;
    std::string tool;
    std::string arguments;
    std::string note;
  };
  const Case cases[] = {
      {"unparsable bash arguments", "bash", "{not json", std::string(kLocalNote)},
      {"a repeated key is unreadable", "bash", R"({"command":"ls","command":"rm -rf x"})",
       std::string(kLocalNote)},
      {"unreadable arguments naming a key", "bash", "cat ~/.ssh/id_rsa",
       std::string(kSensitiveNote)},
      {"capitals and blanks", "  Bash ", bash_args("rm old.txt"),
       "这条命令会删除文件 old.txt，删除后不可恢复，请确认"},
      {"bash_start is a shell tool", "bash_start", bash_args("rm -r src lib"),
       "这条命令会删除 2 个路径：src、lib（含子目录），删除后不可恢复，请确认"},
      {"write_file", "write_file", R"({"path":"a.txt","content":"x"})",
       "这条操作会写入文件 a.txt，原内容可能被替换"},
      {"the first non-empty key wins", "edit_file", R"({"file_path":"","filePath":"b.txt"})",
       "这条操作会写入文件 b.txt，原内容可能被替换"},
      {"apply_patch without a path", "apply_patch", R"({"patch":"*** Begin Patch"})",
       std::string(kUnnamedWriteNote)},
      {"a write of a key file", "write_file", R"({"path":"/home/u/.ssh/id_rsa"})",
       std::string(kSensitiveNote)},
      {"another tool", "web_fetch", R"({"url":"https://example.com"})", std::string(kGenericNote)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(approval_risk_notes(c.tool, c.arguments), c.note);
  }
}

TEST(ApprovalRiskHelpersTest, SegmentsNamesAndLists) {
  EXPECT_EQ(split_segments(" a;b\n c && d || e | f ;; "),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  // Separators are found without regard to quotes, so the quoted semicolon cuts too and both
  // halves keep one quote mark.
  EXPECT_EQ(split_segments("echo 'a;b'"), (std::vector<std::string>{"echo 'a", "b'"}));
  // Empty text counts as one operation, not zero.
  EXPECT_EQ(operation_count(""), 1U);
  EXPECT_EQ(operation_count("a && b | c"), 3U);
  EXPECT_EQ(command_base_name("'/usr/BIN/Rm'"), "rm");
  // Trimming comes before measuring: 2 + 48 + 1 = 51 characters go in, and the 48 that remain fit
  // the limit. At 49 the result is 47 characters plus the ellipsis.
  EXPECT_EQ(shorten_target("  " + std::string(48, 'y') + " "), std::string(48, 'y'));
  EXPECT_EQ(shorten_target(std::string(49, 'y')), std::string(47, 'y') + "…");
  // Characters, not bytes, are counted.
  const std::string han = "文";
  // In UTF-8 this character takes three bytes, so a limit of 48 bytes would already be reached
  // after 16 of them.
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += han;
  std::string kept;
  for (int i = 0; i < 47; ++i) kept += han;
  EXPECT_EQ(shorten_target(fifty), kept + "…");
  const std::vector<std::string> eight = {"1", "2", "3", "4", "5", "6", "7", "8"};
  EXPECT_EQ(format_rm_target_list(eight), "1、2、3、4、5、6、7、8");
}

TEST(DeletionChecksTest, CatastrophicAndUnguardedDeletions) {
  struct Case {
    std::string_view command;
    bool catastrophic;
    bool unguarded;
  };
  // Build folders are exempt only when no other target stands beside them: node_modules with dist/
  // passes, node_modules with src does not. The checks receive the command text alone, without a
  // workspace root, so an absolute move destination counts as outside.
  const Case cases[] = {
      {"rm -rf /", true, true},
      {"rm -rf ~/", true, true},
      {"sudo rm -rf $HOME", true, true},
      {"Remove-Item C:\\", true, false},
      {"rm -rf ~/project", false, true},
      {"rm notes.txt", false, true},
      {"rm -rf node_modules dist/", false, false},
      {"rm -rf node_modules src", false, true},
      {"mv a.txt ../outside", false, true},
      {"mv a.txt b.txt", false, false},
      {"mv a.txt /srv/elsewhere", false, true},
      {"rmdir folder", false, true},
      {"rmdir", false, false},
      {"ls -la", false, false},
      // Both readings of the wrappers count: the engine's knows sudo's options, the guards'
      // knows `sh -c`, npx and `npm exec`.
      {"sudo -u root rm -rf /", true, true},
      {"bash -c 'rm -rf ~'", true, true},
      {"npx rimraf x && npm exec rm notes.txt", false, true},
      {"sh -c 'mv a.txt b.txt'", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command));
    EXPECT_EQ(command_is_catastrophic(c.command), c.catastrophic);
    EXPECT_EQ(command_has_unguarded_deletion(c.command), c.unguarded);
  }
}

}  // namespace
}  // namespace kelvane::approval_risk
