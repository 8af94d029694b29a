/*
 * Turns the raw bytes of a web response into UTF-8 text and tells whether that text is HTML.
 * `decode_body` takes a charset label from the content type and hands it to `decode_text`, which
 * tries that label, a label inside the body, plain UTF-8 and a statistical guess, in that order,
 * before it falls back to lossy UTF-8. A label becomes a row of the encoding table, and the row's
 * `Decoder` picks the routine in `decode_with`, where a byte-order mark still overrides the
 * choice. The tables are constant and each call builds its own converter or detector, so calls
 * share no changing state here.
 */
#include "engine/capabilities/tools/web/body_decode.h"

#include <uchardet/uchardet.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>

#include "engine/capabilities/tools/iconv_converter.h"
#include "engine/capabilities/tools/web/white_space.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";
// In lower case because both searches for it run on text that has already been lowered.
constexpr std::string_view kCharsetKey = "charset=";

// How an encoding is decoded: by hand for the few that iconv lacks or reads differently from
// browsers, by iconv for the rest.
enum class Decoder {
  Utf8,
  Utf16Le,
  Utf16Be,
  Replacement,  // refuses the whole content, as for encodings that allow script injection
  UserDefined,  // bytes above 0x7F become U+F780 onwards
  // Goes through iconv like `Iconv`; the separate value switches on the 0x80 reading and the
  // ideographic space repair. The GBK row uses it too.
  Gb18030,
  // Also decoded by iconv; the separate value lets `browser_reading` fill in the five bytes iconv
  // may refuse.
  Windows1252,
  Iconv,
};

struct Encoding {
  // Matched with exact case, so the second column of the label tables must spell it the same way:
  // "GBK" but "gb18030".
  std::string_view name;  // canonical
  Decoder decoder;
  // Null for the rows decoded by hand. `Iconv`, `Gb18030` and `Windows1252` rows need a name, as
  // `decode_iconv` opens its converter with it.
  const char* iconv_name;  // for the iconv decoders
};

// The encodings of the web platform. Shift_JIS, EUC-KR and Big5 mean the Microsoft and Hong Kong
// supersets that pages labelled so are written in.
constexpr std::array<Encoding, 40> kEncodings = {{
    {"UTF-8", Decoder::Utf8, nullptr},
    {"IBM866", Decoder::Iconv, "IBM866"},
    {"ISO-8859-2", Decoder::Iconv, "ISO-8859-2"},
    {"ISO-8859-3", Decoder::Iconv, "ISO-8859-3"},
    {"ISO-8859-4", Decoder::Iconv, "ISO-8859-4"},
    {"ISO-8859-5", Decoder::Iconv, "ISO-8859-5"},
    {"ISO-8859-6", Decoder::Iconv, "ISO-8859-6"},
    {"ISO-8859-7", Decoder::Iconv, "ISO-8859-7"},
    {"ISO-8859-8", Decoder::Iconv, "ISO-8859-8"},
    {"ISO-8859-8-I", Decoder::Iconv, "ISO-8859-8"},
    {"ISO-8859-10", Decoder::Iconv, "ISO-8859-10"},
    {"ISO-8859-13", Decoder::Iconv, "ISO-8859-13"},
    {"ISO-8859-14", Decoder::Iconv, "ISO-8859-14"},
    {"ISO-8859-15", Decoder::Iconv, "ISO-8859-15"},
    {"ISO-8859-16", Decoder::Iconv, "ISO-8859-16"},
    {"KOI8-R", Decoder::Iconv, "KOI8-R"},
    {"KOI8-U", Decoder::Iconv, "KOI8-U"},
    {"macintosh", Decoder::Iconv, "MACINTOSH"},
    {"windows-874", Decoder::Iconv, "CP874"},
    {"windows-1250", Decoder::Iconv, "CP1250"},
    {"windows-1251", Decoder::Iconv, "CP1251"},
    {"windows-1252", Decoder::Windows1252, "CP1252"},
    {"windows-1253", Decoder::Iconv, "CP1253"},
    {"windows-1254", Decoder::Iconv, "CP1254"},
    {"windows-1255", Decoder::Iconv, "CP1255"},
    {"windows-1256", Decoder::Iconv, "CP1256"},
    {"windows-1257", Decoder::Iconv, "CP1257"},
    {"windows-1258", Decoder::Iconv, "CP1258"},
    {"x-mac-cyrillic", Decoder::Iconv, "MAC-CYRILLIC"},
    {"GBK", Decoder::Gb18030, "GB18030"},
    {"gb18030", Decoder::Gb18030, "GB18030"},
    {"Big5", Decoder::Iconv, "BIG5-HKSCS"},
    {"EUC-JP", Decoder::Iconv, "EUC-JP"},
    {"ISO-2022-JP", Decoder::Iconv, "ISO-2022-JP"},
    {"Shift_JIS", Decoder::Iconv, "WINDOWS-31J"},
    {"EUC-KR", Decoder::Iconv, "CP949"},
    {"replacement", Decoder::Replacement, nullptr},
    {"UTF-16BE", Decoder::Utf16Be, nullptr},
    {"UTF-16LE", Decoder::Utf16Le, nullptr},
    {"x-user-defined", Decoder::UserDefined, nullptr},
}};

// A row of either name table, leading from an outside spelling to the `name` of a row in
// `kEncodings`.
struct Label {
  // Must be written in lower case: input is lowered before the comparison, so an entry with a
  // capital would never match.
  std::string_view label;
  std::string_view encoding;
};

// Every label browsers accept, with the encoding it names.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"},
    {"cp866", "IBM866"},
    {"csibm866", "IBM866"},
    {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso88592", "ISO-8859-2"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"l2", "ISO-8859-2"},
    {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso88593", "ISO-8859-3"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"l3", "ISO-8859-3"},
    {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso88594", "ISO-8859-4"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"l4", "ISO-8859-4"},
    {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"cyrillic", "ISO-8859-5"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"},
    {"asmo-708", "ISO-8859-6"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso88597", "ISO-8859-7"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso88598", "ISO-8859-8"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso885910", "ISO-8859-10"},
    {"l6", "ISO-8859-10"},
    {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"},
    {"iso_8859-15", "ISO-8859-15"},
    {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"},
    {"iso-8859-11", "windows-874"},
    {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"},
    {"tis-620", "windows-874"},
    {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"},
    {"windows-1250", "windows-1250"},
    {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"windows-1251", "windows-1251"},
    {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"ascii", "windows-1252"},
    {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"},
    {"csisolatin1", "windows-1252"},
    {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"},
    {"iso-ir-100", "windows-1252"},
    {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"},
    {"latin1", "windows-1252"},
    {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"},
    {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"windows-1253", "windows-1253"},
    {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"csisolatin5", "windows-1254"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"},
    {"iso8859-9", "windows-1254"},
    {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"l5", "windows-1254"},
    {"latin5", "windows-1254"},
    {"windows-1254", "windows-1254"},
    {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"windows-1255", "windows-1255"},
    {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"windows-1256", "windows-1256"},
    {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"windows-1257", "windows-1257"},
    {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"windows-1258", "windows-1258"},
    {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"},
    {"csgb2312", "GBK"},
    {"csiso58gb231280", "GBK"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"iso-ir-58", "GBK"},
    {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"cn-big5", "Big5"},
    {"csbig5", "Big5"},
    {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"euc-jp", "EUC-JP"},
    {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"windows-31j", "Shift_JIS"},
    {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"},
    {"csksc56011987", "EUC-KR"},
    {"euc-kr", "EUC-KR"},
    {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"},
    {"hz-gb-2312", "replacement"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-kr", "replacement"},
    {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"},
    {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"},
    {"utf-16", "UTF-16LE"},
    {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

// Names the detector gives that are not labels of their own.
constexpr Label kDetectorNames[] = {
    {"mac-cyrillic", "x-mac-cyrillic"},
    {"uhc", "EUC-KR"},
};

// Goes from label to canonical name to table row: "Latin1" is lowered to "latin1", which names
// "windows-1252", whose row is returned. White space is not trimmed here, so " latin1" finds
// nothing. The pointer refers to a constant table and stays valid for the whole run.
const Encoding* find_encoding(std::string_view label) {
  const std::string lowered = text::ascii_lower(label);
  for (const Label& entry : kLabels) {
    if (entry.label != lowered) continue;
    for (const Encoding& encoding : kEncodings) {
      if (encoding.name == entry.encoding) return &encoding;
    }
  }
  return nullptr;
}

// For names known to be in the table, such as "UTF-8" or the targets in `kDetectorNames`. The
// search result is dereferenced untested, so a name without a row, or in another case, must not be
// passed; outside labels go through `find_encoding`.
const Encoding& encoding_named(std::string_view name) {
  return *std::find_if(kEncodings.begin(), kEncodings.end(),
                       [&](const Encoding& encoding) { return encoding.name == name; });
}

// The vertical tab is not in this set. It serves the trimming in `encoding_for_label`; the header
// and markup scans use `white_space_length` instead.
bool is_ascii_white_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

struct Decoded {
  std::string text;
  // Set when something was unreadable. `decode_text` consults it only for a guessed encoding, to
  // reject a wrong guess; a labelled encoding is kept even with damaged bytes.
  bool malformed = false;
};

// ---------------------------------------------------------------------------------------------
// Hand-made decoders

Decoded decode_utf16(std::string_view bytes, bool little_endian) {
  // Reads the two bytes at byte index `i` as one code unit, so the caller must make sure that `i +
  // 1` is inside `bytes`. The bytes 3D D8 give 0xD83D in little-endian order and 0x3DD8 in
  // big-endian order.
  const auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return little_endian ? static_cast<char32_t>(a | (b << 8))
                         : static_cast<char32_t>((a << 8) | b);
  };
  Decoded out;
  out.text.reserve(bytes.size());
  std::size_t i = 0;
  // Written as `i + 1 < size` rather than `i < size - 1`, which would wrap around on empty input.
  // Afterwards `i` equals the size, or points at a single unpaired byte.
  for (; i + 1 < bytes.size(); i += 2) {
    const char32_t u = unit(i);
    // A high surrogate needs a complete second unit, bytes `i + 2` and `i + 3`; without one it is
    // handled below as a lone surrogate.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      const char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each surrogate carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        utf8::append(out.text, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        // Skips the low surrogate; the loop's own step then passes the high one.
        i += 2;
        continue;
      }
    }
    // A high surrogate without its partner, or a low one on its own. Only this unit is used up, so
    // D83D 0041 gives U+FFFD and then "A".
    if (u >= 0xD800 && u <= 0xDFFF) {
      out.text.append(utf8::kReplacementCharacter);
      out.malformed = true;
      continue;
    }
    utf8::append(out.text, u);
  }
  // For example, 41 00 42 in little-endian order gives "A" and then one U+FFFD for the 42.
  if (i < bytes.size()) {  // an odd byte left over
    out.text.append(utf8::kReplacementCharacter);
    out.malformed = true;
  }
  return out;
}

// Every byte has a reading, so the result is never marked malformed.
Decoded decode_user_defined(std::string_view bytes) {
  Decoded out;
  out.text.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.text.push_back(c);
    } else {
      // 0x80 becomes U+F780 and 0xFF becomes U+F7FF, so each high byte keeps a character of its
      // own and could be recovered from the text.
      utf8::append(out.text, 0xF780 + (b - 0x80));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// iconv

// What to make of a byte iconv cannot read, where browsers read it: the text to append, or none.
// GB18030 reads a lone 0x80 as the euro sign; windows-1252 reads its five unassigned bytes as the
// C1 controls of the same value.
std::optional<char32_t> browser_reading(Decoder decoder, unsigned char byte) {
  // Holds for content labelled GBK as well, since both rows share this decoder.
  if (decoder == Decoder::Gb18030 && byte == 0x80) return U'\u20AC';
  if (decoder == Decoder::Windows1252 &&
      (byte == 0x81 || byte == 0x8D || byte == 0x8F || byte == 0x90 || byte == 0x9D)) {
    // The code point equals the byte value: 0x81 becomes U+0081.
    return static_cast<char32_t>(byte);
  }
  return std::nullopt;
}

// `bytes` converted to UTF-8; a byte that starts no valid sequence becomes U+FFFD and decoding
// goes on with the next byte, and a sequence cut off at the end becomes one U+FFFD.
Decoded decode_iconv(const Encoding& encoding, std::string_view bytes) {
  std::optional<IconvConverter> converter = IconvConverter::open("UTF-8", encoding.iconv_name);
  // Without a converter for this encoding the bytes are read as UTF-8 instead. Text that is not
  // valid UTF-8 is then flagged, which makes `decode_text` drop a guess that cannot be carried
  // out.
  if (!converter) return {utf8::decode_lossy(bytes), !utf8::is_valid(bytes)};
  Decoded out;
  out.text.reserve(bytes.size() + bytes.size() / 2);
  // The loop has no condition of its own: it leaves at the end of the input or at a cut-off
  // sequence, and any other turn removes at least one byte, so it terminates.
  for (std::string_view rest = bytes;;) {
    const IconvConverter::Progress step = converter->convert(rest, out.text);
    // Drops what was converted, so that `rest` begins where the converter stopped.
    rest.remove_prefix(step.consumed);
    if (step.stop == IconvConverter::Stop::End) break;
    if (step.stop == IconvConverter::Stop::Incomplete) {
      out.text.append(utf8::kReplacementCharacter);
      out.malformed = true;
      break;
    }
    // Any other stop is taken to mean that `rest` begins with an unreadable byte, so `rest` must
    // not be empty here.
    const auto byte = static_cast<unsigned char>(rest.front());
    // A byte that browsers can read does not count as malformed, so a guess of windows-1252
    // survives a 0x81 in the body.
    if (const auto reading = browser_reading(encoding.decoder, byte)) {
      utf8::append(out.text, *reading);
    } else {
      out.text.append(utf8::kReplacementCharacter);
      out.malformed = true;
    }
    rest.remove_prefix(1);
  }
  // The shift state's reset, if any; the text is already complete without it.
  (void)converter->flush(out.text);
  // iconv gives A3 A0 as a private-use character; browsers read it as the ideographic space.
  if (encoding.decoder == Decoder::Gb18030) {
    // Works on the finished UTF-8: EE 97 A5 is U+E5E5 and E3 80 80 is U+3000. It has to follow the
    // loop, which is where those characters are produced.
    text::replace_all(out.text, "\xEE\x97\xA5", "\xE3\x80\x80");
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Choosing and applying an encoding

// `body` decoded with `encoding`, or with the encoding of the byte-order mark it starts with (the
// mark itself left out).
Decoded decode_with(const Encoding& chosen, std::string_view body) {
  // A pointer because a byte-order mark may redirect it to another row.
  const Encoding* encoding = &chosen;
  // A mark outranks even the encoding named by the header. The three marks differ in their first
  // byte, so at most one branch applies, and the mark is removed before decoding so that it does
  // not turn up in the text as U+FEFF.
  if (body.size() >= 3 && body.starts_with(kUtf8Bom)) {
    encoding = &encoding_named("UTF-8");
    body.remove_prefix(kUtf8Bom.size());
  } else if (body.starts_with(kUtf16LeBom)) {
    encoding = &encoding_named("UTF-16LE");
    body.remove_prefix(kUtf16LeBom.size());
  } else if (body.starts_with(kUtf16BeBom)) {
    encoding = &encoding_named("UTF-16BE");
    body.remove_prefix(kUtf16BeBom.size());
  }
  switch (encoding->decoder) {
  case Decoder::Utf8: return {utf8::decode_lossy(body), !utf8::is_valid(body)};
  case Decoder::Utf16Le: return decode_utf16(body, /*little_endian=*/true);
  case Decoder::Utf16Be: return decode_utf16(body, /*little_endian=*/false);
  case Decoder::Replacement:
    // Empty content has nothing to refuse, so it gives empty text and is not malformed.
    if (body.empty()) return {};
    // One U+FFFD stands for the whole content, whatever its length.
    return {std::string(utf8::kReplacementCharacter), true};
  case Decoder::UserDefined: return decode_user_defined(body);
  // These share one routine, which looks at `encoding->decoder` again for the two special cases.
  case Decoder::Gb18030:
  case Decoder::Windows1252:
  case Decoder::Iconv: return decode_iconv(*encoding, body);
  }
  // Reached only if `decoder` holds none of the enumerators. With no `default` in the switch,
  // compilers can warn when a new enumerator is left out.
  return {utf8::decode_lossy(body), true};
}

// Lets a `unique_ptr` release the detector on every return path of `guess_encoding`.
struct UchardetDeleter {
  void operator()(uchardet_t detector) const { uchardet_delete(detector); }
};

// The detector's guess for `body`, or none when it has no guess that names a known encoding.
const Encoding* guess_encoding(std::string_view body) {
  // `uchardet_t` is itself a pointer type, so its pointee is what `unique_ptr` has to be given.
  std::unique_ptr<std::remove_pointer_t<uchardet_t>, UchardetDeleter> detector(uchardet_new());
  if (!detector) return nullptr;
  // uchardet reports success as zero.
  if (uchardet_handle_data(detector.get(), body.data(), body.size()) != 0) return nullptr;
  // Must come before the charset is asked for: it tells the detector that no more data follows, so
  // that it settles on a result.
  uchardet_data_end(detector.get());
  // The returned characters belong to the detector; the lowered copy does not depend on its
  // lifetime. uchardet gives an empty string when it has no answer.
  const std::string guess = text::ascii_lower(uchardet_get_charset(detector.get()));
  if (guess.empty()) return nullptr;
  if (const Encoding* encoding = find_encoding(guess)) return encoding;
  // Tried only after the ordinary labels. "uhc", for instance, leads to the EUC-KR row, which
  // iconv decodes as CP949.
  for (const Label& alias : kDetectorNames) {
    if (alias.label == guess) return &encoding_named(alias.encoding);
  }
  return nullptr;
}

// The label of the header's first "charset=": after quotes and spaces, up to a white space, a
// quote or a semicolon.
std::string_view charset_from_header(std::string_view lowered_type) {
  // Expects text already in lower case and returns a view into it, so that text must outlive the
  // result. In `text/html; charset="utf-8"` the key is at 11, `start` moves from 19 past the quote
  // to 20, and `end` stops at the closing quote at 25, which leaves "utf-8".
  const std::size_t key = lowered_type.find(kCharsetKey);
  // An empty result means no label; `charset=` with nothing after it gives the same.
  if (key == std::string_view::npos) return {};
  std::size_t start = key + kCharsetKey.size();
  while (
      start < lowered_type.size() &&
      (lowered_type[start] == '"' || lowered_type[start] == '\'' || lowered_type[start] == ' ')) {
    ++start;
  }
  std::size_t end = start;
  while (end < lowered_type.size()) {
    const char c = lowered_type[end];
    if (c == '"' || c == '\'' || c == ';' || white_space_length(lowered_type, end) > 0) break;
    ++end;
  }
  return lowered_type.substr(start, end - start);
}

// Lower case only, as the sniffed text is lowered first. A colon ends the label, so
// "iso_8859-1:1987" in a page is read as "iso_8859-1", which names the same encoding.
bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// True when the first character of `text` that is not white space is "<".
bool starts_like_markup(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t space = white_space_length(text, at);
    // The length is in bytes, with zero meaning no white space here; adding it steps over a whole
    // character even if it takes several bytes.
    if (space == 0) break;
    at += space;
  }
  // Empty text, or text of white space alone, does not count as markup.
  return at < text.size() && text[at] == '<';
}

// The order runs from what was declared to what is inferred. A label that names no known encoding
// does not end the search; the next source is tried.
std::string decode_text(std::string_view body, std::string_view header_label) {
  if (const Encoding* encoding = header_label.empty() ? nullptr : find_encoding(header_label)) {
    return decode_with(*encoding, body).text;
  }
  if (const auto label = charset_from_meta(body)) {
    if (const Encoding* encoding = find_encoding(*label)) return decode_with(*encoding, body).text;
  }
  // Comes before the detector because text in another encoding with bytes above 0x7F seldom
  // happens to be valid UTF-8, while a guess can be wrong. Pure ASCII also ends here, unchanged.
  if (utf8::is_valid(body)) return std::string(body);
  if (const Encoding* guess = guess_encoding(body)) {
    Decoded decoded = decode_with(*guess, body);
    // A guess counts only if it reads the whole body without a replacement; otherwise the lossy
    // UTF-8 below is used. The explicit move is needed because a member of a local is not moved
    // from automatically on return.
    if (!decoded.malformed) return std::move(decoded.text);
  }
  return utf8::decode_lossy(body);
}

}  // namespace

// Trims both ends and then looks the label up, so " UTF8 " gives "UTF-8" and "latin1" gives
// "windows-1252". The returned view points into the constant table, not into `label`.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_white_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_white_space(label.back())) label.remove_suffix(1);
  const Encoding* encoding = find_encoding(label);
  if (encoding == nullptr) return std::nullopt;
  return encoding->name;
}

std::optional<std::string> charset_from_meta(std::string_view body) {
  // Only the first `kCharsetSniffBytes` bytes are examined. The cut may split a character, and the
  // body may not be UTF-8 at all; lossy decoding copes with both and leaves an ASCII label
  // readable.
  const std::string head = text::ascii_lower(
      utf8::decode_lossy(body.substr(0, std::min(body.size(), kCharsetSniffBytes))));
  // A plain text search, not a parse of tags: the first "charset=" counts wherever it stands, and
  // later ones are not looked at.
  const std::size_t key = head.find(kCharsetKey);
  if (key == std::string::npos) return std::nullopt;
  std::size_t start = key + kCharsetKey.size();
  while (start < head.size() && (head[start] == '"' || head[start] == '\'' || head[start] == ' ')) {
    ++start;
  }
  std::size_t end = start;
  while (end < head.size() && is_label_char(head[end])) ++end;
  // Nothing usable follows the key, as in `charset=""`, so the caller goes on to its next source.
  if (end == start) return std::nullopt;
  // A copy, since `head` is local to this call.
  return head.substr(start, end - start);
}

DecodedBody decode_body(std::string_view body, const std::optional<std::string>& content_type) {
  // Without a content type this stays empty, so no header label is found and both HTML tests fail.
  // It is a named variable because the label passed to `decode_text` is a view into it.
  const std::string lowered_type = content_type ? text::ascii_lower(*content_type) : std::string();
  // Substring tests, so parameters do no harm, and "application/xhtml" also covers
  // "application/xhtml+xml".
  const bool html_type = lowered_type.find("text/html") != std::string::npos ||
                         lowered_type.find("application/xhtml") != std::string::npos;
  DecodedBody out;
  out.text = decode_text(body, charset_from_header(lowered_type));
  // A content type that is present decides alone: "text/plain" is not HTML even if the body begins
  // with "<". The guess from the content looks at the decoded text, so it also works for a UTF-16
  // body.
  out.is_html = content_type ? html_type : starts_like_markup(out.text);
  return out;
}

}  // namespace vintrel::tools
