/*
 * Builds release material by running minisign, tar and the signing script as child programs in the
 * kit's folder, then reading back the files they leave. The constructor must come first because
 * both ways of signing use the secret key it generates. Packages, unpacked archives and files to
 * sign take their names from one shared counter, so a later call does not overwrite an earlier
 * call's files. Keys and signatures leave as base64 text, packages as raw bytes.
 */
#include "tests/app/updater_channel/release_kit.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/updater_channel/install.h"
#include "app/updater_channel/updater.h"
#include "engine/toolkit/base64.h"
#include "tests/support/child_program.h"
#include "tests/support/test_paths.h"

namespace kelvane::testing {
namespace {

namespace stdfs = std::filesystem;

// The stream is a temporary that closes at the end of its statement, so a program started next
// reads the whole file.
void write_file(const stdfs::path& path, std::string_view bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// ADD_FAILURE marks the test failed without returning, which a function with a result needs; the
// bare name then lets the caller finish its argument list.
std::string program_path(std::string_view name) {
  const auto found = find_program(name);
  if (!found) {
    ADD_FAILURE() << name << " is not installed: run scripts/setup";
    return std::string(name);
  }
  return found->string();
}

// `argv` needs at least two entries, as the failure message prints the first two. A failed ASSERT
// leaves only this function, so the caller still goes on to its next step.
void run(const std::vector<std::string>& argv, const stdfs::path& cwd) {
  const ChildResult result = run_program(argv, oracle_env(cwd), "", cwd);
  ASSERT_EQ(result.exit_code, 0) << argv[0] << " " << argv[1] << ": " << result.err;
}

}  // namespace

ReleaseKit::ReleaseKit(stdfs::path dir) : dir_(std::move(dir)) {
  // The folder has to exist before minisign runs, being both its working directory and the place
  // for the keys.
  stdfs::create_directories(dir_);
  // -W makes a key without a password, so neither this run nor later signing stops to ask for one.
  run({program_path("minisign"), "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s",
       (dir_ / "key.sec").string()},
      dir_);
  pubkey_ = vintrel::base64::encode(read_file(dir_ / "key.pub"));
}

std::string ReleaseKit::package(std::string_view version, Contents contents) const {
  // The counter rises once per package and names both tree and archive: a third call gives
  // "tree-3" and "package-3.tar.gz".
  const stdfs::path tree = dir_ / ("tree-" + std::to_string(++made_));
  const std::string top = "kelvane-" + std::string(version);
  if (contents != Contents::NoProgram) {
    const stdfs::path program = tree / top / "bin" / "kelvane";
    write_file(program, "#!/bin/sh\necho " + std::string(version) + "\n");
    // Sets the mode to exactly 0750 (0700 + 0040 + 0010). tar records it, so the program is still
    // executable once unpacked.
    stdfs::permissions(program, stdfs::perms::owner_all | stdfs::perms::group_read |
                                    stdfs::perms::group_exec);
  } else {
    write_file(tree / top / "README", "no program here\n");
  }
  if (contents == Contents::Relocatable || contents == Contents::TwoFolders) {
    write_file(tree / top / updater_channel::install::kRelocatableMarker, "relocatable\n");
  }
  const stdfs::path archive = dir_ / ("package-" + std::to_string(made_) + ".tar.gz");
  // With -C, member names start at the top folder, as in "kelvane-2.5.0/bin/kelvane", and not at
  // the kit's folder.
  std::vector<std::string> argv{program_path("tar"), "-czf", archive.string(), "-C", tree.string()};
  if (contents == Contents::ProgramAndEscape) {
    // Kept as written (-P): a member that would land beside the folder it is unpacked into.
    write_file(tree / "outside", "escaped\n");
    // Inserted right after the program name, because -czf must stay next to the archive path it
    // takes.
    argv.insert(argv.begin() + 1, "-P");
    // tar works from inside the tree, so in "tree-3" the name "../tree-3/outside" leads back to
    // the file just written while still beginning with "..".
    argv.push_back("../" + tree.filename().string() + "/outside");
  }
  argv.push_back(top);
  if (contents == Contents::TwoFolders) {
    write_file(tree / "extra" / "README", "a second folder\n");
    argv.emplace_back("extra");
  }
  run(argv, dir_);
  return read_file(archive);
}

// `folder` should be absolute: a relative one would be created from the test's working directory
// but looked up by tar from `dir_`.
void ReleaseKit::unpack(std::string_view package, const stdfs::path& folder) const {
  const stdfs::path archive = dir_ / ("unpacked-" + std::to_string(++made_) + ".tar.gz");
  write_file(archive, package);
  stdfs::create_directories(folder);
  run({program_path("tar"), "-xzf", archive.string(), "-C", folder.string()}, dir_);
}

std::string ReleaseKit::sign(std::string_view bytes, std::string_view version) const {
  const stdfs::path file = dir_ / ("signed-" + std::to_string(++made_));
  write_file(file, bytes);
  const stdfs::path script = stdfs::path(test_paths::kSourceRoot) / "scripts" / "sign-package";
  run({program_path("bash"), script.string(), file.string(), std::string(version),
       std::string(updater_channel::platform_target()), (dir_ / "key.sec").string()},
      dir_);
  // The signature is read from beside the signed file, under the same name with ".minisig" added.
  return vintrel::base64::encode(read_file(file.string() + ".minisig"));
}

std::string ReleaseKit::sign_with_comment(std::string_view bytes, std::string_view comment,
                                          bool legacy) const {
  const stdfs::path file = dir_ / ("signed-" + std::to_string(++made_));
  write_file(file, bytes);
  std::vector<std::string> argv{
      program_path("minisign"), "-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(), "-t",
      std::string(comment)};
  // Without -l, minisign signs the digest of the file.
  if (legacy) argv.emplace_back("-l");
  run(argv, dir_);
  return vintrel::base64::encode(read_file(file.string() + ".minisig"));
}

// Values go into the JSON without escaping, so they must hold no quotes or backslashes; base64
// signatures meet this.
std::string feed_json(std::string_view version, std::string_view url, std::string_view signature,
                      std::string_view extra) {
  std::string feed = R"({"version":")" + std::string(version) + R"(","notes":"Release )" +
                     std::string(version) + R"(","pub_date":"2026-12-01T00:00:00Z",)";
  // `extra` is one or more whole members without a trailing comma: `"a":1` becomes `"a":1,` ahead
  // of "platforms". When it is empty no comma is added, which would break the JSON.
  if (!extra.empty()) feed += std::string(extra) + ",";
  feed += R"("platforms":{")" + std::string(updater_channel::platform_target()) + R"(":{"url":")" +
          std::string(url) + R"(","signature":")" + std::string(signature) + R"("}}})";
  return feed;
}

}  // namespace kelvane::testing
