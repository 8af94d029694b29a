// A real node dev server on loopback for the preview tests: it prints {"port": N} once it
// listens and ends when its standard input closes.
//
//   DevSite site(dir);
//   round_trip(site.port(), "GET / HTTP/1.1\r\n\r\n");
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "tests/support/child_program.h"
#include "tests/support/harness_process.h"
#include "tests/support/temp_dir.h"

namespace kelvane::preview_proxy::testing {

// "/" is a page whose title would end a script element; "/echo…" answers the method and target;
// "/missing" is 404, "/broken" 500, "/latin1" an HTML page that is not UTF-8, "/hop/N" redirects N
// times before landing on "/echo/landed", "/self" redirects to "/echo/self" by its full address,
// "/away/P" to "/echo/private" on loopback port P, and "/image" is bytes that are not text.
inline constexpr std::string_view kSiteScript = R"(const http = require('http');
const server = http.createServer((req, res) => {
  const hop = /^\/hop\/(\d+)$/.exec(req.url);
  const away = /^\/away\/(\d+)$/.exec(req.url);
  if (req.url === '/') {
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    res.end("<html><HEAD><TITLE>Shop 'A'</script><b>x</TITLE></HEAD><body><p id='p'>hi</p></body></html>");
  } else if (req.url.startsWith('/echo')) {
    res.setHeader('Content-Type', 'text/plain');
    res.end(req.method + ' ' + req.url + ' ' + (req.headers['cookie'] || 'no-cookie'));
  } else if (req.url === '/missing') {
    res.statusCode = 404;
    res.setHeader('Content-Type', 'text/html');
    res.end('<head></head>gone');
  } else if (req.url === '/broken') {
    res.statusCode = 500;
    res.end('<head></head>oops');
  } else if (req.url === '/latin1') {
    res.setHeader('Content-Type', 'text/html');
    res.end(Buffer.from([0x3c, 0x68, 0x65, 0x61, 0x64, 0x3e, 0xe9, 0x3c, 0x2f, 0x68, 0x65, 0x61, 0x64, 0x3e]));
  } else if (hop) {
    const left = Number(hop[1]);
    res.statusCode = 302;
    res.setHeader('Location', left > 1 ? '/hop/' + (left - 1) : '/echo/landed');
    res.end();
  } else if (away || req.url === '/self') {
    res.statusCode = 302;
    res.setHeader('Location', away ? 'http://127.0.0.1:' + away[1] + '/echo/private'
                                   : 'http://127.0.0.1:' + server.address().port + '/echo/self');
    res.end();
  } else if (req.url === '/image') {
    res.setHeader('Content-Type', 'image/png');
    res.end(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x00, 0xff]));
  } else {
    res.statusCode = 404;
    res.end();
  }
});
server.listen(0, '127.0.0.1', () => {
  console.log(JSON.stringify({port: server.address().port}));
});
process.stdin.on('data', () => {});
process.stdin.on('end', () => process.exit(0));
)";

class DevSite {
 public:
  explicit DevSite(const kelvane::testing::TempDir& dir) {
    const auto node = kelvane::testing::find_program("node");
    if (!node) {
      ADD_FAILURE() << "node is needed for the dev-server peer (scripts/setup installs it)";
      return;
    }
    const std::filesystem::path script = dir.write("site.js", kSiteScript);
    harness_ = std::make_unique<kelvane::testing::Harness>(
        std::vector<std::string>{node->string(), script.string()}, std::vector<std::string>{},
        dir.path());
    const auto ready = harness_->next();
    if (!ready || !ready->contains("port")) {
      ADD_FAILURE() << "the dev server did not start";
      return;
    }
    port_ = (*ready)["port"].get<std::uint16_t>();
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<kelvane::testing::Harness> harness_;
  std::uint16_t port_ = 0;
};

}  // namespace kelvane::preview_proxy::testing
