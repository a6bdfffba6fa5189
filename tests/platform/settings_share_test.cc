#include "platform/settings_share.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/path.h"
#include "platform/settings_store.h"
#include "support/run_as_nobody.h"

namespace vx {
namespace {

constexpr Hive kLM = Hive::kLocalMachine;
constexpr char kShared[] = "Software\\Pellucor\\Velmora Server\\ClientSettings";
constexpr char kPrivate[] = "Software\\Pellucor\\Velmora Server\\ServerSettings";
// A group that neither nobody nor any account of the machine is in.
constexpr gid_t kGroup = 54321;

// A store under a fresh root that its owner alone may enter, holding a key
// to share and a private key beside it.
class SettingsShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files a group and drop to nobody";
    char pattern[] = "/tmp/vx-share-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    store_.emplace(HiveDirsUnder(root_));
    for (const char* key : {kShared, kPrivate}) {
      ASSERT_EQ(store_->CreateKey(kLM, key), kStatusOk);
      ASSERT_EQ(store_->SetValue(kLM, key, "Secret", RegValue::Sz(key)), kStatusOk);
    }
  }
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // As nobody in groups: the statuses of reading both keys' values, and
  // whether the shared one read as expected.
  std::vector<int> ReadBothAsNobody(const std::vector<gid_t>& groups,
                                    const std::string& expected) const {
    return testing::RunAsNobody(
        [&] {
          RegValue shared, other;
          return std::vector<int>{store_->QueryValue(kLM, kShared, "Secret", &shared),
                                  shared.bytes == expected ? 1 : 0,
                                  store_->QueryValue(kLM, kPrivate, "Secret", &other)};
        },
        groups);
  }

  std::string root_;
  std::optional<SettingsStore> store_;
};

TEST_F(SettingsShareTest, MembersReadTheSharedKeyAloneAndWritesKeepTheShare) {
  EXPECT_EQ(ReadBothAsNobody({kGroup}, kShared),
            (std::vector<int>{kStatusAccessDenied, 0, kStatusAccessDenied}));

  ASSERT_EQ(ShareKeyWithGroup(*store_, kLM, kShared, kGroup), std::nullopt);
  EXPECT_EQ(ReadBothAsNobody({kGroup}, kShared),
            (std::vector<int>{kStatusOk, 1, kStatusAccessDenied}));
  EXPECT_EQ(ReadBothAsNobody({}, kShared),
            (std::vector<int>{kStatusAccessDenied, 0, kStatusAccessDenied}));

  // A rewrite of the shared file keeps its group and rights.
  ASSERT_EQ(store_->SetValue(kLM, kShared, "Secret", RegValue::Sz("changed")), kStatusOk);
  EXPECT_EQ(ReadBothAsNobody({kGroup}, "changed"),
            (std::vector<int>{kStatusOk, 1, kStatusAccessDenied}));
  const std::string dir = store_->KeyDir(kLM, kShared);
  for (const auto& [path, mode] :
       {std::pair{dir, 0750u}, std::pair{JoinPath(dir, kKeyValuesFile), 0640u}}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_gid, kGroup) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
  // The root still lets nobody else in: others gained nothing.
  struct stat top {};
  ASSERT_EQ(::stat(root_.c_str(), &top), 0);
  EXPECT_EQ(top.st_mode & 0007, 0u);
}

TEST_F(SettingsShareTest, AMissingKeyIsNamed) {
  const std::optional<std::string> problem =
      ShareKeyWithGroup(*store_, kLM, "Software\\Missing", kGroup);
  ASSERT_NE(problem, std::nullopt);
  EXPECT_NE(problem->find(store_->KeyDir(kLM, "Software\\Missing")), std::string::npos) << *problem;
}

}  // namespace
}  // namespace vx
