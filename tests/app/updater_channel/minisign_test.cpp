// Signatures made by Debian's minisign, verified by ours: both signature forms, and every way a
// package, a signature or a key can fail to match.
#include "app/updater_channel/minisign.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/toolkit/base64.h"
#include "tests/app/updater_channel/release_kit.h"
#include "tests/support/scoped_locale.h"
#include "tests/support/temp_dir.h"

namespace kelvane::updater_channel::minisign {
namespace {

using testing::ReleaseKit;

// Members are built in declaration order, so the temporary folder exists before the kit writes its
// keys there. Each test gets a new fixture and with it a new key pair.
class MinisignTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  ReleaseKit kit_{dir_.path() / "kit"};
};

std::string decoded(std::string_view base64) {
  return vintrel::base64::decode(base64).value();
}

// One package and one key serve both rounds, so only the signature form differs between them.
TEST_F(MinisignTest, SignaturesOfTheToolVerifyInBothForms) {
  const std::string package = kit_.package("2.5.0");
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "pre-hashed");
    const auto verified = verify(
        kit_.pubkey(), kit_.sign_with_comment(package, "kelvane test release", legacy), package);
    EXPECT_TRUE(verified) << verified.error();
  }
}

TEST_F(MinisignTest, AnythingThatDoesNotMatchIsRefusedInTheInterfaceLanguage) {
  const std::string package = kit_.package("2.5.0");
  const std::string signature = kit_.sign_with_comment(package, "kelvane test release");
  // A second kit in a folder of its own has its own key pair; its key and signatures are well
  // formed but do not belong to `kit_`.
  const ReleaseKit stranger(dir_.path() / "stranger");
  // The comment is edited inside the decoded file and encoded again for its case, so the base64
  // and the signature over the package stay valid and only the check of the trusted comment can
  // fail. Seven letters replace seven, which leaves the length as it was.
  std::string changed_comment = decoded(signature);
  changed_comment.replace(changed_comment.find("kelvane test release"), 7, "KELVANE");
  // Flipping the lowest bit always changes the byte and keeps the package's length; the cut
  // package below covers a changed length.
  std::string bent_package = package;
  bent_package[bent_package.size() / 2] ^= 0x01;

  struct Case {
    std::string_view name;
    std::string key;
    std::string signature;
    std::string message;
    std::string_view chinese;
    std::string_view english;
  };
  // Each case spoils one input and keeps the others good, so the message expected can come from
  // that input alone. The bad key is valid base64 of a two-line text, but its "AAAA" decodes to 3
  // bytes, far fewer than a minisign key has.
  const Case cases[] = {
      {"a changed byte", kit_.pubkey(), signature, bent_package, "签名校验失败：更新包与签名不符",
       "signature verification failed: the package does not match its signature"},
      {"a cut package", kit_.pubkey(), signature, package.substr(0, package.size() - 1),
       "签名校验失败：更新包与签名不符",
       "signature verification failed: the package does not match its signature"},
      {"another key", stranger.pubkey(), signature, package, "签名校验失败：更新包由另一把密钥签名",
       "signature verification failed: the package was signed with another key"},
      {"another key's signature", kit_.pubkey(), stranger.sign(package, "2.5.0"), package,
       "签名校验失败：更新包由另一把密钥签名",
       "signature verification failed: the package was signed with another key"},
      {"a changed trusted comment", kit_.pubkey(), vintrel::base64::encode(changed_comment),
       package, "签名校验失败：可信注释与签名不符",
       "signature verification failed: the trusted comment does not match its signature"},
      {"no signature", kit_.pubkey(), "", package, "签名校验失败：签名不是 minisign 签名",
       "signature verification failed: the signature is not a minisign signature"},
      {"not base64", kit_.pubkey(), "not base64!", package, "签名校验失败：签名不是 base64 编码",
       "signature verification failed: the signature is not base64"},
      {"a key that is not one", vintrel::base64::encode("untrusted comment: x\nAAAA\n"), signature,
       package, "签名校验失败：公钥不是 minisign 公钥",
       "signature verification failed: the public key is not a minisign key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verified = verify(c.key, c.signature, c.message);
    // Stops here if a bad input verifies, since there would be no error to read below.
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), c.chinese);
    // The first check relies on Chinese being the language in force. This override lasts until the
    // end of the loop body, so the next case starts in Chinese again.
    testing::ScopedLocale english(vintrel::i18n::Locale::English);
    EXPECT_EQ(verify(c.key, c.signature, c.message).error(), c.english);
  }
}

}  // namespace
}  // namespace kelvane::updater_channel::minisign
