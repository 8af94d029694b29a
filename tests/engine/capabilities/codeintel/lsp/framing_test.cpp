/*
 * Checks the Content-Length framing of LSP messages in both directions, and the sorting of parsed
 * messages into classes. Byte streams from a file or a pipe go into LspReader, whose read_message
 * gives a parsed message, an empty value for a frame that was skipped, or an error. Frames from
 * LspWriter go into a pipe, where the test compares the raw bytes or reads them back with an
 * LspReader. The last tests cover peers that vanish or stall, where a WakeSignal fired from
 * another thread has to end the blocked call.
 */
#include "engine/capabilities/codeintel/lsp/framing.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/support/temp_dir.h"

namespace vintrel::codeintel {
namespace {

using json::Json;
using kelvane::testing::TempDir;

UniqueFd open_read(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// Each end has its own owner, so a test can move one into a reader or writer and close the other
// independently.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe make_pipe() {
  // Starting at -1 means a failed pipe2 hands invalid descriptors to the owners instead of
  // arbitrary numbers that might belong to something else.
  int fds[2] = {-1, -1};
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Every outcome of reading `stream` to its end: "json <compact>", "skip" or "error <text>".
std::vector<std::string> read_all(const TempDir& dir, const std::string& stream) {
  LspReader reader(open_read(dir.write("stream", stream)));
  std::vector<std::string> outcomes;
  for (;;) {
    auto message = reader.read_message();
    // The end of the stream is reported as an error too, so the loop always stops there and the
    // last outcome is an error text.
    if (!message) {
      outcomes.push_back("error " + message.error().message);
      return outcomes;
    }
    outcomes.push_back(*message ? "json " + json::dump(***message) : "skip");
  }
}

TEST(LspFramingTest, EncodeAnnouncesTheBodyLengthInBytes) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string frame;
  };
  // The length counts bytes, not characters: the accented letter takes two bytes in UTF-8, and
  // with its two quotes the body is 4 long.
  const Case cases[] = {
      {"empty object", "{}", "Content-Length: 2\r\n\r\n{}"},
      {"non-ASCII counts bytes", "\"\xC3\xA9\"", "Content-Length: 4\r\n\r\n\"\xC3\xA9\""},
      {"empty body", "", "Content-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.body), c.frame);
  }
}

TEST(LspFramingTest, ReadingCutsTheStreamIntoMessages) {
  const std::string closed = "error LSP stream closed";
  const std::string no_length = "error LSP message: no Content-Length";
  struct Case {
    std::string_view name;
    std::string stream;
    std::vector<std::string> outcomes;
  };
  // A known length lets the reader step over a bad body: "{oops" is exactly 5 bytes, so the next
  // header starts right after it and "null" is still read. Without a usable length the next frame
  // cannot be found, so a bad header is an error instead of a skip. The value is read as an
  // unsigned 64-bit number; 18446744073709551616 is one too many. Ending inside the headers counts
  // as a closed stream, while ending inside a body has its own error.
  const Case cases[] = {
      {"empty stream", "", {closed}},
      {"one message", "Content-Length: 2\r\n\r\n{}", {"json {}", closed}},
      {"lower-case header is not the length", "content-length: 2\r\n\r\n{}", {no_length}},
      {"plus sign", "Content-Length: +2\r\n\r\n{}", {"json {}", closed}},
      {"white space around the value", "Content-Length:   2  \r\n\r\n{}", {"json {}", closed}},
      {"negative value", "Content-Length: -1\r\n\r\n{}", {no_length}},
      {"trailing garbage", "Content-Length: 4x\r\n\r\n{}", {no_length}},
      {"empty value", "Content-Length:\r\n\r\n{}", {no_length}},
      {"value past 64 bits", "Content-Length: 18446744073709551616\r\n\r\n{}", {no_length}},
      {"the last of two headers decides",
       "Content-Length: 99\r\nContent-Length: 2\r\n\r\n{}",
       {"json {}", closed}},
      {"an invalid last header erases a valid one",
       "Content-Length: 2\r\nContent-Length: x\r\n\r\n{}",
       {no_length}},
      {"line feeds alone and a content type",
       "Content-Length: 7\nContent-Type: application/vscode-jsonrpc; charset=utf-8\n\n[1,2,3]",
       {"json [1,2,3]", closed}},
      {"a stream that begins with an empty line", "\r\nContent-Length: 2\r\n\r\n{}", {no_length}},
      {"an empty body is skipped and the next read",
       "Content-Length: 0\r\n\r\nContent-Length: 1\r\n\r\n5",
       {"skip", "json 5", closed}},
      {"a body that is not JSON is skipped whole",
       "Content-Length: 5\r\n\r\n{oopsContent-Length: 4\r\n\r\nnull",
       {"skip", "json null", closed}},
      {"limit plus one is refused before the body",
       "Content-Length: 16777217\r\n\r\n",
       {"error LSP message exceeds 16777216 bytes"}},
      {"a body cut short", "Content-Length: 10\r\n\r\n{}", {"error failed to fill whole buffer"}},
      {"a header that is not UTF-8",
       "Content-Length: 2\xFF\r\n\r\n{}",
       {"error stream did not contain valid UTF-8"}},
      {"headers cut short", "Content-Length: 2\r\n", {closed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EXPECT_EQ(read_all(dir, c.stream), c.outcomes);
  }
}

TEST(LspFramingTest, ReadingHoldsTheSixteenMebibyteLimit) {
  TempDir dir;
  // A JSON text of exactly the limit is read whole.
  const std::string body = "\"" + std::string(MAX_LSP_MESSAGE_BYTES - 2, 'a') + "\"";
  {
    LspReader reader(open_read(dir.write("exact", encode(body))));
    auto message = reader.read_message();
    ASSERT_TRUE(message) << message.error().message;
    ASSERT_TRUE(*message);
    // The frame body is exactly 16777216 bytes including its two quotes. Parsing strips them,
    // which leaves a string of 16777214.
    EXPECT_EQ((***message).get_ref<const std::string&>().size(), MAX_LSP_MESSAGE_BYTES - 2);
  }
  // A header line that never ends is refused once it passes the limit, instead of growing.
  {
    LspReader reader(open_read(dir.write("header", std::string(MAX_LSP_MESSAGE_BYTES + 1, 'X'))));
    auto message = reader.read_message();
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error().message, "LSP header exceeds 16777216 bytes");
  }
}

// Flattens the variant into one text, so a table row can check the chosen class and its payload
// together. For a failed response, value holds the error member; otherwise it holds the result, or
// null when there is none.
std::string describe(const IncomingMessage& incoming) {
  if (const auto* response = std::get_if<ResponseMessage>(&incoming)) {
    return "response " + std::to_string(response->id) + (response->failed ? " failed " : " ok ") +
           json::dump(*response->value);
  }
  if (const auto* request = std::get_if<ServerRequestMessage>(&incoming)) {
    return "request " + json::dump(*request->message);
  }
  if (const auto* diagnostics = std::get_if<DiagnosticsMessage>(&incoming)) {
    return "diagnostics " + json::dump(*diagnostics->params);
  }
  return "ignored";
}

TEST(LspFramingTest, ClassifyingSortsMessagesIntoTheirClasses) {
  struct Case {
    std::string_view message;
    std::string expected;
  };
  // The method member is looked at first: with an id the message is a request, even if the id is
  // null or the method is a number. With no id, only publishDiagnostics carrying params is kept.
  // Without a method, the id must be an unsigned 64-bit integer, so "7", -1 and 1.5 are ignored
  // and 18446744073709551615 must survive unrounded. An error member marks the response as failed
  // merely by being present, even as null.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":null,"error":null})", "response 7 failed null"},
      {R"({"id":7,"result":{"a":1}})", R"(response 7 ok {"a":1})"},
      {R"({"id":7})", "response 7 ok null"},
      {R"({"id":7,"error":{"code":1}})", R"(response 7 failed {"code":1})"},
      {R"({"id":18446744073709551615,"result":1})", "response 18446744073709551615 ok 1"},
      {R"({"id":"7","result":1})", "ignored"},
      {R"({"id":-1,"result":1})", "ignored"},
      {R"({"id":1.5,"result":1})", "ignored"},
      {R"({"id":7,"method":"x"})", R"(request {"id":7,"method":"x"})"},
      {R"({"id":null,"method":3})", R"(request {"id":null,"method":3})"},
      {R"({"method":"textDocument/publishDiagnostics","params":{"uri":"u"}})",
       R"(diagnostics {"uri":"u"})"},
      {R"({"method":"textDocument/publishDiagnostics"})", "ignored"},
      {R"({"method":"window/logMessage","params":{}})", "ignored"},
      {R"({"jsonrpc":"2.0"})", "ignored"},
      {R"([{"id":1,"result":1}])", "ignored"},
      {"42", "ignored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(describe(classify_message(json::parse_or_discarded(c.message))), c.expected);
  }
}

TEST(LspFramingTest, WrittenMessagesArriveAsCompactFrames) {
  Pipe pipe = make_pipe();
  LspWriter writer(std::move(pipe.write));
  ASSERT_TRUE(writer.write_message(Json{{"jsonrpc", "2.0"}, {"method", "m"}, {"params", {1, 2}}}));
  const std::string expected = encode(R"({"jsonrpc":"2.0","method":"m","params":[1,2]})");
  std::string got(expected.size(), '\0');
  // One read is enough because the write has already returned and the whole small frame sits in
  // the pipe.
  ASSERT_EQ(::read(pipe.read.get(), got.data(), got.size()), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, expected);
}

TEST(LspFramingTest, FramesOfConcurrentSendersNeverInterleave) {
  Pipe pipe = make_pipe();
  LspWriter writer(std::move(pipe.write));
  constexpr int kSenders = 4;
  constexpr int kEach = 20;
  // Each body is larger than a pipe's buffer, so every frame takes several writes.
  const std::string filler(200000, 'x');
  // Holds the next n expected from each sender. Only the reading thread touches it until that
  // thread is joined.
  std::vector<int> seen(kSenders, 0);
  // Has to run while the senders write: the frames do not fit in the pipe, so without a reader
  // every sender would block.
  std::thread reading([&] {
    LspReader reader(std::move(pipe.read));
    for (int i = 0; i < kSenders * kEach; ++i) {
      auto message = reader.read_message();
      ASSERT_TRUE(message) << message.error().message;
      ASSERT_TRUE(*message) << "a frame was not JSON";
      const Json& value = ***message;
      EXPECT_EQ(value["fill"], filler);
      const int sender = value["sender"].get<int>();
      // Compares and then steps the counter, so a lost, repeated or reordered frame of one sender
      // fails here. Order between different senders is left open.
      EXPECT_EQ(value["n"].get<int>(), seen[sender]++);
    }
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int n = 0; n < kEach; ++n) {
        EXPECT_TRUE(writer.write_message(Json{{"sender", s}, {"n", n}, {"fill", filler}}));
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  reading.join();
  EXPECT_EQ(seen, std::vector<int>(kSenders, kEach));
}

TEST(LspFramingTest, WritingToAServerThatHasGoneFailsWithoutEndingTheProgram) {
  Pipe pipe = make_pipe();
  LspWriter writer(std::move(pipe.write));
  // Closes the only read end, so the next write fails with EPIPE. By default that also raises
  // SIGPIPE, which ends the process; reaching the checks below shows it did not.
  pipe.read.reset();
  auto first = writer.write_message(Json::object());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "Broken pipe");
  // The writer stays usable; the next write fails the same way.
  EXPECT_FALSE(writer.write_message(Json::object()));
}

TEST(LspFramingTest, AWakeSignalEndsAWriteToAServerThatStoppedReading) {
  Pipe pipe = make_pipe();
  WakeSignal wake;
  LspWriter writer(std::move(pipe.write), &wake);
  // Far more than a pipe holds, and nobody reads: the write can only end through the signal.
  std::optional<Result<void, LspError>> written;
  // The text becomes a JSON string of 4 MiB. The result lives in an optional because the thread
  // creates it, and it may be read only after the join.
  std::thread writing([&] { written.emplace(writer.write_message(std::string(4 << 20, 'x'))); });
  // Nothing waits for the write to block first, so the signal may come before, during or after its
  // start, and must end the write in each case.
  wake.fire();
  writing.join();
  ASSERT_FALSE(*written);
  EXPECT_EQ(written->error().message, "Broken pipe");
}

TEST(LspFramingTest, AWakeSignalEndsABlockedRead) {
  Pipe pipe = make_pipe();
  WakeSignal wake;
  LspReader reader(std::move(pipe.read), &wake);
  // The write end stays open in pipe, so the read cannot finish through end of file. A wake is
  // reported with the same text as a closed stream.
  std::thread waker([&] { wake.fire(); });
  auto message = reader.read_message();
  waker.join();
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().message, "LSP stream closed");
}

}  // namespace
}  // namespace vintrel::codeintel
