// Brings an image file within what models accept: at most 1568 pixels on the longer side and at
// most 512 KiB of encoded data.
//
//   auto smaller = image_normalize::normalize_image_raw(file_bytes);
//   const std::string_view bytes = smaller ? smaller->bytes : file_bytes;
//   const std::string_view media = smaller ? smaller->media_type : type_from_file_name;
//
// Nothing is returned when the image is already acceptable, cannot be read, or is too large to
// decode safely: the caller then sends the file's own bytes. Hostile images are refused from
// their header (dimensions and pixel count) before any pixel buffer is allocated, and every
// allocation of a decoder is charged against a fixed memory budget, so a small file that inflates
// to gigabytes fails instead of exhausting memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vintrel::capabilities::image_normalize {

inline constexpr std::size_t kByteTarget = 524'288;
inline constexpr std::uint32_t kSideLimit = 1568;
inline constexpr std::uint64_t kPixelLimit = 50'000'000;
inline constexpr std::uint32_t kMaxDecodeDimension = 20'000;
inline constexpr std::size_t kMaxDecodeBytes = 314'572'800;
inline constexpr std::array<int, 4> kJpegQualities = {85, 70, 55, 40};

enum class ImageFormat { Png, Jpeg, Gif, WebP, Bmp };

// What an image's header says, read without decoding pixels.
struct ImageInfo {
  ImageFormat format = ImageFormat::Png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const ImageInfo&, const ImageInfo&) = default;
};

// The format from the leading bytes and the dimensions from the header, or nothing for data that
// is not one of the five formats or whose header does not parse.
[[nodiscard]] std::optional<ImageInfo> probe_image(std::string_view bytes);

// Whether the decoder may be run on an image of this size: each side at most 20,000 pixels and
// the decoded RGBA pixels within the decoder's memory budget.
[[nodiscard]] bool within_decoder_limits(const ImageInfo& info);

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// The largest size within `max_side` by `max_side` with the image's aspect ratio (each side
// rounded to the nearest pixel, at least 1).
[[nodiscard]] ImageSize fit_within(std::uint32_t width, std::uint32_t height,
                                   std::uint32_t max_side);

// 8-bit RGBA pixels, rows top to bottom, no padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Resamples RGBA pixels with a Lanczos filter of window 3 (widened when shrinking, so every source
// pixel contributes).
[[nodiscard]] RgbaImage resize_lanczos3(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t new_width,
                                        std::uint32_t new_height);

struct NormalizedImage {
  std::string media_type;  // "image/png" or "image/jpeg"
  std::string bytes;
};

// A smaller re-encoding of the image file `bytes`, or nothing (see the top of this file).
[[nodiscard]] std::optional<NormalizedImage> normalize_image_raw(std::string_view bytes);

}  // namespace vintrel::capabilities::image_normalize
