#include "store/cipher_key.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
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

// The key lives in ClientSettings, the section the accounts that may submit
// are let read; installations set up before keep it in ServerSettings,
// which serves only while ClientSettings holds none.
TEST_F(CipherKeyTest, ClientSettingsHoldTheKeyAndServerSettingsServeOlderInstallations) {
  struct Case {
    std::optional<std::string> client;
    std::optional<std::string> server;
    std::optional<std::string> read;
  };
  const Case cases[] = {{"ClientKey1", std::nullopt, "ClientKey1"},
                        {"ClientKey1", "ServerKey2", "ClientKey1"},
                        {std::nullopt, "ServerKey2", "ServerKey2"},
                        {std::nullopt, std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    const testing::TempSettingsStore store;
    if (c.client) {
      ASSERT_EQ(store.settings().SaveServerSetting(kSectionClientSettings, "CipherKey", *c.client),
                0);
    }
    if (c.server) {
      ASSERT_EQ(store.settings().SaveServerSetting(kSectionServerSettings, "CipherKey", *c.server),
                0);
    }
    int status = -1;
    EXPECT_EQ(ReadStoredCipherKey(store.settings(), &status), c.read)
        << c.client.value_or("-") << " " << c.server.value_or("-");
    EXPECT_EQ(status, c.read ? kStatusOk : kStatusNotFound);
  }
}

// A ClientSettings key that is there but cannot be read does not give way to
// the older place: a key other than the installation's would be used.
TEST_F(CipherKeyTest, AnUnreadableClientKeyIsNotReplacedByAnother) {
  StoreKey("ServerKey2");
  ASSERT_EQ(settings_.settings().SaveServerSetting(kSectionClientSettings, "CipherKey", "K1"), 0);
  settings_.SpoilSection(kSectionClientSettings);
  int status = kStatusOk;
  EXPECT_EQ(ReadStoredCipherKey(settings_.settings(), &status), std::nullopt);
  EXPECT_EQ(status, kStatusCorrupt);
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
