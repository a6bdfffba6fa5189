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
    ASSERT_EQ(SaveServerSetting(kSectionServerSettings, "EnvCipherKey", key), 0);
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
  EXPECT_EQ(ReadStoredEnvCipherKey(), std::nullopt);
  EXPECT_EQ(LoadEnvCipherKey(), kDefaultEnvCipherKey);
}

TEST_F(EnvCipherKeyTest, StoredSettingIsUsedAndARefusedOneRaises) {
  StoreKey(kOtherKey);
  EXPECT_EQ(ReadStoredEnvCipherKey(), kOtherKey);
  EXPECT_EQ(LoadEnvCipherKey(), kOtherKey);
  StoreKey("0123");
  EXPECT_THROW(LoadEnvCipherKey(), VxError);
}

TEST_F(EnvCipherKeyTest, SetEnvCipherKeyRefusesABadTable) {
  EXPECT_THROW(SetEnvCipherKey("0123"), VxError);
  SetEnvCipherKey(kOtherKey);
  EXPECT_EQ(CurrentEnvCipherKey(), kOtherKey);
  SetEnvCipherKey(kDefaultEnvCipherKey);
  EXPECT_EQ(CurrentEnvCipherKey(), kDefaultEnvCipherKey);
}

}  // namespace
}  // namespace vx
