#include "app/lib/crash_log/crash_log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>

#include "engine/capabilities/engine_home.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/write_all.h"

namespace kelvane::crash_log {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kLogTag = "kelvane";
constexpr std::string_view kUnknown = "unknown";
// Frames captured for the stack trace: the recorder's own frames come first.
constexpr int kBacktraceFrames = 16;
// Linux thread names are at most 15 bytes and a terminating zero.
constexpr std::size_t kThreadNameBytes = 16;

std::atomic<PanicSink> g_panic_sink{nullptr};
std::atomic<bool> g_installed{false};
std::once_flag g_install_once;
std::terminate_handler g_previous_terminate = nullptr;

std::string current_thread_name() {
  if (::syscall(SYS_gettid) == ::getpid()) return "main";
  std::array<char, kThreadNameBytes> name{};
  if (::pthread_getname_np(::pthread_self(), name.data(), name.size()) != 0 || name[0] == '\0') {
    return std::string(kUnknown);
  }
  return std::string(name.data());
}

std::vector<std::string> capture_backtrace() {
  std::array<void*, kBacktraceFrames> frames{};
  const int count = ::backtrace(frames.data(), kBacktraceFrames);
  std::vector<std::string> lines;
  char** symbols = ::backtrace_symbols(frames.data(), count);
  if (symbols == nullptr) return lines;
  for (int i = 0; i < count && lines.size() < kPanicBacktraceLines; ++i) {
    lines.emplace_back(symbols[i]);
  }
  std::free(symbols);  // NOLINT: backtrace_symbols hands over one malloc'd block
  return lines;
}

// Appends `record` to "crash.log" in `dir` in one write; false when the file does not open.
bool append_record(const stdfs::path& dir, std::string_view record) {
  const stdfs::path file = dir / kCrashLogName;
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // A record that cannot be written has nowhere else to go while the process dies.
  (void)vintrel::write_all(fd, record);
  ::close(fd);
  return true;
}

std::optional<stdfs::path> configured_engine_home() {
  const char* configured = std::getenv("VINTREL_HOME");
  if (configured == nullptr || *configured == '\0') return std::nullopt;
  return stdfs::path(configured);
}

FatalError from_current_exception() {
  FatalError error{.message = {}, .location = std::string(kUnknown)};
  const std::exception_ptr current = std::current_exception();
  if (!current) return error;
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& escaped) {
    error.message = escaped.what();
  } catch (...) {  // NOLINT: any other thrown value has no text
  }
  return error;
}

[[noreturn]] void on_terminate() {
  report(from_current_exception());
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

void set_panic_sink(PanicSink sink) {
  g_panic_sink.store(sink);
}

std::string location_text(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
         std::to_string(where.column());
}

std::string crash_record_text(const FatalError& error, vintrel::WallTime now) {
  const auto since_epoch = now.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds);
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  std::array<char, 32> stamp{};
  const std::size_t length = std::strftime(stamp.data(), stamp.size(), "%Y-%m-%dT%H:%M:%S", &utc);
  std::string fraction = std::to_string(micros.count());
  fraction.insert(0, 6 - fraction.size(), '0');

  std::string record(stamp.data(), length);
  record += "." + fraction + "+00:00\n";
  if (!error.message.empty()) record += error.message + "\n";
  record += "at " + error.location + "\n";
  record += "---\n";
  return record;
}

void write_crash_record(const FatalError& error, const vintrel::Clock& clock) {
  if (const PanicSink sink = g_panic_sink.load()) {
    sink(PanicEvent{.message = error.message,
                    .location = error.location,
                    .thread = current_thread_name(),
                    .backtrace = capture_backtrace()});
  }
  const std::string record = crash_record_text(error, clock.wall_now());
  if (const std::optional<stdfs::path> home = configured_engine_home()) {
    if (append_record(*home, record)) return;
  }
  append_record(vintrel::capabilities::app_data_dir(), record);
}

void install_panic_hook() {
  std::call_once(g_install_once, [] {
    g_previous_terminate = std::set_terminate(on_terminate);
    g_installed.store(true);
  });
}

void report(const FatalError& error) {
  if (g_installed.load()) write_crash_record(error);
  std::string line = "fatal error at " + error.location;
  if (!error.message.empty()) line += ": " + error.message;
  vintrel::log::line(kLogTag, line);
}

void fatal(std::string_view message, std::source_location where) {
  report(FatalError{.message = std::string(message), .location = location_text(where)});
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Not std::exit: detached pool work may still run, and static destructors under it would turn
  // a clean fatal exit into a second crash.
  std::_Exit(kFatalExitStatus);
}

}  // namespace kelvane::crash_log
