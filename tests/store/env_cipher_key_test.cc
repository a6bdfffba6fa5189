#include "store/env_cipher_key.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/settings_store.h"
#include "store/settings.h"
#include "store/vx_error.h"
#include "support/temp_settings_store.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

// A private settings store for each test.
class EnvCipherKeyTest : public ::testing::Test {
 protected:
  void StoreKey(std::string_view key) {
    ASSERT_EQ(settings_.settings().SaveServerSetting(kSectionServerSettings, "EnvCipherKey", key),
              0);
  }

  testing::TempSettingsStore settings_;
};

const std::string kOtherKey(256, 'A');

TEST_F(EnvCipherKeyTest, ValidationWantsExactly256UpperCaseHexDigits) {
  EXPECT_EQ(ValidateEnvCipherKey(kDefaultEnvCipherKey), std::nullopt);
  EXPECT_EQ(ValidateEnvCipherKey(kOtherKey), std::nullopt);
  EXPECT_NE(ValidateEnvCipherKey(""), std::nullopt);
  EXPECT_NE(ValidateEnvCipherKey(std::string(255, 'A')), std::nullopt);
  EXPECT_NE(ValidateEnvCipherKey(std::string(257, 'A')), std::nullopt);
  EXPECT_NE(ValidateEnvCipherKey(std::string(256, 'a')), std::nullopt);
  EXPECT_NE(ValidateEnvCipherKey(std::string(255, 'A') + "G"), std::nullopt);
}

TEST_F(EnvCipherKeyTest, MissingSettingGivesTheDefault) {
  EXPECT_EQ(ReadStoredEnvCipherKey(settings_.settings()), std::nullopt);
  EXPECT_EQ(LoadEnvCipherKey(settings_.settings()), kDefaultEnvCipherKey);
}

TEST_F(EnvCipherKeyTest, StoredSettingIsUsedAndARefusedOneRaises) {
  StoreKey(kOtherKey);
  EXPECT_EQ(ReadStoredEnvCipherKey(settings_.settings()), kOtherKey);
  EXPECT_EQ(LoadEnvCipherKey(settings_.settings()), kOtherKey);
  StoreKey("0123");
  EXPECT_THROW(LoadEnvCipherKey(settings_.settings()), VxError);
}

TEST_F(EnvCipherKeyTest, SetEnvCipherKeyRefusesABadTable) {
  EnvCipherKeyInUse key(settings_.settings());
  EXPECT_THROW(key.Set("0123"), VxError);
  key.Set(kOtherKey);
  EXPECT_EQ(key.Current(), kOtherKey);
  key.Set(kDefaultEnvCipherKey);
  EXPECT_EQ(key.Current(), kDefaultEnvCipherKey);
}

// A refused stored table is kept and raised at every use until a good one
// is set.
TEST_F(EnvCipherKeyTest, TableInUseKeepsARefusalUntilSet) {
  StoreKey("0123");
  EnvCipherKeyInUse key(settings_.settings());
  EXPECT_THROW((void)key.Current(), VxError);
  EXPECT_THROW((void)key.Current(), VxError);
  key.Set(kOtherKey);
  EXPECT_EQ(key.Current(), kOtherKey);
}

}  // namespace
}  // namespace vx
