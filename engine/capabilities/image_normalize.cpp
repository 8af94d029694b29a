#include "engine/capabilities/image_normalize.h"

#include <webp/decode.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>

namespace vintrel::capabilities::image_normalize {
namespace {

// Every allocation the decoders make on this thread is charged against the budget that the
// innermost `DecodeBudget` set. stb grows its inflate buffer on demand, so without the budget a
// PNG declaring a small image could still inflate its data stream to gigabytes.
struct alignas(std::max_align_t) BlockHeader {
  std::size_t size;
};

thread_local std::size_t budget_left = 0;

void* budget_malloc(std::size_t size) {
  if (size > budget_left) return nullptr;
  void* raw = std::malloc(sizeof(BlockHeader) + size);
  if (raw == nullptr) return nullptr;
  static_cast<BlockHeader*>(raw)->size = size;
  budget_left -= size;
  return static_cast<char*>(raw) + sizeof(BlockHeader);
}

BlockHeader* header_of(void* block) {
  return reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - sizeof(BlockHeader));
}

void budget_free(void* block) {
  if (block == nullptr) return;
  BlockHeader* header = header_of(block);
  budget_left += header->size;
  std::free(header);
}

void* budget_realloc(void* block, std::size_t size) {
  if (block == nullptr) return budget_malloc(size);
  const std::size_t old_size = header_of(block)->size;
  if (size > old_size && size - old_size > budget_left) return nullptr;
  void* raw = std::realloc(header_of(block), sizeof(BlockHeader) + size);
  if (raw == nullptr) return nullptr;
  static_cast<BlockHeader*>(raw)->size = size;
  budget_left = budget_left + old_size - size;
  return static_cast<char*>(raw) + sizeof(BlockHeader);
}

class DecodeBudget {
 public:
  explicit DecodeBudget(std::size_t bytes) : saved_(budget_left) { budget_left = bytes; }
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;
  ~DecodeBudget() { budget_left = saved_; }

 private:
  std::size_t saved_;
};

// PNG compression through zlib at its fastest level; stb's own deflate is slow and loose.
unsigned char* zlib_compress_fast(unsigned char* data, int length, int* out_length, int) {
  uLongf bound = compressBound(static_cast<uLong>(length));
  auto* out = static_cast<unsigned char*>(std::malloc(bound));
  if (out == nullptr) return nullptr;
  if (compress2(out, &bound, data, static_cast<uLong>(length), Z_BEST_SPEED) != Z_OK ||
      bound > static_cast<uLongf>(INT_MAX)) {
    std::free(out);
    return nullptr;
  }
  *out_length = static_cast<int>(bound);
  return out;
}

}  // namespace
}  // namespace vintrel::capabilities::image_normalize

// stb's decoders trip GCC's flow analysis once inlined here; the code is not ours to change.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define STBI_MALLOC(size) ::vintrel::capabilities::image_normalize::budget_malloc(size)
#define STBI_REALLOC(block, size)                                                                  \
  ::vintrel::capabilities::image_normalize::budget_realloc(block, size)
#define STBI_FREE(block) ::vintrel::capabilities::image_normalize::budget_free(block)
#define STBI_MAX_DIMENSIONS 20000
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#define STBIW_ZLIB_COMPRESS ::vintrel::capabilities::image_normalize::zlib_compress_fast
#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace vintrel::capabilities::image_normalize {
namespace {

static_assert(STBI_MAX_DIMENSIONS == kMaxDecodeDimension);

constexpr std::string_view kPngMediaType = "image/png";
constexpr std::string_view kJpegMediaType = "image/jpeg";
constexpr int kLanczosWindow = 3;

std::optional<ImageFormat> detect_format(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (bytes.starts_with("\xFF\xD8\xFF")) return ImageFormat::Jpeg;
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return ImageFormat::Gif;
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
    return ImageFormat::WebP;
  }
  if (bytes.starts_with("BM")) return ImageFormat::Bmp;
  return std::nullopt;
}

const stbi_uc* as_bytes(std::string_view bytes) {
  return reinterpret_cast<const stbi_uc*>(bytes.data());
}

struct BudgetDeleter {
  void operator()(std::uint8_t* pixels) const { budget_free(pixels); }
};

// Decoded RGBA pixels, owned by the decoder budget.
struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::unique_ptr<std::uint8_t, BudgetDeleter> pixels;

  std::span<const std::uint8_t> view() const {
    return {pixels.get(), std::size_t{width} * height * 4};
  }
};

std::optional<DecodedImage> decode(std::string_view bytes, const ImageInfo& info) {
  if (info.format == ImageFormat::WebP) {
    const std::size_t size = std::size_t{info.width} * info.height * 4;
    std::unique_ptr<std::uint8_t, BudgetDeleter> pixels(
        static_cast<std::uint8_t*>(budget_malloc(size)));
    if (!pixels) return std::nullopt;
    if (WebPDecodeRGBAInto(as_bytes(bytes), bytes.size(), pixels.get(), size,
                           static_cast<int>(info.width) * 4) == nullptr) {
      return std::nullopt;
    }
    return DecodedImage{info.width, info.height, std::move(pixels)};
  }
  int width = 0;
  int height = 0;
  int channels = 0;
  std::unique_ptr<std::uint8_t, BudgetDeleter> pixels(stbi_load_from_memory(
      as_bytes(bytes), static_cast<int>(bytes.size()), &width, &height, &channels, 4));
  if (!pixels) return std::nullopt;
  // The pixels must be those the header promised; the limits were checked against that.
  if (static_cast<std::uint32_t>(width) != info.width ||
      static_cast<std::uint32_t>(height) != info.height) {
    return std::nullopt;
  }
  return DecodedImage{info.width, info.height, std::move(pixels)};
}

void append_to_string(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<std::size_t>(size));
}

std::optional<std::string> encode_png(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                      std::uint32_t height) {
  std::string out;
  // stb chooses a row filter per row (adaptive filtering) unless one is forced.
  if (stbi_write_png_to_func(append_to_string, &out, static_cast<int>(width),
                             static_cast<int>(height), 4, rgba.data(),
                             static_cast<int>(width) * 4) == 0) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> encode_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                       std::uint32_t height, int quality) {
  std::string out;
  if (stbi_write_jpg_to_func(append_to_string, &out, static_cast<int>(width),
                             static_cast<int>(height), 3, rgb.data(), quality) == 0) {
    return std::nullopt;
  }
  return out;
}

std::vector<std::uint8_t> drop_alpha(std::span<const std::uint8_t> rgba) {
  std::vector<std::uint8_t> rgb(rgba.size() / 4 * 3);
  for (std::size_t src = 0, dst = 0; src < rgba.size(); src += 4, dst += 3) {
    rgb[dst] = rgba[src];
    rgb[dst + 1] = rgba[src + 1];
    rgb[dst + 2] = rgba[src + 2];
  }
  return rgb;
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double a = x * std::numbers::pi;
  return std::sin(a) / a;
}

double lanczos(double x) {
  if (std::abs(x) >= kLanczosWindow) return 0.0;
  return sinc(x) * sinc(x / kLanczosWindow);
}

// The source pixels and normalised weights that make up each output pixel along one axis.
struct Contributions {
  std::vector<std::uint32_t> first;  // per output pixel
  std::vector<std::uint32_t> count;
  std::vector<std::size_t> offset;  // into weights
  std::vector<float> weights;
};

Contributions contributions(std::uint32_t in_size, std::uint32_t out_size) {
  Contributions c;
  c.first.resize(out_size);
  c.count.resize(out_size);
  c.offset.resize(out_size);
  const double ratio = static_cast<double>(in_size) / out_size;
  const double filter_scale = std::max(ratio, 1.0);
  const double support = kLanczosWindow * filter_scale;
  std::vector<double> taps;
  for (std::uint32_t out = 0; out < out_size; ++out) {
    const double center = (out + 0.5) * ratio;
    const auto left = static_cast<std::int64_t>(
        std::clamp(std::floor(center - support), 0.0, static_cast<double>(in_size - 1)));
    const auto right = static_cast<std::int64_t>(std::clamp(
        std::ceil(center + support), static_cast<double>(left + 1), static_cast<double>(in_size)));
    taps.clear();
    double sum = 0.0;
    for (std::int64_t i = left; i < right; ++i) {
      const double w = lanczos((static_cast<double>(i) + 0.5 - center) / filter_scale);
      taps.push_back(w);
      sum += w;
    }
    c.first[out] = static_cast<std::uint32_t>(left);
    c.count[out] = static_cast<std::uint32_t>(taps.size());
    c.offset[out] = c.weights.size();
    for (const double w : taps) c.weights.push_back(static_cast<float>(sum == 0.0 ? 0.0 : w / sum));
  }
  return c;
}

std::uint8_t to_byte(float value) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

}  // namespace

std::optional<ImageInfo> probe_image(std::string_view bytes) {
  const std::optional<ImageFormat> format = detect_format(bytes);
  if (!format || bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  int width = 0;
  int height = 0;
  if (*format == ImageFormat::WebP) {
    if (WebPGetInfo(as_bytes(bytes), bytes.size(), &width, &height) == 0) return std::nullopt;
  } else {
    const DecodeBudget budget(kMaxDecodeBytes);
    int channels = 0;
    if (stbi_info_from_memory(as_bytes(bytes), static_cast<int>(bytes.size()), &width, &height,
                              &channels) == 0) {
      return std::nullopt;
    }
  }
  if (width <= 0 || height <= 0) return std::nullopt;
  return ImageInfo{*format, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

bool within_decoder_limits(const ImageInfo& info) {
  if (info.width > kMaxDecodeDimension || info.height > kMaxDecodeDimension) return false;
  return std::uint64_t{info.width} * info.height * 4 <= kMaxDecodeBytes;
}

ImageSize fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t max_side) {
  const double ratio =
      std::min(static_cast<double>(max_side) / width, static_cast<double>(max_side) / height);
  const auto side = [ratio](std::uint32_t n) {
    return static_cast<std::uint32_t>(std::max(std::llround(n * ratio), 1LL));
  };
  return {side(width), side(height)};
}

RgbaImage resize_lanczos3(std::span<const std::uint8_t> rgba, std::uint32_t width,
                          std::uint32_t height, std::uint32_t new_width, std::uint32_t new_height) {
  RgbaImage out{new_width, new_height, {}};
  if (width == 0 || height == 0 || new_width == 0 || new_height == 0) return out;
  const Contributions across = contributions(width, new_width);
  const Contributions down = contributions(height, new_height);

  // Horizontal pass into floats, so the vertical pass rounds only once.
  std::vector<float> rows(std::size_t{new_width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* src = rgba.data() + std::size_t{y} * width * 4;
    float* dst = rows.data() + std::size_t{y} * new_width * 4;
    for (std::uint32_t x = 0; x < new_width; ++x) {
      const float* w = across.weights.data() + across.offset[x];
      const std::uint8_t* p = src + std::size_t{across.first[x]} * 4;
      float sum[4] = {0, 0, 0, 0};
      for (std::uint32_t k = 0; k < across.count[x]; ++k, p += 4) {
        for (int ch = 0; ch < 4; ++ch) sum[ch] += w[k] * p[ch];
      }
      for (int ch = 0; ch < 4; ++ch) dst[std::size_t{x} * 4 + ch] = sum[ch];
    }
  }

  out.pixels.resize(std::size_t{new_width} * new_height * 4);
  const std::size_t stride = std::size_t{new_width} * 4;
  std::vector<float> sum(stride);
  for (std::uint32_t y = 0; y < new_height; ++y) {
    std::fill(sum.begin(), sum.end(), 0.0f);
    const float* w = down.weights.data() + down.offset[y];
    for (std::uint32_t k = 0; k < down.count[y]; ++k) {
      const float* src = rows.data() + (std::size_t{down.first[y]} + k) * stride;
      for (std::size_t i = 0; i < stride; ++i) sum[i] += w[k] * src[i];
    }
    std::uint8_t* dst = out.pixels.data() + std::size_t{y} * stride;
    for (std::size_t i = 0; i < stride; ++i) dst[i] = to_byte(sum[i]);
  }
  return out;
}

std::optional<NormalizedImage> normalize_image_raw(std::string_view bytes) {
  const std::optional<ImageInfo> info = probe_image(bytes);
  if (!info) return std::nullopt;
  const std::uint32_t longer = std::max(info->width, info->height);
  if (bytes.size() <= kByteTarget && longer <= kSideLimit) return std::nullopt;
  // Both refusals come from the header alone, before a pixel buffer exists.
  if (std::uint64_t{info->width} * info->height > kPixelLimit) return std::nullopt;
  if (!within_decoder_limits(*info)) return std::nullopt;

  const DecodeBudget budget(kMaxDecodeBytes);
  std::optional<DecodedImage> decoded = decode(bytes, *info);
  if (!decoded) return std::nullopt;

  RgbaImage scaled;
  std::span<const std::uint8_t> pixels = decoded->view();
  std::uint32_t width = decoded->width;
  std::uint32_t height = decoded->height;
  if (longer > kSideLimit) {
    const ImageSize size = fit_within(width, height, kSideLimit);
    scaled = resize_lanczos3(pixels, width, height, size.width, size.height);
    decoded.reset();
    pixels = scaled.pixels;
    width = scaled.width;
    height = scaled.height;
  }

  std::optional<NormalizedImage> best;
  if (std::optional<std::string> png = encode_png(pixels, width, height)) {
    if (png->size() <= kByteTarget)
      return NormalizedImage{std::string(kPngMediaType), std::move(*png)};
    best = NormalizedImage{std::string(kPngMediaType), std::move(*png)};
  }
  const std::vector<std::uint8_t> rgb = drop_alpha(pixels);
  for (const int quality : kJpegQualities) {
    std::optional<std::string> jpeg = encode_jpeg(rgb, width, height, quality);
    if (!jpeg) continue;
    if (jpeg->size() <= kByteTarget)
      return NormalizedImage{std::string(kJpegMediaType), std::move(*jpeg)};
    // Strictly smaller only: of two equal sizes the higher quality stays.
    if (!best || jpeg->size() < best->bytes.size()) {
      best = NormalizedImage{std::string(kJpegMediaType), std::move(*jpeg)};
    }
  }
  if (best && best->bytes.size() < bytes.size()) return best;
  return std::nullopt;
}

}  // namespace vintrel::capabilities::image_normalize
