#include "app/tokenizer/bpe_tokenizer.h"

#include <oniguruma.h>

#include <array>
#include <mutex>
#include <optional>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/toolkit/utf8.h"

namespace kelvane::tokenizer {

namespace {

using vintrel::Err;
using Status = vintrel::Result<void, std::string>;
using Json = nlohmann::json;  // the definition but its two large lists (DefinitionReader)

// The pre-tokenization that `ByteLevel` with `use_regex` applies (GPT-2's rule).
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// GPT-2's byte-level alphabet: every byte is written as one printable code point, so that a
// vocabulary of strings can name arbitrary byte sequences. Printable Latin-1 bytes stand for
// themselves, the others for 256 + their rank among the others.
std::array<char32_t, 256> byte_alphabet() {
  std::array<char32_t, 256> alphabet{};
  char32_t next_unprintable = 256;
  for (unsigned byte = 0; byte < 256; ++byte) {
    const bool printable = (byte >= '!' && byte <= '~') || (byte >= 0xA1 && byte <= 0xAC) ||
                           (byte >= 0xAE && byte <= 0xFF);
    alphabet[byte] = printable ? static_cast<char32_t>(byte) : next_unprintable++;
  }
  return alphabet;
}

// The byte each code point of the alphabet stands for, by code point: -1 for one outside it.
// Every code point of the alphabet is below 512.
std::array<std::int16_t, 512> byte_of_code_point() {
  std::array<std::int16_t, 512> byte_of{};
  byte_of.fill(-1);
  const auto alphabet = byte_alphabet();
  for (unsigned byte = 0; byte < 256; ++byte) {
    byte_of[alphabet[byte]] = static_cast<std::int16_t>(byte);
  }
  return byte_of;
}

// The bytes a byte-level vocabulary entry stands for; none when a code point is outside the
// alphabet (such an entry can never be the result of encoding bytes).
std::optional<std::string> alphabet_bytes(std::string_view entry) {
  static const std::array<std::int16_t, 512> byte_of = byte_of_code_point();
  std::string bytes;
  bytes.reserve(entry.size());
  std::size_t pos = 0;
  while (pos < entry.size()) {
    const auto decoded = vintrel::utf8::decode_at(entry, pos);
    if (!decoded.valid || decoded.code_point >= byte_of.size() || byte_of[decoded.code_point] < 0) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<char>(byte_of[decoded.code_point]));
    pos += decoded.length;
  }
  return bytes;
}

void initialize_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

std::string oniguruma_error(int code, OnigErrorInfo* info) {
  std::array<OnigUChar, ONIG_MAX_ERROR_MESSAGE_LEN> text{};
  const int length = info != nullptr ? onig_error_code_to_str(text.data(), code, info)
                                     : onig_error_code_to_str(text.data(), code);
  return std::string(reinterpret_cast<const char*>(text.data()),
                     static_cast<std::size_t>(std::max(length, 0)));
}

struct RegexFree {
  void operator()(regex_t* regex) const { onig_free(regex); }
};
struct RegionFree {
  void operator()(OnigRegion* region) const { onig_region_free(region, 1); }
};
using Regex = std::unique_ptr<regex_t, RegexFree>;
using Region = std::unique_ptr<OnigRegion, RegionFree>;

vintrel::Result<Regex, std::string> compile(std::string_view pattern) {
  initialize_oniguruma();
  regex_t* compiled = nullptr;
  OnigErrorInfo info{};
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int code = onig_new(&compiled, begin, begin + pattern.size(), ONIG_OPTION_NONE,
                            ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
  if (code != ONIG_NORMAL) {
    return Err("pre_tokenizer pattern " + std::string(pattern) + ": " +
               oniguruma_error(code, &info));
  }
  return Regex(compiled);
}

// A piece of the text being pre-tokenised: a byte range of it.
struct Piece {
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct Node {
  std::uint32_t id = 0;
  std::int32_t prev = -1;
  std::int32_t next = -1;
};

struct Candidate {
  std::uint32_t rank = 0;
  std::int32_t left = 0;  // the left symbol's first position in the piece: ties go leftmost
  std::uint32_t left_id = 0;
  std::uint32_t right_id = 0;
  bool operator>(const Candidate& other) const {
    return rank != other.rank ? rank > other.rank : left > other.left;
  }
};

struct Merge {
  std::uint32_t rank = 0;
  std::uint32_t result = 0;
};

std::uint64_t pair_key(std::uint32_t left, std::uint32_t right) {
  return (static_cast<std::uint64_t>(left) << 32) | right;
}

}  // namespace

struct BpeTokenizer::Model {
  // Added tokens as a byte trie: each node maps a byte to a child; `terminal` marks a token end.
  struct TrieNode {
    std::unordered_map<unsigned char, std::uint32_t> children;
    bool terminal = false;
    bool lstrip = false;
    bool rstrip = false;
  };
  std::vector<TrieNode> trie{1};
  std::array<bool, 256> added_first_byte{};

  std::vector<Regex> splits;  // applied one after another, each to every piece of the last

  std::unordered_map<std::string, std::uint32_t> ids;  // byte sequence -> symbol id
  std::size_t vocabulary = 0;
  std::array<std::uint32_t, 256> byte_ids{};
  std::unordered_map<std::uint64_t, Merge> merges;
  bool ignore_merges = false;

  std::uint32_t intern(std::string bytes) {
    // Most merges name symbols already interned: looked up first, they cost no node.
    const auto [entry, inserted] = ids.try_emplace(std::move(bytes), static_cast<std::uint32_t>(0));
    if (inserted) entry->second = static_cast<std::uint32_t>(ids.size() - 1 + kInternedBase);
    return entry->second;
  }
  // Interned ids never collide with vocabulary ids, whatever the vocabulary numbers.
  static constexpr std::uint32_t kInternedBase = 1U << 30;

  void add_token(std::string_view content, bool lstrip, bool rstrip) {
    std::uint32_t node = 0;
    for (const char c : content) {
      const auto byte = static_cast<unsigned char>(c);
      const auto found = trie[node].children.find(byte);
      if (found != trie[node].children.end()) {
        node = found->second;
        continue;
      }
      const auto child = static_cast<std::uint32_t>(trie.size());
      trie[node].children.emplace(byte, child);
      trie.emplace_back();
      node = child;
    }
    trie[node].terminal = true;
    trie[node].lstrip = lstrip;
    trie[node].rstrip = rstrip;
    added_first_byte[static_cast<unsigned char>(content.front())] = true;
  }

  // The longest added token that starts at `pos`: its length and node; length 0 when none.
  std::pair<std::size_t, std::uint32_t> added_at(std::string_view text, std::size_t pos) const {
    std::size_t best = 0;
    std::uint32_t best_node = 0;
    std::uint32_t node = 0;
    for (std::size_t i = pos; i < text.size(); ++i) {
      const auto found = trie[node].children.find(static_cast<unsigned char>(text[i]));
      if (found == trie[node].children.end()) break;
      node = found->second;
      if (trie[node].terminal) {
        best = i + 1 - pos;
        best_node = node;
      }
    }
    return {best, best_node};
  }

  vintrel::Result<std::size_t, std::string> count_section(std::string_view section,
                                                          OnigRegion* region) const {
    if (section.empty()) return std::size_t{0};
    std::vector<Piece> pieces{{0, section.size()}};
    std::vector<Piece> next;
    const auto* base = reinterpret_cast<const OnigUChar*>(section.data());
    for (const Regex& regex : splits) {
      next.clear();
      for (const Piece& piece : pieces) {
        std::size_t cursor = piece.begin;
        std::size_t emitted = piece.begin;
        while (cursor < piece.end) {
          onig_region_clear(region);
          // The piece is the whole subject, so look-arounds end at its edges, as they do when
          // each piece is split as a string of its own.
          const int found = onig_search(regex.get(), base + piece.begin, base + piece.end,
                                        base + cursor, base + piece.end, region, ONIG_OPTION_NONE);
          if (found == ONIG_MISMATCH) break;
          if (found < 0) return Err("pre-tokenization: " + oniguruma_error(found, nullptr));
          const std::size_t match_begin = piece.begin + static_cast<std::size_t>(region->beg[0]);
          const std::size_t match_end = piece.begin + static_cast<std::size_t>(region->end[0]);
          if (match_end == match_begin) {
            // An empty match splits nothing; go on after the character it stands before.
            const auto decoded = vintrel::utf8::decode_at(section, match_begin);
            cursor = match_begin + std::max<std::size_t>(decoded.length, 1);
            continue;
          }
          if (match_begin > emitted) next.push_back({emitted, match_begin});
          next.push_back({match_begin, match_end});
          emitted = cursor = match_end;
        }
        if (emitted < piece.end) next.push_back({emitted, piece.end});
      }
      pieces.swap(next);
    }
    std::size_t tokens = 0;
    for (const Piece& piece : pieces)
      tokens += count_piece(section.substr(piece.begin, piece.end - piece.begin));
    return tokens;
  }

  std::size_t count_piece(std::string_view piece) const {
    if (piece.size() <= 1) return piece.size();
    if (ignore_merges && ids.contains(std::string(piece))) return 1;
    std::vector<Node> nodes(piece.size());
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    for (std::size_t i = 0; i < piece.size(); ++i) {
      nodes[i].id = byte_ids[static_cast<unsigned char>(piece[i])];
      nodes[i].prev = static_cast<std::int32_t>(i) - 1;
      nodes[i].next = i + 1 < piece.size() ? static_cast<std::int32_t>(i + 1) : -1;
    }
    const auto offer = [&](std::int32_t left) {
      const std::int32_t right = nodes[left].next;
      if (right < 0) return;
      const auto found = merges.find(pair_key(nodes[left].id, nodes[right].id));
      if (found == merges.end()) return;
      queue.push({found->second.rank, left, nodes[left].id, nodes[right].id});
    };
    for (std::size_t i = 0; i + 1 < piece.size(); ++i) offer(static_cast<std::int32_t>(i));
    std::size_t symbols = piece.size();
    while (!queue.empty()) {
      const Candidate top = queue.top();
      queue.pop();
      Node& left = nodes[top.left];
      // A merge of a symbol changes its id (the result is a longer sequence), so a candidate
      // whose two ids no longer stand there is stale.
      if (left.id != top.left_id || left.next < 0 || nodes[left.next].id != top.right_id) continue;
      const std::int32_t right = left.next;
      left.id = merges.at(pair_key(top.left_id, top.right_id)).result;
      left.next = nodes[right].next;
      if (left.next >= 0) nodes[left.next].prev = top.left;
      nodes[right].id = UINT32_MAX;  // gone: no candidate names this id
      --symbols;
      if (left.prev >= 0) offer(left.prev);
      offer(top.left);
    }
    return symbols;
  }
};

namespace {

// The model's vocabulary and merges: most of a definition (10^5 entries each), read as lists
// instead of JSON values. A value of another shape stays in the document, where reading the model
// refuses it.
struct ModelLists {
  struct Merge {
    std::string text;                      // "left right", or a pair's two texts joined
    std::size_t pair = std::string::npos;  // for a pair: where its right text begins
  };
  std::optional<std::vector<std::pair<std::string, std::uint64_t>>> vocab;  // in document order
  std::optional<std::vector<Merge>> merges;
  std::string error;  // the first entry of either list that was refused, and why
};

// Reads a definition into a JSON document, except for the model's vocabulary and merges, which go
// into `ModelLists` as they are read: a document of them costs a tree node and a JSON value for
// each of their 10^5 entries, and was most of the definition's reading time.
class DefinitionReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  DefinitionReader(Json& document, ModelLists& lists) : dom_(document, false), lists_(lists) {}

  bool null() { return in_list() || (flush_pending() && dom_.null()); }
  bool boolean(bool value) { return in_list() || (flush_pending() && dom_.boolean(value)); }
  bool number_integer(number_integer_t value) {
    return in_list() || (flush_pending() && dom_.number_integer(value));
  }
  bool number_unsigned(number_unsigned_t value) {
    if (list_ == List::Vocab && skip_ == 0) {
      lists_.vocab->emplace_back(std::move(entry_), value);
      return true;
    }
    return in_list() || (flush_pending() && dom_.number_unsigned(value));
  }
  bool number_float(number_float_t value, const string_t& text) {
    return in_list() || (flush_pending() && dom_.number_float(value, text));
  }
  bool string(string_t& value) {
    if (skip_ == 0 && list_ == List::Merges) {
      lists_.merges->push_back({std::move(value)});
      return true;
    }
    if (skip_ == 0 && list_ == List::Pair) {
      if (pair_texts_ == 2) {
        refuse();
      } else if (pair_texts_++ == 0) {
        lists_.merges->push_back({std::move(value)});
      } else {
        ModelLists::Merge& merge = lists_.merges->back();
        merge.pair = merge.text.size();
        merge.text += value;
      }
      return true;
    }
    return in_list() || (flush_pending() && dom_.string(value));
  }
  bool binary(binary_t& value) { return in_list() || (flush_pending() && dom_.binary(value)); }

  bool start_object(std::size_t size) {
    ++depth_;
    if (list_ != List::None) return skip_container();
    if (pending_ == List::Vocab) return open_list(List::Vocab);
    return flush_pending() && dom_.start_object(size);
  }
  bool key(string_t& key) {
    if (list_ != List::None) {
      entry_ = std::move(key);
      return true;
    }
    if (depth_ == 1) {
      in_model_ = key == "model";
      // A second model replaces the first, as in a document.
      if (in_model_) lists_ = {};
    } else if (depth_ == 2 && in_model_ && (key == "vocab" || key == "merges")) {
      // Which way it goes depends on its value: held until that comes.
      pending_ = key == "vocab" ? List::Vocab : List::Merges;
      pending_key_ = std::move(key);
      return true;
    }
    return dom_.key(key);
  }
  bool end_object() { return end_container() || dom_.end_object(); }
  bool start_array(std::size_t size) {
    ++depth_;
    if (list_ == List::Merges && skip_ == 0) {
      list_ = List::Pair;
      pair_texts_ = 0;
      return true;
    }
    if (list_ != List::None) return skip_container();
    if (pending_ == List::Merges) return open_list(List::Merges);
    return flush_pending() && dom_.start_array(size);
  }
  bool end_array() {
    if (list_ == List::Pair && skip_ == 0) {
      --depth_;
      if (pair_texts_ != 2) refuse();
      list_ = List::Merges;
      return true;
    }
    return end_container() || dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& error) {
    return dom_.parse_error(position, token, error);
  }

 private:
  enum class List : std::uint8_t { None, Vocab, Merges, Pair };

  // True for a scalar inside a list that no other case took: an entry of the wrong shape, refused
  // (or one inside a refused entry). Otherwise the value is the document's.
  bool in_list() {
    if (list_ == List::None) return false;
    if (skip_ == 0) refuse();
    return true;
  }
  // The container just opened is the held list's: its entries go to the lists, not the document.
  bool open_list(List list) {
    pending_ = List::None;
    list_ = list;
    list_depth_ = depth_;
    if (list == List::Vocab) {
      lists_.vocab.emplace();
    } else {
      lists_.merges.emplace();
    }
    return true;
  }
  bool flush_pending() {
    if (pending_ == List::None) return true;
    pending_ = List::None;
    return dom_.key(pending_key_);
  }
  // A container inside a list, which no entry may be: refused, and read past.
  bool skip_container() {
    if (skip_++ == 0) refuse();
    return true;
  }
  // Ends a container of a list; false when the container is the document's.
  bool end_container() {
    if (list_ == List::None) {
      --depth_;
      return false;
    }
    if (skip_ > 0) {
      --skip_;
    } else if (depth_ == list_depth_) {
      list_ = List::None;
    }
    --depth_;
    return true;
  }
  // The first refused entry is the one the model's reading reports; the rest is read on.
  void refuse() {
    if (!lists_.error.empty()) return;
    lists_.error = list_ == List::Vocab ? "model: vocab entry " + entry_ + " has no valid id"
                                        : "model: a merge is neither text nor a pair";
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  ModelLists& lists_;
  std::size_t depth_ = 0;      // containers open, the lists' own included
  bool in_model_ = false;      // the top-level member being read is "model"
  List pending_ = List::None;  // the list whose key is held until its value shows its shape
  string_t pending_key_;
  List list_ = List::None;      // the list being read, or None
  std::size_t list_depth_ = 0;  // the depth of the list's own container
  std::size_t skip_ = 0;        // containers open inside a refused entry
  string_t entry_;              // the vocabulary entry whose id comes next
  int pair_texts_ = 0;          // texts read of the merge pair being read
};

// The step's `type`; none when the value is no object or names no type.
std::optional<std::string> type_of(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto found = value.find("type");
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool flag(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

Status read_pre_tokenizer(const Json& value, BpeTokenizer::Model& model) {
  if (value.is_null()) return {};
  const std::optional<std::string> step = type_of(value);
  if (!step) return Err(std::string("pre_tokenizer: missing field `type`"));
  const std::string& type = *step;
  if (type == "Sequence") {
    const auto steps = value.find("pretokenizers");
    if (steps == value.end() || !steps->is_array()) {
      return Err(std::string("pre_tokenizer: missing field `pretokenizers`"));
    }
    for (const Json& step : *steps) VINTREL_TRY_VOID(read_pre_tokenizer(step, model));
    return {};
  }
  if (type == "Split") {
    const auto pattern = value.find("pattern");
    if (pattern == value.end() || !pattern->is_object() || !pattern->contains("Regex") ||
        !(*pattern)["Regex"].is_string()) {
      return Err(std::string("pre_tokenizer Split: only a `Regex` pattern is supported"));
    }
    const auto behavior = value.find("behavior");
    if (behavior == value.end() || *behavior != "Isolated" || flag(value, "invert")) {
      return Err(std::string("pre_tokenizer Split: only the Isolated behaviour is supported"));
    }
    VINTREL_TRY(Regex regex, compile((*pattern)["Regex"].get<std::string>()));
    model.splits.push_back(std::move(regex));
    return {};
  }
  if (type == "ByteLevel") {
    if (flag(value, "add_prefix_space")) {
      return Err(std::string("pre_tokenizer ByteLevel: add_prefix_space is not supported"));
    }
    // `use_regex` defaults to true in the format.
    const auto use_regex = value.find("use_regex");
    if (use_regex == value.end() || (use_regex->is_boolean() && use_regex->get<bool>())) {
      VINTREL_TRY(Regex regex, compile(kByteLevelPattern));
      model.splits.push_back(std::move(regex));
    }
    return {};
  }
  return Err("pre_tokenizer: " + type + " is not supported");
}

Status read_normalizer(const Json& value) {
  if (value.is_null()) return {};
  const std::optional<std::string> step = type_of(value);
  if (!step) return Err(std::string("normalizer: missing field `type`"));
  const std::string& type = *step;
  const auto steps = value.find("normalizers");
  if (type == "Sequence" && steps != value.end() && steps->is_array() && steps->empty()) return {};
  return Err("normalizer: " + type + " is not supported");
}

Status read_model(const Json& value, const ModelLists& lists, BpeTokenizer::Model& model) {
  const std::optional<std::string> step = type_of(value);
  if (!step) return Err(std::string("model: missing field `type`"));
  const std::string& type = *step;
  if (type != "BPE") return Err("model: " + type + " is not supported");
  for (const char* unsupported :
       {"byte_fallback", "continuing_subword_prefix", "end_of_word_suffix", "dropout"}) {
    const auto found = value.find(unsupported);
    if (found != value.end() && !found->is_null() && *found != false) {
      return Err(std::string("model: ") + unsupported + " is not supported");
    }
  }
  model.ignore_merges = flag(value, "ignore_merges");
  if (!lists.vocab) return Err(std::string("model: missing field `vocab`"));
  if (!lists.merges) return Err(std::string("model: missing field `merges`"));
  if (!lists.error.empty()) return Err(lists.error);
  model.ids.reserve(lists.vocab->size() + lists.merges->size());
  for (const auto& [entry, id] : *lists.vocab) {
    if (id >= BpeTokenizer::Model::kInternedBase) {
      return Err("model: vocab entry " + entry + " has no valid id");
    }
    // An entry listed twice keeps its later id, as a JSON object read in order does.
    if (auto bytes = alphabet_bytes(entry)) {
      model.ids.insert_or_assign(std::move(*bytes), static_cast<std::uint32_t>(id));
    }
  }
  // Entries map one to one onto byte sequences, so the distinct ones are the vocabulary.
  model.vocabulary = model.ids.size();
  for (unsigned byte = 0; byte < 256; ++byte) {
    model.byte_ids[byte] = model.intern(std::string(1, static_cast<char>(byte)));
  }
  model.merges.reserve(lists.merges->size());
  std::uint32_t rank = 0;
  for (const ModelLists::Merge& merge : *lists.merges) {
    const std::string_view text = merge.text;
    std::string_view left;
    std::string_view right;
    if (merge.pair != std::string::npos) {
      left = text.substr(0, merge.pair);
      right = text.substr(merge.pair);
    } else {
      // "left right"; a byte-level entry never holds a plain space, so the first one divides.
      const auto space = text.find(' ');
      if (space == std::string::npos) return Err("model: merge " + merge.text + " has no space");
      left = text.substr(0, space);
      right = text.substr(space + 1, text.find(' ', space + 1) - space - 1);
    }
    auto left_bytes = alphabet_bytes(left);
    auto right_bytes = alphabet_bytes(right);
    if (left_bytes && right_bytes) {
      const std::uint32_t left_id = model.intern(*left_bytes);
      const std::uint32_t right_id = model.intern(*right_bytes);
      const std::uint32_t result = model.intern(*left_bytes + *right_bytes);
      // A pair listed twice keeps its later rank, as a map filled in list order does.
      model.merges.insert_or_assign(pair_key(left_id, right_id), Merge{rank, result});
    }
    ++rank;
  }
  return {};
}

Status read_added_tokens(const Json& value, BpeTokenizer::Model& model) {
  if (value.is_null()) return {};
  if (!value.is_array()) return Err(std::string("added_tokens: not a list"));
  for (const Json& token : value) {
    const auto content = token.find("content");
    if (!token.is_object() || content == token.end() || !content->is_string()) {
      return Err(std::string("added_tokens: missing field `content`"));
    }
    const auto& text = content->get_ref<const std::string&>();
    if (text.empty()) continue;
    model.add_token(text, flag(token, "lstrip"), flag(token, "rstrip"));
  }
  return {};
}

}  // namespace

vintrel::Result<BpeTokenizer, std::string> BpeTokenizer::from_json(std::string_view text) {
  Json document;
  ModelLists lists;
  DefinitionReader reader(document, lists);
  if (!Json::sax_parse(text.begin(), text.end(), &reader))
    return Err(std::string("not a JSON document"));
  if (!document.is_object()) return Err(std::string("not a JSON object"));
  auto model = std::make_unique<Model>();
  const Json null_value;
  const auto field = [&](const char* key) -> const Json& {
    const auto found = document.find(key);
    return found == document.end() ? null_value : *found;
  };
  VINTREL_TRY_VOID(read_added_tokens(field("added_tokens"), *model));
  VINTREL_TRY_VOID(read_normalizer(field("normalizer")));
  VINTREL_TRY_VOID(read_pre_tokenizer(field("pre_tokenizer"), *model));
  if (!document.contains("model")) return Err(std::string("missing field `model`"));
  VINTREL_TRY_VOID(read_model(field("model"), lists, *model));
  return BpeTokenizer(std::move(model));
}

BpeTokenizer::BpeTokenizer(std::unique_ptr<Model> model) : model_(std::move(model)) {}
BpeTokenizer::BpeTokenizer(BpeTokenizer&&) noexcept = default;
BpeTokenizer& BpeTokenizer::operator=(BpeTokenizer&&) noexcept = default;
BpeTokenizer::~BpeTokenizer() = default;

std::size_t BpeTokenizer::vocabulary_size() const {
  return model_->vocabulary;
}

vintrel::Result<std::size_t, std::string> BpeTokenizer::count(std::string_view text) const {
  if (!vintrel::utf8::is_valid(text)) return Err(std::string("text is not valid UTF-8"));
  const Region region(onig_region_new());
  if (!region) return Err(std::string("out of memory"));
  std::size_t tokens = 0;
  std::size_t start = 0;
  bool trim_next_start = false;
  const auto flush = [&](std::string_view section, bool trim_end) -> Status {
    if (trim_next_start) section = vintrel::utf8::trim_start(section);
    if (trim_end) section = vintrel::utf8::trim_end(section);
    VINTREL_TRY(std::size_t counted, model_->count_section(section, region.get()));
    tokens += counted;
    return {};
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!model_->added_first_byte[static_cast<unsigned char>(text[pos])]) {
      ++pos;
      continue;
    }
    const auto [length, node] = model_->added_at(text, pos);
    if (length == 0) {
      ++pos;
      continue;
    }
    VINTREL_TRY_VOID(flush(text.substr(start, pos - start), model_->trie[node].lstrip));
    ++tokens;
    trim_next_start = model_->trie[node].rstrip;
    pos += length;
    start = pos;
  }
  VINTREL_TRY_VOID(flush(text.substr(start), false));
  return tokens;
}

}  // namespace kelvane::tokenizer
