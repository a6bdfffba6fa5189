/*
 * Checks folder lookup and file-name search against real files. Each test builds its own tree in a
 * fresh scratch folder through Touch and create_directories, then asks FolderExists or
 * FindFileName about paths inside it. FindFileName gives back only the last name of the path, or
 * an empty string when nothing matches. Names without wildcards are compared exactly, while names
 * with * or ? ignore case.
 */
#include "store/file_helpers.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/run_as_nobody.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

// A scratch folder per test; the working directory is put back afterwards.
class FileHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/vx_files_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    previous_cwd_ = fs::current_path();
  }
  void TearDown() override {
    // Must come before the removal: a test may have moved into the scratch folder, and the next
    // SetUp's current_path() would throw in a deleted directory.
    fs::current_path(previous_cwd_);
    // Listing and deleting the contents needs the owner's rights on the root, which a test may
    // have replaced.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  // Creates an empty file (and its folders) under the scratch folder.
  std::string Touch(const std::string& relative) {
    fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the path is returned.
    std::ofstream(path).put('x');
    return path.string();
  }
  std::string Path(const std::string& relative) const { return (root_ / relative).string(); }

  fs::path root_;
  fs::path previous_cwd_;
};

TEST_F(FileHelpersTest, FolderExistsIgnoresTheTrailingSeparator) {
  fs::create_directories(root_ / "sub");
  Touch("file.txt");
  struct Case {
    std::string path;
    bool exists;
  } cases[] = {
      {Path("sub"), true},          {Path("sub") + "/", true},      {root_.string(), true},
      {root_.string() + "/", true}, {Path("file.txt"), false},      {Path("file.txt") + "/", false},
      {Path("missing"), false},     {Path("missing") + "/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(FolderExists(c.path), c.exists) << c.path;
}

TEST_F(FileHelpersTest, FolderExistsOfAnEmptyPathAsksAboutTheRoot) {
  EXPECT_TRUE(FolderExists(""));
}

TEST_F(FileHelpersTest, FolderThatCannotBeListedDoesNotExist) {
  // Root lists every folder, so the check runs as an unprivileged user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  fs::create_directories(root_ / "locked");
  // Mode 0701: other users may pass through the root to reach "locked" but may not list it.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
  fs::permissions(root_ / "locked", fs::perms::owner_all | fs::perms::others_exec,
                  fs::perm_options::replace);
  const std::string locked = Path("locked");
  const std::string open_root = root_.string();
  std::vector<int> seen = testing::RunAsNobody([&] {
    return std::vector<int>{FolderExists(locked), FolderExists(open_root)};
  });
  // Stops here on a short result, because the lines below index into it.
  ASSERT_EQ(seen.size(), 2u) << "could not run as nobody";
  EXPECT_EQ(seen[0], 0);  // can enter but not list
  EXPECT_EQ(seen[1], 0);  // the scratch root has no read right for others either
}

TEST_F(FileHelpersTest, LiteralNamesMustExistExactly) {
  Touch("q/Velmora.ctf");
  Touch("q/classes.dat");
  EXPECT_EQ(FindFileName(Path("q/Velmora.ctf")), "Velmora.ctf");
  // Differs from classes.dat only in case, which is enough to miss without a wildcard.
  EXPECT_EQ(FindFileName(Path("q/Classes.dat")), "");
  EXPECT_EQ(FindFileName(Path("q/Missing.ctf")), "");
  EXPECT_EQ(FindFileName(Path("q")), "q");  // a folder is an entry too
  EXPECT_EQ(FindFileName(Path("q/.")), "");
  EXPECT_EQ(FindFileName(Path("q/..")), "");
  EXPECT_EQ(FindFileName(Path("q/")), "");
}

TEST_F(FileHelpersTest, WildcardsMatchIgnoringCaseAndGiveTheFirstNameInOrder) {
  Touch("one/A.VXF");
  // Made before a.vxf, so an answer in creation order would differ from the sorted one expected
  // below.
  Touch("many/b.vxf");
  Touch("many/a.vxf");
  Touch("many/c.txt");
  Touch("hidden/.task.vxf");
  fs::create_directories(root_ / "dirs/sub");
  Touch("bare/noext");
  fs::create_directories(root_ / "empty");
  struct Case {
    const char* pattern;
    const char* found;
  } cases[] = {
      {"one/*.vxf", "A.VXF"},
      {"many/*.vxf", "a.vxf"},
      {"many/?.TXT", "c.txt"},
      {"many/*", "a.vxf"},
      {"many/*.*", "a.vxf"},
      {"many/x*", ""},
      {"hidden/*.vxf", ".task.vxf"},
      {"dirs/s*", "sub"},
      {"bare/*.*", "noext"},
      {"empty/*", ""},
      {"empty/*.*", ""},
      {"missing/*.vxf", ""},
      {"one/A.VXF/*", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FindFileName(Path(c.pattern)), c.found) << c.pattern;
}

// "*ab" on "abab" needs the star to be retried: stopping at the first "ab" would leave two
// characters over.
TEST_F(FileHelpersTest, WildcardMatcherFollowsStarsAndQuestionMarks) {
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  } cases[] = {
      {"aXbYc", "a*b*c", true},     {"abc", "a*b*c", true},          {"ab", "abc*", false},
      {"ab", "*b", true},           {"abab", "*ab", true},           {"abc", "a?c", true},
      {"ac", "a?c", false},         {"job.vxf.bak", "*.vxf", false}, {"a.b.vxf", "*.vxf", true},
      {"task.vxf", "T*.V?F", true}, {"task.vxf", "task.v?", false},  {"x", "**", true},
  };
  for (const Case& c : cases) {
    // Leaves one candidate per case. Otherwise "abc" from the second case would still be there to
    // match "abc*" in the third, which expects nothing.
    fs::remove_all(root_ / "m");
    Touch(std::string("m/") + c.name);
    EXPECT_EQ(FindFileName(Path(std::string("m/") + c.pattern)), c.match ? c.name : "")
        << c.name << " ~ " << c.pattern;
  }
}

TEST_F(FileHelpersTest, PatternWithoutFolderSearchesTheCurrentDirectory) {
  Touch("cwd/A.VXF");
  fs::current_path(root_ / "cwd");
  EXPECT_EQ(FindFileName("*.vxf"), "A.VXF");
  EXPECT_EQ(FindFileName("A.VXF"), "A.VXF");
  // The same letters that match as "*.vxf" above find nothing as a literal name.
  EXPECT_EQ(FindFileName("a.vxf"), "");
}

}  // namespace
}  // namespace vx
