#include "engine/toolkit/json.h"
#include "engine/toolkit/json_duplicates.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "engine/toolkit/utf8.h"

namespace vintrel::json {
namespace {

// The most of the document a syntax error quotes.
constexpr std::size_t kMaxExcerptBytes = 200;

// An input iterator over the text that counts how many bytes the parser has consumed, so that the
// SAX handler can say where a duplicate key was met.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* position, std::size_t* consumed)
      : position_(position), consumed_(consumed) {}

  reference operator*() const { return *position_; }
  CountingIterator& operator++() {
    ++position_;
    ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return position_ == other.position_; }

 private:
  const char* position_;
  std::size_t* consumed_;
};

struct LineColumn {
  std::size_t line = 1;
  std::size_t column = 0;
};

LineColumn line_column(std::string_view text, std::size_t offset) {
  LineColumn at;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++at.line;
      at.column = 0;
    } else {
      ++at.column;
    }
  }
  return at;
}

std::string at_position(std::string_view text, std::size_t offset) {
  const LineColumn at = line_column(text, offset);
  return "line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

// A repeated key. The readers of stored forms and of arguments pass this text on as their own,
// so its wording is fixed.
JsonError duplicate_field(std::string_view key, std::string_view text, std::size_t offset) {
  return JsonError{"duplicate field `" + std::string(key) + "` at " + at_position(text, offset)};
}

// The library's text of a syntax error without its "[json.exception.parse_error.101] " prefix, and
// with the text it quotes after "last read: " cut to `kMaxExcerptBytes`: that quote is the whole
// token the lexer was reading, which for a string left open is the rest of the document (a
// conversation of many kilobytes that would go into every log line naming the error).
std::string syntax_error_text(std::string_view what, std::string_view last_token) {
  if (const auto bracket = what.find("] "); bracket != std::string_view::npos) {
    what.remove_prefix(bracket + 2);
  }
  const std::string quoted = "last read: '" + std::string(last_token) + "'";
  const auto at = what.find(quoted);
  if (last_token.size() <= kMaxExcerptBytes || at == std::string_view::npos) {
    return std::string(what);
  }
  std::string text(what.substr(0, at));
  text += "last read: '";
  text += utf8::truncate(last_token, kMaxExcerptBytes);
  text += "'";
  text += what.substr(at + quoted.size());
  return text;
}

// Builds a document from the parser's events. The library's own builder inserts every key of an
// ordered object by searching the members read so far, so one object of n members costs n²/2
// comparisons: a single wire line of 128,000 members took 18 s. This one keeps an index of the
// keys of every open object and appends new members at the end, which keeps insertion order and
// makes the whole parse linear in the text.
class DomBuilder {
 public:
  // What a repeated key within one object does.
  enum class Repeats : std::uint8_t { Refuse, KeepLast };

  DomBuilder(Json& root, Repeats repeats) : root_(root), repeats_(repeats) {}

  Json* place(Json value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = frames_.back();
    if (frame.value->is_array()) {
      auto& array = frame.value->get_ref<Json::array_t&>();
      array.push_back(std::move(value));
      return &array.back();
    }
    *frame.member = std::move(value);
    return frame.member;
  }

  void open(Json value) {
    Json* slot = place(std::move(value));
    frames_.push_back(Frame{slot, nullptr, {}});
  }

  void close() { frames_.pop_back(); }

  // Starts the member `key` of the innermost object; false when the key is repeated and repeats
  // are refused.
  bool key(std::string& key) {
    Frame& frame = frames_.back();
    // The members as a plain vector: ordered_map's own insertion searches linearly.
    auto& members =
        static_cast<Json::object_t::Container&>(frame.value->get_ref<Json::object_t&>());
    if (const std::optional<std::size_t> seen = find(frame, members, key)) {
      if (repeats_ == Repeats::Refuse) return false;
      // The first position is kept and the last value wins, as the library's builder does.
      frame.member = &members[*seen].second;
      *frame.member = nullptr;
      return true;
    }
    if (!frame.keys.empty()) frame.keys.emplace(key, members.size());
    members.emplace_back(std::move(key), nullptr);
    frame.member = &members.back().second;
    return true;
  }

 private:
  // Small objects, nearly all of them, are searched directly; the index is built once an object
  // grows past `kIndexedFrom` members, so a scan never costs more than that.
  static constexpr std::size_t kIndexedFrom = 16;

  struct Frame {
    Json* value;
    Json* member;                                       // the member being read, in an object
    std::unordered_map<std::string, std::size_t> keys;  // empty until the object is large
  };

  static std::optional<std::size_t> find(Frame& frame, const Json::object_t::Container& members,
                                         const std::string& key) {
    if (frame.keys.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == key) return i;
      }
      if (members.size() < kIndexedFrom) return std::nullopt;
      for (std::size_t i = 0; i < members.size(); ++i) frame.keys.emplace(members[i].first, i);
      return std::nullopt;
    }
    const auto at = frame.keys.find(key);
    if (at == frame.keys.end()) return std::nullopt;
    return at->second;
  }

  Json& root_;
  Repeats repeats_;
  std::vector<Frame> frames_;
};

// The parser's events for `DomBuilder`, stopped at `kMaxDepth`; `Strict` refuses repeated keys.
template <bool Strict>
class BuildingSax {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  BuildingSax(Json& root, std::string_view text, const std::size_t& consumed)
      : dom_(root, Strict ? DomBuilder::Repeats::Refuse : DomBuilder::Repeats::KeepLast),
        text_(text), consumed_(consumed) {}

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool value) { return scalar(Json(value)); }
  bool number_integer(number_integer_t value) { return scalar(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return scalar(Json(value)); }
  bool number_float(number_float_t value, const string_t&) { return scalar(Json(value)); }
  bool string(string_t& value) { return scalar(Json(std::move(value))); }
  bool binary(binary_t& value) { return scalar(Json::binary(std::move(value))); }

  bool start_object(std::size_t) {
    if (!enter()) return false;
    dom_.open(Json::object());
    return true;
  }
  bool key(string_t& value) {
    if (dom_.key(value)) return true;
    error_ = duplicate_field(value, text_, consumed_);
    return false;
  }
  bool end_object() { return leave(); }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    dom_.open(Json::array());
    return true;
  }
  bool end_array() { return leave(); }

  bool parse_error(std::size_t, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    error_ = JsonError{syntax_error_text(ex.what(), last_token)};
    return false;
  }

  std::optional<JsonError> take_error() { return std::move(error_); }

 private:
  bool scalar(Json value) {
    dom_.place(std::move(value));
    return true;
  }
  bool enter() {
    if (++depth_ <= kMaxDepth) return true;
    error_ = JsonError{"nesting deeper than " + std::to_string(kMaxDepth) + " levels at " +
                       at_position(text_, consumed_)};
    return false;
  }
  bool leave() {
    --depth_;
    dom_.close();
    return true;
  }

  DomBuilder dom_;
  std::string_view text_;
  const std::size_t& consumed_;
  std::size_t depth_ = 0;
  std::optional<JsonError> error_;
};

// Walks a document without building it and notes every repeated key with the path of its object.
class DuplicatePathSax {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  DuplicatePathSax(std::string_view text, const std::size_t& consumed,
                   std::vector<DuplicateKey>& found)
      : text_(text), consumed_(consumed), found_(found) {}

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(number_integer_t) { return scalar(); }
  bool number_unsigned(number_unsigned_t) { return scalar(); }
  bool number_float(number_float_t, const string_t&) { return scalar(); }
  bool string(string_t&) { return scalar(); }
  bool binary(binary_t&) { return scalar(); }

  bool start_object(std::size_t) { return enter(true); }
  bool key(string_t& value) {
    Frame& frame = frames_.back();
    if (!frame.keys.insert(value).second && frame.reported.insert(value).second) {
      found_.push_back({path(), duplicate_field(value, text_, consumed_)});
    }
    frame.key = value;
    return true;
  }
  bool end_object() { return leave(); }
  bool start_array(std::size_t) { return enter(false); }
  bool end_array() { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  struct Frame {
    bool object = false;
    std::unordered_set<std::string> keys;
    std::unordered_set<std::string> reported;
    std::string key;          // the member being read, in an object
    std::size_t element = 0;  // the element being read, in an array
  };

  bool scalar() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().element;
    return true;
  }
  bool enter(bool object) {
    if (frames_.size() >= kMaxDepth) return false;
    frames_.push_back(Frame{object, {}, {}, {}, 0});
    return true;
  }
  bool leave() {
    frames_.pop_back();
    return scalar();
  }
  // The path of the innermost open object: every enclosing frame names the child being read.
  std::string path() const {
    std::string out = "$";
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      const Frame& frame = frames_[i];
      out = frame.object ? member_path(out, frame.key) : element_path(out, frame.element);
    }
    return out;
  }

  std::string_view text_;
  const std::size_t& consumed_;
  std::vector<DuplicateKey>& found_;
  std::vector<Frame> frames_;
};

}  // namespace

Result<Json, JsonError> parse_strict(std::string_view text) {
  Json root;
  std::size_t consumed = 0;
  BuildingSax<true> sax(root, text, consumed);
  const CountingIterator first(text.data(), &consumed);
  const CountingIterator last(text.data() + text.size(), &consumed);
  const bool parsed = Json::sax_parse(first, last, &sax);
  if (auto error = sax.take_error()) return Err(std::move(*error));
  if (!parsed) return Err(JsonError{"invalid JSON"});
  return root;
}

std::vector<DuplicateKey> duplicate_keys(std::string_view text) {
  std::vector<DuplicateKey> found;
  std::size_t consumed = 0;
  DuplicatePathSax sax(text, consumed, found);
  const CountingIterator first(text.data(), &consumed);
  const CountingIterator last(text.data() + text.size(), &consumed);
  (void)Json::sax_parse(first, last, &sax);
  return found;
}

Json parse_or_discarded(std::string_view text) {
  Json root;
  // Positions are not reported here, so the plain iterator does; the count stays zero.
  const std::size_t consumed = 0;
  BuildingSax<false> sax(root, text, consumed);
  if (!Json::sax_parse(text.begin(), text.end(), &sax) || sax.take_error()) {
    return Json(Json::value_t::discarded);
  }
  return root;
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

Json with_sorted_keys(Json value) {
  if (value.is_array()) {
    for (Json& element : value) element = with_sorted_keys(std::move(element));
    return value;
  }
  if (!value.is_object()) return value;
  std::vector<std::pair<std::string, Json>> members;
  members.reserve(value.size());
  for (auto& item : value.items()) {
    members.emplace_back(item.key(), with_sorted_keys(std::move(item.value())));
  }
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Json sorted = Json::object();
  for (auto& [key, member] : members) sorted[key] = std::move(member);
  return sorted;
}

std::string member_path(std::string_view parent, std::string_view key) {
  std::string path(parent);
  path += '.';
  path += key;
  return path;
}

std::string element_path(std::string_view parent, std::size_t index) {
  std::string path(parent);
  path += '[';
  path += std::to_string(index);
  path += ']';
  return path;
}

Json from_f32(float value) {
  // The double nearest to the shortest f32 decimal prints as that same decimal.
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  *written.ptr = '\0';
  return Json(std::strtod(buffer, nullptr));
}

std::string_view type_name(const Json& value) {
  switch (value.type()) {
  case Json::value_t::null: return "null";
  case Json::value_t::object: return "object";
  case Json::value_t::array: return "array";
  case Json::value_t::string: return "string";
  case Json::value_t::boolean: return "boolean";
  case Json::value_t::binary: return "binary";
  case Json::value_t::discarded: return "discarded";
  case Json::value_t::number_integer:
  case Json::value_t::number_unsigned: return "integer";
  case Json::value_t::number_float: return "number";
  }
  return "value";
}

JsonError invalid_type(std::string_view path, std::string_view expected, const Json& found) {
  return JsonError{"invalid type at " + std::string(path) + ": expected " + std::string(expected) +
                   ", found " + std::string(type_name(found))};
}

ObjectReader::ObjectReader(const Json& value, std::string path) : path_(std::move(path)) {
  if (value.is_object()) {
    object_ = &value;
  } else {
    error_ = invalid_type(path_, "an object", value);
  }
}

const Json* ObjectReader::find(std::string_view key) const {
  if (object_ == nullptr) return nullptr;
  const auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

void ObjectReader::fail(JsonError error) {
  if (!error_) error_ = std::move(error);
}

Result<void, JsonError> ObjectReader::status() const {
  if (error_) return Err(*error_);
  return {};
}

}  // namespace vintrel::json
