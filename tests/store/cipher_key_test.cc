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
    ASSERT_EQ(settings_.settings().SaveServerSetting(kSectionServerSettings, "CipherKey", key), 0);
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
  EXPECT_EQ(ReadStoredCipherKey(settings_.settings()), std::nullopt);
  EXPECT_EQ(LoadCipherKey(settings_.settings()), kDefaultCipherKey);
  EXPECT_TRUE(IsDefaultCipherKey(LoadCipherKey(settings_.settings())));
}

TEST_F(CipherKeyTest, StoredSettingIsUsed) {
  StoreKey("Installation42");
  EXPECT_EQ(ReadStoredCipherKey(settings_.settings()), "Installation42");
  EXPECT_EQ(LoadCipherKey(settings_.settings()), "Installation42");
  EXPECT_FALSE(IsDefaultCipherKey("Installation42"));
}

TEST_F(CipherKeyTest, RefusedStoredKeysRaise) {
  for (const std::string& key : {std::string(), std::string(41, 'k')}) {
    StoreKey(key);
    EXPECT_EQ(ReadStoredCipherKey(settings_.settings()), key);
    try {
      LoadCipherKey(settings_.settings());
      ADD_FAILURE() << "key of " << key.size() << " bytes accepted";
    } catch (const VxError& error) {
      EXPECT_EQ(error.number(), 5);
      EXPECT_NE(error.description().find("CipherKey"), std::string::npos);
    }
  }
}

TEST_F(CipherKeyTest, SetCipherKeyRefusesWhatValidationRefuses) {
  CipherKeyInUse key(settings_.settings());
  EXPECT_THROW(key.Set(""), VxError);
  EXPECT_THROW(key.Set(std::string(41, 'k')), VxError);
  key.Set("Another1");
  EXPECT_EQ(key.Current(), "Another1");
  key.Set(kDefaultCipherKey);
  EXPECT_EQ(key.Current(), kDefaultCipherKey);
}

// The key is read once, when the program builds it: a refused stored key is
// kept and raised at every use, and a later change of the setting is not
// seen until the next start.
TEST_F(CipherKeyTest, KeyInUseIsLoadedOnceAndKeepsARefusal) {
  StoreKey("Installation42");
  const CipherKeyInUse loaded(settings_.settings());
  StoreKey("ChangedLater");
  EXPECT_EQ(loaded.Current(), "Installation42");

  StoreKey("");
  const CipherKeyInUse refused(settings_.settings());
  for (int use = 0; use < 2; ++use) {
    try {
      (void)refused.Current();
      ADD_FAILURE() << "a refused key was used";
    } catch (const VxError& error) {
      EXPECT_EQ(error.number(), 5);
      EXPECT_EQ(error.source(), "LoadCipherKey");
      EXPECT_NE(error.description().find("Setting CipherKey refused"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vx
