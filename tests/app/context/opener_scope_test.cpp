/*
 * Checks which URLs and paths the opener commands may pass on. Each scope is built from the grants
 * of a real decision by the command authority, so the built-in grants and the checks are tested
 * together. URLs are matched against patterns as text, while paths are also looked up on disk,
 * which is why the cases create files, links and a pipe in a temporary folder.
 */
#include "app/context/opener_scope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/toolkit/json.h"
#include "tests/support/temp_dir.h"

namespace kelvane::context {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::TempDir;

class OpenerScopeTest : public ::testing::Test {
 protected:
  OpenerScope scope_for(std::string_view command) const {
    const AccessDecision decision = authority_.decide({.command = command,
                                                       .window_label = "main",
                                                       .webview_label = "main",
                                                       .page = PageOrigin::Local});
    // A fatal check cannot be used here, since it returns without a value and this function has to
    // return one.
    EXPECT_EQ(decision.access, Access::Plugin);
    return OpenerScope(authority_, decision.grants);
  }
  // The default mode has no execute bit, so a refused file of this kind is refused for its name.
  // Tests of the execute bit pass their own mode.
  fs::path file(std::string_view name,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) const {
    const fs::path path = dir_.write(name, "content");
    // Sets the mode outright, so the umask of the test run has no influence on it.
    fs::permissions(path, perms);
    return path;
  }

  const CommandAuthority authority_ = CommandAuthority::builtin();
  TempDir dir_;
};

TEST_F(OpenerScopeTest, OpenUrlTakesTheModuleAndSystemSettingsPatterns) {
  const OpenerScope scope = scope_for("plugin:opener|open_url");
  struct Case {
    std::string_view url;
    bool allowed;
  };
  // The refused rows with a space or a line break would match the https pattern, because its star
  // takes any character. They show that such characters are refused in addition to the pattern
  // match.
  const Case cases[] = {
      {"mailto:someone@example.com", true},
      {"tel:+4912345", true},
      {"http://127.0.0.1:5173/", true},
      {"https://example.com/docs?q=1", true},
      {"ms-settings:network", true},
      {"x-apple.systempreferences:com.apple.preference.security", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"HTTPS://example.com", false},  // the patterns are exact; nothing is folded
      {"/usr/bin/xterm", false},
      {"https://example.com/a b", false},
      {"https://example.com/\n--help", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto checked = scope.check_url(c.url);
    EXPECT_EQ(checked.has_value(), c.allowed);
    if (!checked) {
      // This only pins the start of the message; the part after it is left open.
      EXPECT_TRUE(checked.error().starts_with("Not allowed to open url "));
    }
  }
  // Without the second grant's scope the system settings are not reachable.
  const Grant plain = authority_.allowed_commands().find("plugin:opener|open_url")->second[0];
  EXPECT_FALSE(OpenerScope(authority_, {&plain, 1}).check_url("ms-settings:network"));
  EXPECT_TRUE(OpenerScope(authority_, {&plain, 1}).check_url("https://example.com"));
}

TEST_F(OpenerScopeTest, OpenPathOpensFoldersAndDeliverablesOnly) {
  const OpenerScope scope = scope_for("plugin:opener|open_path");
  fs::create_directory(dir_.path() / "project");
  fs::create_directory(dir_.path() / "launcher.desktop");  // a folder, whatever its name
  file("Report.PDF");
  file("archive.tar.gz");
  file("notes.log");
  file("Makefile");
  file("app.desktop");
  file("Report.desktop.pdf.desktop");
  // The name would pass, so only the execute bit can cause the refusal.
  file("run.pdf", fs::perms::owner_all);  // executable, whatever its extension says
  file("tool.sh", fs::perms::owner_all);
  fs::create_symlink(dir_.path() / "project", dir_.path() / "link-to-folder");
  // The link is named like a document, but its target is executable. The check has to judge the
  // file that would really be opened.
  fs::create_symlink("/bin/sh", dir_.path() / "shell.pdf");
  fs::create_symlink(dir_.path() / "gone.pdf", dir_.path() / "dangling.pdf");
  // The name looks like a document again, but the entry is a pipe. The type has to be read from
  // the file's status, because opening a pipe for reading can block until a writer appears.
  ASSERT_EQ(::mkfifo((dir_.path() / "pipe.txt").c_str(), 0600), 0);

  struct Case {
    std::string name;
    bool allowed;
    std::string_view reason;  // part of the refusal
  };
  // Launchers are refused by their last extension, so the pdf in the middle of the longer name
  // does not help it. A folder is accepted under any name, even one that ends like a launcher.
  const Case cases[] = {
      {"project", true, ""},
      {"launcher.desktop", true, ""},
      {"Report.PDF", true, ""},
      {"archive.tar.gz", true, ""},
      {"link-to-folder", true, ""},
      {"notes.log", false, "only folders and document"},
      {"Makefile", false, "only folders and document"},
      {"app.desktop", false, "desktop launchers"},
      {"Report.desktop.pdf.desktop", false, "desktop launchers"},
      {"run.pdf", false, "executable"},
      {"tool.sh", false, "executable"},
      {"shell.pdf", false, "executable"},
      {"dangling.pdf", false, "does not exist"},
      {"missing.pdf", false, "does not exist"},
      {"pipe.txt", false, "not a folder or a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir_.path() / c.name).string();
    const auto checked = scope.check_path(path);
    // The error may be read only when there is no value, hence the choice in the message.
    ASSERT_EQ(checked.has_value(), c.allowed) << (checked ? "" : checked.error());
    if (c.allowed) {
      // Success returns the resolved path, so link-to-folder comes back as the path of project.
      // The temporary folder may itself lie behind a link, so the expected path is resolved too.
      EXPECT_EQ(*checked, fs::canonical(path));
    } else {
      // A refusal names the path as the caller gave it, not the resolved one.
      EXPECT_TRUE(checked.error().starts_with("Not allowed to open path " + path + ": "))
          << checked.error();
      EXPECT_NE(checked.error().find(c.reason), std::string::npos) << checked.error();
    }
  }
}

TEST_F(OpenerScopeTest, OpenPathRefusesRelativePathsAndCallsWithoutThePathScope) {
  file("Report.pdf");
  const OpenerScope scope = scope_for("plugin:opener|open_path");
  // The file exists, but a relative path depends on the working directory. One that begins with a
  // dash could also be taken for an option by the program that receives it.
  for (std::string_view path : {"Report.pdf", "-Report.pdf", "./Report.pdf", ""}) {
    SCOPED_TRACE(path);
    const auto checked = scope.check_path(path);
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().find("not an absolute path"), std::string::npos) << checked.error();
  }
  // The URL grants carry no path pattern: a path is outside their scope.
  const OpenerScope urls = scope_for("plugin:opener|open_url");
  // The path is absolute and names an ordinary document, so the missing path pattern is the only
  // thing left to refuse it.
  const auto checked = urls.check_path((dir_.path() / "Report.pdf").string());
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().find("outside the allowed scope"), std::string::npos);
}

TEST(DeliverableExtensionTest, ComparesInLowerCase) {
  // The list has a fixed size, so adding or removing an extension means changing this number too.
  EXPECT_EQ(kDeliverableExtensions.size(), 32U);
  for (std::string_view extension : {"pdf", "PDF", "Docx", "gz", "7z", "heic"}) {
    EXPECT_TRUE(is_deliverable_extension(extension)) << extension;
  }
  // Extensions are compared whole and come without their dot. The trailing space in the last one
  // is enough to make it a different extension.
  for (std::string_view extension : {"", "desktop", "sh", "exe", "log", "html", "pdf "}) {
    EXPECT_FALSE(is_deliverable_extension(extension)) << extension;
  }
}

}  // namespace
}  // namespace kelvane::context
