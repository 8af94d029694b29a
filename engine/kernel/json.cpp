/*
 * Parses, prints and inspects JSON for the engine, feeding the nlohmann library's SAX parser with
 * three different handlers. The parser hands a handler one event at a time, and a handler ends the
 * parse by returning false. Handlers that report positions share a byte counter with the iterators
 * the parser reads from, so text and counter must outlive the parse. `ObjectReader` looks up
 * members of a parsed document and keeps the first error, so callers can read many members and
 * check once at the end.
 */
#include "engine/kernel/json.h"
#include "engine/kernel/json_duplicates.h"

#include <charconv>
#include <cstdlib>
#include <iterator>
#include <unordered_set>

namespace vintrel::json {
namespace {

// An input iterator over the text that counts how many bytes the parser has consumed, so that the
// SAX handler can say where a duplicate key was met.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Copies share one counter through the pointer, so the count stays right when the parser
  // advances its own copy of the iterator.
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

// Builds the document through the library's DOM builder and refuses repeated keys on the way.
class StrictSax {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  StrictSax(Json& root, std::string_view text, const std::size_t& consumed)
      : dom_(root, /*allow_exceptions=*/false), text_(text), consumed_(consumed) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& raw) {
    return dom_.number_float(value, raw);
  }
  bool string(string_t& value) { return dom_.string(value); }
  bool binary(binary_t& value) { return dom_.binary(value); }

  bool start_object(std::size_t size) {
    if (!enter()) return false;
    // Each open object has its own set, so `{"a":{"a":1}}` passes. Arrays add none: when a key
    // arrives, everything nested before it has closed, and the last set belongs to the key's own
    // object.
    keys_.emplace_back();
    return dom_.start_object(size);
  }
  bool key(string_t& value) {
    if (!keys_.back().insert(value).second) {
      error_ = JsonError{"duplicate key `" + value + "` at " + at_position(text_, consumed_)};
      return false;
    }
    return dom_.key(value);
  }
  bool end_object() {
    keys_.pop_back();
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return enter() && dom_.start_array(size); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }

  // The library's text already holds the position, so the other arguments go unused. `what` views
  // memory owned by `ex`, hence the copy into the error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // The library's texts start with "[json.exception.parse_error.101] "; keep what follows.
    if (const auto bracket = what.find("] "); bracket != std::string_view::npos) {
      what.remove_prefix(bracket + 2);
    }
    error_ = JsonError{std::string(what)};
    return false;
  }

  // Moves the error out, so call it once, after the parse has ended.
  std::optional<JsonError> take_error() { return std::move(error_); }

 private:
  bool enter() {
    // Objects and arrays count alike: depth `kMaxDepth` passes and the next level fails. The count
    // is not restored on failure, because returning false ends the parse.
    if (++depth_ <= kMaxDepth) return true;
    error_ = JsonError{"nesting deeper than " + std::to_string(kMaxDepth) + " levels at " +
                       at_position(text_, consumed_)};
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::vector<std::unordered_set<std::string>> keys_;
  std::string_view text_;
  // A reference, so each message reads the count as it stands at that event.
  const std::size_t& consumed_;
  std::size_t depth_ = 0;
  std::optional<JsonError> error_;
};

// The library's DOM builder, stopped at `kMaxDepth`.
class DepthLimitedSax : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  explicit DepthLimitedSax(Json& root)
      : nlohmann::detail::json_sax_dom_parser<Json>(root, /*allow_exceptions=*/false) {}

  bool start_object(std::size_t size) {
    // The base methods are not virtual; these are reached because the parser is a template over
    // the handler's type. Past the limit the builder is not called.
    return ++depth_ <= kMaxDepth && json_sax_dom_parser::start_object(size);
  }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool start_array(std::size_t size) {
    return ++depth_ <= kMaxDepth && json_sax_dom_parser::start_array(size);
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }

 private:
  std::size_t depth_ = 0;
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
    // The second set keeps a key repeated many times to one entry: `{"x":1,"x":2,"x":3}` yields a
    // single result, placed at the second `x`.
    if (!frame.keys.insert(value).second && frame.reported.insert(value).second) {
      found_.push_back(
          {path(), JsonError{"duplicate key `" + value + "` at " + at_position(text_, consumed_)}});
    }
    // Stored for repeats too, because `path` names this member when a nested object has a
    // duplicate.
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
    // Runs after each finished value, so `element` is the index of the next one. Members of an
    // object are named by key and need no count.
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().element;
    return true;
  }
  bool enter(bool object) {
    // Stops the walk at the same depth as `StrictSax`; duplicates found before that are kept.
    if (frames_.size() >= kMaxDepth) return false;
    frames_.push_back(Frame{object, {}, {}, {}, 0});
    return true;
  }
  bool leave() {
    frames_.pop_back();
    // A closed container is itself one finished value of its parent, so the parent's index moves
    // on.
    return scalar();
  }
  // The path of the innermost open object: every enclosing frame names the child being read.
  std::string path() const {
    std::string out = "$";
    // The last frame is the object holding the duplicate, so it adds no step. In
    // `{"a":[1,{"b":1,"b":2}]}` the outer frames give `$.a`, then `$.a[1]`.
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
  StrictSax sax(root, text, consumed);
  const CountingIterator first(text.data(), &consumed);
  const CountingIterator last(text.data() + text.size(), &consumed);
  const bool parsed = Json::sax_parse(first, last, &sax);
  // The handler's own error comes first because it names the cause; the general text covers a
  // failed parse that left none.
  if (auto error = sax.take_error()) return Err(std::move(*error));
  if (!parsed) return Err(JsonError{"invalid JSON"});
  return root;
}

// Never reports a syntax error: on malformed text it returns the duplicates met before the parse
// stopped.
std::vector<DuplicateKey> duplicate_keys(std::string_view text) {
  std::vector<DuplicateKey> found;
  std::size_t consumed = 0;
  DuplicatePathSax sax(text, consumed, found);
  const CountingIterator first(text.data(), &consumed);
  const CountingIterator last(text.data() + text.size(), &consumed);
  (void)Json::sax_parse(first, last, &sax);
  return found;
}

// Repeated keys are accepted and the last value wins, unlike in `parse_strict`. Failure gives the
// discarded value, which differs from a parsed `null`, so callers must test for it.
Json parse_or_discarded(std::string_view text) {
  Json root;
  DepthLimitedSax sax(root);
  if (!Json::sax_parse(text.begin(), text.end(), &sax) || sax.is_errored()) {
    return Json(Json::value_t::discarded);
  }
  return root;
}

std::string dump(const Json& value) {
  // Indent -1 means one line; 0 would still add newlines. With `replace`, invalid UTF-8 becomes
  // the replacement character instead of throwing.
  return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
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

// Widening directly would print 0.1f as 0.10000000149011612. Going through its shortest text,
// `0.1`, gives the double that prints as 0.1.
Json from_f32(float value) {
  // The double nearest to the shortest f32 decimal prints as that same decimal.
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  *written.ptr = '\0';
  return Json(std::strtod(buffer, nullptr));
}

// Signed and unsigned are one type to the reader of a message, so `1` is an integer while `1.0` is
// a number.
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

// `expected` carries its own article: the value 5 at `$` gives "invalid type at $: expected an
// object, found integer".
JsonError invalid_type(std::string_view path, std::string_view expected, const Json& found) {
  return JsonError{"invalid type at " + std::string(path) + ": expected " + std::string(expected) +
                   ", found " + std::string(type_name(found))};
}

// Keeps a pointer to `value`, which must outlive the reader. A wrong type is recorded, not thrown,
// and later lookups then find nothing.
ObjectReader::ObjectReader(const Json& value, std::string path) : path_(std::move(path)) {
  if (value.is_object()) {
    object_ = &value;
  } else {
    error_ = invalid_type(path_, "an object", value);
  }
}

// Null means the key is absent or the value is no object; a member holding JSON `null` still
// returns a pointer.
const Json* ObjectReader::find(std::string_view key) const {
  if (object_ == nullptr) return nullptr;
  const auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

void ObjectReader::fail(JsonError error) {
  // Later errors are dropped, since they often follow from the first.
  if (!error_) error_ = std::move(error);
}

Result<void, JsonError> ObjectReader::status() const {
  if (error_) return Err(*error_);
  return {};
}

}  // namespace vintrel::json
