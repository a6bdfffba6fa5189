#include "store/cipher_key.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/settings_store.h"
#include "store/settings.h"
#include "store/vx_error.h"
#include "support/temp_settings_store.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

// A private settings store for each test.
class CipherKeyTest : public ::testing::Test {
 protected:
  void StoreKey(std::string_view key) {
    ASSERT_EQ(SaveServerSetting(kSectionServerSettings, "CipherKey", key), 0);
  }

  testing::TempSettingsStore settings_;
};

TEST_F(CipherKeyTest, ValidationRefusesEmptyAndOverlongKeys) {
  EXPECT_NE(ValidateCipherKey(""), std::nullopt);
  EXPECT_NE(ValidateCipherKey(std::string(41, 'k')), std::nullopt);
  EXPECT_EQ(ValidateCipherKey("k"), std::nullopt);
  EXPECT_EQ(ValidateCipherKey(std::string(40, 'k')), std::nullopt);
  EXPECT_EQ(ValidateCipherKey(kDefaultCipherKey), std::nullopt);
  EXPECT_NE(ValidateCipherKey(std::string(41, 'k'))->find("41"), std::string::npos);
}

TEST_F(CipherKeyTest, MissingSettingGivesTheDefault) {
  EXPECT_EQ(ReadStoredCipherKey(), std::nullopt);
  EXPECT_EQ(LoadCipherKey(), kDefaultCipherKey);
  EXPECT_TRUE(IsDefaultCipherKey(LoadCipherKey()));
}

TEST_F(CipherKeyTest, StoredSettingIsUsed) {
  StoreKey("Installation42");
  EXPECT_EQ(ReadStoredCipherKey(), "Installation42");
  EXPECT_EQ(LoadCipherKey(), "Installation42");
  EXPECT_FALSE(IsDefaultCipherKey("Installation42"));
}

TEST_F(CipherKeyTest, RefusedStoredKeysRaise) {
  for (const std::string& key : {std::string(), std::string(41, 'k')}) {
    StoreKey(key);
    EXPECT_EQ(ReadStoredCipherKey(), key);
    try {
      LoadCipherKey();
      ADD_FAILURE() << "key of " << key.size() << " bytes accepted";
    } catch (const VxError& error) {
      EXPECT_EQ(error.number(), 5);
      EXPECT_NE(error.description().find("CipherKey"), std::string::npos);
    }
  }
}

TEST_F(CipherKeyTest, SetCipherKeyRefusesWhatValidationRefuses) {
  EXPECT_THROW(SetCipherKey(""), VxError);
  EXPECT_THROW(SetCipherKey(std::string(41, 'k')), VxError);
  SetCipherKey("Another1");
  EXPECT_EQ(CurrentCipherKey(), "Another1");
  SetCipherKey(kDefaultCipherKey);
  EXPECT_EQ(CurrentCipherKey(), kDefaultCipherKey);
}

}  // namespace
}  // namespace vx
