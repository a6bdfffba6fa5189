/*
 * Exercises the text replacement and the edit that is held in memory between calls. A call that
 * names an input file loads it into the pending edit and replaces there; a call without a file
 * name works on the text already pending; a save writes the result under the output name. The
 * fixture keeps one pending edit and one message for a whole test, so the order of calls matters
 * and each message has to be checked before the next call. The last two tests cover which folder
 * relative names start from and whose rights the file work uses.
 */
#include "runner/file_edit.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_settings_store.h"
#include "support/file_bytes.h"
#include "support/test_account.h"

namespace vx::runner {
namespace {

namespace fs = std::filesystem;
using vx::testing::ReadBytes;
using vx::testing::WriteBytes;

TEST(ReplaceAllTest, ReplacesEveryOccurrenceLeftToRightWithoutOverlap) {
  struct Case {
    std::string text, find, replacement;
    bool ignore_case;
    std::string result;
  };
  // Scanning resumes behind each match: in "aaa" the find text "aa" takes the first two letters,
  // and the single "a" left over cannot match, which gives "ba". An empty find text returns the
  // input unchanged.
  const std::vector<Case> cases = {
      {"Hello World world", "world", "Earth", false, "Hello World Earth"},
      {"Hello World world", "WORLD", "Earth", true, "Hello Earth Earth"},
      {"aaa", "aa", "b", false, "ba"},
      {"abab", "a", "aa", false, "aabaab"},          // the replacement is not searched again
      {"a.b*c", ".b*", "+", false, "a+c"},           // no pattern characters
      {"x\xE9x\xC9", "\xE9", "e", true, "xex\xC9"},  // only ASCII letters fold
      {"remove all", "remove all", "", false, ""},
      {"text", "", "x", true, "text"},
      {"", "a", "b", true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplaceAll(c.text, c.find, c.replacement, c.ignore_case), c.result) << c.text;
  }
}

// A scratch folder standing for the step's folder.
class FileEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vx_edit_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    files_.folder = folder_;
    files_.identity = CurrentFileIdentity();
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string Path(const std::string& name) const { return folder_ + "/" + name; }
  // Acts on the shared pending_ and replaces message_. Case is ignored unless a test passes
  // another mode.
  int Replace(const std::string& arguments, EditMode mode = EditMode::kReplaceIgnoreCase) {
    return EditFileReplace(arguments, mode, &pending_, files_, &message_);
  }
  int Save() { return EditFileReplace("", EditMode::kSavePending, &pending_, files_, &message_); }
  // Directory iteration has no fixed order, so the names are sorted to let a test compare the
  // whole listing, including any leftover file.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Absolute path of the scratch folder. Tests reach files through Path(), while the edit calls
  // mostly get bare names that resolve against files_.folder.
  std::string folder_;
  EditFiles files_;
  PendingEdit pending_;
  std::string message_;
};

TEST_F(FileEditTest, RefusesIncompleteOrExcessArguments) {
  struct Case {
    std::string arguments;
    int result;
    std::string message;
  };
  // A quoted empty word counts as given: as find text it is refused as empty, but as replacement
  // it is accepted, so that case gets as far as the check for a pending edit. Text directly after
  // a closing quote starts another word, which makes "out"x two words and five in all.
  const std::vector<Case> cases = {
      {"", kEditNoFindText, "Empty command line\r\n"},
      {"   ", kEditNoFindText, "Empty command line\r\n"},
      {"\"\" x f", kEditNoFindText, "Empty command line\r\n"},
      {"find", kEditNoReplacement, "Second change parameter missing\r\n"},
      {"find   ", kEditNoReplacement, "Second change parameter missing\r\n"},
      {"a b in out more", kEditTooManyWords, "Too much parameters\r\n"},
      {"a b in \"out\"x", kEditTooManyWords, "Too much parameters\r\n"},
      {"a b", kEditNoPendingEdit, "Edit file missing"},
      {"a \"\"", kEditNoPendingEdit, "Edit file missing"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Replace(c.arguments), c.result) << c.arguments;
    EXPECT_EQ(message_, c.message) << c.arguments;
  }
}

TEST_F(FileEditTest, EditsInMemoryAndWritesOnceOnSave) {
  WriteBytes(Path("in.txt"), "Hello World\r\nworld");  // no line end at the close
  EXPECT_EQ(Replace("world Earth in.txt"), kEditLoaded);
  EXPECT_EQ(message_, "\r\nFile in.txt opened (18 bytes)\r\nReplace succesful (18 bytes)");
  EXPECT_EQ(pending_.output_name, "in.txt");

  // The replacement is one quoted word in which a doubled quote stands for a single one, so it
  // reads Big "E", 7 bytes. Two matches of 5 bytes grow the text from 18 to 22. With no file
  // named, the result is kEditReplaced instead of kEditLoaded.
  EXPECT_EQ(Replace("Earth \"Big \"\"E\"\"\"", EditMode::kReplaceExact), kEditReplaced);
  EXPECT_EQ(message_, "Replace succesful (22 bytes)");
  EXPECT_EQ(ReadBytes(Path("in.txt")), "Hello World\r\nworld");  // nothing written yet

  EXPECT_EQ(Save(), kEditSaved);
  EXPECT_EQ(message_, "File in.txt (22 bytes) saved\r\n");
  EXPECT_EQ(ReadBytes(Path("in.txt")), "Hello Big \"E\"\r\nBig \"E\"");
  EXPECT_FALSE(pending_.pending());
  EXPECT_EQ(Names(), std::vector<std::string>{"in.txt"});  // no temporary file left

  // The successful save cleared the pending edit, so a second one has nothing to write and leaves
  // the message empty.
  EXPECT_EQ(Save(), kEditNothingToSave);
  EXPECT_EQ(message_, "");
}

TEST_F(FileEditTest, WritesToTheOutputFileAndLeavesTheInput) {
  WriteBytes(Path("in.txt"), "abc");
  fs::create_directory(Path("sub"));
  EXPECT_EQ(Replace("b X in.txt sub/out.txt"), kEditLoaded);
  EXPECT_EQ(Save(), kEditSaved);
  EXPECT_EQ(message_, "File sub/out.txt (3 bytes) saved\r\n");
  EXPECT_EQ(ReadBytes(Path("sub/out.txt")), "aXc");
  EXPECT_EQ(ReadBytes(Path("in.txt")), "abc");
}

TEST_F(FileEditTest, ANewInputFileSavesThePendingEditFirst) {
  WriteBytes(Path("one.txt"), "one");
  WriteBytes(Path("two.txt"), "two");
  EXPECT_EQ(Replace("one 1 one.txt"), kEditLoaded);
  // The absolute path is used as it stands and repeated in the message. This second edit is never
  // saved, which is why two.txt still holds its old bytes at the end.
  EXPECT_EQ(Replace("two 2 " + Path("two.txt")), kEditLoaded);
  EXPECT_EQ(message_, "File one.txt (1 bytes) saved\r\n\r\nFile " + Path("two.txt") +
                          " opened (3 bytes)\r\nReplace succesful (1 bytes)");
  EXPECT_EQ(ReadBytes(Path("one.txt")), "1");
  EXPECT_EQ(ReadBytes(Path("two.txt")), "two");
}

TEST_F(FileEditTest, AnInputFileMustBeARegularFileThatCanBeOpened) {
  fs::create_directory(Path("folder"));
  // A plain open of a fifo for reading waits until a writer appears, which would hang the test
  // here.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);  // must not block
  for (const std::string name : {"missing.txt", "folder", "fifo"}) {
    EXPECT_EQ(Replace("a b " + name), kEditNoInputFile) << name;
    EXPECT_EQ(message_, "Error on input file " + name + "\r\n");
  }
  EXPECT_FALSE(pending_.pending());
}

TEST_F(FileEditTest, LoadsAtMostFiveMillionBytes) {
  WriteBytes(Path("limit.txt"), std::string(5'000'000, 'a'));
  EXPECT_EQ(Replace("a b limit.txt"), kEditLoaded);
  EXPECT_EQ(pending_.text, std::string(5'000'000, 'b'));
  // Saving empties the pending edit; otherwise the next load would first have to save it. The last
  // check can then show that a refused file leaves nothing pending.
  EXPECT_EQ(Save(), kEditSaved);

  WriteBytes(Path("big.txt"), std::string(5'000'001, 'a'));
  EXPECT_EQ(Replace("a b big.txt"), kEditFileTooLarge);
  EXPECT_EQ(message_, "Edit file > 5.000.000 bytes - big.txt (5000001 bytes)\r\n");
  EXPECT_FALSE(pending_.pending());
}

TEST_F(FileEditTest, AnEmptiedTextIsSaved) {
  WriteBytes(Path("all.txt"), "ALL");
  EXPECT_EQ(Replace("all \"\" all.txt"), kEditLoaded);
  EXPECT_EQ(message_, "\r\nFile all.txt opened (3 bytes)\r\nReplace succesful (0 bytes)");
  EXPECT_EQ(Save(), kEditSaved);
  EXPECT_EQ(message_, "File all.txt (0 bytes) saved\r\n");
  EXPECT_EQ(ReadBytes(Path("all.txt")), "");

  // An empty input file is an edit too.
  EXPECT_EQ(Replace("x y all.txt new.txt"), kEditLoaded);
  // Nothing matched in the empty text, yet the load alone makes an edit, so whether one is pending
  // cannot be judged by the text being empty.
  EXPECT_EQ(Save(), kEditSaved);
  EXPECT_TRUE(fs::exists(Path("new.txt")));
}

TEST_F(FileEditTest, AFailedSaveKeepsTheEditPendingAndTheOldFile) {
  WriteBytes(Path("in.txt"), "abc");
  fs::create_directory(Path("dir"));
  fs::create_symlink(Path("in.txt"), Path("link"));
  struct Case {
    std::string output;
    int result;
  };
  // The first case fails because its folder does not exist, the other two at the step that puts
  // the file in place. A bare rename would replace a symbolic link itself, so the link has to be
  // refused explicitly. It stays last because the checks after the loop rely on its edit still
  // being pending.
  for (const Case& c : std::vector<Case>{{"nofolder/out.txt", kEditWriteFailed},
                                         {"dir", kEditRenameFailed},
                                         {"link", kEditRenameFailed}}) {
    // Without this reset the next load would try to save the edit that just failed and return that
    // error.
    pending_ = PendingEdit{};
    EXPECT_EQ(Replace("b X in.txt " + c.output), kEditLoaded) << c.output;
    EXPECT_EQ(Save(), c.result) << c.output;
    EXPECT_EQ(message_, "ERROR - File NOT saved: " + c.output + "\r\n");
    EXPECT_EQ(pending_.output_name, c.output);
    EXPECT_EQ(pending_.text, "aXc");
  }
  EXPECT_TRUE(fs::is_symlink(Path("link")));
  EXPECT_EQ(ReadBytes(Path("in.txt")), "abc");
  EXPECT_EQ(Names(), (std::vector<std::string>{"dir", "in.txt", "link"}));

  // The unsaved edit stops the next file's load instead of being dropped.
  EXPECT_EQ(Replace("a Y in.txt"), kEditRenameFailed);
  EXPECT_EQ(message_, "ERROR - File NOT saved: link\r\n");
  EXPECT_EQ(pending_.output_name, "link");
}

TEST_F(FileEditTest, TheSavedFileKeepsItsPermissions) {
  WriteBytes(Path("mode.txt"), "abc");
  ASSERT_EQ(::chmod(Path("mode.txt").c_str(), 0640), 0);
  EXPECT_EQ(Replace("a b mode.txt"), kEditLoaded);
  EXPECT_EQ(Save(), kEditSaved);
  struct stat status {};
  ASSERT_EQ(::stat(Path("mode.txt").c_str(), &status), 0);
  // 0640 differs both from the 0600 of a mkstemp file and from the 0644 usual under umask 022, so
  // a match shows that the mode was carried over. The mask removes the file type bits.
  EXPECT_EQ(status.st_mode & 0777, 0640u);
}

TEST(EditFilesForRunTest, RelativeNamesResolveAgainstTheWorkingDirectoryElseTheRunFolder) {
  const SystemClock clock;
  vx::testing::TempSettingsStore store;
  const RunnerKeys keys(store.settings());
  // The state holds the addresses of clock and keys, so both are declared before it and outlive
  // it.
  RunState state{.clock = &clock};
  state.keys = &keys;
  state.run_folder = "/runs/task/000001/";
  state.environment = {"W=/srv/work"};
  // %W% is filled in from the run's environment, giving /srv/work/sub. A blank working directory
  // falls back to the run folder.
  state.record.work_dir = "%W%/sub";
  EXPECT_EQ(EditFilesForRun(state).folder, "/srv/work/sub");
  state.record.work_dir = "   ";
  EXPECT_EQ(EditFilesForRun(state).folder, "/runs/task/000001/");
}

// Reads and writes happen with the task user's rights.
TEST_F(FileEditTest, EditsWithTheTaskUsersRights) {
  if (const std::string why = vx::testing::LogonTestsUnavailable(); !why.empty())
    GTEST_SKIP() << why;
  const struct passwd* user = ::getpwnam(vx::testing::kTestUser);
  ASSERT_NE(user, nullptr);
  files_.identity = FileIdentity{user->pw_uid, user->pw_gid, {user->pw_gid}};
  // mkdtemp creates the folder with mode 0700. Unless others may enter it, open.txt would be out
  // of reach too, and the refusal of secret.txt would say nothing about that file's own mode.
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  WriteBytes(Path("secret.txt"), "root only");
  ASSERT_EQ(::chmod(Path("secret.txt").c_str(), 0600), 0);
  WriteBytes(Path("open.txt"), "anyone");
  ASSERT_EQ(::chmod(Path("open.txt").c_str(), 0644), 0);

  EXPECT_EQ(Replace("root x secret.txt"), kEditNoInputFile);
  EXPECT_EQ(Replace("any ALL open.txt"), kEditLoaded);
  EXPECT_EQ(Save(), kEditWriteFailed);  // the folder is root's
  EXPECT_EQ(ReadBytes(Path("open.txt")), "anyone");

  // Saving needs write permission on the folder, not just on the file. Once the user owns the
  // folder, the edit kept from the failed save goes through without being loaded again.
  ASSERT_EQ(::chown(folder_.c_str(), user->pw_uid, user->pw_gid), 0);
  EXPECT_EQ(Save(), kEditSaved);
  struct stat status {};
  ASSERT_EQ(::stat(Path("open.txt").c_str(), &status), 0);
  // The test process created open.txt, so the new owner shows that the save put a file made by the
  // task user in its place.
  EXPECT_EQ(status.st_uid, user->pw_uid);
  EXPECT_EQ(ReadBytes(Path("open.txt")), "ALLone");
}

}  // namespace
}  // namespace vx::runner
