/*
 * Tests the folder survey against a real temporary directory tree in which the queue root "q" sits
 * beside an "outside" folder that lookups must not reach. One test looks into single run folders,
 * whole, tampered with or absent, and checks what is listed and whether the info file's bytes come
 * back. The other runs a mixed batch at several worker counts and compares each finding, by
 * position, with the same lookup made alone. The fixture builds the tree before each test and
 * removes it afterwards.
 */
#include "engine/folder_survey.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/file_bytes.h"

namespace vx::engine {
namespace {

namespace fs = std::filesystem;

using testing::WriteBytes;

class FolderSurveyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array, and base_ may copy it
    // only after the call.
    char pattern[] = "/tmp/vx-survey-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    fs::create_directories(Q(""));
    fs::create_directories(base_ + "/outside");
    WriteBytes(base_ + "/outside/Info.vxi", "secret\r\n");
    ASSERT_TRUE(QueueFs::Open(Q(""), &fs_).ok());
  }
  void TearDown() override { fs::remove_all(base_); }

  // The path on disk of rel. Calls on fs_ take rel itself, since fs_ is opened at Q("").
  std::string Q(const std::string& rel) const { return base_ + "/q/" + rel; }
  // A run folder rel holding a report, its marker and an info file.
  void MakeRun(const std::string& rel, const std::string& info) {
    fs::create_directories(Q(rel));
    WriteBytes(Q(rel) + "/Velmora.ctf", "made\r\n");
    WriteBytes(Q(rel) + "/ACTIVE.ACT", "Active Task\r\n");
    WriteBytes(Q(rel) + "/Info.vxi", info);
  }
  static std::vector<std::string> Names(const std::vector<FolderName>& entries) {
    std::vector<std::string> names;
    for (const FolderName& entry : entries) names.push_back(entry.name);
    return names;
  }

  std::string base_;
  QueueFs fs_;
};

TEST_F(FolderSurveyTest, ARunFolderIsReadOnlyWhenItAndItsInfoFileAreTheServersKind) {
  MakeRun("plain", "Task=1\r\n");
  MakeRun("linked-info", "");
  // The link calls fail on an existing name, so the file MakeRun wrote has to go first.
  fs::remove(Q("linked-info/Info.vxi"));
  fs::create_hard_link(base_ + "/outside/Info.vxi", Q("linked-info/Info.vxi"));
  MakeRun("symlinked-info", "");
  fs::remove(Q("symlinked-info/Info.vxi"));
  fs::create_symlink(base_ + "/outside/Info.vxi", Q("symlinked-info/Info.vxi"));
  // One byte above the limit: the folder is still listed, but its info file is not returned.
  MakeRun("huge-info", std::string(kMaxInfoFileBytes + 1, 'x'));
  MakeRun("no-info", "");
  fs::remove(Q("no-info/Info.vxi"));
  fs::create_directory_symlink(base_ + "/outside", Q("link"));
  struct Case {
    std::string rel;
    bool listed;
    std::optional<std::string> info;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", true, "Task=1\r\n"},
           {"linked-info", true, std::nullopt},
           {"symlinked-info", true, std::nullopt},
           {"huge-info", true, std::nullopt},
           {"no-info", true, std::nullopt},
           {"link", false, std::nullopt},
           {"missing", false, std::nullopt},
           {"../outside", false, std::nullopt},
       }) {
    SCOPED_TRACE(c.rel);
    const RunFolderLook look = LookIntoRunFolder(fs_, c.rel);
    EXPECT_EQ(look.listed, c.listed);
    EXPECT_EQ(look.info_file, c.info);
    if (!c.listed) EXPECT_TRUE(look.entries.empty());
  }
  // MakeRun writes Velmora.ctf first, so this order shows that the entries come back sorted by
  // name.
  EXPECT_EQ(Names(LookIntoRunFolder(fs_, "plain").entries),
            (std::vector<std::string>{"ACTIVE.ACT", "Info.vxi", "Velmora.ctf"}));
  EXPECT_FALSE(ListFolderBelowRoot(fs_, "link").has_value());
  EXPECT_FALSE(ListFolderBelowRoot(fs_, "missing").has_value());
}

TEST_F(FolderSurveyTest, ABatchOnManyWorkersFindsWhatEachLookFindsAloneInOrder) {
  SurveyOrder order;
  for (int n = 0; n < 60; ++n) {
    const std::string parent = "acct/T" + std::to_string(n % 7);
    const std::string rel = parent + "/" + std::to_string(n);
    MakeRun(rel, "Task=" + std::to_string(n) + "\r\n");
    // Six of the 60 names point at nothing: n = 9 makes acct/T2/9 but asks for acct/T2/9-missing.
    order.run_folders.push_back(n % 10 == 9 ? rel + "-missing" : rel);
  }
  // Runs go to T0 to T6 only, as n % 7 stays below 7, so the eighth folder, T7, is absent.
  for (int n = 0; n < 8; ++n) order.folders.push_back("acct/T" + std::to_string(n));
  // One worker, a few, and more than there are run folders.
  for (int workers : {1, 4, 64}) {
    SCOPED_TRACE(workers);
    const SurveyFindings found = SurveyFolders(fs_, order, workers);
    ASSERT_EQ(found.run_folders.size(), order.run_folders.size());
    ASSERT_EQ(found.folders.size(), order.folders.size());
    for (std::size_t i = 0; i < order.run_folders.size(); ++i) {
      const RunFolderLook alone = LookIntoRunFolder(fs_, order.run_folders[i]);
      EXPECT_EQ(found.run_folders[i].listed, alone.listed) << order.run_folders[i];
      EXPECT_EQ(found.run_folders[i].info_file, alone.info_file) << order.run_folders[i];
      EXPECT_EQ(Names(found.run_folders[i].entries), Names(alone.entries));
    }
    for (std::size_t k = 0; k < order.folders.size(); ++k) {
      const auto alone = ListFolderBelowRoot(fs_, order.folders[k]);
      // Fatal on a mismatch, because the next check dereferences the batch's result whenever the
      // lone one has a value.
      ASSERT_EQ(found.folders[k].has_value(), alone.has_value()) << order.folders[k];
      if (alone) EXPECT_EQ(Names(*found.folders[k]), Names(*alone));
    }
    EXPECT_FALSE(found.folders[7].has_value()) << "acct/T7 was never made";
  }
  EXPECT_TRUE(SurveyFolders(fs_, SurveyOrder{}, 4).run_folders.empty());
}

}  // namespace
}  // namespace vx::engine
