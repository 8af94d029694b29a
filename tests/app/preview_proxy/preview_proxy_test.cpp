// The preview proxy: its address rules and page rewriting, and real requests through it to a node
// dev server on loopback.
#include "app/preview_proxy/preview_proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/app/devserver/node_project.h"
#include "tests/app/preview_proxy/dev_site.h"
#include "tests/support/temp_dir.h"

namespace kelvane::preview_proxy {
namespace {

using devserver::testing::round_trip;
using kelvane::testing::TempDir;

// The exact bytes the proxy is expected to put into a page. The rewriting tests and the dev-server
// test build their expected pages from it, so a change to the tag has to be made here too.
constexpr std::string_view kTag = R"(<script src="/__kelvane__/annotate.js"></script>)";

// The title is pasted in as it stands, so callers pass a finished JSON literal with its quotes,
// and each case spells out the escaping it expects.
std::string hook(std::string_view json_title) {
  return "<script>window.parent.postMessage({source:'kelvane-preview',type:'page-title',title:" +
         std::string(json_title) + "},'*');</script>";
}

// Returns the raw answer, head and body together. The Host line must carry the proxy's own
// address, since a request without one is answered 403. The cookie goes out on every request so
// that an echoed "no-cookie" proves the proxy dropped it.
std::string get(std::uint16_t port, std::string_view target, std::string_view method = "GET") {
  return round_trip(port, std::string(method) + " " + std::string(target) +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nCookie: secret=1\r\n\r\n");
}

// Cuts at the first blank line. An answer without one also gives an empty string, so an empty body
// alone does not show that an answer came; callers look at the head as well.
std::string body_of(const std::string& response) {
  const std::size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

std::uint16_t port_of(const std::string& iframe_url) {
  const std::string rest = iframe_url.substr(std::string_view("http://127.0.0.1:").size());
  return static_cast<std::uint16_t>(std::stoi(rest.substr(0, rest.find('/'))));
}

TEST(PreviewProxyAddressTest, IframeAndUpstreamUrls) {
  struct Case {
    std::string_view upstream;
    std::string_view iframe;  // for port 4000
  };
  // Scheme, host and port are replaced while path and query survive. Blanks around the address are
  // dropped, a missing path becomes "/", and an address without a scheme still yields its path.
  const Case iframes[] = {
      {"http://127.0.0.1:5173", "http://127.0.0.1:4000/"},
      {"http://127.0.0.1:5173/app", "http://127.0.0.1:4000/app"},
      {" http://localhost:3000/a/b?x=1 ", "http://127.0.0.1:4000/a/b?x=1"},
      {"localhost:3000/p", "http://127.0.0.1:4000/p"},
  };
  for (const Case& c : iframes) {
    SCOPED_TRACE(c.upstream);
    EXPECT_EQ(proxy_iframe_url(4000, c.upstream), c.iframe);
  }

  struct Target {
    std::string_view upstream;
    std::string_view target;
    std::string_view url;  // empty: refused
  };
  // The target replaces the upstream's own path: "/app" is not put before "/assets/x.js". An empty
  // target becomes "/" and "rel" gains its slash. An upstream without a scheme or with an empty
  // host is refused.
  const Target targets[] = {
      {"http://127.0.0.1:5173/app", "/assets/x.js?v=1", "http://127.0.0.1:5173/assets/x.js?v=1"},
      {"https://dev.local", "", "https://dev.local/"},
      {"http://h:1", "rel", "http://h:1/rel"},
      {"localhost:3000", "/", ""},
      {"http:///path", "/", ""},
  };
  for (const Target& c : targets) {
    SCOPED_TRACE(std::string(c.upstream) + " " + std::string(c.target));
    const auto url = build_upstream(c.upstream, c.target);
    if (c.url.empty()) {
      EXPECT_EQ(url.error().display(), kInvalidUrl);
    } else {
      EXPECT_EQ(url.value(), c.url);
    }
  }
}

// The overlay comes first, before any script of the page can run (whatever the page names), and
// after a doctype; the title hook goes before the head's end.
TEST(PreviewProxyInjectTest, TheOverlayComesFirstAndTheTitleHookBeforeTheHeadEnd) {
  struct Case {
    std::string_view name;
    std::string page;
    std::string expected;
  };
  const std::string tag(kTag);
  const Case cases[] = {
      {"upper-case title and head", "<HEAD><TITLE> Shop 'A' </TITLE></HEAD>x",
       tag + "<HEAD><TITLE> Shop 'A' </TITLE>" + hook(R"("Shop 'A'")") + "</HEAD>x"},
      {"a title cannot end the script", "<head><title>a</script><b>\\</title></head>",
       tag + "<head><title>a</script><b>\\</title>" + hook(R"("a\u003c/script>\u003cb>\\")") +
           "</head>"},
      {"no title", "<head></head><p>", tag + "<head></head><p>"},
      {"blank title", "<head><title>  </title></head>", tag + "<head><title>  </title></head>"},
      {"no head end", "<p>bare</p>", tag + "<p>bare</p>"},
      {"a page script before the head", "<script>evil()</script><head></head>",
       tag + "<script>evil()</script><head></head>"},
      {"a page that names the overlay itself", "<head>" + tag + "</head>",
       tag + "<head>" + tag + "</head>"},
      {"after the doctype, its comments and blanks",
       "\n<!-- built -->\n<!DOCTYPE html><html><head><title>T</title></head>",
       "\n<!-- built -->\n<!DOCTYPE html>" + tag + "<html><head><title>T</title>" + hook(R"("T")") +
           "</head>"},
      {"a doctype without a head end", "<!doctype html><title>T</title><p>",
       "<!doctype html>" + tag + hook(R"("T")") + "<title>T</title><p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inject_script(c.page), c.expected);
  }
}

TEST(PreviewProxyTest, OneListenerPerUpstreamAndAReplacedOneIsClosed) {
  PreviewProxy proxy;
  // A blank address must fail before anything is opened, which is why the state is still empty
  // afterwards.
  EXPECT_EQ(proxy.url_for(" \t ").error().display(), kEmptyUrl);
  EXPECT_EQ(proxy.state(), std::nullopt);

  const std::string first = proxy.url_for("http://127.0.0.1:5173/").value();
  // The trailing slash is not part of an upstream's identity, so the same listener and port come
  // back. The state holds the address without it.
  EXPECT_EQ(proxy.url_for("http://127.0.0.1:5173").value(), first);
  const std::uint16_t first_port = port_of(first);
  EXPECT_EQ(proxy.state(), (ProxyState{"http://127.0.0.1:5173", first_port}));

  // Same origin but another path counts as another upstream: it gets a new port, and the first
  // listener stops accepting connections. A frame still showing the first URL therefore needs the
  // new one.
  const std::string second = proxy.url_for("http://127.0.0.1:5173/app/").value();
  EXPECT_EQ(second, "http://127.0.0.1:" + std::to_string(port_of(second)) + "/app");
  EXPECT_NE(port_of(second), first_port);
  EXPECT_EQ(round_trip(first_port, "GET / HTTP/1.1\r\n\r\n"), "(no connection)");
}

TEST(PreviewProxyTest, ServesTheOverlayAndRefusesAForeignHost) {
  PreviewProxy proxy;
  // No dev server is started for this upstream. The overlay must come from the proxy itself, and
  // the "?v=2" on its target must not keep it from being recognised.
  const std::uint16_t port = port_of(proxy.url_for("http://127.0.0.1:9").value());
  const std::string script = get(port, "/__kelvane__/annotate.js?v=2");
  // The expected text runs up to the blank line, so it fixes the order of the headers and leaves
  // no room for an extra one.
  EXPECT_TRUE(
      script.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/javascript; charset=utf-8\r\n"
                         "Content-Length: " +
                         std::to_string(annotate_script().size()) +
                         "\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(body_of(script), annotate_script());
  // Without this, an empty script would pass the two checks above, since both sides would be
  // empty.
  EXPECT_NE(annotate_script().find("__KELVANE_ANNOTATE__"), std::string_view::npos);

  // The port is right and only the name differs, so the refusal rests on the host name. The
  // request below has no Host at all and must be refused as well.
  const std::string foreign =
      round_trip(port, "GET /__kelvane__/annotate.js HTTP/1.1\r\nHost: attacker.example:" +
                           std::to_string(port) + "\r\n\r\n");
  EXPECT_TRUE(foreign.starts_with("HTTP/1.1 403 ")) << foreign;
  EXPECT_EQ(round_trip(port, "GET /__kelvane__/annotate.js HTTP/1.1\r\n\r\n").substr(0, 13),
            "HTTP/1.1 403 ");
}

TEST(PreviewProxyTest, ProxiesARealDevServer) {
  // Locals are destroyed in reverse order: the proxy goes before the dev server, and the server
  // before the directory holding its script.
  TempDir dir;
  testing::DevSite site(dir);
  // DevSite's constructor can only record a failure, not end the test. A server that did not start
  // leaves port 0, and this stops the test before requests are sent to it.
  ASSERT_NE(site.port(), 0);
  PreviewProxy proxy;
  const std::uint16_t port = port_of(proxy.url_for(site.url() + "/").value());

  struct Case {
    std::string_view name;
    std::string_view method;
    std::string_view target;
    std::string head;  // the start of the answer; empty: closed without one
    std::string body;
  };
  const std::string tag(kTag);
  // The echo page reports what the dev server received, so "GET /echo" after a POST shows the
  // method the proxy sent on. "/hop/5" passes through 4, 3, 2 and 1 to "/echo/landed", which makes
  // five redirects; "/hop/6" needs one more and gets no answer. The image is built with an
  // explicit length of 6 because it contains a zero byte, where a plain literal would end.
  const Case cases[] = {
      {"an HTML page gets the hook and the overlay", "GET", "/",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n",
       tag + "<html><HEAD><TITLE>Shop 'A'</script><b>x</TITLE>" +
           hook(R"("Shop 'A'\u003c/script>\u003cb>x")") +
           "</HEAD><body><p id='p'>hi</p></body></html>"},
      {"a query is passed on, browser headers are not", "GET", "/echo/x.js?v=1",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", "GET /echo/x.js?v=1 no-cookie"},
      {"a POST goes out as a GET", "POST", "/echo", "HTTP/1.1 200 OK\r\n", "GET /echo no-cookie"},
      {"404 keeps its status and is not rewritten", "GET", "/missing",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n", "<head></head>gone"},
      {"500 reads OK, type defaulted", "GET", "/broken",
       "HTTP/1.1 500 OK\r\nContent-Type: text/html; charset=utf-8\r\n", "<head></head>oops"},
      {"HTML that is not UTF-8 passes unchanged", "GET", "/latin1", "HTTP/1.1 200 OK\r\n",
       "<head>\xe9</head>"},
      {"binary passes byte for byte", "GET", "/image",
       "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n", std::string("\x89PNG\0\xff", 6)},
      {"five redirects are followed", "GET", "/hop/5", "HTTP/1.1 200 OK\r\n",
       "GET /echo/landed no-cookie"},
      {"a sixth is not", "GET", "/hop/6", "", ""},
      {"a redirect to the same origin by its full address is followed", "GET", "/self",
       "HTTP/1.1 200 OK\r\n", "GET /echo/self no-cookie"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = get(port, c.target, c.method);
    // An empty answer means the connection opened and closed without a byte; there is no head or
    // body left to compare.
    if (c.head.empty()) {
      EXPECT_EQ(answer, "");
      continue;
    }
    EXPECT_TRUE(answer.starts_with(c.head)) << answer;
    // The length is that of the expected body after rewriting, so passing on the dev server's own
    // length would fail for the page at "/".
    EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(c.body.size()) +
                          "\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n"),
              std::string::npos)
        << answer;
    EXPECT_EQ(body_of(answer), c.body);
  }
}

// A dev server that redirects to another local service (here a second server on another loopback
// port) gets the redirect passed to the frame, never that service's answer as its own page.
TEST(PreviewProxyTest, ARedirectToAnotherOriginGoesBackToTheFrame) {
  TempDir dir;
  // Each server writes its own site.js, so the two get separate directories.
  TempDir other_dir;
  testing::DevSite site(dir);
  testing::DevSite other(other_dir);
  ASSERT_NE(site.port(), 0);
  ASSERT_NE(other.port(), 0);
  PreviewProxy proxy;
  const std::uint16_t port = port_of(proxy.url_for(site.url()).value());

  const std::string answer = get(port, "/away/" + std::to_string(other.port()));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 302 OK\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nLocation: " + other.url() + "/echo/private\r\n"), std::string::npos)
      << answer;
  // The Location header also contains "/echo/private", so the search includes " no-cookie", which
  // only the other server's body would have.
  EXPECT_EQ(answer.find("/echo/private no-cookie"), std::string::npos) << answer;
  EXPECT_EQ(body_of(answer), "");
}

// An address without a scheme is good enough for url_for, which builds the frame's URL from it,
// but build_upstream refuses it. The failure thus shows up per request: the connection is
// accepted, then closed with no bytes.
TEST(PreviewProxyTest, AnUpstreamThatIsNotHttpClosesEveryRequest) {
  PreviewProxy proxy;
  const std::string url = proxy.url_for("localhost:3000/p").value();
  EXPECT_EQ(get(port_of(url), "/p"), "");
}

}  // namespace
}  // namespace kelvane::preview_proxy
