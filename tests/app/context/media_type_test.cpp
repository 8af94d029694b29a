/*
 * Checks how a media type is chosen from a bundle key and the content behind it. Known binary
 * signatures win over the extension, text formats go by extension, and anything else falls back to
 * application/octet-stream.
 */
#include "app/context/media_type.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::context {
namespace {

using namespace std::string_view_literals;

TEST(MediaTypeTest, SignaturesFirstForBinariesExtensionsForText) {
  struct Case {
    std::string_view name;
    std::string_view key;
    // The contents below are written with the sv suffix because many hold zero bytes. Built from a
    // plain literal, a view would end at the first zero, and the TrueType sample, which starts
    // with one, would be empty.
    std::string_view content;
    std::string_view expected;
  };
  // In a RIFF file the kind stands at bytes 8 to 11, after the tag and a four-byte size, so WEBP
  // and WAVE count only together with the tag in front. The script starting with "BM" has the two
  // letters that open a bitmap file and must still be served as a script, or a browser would
  // refuse to run it as a module.
  const Case cases[] = {
      {"woff2", "/assets/a-12345678.woff2", "wOF2\x00\x01\x00\x00"sv, "font/woff2"},
      {"woff", "/assets/a-12345678.woff", "wOFF\x00\x01\x00\x00"sv, "font/woff"},
      {"truetype", "/assets/a-12345678.ttf", "\x00\x01\x00\x00\x00\x10"sv, "font/ttf"},
      {"opentype", "/a.otf", "OTTO\x00\x0A"sv, "font/otf"},
      {"png", "/logo.png", "\x89PNG\r\n\x1A\n\x00\x00"sv, "image/png"},
      {"jpeg", "/a.jpg", "\xFF\xD8\xFF\xE0"sv, "image/jpeg"},
      {"gif", "/a.gif", "GIF89a\x01\x00"sv, "image/gif"},
      {"webp", "/a.webp", "RIFF\x10\x00\x00\x00WEBPVP8 "sv, "image/webp"},
      {"wav", "/complete.wav", "RIFF\x24\x00\x00\x00WAVEfmt "sv, "audio/wav"},
      {"mp3", "/a.mp3", "ID3\x04\x00"sv, "audio/mpeg"},
      {"ogg", "/a.ogg", "OggS\x00\x02"sv, "audio/ogg"},
      {"content wins over a wrong extension", "/font.bin", "wOF2xxxx"sv, "font/woff2"},
      {"a RIFF of another kind", "/a.avi", "RIFF\x10\x00\x00\x00AVI LIST"sv,
       "application/octet-stream"},
      {"WAVE without RIFF", "/a.bin", "XXXX\x10\x00\x00\x00WAVE"sv, "application/octet-stream"},
      {"script", "/assets/index-1234abcd.js", "export {}"sv, "text/javascript"},
      {"script that looks like a bitmap", "/assets/BM-1234abcd.js", "BM.start()"sv,
       "text/javascript"},
      {"style sheet", "/a.css", "body{}"sv, "text/css"},
      {"document", "/index.html", "<!doctype html>"sv, "text/html"},
      {"svg by its extension only", "/icons.svg", "<svg/>"sv, "image/svg+xml"},
      {"unknown", "/data.bin", "\x01\x02\x03"sv, "application/octet-stream"},
      {"empty", "/empty", ""sv, "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(media_type(c.key, c.content), c.expected);
  }
}

}  // namespace
}  // namespace kelvane::context
