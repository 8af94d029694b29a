// The static preview server: the entry file, the checks of a file to preview, and real HTTP
// requests on loopback, a foreign Host and paths into hidden or outside files among them.
#include "app/devserver/static_server.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/devserver/detect.h"
#include "tests/app/devserver/node_project.h"
#include "tests/support/scoped_locale.h"
#include "tests/support/temp_dir.h"

namespace kelvane::devserver {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::TempDir;

// Files written one after another have nearly the same time, which would leave "newest" to chance;
// setting the time makes the order certain.
void set_age(const fs::path& file, int minutes_ago) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::minutes(minutes_ago));
}

// The expected text comes from the server's own http_response_text, so the request cases check
// which status, type and body are chosen, not how the headers are worded.
std::string response(int status, std::string_view type, std::string_view body) {
  return http_response_text(StaticResponse{status, std::string(type), std::string(body)});
}

TEST(StaticEntryTest, IndexFirstElseTheNewestHtmlFileUpToTwoLevelsDown) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string_view, int>> files;  // path, minutes since the last write
    std::optional<std::string_view> entry;
  };
  // In the depth case each of the other pages is newer than a.html (1 minute against 30) and still
  // loses: one lies three folders down, while those in node_modules and dist are passed over
  // although they are only one folder down.
  const Case cases[] = {
      {"index.html wins over newer pages",
       {{"index.html", 60}, {"site/new.html", 1}},
       "index.html"},
      {"the newer of two pages", {{"a.html", 30}, {"site/page.htm", 10}}, "site/page.htm"},
      {"three levels down is too deep",
       {{"a.html", 30}, {"x/y/z/deep.html", 1}, {"node_modules/m.html", 1}, {"dist/d.html", 1}},
       "a.html"},
      {"two levels down is found", {{"a.html", 30}, {"x/y/deep.html", 1}}, "x/y/deep.html"},
      {"no page", {{"readme.md", 1}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [path, age] : c.files) set_age(dir.write(path, "<p>"), age);
    const auto entry = detect_html_entry(dir.path());
    if (!c.entry) {
      EXPECT_EQ(entry, std::nullopt);
    } else {
      EXPECT_EQ(entry, dir.path() / *c.entry);
    }
  }
}

TEST(StaticEntryTest, APreviewedFileMustBeHtmlInsideTheWorkspace) {
  TempDir dir;
  (void)dir.write("work/PAGE.HTML", "<p>");
  (void)dir.write("work/notes.txt", "x");
  (void)dir.write("outside.html", "<p>");
  const fs::path work = dir.path() / "work";
  // An upper-case extension counts as HTML here, unlike in the server's content types below. The
  // answer is the canonical path, so the expected one must be canonical too in case the temporary
  // folder is reached through a link.
  EXPECT_EQ(resolve_preview_file(work, "PAGE.HTML").value(), fs::canonical(work / "PAGE.HTML"));
  EXPECT_EQ(resolve_preview_file(work, "notes.txt").error(), "只能预览 .html/.htm 文件");
  EXPECT_EQ(resolve_preview_file(work, dir.path() / "outside.html").error(),
            "只能预览当前工作区内的文件");
  // Only the start is compared because the text goes on after the colon.
  EXPECT_TRUE(resolve_preview_file(work, "gone.html").error().starts_with("预览文件不存在："));
  {
    // The same three refusals again in English: the text is chosen when the call fails, so
    // changing the locale between calls is enough.
    kelvane::testing::ScopedLocale english(vintrel::i18n::Locale::English);
    EXPECT_EQ(resolve_preview_file(work, "notes.txt").error(),
              "Only .html/.htm files can be previewed");
    EXPECT_EQ(resolve_preview_file(work, dir.path() / "outside.html").error(),
              "Only files inside the current workspace can be previewed");
    EXPECT_TRUE(resolve_preview_file(work, "gone.html")
                    .error()
                    .starts_with("The file to preview does not exist: "));
  }

  (void)dir.write("app/package.json", R"({"scripts":{"dev":"vite"}})");
  (void)dir.write("app/index.html", "<p>");
  (void)dir.write("app/other.html", "<p>");
  const fs::path app = dir.path() / "app";
  // The dev server is used only for the project's index.html and only while the last argument is
  // false. Another page of the same project is not handed to it, even though the project has a
  // "dev" script.
  EXPECT_TRUE(use_dev_server_for(app, fs::canonical(app / "index.html"), false));
  EXPECT_FALSE(use_dev_server_for(app, fs::canonical(app / "index.html"), true));
  EXPECT_FALSE(use_dev_server_for(app, fs::canonical(app / "other.html"), false));
  EXPECT_TRUE(can_preview(app));
  EXPECT_FALSE(can_preview(dir.path() / "nothing"));
}

TEST(StaticServerTest, ServesTheFolderOnlyToItsOwnHostAndNeverItsHiddenFiles) {
  TempDir dir;
  const fs::path root = dir.path() / "site";
  (void)dir.write("site/home.html", "<h1>home</h1>");
  (void)dir.write("site/my page.html", "spaced");
  (void)dir.write("site/app.js", "let a;");
  (void)dir.write("site/Logo.PNG", "png");
  (void)dir.write("site/docs/index.html", "docs");
  (void)dir.write("site/empty/x.txt", "x");
  (void)dir.write("site/.env", "SECRET=1");
  (void)dir.write("site/.git/config", "[core]");
  (void)dir.write("secret.txt", "outside");
  // The link's own name has no leading dot, so a check of the requested path alone would let it
  // pass; the refusal has to come from where the link leads.
  fs::create_symlink(root / ".git", root / "g");
  auto server = StaticServer::start(fs::canonical(root), "home.html", std::nullopt);
  ASSERT_TRUE(server) << server.error();
  const std::uint16_t port = (*server)->port();
  // The port is part of the header because the server compares it too: the right address with port
  // 1 is refused below.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  struct Case {
    std::string_view name;
    std::string request;
    std::string answer;
  };
  const std::string home = response(200, "text/html; charset=utf-8", "<h1>home</h1>");
  const std::string forbidden = response(403, "text/plain", "forbidden");
  const std::string not_found = response(404, "text/plain", "not found");
  // Paths are judged after decoding: "%2e%2e" becomes ".." and "%2fetc/passwd" becomes an absolute
  // path, which would replace the root if the two were joined as filesystem paths. A parent path
  // to a file that does not exist gives 403 and not 404, so the answer does not tell what lies
  // outside the folder.
  const Case cases[] = {
      {"the entry at /", "GET / HTTP/1.1\r\n" + host + "\r\n", home},
      {"the query is ignored", "GET /?v=2 HTTP/1.1\r\n" + host + "\r\n", home},
      {"localhost with the port",
       "GET / HTTP/1.1\r\nhost: localhost:" + std::to_string(port) + "\r\n\r\n", home},
      {"a decoded space", "GET /my%20page.html HTTP/1.1\r\n" + host + "\r\n",
       response(200, "text/html; charset=utf-8", "spaced")},
      {"script type", "GET /app.js HTTP/1.1\r\n" + host + "\r\n",
       response(200, "text/javascript; charset=utf-8", "let a;")},
      {"extensions match case-sensitively", "GET /Logo.PNG HTTP/1.1\r\n" + host + "\r\n",
       response(200, "application/octet-stream", "png")},
      {"a folder's index", "GET /docs/ HTTP/1.1\r\n" + host + "\r\n",
       response(200, "text/html; charset=utf-8", "docs")},
      {"a folder without index", "GET /empty/ HTTP/1.1\r\n" + host + "\r\n", not_found},
      {"a missing file", "GET /gone.html HTTP/1.1\r\n" + host + "\r\n", not_found},
      {"a parent segment", "GET /../secret.txt HTTP/1.1\r\n" + host + "\r\n", forbidden},
      {"an encoded parent segment", "GET /%2e%2e/secret.txt HTTP/1.1\r\n" + host + "\r\n",
       forbidden},
      {"an encoded parent to nothing", "GET /%2e%2e/none.txt HTTP/1.1\r\n" + host + "\r\n",
       forbidden},
      {"an absolute path once decoded", "GET /%2fetc/passwd HTTP/1.1\r\n" + host + "\r\n",
       forbidden},
      {"a hidden file", "GET /.env HTTP/1.1\r\n" + host + "\r\n", forbidden},
      {"a hidden folder", "GET /.git/config HTTP/1.1\r\n" + host + "\r\n", forbidden},
      {"a link into a hidden folder", "GET /g/config HTTP/1.1\r\n" + host + "\r\n", forbidden},
      {"a foreign host",
       "GET / HTTP/1.1\r\nHost: attacker.test:" + std::to_string(port) + "\r\n\r\n", forbidden},
      {"the right host on another port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", forbidden},
      {"no host at all", "GET / HTTP/1.0\r\n\r\n", forbidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // round_trip reads until the server closes, so the comparison covers the complete answer and
    // each request needs a connection of its own.
    EXPECT_EQ(testing::round_trip(port, c.request), c.answer);
  }

  // A connection that never sends a request does not keep the server from closing.
  const int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Destroying the server must return although the idle connection is still open; if it waited for
  // a request there, the test would hang here. The refused connection afterwards shows that the
  // port was given up.
  server->reset();
  EXPECT_EQ(testing::round_trip(port, "GET / HTTP/1.1\r\n" + host + "\r\n"), "(no connection)");
  ::close(idle);
}

TEST(StaticServerTest, AFixedPortThatIsTakenFallsBackToAFreeOne) {
  TempDir dir;
  (void)dir.write("index.html", "<p>");
  auto first = StaticServer::start(fs::canonical(dir.path()), "index.html", std::nullopt);
  ASSERT_TRUE(first) << first.error();
  // The first server is still alive and holds its port, so this start cannot have it and must
  // succeed on another.
  auto second = StaticServer::start(fs::canonical(dir.path()), "index.html", (*first)->port());
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE((*second)->port(), (*first)->port());
  // A free port asked for by number must be used as it is; the fallback is only for one that is
  // taken.
  const std::uint16_t wanted = testing::free_port();
  auto fixed = StaticServer::start(fs::canonical(dir.path()), "index.html", wanted);
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_EQ((*fixed)->port(), wanted);
}

}  // namespace
}  // namespace kelvane::devserver
