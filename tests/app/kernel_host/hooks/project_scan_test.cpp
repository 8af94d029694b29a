#include "app/kernel_host/hooks/project_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/conversation.h"
#include "engine/kernel/message.h"
#include "tests/support/temp_dir.h"

namespace kelvane::hooks {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::TempDir;
using vintrel::kernel::Conversation;
using vintrel::kernel::Message;

constexpr std::string_view kSnapshotHeading =
    "=== PROJECT SNAPSHOT — auto-scanned once at session start; this is a snapshot, read files for "
    "live/full detail ===\n";

std::string two_digits(int i) {
  return (i < 10 ? "0" : "") + std::to_string(i);
}

TEST(ProjectScanTest, ASmallProjectGivesTheWholeSnapshot) {
  TempDir root;
  root.write("src/main.cpp", "int main() {}\n");
  root.write("src/util/strings.h", "");
  root.write("src/.hidden", "");
  root.write("src/build/out.o", "");
  root.write("node_modules/left-pad/index.js", "");
  root.write(".git/HEAD", "ref: refs/heads/main\n");
  root.write(".env", "SECRET=1\n");
  root.write("package.json", "{}");
  root.write("tsconfig.json", "{}");
  root.write("README.md", "# Demo\n\nA small demo.  \n\n\n");
  fs::create_directory(root.path() / "docs");

  const std::optional<std::string> text = project_snapshot_text(root.path());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, std::string(kSnapshotHeading) +
                       "Project type: Node/JS, TypeScript\n"
                       "Top-level entries: docs/, src/, README.md, package.json, tsconfig.json\n"
                       "Inside top-level directories:\n"
                       "  docs/: (empty)\n"
                       "  src/: util/, main.cpp\n"
                       "README (head):\n"
                       "# Demo\n\nA small demo.");
}

TEST(ProjectScanTest, ListsAreBoundedAndSayHowMuchWasLeftOut) {
  struct Case {
    std::string_view name;
    std::vector<std::string> files;
    std::vector<std::string> expected_parts;
    std::vector<std::string> absent_parts;
  };
  std::vector<std::string> fifty_five;
  for (int i = 0; i < 55; ++i) fifty_five.push_back("f" + two_digits(i) + ".txt");
  std::vector<std::string> fourteen_folders;
  for (int i = 0; i < 14; ++i) fourteen_folders.push_back("d" + two_digits(i) + "/x.txt");
  std::vector<std::string> crowded_folder;
  for (int i = 0; i < 22; ++i) crowded_folder.push_back("lib/m" + two_digits(i) + ".rs");

  const std::vector<Case> cases = {
      {"55 top-level entries show 50",
       fifty_five,
       {"f48.txt, f49.txt, … (+5 more)"},
       {"f50.txt", "Inside top-level directories"}},
      {"14 folders expand 12",
       fourteen_folders,
       {"  d11/: x.txt", "Top-level entries: d00/, d01/"},
       {"  d12/:", "  d13/:"}},
      {"a folder shows 20 of its entries",
       crowded_folder,
       {"  lib/: m00.rs, m01.rs", "m19.rs, … (+2 more)"},
       {"m20.rs"}},
      {"only skipped entries",
       {".git/HEAD", "node_modules/a/b.js"},
       {"Top-level entries: (empty)"},
       {"Project type", "Inside top-level directories"}},
      {"Python is named once for both of its markers",
       {"pyproject.toml", "requirements.txt", "Dockerfile"},
       {"Project type: Python, Docker\n"},
       {"Python, Python"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (const std::string& file : c.files) root.write(file, "");
    const std::optional<std::string> text = project_snapshot_text(root.path());
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(text->starts_with(kSnapshotHeading));
    for (const std::string& part : c.expected_parts) {
      EXPECT_NE(text->find(part), std::string::npos) << part << "\n" << *text;
    }
    for (const std::string& part : c.absent_parts) {
      EXPECT_EQ(text->find(part), std::string::npos) << part << "\n" << *text;
    }
  }
}

TEST(ProjectScanTest, TheReadmeHeadKeepsItsFirstCharacters) {
  struct Case {
    std::string_view name;
    std::string content;
    std::string expected_head;
  };
  const std::string long_ascii(3000, 'a');
  // Only the first 4800 bytes are read; 1200 characters of three bytes lie well inside them.
  const std::string chinese = [] {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "中";
    return text;
  }();
  const std::string chinese_1200 = [] {
    std::string text;
    for (int i = 0; i < 1200; ++i) text += "中";
    return text;
  }();
  const std::vector<Case> cases = {
      {"1200 characters kept", long_ascii, std::string(1200, 'a')},
      {"characters, not bytes", chinese, chinese_1200},
      {"invalid bytes become replacement characters", "ok \xff done\n", "ok \xEF\xBF\xBD done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    root.write("Readme.txt", c.content);
    const std::optional<std::string> text = project_snapshot_text(root.path());
    ASSERT_TRUE(text.has_value());
    const std::size_t at = text->find("\nREADME (head):\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text->substr(at + 16), c.expected_head);
  }
}

TEST(ProjectScanTest, SymbolicLinksAreListedAsFilesAndNotFollowed) {
  TempDir root;
  TempDir elsewhere;
  elsewhere.write("secret/key.pem", "");
  fs::create_directory_symlink(elsewhere.path() / "secret", root.path() / "linked");
  root.write("real/a.txt", "");
  const std::optional<std::string> text = project_snapshot_text(root.path());
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("Top-level entries: real/, linked\n"), std::string::npos) << *text;
  EXPECT_EQ(text->find("key.pem"), std::string::npos);

  // A README linked to a file outside the project (the user's key) is listed, never read.
  elsewhere.write("id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  fs::create_symlink(elsewhere.path() / "id_ed25519", root.path() / "README.md");
  const std::optional<std::string> with_readme = project_snapshot_text(root.path());
  ASSERT_TRUE(with_readme.has_value());
  EXPECT_NE(with_readme->find("real/, README.md, linked"), std::string::npos) << *with_readme;
  EXPECT_EQ(with_readme->find("PRIVATE KEY"), std::string::npos) << *with_readme;
}

TEST(ProjectScanTest, AReadmeThatIsNoRegularFileIsLeftOut) {
  TempDir root;
  ASSERT_EQ(::mkfifo((root.path() / "README.md").c_str(), 0600), 0);
  const std::optional<std::string> text = project_snapshot_text(root.path());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, std::string(kSnapshotHeading) + "Top-level entries: README.md");
}

TEST(ProjectScanTest, SessionStartPlacesOneSnapshotAndAMissingRootNone) {
  TempDir root;
  root.write("go.mod", "module x\n");
  SessionProjectScanHook hook(root.path());

  Conversation conversation({Message::system("persona"), Message::system("context")});
  hook.session_start(conversation, false);
  ASSERT_EQ(conversation.messages.size(), 3u);
  const std::string first = conversation.messages[2].text;
  EXPECT_TRUE(first.starts_with(kSnapshotPrefix));
  EXPECT_NE(first.find("Project type: Go\n"), std::string::npos);

  // A restored conversation: the stale snapshot is refreshed where it stands.
  root.write("Gemfile", "");
  conversation.push(Message::user("hi"));
  hook.session_start(conversation, true);
  hook.session_start(conversation, true);
  ASSERT_EQ(conversation.messages.size(), 4u);
  EXPECT_NE(conversation.messages[2].text.find("Project type: Go, Ruby\n"), std::string::npos);

  Conversation untouched({Message::system("persona")});
  SessionProjectScanHook missing(root.path() / "gone");
  missing.session_start(untouched, false);
  EXPECT_EQ(untouched.messages, (std::vector<Message>{Message::system("persona")}));
}

}  // namespace
}  // namespace kelvane::hooks
