#include "app/preview_screenshot/preview_screenshot.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/toolkit/oneshot.h"

namespace kelvane::preview_screenshot {
namespace {

using Capture = vintrel::Result<platform::PngImage, std::string>;

// The sending end, taken by the first completion only.
struct ReplySlot {
  std::mutex mutex;
  std::optional<vintrel::OneShotSender<Capture>> sender;

  void deliver(Capture result) {
    std::optional<vintrel::OneShotSender<Capture>> taken;
    {
      std::lock_guard guard(mutex);
      taken.swap(sender);
    }
    // A worker that stopped waiting has dropped its end: the send fails and is ignored.
    if (taken) (void)std::move(*taken).send(std::move(result));
  }
};

}  // namespace

Capture capture_region_png(platform::ShellPlatform& platform, std::string_view label,
                           platform::ViewRegion region, const vintrel::Clock& clock) {
  if (!(region.w > 0) || !(region.h > 0)) return vintrel::Err(std::string(kInvalidRegion));
  auto [sender, receiver] = vintrel::OneShot<Capture>::open();
  auto slot = std::make_shared<ReplySlot>();
  slot->sender.emplace(std::move(sender));
  platform.post([&platform, slot, window = std::string(label), region] {
    auto started = platform.snapshot_region(
        window, region, [slot](Capture result) { slot->deliver(std::move(result)); });
    if (!started) slot->deliver(vintrel::Err(std::move(started).error()));
  });
  auto answer = receiver.receive_for(clock, kSnapshotWait);
  if (!answer) return vintrel::Err(std::string(kSnapshotTimedOut));
  return std::move(*answer);
}

vintrel::Result<void, std::string> write_png_to_clipboard(platform::ShellPlatform& platform,
                                                          platform::PngImage png,
                                                          const vintrel::Clock& clock) {
  using Written = vintrel::Result<void, std::string>;
  auto [sender, receiver] = vintrel::OneShot<Written>::open();
  auto slot = std::make_shared<vintrel::OneShotSender<Written>>(std::move(sender));
  platform.post([&platform, slot, image = std::make_shared<platform::PngImage>(std::move(png))] {
    (void)std::move(*slot).send(platform.write_png_to_clipboard(*image));
  });
  auto answer = receiver.receive_for(clock, kSnapshotWait);
  if (!answer) return vintrel::Err(std::string(kSnapshotTimedOut));
  return std::move(*answer);
}

}  // namespace kelvane::preview_screenshot
