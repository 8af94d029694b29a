// kelvane_bundle_gen: the build step that embeds a front-end build folder into the program.
//
//   kelvane_bundle_gen <front-end folder> <output folder> <name> <table function>
//
// Writes <name>.bin, <name>.S and <name>.cpp (app/context/bundle_gen/bundle_generator.h); exits
// with status 1 and one "[bundle-gen]" line on standard error when it cannot.
#include <algorithm>
#include <string>
#include <thread>

#include "app/context/bundle_gen/bundle_generator.h"
#include "engine/toolkit/log.h"

namespace {

// The machine runs other builds beside this one; a few threads make the largest bundle quick
// enough without taking it over.
constexpr unsigned kMaxJobs = 4;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    vintrel::log::line("bundle-gen",
                       "usage: kelvane_bundle_gen <front-end folder> <output folder> <name> "
                       "<table function>");
    return 1;
  }
  const unsigned jobs = std::clamp(std::thread::hardware_concurrency(), 1U, kMaxJobs);
  const auto generated = kelvane::context::bundle_gen::generate_bundle(
      {.dist = argv[1], .out_dir = argv[2], .name = argv[3], .function = argv[4], .jobs = jobs});
  if (!generated) {
    vintrel::log::line("bundle-gen", generated.error().message);
    return 1;
  }
  return 0;
}
