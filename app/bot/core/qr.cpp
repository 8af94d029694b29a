#include "app/bot/core/qr.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "engine/toolkit/text.h"

namespace kelvane::bot {

namespace {

constexpr int kQuietZone = 4;

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

vintrel::Result<std::string, QrError> qr_svg(std::string_view text) {
  errno = 0;
  std::unique_ptr<QRcode, QrFree> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
  if (!code) {
    const int error = errno;
    return vintrel::Err(QrError{vintrel::text::fill_text(
        kQrFailure, {error != 0 ? std::strerror(error) : "encoding failed"})});
  }
  const int modules = code->width + 2 * kQuietZone;
  const int scale = (kQrMinPixels + modules - 1) / modules;
  const int pixels = modules * scale;
  const std::string size = std::to_string(pixels);
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + size +
                    "\" height=\"" + size + "\" viewBox=\"0 0 " + std::to_string(modules) + " " +
                    std::to_string(modules) + "\" shape-rendering=\"crispEdges\">";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/><path fill=\"#000000\" d=\"";
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      if ((code->data[y * code->width + x] & 1) == 0) continue;
      svg +=
          "M" + std::to_string(x + kQuietZone) + " " + std::to_string(y + kQuietZone) + "h1v1h-1z";
    }
  }
  svg += "\"/></svg>";
  return svg;
}

}  // namespace kelvane::bot
