#include "engine/capabilities/instructions.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace vintrel::capabilities::instructions {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::TempDir;

class InstructionsTest : public ::testing::Test {
 protected:
  InstructionsTest() {
    stdfs::create_directories(global());
    stdfs::create_directories(project());
  }

  stdfs::path global() const { return root_.path() / "home" / ".vintrel"; }
  stdfs::path project() const { return root_.path() / "project"; }
  stdfs::path write(const stdfs::path& path, std::string_view text) const {
    return root_.write(path.lexically_relative(root_.path()).string(), text);
  }
  std::string render() const { return render_instructions(global(), project()); }

  static std::string block(std::string_view kind, const stdfs::path& path, std::string_view text) {
    return "=== " + std::string(kind) + " INSTRUCTIONS (" + path.string() + ") ===\n" +
           std::string(text);
  }
  static std::string rendered(std::initializer_list<std::string> blocks) {
    std::string out(kPrecedencePreamble);
    for (const std::string& b : blocks) out += "\n\n" + b;
    return out;
  }

  TempDir root_;
};

TEST_F(InstructionsTest, NoFilesRenderNothing) {
  EXPECT_EQ(render(), "");
}

TEST_F(InstructionsTest, OnlyAUserFileGivesThePreambleAndTheUserBlock) {
  write(project() / ".vintrel.user.md", "\n\n  prefer tabs  \n\n");
  EXPECT_EQ(render(), rendered({block("USER", project() / ".vintrel.user.md", "prefer tabs")}));
}

TEST_F(InstructionsTest, BlocksComeInGlobalProjectUserOrder) {
  write(global() / "VINTREL.md", "global rule");
  write(project() / "AGENTS.md", "project rule");
  write(project() / ".vintrel.user.md", "user rule");
  EXPECT_EQ(render(), rendered({block("GLOBAL", global() / "VINTREL.md", "global rule"),
                                block("PROJECT", project() / "AGENTS.md", "project rule"),
                                block("USER", project() / ".vintrel.user.md", "user rule")}));
}

TEST_F(InstructionsTest, FirstProjectCandidateWins) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> files;  // written with their own name as text
    std::vector<std::string_view> directories;
    std::string_view chosen;  // empty: no project block
  };
  const Case cases[] = {
      {"AGENTS.md before CLAUDE.md", {"AGENTS.md", "CLAUDE.md"}, {}, "AGENTS.md"},
      {".vintrel.md before all", {"CLAUDE.md", "AGENTS.md", ".vintrel.md"}, {}, ".vintrel.md"},
      {"VINTREL.md before AGENTS.md", {"AGENTS.md", "VINTREL.md"}, {}, "VINTREL.md"},
      {"lower-case claude.md last", {"claude.md"}, {}, "claude.md"},
      {"a directory is skipped", {"CLAUDE.md"}, {"AGENTS.md"}, "CLAUDE.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    for (std::string_view file : c.files) dir.write(std::string(file), std::string(file));
    for (std::string_view sub : c.directories) stdfs::create_directories(dir.path() / sub);
    EXPECT_EQ(render_instructions(dir.path() / "no-global", dir.path()),
              rendered({block("PROJECT", dir.path() / c.chosen, c.chosen)}));
  }
}

TEST_F(InstructionsTest, EmptyFirstCandidateHidesTheLaterOnes) {
  write(project() / "AGENTS.md", " \n\t\n");
  write(project() / "CLAUDE.md", "never read");
  EXPECT_EQ(render(), "");
}

TEST_F(InstructionsTest, IllFormedUtf8IsSkipped) {
  write(project() / "AGENTS.md", "bad \xFF byte");
  write(project() / ".vintrel.user.md", "ok");
  EXPECT_EQ(render(), rendered({block("USER", project() / ".vintrel.user.md", "ok")}));
}

TEST_F(InstructionsTest, CapCutsAtACharacterBoundaryWithinTheByteLimit) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string expected;
  };
  const std::string exact(kMaxInstructionBytes, 'a');
  std::string wide;
  while (wide.size() < 2 * kMaxInstructionBytes) wide += "\xE4\xB8\xAD";  // 3 bytes each
  const std::string notice = "\n" + std::string(kTruncationNotice);
  const Case cases[] = {
      {"exactly the cap after trimming", "\n\n" + exact + "\n\n", exact},
      {"2 MiB of ASCII", std::string(2 * kMaxInstructionBytes, 'b'),
       std::string(kMaxInstructionBytes, 'b') + notice},
      {"2 MiB of three-byte characters", wide,
       wide.substr(0, kMaxInstructionBytes / 3 * 3) + notice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path file = write(project() / "AGENTS.md", c.text);
    const std::optional<std::string> read = read_instruction_file(file);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), c.expected.size());
    EXPECT_TRUE(*read == c.expected);
  }
}

TEST_F(InstructionsTest, ReadInstructionFileSkipsWhatIsNotARegularFile) {
  stdfs::create_directories(project() / "dir.md");
  ASSERT_EQ(::mkfifo((project() / "fifo.md").c_str(), 0600), 0);
  EXPECT_EQ(read_instruction_file(project() / "missing.md"), std::nullopt);
  EXPECT_EQ(read_instruction_file(project() / "dir.md"), std::nullopt);
  EXPECT_EQ(read_instruction_file(project() / "fifo.md"), std::nullopt);
  EXPECT_EQ(read_instruction_file(write(project() / "a.md", "\n text \n")), "text");
}

TEST_F(InstructionsTest, LinkToAFileOutsideBothDirectoriesIsNotRead) {
  const stdfs::path secret = write(root_.path() / "elsewhere" / "id_ed25519", "PRIVATE KEY");
  stdfs::create_symlink(secret, project() / "AGENTS.md");
  stdfs::create_symlink(secret, global() / "VINTREL.md");
  stdfs::create_symlink("../elsewhere/id_ed25519", project() / ".vintrel.user.md");
  write(project() / "CLAUDE.md", "not consulted: AGENTS.md is the chosen candidate");

  EXPECT_EQ(render(), "");
  EXPECT_EQ(read_instruction_file(project() / "AGENTS.md"), std::nullopt);
}

TEST_F(InstructionsTest, LinksWithinTheProjectOrTheGlobalDirectoryAreRead) {
  const stdfs::path shared = write(global() / "shared.md", "shared rule");
  write(project() / "docs" / "agents.md", "project rule");
  stdfs::create_symlink("docs/agents.md", project() / "AGENTS.md");
  stdfs::create_symlink(shared, project() / ".vintrel.user.md");

  EXPECT_EQ(render(), rendered({block("PROJECT", project() / "AGENTS.md", "project rule"),
                                block("USER", project() / ".vintrel.user.md", "shared rule")}));
}

TEST_F(InstructionsTest, ProjectDirectoryReachedThroughALinkStillWorks) {
  write(project() / "AGENTS.md", "rule");
  const stdfs::path alias = root_.path() / "alias";
  stdfs::create_directory_symlink(project(), alias);
  EXPECT_EQ(render_instructions(global(), alias),
            rendered({block("PROJECT", alias / "AGENTS.md", "rule")}));
}

}  // namespace
}  // namespace vintrel::capabilities::instructions
