// QR codes as SVG text, for the binding screens of the chat channels.
//
//   auto svg = qr_svg("https://example.invalid/bind?code=1");  // "<svg ...", or the error's text
#pragma once

#include <string>
#include <string_view>

#include "engine/toolkit/result.h"

namespace kelvane::bot {

inline constexpr std::string_view kQrFailure = "二维码生成失败：{}";
// The smallest width and height of the picture, in pixels.
inline constexpr int kQrMinPixels = 220;

// Why a text could not be drawn: "二维码生成失败：{}" with the encoder's error.
struct QrError {
  std::string message;
};

// The text's bytes at error-correction level M: dark modules "#000000" on "#ffffff" with a
// four-module quiet zone, at least `kQrMinPixels` square; the text begins at "<svg".
[[nodiscard]] vintrel::Result<std::string, QrError> qr_svg(std::string_view text);

}  // namespace kelvane::bot
