#include "engine/capabilities/tools/unified_diff.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vintrel::tools {
namespace {

constexpr std::string_view kNoNewlineMarker = "\\ No newline at end of file\n";

// The lines of `text`, each with its "\n" when it has one.
std::vector<std::string_view> lines_with_endings(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

// One half-open range of old lines and one of new lines, still to be compared.
struct Span {
  std::size_t a0, a1, b0, b1;
};

// Marks the lines of the old and the new text that the edit script removes or adds. Lines are
// compared as small integers, equal exactly when the lines are.
class Differ {
 public:
  Differ(std::vector<std::uint32_t> a, std::vector<std::uint32_t> b, const Deadline& deadline)
      : a_(std::move(a)), b_(std::move(b)), deadline_(deadline), removed_(a_.size(), false),
        added_(b_.size(), false) {}

  void run() {
    // A work list instead of recursion: a split can peel off one line at a time, and a deep
    // recursion would exhaust a pool thread's stack on a large file.
    std::vector<Span> pending{{0, a_.size(), 0, b_.size()}};
    while (!pending.empty()) {
      Span span = pending.back();
      pending.pop_back();
      while (span.a0 < span.a1 && span.b0 < span.b1 && a_[span.a0] == b_[span.b0]) {
        ++span.a0;
        ++span.b0;
      }
      while (span.a0 < span.a1 && span.b0 < span.b1 && a_[span.a1 - 1] == b_[span.b1 - 1]) {
        --span.a1;
        --span.b1;
      }
      if (span.a0 == span.a1 || span.b0 == span.b1 || cut_) {
        mark(span);
        continue;
      }
      const std::optional<std::pair<std::size_t, std::size_t>> split = bisect(span);
      if (!split) {
        mark(span);
        continue;
      }
      // The first part is compared first; the order changes nothing but keeps memory low.
      pending.push_back({split->first, span.a1, split->second, span.b1});
      pending.push_back({span.a0, split->first, span.b0, split->second});
    }
  }

  const std::vector<bool>& removed() const { return removed_; }
  const std::vector<bool>& added() const { return added_; }
  bool cut() const { return cut_; }

 private:
  void mark(const Span& span) {
    std::fill(removed_.begin() + static_cast<std::ptrdiff_t>(span.a0),
              removed_.begin() + static_cast<std::ptrdiff_t>(span.a1), true);
    std::fill(added_.begin() + static_cast<std::ptrdiff_t>(span.b0),
              added_.begin() + static_cast<std::ptrdiff_t>(span.b1), true);
  }

  // The middle snake of the span: a point (old index, new index) on a shortest edit path, found
  // by running the search from both corners until the two fronts meet. Nothing when the span has
  // no line in common, or when the deadline passed first (then `cut_` is set).
  std::optional<std::pair<std::size_t, std::size_t>> bisect(const Span& span) {
    const std::uint32_t* a = a_.data() + span.a0;
    const std::uint32_t* b = b_.data() + span.b0;
    const auto n = static_cast<std::ptrdiff_t>(span.a1 - span.a0);
    const auto m = static_cast<std::ptrdiff_t>(span.b1 - span.b0);
    const std::ptrdiff_t max_d = (n + m + 1) / 2;
    const std::ptrdiff_t offset = max_d;
    // Two spare cells: the search reads one diagonal beyond each end of the band it has filled.
    const std::ptrdiff_t length = 2 * max_d + 2;
    // v1[offset + k]: the furthest old index reached on diagonal k from the top-left corner; v2
    // the same from the bottom-right corner, counted backwards.
    std::vector<std::ptrdiff_t> v1(static_cast<std::size_t>(length), -1);
    std::vector<std::ptrdiff_t> v2(static_cast<std::size_t>(length), -1);
    v1[static_cast<std::size_t>(offset + 1)] = 0;
    v2[static_cast<std::size_t>(offset + 1)] = 0;
    const std::ptrdiff_t delta = n - m;
    // With an odd delta the forward front meets the reverse one; with an even one the reverse.
    const bool front = delta % 2 != 0;
    std::ptrdiff_t k1_start = 0, k1_end = 0, k2_start = 0, k2_end = 0;
    const auto at = [](std::vector<std::ptrdiff_t>& v, std::ptrdiff_t i) -> std::ptrdiff_t& {
      return v[static_cast<std::size_t>(i)];
    };
    const auto split_at = [&span](std::ptrdiff_t x, std::ptrdiff_t y) {
      return std::make_pair(span.a0 + static_cast<std::size_t>(x),
                            span.b0 + static_cast<std::size_t>(y));
    };
    for (std::ptrdiff_t d = 0; d < max_d; ++d) {
      if (deadline_.passed()) {
        cut_ = true;
        return std::nullopt;
      }
      for (std::ptrdiff_t k1 = -d + k1_start; k1 <= d - k1_end; k1 += 2) {
        const std::ptrdiff_t k1_offset = offset + k1;
        std::ptrdiff_t x1 = k1 == -d || (k1 != d && at(v1, k1_offset - 1) < at(v1, k1_offset + 1))
                                ? at(v1, k1_offset + 1)
                                : at(v1, k1_offset - 1) + 1;
        std::ptrdiff_t y1 = x1 - k1;
        while (x1 < n && y1 < m && a[x1] == b[y1]) {
          ++x1;
          ++y1;
        }
        at(v1, k1_offset) = x1;
        if (x1 > n) {
          k1_end += 2;  // ran off the right edge
        } else if (y1 > m) {
          k1_start += 2;  // ran off the bottom edge
        } else if (front) {
          const std::ptrdiff_t k2_offset = offset + delta - k1;
          if (k2_offset >= 0 && k2_offset < length && at(v2, k2_offset) != -1 &&
              x1 >= n - at(v2, k2_offset)) {
            return split_at(x1, y1);
          }
        }
      }
      for (std::ptrdiff_t k2 = -d + k2_start; k2 <= d - k2_end; k2 += 2) {
        const std::ptrdiff_t k2_offset = offset + k2;
        std::ptrdiff_t x2 = k2 == -d || (k2 != d && at(v2, k2_offset - 1) < at(v2, k2_offset + 1))
                                ? at(v2, k2_offset + 1)
                                : at(v2, k2_offset - 1) + 1;
        std::ptrdiff_t y2 = x2 - k2;
        while (x2 < n && y2 < m && a[n - x2 - 1] == b[m - y2 - 1]) {
          ++x2;
          ++y2;
        }
        at(v2, k2_offset) = x2;
        if (x2 > n) {
          k2_end += 2;
        } else if (y2 > m) {
          k2_start += 2;
        } else if (!front) {
          const std::ptrdiff_t k1_offset = offset + delta - k2;
          if (k1_offset >= 0 && k1_offset < length && at(v1, k1_offset) != -1) {
            const std::ptrdiff_t x1 = at(v1, k1_offset);
            const std::ptrdiff_t y1 = offset + x1 - k1_offset;
            if (x1 >= n - x2) return split_at(x1, y1);
          }
        }
      }
    }
    return std::nullopt;  // nothing in common: the whole span is replaced
  }

  std::vector<std::uint32_t> a_, b_;
  const Deadline& deadline_;
  std::vector<bool> removed_, added_;
  bool cut_ = false;
};

enum class OpKind { Keep, Remove, Add };

// One line of the edit script, with the positions in both texts where it stands.
struct Op {
  OpKind kind;
  std::size_t old_at;
  std::size_t new_at;
};

// "start,count" of a hunk header in the unified form: an empty range names the line before it,
// and a count of 1 is left out.
std::string hunk_range(std::size_t start, std::size_t count) {
  if (count == 0) return std::to_string(start) + ",0";
  if (count == 1) return std::to_string(start + 1);
  return std::to_string(start + 1) + "," + std::to_string(count);
}

void append_line(std::string& out, char marker, std::string_view line) {
  out += marker;
  out += line;
  if (!line.ends_with('\n')) {
    out += '\n';
    out += kNoNewlineMarker;
  }
}

}  // namespace

UnifiedDiff unified_diff(std::string_view old_text, std::string_view new_text,
                         std::size_t context_lines, const Deadline& deadline) {
  const std::vector<std::string_view> old_lines = lines_with_endings(old_text);
  const std::vector<std::string_view> new_lines = lines_with_endings(new_text);
  std::unordered_map<std::string_view, std::uint32_t> ids;
  const auto number = [&ids](const std::vector<std::string_view>& lines) {
    std::vector<std::uint32_t> numbered;
    numbered.reserve(lines.size());
    for (std::string_view line : lines) {
      numbered.push_back(
          ids.try_emplace(line, static_cast<std::uint32_t>(ids.size())).first->second);
    }
    return numbered;
  };
  std::vector<std::uint32_t> a = number(old_lines);
  std::vector<std::uint32_t> b = number(new_lines);
  Differ differ(std::move(a), std::move(b), deadline);
  differ.run();

  std::vector<Op> ops;
  ops.reserve(old_lines.size() + new_lines.size());
  std::vector<std::size_t> changes;  // indices into `ops`
  for (std::size_t i = 0, j = 0; i < old_lines.size() || j < new_lines.size();) {
    if (i < old_lines.size() && differ.removed()[i]) {
      changes.push_back(ops.size());
      ops.push_back({OpKind::Remove, i++, j});
    } else if (j < new_lines.size() && differ.added()[j]) {
      changes.push_back(ops.size());
      ops.push_back({OpKind::Add, i, j++});
    } else {
      // The lines neither removed nor added pair up one to one, so both texts have one here.
      ops.push_back({OpKind::Keep, i++, j++});
    }
  }

  UnifiedDiff diff;
  diff.minimal = !differ.cut();
  for (std::size_t c = 0; c < changes.size();) {
    // A hunk runs from `context_lines` before its first change to as many after its last; two
    // changes whose unchanged lines between them would all be context share a hunk.
    std::size_t last = c;
    while (last + 1 < changes.size() &&
           changes[last + 1] - changes[last] - 1 <= 2 * context_lines) {
      ++last;
    }
    const std::size_t begin = changes[c] - std::min(changes[c], context_lines);
    const std::size_t end = std::min(ops.size(), changes[last] + 1 + context_lines);
    std::size_t old_count = 0;
    std::size_t new_count = 0;
    for (std::size_t k = begin; k < end; ++k) {
      if (ops[k].kind != OpKind::Add) ++old_count;
      if (ops[k].kind != OpKind::Remove) ++new_count;
    }
    diff.text += "@@ -" + hunk_range(ops[begin].old_at, old_count) + " +" +
                 hunk_range(ops[begin].new_at, new_count) + " @@\n";
    for (std::size_t k = begin; k < end; ++k) {
      switch (ops[k].kind) {
      case OpKind::Keep: append_line(diff.text, ' ', old_lines[ops[k].old_at]); break;
      case OpKind::Remove: append_line(diff.text, '-', old_lines[ops[k].old_at]); break;
      case OpKind::Add: append_line(diff.text, '+', new_lines[ops[k].new_at]); break;
      }
    }
    c = last + 1;
  }
  return diff;
}

}  // namespace vintrel::tools
