/*
 * Checks how server settings are read from and saved to a registry-like store of hives, keys and
 * typed values kept in files. The tests use a temporary store from two sides: settings_.settings()
 * is the interface under test, while settings_-> reaches the store below it, to plant values of
 * other types or to see what was really saved. A read that finds nothing usable gives back the
 * caller's default. A failed save returns a status or, for text that should be a number and is
 * not, throws.
 */
#include "store/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_as_nobody.h"
#include "store/vx_error.h"
#include "support/temp_settings_store.h"

namespace vx {
namespace {

constexpr Hive kLM = Hive::kLocalMachine;
// The full path behind the section name "ServerSettings", for looking at the same key directly in
// the store.
constexpr char kServerSettingsKey[] = "Software\\Pellucor\\Velmora Server\\ServerSettings";

class SettingsTest : public ::testing::Test {
 protected:
  // A value as the store holds it; a default-constructed value when missing.
  RegValue Stored(Hive hive, std::string_view key, std::string_view name) const {
    RegValue value;
    // The status is dropped, so a missing value shows up as a mismatch with the value the test
    // expects.
    settings_->QueryValue(hive, key, name, &value);
    return value;
  }

  testing::TempSettingsStore settings_;
};

TEST_F(SettingsTest, MissingKeyGivesTheDefaultAndSavingCreatesItAsText) {
  EXPECT_EQ(settings_.settings().ReadServerSetting("ServerSettings", "CLF", "10"), "10");
  // The read above has not created the key: a default is handed back but not stored.
  EXPECT_EQ(settings_->OpenKey(kLM, kServerSettingsKey), kStatusNotFound);

  EXPECT_EQ(settings_.settings().SaveServerSetting("ServerSettings", "CLF", "12", 0), kStatusOk);
  EXPECT_EQ(Stored(kLM, kServerSettingsKey, "CLF"), RegValue::Sz("12"));
  // The caller still passes 10, but the stored value wins.
  EXPECT_EQ(settings_.settings().ReadServerSetting("ServerSettings", "CLF", "10"), "12");
}

TEST_F(SettingsTest, ReadGivesTextForTextAndNumberAndTheDefaultOtherwise) {
  ASSERT_EQ(settings_.settings().CreateServerKey(kSectionServerSettings), kStatusOk);
  // Text and 32-bit numbers are readable. The other types give the default even where they hold a
  // 5, and an empty text counts as a stored value, so it does not.
  struct Case {
    RegValue stored;
    const char* read;
  } cases[] = {
      {RegValue::Sz("abc"), "abc"},
      {RegValue::Sz(""), ""},
      {RegValue::Dword(5), "5"},
      {RegValue::Dword(0xFFFFFFFFu), "-1"},  // a 32-bit signed number, as the readers take it
      {RegValue::ExpandSz("5"), "dflt"},
      {RegValue::Binary("\x05"), "dflt"},
      {RegValue::MultiSz({"5"}), "dflt"},
      {RegValue::Qword(5), "dflt"},
  };
  for (const Case& c : cases) {
    // Each pass overwrites the same value, type included, so no row depends on the one before.
    ASSERT_EQ(settings_->SetValue(kLM, kServerSettingsKey, "CLF", c.stored), kStatusOk);
    EXPECT_EQ(settings_.settings().ReadServerSetting("ServerSettings", "CLF", "dflt"), c.read)
        << RegTypeWord(c.stored.type);
  }
}

TEST_F(SettingsTest, EmptyNameGivesTheDefaultEvenWithADefaultValue) {
  ASSERT_EQ(settings_.settings().SaveServerSetting("ServerSettings", "", "the default value"),
            kStatusOk);
  // The save did reach the store, so the default read below comes from the empty name and not from
  // a missing value.
  EXPECT_EQ(Stored(kLM, kServerSettingsKey, ""), RegValue::Sz("the default value"));
  EXPECT_EQ(settings_.settings().ReadServerSetting("ServerSettings", "", "dflt"), "dflt");
}

TEST_F(SettingsTest, NamesIgnoreCase) {
  ASSERT_EQ(settings_.settings().SaveServerSetting("ServerSettings", "CLF", "7"), kStatusOk);
  EXPECT_EQ(settings_.settings().ReadServerSetting("serversettings", "clf", "10"), "7");
  // Saving under another spelling updates the existing value: one entry remains, with the name as
  // first written and the new text.
  ASSERT_EQ(settings_.settings().SaveServerSetting("SERVERSETTINGS", "Clf", "8"), kStatusOk);
  std::vector<NamedValue> values;
  ASSERT_EQ(settings_->ListValues(kLM, kServerSettingsKey, &values), kStatusOk);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].name, "CLF");
  EXPECT_EQ(values[0].value, RegValue::Sz("8"));
}

TEST_F(SettingsTest, EachReaderKeepsItsOwnDefaultUntilAValueIsStored) {
  // Neither read stores its default, or the second one would get 1024 as well.
  EXPECT_EQ(settings_.settings().ReadServerSetting("ServerSettings", "MSFS", "1024"), "1024");
  EXPECT_EQ(settings_.settings().ReadServerSetting("ServerSettings", "MSFS", "1000"), "1000");
  ASSERT_EQ(settings_.settings().SaveServerSetting("ServerSettings", "MSFS", "2048"), kStatusOk);
  EXPECT_EQ(settings_.settings().ReadServerSetting("ServerSettings", "MSFS", "1024"), "2048");
  EXPECT_EQ(settings_.settings().ReadServerSetting("ServerSettings", "MSFS", "1000"), "2048");
}

TEST_F(SettingsTest, DamagedKeyGivesDefaultsAndRefusesWrites) {
  ASSERT_EQ(settings_.settings().SaveServerSetting("ServerSettings", "CLF", "12"), kStatusOk);
  // The stream closes at the end of this statement, so the damage is on disk before the next read.
  std::ofstream(settings_->KeyDir(kLM, kServerSettingsKey) + "/values", std::ios::trunc)
      << "not a settings file\n";
  EXPECT_EQ(settings_.settings().ReadServerSetting("ServerSettings", "CLF", "10"), "10");
  // The save reports the damage by a status of its own, while the read above can't be told from
  // one that found no value.
  EXPECT_EQ(settings_.settings().SaveServerSetting("ServerSettings", "CLF", "13"), kStatusCorrupt);
}

TEST_F(SettingsTest, SaveAsNumberStoresADwordAndRejectsNonNumbers) {
  // With kRegDword the text is turned into a number before it is stored; without a type it stays
  // text.
  EXPECT_EQ(settings_.settings().SaveServerSetting("ServerSettings", "LOCK", "42", kRegDword),
            kStatusOk);
  EXPECT_EQ(Stored(kLM, kServerSettingsKey, "LOCK"), RegValue::Dword(42));
  EXPECT_EQ(settings_.settings().ReadServerSetting("ServerSettings", "LOCK", "0"), "42");
  try {
    // Text that is no number throws instead of returning a status, so a caller that saves numbers
    // has to handle both kinds of failure.
    settings_.settings().SaveServerSetting("ServerSettings", "LOCK", "many", kRegDword);
    ADD_FAILURE() << "no error raised";
  } catch (const VxError& e) {
    EXPECT_EQ(e.number(), kErrTypeMismatch);
  }
  // A type that can't be saved this way is answered with a status and no exception.
  EXPECT_EQ(settings_.settings().SaveServerSetting("ServerSettings", "X", "x", kRegBinary),
            kStatusInvalidParameter);
}

TEST_F(SettingsTest, QueryValueExLeavesTheValueAloneOnFailure) {
  ASSERT_EQ(settings_.settings().CreateServerKey(kSectionServerSettings), kStatusOk);
  ASSERT_EQ(settings_->SetValue(kLM, kServerSettingsKey, "Path", RegValue::ExpandSz("x")),
            kStatusOk);
  SettingsKey key;
  ASSERT_EQ(settings_.settings().OpenKey(kLM, kServerSettingsKey, &key), kStatusOk);
  // A text that none of the reads could produce, so a write to it on failure would show.
  std::string value = "untouched";
  EXPECT_EQ(QueryValueEx(key, "Path", &value), kStatusOtherType);
  EXPECT_EQ(QueryValueEx(key, "Missing", &value), kStatusNotFound);
  EXPECT_EQ(value, "untouched");
}

TEST_F(SettingsTest, ASnapshotReadsEveryValueAsASingleReadDoes) {
  // "Text" and "TEXT" both have to find the value stored as "text". "Missing" is not stored at any
  // point, and the empty name has a stored value that a single read passes over.
  const std::vector<std::string> names = {"Text", "TEXT", "Number", "Negative", "Expand",
                                          "Blob", "Many", "Wide",   "Missing",  ""};
  // A new snapshot is taken on each call, because it has to show the store as it is at that
  // moment. It is compared with single reads and not with fixed texts, so the two ways of reading
  // can't drift apart, whether the key is missing, empty, filled or damaged.
  auto expect_same = [this, &names](const char* state) {
    const ServerSettingsSnapshot snapshot(settings_.settings(), kSectionServerSettings);
    for (const std::string& name : names) {
      EXPECT_EQ(snapshot.ReadServerSetting(name, "dflt"),
                settings_.settings().ReadServerSetting(kSectionServerSettings, name, "dflt"))
          << state << ", value \"" << name << "\"";
    }
  };
  expect_same("no key");
  ASSERT_EQ(settings_.settings().CreateServerKey(kSectionServerSettings), kStatusOk);
  expect_same("an empty key");
  // The number 0xFFFFFFFE is read as signed, which makes it -2.
  const std::pair<const char*, RegValue> stored[] = {
      {"text", RegValue::Sz("abc")},
      {"Number", RegValue::Dword(5)},
      {"Negative", RegValue::Dword(0xFFFFFFFEu)},
      {"Expand", RegValue::ExpandSz("5")},
      {"Blob", RegValue::Binary("\x05")},
      {"Many", RegValue::MultiSz({"5"})},
      {"Wide", RegValue::Qword(5)},
      {"", RegValue::Sz("the default value")},
  };
  for (const auto& [name, value] : stored) {
    ASSERT_EQ(settings_->SetValue(kLM, kServerSettingsKey, name, value), kStatusOk);
  }
  expect_same("a key of every type");
  std::ofstream(settings_->KeyDir(kLM, kServerSettingsKey) + "/values", std::ios::trunc)
      << "not a settings file\n";
  expect_same("a damaged key");
}

TEST_F(SettingsTest, ASnapshotKeepsWhatItReadAndANewOneSeesAChange) {
  ASSERT_EQ(settings_.settings().SaveServerSetting("ServerSettings", "JQPN", "200"), kStatusOk);
  const ServerSettingsSnapshot before(settings_.settings(), kSectionServerSettings);
  ASSERT_EQ(settings_.settings().SaveServerSetting("ServerSettings", "JQPN", "250"), kStatusOk);
  // The snapshot was taken between the two saves and stays at 200 while the store has moved on to
  // 250. Code that needs the current value has to read it singly or take a new snapshot.
  EXPECT_EQ(before.ReadServerSetting("JQPN", "0"), "200");
  EXPECT_EQ(settings_.settings().ReadServerSetting("ServerSettings", "JQPN", "0"), "250");
  EXPECT_EQ(ServerSettingsSnapshot(settings_.settings(), kSectionServerSettings)
                .ReadServerSetting("JQPN", "0"),
            "250");
}

TEST_F(SettingsTest, SetAutoLogonWritesTheAccountButNeverAPassword) {
  auto winlogon = [this](const char* name) { return Stored(kLM, kWinlogonKeyPath, name); };

  // Turned off: the flag and three empty account values.
  EXPECT_EQ(settings_.settings().SetAutoLogon(0, " ", " ", " "), kStatusOk);
  EXPECT_EQ(winlogon("AutoAdminLogon"), RegValue::Sz("0"));
  // A single space as argument writes an empty value. The empty text used in the next call
  // differs: it leaves the stored value alone.
  EXPECT_EQ(winlogon("DefaultUserName"), RegValue::Sz(""));
  EXPECT_EQ(winlogon("DefaultDomainName"), RegValue::Sz(""));
  EXPECT_EQ(winlogon("DefaultPassword"), RegValue::Sz(""));

  // Turned on with the stored account: only the flag changes.
  ASSERT_EQ(settings_->SetValue(kLM, kWinlogonKeyPath, "DefaultUserName", RegValue::Sz("bob")),
            kStatusOk);
  EXPECT_EQ(settings_.settings().SetAutoLogon(1, "", "", ""), kStatusOk);
  EXPECT_EQ(winlogon("AutoAdminLogon"), RegValue::Sz("1"));
  // The name planted before the call makes this visible; with an empty stored name, keeping and
  // clearing would look the same.
  EXPECT_EQ(winlogon("DefaultUserName"), RegValue::Sz("bob"));
  EXPECT_EQ(winlogon("DefaultDomainName"), RegValue::Sz(""));
  EXPECT_EQ(winlogon("DefaultPassword"), RegValue::Sz(""));

  // An entered account: user and domain are written, the password is not.
  EXPECT_EQ(settings_.settings().SetAutoLogon(1, "alice", "WORK", "s3cret-pw"), kStatusOk);
  EXPECT_EQ(winlogon("DefaultUserName"), RegValue::Sz("alice"));
  EXPECT_EQ(winlogon("DefaultDomainName"), RegValue::Sz("WORK"));
  EXPECT_EQ(winlogon("DefaultPassword"), RegValue::Sz(""));
  // Goes through the regular files under the store's root, so a password saved under some other
  // key or name would be found too.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(settings_.root())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str().find("s3cret-pw"), std::string::npos) << entry.path();
  }
}

TEST_F(SettingsTest, AProcessThatMayNotWriteTheStoreReadsDefaultsAndFailsToWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ASSERT_EQ(settings_.settings().SaveServerSetting("ServerSettings", "CLF", "12"), kStatusOk);
  // The settings object is copied into the function, and its outcomes come back as numbers to be
  // checked here: 1 when the read gave the default although 12 is stored, then the status of the
  // save.
  std::vector<int> results = testing::RunAsNobody([settings = settings_.settings()] {
    bool read_default = settings.ReadServerSetting("ServerSettings", "CLF", "10") == "10";
    return std::vector<int>{read_default ? 1 : 0,
                            settings.SaveServerSetting("ServerSettings", "TVal", "1")};
  });
  EXPECT_EQ(results, (std::vector<int>{1, kStatusAccessDenied}));
}

}  // namespace
}  // namespace vx
