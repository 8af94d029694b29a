#include "engine/capabilities/search/grep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "engine/capabilities/search/byte_scan.h"
#include "engine/toolkit/unique_fd.h"

namespace vintrel::search::grep {
namespace {

constexpr std::size_t kInitialBufferBytes = 64 * 1024;
constexpr std::size_t kRawReadBytes = 64 * 1024;
// The buffer drops the lines already searched only when less than this is left for the next
// read: most files fit with room to spare, so their bytes are never moved, nor their lines
// counted, before the read that finds their end.
constexpr std::size_t kRollBelowBytes = 4 * 1024;
// RE2 gives two thirds of its memory budget to the compiled program.
constexpr std::int64_t kRe2MaxMemBytes =
    static_cast<std::int64_t>(Matcher::kCompiledSizeLimitBytes) * 3 / 2;

constexpr std::string_view kRegexMeta = "\\.+*?()|[]{}^$";

std::string system_error_text(int error) {
  return std::strerror(error);
}

// Whether the pattern means something different when run over many lines at once than over one
// line: "\A" and "\z" are a line's ends only when the line is the whole text, and a flag group that
// switches multi-line mode off makes "^" and "$" the text's ends. Such patterns are matched line by
// line. The test is textual and errs on the safe side.
bool needs_line_by_line(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[++i];
      if (next == 'A' || next == 'z') return true;
      continue;
    }
    if (c == '(' && i + 1 < pattern.size() && pattern[i + 1] == '?') {
      bool minus = false;
      for (std::size_t j = i + 2; j < pattern.size(); ++j) {
        const char flag = pattern[j];
        if (flag == '-') {
          minus = true;
          continue;
        }
        if (flag == ')' || flag == ':') {
          if (minus) return true;
          break;
        }
        if (std::string_view("imsU").find(flag) == std::string_view::npos) break;
      }
    }
  }
  return false;
}

// ASCII letters, and any non-ASCII character, may differ in case.
bool may_have_case(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           static_cast<unsigned char>(c) >= 0x80;
  });
}

// Required literals are looked for only when a pattern has at most this many candidates; past it
// the work of finding one costs more than it saves.
constexpr std::size_t kMostLiterals = 64;
// A line is looked for by one of at most this many literals; past it RE2 alone is faster.
constexpr std::size_t kMostAlternatives = 8;

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The literals of a pattern, one of which every match contains, when there is a short list of
// them of at least two bytes each: the longest literal that every match contains, or else every
// literal of the pattern. RE2 names the literals that decide whether a text can match, lowered;
// a literal without which nothing can match is required. Only ASCII literals are kept, and they
// are looked for with ASCII letters in either case, which finds every lowered form of the text
// but two (see `FoldHazards`).
std::vector<std::string> prefilter_literals(std::string_view pattern, const RE2::Options& options) {
  re2::FilteredRE2 filter(/*min_atom_len=*/2);
  int id = 0;
  if (filter.Add(re2::StringPiece(pattern.data(), pattern.size()), options, &id) != RE2::NoError) {
    return {};
  }
  std::vector<std::string> literals;
  filter.Compile(&literals);
  if (literals.size() > kMostLiterals) return {};
  std::vector<int> unusable;
  for (std::size_t i = 0; i < literals.size(); ++i) {
    if (!is_ascii(literals[i])) unusable.push_back(static_cast<int>(i));
  }
  // A text can match holding none of the ASCII literals: nothing to look for.
  std::vector<int> passed;
  filter.AllPotentials(unusable, &passed);
  if (!passed.empty()) return {};

  std::optional<std::size_t> best;
  std::vector<int> others;
  for (std::size_t i = 0; i < literals.size(); ++i) {
    if (!is_ascii(literals[i])) continue;
    if (best && literals[i].size() <= literals[*best].size()) continue;
    others.resize(literals.size());
    std::iota(others.begin(), others.end(), 0);
    others.erase(others.begin() + static_cast<std::ptrdiff_t>(i));
    filter.AllPotentials(others, &passed);
    if (passed.empty()) best = i;  // no match can do without it
  }
  if (best) return {std::move(literals[*best])};
  if (literals.size() - unusable.size() > kMostAlternatives) return {};
  std::erase_if(literals, [](const std::string& literal) { return !is_ascii(literal); });
  return literals;
}

// Two characters outside ASCII lower to an ASCII letter in RE2's literals: the Kelvin sign to "k"
// and the long s to "s". A text holding one of them can match a pattern one of whose literals has
// that letter without holding the literal itself, so where one appears the text is searched
// without the literals.
class FoldHazards {
 public:
  explicit FoldHazards(const std::vector<std::string>& literals) {
    const auto any_has = [&literals](char letter) {
      return std::any_of(literals.begin(), literals.end(), [letter](const std::string& literal) {
        return literal.find(letter) != std::string::npos;
      });
    };
    if (any_has('k')) finders_.emplace_back("\xE2\x84\xAA", LiteralFinder::Case::Exact);  // U+212A
    if (any_has('s')) finders_.emplace_back("\xC5\xBF", LiteralFinder::Case::Exact);      // U+017F
  }

  [[nodiscard]] bool in(std::string_view text) const {
    return std::any_of(finders_.begin(), finders_.end(), [text](const LiteralFinder& finder) {
      return finder.find(text) != std::string_view::npos;
    });
  }

 private:
  std::vector<LiteralFinder> finders_;
};

char* put_utf8(char* out, char32_t code_point) {
  if (code_point < 0x80) {
    *out++ = static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    *out++ = static_cast<char>(0xC0 | (code_point >> 6));
    *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (code_point >> 12));
    *out++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (code_point >> 18));
    *out++ = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
  }
  return out;
}

std::string not_regular() {
  return "not a regular file";
}

// A file's bytes as UTF-8: passed through, or, after a UTF-16 byte-order mark, converted.
class Source {
 public:
  Source(int fd, Searcher::FileEnd end)
      : fd_(fd), short_read_ends_(end == Searcher::FileEnd::ShortRead) {}

  // Up to `capacity` bytes (at least 4) into `out`; 0 at the end of the file.
  Result<std::size_t, std::string> read(char* out, std::size_t capacity) {
    switch (encoding_) {
    case Encoding::Unknown: return sniff(out, capacity);
    case Encoding::Utf8: return read_raw(out, capacity);
    case Encoding::Utf16Le:
    case Encoding::Utf16Be: return decode(out, capacity);
    }
    return std::size_t{0};
  }

 private:
  enum class Encoding { Unknown, Utf8, Utf16Le, Utf16Be };

  Result<std::size_t, std::string> read_raw(char* out, std::size_t capacity) {
    if (at_end_) return std::size_t{0};
    for (;;) {
      const ssize_t got = ::read(fd_, out, capacity);
      if (short_read_ends_ && got >= 0 && static_cast<std::size_t>(got) < capacity) at_end_ = true;
      if (got > 0 && !regular_known_) {
        // Most files fit one read, so the type of the open file is asked only once a second
        // read brings more: a device or pipe swapped in for the file gives at most one read's
        // worth before the search refuses it.
        if (had_data_) {
          struct stat info {};
          if (::fstat(fd_, &info) != 0) return Err(system_error_text(errno));
          if (!S_ISREG(info.st_mode)) return Err(not_regular());
          regular_known_ = true;
        }
        had_data_ = true;
      }
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EISDIR) return Err(not_regular());
      if (errno != EINTR) return Err(system_error_text(errno));
    }
  }

  Result<std::size_t, std::string> sniff(char* out, std::size_t capacity) {
    std::size_t filled = 0;
    bool ended = false;
    while (filled < 3) {
      auto got = read_raw(out + filled, capacity - filled);
      if (!got) return got;
      if (*got == 0) {
        ended = true;
        break;
      }
      filled += *got;
    }
    const auto byte = [out](std::size_t i) {
      return static_cast<unsigned char>(out[i]);
    };
    if (filled >= 2 && (byte(0) == 0xFF && byte(1) == 0xFE)) {
      return start_utf16(Encoding::Utf16Le, out, filled, ended, capacity);
    }
    if (filled >= 2 && (byte(0) == 0xFE && byte(1) == 0xFF)) {
      return start_utf16(Encoding::Utf16Be, out, filled, ended, capacity);
    }
    encoding_ = Encoding::Utf8;
    if (filled >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
      std::memmove(out, out + 3, filled - 3);
      filled -= 3;
      if (filled == 0 && !ended) return read_raw(out, capacity);
    }
    return filled;
  }

  Result<std::size_t, std::string> start_utf16(Encoding encoding, char* out, std::size_t filled,
                                               bool ended, std::size_t capacity) {
    encoding_ = encoding;
    raw_.assign(out + 2, filled - 2);
    raw_ended_ = ended;
    return decode(out, capacity);
  }

  Result<std::size_t, std::string> decode(char* out, std::size_t capacity) {
    char* const begin = out;
    char* const limit = out + capacity;
    for (;;) {
      while (limit - out >= 4 && raw_.size() - raw_pos_ >= 2) {
        const auto b0 = static_cast<unsigned char>(raw_[raw_pos_]);
        const auto b1 = static_cast<unsigned char>(raw_[raw_pos_ + 1]);
        const char32_t unit = encoding_ == Encoding::Utf16Le ? (b0 | (b1 << 8)) : ((b0 << 8) | b1);
        const bool is_low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (high_ != 0) {
          if (is_low) {
            out = put_utf8(out, 0x10000 + ((high_ - 0xD800) << 10) + (unit - 0xDC00));
            raw_pos_ += 2;
          } else {
            out = put_utf8(out, 0xFFFD);  // the unit itself is read again
          }
          high_ = 0;
          continue;
        }
        raw_pos_ += 2;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          high_ = unit;
        } else {
          out = put_utf8(out, is_low ? 0xFFFD : unit);
        }
      }
      if (limit - out < 4) break;
      if (raw_ended_) {
        if (high_ != 0) {
          high_ = 0;
          out = put_utf8(out, 0xFFFD);
          continue;
        }
        if (raw_pos_ < raw_.size()) {  // an odd last byte
          raw_pos_ = raw_.size();
          out = put_utf8(out, 0xFFFD);
          continue;
        }
        break;
      }
      if (out != begin) break;
      raw_.erase(0, raw_pos_);
      raw_pos_ = 0;
      const std::size_t kept = raw_.size();
      raw_.resize(kept + kRawReadBytes);
      auto got = read_raw(raw_.data() + kept, kRawReadBytes);
      if (!got) return got;
      raw_.resize(kept + *got);
      raw_ended_ = *got == 0;
    }
    return static_cast<std::size_t>(out - begin);
  }

  int fd_;
  bool short_read_ends_;        // a read that brings less than asked is the last
  bool at_end_ = false;         // the last read has been made
  bool had_data_ = false;       // a read has brought bytes
  bool regular_known_ = false;  // the open file has been seen to be a regular file
  Encoding encoding_ = Encoding::Unknown;
  std::string raw_;
  std::size_t raw_pos_ = 0;
  bool raw_ended_ = false;
  char32_t high_ = 0;  // a high surrogate waiting for its low half
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Matcher

struct Matcher::Impl {
  enum class Mode {
    Literal,     // plain bytes: memmem over the buffer
    Scan,        // RE2 over many lines at once, unable to cross a line end
    LineByLine,  // RE2 over each line on its own
  };

  // The lines RE2 must look at: those holding one of the literals that every match contains
  // one of.
  struct Prefilter {
    explicit Prefilter(const std::vector<std::string>& literals) : hazards(literals) {
      for (const std::string& literal : literals) {
        finders.emplace_back(literal, LiteralFinder::Case::FoldAscii);
      }
    }

    std::vector<LiteralFinder> finders;  // at most `kMostAlternatives`
    FoldHazards hazards;
  };

  Mode mode = Mode::Scan;
  std::string literal;
  std::optional<LiteralFinder> literal_finder;  // in `Literal` mode
  std::optional<Prefilter> prefilter;           // in the other modes, when there is a literal
  std::unique_ptr<RE2> exact;                   // the pattern as given, for one line
  std::unique_ptr<RE2> scan;                    // multi-line "^"/"$", never matching "\n"
};

Result<Matcher, std::string> Matcher::build(std::string_view pattern, bool case_insensitive) {
  RE2::Options options;
  options.set_case_sensitive(!case_insensitive);
  options.set_log_errors(false);
  options.set_max_mem(kRe2MaxMemBytes);

  auto impl = std::make_shared<Impl>();
  impl->exact = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!impl->exact->ok()) return Err(impl->exact->error());

  const bool plain = !pattern.empty() &&
                     pattern.find_first_of(kRegexMeta) == std::string_view::npos &&
                     pattern.find('\n') == std::string_view::npos;
  if (plain && (!case_insensitive || !may_have_case(pattern))) {
    impl->mode = Impl::Mode::Literal;
    impl->literal = std::string(pattern);
    impl->literal_finder.emplace(pattern, LiteralFinder::Case::Exact);
    return Matcher(std::move(impl));
  }
  if (auto literals = prefilter_literals(pattern, options); !literals.empty()) {
    impl->prefilter.emplace(literals);
  }
  if (needs_line_by_line(pattern)) {
    impl->mode = Impl::Mode::LineByLine;
  } else {
    RE2::Options scan_options = options;
    scan_options.set_never_nl(true);
    impl->scan = std::make_unique<RE2>("(?m)" + std::string(pattern), scan_options);
    if (!impl->scan->ok()) {
      impl->scan.reset();
      impl->mode = Impl::Mode::LineByLine;
    }
  }
  return Matcher(std::move(impl));
}

bool Matcher::is_match(std::string_view line) const {
  if (impl_->mode == Impl::Mode::Literal)
    return line.find(impl_->literal) != std::string_view::npos;
  return impl_->exact->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(),
                             RE2::UNANCHORED, nullptr, 0);
}

// ---------------------------------------------------------------------------------------------
// Searcher

class Searcher::Buffer {
 public:
  Buffer() : bytes_(new char[kInitialBufferBytes]), capacity_(kInitialBufferBytes) {}

  char* data() { return bytes_.get(); }
  std::size_t capacity() const { return capacity_; }

  // Doubles the capacity, keeping the first `used` bytes; false at the limit.
  bool grow(std::size_t used) {
    if (capacity_ >= kHeapLimitBytes) return false;
    const std::size_t bigger = std::min(capacity_ * 2, kHeapLimitBytes);
    std::unique_ptr<char[]> moved(new char[bigger]);
    std::memcpy(moved.get(), bytes_.get(), used);
    bytes_ = std::move(moved);
    capacity_ = bigger;
    return true;
  }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_;
};

// One file's search. The buffer holds whole lines from `pos_` on (plus the start of the next
// line), preceded by up to `context` lines kept for before-context.
class Searcher::FileSearch {
 public:
  FileSearch(Buffer& buffer, const Matcher::Impl& matcher, Sink& sink, std::size_t context)
      : buffer_(buffer), matcher_(matcher), sink_(sink), context_(context) {}

  char* buf() const { return buffer_.data(); }

  std::size_t end = 0;  // bytes in the buffer

  // Drops what no later line needs, keeping `context` unreported lines before `pos_`.
  void roll() {
    char* const b = buf();
    std::size_t keep = pos_;
    for (std::size_t k = 0; k < context_ && keep > reported_end_; ++k) {
      keep = line_start_before(b, keep, reported_end_);
    }
    if (keep == 0) return;
    if (counted_ < keep) count_lines_to(b, keep);
    std::memmove(b, b + keep, end - keep);
    end -= keep;
    pos_ -= keep;
    counted_ -= keep;
    reported_end_ = 0;
  }

  // Searches the whole lines in [pos_, region_end). False once the sink stops.
  bool process(std::size_t region_end) {
    char* const b = buf();
    std::size_t p = pos_;
    const auto& prefilter = matcher_.prefilter;
    prefiltered_ =
        prefilter.has_value() && !prefilter->hazards.in(std::string_view(b + p, region_end - p));
    next_kept_ = false;
    while (p < region_end) {
      std::size_t start = 0;
      std::size_t stop = 0;
      const bool found = find_match(b, p, region_end, start, stop);
      const std::size_t plain_end = found ? start : region_end;
      while (after_left_ > 0 && p < plain_end) {
        const std::size_t e = line_end(b, p, region_end);
        if (!report_context(b, p, e)) return false;
        p = e;
        --after_left_;
      }
      if (!found) {
        p = region_end;
        break;
      }
      count_lines_to(b, start);
      p = start;

      std::size_t before = start;
      std::size_t count = 0;
      while (count < context_ && before > reported_end_) {
        before = line_start_before(b, before, reported_end_);
        ++count;
      }
      if (context_ > 0 && last_reported_ > 0 && line_number_ - count > last_reported_ + 1) {
        if (!sink_.context_break()) return false;
      }
      line_number_ -= count;
      while (before < start) {
        const std::size_t e = line_end(b, before, start);
        if (!report_context(b, before, e)) return false;
        before = e;
      }
      const bool go_on = sink_.matched(line_number_, std::string_view(b + start, stop - start));
      mark_reported(stop);
      p = stop;
      after_left_ = context_;
      if (!go_on) return false;
    }
    pos_ = p;
    return true;
  }

 private:
  static std::size_t line_end(const char* b, std::size_t from, std::size_t limit) {
    const void* newline = std::memchr(b + from, '\n', limit - from);
    return newline == nullptr ? limit
                              : static_cast<std::size_t>(static_cast<const char*>(newline) - b) + 1;
  }

  // The start of the line that holds `at`, not before `floor`.
  static std::size_t line_start(const char* b, std::size_t floor, std::size_t at) {
    const void* newline = at == floor ? nullptr : ::memrchr(b + floor, '\n', at - floor);
    return newline == nullptr ? floor
                              : static_cast<std::size_t>(static_cast<const char*>(newline) - b) + 1;
  }

  // The start of the line that ends at `at` (just after its "\n"), not before `floor`.
  static std::size_t line_start_before(const char* b, std::size_t at, std::size_t floor) {
    if (at <= floor + 1) return floor;
    const void* newline = ::memrchr(b + floor, '\n', at - 1 - floor);
    return newline == nullptr ? floor
                              : static_cast<std::size_t>(static_cast<const char*>(newline) - b) + 1;
  }

  // Lines are counted only up to where a number is needed, so the bytes of a file without a
  // match are never counted. From `counted_` to `to`.
  void count_lines_to(const char* b, std::size_t to) {
    line_number_ += count_byte(std::string_view(b + counted_, to - counted_), '\n');
    counted_ = to;
  }

  bool report_context(const char* b, std::size_t from, std::size_t to) {
    const bool go_on = sink_.context(line_number_, std::string_view(b + from, to - from));
    mark_reported(to);
    return go_on;
  }

  void mark_reported(std::size_t to) {
    last_reported_ = line_number_;
    reported_end_ = to;
    counted_ = to;
    ++line_number_;
  }

  // Whether the line [start, stop) of the region matches, in a mode that runs RE2.
  bool line_matches(const char* b, std::size_t start, std::size_t stop,
                    std::size_t region_end) const {
    if (matcher_.mode == Matcher::Impl::Mode::Scan) {
      // The region is the text, so "^" and "\b" see the bytes around the line.
      return matcher_.scan->Match(re2::StringPiece(b, region_end), start, stop, RE2::UNANCHORED,
                                  nullptr, 0);
    }
    const std::size_t content = stop - (b[stop - 1] == '\n' ? 1 : 0);
    // The line alone is the text, so "\A" and "\z" are its ends.
    return matcher_.exact->Match(re2::StringPiece(b + start, content - start), 0, content - start,
                                 RE2::UNANCHORED, nullptr, 0);
  }

  // The first place at or after `p` where one of the prefilter's literals starts. Each literal's
  // next place is kept while the region is searched, so each is looked for once per place found.
  std::size_t next_literal(std::string_view region, std::size_t p) {
    const auto& finders = matcher_.prefilter->finders;
    if (finders.size() == 1) return finders.front().find(region, p);
    std::size_t first = std::string_view::npos;
    for (std::size_t i = 0; i < finders.size(); ++i) {
      // A kept place at or after `p` is still the literal's next one (npos: none is left).
      if (!next_kept_ || next_places_[i] < p) next_places_[i] = finders[i].find(region, p);
      first = std::min(first, next_places_[i]);
    }
    next_kept_ = true;
    return first;
  }

  // The first line at or after `from` that holds one of the prefilter's literals and matches.
  bool find_prefiltered(const char* b, std::size_t from, std::size_t region_end, std::size_t& start,
                        std::size_t& stop) {
    const std::string_view region(b, region_end);
    for (std::size_t p = from; p < region_end;) {
      const std::size_t hit = next_literal(region, p);
      if (hit == std::string_view::npos) return false;
      const std::size_t line = line_start(b, p, hit);
      const std::size_t end = line_end(b, hit, region_end);
      if (line_matches(b, line, end, region_end)) {
        start = line;
        stop = end;
        return true;
      }
      p = end;
    }
    return false;
  }

  // The first matching line that starts at or after `from`, as [start, stop).
  bool find_match(const char* b, std::size_t from, std::size_t region_end, std::size_t& start,
                  std::size_t& stop) {
    if (prefiltered_) return find_prefiltered(b, from, region_end, start, stop);
    std::size_t at = 0;
    switch (matcher_.mode) {
    case Matcher::Impl::Mode::Literal: {
      at = matcher_.literal_finder->find(std::string_view(b, region_end), from);
      if (at == std::string_view::npos) return false;
      break;
    }
    case Matcher::Impl::Mode::Scan: {
      re2::StringPiece found;
      if (!matcher_.scan->Match(re2::StringPiece(b, region_end), from, region_end, RE2::UNANCHORED,
                                &found, 1)) {
        return false;
      }
      at = static_cast<std::size_t>(found.data() - b);
      // An empty match after the last "\n" belongs to no line.
      if (at == region_end && b[region_end - 1] == '\n') return false;
      break;
    }
    case Matcher::Impl::Mode::LineByLine: {
      for (std::size_t p = from; p < region_end;) {
        const std::size_t e = line_end(b, p, region_end);
        if (line_matches(b, p, e, region_end)) {
          start = p;
          stop = e;
          return true;
        }
        p = e;
      }
      return false;
    }
    }
    start = line_start(b, from, at);
    stop = line_end(b, at, region_end);
    return true;
  }

  Buffer& buffer_;
  const Matcher::Impl& matcher_;
  Sink& sink_;
  std::size_t context_;

  std::size_t pos_ = 0;            // start of the first line not yet searched
  std::size_t reported_end_ = 0;   // end of the last reported line, if still in the buffer
  std::size_t counted_ = 0;        // the start of the line numbered `line_number_`
  std::uint64_t line_number_ = 1;  // of the line at `counted_`
  std::uint64_t last_reported_ = 0;
  std::size_t after_left_ = 0;
  bool prefiltered_ = false;  // the region is searched for the prefilter's literals first
  bool next_kept_ = false;    // `next_places_` holds each literal's next place in the region
  std::array<std::size_t, kMostAlternatives> next_places_{};
};

Searcher::Searcher(std::size_t context) : context_(context), buffer_(std::make_unique<Buffer>()) {}
Searcher::Searcher(Searcher&&) noexcept = default;
Searcher& Searcher::operator=(Searcher&&) noexcept = default;
Searcher::~Searcher() = default;

Result<void, std::string> Searcher::search_file(const std::string& path, const Matcher& matcher,
                                                Sink& sink) {
  return search_file_at(AT_FDCWD, path.c_str(), FileEnd::EmptyRead, matcher, sink);
}

Result<void, std::string> Searcher::search_file_at(int dir_fd, const char* name, FileEnd end,
                                                   const Matcher& matcher, Sink& sink) {
  // Non-blocking open: a FIFO swapped in for the file must not hang the search.
  const UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return Err(system_error_text(errno));

  Source source(fd.get(), end);
  Buffer& buffer = *buffer_;
  FileSearch search(buffer, *matcher.impl_, sink, context_);
  for (;;) {
    if (buffer.capacity() - search.end < kRollBelowBytes) search.roll();
    std::size_t region_end = 0;
    bool ended = false;
    for (;;) {
      if (buffer.capacity() - search.end < 4 && !buffer.grow(search.end)) {
        return Err(std::string("line buffer limit exceeded"));
      }
      char* const free = buffer.data() + search.end;
      auto got = source.read(free, buffer.capacity() - search.end);
      if (!got) return Err(std::move(got).error());
      if (*got == 0) {
        ended = true;
        region_end = search.end;
        break;
      }
      if (std::memchr(free, '\0', *got) != nullptr) return {};  // binary: stop quietly
      search.end += *got;
      if (const void* newline = ::memrchr(free, '\n', *got)) {
        region_end =
            static_cast<std::size_t>(static_cast<const char*>(newline) - buffer.data()) + 1;
        break;
      }
    }
    if (!search.process(region_end) || ended) return {};
  }
}

}  // namespace vintrel::search::grep
