// ReleaseKit: what a release of the application is made of, made in the test with the real
// tools: a minisign key pair (Debian's `minisign`), update packages as gzip-compressed tar
// archives (`tar`) and their minisign signatures, made by the release's own scripts/sign-package,
// as the feed carries them (base64 of the ".minisig" file).
//
//   ReleaseKit kit(dir.path() / "kit");
//   const std::string package = kit.package("2.5.0");
//   const std::string signature = kit.sign(package, "2.5.0");
//   EXPECT_TRUE(minisign::verify(kit.pubkey(), signature, package));
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/toolkit/clock.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"

namespace kelvane::testing {

class ReleaseKit {
 public:
  // Makes a fresh key pair in `dir`; fails the test when minisign is not installed.
  explicit ReleaseKit(std::filesystem::path dir);

  // base64 of the public-key file, as the application configuration holds it.
  [[nodiscard]] const std::string& pubkey() const { return pubkey_; }

  enum class Contents {
    Program,           // "bin/kelvane", an executable that prints the version
    NoProgram,         // only a README
    ProgramAndEscape,  // the program, and a member named "../..." that reaches outside
    Relocatable,       // the program and the relocatable archive's marker
    TwoFolders         // the relocatable folder and a second top folder beside it
  };

  // An archive of one top folder "kelvane-<version>" with `contents`.
  [[nodiscard]] std::string package(std::string_view version,
                                    Contents contents = Contents::Program) const;

  // Unpacks `package` into `folder` with tar, as a user unpacks the archive.
  void unpack(std::string_view package, const std::filesystem::path& folder) const;

  // base64 of the ".minisig" file of `bytes` released as `version` for this platform, signed as
  // scripts/sign-package signs a release.
  [[nodiscard]] std::string sign(std::string_view bytes, std::string_view version) const;
  // The same with the trusted comment `comment`; `legacy` signs the bytes themselves instead of
  // their BLAKE2b digest.
  [[nodiscard]] std::string sign_with_comment(std::string_view bytes, std::string_view comment,
                                              bool legacy = false) const;

 private:
  std::filesystem::path dir_;
  std::string pubkey_;
  mutable int made_ = 0;
};

// What an update test stands on: a HOME of its own, an HTTPS server on loopback under a root
// certificate of the test's own, a release kit, and the manual clock at a fixed time.
struct UpdateTestBed {
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  TestCertificateAuthority ca;
  LoopbackHttpServer server{ca.issue({"localhost"}, {"127.0.0.1"})};
  ReleaseKit kit{home.path() / "kit"};
  vintrel::ManualClock clock{vintrel::WallTime(std::chrono::seconds(1'796'000'000))};
};

// The feed manifest of one release for this platform.
[[nodiscard]] std::string feed_json(std::string_view version, std::string_view url,
                                    std::string_view signature, std::string_view extra = "");

}  // namespace kelvane::testing
