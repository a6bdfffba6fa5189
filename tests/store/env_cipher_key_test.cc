#include "store/env_cipher_key.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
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

// The table lives in ClientSettings, the section the accounts that may
// submit are let read; installations set up before keep it in
// ServerSettings, which serves only while ClientSettings holds none.
TEST_F(EnvCipherKeyTest, ClientSettingsHoldTheTableAndServerSettingsServeOlderInstallations) {
  const std::string client(256, 'C');
  const std::string server(256, '5');
  struct Case {
    std::optional<std::string> client;
    std::optional<std::string> server;
    std::optional<std::string> read;
  };
  const Case cases[] = {{client, std::nullopt, client},
                        {client, server, client},
                        {std::nullopt, server, server},
                        {std::nullopt, std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    const testing::TempSettingsStore store;
    if (c.client) {
      ASSERT_EQ(
          store.settings().SaveServerSetting(kSectionClientSettings, "EnvCipherKey", *c.client), 0);
    }
    if (c.server) {
      ASSERT_EQ(
          store.settings().SaveServerSetting(kSectionServerSettings, "EnvCipherKey", *c.server), 0);
    }
    const std::string label =
        c.client.value_or("-").substr(0, 1) + " " + c.server.value_or("-").substr(0, 1);
    int status = -1;
    EXPECT_EQ(ReadStoredEnvCipherKey(store.settings(), &status), c.read) << label;
    EXPECT_EQ(status, c.read ? kStatusOk : kStatusNotFound) << label;
    // The runner loads the same table the tools read.
    EXPECT_EQ(LoadEnvCipherKey(store.settings()),
              c.read.value_or(std::string(kDefaultEnvCipherKey)))
        << label;
  }
}

// A ClientSettings table that is there but cannot be read does not give way
// to the older place: values would be enciphered with another table than
// the installation's.
TEST_F(EnvCipherKeyTest, AnUnreadableClientTableIsNotReplacedByAnother) {
  StoreKey(kOtherKey);
  ASSERT_EQ(settings_.settings().SaveServerSetting(kSectionClientSettings, "EnvCipherKey",
                                                   std::string(256, 'C')),
            0);
  settings_.SpoilSection(kSectionClientSettings);
  int status = kStatusOk;
  EXPECT_EQ(ReadStoredEnvCipherKey(settings_.settings(), &status), std::nullopt);
  EXPECT_EQ(status, kStatusCorrupt);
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
