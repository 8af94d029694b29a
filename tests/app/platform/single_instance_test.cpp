/*
 * Checks how launches that share a folder find each other: the first claim gets an instance that
 * listens, and a later claim on the same folder hands over its arguments and gets a null instance.
 * Both claims run inside the test process, and what arrives is gathered by Heard, which the tests
 * wait on before they compare. The last test uses no socket and checks the JSON form of a launch.
 */
#include "app/platform/single_instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/support/temp_dir.h"
#include "tests/support/real_time_limit.h"

namespace kelvane::platform {
namespace {

using kelvane::testing::TempDir;
using vintrel::json::Json;

// What the first instance heard, with a bounded wait for the listener thread.
struct Heard {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SecondLaunch> launches;

  SingleInstance::Handler handler() {
    // The handler keeps a pointer to this object, so the tests declare Heard before the claim and
    // it is destroyed after the instance.
    return [this](SecondLaunch launch) {
      {
        std::lock_guard guard(mutex);
        launches.push_back(std::move(launch));
      }
      changed.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    // The condition is tested before the first wait too, so a launch that came in earlier counts;
    // on timeout the result is false.
    return changed.wait_for(lock, kelvane::testing::kRealTimeLimit,
                            [&] { return launches.size() >= count; });
  }
};

TEST(SingleInstanceTest, ASecondLaunchHandsItsArgumentsAndFolderToTheFirst) {
  TempDir dir;
  const auto folder = dir.path() / "app";
  Heard heard;
  auto first = SingleInstance::claim(folder, {{"kelvane"}, "/"}, heard.handler());
  ASSERT_TRUE(first) << first.error();
  ASSERT_NE(first->instance, nullptr);

  const SecondLaunch second{{"kelvane", "--open", "项目"}, "/work"};
  auto handed = SingleInstance::claim(folder, second, nullptr);
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_EQ(handed->instance, nullptr);
  ASSERT_TRUE(heard.wait_for(1));
  // Read without the lock: one launch is handed over, and wait_for has already seen it under the
  // mutex.
  EXPECT_EQ(heard.launches[0], second);
}

TEST(SingleInstanceTest, TheNextLaunchIsFirstOnceTheFirstHasEnded) {
  TempDir dir;
  {
    auto first = SingleInstance::claim(dir.path(), {{"kelvane"}, std::nullopt}, nullptr);
    ASSERT_TRUE(first && first->instance);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kSingleInstanceSocket));
  // A socket left behind by a crashed instance does not keep the next one from starting.
  (void)dir.write(kSingleInstanceSocket, "left behind");
  // The leftover is a plain file rather than a socket, and the claim must still come out first.
  auto again = SingleInstance::claim(dir.path(), {{"kelvane"}, std::nullopt}, nullptr);
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->instance, nullptr);
}

// A Unix socket's name holds at most 107 bytes; an application folder under a long home folder
// lies deeper than that, and the program must start there as anywhere.
TEST(SingleInstanceTest, AFolderDeeperThanASocketNameHoldsHandsOverAsAnyOther) {
  TempDir dir;
  const auto folder = dir.path() / std::string(60, 'h') / std::string(60, 'c') / "kelvane";
  // The parts below the temp folder alone take 1+60+1+60+1+7 = 130 bytes, so the limit is passed
  // wherever that folder lies.
  ASSERT_GE((folder / kSingleInstanceSocket).native().size(), 108u);
  Heard heard;
  auto first = SingleInstance::claim(folder, {{"kelvane"}, "/"}, heard.handler());
  ASSERT_TRUE(first) << first.error();
  ASSERT_NE(first->instance, nullptr);
  EXPECT_TRUE(std::filesystem::is_socket(folder / kSingleInstanceSocket));

  const SecondLaunch second{{"kelvane", "--open", "/work"}, "/"};
  auto handed = SingleInstance::claim(folder, second, nullptr);
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_EQ(handed->instance, nullptr);
  ASSERT_TRUE(heard.wait_for(1));
  EXPECT_EQ(heard.launches[0], second);

  // Ending the instance must remove the socket by its long path as well.
  first->instance.reset();
  EXPECT_FALSE(std::filesystem::exists(folder / kSingleInstanceSocket));
}

TEST(SingleInstanceTest, LaunchesReadBackFromTheirJsonForm) {
  struct Case {
    std::string_view name;
    Json value;
    bool ok;
  };
  const Case cases[] = {
      {"args and cwd", Json{{"args", {"kelvane", "/w"}}, {"cwd", "/"}}, true},
      {"null cwd", Json{{"args", Json::array()}, {"cwd", nullptr}}, true},
      {"no args", Json{{"cwd", "/"}}, false},
      {"an argument that is not text", Json{{"args", {1}}}, false},
      {"cwd not text", Json{{"args", Json::array()}, {"cwd", 3}}, false},
      {"not an object", Json::array(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto launch = second_launch_from_json(c.value);
    EXPECT_EQ(static_cast<bool>(launch), c.ok);
    if (launch) {
      // Compares launches, not JSON text; the second case covers an empty argument list with no
      // folder.
      EXPECT_EQ(second_launch_from_json(to_json(*launch)).value(), *launch);
    }
  }
  // Bytes that are not UTF-8 travel as U+FFFD instead of breaking the line.
  EXPECT_EQ(to_json(SecondLaunch{{"a\xff"}, std::nullopt})["args"][0], "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kelvane::platform
