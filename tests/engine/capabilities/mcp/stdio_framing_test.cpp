// Both framings of a server's output, fed whole and byte by byte.
#include "engine/capabilities/mcp/stdio_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vintrel::mcp {
namespace {

// A frame as the tests write it: "L:" a line, "B:" a body, "E:" an error, "F:" a fatal error.
std::vector<std::string> shown(const std::vector<StdioFrame>& frames) {
  std::vector<std::string> out;
  for (const StdioFrame& frame : frames) {
    // Line and Body frames carry their payload in text, while the two failure kinds carry theirs
    // in error. The separate prefixes keep a recoverable error from passing for a fatal one when
    // only the message would match.
    switch (frame.kind) {
    case StdioFrame::Kind::Line: out.push_back("L:" + frame.text); break;
    case StdioFrame::Kind::Body: out.push_back("B:" + frame.text); break;
    case StdioFrame::Kind::Error: out.push_back("E:" + frame.error.message()); break;
    case StdioFrame::Kind::Fatal: out.push_back("F:" + frame.error.message()); break;
    }
  }
  return out;
}

// A single feed gets all the bytes, so one returned list has to hold each frame they complete, for
// instance a body and the line that follows it.
std::vector<std::string> decode_whole(std::string_view bytes) {
  StdioFrameDecoder decoder;
  return shown(decoder.feed(bytes));
}

// Feeding single bytes puts a chunk boundary at every position, so the decoder must carry
// unfinished lines, headers and bodies from call to call. The result is held to the same expected
// list as decode_whole.
std::vector<std::string> decode_bytewise(std::string_view bytes) {
  StdioFrameDecoder decoder;
  std::vector<StdioFrame> frames;
  for (const char c : bytes) {
    // The view points at the loop variable and is good for this turn only, so the decoder has to
    // copy the bytes it keeps. The returned list is a temporary that lives until the inner loop
    // ends, which makes moving its frames out valid.
    for (StdioFrame& frame : decoder.feed(std::string_view(&c, 1)))
      frames.push_back(std::move(frame));
  }
  return shown(frames);
}

std::string log_lines(int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += "log line " + std::to_string(i) + "\n";
  return out;
}

TEST(StdioFraming, ReadsLinesAndFramedBodies) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"result":{"a":"0123456789"}})";
  // Ties the body to the literal 52 in the headers below. If the body is edited without them, this
  // stops the test before the framing cases fail in confusing ways.
  ASSERT_EQ(body.size(), 52u);
  struct Case {
    std::string_view name;
    std::string bytes;
    std::vector<std::string> frames;
  };
  // Limits are tried on both sides: 100 log lines pass and the 101st is an error; a length of
  // 16777216 waits for more bytes, while 16777217 is fatal and the line after it is not read. A
  // malformed length is milder: after "-5" the blank line is skipped and the next line is still a
  // frame.
  const Case cases[] = {
      {"banner and blank line before a line", "Server ready\n\n{\"id\":1}\n", {"L:{\"id\":1}"}},
      {"leading spaces and CRLF", "   {\"id\":1}\r\n", {"L:{\"id\":1}"}},
      {"an array line", "[1]\n", {"L:[1]"}},
      {"framed body", "Content-Length: 52\r\n\r\n" + body, {"B:" + body}},
      {"mixed case, no space, another header",
       "content-LENGTH:52\r\nContent-Type: x\r\n\r\n" + body,
       {"B:" + body}},
      {"line end after the body is a blank line",
       "Content-Length: 52\r\n\r\n" + body + "\r\n{\"id\":2}\n",
       {"B:" + body, "L:{\"id\":2}"}},
      {"plus sign", "Content-Length: +2\r\n\r\n{}", {"B:{}"}},
      {"last length wins", "Content-Length: 9\r\nContent-Length: 2\r\n\r\n{}", {"B:{}"}},
      {"negative length",
       "Content-Length: -5\r\n\r\n{\"id\":1}\n",
       {"E:Invalid Content-Length: invalid digit found in string", "L:{\"id\":1}"}},
      {"letters",
       "Content-Length: abc\r\n",
       {"E:Invalid Content-Length: invalid digit found in string"}},
      {"empty",
       "Content-Length:\r\n",
       {"E:Invalid Content-Length: cannot parse integer from empty string"}},
      {"overflow",
       "Content-Length: 99999999999999999999999\r\n",
       {"E:Invalid Content-Length: number too large to fit in target type"}},
      {"a hundred log lines", log_lines(100) + "{\"id\":1}\n", {"L:{\"id\":1}"}},
      {"a hundred and one log lines",
       log_lines(101),
       {"E:MCP stdio: too many non-protocol lines (>100), last line: log line 101"}},
      {"a declared body over the limit",
       "Content-Length: 16777217\r\n\r\n{\"id\":1}\n",
       {"F:MCP stdio: Content-Length 16777217 exceeds 16777216 bytes"}},
      {"a body at the limit is awaited", "Content-Length: 16777216\r\n\r\n{}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_whole(c.bytes), c.frames);
    EXPECT_EQ(decode_bytewise(c.bytes), c.frames);
  }
}

TEST(StdioFraming, ALineOverTheLimitIsFatalWithoutWaitingForItsEnd) {
  StdioFrameDecoder decoder;
  const std::string chunk(1024 * 1024, 'a');
  std::vector<std::string> frames;
  // The chunks hold no line feed. Sixteen of them make exactly 16777216 bytes, the limit itself,
  // so the 17th must bring the error; the loop stops at the first frame.
  for (int i = 0; i < 17 && frames.empty(); ++i) frames = shown(decoder.feed(chunk));
  EXPECT_EQ(frames, std::vector<std::string>{"F:MCP stdio: a line exceeds 16777216 bytes"});
  EXPECT_TRUE(decoder.feed("{\"id\":1}\n").empty());  // nothing more is read
}

TEST(StdioFraming, TellsWhereTheOutputEnded) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
    std::string_view message;
    McpError::Kind kind;
  };
  // The input stops at a message boundary, after a header line with no blank line yet, and after 2
  // of 5 body bytes. Only the last is an Io error; the other two are ConnectionClosed and differ
  // by message.
  const Case cases[] = {
      {"between messages", "{\"id\":1}\n", "MCP server closed stdout",
       McpError::Kind::ConnectionClosed},
      {"inside the headers", "Content-Length: 5\r\n",
       "MCP server closed stdout while reading headers", McpError::Kind::ConnectionClosed},
      {"inside a body", "Content-Length: 5\r\n\r\n{}", "failed to fill whole buffer",
       McpError::Kind::Io},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StdioFrameDecoder decoder;
    (void)decoder.feed(c.bytes);
    // finish runs twice on one decoder, so the first call must not change what the second reports.
    EXPECT_EQ(decoder.finish().message(), c.message);
    EXPECT_EQ(decoder.finish().kind, c.kind);
  }
  // The prefix is matched without regard to case, but the rest comes back untouched, leading space
  // included. A text shorter than the prefix is no match.
  EXPECT_EQ(strip_prefix_ci("CONTENT-length: 3", "content-length:"), " 3");
  EXPECT_EQ(strip_prefix_ci("content", "content-length:"), std::nullopt);
}

}  // namespace
}  // namespace vintrel::mcp
