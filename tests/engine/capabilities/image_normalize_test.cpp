#include "engine/capabilities/image_normalize.h"

#include <webp/encode.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Test images are written with zlib too; stb's own deflate is slow on noise.
unsigned char* zlib_compress(unsigned char* data, int length, int* out_length, int) {
  uLongf bound = compressBound(static_cast<uLong>(length));
  auto* out = static_cast<unsigned char*>(std::malloc(bound));
  compress2(out, &bound, data, static_cast<uLong>(length), Z_BEST_SPEED);
  *out_length = static_cast<int>(bound);
  return out;
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define STBIW_ZLIB_COMPRESS zlib_compress
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace vintrel::capabilities::image_normalize {
namespace {

using Pixels = std::vector<std::uint8_t>;

// Deterministic noise, so every run builds the same images.
class Noise {
 public:
  std::uint8_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint8_t>(state_ >> 56);
  }

 private:
  std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

// Smooth colour gradients with a little grain: compresses like a photograph.
Pixels photo(std::uint32_t w, std::uint32_t h, int grain, bool alpha = false) {
  Pixels rgba(std::size_t{w} * h * 4);
  Noise noise;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgba[(std::size_t{y} * w + x) * 4];
      const int g = grain == 0 ? 0 : noise.next() % (2 * grain + 1) - grain;
      p[0] = static_cast<std::uint8_t>(std::clamp<int>(x * 255 / w + g, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp<int>(y * 255 / h + g, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp<int>((x + y) * 127 / (w + h) + 64 + g, 0, 255));
      p[3] = alpha ? static_cast<std::uint8_t>(x * 255 / w) : 255;
    }
  }
  return rgba;
}

Pixels noise_rgba(std::uint32_t w, std::uint32_t h) {
  Pixels rgba(std::size_t{w} * h * 4);
  Noise noise;
  for (std::uint8_t& byte : rgba) byte = noise.next();
  return rgba;
}

void append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<std::size_t>(size));
}

std::string png(const Pixels& rgba, std::uint32_t w, std::uint32_t h) {
  std::string out;
  stbi_write_png_to_func(append, &out, static_cast<int>(w), static_cast<int>(h), 4, rgba.data(),
                         static_cast<int>(w * 4));
  return out;
}

std::string jpeg(const Pixels& rgba, std::uint32_t w, std::uint32_t h, int quality) {
  std::string out;
  stbi_write_jpg_to_func(append, &out, static_cast<int>(w), static_cast<int>(h), 4, rgba.data(),
                         quality);
  return out;
}

std::string bmp(const Pixels& rgba, std::uint32_t w, std::uint32_t h) {
  std::string out;
  stbi_write_bmp_to_func(append, &out, static_cast<int>(w), static_cast<int>(h), 4, rgba.data());
  return out;
}

std::string webp(const Pixels& rgba, std::uint32_t w, std::uint32_t h) {
  std::uint8_t* data = nullptr;
  const std::size_t size = WebPEncodeLosslessRGBA(
      rgba.data(), static_cast<int>(w), static_cast<int>(h), static_cast<int>(w * 4), &data);
  std::string out(reinterpret_cast<const char*>(data), size);
  WebPFree(data);
  return out;
}

// A GIF of two palette colours in vertical stripes. The LZW stream sends a clear code before every
// two pixels, so the code width stays at three bits and no string table is needed.
std::string gif(std::uint16_t w, std::uint16_t h) {
  std::string out = "GIF89a";
  const auto u16 = [&out](std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  };
  u16(w);
  u16(h);
  out += "\xF1";  // global colour table of four entries
  out += std::string("\x00\x00", 2);
  out += std::string("\x00\x00\x00\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF", 12);
  out += '\x2C';
  u16(0);
  u16(0);
  u16(w);
  u16(h);
  out += '\x00';
  out += '\x02';  // minimum code size

  std::string codes;
  std::uint32_t bits = 0;
  int count = 0;
  const auto put = [&](std::uint32_t code) {
    bits |= code << count;
    count += 3;
    while (count >= 8) {
      codes += static_cast<char>(bits & 0xFF);
      bits >>= 8;
      count -= 8;
    }
  };
  const std::size_t pixels = std::size_t{w} * h;
  for (std::size_t i = 0; i < pixels; ++i) {
    if (i % 2 == 0) put(4);  // clear
    put(static_cast<std::uint32_t>((i % w) / 8 % 2));
  }
  put(5);  // end of information
  if (count > 0) codes += static_cast<char>(bits & 0xFF);
  for (std::size_t at = 0; at < codes.size(); at += 255) {
    const std::string block = codes.substr(at, 255);
    out += static_cast<char>(block.size());
    out += block;
  }
  out += '\x00';
  out += '\x3B';
  return out;
}

// PNG chunks written by hand, for headers that no encoder would produce.
std::string chunk(std::string_view type, std::string_view data) {
  std::string out;
  const auto u32 = [&out](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  };
  u32(static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type) + std::string(data);
  out += body;
  u32(static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return out;
}

std::string png_header(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t type) {
  std::string ihdr;
  for (std::uint32_t v : {w, h}) {
    for (int shift = 24; shift >= 0; shift -= 8) ihdr += static_cast<char>((v >> shift) & 0xFF);
  }
  ihdr += static_cast<char>(depth);
  ihdr += static_cast<char>(type);
  ihdr += std::string(3, '\0');
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr);
}

// A zlib stream of `total` zero bytes. One flushed block of deflated zeros is repeated, so a
// stream that inflates to hundreds of megabytes costs only a few megabytes of compression.
std::string deflated_zeros(std::size_t total) {
  constexpr std::size_t kBlockBytes = 8 << 20;
  const auto deflate_block = [](std::size_t size) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string zeros(size, '\0');
    std::string out(deflateBound(&z, static_cast<uLong>(size)) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(size);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // A full flush ends the block on a byte boundary with no reference to earlier data, so
    // copies of it can follow one another.
    EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
  };
  std::string out = "\x78\xDA";
  const std::string block = deflate_block(std::min(total, kBlockBytes));
  for (std::size_t i = 0; i < total / kBlockBytes; ++i) out += block;
  if (total % kBlockBytes != 0) out += deflate_block(total % kBlockBytes);
  out += std::string("\x03\x00", 2);  // a final, empty block
  // Adler-32 of n zero bytes: the low sum stays 1, the high sum is n.
  const std::uint32_t adler = static_cast<std::uint32_t>((total % 65521) << 16) | 1;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((adler >> shift) & 0xFF);
  return out;
}

struct Shape {
  int width = 0;
  int height = 0;
  int channels = 0;
};

Shape shape_of(const std::string& bytes) {
  Shape s;
  stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                        static_cast<int>(bytes.size()), &s.width, &s.height, &s.channels);
  return s;
}

TEST(ProbeImageTest, ReadsFormatAndSizeFromTheHeader) {
  const Pixels small = photo(40, 30, 0);
  struct Case {
    std::string_view name;
    std::string bytes;
    std::optional<ImageInfo> expected;
  };
  const Case cases[] = {
      {"png", png(small, 40, 30), ImageInfo{ImageFormat::Png, 40, 30}},
      {"jpeg", jpeg(small, 40, 30, 90), ImageInfo{ImageFormat::Jpeg, 40, 30}},
      {"gif", gif(40, 30), ImageInfo{ImageFormat::Gif, 40, 30}},
      {"webp", webp(small, 40, 30), ImageInfo{ImageFormat::WebP, 40, 30}},
      {"bmp", bmp(small, 40, 30), ImageInfo{ImageFormat::Bmp, 40, 30}},
      {"header of a huge png", png_header(10'000, 10'000, 8, 6),
       ImageInfo{ImageFormat::Png, 10'000, 10'000}},
      {"side above the decoder limit", png_header(20'001, 1, 8, 0), std::nullopt},
      {"not an image", "hello, world", std::nullopt},
      {"empty", "", std::nullopt},
      {"png signature only", "\x89PNG\r\n\x1a\n", std::nullopt},
      {"truncated jpeg", jpeg(small, 40, 30, 90).substr(0, 20), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probe_image(c.bytes), c.expected);
  }
}

TEST(DecoderLimitsTest, BoundSidesAndPixelMemory) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    bool allowed;
  };
  const Case cases[] = {{20'000, 1, true},    {20'001, 1, false},    {1, 20'001, false},
                        {8'000, 9'000, true}, {9'000, 9'000, false}, {4032, 3024, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(within_decoder_limits({ImageFormat::Png, c.width, c.height}), c.allowed);
  }
}

TEST(FitWithinTest, KeepsTheAspectRatio) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    ImageSize expected;
  };
  const Case cases[] = {{4032, 3024, {1568, 1176}}, {3024, 4032, {1176, 1568}},
                        {2000, 1000, {1568, 784}},  {100'000, 10, {1568, 1}},
                        {1600, 1600, {1568, 1568}}, {1569, 3, {1568, 3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(fit_within(c.width, c.height, 1568), c.expected);
  }
}

TEST(ResizeLanczos3Test, KeepsFlatColourAndAveragesFineDetail) {
  Pixels flat(64 * 32 * 4);
  for (std::size_t i = 0; i < flat.size(); i += 4) {
    flat[i] = 200;
    flat[i + 1] = 10;
    flat[i + 2] = 99;
    flat[i + 3] = 128;
  }
  const RgbaImage small = resize_lanczos3(flat, 64, 32, 20, 10);
  ASSERT_EQ(small.pixels.size(), 20u * 10 * 4);
  for (std::size_t i = 0; i < small.pixels.size(); i += 4) {
    ASSERT_EQ(small.pixels[i], 200);
    ASSERT_EQ(small.pixels[i + 1], 10);
    ASSERT_EQ(small.pixels[i + 2], 99);
    ASSERT_EQ(small.pixels[i + 3], 128);
  }

  // One-pixel black and white columns shrunk by four blend into mid grey.
  Pixels stripes(64 * 8 * 4);
  for (std::uint32_t y = 0; y < 8; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      std::uint8_t* p = &stripes[(y * 64 + x) * 4];
      p[0] = p[1] = p[2] = x % 2 ? 255 : 0;
      p[3] = 255;
    }
  }
  const RgbaImage grey = resize_lanczos3(stripes, 64, 8, 16, 2);
  for (std::uint32_t x = 2; x < 14; ++x) EXPECT_NEAR(grey.pixels[x * 4], 128, 3) << x;
}

TEST(NormalizeImageRawTest, AcceptableImagesAreLeftAlone) {
  const std::string small = png(photo(1000, 800, 0), 1000, 800);
  ASSERT_LE(small.size(), kByteTarget);
  EXPECT_EQ(normalize_image_raw(small), std::nullopt);
  const std::string edge = png(photo(1568, 100, 0), 1568, 100);
  EXPECT_EQ(normalize_image_raw(edge), std::nullopt);
}

TEST(NormalizeImageRawTest, EveryFormatIsDecodedAndScaled) {
  const Pixels pixels = photo(1600, 400, 0);
  struct Case {
    std::string_view name;
    std::string bytes;
    int width;
    int height;
  };
  // Lossless sources come back as PNG.
  const Case cases[] = {
      {"png", png(pixels, 1600, 400), 1568, 392},
      {"webp", webp(pixels, 1600, 400), 1568, 392},
      {"bmp", bmp(pixels, 1600, 400), 1568, 392},
      {"gif", gif(1600, 10), 1568, 10},
      {"jpeg", jpeg(pixels, 1600, 400, 100), 1568, 392},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = normalize_image_raw(c.bytes);
    ASSERT_TRUE(out);
    const bool is_png = out->bytes.starts_with("\x89PNG");
    EXPECT_TRUE(is_png || out->bytes.starts_with("\xFF\xD8\xFF"));
    EXPECT_EQ(out->media_type, is_png ? "image/png" : "image/jpeg");
    if (c.name != "jpeg") {
      EXPECT_TRUE(is_png);
    }
    EXPECT_LE(out->bytes.size(), kByteTarget);
    const Shape shape = shape_of(out->bytes);
    EXPECT_EQ(shape.width, c.width);
    EXPECT_EQ(shape.height, c.height);
  }
}

TEST(NormalizeImageRawTest, PhotographBecomesAJpegOfAtMost1568Pixels) {
  const std::string camera = jpeg(photo(4032, 3024, 12), 4032, 3024, 92);
  ASSERT_GT(camera.size(), 2u << 20);
  const auto out = normalize_image_raw(camera);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->media_type, "image/jpeg");
  EXPECT_TRUE(out->bytes.starts_with("\xFF\xD8\xFF"));
  EXPECT_LE(out->bytes.size(), kByteTarget);
  const Shape shape = shape_of(out->bytes);
  EXPECT_EQ(shape.width, 1568);
  EXPECT_EQ(shape.height, 1176);
}

TEST(NormalizeImageRawTest, TransparencyIsDroppedForJpeg) {
  const std::string input = png(photo(1600, 1600, 12, /*alpha=*/true), 1600, 1600);
  const auto out = normalize_image_raw(input);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->media_type, "image/jpeg");
  EXPECT_EQ(shape_of(out->bytes).channels, 3);
}

TEST(NormalizeImageRawTest, SmallestEncodingWinsWhenNoneMeetsTheTarget) {
  const std::string input = png(noise_rgba(1600, 1600), 1600, 1600);
  const auto out = normalize_image_raw(input);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->media_type, "image/jpeg");
  EXPECT_GT(out->bytes.size(), kByteTarget);
  EXPECT_LT(out->bytes.size(), input.size());
  const Shape shape = shape_of(out->bytes);
  EXPECT_EQ(shape.width, 1568);
  EXPECT_EQ(shape.height, 1568);
}

TEST(NormalizeImageRawTest, NothingWhenEveryEncodingIsLargerThanTheInput) {
  // Random one-bit pixels: the input stores a pixel in one bit, every re-encoding needs more.
  constexpr std::uint32_t kSide = 1600;
  std::string rows;
  Noise noise;
  for (std::uint32_t y = 0; y < kSide; ++y) {
    rows += '\0';
    for (std::uint32_t x = 0; x < kSide / 8; ++x) rows += static_cast<char>(noise.next());
  }
  uLongf size = compressBound(static_cast<uLong>(rows.size()));
  std::string idat(size, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(idat.data()), &size,
                      reinterpret_cast<const Bytef*>(rows.data()), static_cast<uLong>(rows.size()),
                      Z_BEST_COMPRESSION),
            Z_OK);
  idat.resize(size);
  const std::string input =
      png_header(kSide, kSide, 1, 0) + chunk("IDAT", idat) + chunk("IEND", "");
  ASSERT_EQ(shape_of(input).width, static_cast<int>(kSide));
  EXPECT_EQ(normalize_image_raw(input), std::nullopt);
}

TEST(NormalizeImageRawTest, HugeImagesAreRefusedFromTheirHeader) {
  // 100,000,000 pixels in a few hundred bytes: the pixel limit refuses it before decoding.
  const std::string rows_of_zeros = deflated_zeros(std::size_t{10'000} * (10'000 / 8 + 1));
  const std::string bomb =
      png_header(10'000, 10'000, 1, 0) + chunk("IDAT", rows_of_zeros) + chunk("IEND", "");
  ASSERT_LT(bomb.size(), 64u << 10);
  ASSERT_EQ(probe_image(bomb), (ImageInfo{ImageFormat::Png, 10'000, 10'000}));
  EXPECT_EQ(normalize_image_raw(bomb), std::nullopt);
  EXPECT_EQ(normalize_image_raw(png_header(20'001, 2, 8, 6) + chunk("IEND", "")), std::nullopt);
}

TEST(NormalizeImageRawTest, DataThatInflatesPastTheDecoderBudgetIsRefused) {
  // The header promises 2000 by 1 grey pixels; the data stream inflates to 320 MiB.
  const std::string stream = deflated_zeros(std::size_t{320} << 20);
  const std::string bomb = png_header(2000, 1, 8, 0) + chunk("IDAT", stream) + chunk("IEND", "");
  ASSERT_LT(bomb.size(), 1u << 20);
  EXPECT_EQ(normalize_image_raw(bomb), std::nullopt);

  // The same header with data that stays within the budget decodes, surplus and all.
  for (const std::size_t inflated : {std::size_t{2001}, std::size_t{64} << 20}) {
    SCOPED_TRACE(inflated);
    const std::string within =
        png_header(2000, 1, 8, 0) + chunk("IDAT", deflated_zeros(inflated)) + chunk("IEND", "");
    const auto out = normalize_image_raw(within);
    ASSERT_TRUE(out);
    EXPECT_EQ(shape_of(out->bytes).width, 1568);
  }
}

TEST(NormalizeImageRawTest, CorruptOrForeignBytesGiveNothing) {
  const std::string full = png(photo(2000, 1000, 0), 2000, 1000);
  const std::string cases[] = {
      full.substr(0, full.size() / 2),
      std::string(600'000, 'x'),
      "RIFF\x10\x00\x00\x00WEBPVP8 " + std::string(600'000, '\x01'),
      png_header(2000, 1000, 8, 6) + chunk("IDAT", "not zlib") + chunk("IEND", ""),
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    EXPECT_EQ(normalize_image_raw(bytes), std::nullopt);
  }
}

}  // namespace
}  // namespace vintrel::capabilities::image_normalize
