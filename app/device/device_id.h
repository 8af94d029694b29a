// The stable id of this installation: the "device_id" member of device.json in the application
// data folder, created once with a random UUID. The hosted service and request signing carry it.
//
//   const std::string id = device::device_id();
#pragma once

#include <filesystem>
#include <string>

namespace kelvane::device {

// The stored id when device.json holds a non-blank text under "device_id" (trimmed); otherwise a
// new random UUID, written to the file (the folder created when needed, a file without a usable
// id first moved aside to "device.json.corrupt"). The id is read or made once per folder and
// process and kept: it stays the same for the whole run even when the file cannot be written,
// and two first callers racing share one id. Never fails.
[[nodiscard]] std::string device_id();
// The same for the application data folder `dir`.
[[nodiscard]] std::string device_id_in(const std::filesystem::path& dir);

}  // namespace kelvane::device
