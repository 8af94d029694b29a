// Fixture projects for the dev-server tests: an npm project whose "dev" script runs a small node
// HTTP server, and a free loopback port for it.
//
//   const std::uint16_t port = free_port();
//   write_node_project(dir, port, Announce::Url);  // prints "ready at http://localhost:<port>/"
//   round_trip(port, "GET / HTTP/1.1\r\n\r\n");     // "HTTP/1.1 200 OK\r\n..."
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "engine/toolkit/write_all.h"
#include "tests/support/child_program.h"
#include "tests/support/loopback_http_server.h"

namespace kelvane::devserver::testing {

// Whether the server prints its address once it listens.
enum class Announce { Url, Nothing };

using kelvane::testing::free_port;

// Sends `request` to 127.0.0.1:`port` and answers all the server wrote back before it closed;
// "(no connection)" when nothing listens there.
inline std::string round_trip(std::uint16_t port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "(no connection)";
  }
  (void)vintrel::write_all(fd, request);
  std::string answer;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// The server answers every request with "hello <pid>" and exits with the code a request to
// /exit/<code> names. With "--fallback" it takes another port when its own is taken, as dev
// servers do, and says so.
inline constexpr std::string_view kServerScript = R"(const http = require('http');
const args = process.argv;
const port = Number(args[args.indexOf('--port') + 1]);
const quiet = args.includes('--quiet');
const server = http.createServer((req, res) => {
  const exit = /^\/exit\/(\d+)$/.exec(req.url);
  res.end('hello ' + process.pid);
  if (exit) setImmediate(() => process.exit(Number(exit[1])));
});
server.on('error', (error) => {
  if (error.code !== 'EADDRINUSE' || !args.includes('--fallback')) throw error;
  console.log('Port ' + port + ' is in use, trying another one...');
  server.listen(0, '127.0.0.1');
});
server.listen(port, '127.0.0.1', () => {
  if (quiet) return;
  if (args.includes('--long')) process.stdout.write('x'.repeat(200000) + '\n');
  process.stdout.write(Buffer.from([0x62, 0xff, 0x0a]));  // a line that is not UTF-8
  console.log('ready at \x1b[36mhttp://localhost:' + server.address().port + '/\x1b[39m');
  console.error('server listening');
});
)";

inline void write_file(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// `dir` becomes an npm project whose "dev" script runs the server on `port`, with `flags` after
// its own (once it listens it prints "server listening" to standard error; "--long" prints a line
// of 200,000 bytes first, "--fallback" takes another port when `port` is taken).
inline void write_node_project(const std::filesystem::path& dir, std::uint16_t port,
                               Announce announce, std::string_view flags = "") {
  const std::string quiet = std::string(announce == Announce::Nothing ? " --quiet" : "") +
                            (flags.empty() ? "" : " ") + std::string(flags);
  write_file(dir / "server.js", kServerScript);
  write_file(dir / "package.json",
             R"({"name":"fixture","private":true,"scripts":{"dev":"node server.js --port )" +
                 std::to_string(port) + quiet + R"("}})");
}

// The message of a failed assertion when the npm peer is missing.
inline bool has_npm() {
  return kelvane::testing::find_program("node") && kelvane::testing::find_program("npm");
}

}  // namespace kelvane::devserver::testing
