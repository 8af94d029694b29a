// The installation's device id in a temporary application data folder: made once and kept, read
// back as stored (trimmed), and made again for a file that holds no usable id.
#include "app/device/device_id.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "engine/toolkit/json.h"
#include "tests/support/temp_dir.h"

namespace kelvane::device {
namespace {

const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST(DeviceIdTest, MadeOnceAndKept) {
  kelvane::testing::TempDir dir;
  const auto folder = dir.path() / "app-data";  // created on first use
  const std::string first = device_id_in(folder);
  EXPECT_TRUE(std::regex_match(first, kUuid)) << first;
  EXPECT_EQ(device_id_in(folder), first);
  EXPECT_EQ(vintrel::json::Json::parse(kelvane::testing::read_file(folder / "device.json")),
            (vintrel::json::Json{{"device_id", first}}));
}

TEST(DeviceIdTest, AStoredIdIsReadAsStoredAndAnUnusableOneIsReplaced) {
  struct Case {
    std::string_view name;
    std::string file;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"trimmed", R"({"device_id":"  abc-1 ","other":1})", "abc-1"},
      {"blank", R"({"device_id":"   "})", std::nullopt},
      {"not a text", R"({"device_id":7})", std::nullopt},
      {"not JSON", "device", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    kelvane::testing::TempDir dir;
    dir.write("device.json", c.file);
    const std::string id = device_id_in(dir.path());
    if (c.kept) {
      EXPECT_EQ(id, *c.kept);
      EXPECT_EQ(kelvane::testing::read_file(dir.path() / "device.json"), c.file);  // untouched
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "device.json.corrupt"));
    } else {
      EXPECT_TRUE(std::regex_match(id, kUuid)) << id;
      EXPECT_EQ(device_id_in(dir.path()), id);
      // Stored, and what the file held before is kept aside.
      EXPECT_EQ(vintrel::json::Json::parse(kelvane::testing::read_file(dir.path() / "device.json")),
                (vintrel::json::Json{{"device_id", id}}));
      EXPECT_EQ(kelvane::testing::read_file(dir.path() / "device.json.corrupt"), c.file);
    }
  }
}

TEST(DeviceIdTest, AnIdThatCannotBeStoredStaysTheSameForTheProcess) {
  kelvane::testing::TempDir dir;
  const auto folder = dir.write("app-data", "a file where the folder must be");
  const std::string first = device_id_in(folder);
  EXPECT_TRUE(std::regex_match(first, kUuid)) << first;
  EXPECT_EQ(device_id_in(folder), first);
  EXPECT_EQ(kelvane::testing::read_file(folder), "a file where the folder must be");
}

}  // namespace
}  // namespace kelvane::device
