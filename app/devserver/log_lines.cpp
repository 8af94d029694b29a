#include "app/devserver/log_lines.h"

#include <libintl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "engine/toolkit/unique_fd.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::devserver {
namespace {

// bash's own texts of the notice, as its message catalogue knows them.
constexpr const char* kNoTerminalGroup = "cannot set terminal process group (%d)";
constexpr const char* kNoJobControl = "no job control in this shell";

// The text before the first "%d" of `format`.
std::string_view before_number(std::string_view format) {
  return format.substr(0, format.find("%d"));
}

// An eventfd that becomes readable once `cancel` fires.
class CancelFd {
 public:
  explicit CancelFd(const vintrel::CancellationToken& cancel)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        registration_(cancel.on_cancel([fd = fd_.get()] {
          const std::uint64_t one = 1;
          [[maybe_unused]] const ssize_t ignored = ::write(fd, &one, sizeof one);
        })) {}
  int fd() const { return fd_.get(); }

 private:
  vintrel::UniqueFd fd_;
  vintrel::CancelRegistration registration_;
};

}  // namespace

void read_lines(int fd, const vintrel::CancellationToken& cancel,
                const std::function<bool(std::string_view)>& line) {
  const CancelFd stop(cancel);
  std::string buffer(kReaderBufferBytes, '\0');
  std::string pending;
  pollfd polled[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
  // Passes on `text` in pieces of at most `kMaxLogLineBytes`, cut between characters.
  const auto pass_on = [&](std::string_view text) {
    do {
      const std::size_t cut = text.size() <= kMaxLogLineBytes
                                  ? text.size()
                                  : vintrel::utf8::floor_char_boundary(text, kMaxLogLineBytes);
      const std::string_view piece = text.substr(0, cut == 0 ? kMaxLogLineBytes : cut);
      text.remove_prefix(piece.size());
      const bool valid = vintrel::utf8::is_valid(piece);
      if (!line(valid ? piece : std::string_view(vintrel::utf8::decode_lossy(piece)))) return false;
    } while (!text.empty());
    return true;
  };
  while (true) {
    if (::poll(polled, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (polled[1].revents != 0) return;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) {
      // The server's last words, printed without a line break, still count.
      if (!pending.empty()) pass_on(pending);
      return;
    }
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end = pending.find('\n'); end != std::string::npos;
         end = pending.find('\n', start)) {
      std::string_view text(pending.data() + start, end - start);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      if (!pass_on(text)) return;
      start = end + 1;
    }
    pending.erase(0, start);
    // The start of a line still without its end, a piece at a time once it is longer than one:
    // the byte after a piece tells whether the piece would end inside a character.
    while (pending.size() > kMaxLogLineBytes) {
      const std::size_t cut = vintrel::utf8::floor_char_boundary(pending, kMaxLogLineBytes);
      const std::size_t taken = cut == 0 ? kMaxLogLineBytes : cut;
      if (!pass_on(std::string_view(pending).substr(0, taken))) return;
      pending.erase(0, taken);
    }
  }
}

bool is_shell_job_control_notice(std::string_view line) {
  // "<program>: <text>", the program being the shell's own name.
  const std::size_t colon = line.find(": ");
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view program = line.substr(0, colon);
  if (program.find(' ') != std::string_view::npos) return false;
  const std::string_view text = line.substr(colon + 2);
  for (const std::string_view translated :
       {std::string_view(kNoTerminalGroup),
        std::string_view(::dgettext("bash", kNoTerminalGroup))}) {
    const std::string_view prefix = before_number(translated);
    if (!prefix.empty() && text.starts_with(prefix)) return true;
  }
  for (const std::string_view translated :
       {std::string_view(kNoJobControl), std::string_view(::dgettext("bash", kNoJobControl))}) {
    if (text == translated) return true;
  }
  return false;
}

}  // namespace kelvane::devserver
