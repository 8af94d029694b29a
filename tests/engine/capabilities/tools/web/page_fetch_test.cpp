/*
 * Checks page fetching from end to end: the built-in HTTP client, the address guard in front of
 * each hop, and the curl program that takes over when a request cannot be sent. Most tests script
 * a loopback server or a fake curl first, then fetch and compare the page or the exact error text.
 * Order matters, since a server's answers have to be queued before the fetch that consumes them.
 * Tests of timeouts run the fetch on a second thread and move a watched clock by hand, so no real
 * time has to pass. The last test runs a separate checks program inside its own network namespace.
 */
#include "engine/capabilities/tools/web/page_fetch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/engine/capabilities/tools/web/address_policy_for_tests.h"
#include "tests/support/child_program.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"
#include "tests/support/watched_clock.h"

namespace vintrel::tools {
namespace {

using kelvane::testing::ChildResult;
using kelvane::testing::closed_port;
using kelvane::testing::ConnectionScript;
using kelvane::testing::find_program;
using kelvane::testing::Gate;
using kelvane::testing::LoopbackHttpServer;
using kelvane::testing::read_file;
using kelvane::testing::run_program;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using kelvane::testing::WatchedClock;
using namespace std::chrono_literals;

// The servers in these tests listen on loopback, which the standard address policy refuses, so
// these two addresses are the ones the tests exempt.
const IpAddress kLoopback = IpAddress::v4(127, 0, 0, 1);
const IpAddress kLoopback6 = *IpAddress::parse("::1");
// A path with no program behind it. As the default of local_options it keeps a failed request from
// quietly succeeding through a curl that happens to be installed.
constexpr std::string_view kNoCurl = "/nonexistent/vintrel-test-curl";
// Ends the client's error text when the fallback was tried and gave no page. Its absence from an
// error shows that the failure did not go down the curl path.
constexpr std::string_view kFallbackFailed = " (curl fallback also failed or curl is unavailable)";

// A stand-in for the curl program: it records its arguments and its process id, then runs
// `behaviour` (shell). One that announces its start writes its process id to a pipe first and
// waits there until the test reads it.
class FakeCurl {
 public:
  // The arguments and the process id are written before the behaviour runs, so both records exist
  // even if the behaviour never ends or is killed. A NUL follows each argument because arguments
  // may hold line feeds and tabs, as the one after -w does. The paths stand inside single quotes
  // in the script, so the directory name must not contain one.
  explicit FakeCurl(std::string_view behaviour, bool announces_start = false) {
    std::string script = "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + args_path().string() +
                         "'\necho $$ > '" + pid_path().string() + "'\n";
    // The pipe must exist before the script runs. Opening a named pipe for writing blocks until a
    // reader opens it, and that is what holds the script at this line until wait_started is
    // called.
    if (announces_start) {
      ::mkfifo(started_path().c_str(), 0600);
      script += "echo $$ > '" + started_path().string() + "'\n";
    }
    // The behaviour comes last, in the same shell. A behaviour that starts with exec therefore
    // keeps the process id already recorded, so a later check of that id looks at the long-running
    // program itself and not at a parent shell.
    path_ = dir_.write("curl", script + std::string(behaviour) + "\n");
    ::chmod(path_.c_str(), 0755);
  }

  // Blocks until the program has started; its process id.
  [[nodiscard]] pid_t wait_started() const {
    // Opening the pipe for reading blocks until the script opens it for writing, so the two sides
    // meet here. Only useful when the object was built with announces_start, as otherwise no pipe
    // was made.
    std::ifstream in(started_path());
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }

  [[nodiscard]] std::string path() const { return path_.string(); }
  // The script's first command creates the arguments file, even when there are no arguments, so
  // the file's existence is proof of a run.
  [[nodiscard]] bool ran() const { return std::filesystem::exists(args_path()); }
  // Splits the record at its NUL bytes. Each argument is ended by a NUL, not merely separated by
  // one, so "-sS\0--compressed\0" gives two entries and no empty third, while an argument that is
  // itself empty is kept. The script overwrites the file, so after several runs this is the last
  // run's list.
  [[nodiscard]] std::vector<std::string> args() const {
    const std::string recorded = read_file(args_path());
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t end; (end = recorded.find('\0', start)) != std::string::npos;
         start = end + 1) {
      args.push_back(recorded.substr(start, end - start));
    }
    return args;
  }
  [[nodiscard]] std::optional<pid_t> pid() const {
    const std::string text = read_file(pid_path());
    // An empty record means there is no id to report; std::stol would throw on it. The line feed
    // that echo adds after the digits is ignored by std::stol.
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
  }

 private:
  [[nodiscard]] std::filesystem::path args_path() const { return dir_.path() / "args"; }
  [[nodiscard]] std::filesystem::path pid_path() const { return dir_.path() / "pid"; }
  [[nodiscard]] std::filesystem::path started_path() const { return dir_.path() / "started"; }

  // Holds the script, its records and the pipe, so it has to live as long as the program may run.
  TempDir dir_;
  std::filesystem::path path_;
};

// What a fake curl prints for a page: the body, the marker and the trailer.
std::string curl_prints(std::string_view body, std::string_view trailer) {
  // Body and trailer are passed to the shell's printf as arguments, not as its format, so percent
  // signs in them stay literal; a single quote in either would end the quoting. For "hello" and
  // "200\ttext/plain" the output is hello, a line feed, the marker, 200, a tab and text/plain,
  // with no line feed at the end.
  return "printf '%s\\n__VINTREL_FETCH_META__%s' '" + std::string(body) + "' '" +
         std::string(trailer) + "'";
}

RetrieveOptions local_options(std::string_view curl = kNoCurl) {
  RetrieveOptions options;
  options.guard.addresses = AddressPolicyForTests::exempting({kLoopback, kLoopback6});
  options.curl_program = std::string(curl);
  return options;
}

// Expects text that parses. The check records a failure with the text but does not return early,
// so the value is taken either way.
Url url_of(std::string_view text) {
  auto url = Url::parse(text);
  EXPECT_TRUE(url) << text;
  return std::move(url).value();
}

// Compresses in a single call, so the output buffer must be large enough from the start. Adding 16
// to the window bits of 15 asks zlib for a gzip header and trailer instead of its own format,
// which is what Content-Encoding: gzip announces.
std::string gzip(std::string_view data) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size for this stream, so one deflate with Z_FINISH can
  // complete without running out of room; the string is cut to the bytes really written
  // afterwards.
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Signal 0 delivers nothing and only checks that the process exists. A killed child that has not
// been waited for still exists as a zombie, so a true result shows that it was reaped as well as
// ended. A failure for another reason, such as missing permission, does not count as gone.
bool process_gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Compares the whole page at once, so a field that is wrong or unexpectedly set fails the test.
// The content type has to arrive with its charset parameter intact.
TEST(RetrievePageTest, ReturnsThePageWithItsContentTypeAndTheFixedUserAgent) {
  LoopbackHttpServer server;
  server.push(
      ConnectionScript::respond(200, "<p>hi</p>", {{"Content-Type", "text/html; charset=utf-8"}}));
  const auto page =
      retrieve_page(url_of(server.url("/page")), local_options(), CancellationToken::never());
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(*page, (FetchedPage{.url = server.url("/page"),
                                .status = 200,
                                .content_type = "text/html; charset=utf-8",
                                .body = "<p>hi</p>",
                                .body_cut = false}));
  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/page");
  EXPECT_EQ(request.header("user-agent"), std::string(kUserAgent));
}

// Uses untouched options in place of local_options, so nothing is exempt. The count of zero
// connections matters as much as the error text: the refusal has to come before a socket reaches
// the peer.
TEST(RetrievePageTest, TheDefaultPolicyRefusesLoopbackPeers) {
  LoopbackHttpServer server;
  server.push(ConnectionScript::respond(200, "never served"));
  const auto page =
      retrieve_page(url_of(server.url("/")), RetrieveOptions{}, CancellationToken::never());
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), "web_fetch blocked: refusing to connect to 127.0.0.1 "
                          "(loopback 127.0.0.0/8) — SSRF protection");
  EXPECT_EQ(server.connections(), 0u);
}

// The Location holds just a path, which has to be joined to the URL that sent it. The page reports
// the URL it finally came from, not the one first asked for.
TEST(RetrievePageTest, FollowsARelativeRedirectThroughTheGuardAgain) {
  LoopbackHttpServer server;
  server.push(ConnectionScript::respond(301, "", {{"Location", "/next"}}));
  server.push(ConnectionScript::respond(200, "arrived", {{"Content-Type", "text/plain"}}));
  const auto page =
      retrieve_page(url_of(server.url("/a")), local_options(), CancellationToken::never());
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->url, server.url("/next"));
  EXPECT_EQ(page->body, "arrived");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].target, "/next");
  // Each hop has a client, and so a connection, of its own.
  EXPECT_EQ(server.requests()[1].connection, 1u);
}

// With five redirects, /r0 to /r4 each redirect and /r5 answers "end", which makes six requests.
// With six, /r5 redirects too; that is one too many, so /r6 is never requested and the count is
// again six. The error names /r5, the page that sent the refused redirect, and not the starting
// URL.
TEST(RetrievePageTest, FollowsFiveRedirectsAndRefusesASixth) {
  for (const int redirects : {5, 6}) {
    SCOPED_TRACE(redirects);
    LoopbackHttpServer server;
    for (int i = 0; i < redirects; ++i) {
      server.push(ConnectionScript::respond(302, "", {{"Location", "/r" + std::to_string(i + 1)}}));
    }
    server.push(ConnectionScript::respond(200, "end"));
    const auto page =
        retrieve_page(url_of(server.url("/r0")), local_options(), CancellationToken::never());
    if (redirects == 5) {
      ASSERT_TRUE(page) << page.error();
      EXPECT_EQ(page->url, server.url("/r5"));
      EXPECT_EQ(page->body, "end");
    } else {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error(), "web_fetch: too many redirects (>5) from " + server.url("/r5"));
      EXPECT_EQ(server.requests().size(), 6u);
    }
  }
}

TEST(RetrievePageTest, RefusesPrivateRedirectTargetsAtThatHop) {
  struct Case {
    std::string_view location;
    std::string_view refusal;
  };
  const Case cases[] = {
      {"http://127.0.0.2/", "refusing to connect to 127.0.0.2 (loopback 127.0.0.0/8)"},
      {"http://10.0.0.5/", "refusing to connect to 10.0.0.5 (private network)"},
      {"http://169.254.169.254/latest/meta-data",
       "refusing to connect to 169.254.169.254 (link-local / cloud metadata)"},
      {"http://[64:ff9b::a00:1]/", "refusing to connect to 10.0.0.1 (private network)"},
      {"ftp://files.example/", "scheme `ftp` not allowed — only http(s) URLs can be fetched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    LoopbackHttpServer server;
    server.push(ConnectionScript::respond(301, "", {{"Location", std::string(c.location)}}));
    const auto page =
        retrieve_page(url_of(server.url("/start")), local_options(), CancellationToken::never());
    ASSERT_FALSE(page);
    // Compares the beginning of the error only, because the address refusals go on with a further
    // suffix that the scheme refusal does not share.
    EXPECT_TRUE(page.error().starts_with("web_fetch blocked: " + std::string(c.refusal)))
        << page.error();
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(RetrievePageTest, FailsOnStatusesAndLocationsItCannotFollow) {
  // This curl would deliver a perfectly good page. If one of the cases below wrongly fell back to
  // it, the fetch would succeed and the case would fail at once.
  FakeCurl curl(curl_prints("from curl", "200\ttext/plain"));
  struct Case {
    std::string_view name;
    ConnectionScript script;
    std::string error;  // after "{url}" is put in
  };
  // The server comes before the table because the expected errors contain its URL, port included.
  // One server serves the whole table, and each case queues a single answer just before its fetch.
  LoopbackHttpServer server;
  const std::string url = server.url("/x");
  const Case cases[] = {
      {"a redirect without Location is final", ConnectionScript::respond(302, "moved"),
       "web_fetch: HTTP 302 from " + url},
      {"an error status", ConnectionScript::respond(404, "missing"),
       "web_fetch: HTTP 404 from " + url},
      {"a Location that is not ASCII",
       ConnectionScript::respond(301, "", {{"Location", "/caf\xC3\xA9"}}),
       "web_fetch: redirect from " + url + " has a non-ASCII Location header"},
      {"a Location that is no URL",
       ConnectionScript::respond(301, "", {{"Location", "http://[bad"}}),
       "web_fetch: bad redirect target `http://[bad` from " + url + ": Bad IPv6 address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.push(c.script);
    const auto page =
        retrieve_page(url_of(url), local_options(curl.path()), CancellationToken::never());
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), c.error);
  }
  // Only a request that could not be sent goes to curl; an answer of any status never does.
  EXPECT_FALSE(curl.ran());
}

// Tries both sides of the limit: a body of exactly kMaxBodyBytes is whole and not marked as cut,
// while one byte more is cut. The chunked cases carry no total length in advance, so there the cut
// has to be found while reading.
TEST(RetrievePageTest, CapsTheBodyAtTwoMebibytes) {
  struct Case {
    std::size_t size;
    bool chunked;
    bool cut;
  };
  for (const Case c : {Case{kMaxBodyBytes, false, false}, Case{kMaxBodyBytes + 1, false, true},
                       Case{kMaxBodyBytes + 1, true, true}, Case{3 * kMaxBodyBytes, true, true}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : ""));
    std::string body(c.size, 'a');
    // Puts a mark at every 4096th byte so that a lost, repeated or swapped block shows up. Since
    // 4096 leaves a remainder of 1 when divided by 7, the marks run b, c, d and on to h, then
    // start again at b.
    for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('b' + i % 7);
    LoopbackHttpServer server;
    if (c.chunked) {
      std::vector<std::string> chunks;
      // Chunks of 100000 bytes do not line up with the marks 4096 bytes apart, and the last chunk
      // is shorter when the size does not divide evenly.
      for (std::size_t i = 0; i < body.size(); i += 100000)
        chunks.push_back(body.substr(i, 100000));
      server.push(ConnectionScript::stream(200, chunks));
    } else {
      server.push(ConnectionScript::respond(200, body));
    }
    const auto page =
        retrieve_page(url_of(server.url("/big")), local_options(), CancellationToken::never());
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->body_cut, c.cut);
    ASSERT_EQ(page->body.size(), std::min(c.size, kMaxBodyBytes));
    // Compares inside EXPECT_TRUE and not with EXPECT_EQ, so that a failure does not print
    // megabytes of text. The size was asserted just before, so this line only judges the content.
    EXPECT_TRUE(page->body == std::string_view(body).substr(0, page->body.size()));
  }
}

// The body has to come back decompressed, though the server sent it as gzip. The request header is
// checked too: a server may only answer with gzip if the client offered it. A missing header
// becomes an empty text, in which the search fails, and so does the test.
TEST(RetrievePageTest, DecodesACompressedBody) {
  const std::string text(100000, 'z');
  LoopbackHttpServer server;
  server.push(ConnectionScript::respond(
      200, gzip(text), {{"Content-Encoding", "gzip"}, {"Content-Type", "text/plain"}}));
  const auto page =
      retrieve_page(url_of(server.url("/gz")), local_options(), CancellationToken::never());
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(page->body == text);
  EXPECT_NE(server.requests()[0].header("accept-encoding").value_or("").find("gzip"),
            std::string::npos);
}

// The byte 0xFF makes the header value unusable as text. That costs the page its content type and
// nothing else; the fetch itself still succeeds.
TEST(RetrievePageTest, DropsAContentTypeThatIsNotPrintableAscii) {
  LoopbackHttpServer server;
  server.push(ConnectionScript::respond(200, "x", {{"Content-Type", "text/html; charset=\xFF"}}));
  const auto page =
      retrieve_page(url_of(server.url("/")), local_options(), CancellationToken::never());
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->content_type, std::nullopt);
}

TEST(RetrievePageTest, NeverGoesThroughAConfiguredProxy) {
  LoopbackHttpServer proxy;
  LoopbackHttpServer server;
  server.push(ConnectionScript::respond(200, "direct"));
  // Both spellings are set because programs differ in which one they read. The exclusion variables
  // are unset below, since one inherited from the environment could exempt loopback and let the
  // test pass even if the client did honour proxies.
  const ScopedEnv http_proxy("http_proxy", proxy.url());
  const ScopedEnv http_proxy_upper("HTTP_PROXY", proxy.url());
  const ScopedEnv all_proxy("ALL_PROXY", proxy.url());
  const ScopedEnv no_proxy("NO_PROXY", std::nullopt);
  const ScopedEnv no_proxy_lower("no_proxy", std::nullopt);
  const auto page =
      retrieve_page(url_of(server.url("/")), local_options(), CancellationToken::never());
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->body, "direct");
  EXPECT_EQ(proxy.connections(), 0u);
}

// The token is cancelled before the call, so the outcome does not depend on timing. No answer is
// queued, and the server must not see a connection.
TEST(RetrievePageTest, ACancelledCallStopsBeforeSending) {
  LoopbackHttpServer server;
  CancellationToken cancel;
  cancel.cancel();
  const auto page = retrieve_page(url_of(server.url("/")), local_options(), cancel);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), "web_fetch: cancelled while fetching " + server.url("/"));
  EXPECT_EQ(server.connections(), 0u);
}

// A clock that counts the waits that had to block, so that a test can tell the wait for the
// response headers from the wait for the body.
class BlockingWaitCounter final : public Clock {
 public:
  // Keeps a reference, so the watched clock must outlive this one. The test advances the inner
  // clock while the fetch is given this wrapper.
  explicit BlockingWaitCounter(WatchedClock& inner) : inner_(inner) {}

  TimePoint now() const override { return inner_.now(); }
  WallTime wall_now() const override { return inner_.wall_now(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  TimePoint deadline, const std::function<bool()>& ready) const override {
    // Asks the condition first, so a wait that is already satisfied is passed on without being
    // counted. Otherwise the count would depend on how quickly the server answered.
    if (!ready()) {
      {
        // Guards the counter with a mutex of its own, as the lock passed in belongs to the waiting
        // code and the test thread never holds it. The count goes up before the inner wait begins,
        // so seeing it does not yet prove that the inner clock has registered the deadline.
        std::lock_guard guard(mutex_);
        ++blocked_;
      }
      changed_.notify_all();
    }
    return inner_.wait_until(lock, cv, deadline, ready);
  }

  // False after a generous real-time limit, so that a broken test fails instead of hanging.
  [[nodiscard]] bool wait_for_blocked(std::size_t count) const {
    std::unique_lock lock(mutex_);
    // Compares with "at least", so a wait that was counted before this call is noticed as well and
    // the notification cannot be missed.
    return changed_.wait_for(lock, kelvane::testing::kRealTimeLimit, [&] { return blocked_ >= count; });
  }

 private:
  WatchedClock& inner_;
  // These members are mutable because the clock's waiting method is const, yet has to count.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::size_t blocked_ = 0;
};

// The server reads the request and then holds back its answer. A timeout before the headers counts
// as a request that could not be sent, so curl is tried; it exits with 7, and the client's own
// error is reported with the fallback suffix.
TEST(RetrievePageTest, AnswerHeadersThatNeverComeTimeOutAndGoToCurl) {
  WatchedClock clock;
  FakeCurl curl("exit 7");
  LoopbackHttpServer server;
  auto gate = std::make_shared<Gate>();
  server.push(ConnectionScript().read_request().wait(gate));
  RetrieveOptions options = local_options(curl.path());
  options.clock = &clock;
  const std::string url = server.url("/slow");
  std::optional<Result<FetchedPage, std::string>> page;
  std::thread fetch(
      [&] { page = retrieve_page(url_of(url), options, CancellationToken::never()); });
  // The clock may only be advanced once the fetch is waiting on it. Advancing earlier would move
  // the start of the request along with the time, and its deadline would then never be reached.
  ASSERT_TRUE(clock.wait_for_pending(1));
  EXPECT_EQ(clock.pending().front(), clock.now() + kRequestTimeout);
  clock.advance(kRequestTimeout);
  fetch.join();
  // Opened only after the fetch has ended, so that no answer can beat the timeout; the server's
  // script is then free to finish.
  gate->open();
  // Two checks in one: the optional shows that the thread stored a result, and the result inside
  // it must be an error.
  ASSERT_TRUE(page && !*page);
  EXPECT_EQ(page->error(), "web_fetch: failed to fetch " + url +
                               ": error sending request for url (" + url +
                               "): operation timed out" + std::string(kFallbackFailed));
  EXPECT_TRUE(curl.ran());
}

// Shows that headers and body share one deadline. The headers arrive one second before the limit,
// and the body wait must still end at start + kRequestTimeout instead of getting a fresh
// allowance. The answer promises 10 bytes and sends none. Since headers did arrive, the error
// speaks of mid-stream and has no curl suffix.
TEST(RetrievePageTest, ABodyThatStallsTimesOutTwentySecondsAfterTheRequestStarted) {
  WatchedClock watched;
  const BlockingWaitCounter clock(watched);
  LoopbackHttpServer server;
  auto headers = std::make_shared<Gate>();
  auto rest = std::make_shared<Gate>();
  server.push(ConnectionScript()
                  .read_request()
                  .wait(headers)
                  .head(200, {{"Content-Length", "10"}}, false)
                  .wait(rest));
  RetrieveOptions options = local_options();
  options.clock = &clock;
  const std::string url = server.url("/stall");
  const TimePoint start = watched.now();
  std::optional<Result<FetchedPage, std::string>> page;
  std::thread fetch(
      [&] { page = retrieve_page(url_of(url), options, CancellationToken::never()); });
  ASSERT_TRUE(clock.wait_for_blocked(1));  // waiting for the headers
  watched.advance(kRequestTimeout - 1s);
  headers->open();
  ASSERT_TRUE(clock.wait_for_blocked(2));  // waiting for the body
  // The second blocked wait is counted just before it reaches the inner clock, so the test also
  // waits for the clock to list it before reading its deadline.
  ASSERT_TRUE(watched.wait_for_pending(1));
  EXPECT_EQ(watched.pending().front(), start + kRequestTimeout);
  watched.advance(1s);
  fetch.join();
  rest->open();
  ASSERT_TRUE(page && !*page);
  EXPECT_EQ(page->error(), "web_fetch: failed mid-stream for " + url + ": operation timed out");
}

// Nothing listens on the port, so the client's connection is refused and curl takes over. The
// addresses the guard checked are handed to curl with --resolve, one entry for each, so that curl
// does not look the name up again and end up at an unchecked address.
TEST(RetrievePageTest, AFailedSendTriesCurlOnceWithTheSamePins) {
  const std::uint16_t port = closed_port();
  FakeCurl curl(curl_prints("hello", "200\ttext/html; charset=utf-8"));
  RetrieveOptions options = local_options(curl.path());
  options.guard.resolver =
      [](const std::string& host,
         std::uint16_t asked) -> Result<std::vector<SocketAddress>, std::string> {
    // Answers with the port it was asked for, so the addresses point at the closed port in either
    // family.
    if (host != "localhost") return Err(std::string("unknown"));
    return std::vector<SocketAddress>{{kLoopback, asked}, {kLoopback6, asked}};
  };
  const std::string base = "http://localhost:" + std::to_string(port);

  struct Case {
    std::string url;
    std::vector<std::string> pins;
  };
  const Case cases[] = {
      {base + "/page",
       {"--resolve", "localhost:" + std::to_string(port) + ":127.0.0.1", "--resolve",
        "localhost:" + std::to_string(port) + ":[::1]"}},
      // An address host is not looked up, so curl gets nothing to pin.
      {"http://127.0.0.1:" + std::to_string(port) + "/page", {}},
  };
  // Both cases share one fake curl. Each run overwrites the recorded arguments, so the list read
  // below belongs to the case at hand.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto page = retrieve_page(url_of(c.url), options, CancellationToken::never());
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(*page, (FetchedPage{.url = c.url,
                                  .status = 200,
                                  .content_type = "text/html; charset=utf-8",
                                  .body = "hello",
                                  .body_cut = false}));
    // The list is compared in full and in order. Redirects are switched off because each hop has
    // to pass the guard first, and --noproxy with * keeps curl from using a proxy set in the
    // environment. The format after -w starts with a line feed and the marker, which lets the
    // parser separate the trailer from the body.
    std::vector<std::string> expected = {"-sS",
                                         "--compressed",
                                         "--noproxy",
                                         "*",
                                         "--proto",
                                         "-all,http,https",
                                         "--max-redirs",
                                         "0",
                                         "--max-time",
                                         "20",
                                         "--max-filesize",
                                         "4194304",
                                         "-A",
                                         std::string(kUserAgent),
                                         "-w",
                                         "\n__VINTREL_FETCH_META__%{http_code}\t%{content_type}"};
    expected.insert(expected.end(), c.pins.begin(), c.pins.end());
    // Ends curl's options, so whatever follows is taken as a URL even if it were to begin with a
    // dash.
    expected.push_back("--");
    expected.push_back(c.url);
    EXPECT_EQ(curl.args(), expected);
  }
}

// Each behaviour is a different way for the fallback to yield no page: a status other than
// success, an empty body, a failing exit status after otherwise good output, or output without a
// trailer. In each case the user should learn why the client failed, here "Connection refused",
// and nothing curl printed may leak into the message.
TEST(RetrievePageTest, AFailedFallbackReportsTheClientsErrorNotCurls) {
  const std::uint16_t port = closed_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  struct Case {
    std::string_view name;
    std::string behaviour;
  };
  const Case cases[] = {
      {"a redirect", curl_prints("", "302\ttext/html")},
      {"an error status", curl_prints("missing", "404\ttext/html")},
      {"an empty page", curl_prints("", "200\ttext/html")},
      {"a failing exit status", curl_prints("curl says no", "200\ttext/html") + "; exit 7"},
      {"no trailer", "printf 'just a body'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCurl curl(c.behaviour);
    const auto page =
        retrieve_page(url_of(url), local_options(curl.path()), CancellationToken::never());
    ASSERT_FALSE(page);
    EXPECT_TRUE(curl.ran());
    const std::string prefix =
        "web_fetch: failed to fetch " + url + ": error sending request for url (" + url + "): ";
    EXPECT_TRUE(page.error().starts_with(prefix)) << page.error();
    EXPECT_TRUE(page.error().ends_with(kFallbackFailed)) << page.error();
    EXPECT_NE(page.error().find("Connection refused"), std::string::npos) << page.error();
    EXPECT_EQ(page.error().find("curl says no"), std::string::npos);
  }

  // A curl that cannot be started at all ends in the same suffix as one that ran and failed.
  const auto missing =
      retrieve_page(url_of(url), local_options(kNoCurl), CancellationToken::never());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().ends_with(kFallbackFailed)) << missing.error();
}

// The first connection is reset after its request was read, which is a failed send for the client.
// The second connection then comes from curl and gets the page. This checks the real program's
// handling of the options and trailer format, which the fake only imitates.
TEST(RetrievePageTest, TheRealCurlTakesOverWhenTheClientCannotSend) {
  const std::optional<std::filesystem::path> curl = find_program("curl");
  if (!curl) GTEST_SKIP() << "curl is not installed";
  LoopbackHttpServer server;
  server.push(ConnectionScript().read_request().reset());
  server.push(ConnectionScript::respond(200, "from curl", {{"Content-Type", "text/plain"}}));
  const auto page = retrieve_page(url_of(server.url("/doc")), local_options(curl->string()),
                                  CancellationToken::never());
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(*page, (FetchedPage{.url = server.url("/doc"),
                                .status = 200,
                                .content_type = "text/plain",
                                .body = "from curl",
                                .body_cut = false}));
  // Two requests are expected: the client's and curl's. The second must carry the same user agent,
  // so a site cannot tell the fallback by that header.
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].header("user-agent"), std::string(kUserAgent));
}

std::optional<FetchedPage>
curl_fetch(const FakeCurl& curl, const Clock& clock = Clock::real(),
           const CancellationToken& cancel = CancellationToken::never()) {
  RetrieveOptions options = local_options(curl.path());
  options.clock = &clock;
  // Calls the fallback directly, without the client's attempt first and with nothing to pin. The
  // address is from a documentation range, and the fake program does not connect to anything.
  return fetch_with_curl(url_of("http://203.0.113.7/page"), "203.0.113.7", {}, options, cancel);
}

// The status stands behind all 3000000 bytes, so output has to be read well past the body limit
// before the trailer can be found and the body cut. The trailer is a bare 200, which is why no
// content type is expected.
TEST(FetchWithCurlTest, CutsALongBodyToTwoMebibytes) {
  FakeCurl curl("head -c 3000000 /dev/zero | tr '\\000' a; printf '\\n__VINTREL_FETCH_META__200'");
  const std::optional<FetchedPage> page = curl_fetch(curl);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, std::string(kMaxBodyBytes, 'a'));
  EXPECT_TRUE(page->body_cut);
  EXPECT_EQ(page->content_type, std::nullopt);
  EXPECT_EQ(page->url, "http://203.0.113.7/page");
}

// The output never ends and holds no trailer, so only the bound on its size can stop the run. With
// exec, cat takes over the recorded process id, and the last check therefore looks at cat itself.
TEST(FetchWithCurlTest, KillsACurlWhoseOutputOverrunsItsBound) {
  FakeCurl curl("exec cat /dev/zero");
  EXPECT_EQ(curl_fetch(curl), std::nullopt);
  ASSERT_TRUE(curl.pid());
  EXPECT_TRUE(process_gone(*curl.pid()));
}

TEST(FetchWithCurlTest, KillsACurlThatRunsLongerThanTwentyFiveSeconds) {
  WatchedClock clock;
  FakeCurl curl("exec sleep 600", true);
  // Starts out holding a page, so that finding nullopt afterwards proves the call returned it and
  // the variable was not merely left empty.
  std::optional<FetchedPage> page = FetchedPage{};
  std::thread fetch([&] { page = curl_fetch(curl, clock); });
  // Waits for the program first, so that the limit is tested on a curl that is really running and
  // its process id is known. The script stays blocked until this read.
  const pid_t pid = curl.wait_started();
  ASSERT_TRUE(clock.wait_for_pending(1));
  EXPECT_EQ(clock.pending().front(), clock.now() + kCurlRunLimit);
  clock.advance(kCurlRunLimit);
  fetch.join();
  EXPECT_EQ(page, std::nullopt);
  EXPECT_TRUE(process_gone(pid));
}

// Cancels only after the program has announced itself, so this covers stopping a running curl and
// not merely declining to start one. The sleep lasts far longer than the test, so its early end
// has to come from the cancellation.
TEST(FetchWithCurlTest, ADroppedCallKillsCurl) {
  FakeCurl curl("exec sleep 600", true);
  CancellationToken cancel;
  std::optional<FetchedPage> page = FetchedPage{};
  std::thread fetch([&] { page = curl_fetch(curl, Clock::real(), cancel); });
  const pid_t pid = curl.wait_started();
  cancel.cancel();
  fetch.join();
  EXPECT_EQ(page, std::nullopt);
  EXPECT_TRUE(process_gone(pid));
}

TEST(ParseCurlMetaTest, SplitsBodyAndTrailer) {
  // The marker begins with a line feed, as the table's last case shows: the same text without it
  // does not count as a marker.
  const std::string marker(kCurlMetaMarker);
  struct Case {
    std::string_view name;
    std::string output;
    std::optional<CurlMeta> meta;
  };
  // The trailer is divided at its first tab and both halves are trimmed. " +204 \t
  // text/plain\textra \n" thus gives status 204 and the type text/plain, a tab, extra. A body may
  // contain the marker itself, because the last occurrence is the one that counts. A type that is
  // absent, blank or "(nil)" becomes none, while a status that is not a usable number rejects the
  // whole output.
  const Case cases[] = {
      {"body, status and type", "hello" + marker + "200\ttext/html; charset=utf-8",
       CurlMeta{.body = "hello", .status = 200, .content_type = "text/html; charset=utf-8"}},
      {"(nil) type", "x" + marker + "200\t(nil)", CurlMeta{.body = "x", .status = 200}},
      {"no type", "x" + marker + "200", CurlMeta{.body = "x", .status = 200}},
      {"empty type", "x" + marker + "200\t ", CurlMeta{.body = "x", .status = 200}},
      {"plus sign and spaces", "x" + marker + " +204 \t text/plain\textra \n",
       CurlMeta{.body = "x", .status = 204, .content_type = "text/plain\textra"}},
      {"split at the last marker", "a" + marker + "b" + marker + "404\ttext/plain",
       CurlMeta{.body = "a" + marker + "b", .status = 404, .content_type = "text/plain"}},
      {"empty body", marker + "200", CurlMeta{.body = "", .status = 200}},
      {"status not a number", "x" + marker + "abc\ttext/html", std::nullopt},
      {"status out of range", "x" + marker + "70000", std::nullopt},
      {"negative status", "x" + marker + "-1", std::nullopt},
      {"empty trailer", "x" + marker, std::nullopt},
      {"no marker", "hello", std::nullopt},
      {"marker without its line feed", "x__VINTREL_FETCH_META__200", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_curl_meta(c.output), c.meta);
  }
}

// Only a text equal to the one directly before it is dropped. "top, cause, cause, root" loses its
// second cause, while in "a, b, a" the last a stays because b stands between.
TEST(ErrorChainTextTest, JoinsCausesAndSkipsARepeat) {
  const auto chain = [](std::initializer_list<const char*> texts) {
    http::HttpError error;
    for (const char* text : texts) error.chain.push_back(http::ErrorLink{.text = text});
    return error;
  };
  EXPECT_EQ(error_chain_text(chain({"top"})), "top");
  EXPECT_EQ(error_chain_text(chain({"top", "cause", "cause", "root"})), "top: cause: root");
  EXPECT_EQ(error_chain_text(chain({"same", "same"})), "same");
  EXPECT_EQ(error_chain_text(chain({"a", "b", "a"})), "a: b: a");
}

// The guard and the resolver as the product runs them, with their peers on a documentation
// address inside a network namespace made for the test: the only way to reach a peer through the
// real guard without exempting anything, and without any packet leaving the machine.
TEST(PageFetchNamespaceTest, TheRealGuardFetchesInsideATestNetwork) {
  // Looks for the needed programs before using any of them; a missing one skips the test instead
  // of failing it. It also makes the later find_program("unshare") certain to have been found once
  // already.
  std::vector<std::string> missing;
  for (const char* program : {"unshare", "ip", "mount", "sh"}) {
    if (!find_program(program)) missing.emplace_back(program);
  }
  if (!missing.empty()) GTEST_SKIP() << "missing program for the test network: " << missing[0];

  const TempDir dir;
  const std::filesystem::path hosts =
      dir.write("hosts", "127.0.0.1 localhost\n198.51.100.7 web-fetch.test\n"
                         "127.0.0.1 xn--bcher-kva.test bücher.test\n"
                         "::ffff:0:7f00:1 siit.test\n"
                         "2001:0:4136:e378:8000:63bf:80ff:fffe teredo.test\n"
                         "64:ff9b:1::a00:1 nat64.test\n");
  // Runs inside the new namespaces. A new network namespace starts with its loopback device down,
  // so that is brought up first. The bind mount covers /etc/hosts in the new mount namespace only
  // and leaves the machine's own file as it is.
  const std::string setup = "ip link set lo up && ip addr add 198.51.100.7/32 dev lo && "
                            "mount --bind \"$1\" /etc/hosts";
  const char* path = std::getenv("PATH");
  const std::vector<std::string> env = {"PATH=" +
                                        std::string(path != nullptr ? path : "/usr/bin:/bin")};
  const std::string unshare = find_program("unshare")->string();

  // Runs the setup alone. Many machines do not allow making namespaces, and this tells that case,
  // which is a skip, from a failure of the checks themselves. After sh -c the word "probe" becomes
  // $0, so the hosts file is $1 as the setup expects.
  const ChildResult probe =
      run_program({unshare, "--net", "--mount", "--", "sh", "-c", setup, "probe", hosts.string()},
                  env, "", dir.path());
  if (probe.exit_code != 0) {
    GTEST_SKIP() << "cannot make a network namespace here: " << probe.err;
  }
  const ChildResult checks =
      run_program({unshare, "--net", "--mount", "--", "sh", "-c", setup + " && exec \"$2\"",
                   "checks", hosts.string(), kelvane::test_paths::kWebFetchNetnsChecks},
                  env, "", dir.path());
  EXPECT_EQ(checks.exit_code, 0) << checks.out << checks.err;
  // The exit status is not enough, because a GoogleTest program also returns 0 when its tests were
  // skipped. The summary must report passes and no skips.
  EXPECT_NE(checks.out.find("[  PASSED  ]"), std::string::npos) << checks.out;
  EXPECT_EQ(checks.out.find("[  SKIPPED ]"), std::string::npos) << checks.out;
}

}  // namespace
}  // namespace vintrel::tools
