#include "app/git_ops/index_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace kelvane::git_ops {
namespace {

constexpr std::size_t kIdSize = 20;  // SHA-1
constexpr std::size_t kHeaderSize = 12;
// The fixed part of an entry: ten 32-bit stat and mode fields, the object and the flags.
constexpr std::size_t kEntryFixedSize = 40 + kIdSize + 2;
constexpr std::uint16_t kAssumeValid = 0x8000;
constexpr std::uint16_t kExtended = 0x4000;
constexpr std::uint16_t kStageMask = 0x3000;
constexpr std::uint16_t kNameMask = 0x0fff;

// Reads big-endian numbers and strings from the file's bytes; every read past the end (of the
// bytes, or of the part being read) leaves `ok` false and gives zeros.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] std::size_t offset() const { return offset_; }
  [[nodiscard]] std::size_t left() const { return bytes_.size() - offset_; }

  std::uint32_t u32() {
    const std::string_view b = take(4);
    if (b.size() != 4) return 0;
    return (std::uint32_t{static_cast<unsigned char>(b[0])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(b[1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(b[2])} << 8) |
           std::uint32_t{static_cast<unsigned char>(b[3])};
  }

  std::uint16_t u16() {
    const std::string_view b = take(2);
    if (b.size() != 2) return 0;
    return static_cast<std::uint16_t>((static_cast<unsigned char>(b[0]) << 8) |
                                      static_cast<unsigned char>(b[1]));
  }

  void id(std::array<unsigned char, kIdSize>& out) {
    const std::string_view b = take(kIdSize);
    if (b.size() == kIdSize) std::memcpy(out.data(), b.data(), kIdSize);
  }

  // The bytes up to `stop`, which is passed over.
  std::string_view until(char stop) {
    const std::size_t end = bytes_.find(stop, offset_);
    if (!ok_ || end == std::string_view::npos) return fail();
    const std::string_view text = bytes_.substr(offset_, end - offset_);
    offset_ = end + 1;
    return text;
  }

  // The number of version 4's path compression: seven bits a byte, each continued byte adding one
  // before the shift, as git writes it.
  std::size_t varint() {
    std::string_view b = take(1);
    if (b.empty()) return 0;
    auto c = static_cast<unsigned char>(b[0]);
    std::size_t value = c & 0x7f;
    while ((c & 0x80) != 0) {
      b = take(1);
      if (b.empty()) return 0;
      c = static_cast<unsigned char>(b[0]);
      if (value > (SIZE_MAX >> 8)) {
        fail();
        return 0;
      }
      value = ((value + 1) << 7) | (c & 0x7f);
    }
    return value;
  }

  std::string_view take(std::size_t count) {
    if (!ok_ || count > left()) return fail();
    const std::string_view part = bytes_.substr(offset_, count);
    offset_ += count;
    return part;
  }

  void skip(std::size_t count) { take(count); }

 private:
  std::string_view fail() {
    ok_ = false;
    offset_ = bytes_.size();
    return {};
  }

  std::string_view bytes_;
  std::size_t offset_ = 0;
  bool ok_ = true;
};

// A decimal number of the cached trees, which may be -1 (no longer known).
std::optional<long long> decimal(std::string_view text) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One directory of the TREE extension and, after it, the directories below it (depth first):
// its name, NUL, the entry count (-1: not known), a space, the number of directories below, a line
// feed and, when known, the tree's object.
bool read_cached_tree(Reader& reader, CachedTree& tree, int depth) {
  if (depth > 4096) return false;
  tree.name = std::string(reader.until('\0'));
  const std::optional<long long> entries = decimal(reader.until(' '));
  const std::optional<long long> subtrees = decimal(reader.until('\n'));
  if (!reader.ok() || !entries || !subtrees || *entries < -1 || *subtrees < 0) return false;
  tree.valid = *entries >= 0;
  if (tree.valid) reader.id(tree.id);
  // Each directory below takes at least five bytes, so a count larger than what is left is false.
  // They are added as they are read: made all at once, a count that a damaged file inflates at
  // every level would take memory the file's size does not bound.
  if (static_cast<unsigned long long>(*subtrees) > reader.left() / 5) return false;
  for (long long i = 0; i < *subtrees; ++i) {
    if (!read_cached_tree(reader, tree.children.emplace_back(), depth + 1)) return false;
  }
  // git keeps them by the length of the name, then by name; the lookup below wants name order.
  std::sort(tree.children.begin(), tree.children.end(),
            [](const CachedTree& a, const CachedTree& b) { return a.name < b.name; });
  return reader.ok();
}

}  // namespace

const CachedTree* CachedTree::child(std::string_view child_name) const {
  const auto found = std::lower_bound(
      children.begin(), children.end(), child_name,
      [](const CachedTree& tree, std::string_view name) { return tree.name < name; });
  return found != children.end() && found->name == child_name ? &*found : nullptr;
}

std::optional<IndexFile> parse_index_file(std::string_view bytes) {
  if (bytes.size() < kHeaderSize + kIdSize) return std::nullopt;
  // The trailing checksum is left out of what is read.
  Reader reader(bytes.substr(0, bytes.size() - kIdSize));
  if (reader.take(4) != "DIRC") return std::nullopt;
  const std::uint32_t version = reader.u32();
  if (version < 2 || version > 4) return std::nullopt;
  const std::uint32_t count = reader.u32();
  if (count > reader.left() / (version == 4 ? kEntryFixedSize - 2 : kEntryFixedSize)) {
    return std::nullopt;
  }

  IndexFile index;
  index.entries.resize(count);
  // The paths go into one buffer, one allocation for all of them; the entries' views are made
  // once it has stopped growing. A version 4 path is the last one's start and a suffix.
  std::vector<std::size_t> ends;
  ends.reserve(count);
  if (version < 4) index.names.reserve(reader.left());
  std::size_t previous_begin = 0;  // of the last path, which ends where `names` does
  for (IndexFileEntry& entry : index.entries) {
    const std::size_t start = reader.offset();
    entry.ctime_seconds = reader.u32();
    entry.ctime_nanoseconds = reader.u32();
    entry.mtime_seconds = reader.u32();
    entry.mtime_nanoseconds = reader.u32();
    entry.dev = reader.u32();
    entry.ino = reader.u32();
    entry.mode = reader.u32();
    entry.uid = reader.u32();
    entry.gid = reader.u32();
    entry.file_size = reader.u32();
    reader.id(entry.id);
    const std::uint16_t flags = reader.u16();
    entry.assume_valid = (flags & kAssumeValid) != 0;
    entry.stage = (flags & kStageMask) >> 12;
    if ((flags & kExtended) != 0) {
      if (version < 3) return std::nullopt;
      entry.extended_flags = reader.u16();
      entry.extended = entry.extended_flags != 0;
    }
    const std::size_t begin = index.names.size();
    if (version == 4) {
      const std::size_t removed = reader.varint();
      if (removed > begin - previous_begin) return std::nullopt;
      const std::size_t kept = begin - previous_begin - removed;
      const std::string_view suffix = reader.until('\0');
      index.names.resize(begin + kept);
      std::copy_n(index.names.begin() + static_cast<std::ptrdiff_t>(previous_begin), kept,
                  index.names.begin() + static_cast<std::ptrdiff_t>(begin));
      index.names.insert(index.names.end(), suffix.begin(), suffix.end());
    } else {
      // The name's length is in the flags up to 0xfff; a longer one ends at its NUL. NULs pad the
      // entry to a multiple of eight bytes, one at least.
      const std::size_t length = flags & kNameMask;
      const std::string_view name = length < kNameMask ? reader.take(length) : reader.until('\0');
      index.names.insert(index.names.end(), name.begin(), name.end());
      const std::size_t fixed = kEntryFixedSize + ((flags & kExtended) != 0 ? 2 : 0);
      const std::size_t size = (fixed + name.size() + 8) & ~std::size_t{7};
      reader.skip(size - (reader.offset() - start));
    }
    const std::string_view path(index.names.data() + begin, index.names.size() - begin);
    if (!reader.ok() || path.empty()) return std::nullopt;
    // git writes the entries by path, the sides of a conflict in order; the comparisons that use
    // them rely on it, and git itself refuses an index that is out of order.
    if (!ends.empty()) {
      const std::string_view before(index.names.data() + previous_begin, begin - previous_begin);
      const unsigned before_stage = (&entry - 1)->stage;
      if (path < before || (path == before && entry.stage <= before_stage)) return std::nullopt;
    }
    ends.push_back(index.names.size());
    previous_begin = begin;
  }
  std::size_t begin = 0;
  for (std::size_t i = 0; i < count; ++i) {
    index.entries[i].path = std::string_view(index.names.data() + begin, ends[i] - begin);
    begin = ends[i];
  }

  // Extensions: a four-byte name, a 32-bit size and its data. A name that begins with an upper
  // case letter may be ignored; any other changes what the entries mean.
  while (reader.left() > 0) {
    const std::string_view name = reader.take(4);
    const std::uint32_t size = reader.u32();
    const std::string_view data = reader.take(size);
    if (!reader.ok()) return std::nullopt;
    if (name == "TREE") {
      if (data.empty()) continue;  // no folder known
      Reader tree_reader(data);
      CachedTree top;
      if (!read_cached_tree(tree_reader, top, 0) || tree_reader.left() != 0) return std::nullopt;
      index.cached_trees = std::move(top);
    } else if (name[0] < 'A' || name[0] > 'Z') {
      return std::nullopt;
    }
  }
  return index;
}

std::optional<IndexFile> read_index_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // A regular file, read to the size it has now: anything else (a link to a device, say) could
  // be read without end.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (done != bytes.size()) return std::nullopt;
  return parse_index_file(bytes);
}

}  // namespace kelvane::git_ops
