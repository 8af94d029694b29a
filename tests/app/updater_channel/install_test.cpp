// Installation into a temporary install root: a versioned folder, then the link switched last;
// and in place of an unpacked relocatable archive, exchanged whole. Each failure leaves the
// version that was current in place, and installations wait for each other.
#include "app/updater_channel/install.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "engine/toolkit/unique_fd.h"
#include "tests/app/updater_channel/release_kit.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/scoped_locale.h"
#include "tests/support/temp_dir.h"

namespace kelvane::updater_channel::install {
namespace {

namespace stdfs = std::filesystem;
using vintrel::i18n::Locale;

// A failed installation's answer, in both languages: `english` and `chinese` are parts of it. It
// is one line and names no staging folder, which may lie outside the install folder.
template <typename Install>
void expect_refusal(std::string_view english, std::string_view chinese, const Install& install) {
  for (const auto& [locale, part] :
       {std::pair(Locale::English, english), std::pair(Locale::SimplifiedChinese, chinese)}) {
    SCOPED_TRACE(part);
    const kelvane::testing::ScopedLocale language(locale);
    const auto refused = install();
    ASSERT_FALSE(refused);
    const std::string& text = refused.error();
    EXPECT_TRUE(text.starts_with(locale == Locale::English ? "install failed: " : "安装更新失败："))
        << text;
    EXPECT_NE(text.find(part), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(text.find(".staging-"), std::string::npos) << text;
    EXPECT_EQ(text.find(".kelvane-update-"), std::string::npos) << text;
  }
}

class InstallTest : public ::testing::Test {
 protected:
  [[nodiscard]] stdfs::path root() const { return dir_.path() / "share" / "kelvane"; }

  // The version the installed program reports, read from its file.
  [[nodiscard]] std::string current_program() const {
    const auto folder = current_folder(root());
    if (!folder) return "<none>";
    return testing::read_file(*folder / kProgram);
  }

  testing::TempDir dir_;
  testing::ReleaseKit kit_{dir_.path() / "kit"};
};

TEST_F(InstallTest, APackageIsUnpackedIntoItsVersionAndMadeCurrent) {
  const auto first = install_package(root(), "2.4.5", kit_.package("2.4.5"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, root() / "versions" / "2.4.5");
  EXPECT_EQ(stdfs::read_symlink(root() / "current"), stdfs::path("versions/2.4.5"));
  EXPECT_EQ(current_program(), "#!/bin/sh\necho 2.4.5\n");
  struct stat info {};
  ASSERT_EQ(::stat((root() / "current" / kProgram).c_str(), &info), 0);
  EXPECT_NE(info.st_mode & S_IXUSR, 0u);

  const auto second = install_package(root(), "2.5.0", kit_.package("2.5.0"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(current_program(), "#!/bin/sh\necho 2.5.0\n");
  EXPECT_TRUE(stdfs::exists(root() / "versions" / "2.4.5" / kProgram));

  // The same release again (after a channel switch) goes into a folder of its own.
  const auto again = install_package(root(), "2.4.5", kit_.package("2.4.5"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, root() / "versions" / "2.4.5~2");
  EXPECT_EQ(current_program(), "#!/bin/sh\necho 2.4.5\n");
}

TEST_F(InstallTest, AFailedInstallationLeavesTheCurrentVersionInPlace) {
  ASSERT_TRUE(install_package(root(), "2.4.5", kit_.package("2.4.5")));
  struct Case {
    std::string_view name;
    std::string version;
    std::string package;
    std::string_view error;
    std::string_view chinese;
  };
  const Case cases[] = {
      {"no program in it", "2.5.0", kit_.package("2.5.0", testing::ReleaseKit::Contents::NoProgram),
       "holds no program bin/kelvane", "更新包中没有程序 bin/kelvane"},
      {"not an archive", "2.5.0", "this is not a tar archive", "does not unpack: ", "无法解包："},
      {"a cut archive", "2.5.0", kit_.package("2.5.0").substr(0, 40),
       "does not unpack: ", "无法解包："},
      {"a member reaching outside", "2.5.0",
       kit_.package("2.5.0", testing::ReleaseKit::Contents::ProgramAndEscape),
       "does not unpack: ", "无法解包："},
      {"a version that names another folder", "../../evil", kit_.package("2.5.0"), "not a version",
       "版本号不是有效的版本号"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refusal(c.error, c.chinese,
                   [&] { return install_package(root(), c.version, c.package); });
    EXPECT_EQ(current_program(), "#!/bin/sh\necho 2.4.5\n");
  }
  // Nothing of the failed attempts is left behind: no staging folder, no new version.
  std::vector<std::string> left;
  for (const auto& entry : stdfs::directory_iterator(root() / "versions")) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"2.4.5"});
  EXPECT_FALSE(stdfs::exists(dir_.path() / "evil"));
}

TEST_F(InstallTest, ARestartOfAnInstalledVersionStartsTheCurrentOne) {
  ASSERT_TRUE(install_package(root(), "2.4.5", kit_.package("2.4.5")));
  ASSERT_TRUE(install_package(root(), "2.5.0", kit_.package("2.5.0")));
  const stdfs::path old_program = root() / "versions" / "2.4.5" / kProgram;
  const stdfs::path elsewhere = dir_.path() / "build" / "kelvane";
  struct Case {
    std::string_view name;
    stdfs::path running;
    stdfs::path started;
  };
  const Case cases[] = {
      {"an installed version", old_program, root() / "current" / kProgram},
      {"a program outside the install root", elsewhere, elsewhere},
      {"the versions folder's own neighbour", root() / "versions-old" / kProgram,
       root() / "versions-old" / kProgram},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(program_to_start(c.running, root()), c.started);
  }
  // Without a current version to start, the program restarts as itself.
  stdfs::remove(root() / "current");
  EXPECT_EQ(program_to_start(old_program, root()), old_program);
}

// Whether some process waits for a lock on the file with inode `inode` (a "->" line of
// /proc/locks names a blocked request).
bool someone_waits_for(ino_t inode) {
  std::ifstream locks("/proc/locks");
  const std::string suffix = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(suffix) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(InstallTest, ASecondInstallationWaitsForTheFirst) {
  ASSERT_TRUE(install_package(root(), "2.4.5", kit_.package("2.4.5")));
  // The test holds the lock as a running installation would.
  const stdfs::path lock = root() / kLockFile;
  vintrel::UniqueFd held(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  struct stat info {};
  ASSERT_EQ(::fstat(held.get(), &info), 0);

  const std::string package = kit_.package("2.5.0");
  vintrel::Result<stdfs::path, std::string> second = vintrel::Err(std::string("not run"));
  std::thread installer([&] { second = install_package(root(), "2.5.0", package); });
  // Polled, since a blocked flock tells no one; the bound only turns a hang into a failure.
  const auto limit = std::chrono::steady_clock::now() + testing::kRealTimeLimit;
  while (!someone_waits_for(info.st_ino) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(someone_waits_for(info.st_ino));
  EXPECT_EQ(current_program(), "#!/bin/sh\necho 2.4.5\n");
  held.reset();
  installer.join();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(current_program(), "#!/bin/sh\necho 2.5.0\n");
}

// An unpacked relocatable archive in a folder of the user's ("apps"), as the installed program
// runs from it.
class RelocatableTest : public ::testing::Test {
 protected:
  RelocatableTest() { kit_.unpack(kit_.package("2.4.5", Contents::Relocatable), apps()); }

  [[nodiscard]] stdfs::path apps() const { return dir_.path() / "apps"; }
  [[nodiscard]] stdfs::path folder() const { return apps() / "kelvane-2.4.5"; }
  [[nodiscard]] std::string program() const { return testing::read_file(folder() / kProgram); }

  // What the user's folder holds: the installation alone, no staging left behind.
  [[nodiscard]] std::vector<std::string> apps_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(apps())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  using Contents = testing::ReleaseKit::Contents;
  testing::TempDir dir_;
  testing::ReleaseKit kit_{dir_.path() / "kit"};
};

TEST_F(RelocatableTest, TheUnpackedArchiveIsReplacedWholeInItsFolder) {
  (void)dir_.write("apps/kelvane-2.4.5/share/left-by-2.4.5", "old\n");
  ASSERT_EQ(relocatable_folder(folder() / kProgram), folder());

  const auto replaced = replace_folder(folder(), kit_.package("2.5.0", Contents::Relocatable));
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(program(), "#!/bin/sh\necho 2.5.0\n");
  EXPECT_FALSE(stdfs::exists(folder() / "share" / "left-by-2.4.5"));
  EXPECT_TRUE(stdfs::exists(folder() / kRelocatableMarker));
  EXPECT_EQ(apps_entries(), std::vector<std::string>{"kelvane-2.4.5"});
  // The new version is relocatable too, so the next update finds it the same way.
  EXPECT_EQ(relocatable_folder(folder() / kProgram), folder());
  const auto again = replace_folder(folder(), kit_.package("2.6.0", Contents::Relocatable));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(program(), "#!/bin/sh\necho 2.6.0\n");
}

TEST_F(RelocatableTest, AFailedReplacementLeavesTheFolderAsItWas) {
  struct Case {
    std::string_view name;
    std::string package;
    std::string_view error;
    std::string_view chinese;
  };
  const Case cases[] = {
      {"a package without the marker", kit_.package("2.5.0"), "not a relocatable installation",
       "更新包不是可整体替换的安装"},
      {"no program in it", kit_.package("2.5.0", Contents::NoProgram), "holds no program",
       "更新包中没有程序"},
      {"two top folders", kit_.package("2.5.0", Contents::TwoFolders), "not one folder",
       "更新包不是单个文件夹"},
      {"not an archive", "this is not a tar archive", "does not unpack: ", "无法解包："},
      {"a cut archive", kit_.package("2.5.0", Contents::Relocatable).substr(0, 40),
       "does not unpack: ", "无法解包："},
      {"a member reaching outside", kit_.package("2.5.0", Contents::ProgramAndEscape),
       "does not unpack: ", "无法解包："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refusal(c.error, c.chinese, [&] { return replace_folder(folder(), c.package); });
    EXPECT_EQ(program(), "#!/bin/sh\necho 2.4.5\n");
    EXPECT_EQ(apps_entries(), std::vector<std::string>{"kelvane-2.4.5"});
  }
  EXPECT_FALSE(stdfs::exists(dir_.path() / "outside"));
}

TEST_F(RelocatableTest, OnlyTheArchivesOwnFolderCountsAsRelocatable) {
  // A prefix shared with other programs holds the program without the marker.
  const stdfs::path shared = dir_.path() / "usr";
  kit_.unpack(kit_.package("2.4.5"), shared);
  const stdfs::path shared_prefix = shared / "kelvane-2.4.5";
  (void)dir_.write("apps/kelvane-2.4.5/bin/other", "#!/bin/sh\n");
  struct Case {
    std::string_view name;
    stdfs::path program;
    std::optional<stdfs::path> folder;
  };
  const Case cases[] = {
      {"the unpacked archive's program", folder() / kProgram, folder()},
      {"a shared prefix without the marker", shared_prefix / kProgram, std::nullopt},
      {"another program of the folder", folder() / "bin" / "other", std::nullopt},
      {"a program outside a bin folder", folder() / "kelvane", std::nullopt},
      {"a relative path", "kelvane-2.4.5/bin/kelvane", std::nullopt},
      {"no path", stdfs::path(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relocatable_folder(c.program), c.folder);
  }
  expect_refusal(
      shared_prefix.string() + " is not a relocatable installation",
      shared_prefix.string() + " 不是可整体替换的安装",
      [&] { return replace_folder(shared_prefix, kit_.package("2.5.0", Contents::Relocatable)); });
  EXPECT_EQ(testing::read_file(shared_prefix / kProgram), "#!/bin/sh\necho 2.4.5\n");
}

TEST_F(RelocatableTest, ASecondReplacementWaitsForTheFirst) {
  // The test holds the parent folder's lock as a running replacement would.
  vintrel::UniqueFd held(::open(apps().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  struct stat info {};
  ASSERT_EQ(::fstat(held.get(), &info), 0);

  const std::string package = kit_.package("2.5.0", Contents::Relocatable);
  vintrel::Result<void, std::string> second = vintrel::Err(std::string("not run"));
  std::thread installer([&] { second = replace_folder(folder(), package); });
  const auto limit = std::chrono::steady_clock::now() + testing::kRealTimeLimit;
  while (!someone_waits_for(info.st_ino) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(someone_waits_for(info.st_ino));
  EXPECT_EQ(program(), "#!/bin/sh\necho 2.4.5\n");
  held.reset();
  installer.join();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(program(), "#!/bin/sh\necho 2.5.0\n");
}

}  // namespace
}  // namespace kelvane::updater_channel::install
