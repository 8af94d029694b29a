// Page conversion on malformed pages of 256 KiB to 2 MiB (the body cap): every step is a linear
// scan, so the time per byte must stay flat as the page doubles. Each page is built to hit a scan
// that could go quadratic: near-miss tag names for the element removal and the line-break passes,
// tags and comments left open, runs of line breaks before block tags and spaces for the Markdown
// renderer's look-back, entities for the entity pass, and undecodable bytes for the charset
// detector and the lossy decoders.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/capabilities/tools/web/body_decode.h"
#include "engine/capabilities/tools/web/html_convert.h"

namespace {

using vintrel::tools::decode_body;
using vintrel::tools::html_to_markdown;
using vintrel::tools::html_to_text;

// `unit` repeated after `head` up to `size` bytes (the last unit cut).
std::string repeat_to(std::size_t size, std::string_view head, std::string_view unit) {
  std::string text(head);
  while (text.size() < size) text += unit;
  text.resize(size);
  return text;
}

// A paragraph tag that never closes, after text full of "<p" near misses.
std::string open_paragraph(std::size_t size) {
  std::string page = repeat_to(size - 16, "", "words <pa <param <pre x ");
  return page + "<p class='never";
}

// A script that never closes, then a whole page.
std::string open_script(std::size_t size) {
  return repeat_to(size, "<script>var x = 1;", "<p>text <b>bold</b></p>");
}

// Many elements whose names begin like the removed ones.
std::string near_miss_elements(std::size_t size) {
  return repeat_to(size, "", "<scripts><styles><header><navy><footers>x");
}

// Line breaks in runs, each followed by a block tag and a lone space.
std::string break_runs(std::size_t size) {
  return repeat_to(size, "<p>start", "<br><br> <p> <li>");
}

// Anchors that never close, each pushing a link.
std::string open_links(std::size_t size) {
  return repeat_to(size, "", "<a href='/x?a=1&amp;b=2'>link ");
}

// Entities, most of them decoded.
std::string entities(std::size_t size) {
  return repeat_to(size, "", "&lt;&amp;&copy;&nbsp;&#39; & ");
}

// A comment that never closes.
std::string open_comment(std::size_t size) {
  return repeat_to(size, "<p>a</p><!-- ", "<p>b</p> -- > ");
}

template <std::string (*Page)(std::size_t), std::string (*Convert)(std::string_view)>
void BM_Convert(benchmark::State& state) {
  const std::string page = Page(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Convert(page));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}

constexpr std::int64_t kMin = 256 << 10;
constexpr std::int64_t kMax = 2 << 20;

#define CONVERSIONS(page)                                                                          \
  BENCHMARK(BM_Convert<page, html_to_text>)                                                        \
      ->Name("html_to_text/" #page)                                                                \
      ->RangeMultiplier(2)                                                                         \
      ->Range(kMin, kMax)                                                                          \
      ->Unit(benchmark::kMillisecond);                                                             \
  BENCHMARK(BM_Convert<page, html_to_markdown>)                                                    \
      ->Name("html_to_markdown/" #page)                                                            \
      ->RangeMultiplier(2)                                                                         \
      ->Range(kMin, kMax)                                                                          \
      ->Unit(benchmark::kMillisecond)

CONVERSIONS(open_paragraph);
CONVERSIONS(open_script);
CONVERSIONS(near_miss_elements);
CONVERSIONS(break_runs);
CONVERSIONS(open_links);
CONVERSIONS(entities);
CONVERSIONS(open_comment);

// A page in no single encoding: GBK text broken by stray bytes, labelled by nothing, so the
// detector reads all of it and the chosen decoder meets a malformed byte every few characters.
void BM_DecodeUnlabelled(benchmark::State& state) {
  const std::string page =
      repeat_to(static_cast<std::size_t>(state.range(0)), "<p>", "\xD6\xD0\xCE\xC4\xFF\x80 a ");
  const std::optional<std::string> content_type = "text/html";
  for (auto _ : state) benchmark::DoNotOptimize(decode_body(page, content_type));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_DecodeUnlabelled)
    ->RangeMultiplier(2)
    ->Range(kMin, kMax)
    ->Unit(benchmark::kMillisecond);

// The same bytes under a Shift_JIS label: iconv restarts after every malformed byte.
void BM_DecodeLabelledMalformed(benchmark::State& state) {
  const std::string page =
      repeat_to(static_cast<std::size_t>(state.range(0)), "<p>", "\x82\xA0\xFF\x82 b ");
  const std::optional<std::string> content_type = "text/html; charset=shift_jis";
  for (auto _ : state) benchmark::DoNotOptimize(decode_body(page, content_type));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_DecodeLabelledMalformed)
    ->RangeMultiplier(2)
    ->Range(kMin, kMax)
    ->Unit(benchmark::kMillisecond);

}  // namespace
