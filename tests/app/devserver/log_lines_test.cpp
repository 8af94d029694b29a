/*
 * Runs read_lines over a real pipe and compares the lines it passes on, then checks which lines
 * is_shell_job_control_notice accepts. A reader thread sits on the read end while the test thread
 * writes one chunk at a time and waits after each until the pipe is empty, so that a case decides
 * where the reads may split. Closing the write end ends the reader, and the collected lines are
 * used only after the join, so they need no lock.
 */
#include "app/devserver/log_lines.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/toolkit/unique_fd.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::devserver {
namespace {

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = vintrel::UniqueFd(fds[0]);
    write_end = vintrel::UniqueFd(fds[1]);
  }
  // Writes `bytes` and waits until the reader has taken all of them out of the pipe, so that the
  // next write reaches it in a read of its own.
  void write_and_drain(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(write_end.get(), bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Zero queued bytes means that the reader has taken them, not that it has finished with them.
    // That is enough: bytes written from then on can only arrive by a later read.
    int queued = 1;
    while (::ioctl(read_end.get(), FIONREAD, &queued) == 0 && queued > 0) std::this_thread::yield();
  }
  vintrel::UniqueFd read_end;
  vintrel::UniqueFd write_end;
};

// The lines the reader passes on while `writes` reach it one read at a time.
std::vector<std::string> lines_of(const std::vector<std::string>& writes) {
  Pipe pipe;
  std::vector<std::string> lines;
  std::thread reader([&] {
    read_lines(pipe.read_end.get(), vintrel::CancellationToken::never(),
               [&](std::string_view line) {
                 lines.emplace_back(line);
                 return true;
               });
  });
  for (const std::string& bytes : writes) pipe.write_and_drain(bytes);
  // Closing the only write end gives the reader its end of file. Without it the join would wait
  // forever, since the token never cancels.
  pipe.write_end.reset();
  reader.join();
  return lines;
}

TEST(LogLinesTest, LinesComeWholeOrInBoundedPiecesWhereverTheReadsFall) {
  const std::size_t max = kMaxLogLineBytes;
  const std::string x(max, 'x');
  // "é" is two bytes: after the "a", a piece of `max` bytes would end inside one.
  std::string accents = "a";
  while (accents.size() < max + 11) accents += "\xC3\xA9";
  struct Case {
    std::string_view name;
    std::vector<std::string> writes;
    std::vector<std::string> lines;
  };
  // In the second case max - 100 bytes and 3000 more make a line of max + 2900: one full piece,
  // then 2900 bytes up to the line feed.
  const Case cases[] = {
      {"lines and CRLF, and a last line without its end",
       {"one\r\ntwo\n\nthree"},
       {"one", "two", "", "three"}},
      {"a line whose end comes in a later read than its start",
       {x.substr(0, max - 100), x.substr(0, 3000) + "\nafter\n"},
       {x, x.substr(0, 2900), "after"}},
      {"a line longer than a piece, in one write", {x + x + "tail\n"}, {x, x, "tail"}},
      {"a piece is cut between characters",
       {accents + "\n"},
       {accents.substr(0, max - 1), accents.substr(max - 1)}},
      {"bytes that are not UTF-8", {"ok\xFF\n"}, {"ok\xEF\xBF\xBD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> lines = lines_of(c.writes);
    EXPECT_EQ(lines.size(), c.lines.size());
    // The smaller count bounds the loop, so a wrong number of lines is reported above and not read
    // out of range.
    for (std::size_t i = 0; i < std::min(lines.size(), c.lines.size()); ++i) {
      EXPECT_LE(lines[i].size(), max);
      EXPECT_TRUE(lines[i] == c.lines[i]) << "line " << i << ": " << lines[i].size() << " bytes";
    }
  }
}

TEST(LogLinesTest, OnlyTheShellsOwnJobControlNoticeIsKnownForOne) {
  struct Case {
    std::string_view line;
    bool notice;
  };
  // The whole line decides: the shell's name must come first and nothing may follow the notice.
  const Case cases[] = {
      {"bash: cannot set terminal process group (-1): Inappropriate ioctl for device", true},
      {"bash: cannot set terminal process group (4242): Inappropriate ioctl for device", true},
      {"bash: no job control in this shell", true},
      {"/bin/bash: no job control in this shell", true},
      {"no job control in this shell", false},
      {"bash: no job control in this shell, says the server", false},
      {"error TS2304: no job control in this shell", false},
      {"Error: cannot set terminal process group", false},
      {"> fixture@ dev", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(is_shell_job_control_notice(c.line), c.notice);
  }
}

}  // namespace
}  // namespace kelvane::devserver
