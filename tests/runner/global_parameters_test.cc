/*
 * Checks how global parameters live as small files in a run folder: which names are accepted, how
 * a value is taken from a line, and how files are read, written and replaced. The fixture opens
 * the folder once from a run record and passes that descriptor to the read and write calls. The
 * tests prepare and inspect the same folder by path, so both routes must lead to one place. Links
 * planted in the folder, or on the way to it, must not lead outside.
 */
#include "runner/global_parameters.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runner/runner_harness.h"

namespace vx::runner {
namespace {

namespace fs = std::filesystem;
using vx::testing::ReadWholeFile;

TEST(GlobalParameterNameTest, OnlySafeNamesEndingInDollar) {
  for (const char* good : {"Out$", "a_b_c$", "X1$", "$", "VxSubmitUser$"}) {
    EXPECT_TRUE(IsGlobalParameterName(good)) << good;
  }
  for (const char* bad : {"Out", "../x$", "a/b$", "a..b$", "..$", "a b$", "a$b$", "x$\n", "",
                          "a\\b$", "-x$", "a_b.c$", "a.b$", ".x$"}) {
    EXPECT_FALSE(IsGlobalParameterName(bad)) << bad;
  }
  // The limit counts the dollar: 199 letters plus "$" make 200 and pass, one letter more makes 201
  // and fails.
  EXPECT_TRUE(IsGlobalParameterName(std::string(199, 'n') + "$"));
  EXPECT_FALSE(IsGlobalParameterName(std::string(200, 'n') + "$"));
}

TEST(GlobalParameterValueTest, TakesTheTextBetweenTheQuotes) {
  // A value is unquoted only when the line starts with a quote and a later one closes it. The last
  // quote closes, so "a"b" gives a"b, and text after it is dropped. A lone or unclosed quote stays
  // as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"\"value\"", "value"}, {"\"a\"b\"", "a\"b"}, {"\"\"", ""},         {"\"", "\""},
      {"\"open", "\"open"},   {"plain", "plain"},   {"x\"y\"", "x\"y\""}, {"", ""},
      {"\"a\" tail", "a"},
  };
  for (const auto& [line, value] : cases) EXPECT_EQ(GlobalParameterValue(line), value) << line;
}

// A run folder under the harness's scratch tree.
class RunFolderFilesTest : public ::testing::Test {
 protected:
  // The record must name the folder that run_folder() gives: user folder, then Nightly, then
  // 000042.
  void SetUp() override {
    state_.record.user_folder = folders_.user_folder();
    state_.record.task_name = "Nightly";
    state_.record.task_id = "000042";
    folder_ = OpenRunFolder(state_);
    ASSERT_GE(folder_, 0);
  }
  void TearDown() override {
    // TearDown also runs when the assertion in SetUp failed, and then there is no descriptor to
    // close.
    if (folder_ >= 0) ::close(folder_);
  }
  void Write(const std::string& name, const std::string& text) {
    // Binary mode keeps "\r\n" as given; the temporary stream closes at the end of the statement,
    // so the text is on disk before the next call.
    std::ofstream(folders_.run_folder() + name, std::ios::binary) << text;
  }
  std::string Outside() const { return folders_.user_folder() + "outside.txt"; }
  std::vector<std::string> RunFolderNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folders_.run_folder())) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no set order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  vx::testing::RunFolders folders_;
  RunState state_;
  int folder_ = -1;
};

TEST_F(RunFolderFilesTest, ReadsRegularFilesInCaseInsensitiveOrder) {
  Write("beta$.$$$", "two\n");
  Write("Alpha$.$$$", "\"one\"\r\nsecond line");
  Write("Quote$.$$$", "\"a\"b\"\r\n");
  Write("Blank$.$$$", "\r\n");
  Write(" Sp$ .$$$", "spaced");
  Write("X.Y$.$$$", "\"skipped: the name is X\"");
  Write(".hidden$.$$$", "x");
  Write("NoDollar.$$$", "x");
  // Unlike Blank$, whose empty first line gives an empty value, a file with no bytes gives no
  // parameter.
  Write("Empty$.$$$", "");
  Write("Long$.$$$", std::string(kMaxGlobalParameterLine + 1, 'v'));
  Write("other$.txt", "x");
  // Two files outside the run folder, so each guard is tried on its own.
  std::ofstream(Outside()) << "\"leak\"\r\n";
  std::ofstream(Outside() + ".2") << "\"leak\"\r\n";
  fs::create_symlink(Outside(), folders_.run_folder() + "Link$.$$$");
  // A hard link looks like a regular file, but its link count is two. With a shared target, the
  // symbolic link's target would have that count too.
  fs::create_hard_link(Outside() + ".2", folders_.run_folder() + "Hard$.$$$");
  // A plain blocking open of a FIFO for reading would wait for a writer and hang the test.
  ASSERT_EQ(::mkfifo((folders_.run_folder() + "Fifo$.$$$").c_str(), 0666), 0);
  fs::create_directory(folders_.run_folder() + "Dir$.$$$");

  // Byte order would put Blank$ before beta$; ignoring case, beta$ comes first. Sp$ leads because
  // its file name starts with a space, though the name is returned trimmed.
  const std::vector<GlobalParameter> expected = {
      {"Sp$", "spaced"}, {"Alpha$", "one"}, {"beta$", "two"}, {"Blank$", ""}, {"Quote$", "a\"b"}};
  EXPECT_EQ(ReadGlobalParameters(folder_), expected);
}

TEST_F(RunFolderFilesTest, WritesQuotedValueAndReplacesTheSameNameInAnyCase) {
  EXPECT_EQ(WriteGlobalParameter(folder_, "Out$", "v1"), "Out$.$$$");
  EXPECT_EQ(ReadWholeFile(folders_.run_folder() + "Out$.$$$"), "\"v1\"\r\n");
  // The file keeps the spelling it was first created with, and the returned name is that one, not
  // the caller's.
  EXPECT_EQ(WriteGlobalParameter(folder_, "OUT$", "v 2"), "Out$.$$$");
  EXPECT_EQ(ReadWholeFile(folders_.run_folder() + "Out$.$$$"), "\"v 2\"\r\n");
  EXPECT_EQ(RunFolderNames(), std::vector<std::string>{"Out$.$$$"});  // no temporary left

  struct stat st {};
  ASSERT_EQ(::stat((folders_.run_folder() + "Out$.$$$").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadGlobalParameters(folder_), (std::vector<GlobalParameter>{{"Out$", "v 2"}}));
}

TEST_F(RunFolderFilesTest, RefusesUnsafeNamesAndNeverWritesThroughALink) {
  EXPECT_EQ(WriteGlobalParameter(folder_, "../Escape$", "x"), "");
  EXPECT_EQ(WriteGlobalParameter(folder_, "a/b$", "x"), "");
  EXPECT_FALSE(fs::exists(folders_.user_folder() + "Nightly/Escape$.$$$"));
  EXPECT_EQ(RunFolderNames(), std::vector<std::string>{});

  std::ofstream(Outside()) << "untouched";
  fs::create_symlink(Outside(), folders_.run_folder() + "Link$.$$$");
  // The link itself is replaced by a regular file, so its target keeps its text.
  EXPECT_EQ(WriteGlobalParameter(folder_, "link$", "new"), "Link$.$$$");
  EXPECT_EQ(ReadWholeFile(Outside()), "untouched");
  EXPECT_FALSE(fs::is_symlink(folders_.run_folder() + "Link$.$$$"));
  EXPECT_EQ(ReadWholeFile(folders_.run_folder() + "Link$.$$$"), "\"new\"\r\n");
}

TEST_F(RunFolderFilesTest, RunFolderIsNotReachedThroughALink) {
  // The task folder replaced by a link to another task's folder.
  fs::create_directories(folders_.user_folder() + "Other/000042");
  // Other holds a real 000042, so following the link would find a folder; -1 shows that the link
  // itself is refused.
  fs::rename(folders_.user_folder() + "Nightly", folders_.user_folder() + "Moved");
  fs::create_symlink(folders_.user_folder() + "Other", folders_.user_folder() + "Nightly");
  EXPECT_EQ(OpenRunFolder(state_), -1);
  // This removes only the link; Other stays for the second case, where the last part of the path
  // is the link.
  fs::remove(folders_.user_folder() + "Nightly");
  fs::create_directories(folders_.user_folder() + "Nightly");
  fs::create_directory_symlink(folders_.user_folder() + "Other/000042",
                               folders_.user_folder() + "Nightly/000042");
  EXPECT_EQ(OpenRunFolder(state_), -1);

  state_.record.task_name = "..";
  EXPECT_EQ(OpenRunFolder(state_), -1);
}

}  // namespace
}  // namespace vx::runner
