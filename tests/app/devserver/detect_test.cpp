// Detection on real folders: scripts, package managers, candidate ports, and the address a
// server's output announces.
#include "app/devserver/detect.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/loopback_http_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::devserver {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

// The scripts text is spliced in as raw JSON, without quotes, so a case can pass a value of the
// wrong kind: package(R"(["dev"])") gives {"name":"app","scripts":["dev"]}. The caller must pass
// well-formed JSON unless a broken file is what it wants to test.
std::string package(std::string_view scripts) {
  return R"({"name":"app","scripts":)" + std::string(scripts) + "}";
}

TEST(DetectTest, FindsTheProjectFolderScriptAndPackageManager) {
  struct File {
    std::string_view path;
    std::string content;
  };
  struct Case {
    std::string_view name;
    std::vector<File> files;
    // An empty text and no value differ here: "" expects the working folder itself to be the
    // project.
    std::optional<std::string_view> dir;  // relative to the working folder; none: no project
    // Manager and script are compared only when a folder is expected; cases without one leave both
    // empty.
    std::string_view manager;
    std::string_view script;
  };
  const std::string dev = package(R"({"dev":"vite"})");
  const Case cases[] = {
      {"the folder itself", {{"package.json", dev}}, "", "npm", "dev"},
      {"first subfolder by name",
       {{"frontend/package.json", dev}, {"backend/package.json", dev}},
       "backend",
       "npm",
       "dev"},
      {"ignored folders are never chosen",
       {{"node_modules/package.json", dev}, {"dist/package.json", dev}},
       std::nullopt,
       "",
       ""},
      {"deeper levels are not searched", {{"a/b/package.json", dev}}, std::nullopt, "", ""},
      {"dev before start",
       {{"package.json", package(R"({"start":"x","dev":"y"})")}},
       "",
       "npm",
       "dev"},
      {"serve alone", {{"package.json", package(R"({"serve":"x"})")}}, "", "npm", "serve"},
      {"pnpm before yarn",
       {{"package.json", dev}, {"yarn.lock", ""}, {"pnpm-lock.yaml", ""}},
       "",
       "pnpm",
       "dev"},
      {"yarn", {{"package.json", dev}, {"yarn.lock", ""}}, "", "yarn", "dev"},
      {"bun", {{"package.json", dev}, {"bun.lockb", ""}}, "", "bun", "dev"},
      {"no known script", {{"package.json", package(R"({"build":"x"})")}}, std::nullopt, "", ""},
      {"scripts not an object", {{"package.json", package(R"(["dev"])")}}, std::nullopt, "", ""},
      {"not JSON", {{"package.json", "{"}}, std::nullopt, "", ""},
      {"no package.json", {{"index.html", "<p>"}}, std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Files are written in the order listed. The subfolder case writes frontend before backend and
    // expects backend, so a search that followed creation order would fail it.
    for (const File& file : c.files) (void)dir.write(file.path, file.content);
    const auto found = detect(dir.path());
    if (!c.dir) {
      EXPECT_EQ(found, std::nullopt);
      continue;
    }
    // Stops the whole test when nothing was found, since the lines below dereference the result.
    ASSERT_TRUE(found);
    // The empty case is handled apart because appending "" to a path adds a trailing separator,
    // and "/tmp/x/" does not compare equal to "/tmp/x".
    EXPECT_EQ(found->dir, c.dir->empty() ? dir.path() : dir.path() / *c.dir);
    EXPECT_EQ(found->package_manager, c.manager);
    EXPECT_EQ(found->script, c.script);
    EXPECT_EQ(found->command(), std::string(c.manager) + " run " + std::string(c.script));
  }
  // Names are matched with their case: dist is passed over in the table above, while Dist counts
  // as an ordinary folder.
  EXPECT_TRUE(is_ignored_project_dir("/x/.git"));
  EXPECT_FALSE(is_ignored_project_dir("/x/Dist"));
}

TEST(DetectTest, CandidatePortsComeFromTheFlagTheEnvironmentFilesAndTheFramework) {
  struct Case {
    std::string_view name;
    // The text of the "dev" script as stored in package.json; it is only read for hints and never
    // run.
    std::string_view command;
    std::string_view env_local;
    std::string_view env;
    // Order matters, as vectors are compared element by element: a port from the flag or an
    // environment file comes before the framework's default.
    std::vector<std::uint16_t> ports;
  };
  // At most one environment file contributes: with 4100 in .env.local and 4200 in .env the result
  // is 4100 and 5173, without 4200. A port named twice is listed once, so "vite --port 5173" gives
  // a single entry.
  const Case cases[] = {
      {"flag then framework", "vite --port 3001", "", "", {3001, 5173}},
      {"flag with equals below 1024", "vite --port=80", "", "", {5173}},
      {"only --port counts", "next dev -p 4000", "", "", {3000}},
      {"flag with colon", "node s.js --port:4100", "", "", {4100}},
      {"quoted PORT of .env.local wins", "vite", "PORT=\"4100\"\n", "PORT=4200\n", {4100, 5173}},
      {".env when .env.local has none",
       "vite",
       "# PORT=1\nHOST=x\n",
       "PORT = 4300\n",
       {4300, 5173}},
      {"a PORT that is not a number is passed over",
       "vite",
       "PORT=abc\nPORT='4400'\n",
       "",
       {4400, 5173}},
      {"vitepress before vite", "vitepress dev", "", "", {5173}},
      {"angular's ng", "ng serve", "", "", {4200}},
      {"astro", "astro dev", "", "", {4321}},
      {"gatsby", "gatsby develop", "", "", {8000}},
      {"the same port once", "vite --port 5173", "", "", {5173}},
      {"a plain node script", "node server.js", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string command;
    // The command ends up inside a JSON string, so its quotes need a backslash. Nothing else is
    // escaped: a case with a backslash or a line break in its command would need more here.
    for (char ch : c.command) {
      if (ch == '"') command += '\\';
      command += ch;
    }
    (void)dir.write("package.json", package(R"({"dev":")" + command + R"("})"));
    // An empty text means the file is not created at all, so these cases cover a missing file, not
    // an empty one.
    if (!c.env_local.empty()) (void)dir.write(".env.local", c.env_local);
    if (!c.env.empty()) (void)dir.write(".env", c.env);
    EXPECT_EQ(candidate_dev_ports(dir.path(), "dev"), c.ports);
  }
}

TEST(DetectTest, FindsTheLocalAddressInAnOutputLine) {
  struct Case {
    std::string_view name;
    std::string_view line;
    std::optional<std::string_view> url;
  };
  const Case cases[] = {
      {"plain", "  Local: http://localhost:5173/", "http://localhost:5173/"},
      {"colours around it and bold around the port",
       "\x1b[32m➜\x1b[39m  Local: \x1b[36mhttp://localhost:\x1b[1m5173\x1b[22m/\x1b[39m",
       "http://localhost:5173/"},
      {"0.0.0.0 with a trailing comma", "listening on http://0.0.0.0:8080,",
       "http://localhost:8080"},
      {"127.0.0.1 in parentheses", "(http://127.0.0.1:4000)", "http://127.0.0.1:4000"},
      {"https", "ready at https://localhost:8443/app", "https://localhost:8443/app"},
      {"ends at Unicode white space", "http://localhost:3000/\u3000next", "http://localhost:3000/"},
      {"a foreign host", "see http://example.com:8080/", std::nullopt},
      {"no explicit port", "http://localhost/", std::nullopt},
      {"the default port is no explicit port", "http://localhost:80/", std::nullopt},
      {"port 0", "http://localhost:0/", std::nullopt},
      {"the https candidate after a failed http one", "http://x.test/ https://localhost:9443",
       "https://localhost:9443"},
      {"nothing", "compiled successfully", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto url = find_url(c.line);
    if (!c.url) {
      EXPECT_EQ(url, std::nullopt);
    } else {
      EXPECT_EQ(url, std::optional<std::string>(*c.url));
    }
  }
}

TEST(DetectTest, ReadsHostsAndPortsOfUrls) {
  struct Case {
    std::string_view url;
    std::optional<HostPort> target;
  };
  // Without a port in the text the scheme supplies it, 80 or 443. An IPv6 host keeps its brackets.
  const Case cases[] = {
      {"http://localhost/", HostPort{"localhost", 80}},
      {"https://localhost/", HostPort{"localhost", 443}},
      {"http://127.0.0.1:5173/x", HostPort{"127.0.0.1", 5173}},
      {"http://[::1]:8080/", HostPort{"[::1]", 8080}},
      {"not a url", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(parse_host_port(c.url), c.target);
  }
}

TEST(DetectTest, UrlPathsEncodeSpacesOnly) {
  // Slashes stay separators, and a plus sign or a non-ASCII letter passes through unchanged.
  EXPECT_EQ(url_path("site/my page.html"), "site/my%20page.html");
  EXPECT_EQ(url_path("a/b/index.html"), "a/b/index.html");
  EXPECT_EQ(url_path("ü+x.html"), "ü+x.html");
}

TEST(DetectTest, ThePortOverrideIsAPortOtherThanZero) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint16_t> port;
  };
  // Blanks around the number are trimmed. 70000 is above 65535 and must be refused, not cut to 16
  // bits, which would give the plausible port 4464.
  const Case cases[] = {{" 4173 ", 4173},
                        {"0", std::nullopt},
                        {"70000", std::nullopt},
                        {"x", std::nullopt},
                        {std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env("KELVANE_PREVIEW_PORT", c.value);
    EXPECT_EQ(preview_port_override(), c.port);
  }
}

TEST(DetectTest, ProbesAnswerOnlyWhereSomethingListens) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The port stays zero, so bind lets the system pick a free one and the test depends on no fixed
  // number.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t size = sizeof address;
  // Reads back the port that bind chose; size must hold the buffer's length before the call.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  // The port is stored in network byte order; read unconverted on a little-endian machine, 5173
  // would appear as 13588.
  const std::uint16_t port = ntohs(address.sin_port);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // Nothing here accepts the connection or sends an answer; the system completes it from the
  // listen queue. The probe must therefore succeed on connecting alone, without waiting for an
  // HTTP reply.
  EXPECT_TRUE(probe_url(url));
  ::close(listener);
  // Not the port just closed: a program running beside this one may listen there by now.
  EXPECT_FALSE(
      probe_url("http://127.0.0.1:" + std::to_string(kelvane::testing::closed_port()) + "/"));
  // Text without a host and port gives a plain false, not an exception.
  EXPECT_FALSE(probe_url("not a url"));
}

}  // namespace
}  // namespace kelvane::devserver
