// The project edit events on real folders and git repositories.
#include "app/lib/command_helpers/project_edit_telemetry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/support/temp_dir.h"

namespace kelvane::gui {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using vintrel::json::Json;

struct Recorded {
  std::string name;
  Json payload;
  std::optional<std::string> account;
};

// Stands in for the event sink and keeps what it receives, in order, so the tests can read the
// payload and the account side by side.
class RecordingEvents final : public AppEvents {
 public:
  void record(std::string_view name, const Json& payload,
              const std::optional<std::string>& account) override {
    // The name is copied into a string because the view may point to text that ends with the call.
    recorded.push_back({std::string(name), payload, account});
  }
  std::vector<Recorded> recorded;
};

// Returns void because ASSERT_EQ needs it. A failure ends this helper and marks the test as
// failed, but does not stop the test that called it.
void git_init(const stdfs::path& dir) {
  stdfs::create_directories(dir);
  // The single quotes keep a path with spaces in one piece for the shell.
  const std::string command = "git init -q '" + dir.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

// Repositories are counted by their root and not by folder: "mono", "mono/app" and "mono/lib" make
// 3 folders but 1 repository, since the two subfolders belong to the repository above them.
TEST(ProjectEditTelemetryTest, ThreeFoldersOfOneRepositoryAreOneRepository) {
  TempDir dir;
  git_init(dir.path() / "mono");
  git_init(dir.path() / "other");
  for (const char* sub : {"mono/app", "mono/lib"}) stdfs::create_directories(dir.path() / sub);
  const std::vector<std::string> folders = {(dir.path() / "mono").string(),
                                            (dir.path() / "mono/app").string(),
                                            (dir.path() / "mono/lib").string()};
  RecordingEvents events;
  auth::StoredAuthService auth(dir.path() / "auth.json", {}, vintrel::Clock::real(), {});
  // Signing in first is what gives the event its account; the expected value is the user's id, not
  // the name.
  ASSERT_TRUE(auth.persist_login_success("jwt", std::nullopt, {.id = "u-7", .name = "Ada"}));
  record_project_edit_outcome(events, auth, "project_create", folders,
                              std::chrono::milliseconds(42), std::nullopt);
  ASSERT_EQ(events.recorded.size(), 1U);
  EXPECT_EQ(events.recorded[0].name, "project_create");
  EXPECT_EQ(events.recorded[0].account, "u-7");
  // The whole payload is compared, so a success must not carry an "error" key or any other extra
  // field.
  EXPECT_EQ(events.recorded[0].payload, (Json{{"duration_ms", 42},
                                              {"ok", true},
                                              {"folder_count", 3},
                                              {"git_repo_count", 1},
                                              {"is_multi_folder", true}}));

  // "mono/app" leads to mono and "other" to itself, which makes 2 repositories. "missing" does not
  // exist, yet it still counts as the third folder.
  const ProjectShape mixed =
      project_shape({(dir.path() / "mono/app").string(), (dir.path() / "other").string(),
                     (dir.path() / "missing").string()});
  EXPECT_EQ(mixed.folder_count, 3U);
  EXPECT_EQ(mixed.git_repo_count, 2U);
}

TEST(ProjectEditTelemetryTest, AFailureRecordsItsCategoryNeverItsMessage) {
  RecordingEvents events;
  TempDir dir;
  auth::StoredAuthService nobody(dir.path() / "auth.json", {}, vintrel::Clock::real(), {});
  // The failure text is Chinese prose for the user, and the event must hold the short category
  // found from it instead.
  record_project_edit_outcome(events, nobody, "project_create", {"/nowhere"},
                              std::chrono::milliseconds(3),
                              std::string("创建项目失败：至少需要一个文件夹"));
  // A denial is handed its category directly, so "run_active" is recorded as given and no message
  // is classified.
  record_project_edit_denied(events, nobody, "project_update", {"/a", "/b"},
                             std::chrono::milliseconds(0), "run_active");
  ASSERT_EQ(events.recorded.size(), 2U);
  EXPECT_EQ(events.recorded[0].payload["ok"], false);
  EXPECT_EQ(events.recorded[0].payload["error"], "empty_folder_set");
  EXPECT_EQ(events.recorded[0].payload["is_multi_folder"], false);
  EXPECT_EQ(events.recorded[0].account, std::nullopt);
  EXPECT_EQ(events.recorded[1].name, "project_update");
  EXPECT_EQ(events.recorded[1].payload["error"], "run_active");
  EXPECT_EQ(events.recorded[1].payload["folder_count"], 2);
}

// The first two rows open with the same words and differ in category, so the fragment may stand
// anywhere in the text. "项目不存在" and "目录不存在" also part ways, so the shared "不存在" cannot be what
// decides. A text with no known fragment gives "other".
TEST(ProjectEditTelemetryTest, TheFirstKnownFragmentDecidesTheCategory) {
  struct Case {
    std::string_view message;
    std::string_view category;
  };
  const Case cases[] = {
      {"保存项目失败：项目不存在", "not_found"},
      {"保存项目失败：「app」还有 2 个任务在用，请先删除这些任务", "folder_in_use"},
      {"任务结束后可以修改项目文件夹", "run_active"},
      {"项目最多关联 10 个文件夹", "too_many_folders"},
      {"目录不存在或已被移动：/x", "path_missing"},
      {"workspace lock poisoned", "lock_poisoned"},
      {"磁盘已满", "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(classify_failure_message(c.message), c.category);
  }
}

}  // namespace
}  // namespace kelvane::gui
