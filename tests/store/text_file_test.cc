/*
 * Checks how TextFile reads and writes lines, using real files in a temporary folder made for each
 * test. Input mode splits the bytes at line ends and raises an error past the last line. Output
 * mode puts its lines under the target name only when Commit is called; until then the old content
 * stays, and an object destroyed without a Commit leaves nothing behind. Helpers read and write
 * raw bytes, so the expected content does not depend on TextFile itself.
 */
#include "store/text_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "store/vx_error.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

class TextFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place and creates the folder, so it needs a
    // writable buffer, and the name is taken only afterwards.
    std::string pattern = ::testing::TempDir() + "text_file_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string PathOf(const std::string& name) const { return (folder_ / name).string(); }

  void WriteRaw(const std::string& path, const std::string& bytes) const {
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before TextFile opens the path. Binary mode leaves the line ends as given.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::string ReadRaw(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  fs::path folder_;
};

// Runs body and returns the VxError it raised; fails when none was raised.
template <typename Body>
VxError ErrorOf(Body body) {
  try {
    body();
  } catch (const VxError& e) {
    return e;
  }
  // ADD_FAILURE marks the test as failed but does not leave the function, so a value must still be
  // returned.
  ADD_FAILURE() << "no error raised";
  return VxError(0, "", "");
}

TEST_F(TextFileTest, LinesEndAtCrLfOrALoneLfOrCr) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\n\rb", {"a", "", "b"}},
      {"a\r\r\nb", {"a", "", "b"}},
      {"\r\n", {""}},
      {std::string("x\0y\r\n", 5), {std::string("x\0y", 3)}},
  };
  // A last line needs no line end, and a final line end adds no empty line. CR then LF is one end,
  // but LF then CR is two, hence the empty line in "a\n\rb". In "a\r\r\nb" the first CR stands
  // alone and the second pairs with the LF.
  const std::string path = PathOf("in.txt");
  for (const Case& c : cases) {
    WriteRaw(path, c.bytes);
    TextFile file(path, TextFile::Mode::kInput);
    std::vector<std::string> lines;
    while (!file.IsEOF()) lines.push_back(file.ReadLine());
    EXPECT_EQ(lines, c.lines) << c.bytes;
  }
}

TEST_F(TextFileTest, ReadingPastTheEndRaisesError62) {
  const std::string path = PathOf("in.txt");
  WriteRaw(path, "only\r\n");
  TextFile file(path, TextFile::Mode::kInput);
  EXPECT_EQ(file.ReadLine(), "only");
  EXPECT_TRUE(file.IsEOF());
  const VxError error = ErrorOf([&] { file.ReadLine(); });
  EXPECT_EQ(error.number(), kErrInputPastEnd);
  EXPECT_EQ(error.description(), "Input past end of file");
}

TEST_F(TextFileTest, OpenFailuresNameThePath) {
  const std::string missing = PathOf("missing.txt");
  VxError error = ErrorOf([&] { TextFile file(missing, TextFile::Mode::kInput); });
  EXPECT_EQ(error.number(), 53);
  EXPECT_NE(error.description().find(missing), std::string::npos) << error.description();

  const std::string in_missing_folder = PathOf("no/such/folder.txt");
  error = ErrorOf([&] { TextFile file(in_missing_folder, TextFile::Mode::kOutput); });
  EXPECT_EQ(error.number(), 53);
  EXPECT_NE(error.description().find(in_missing_folder), std::string::npos);

  error = ErrorOf([&] { TextFile file(folder_.string(), TextFile::Mode::kInput); });
  EXPECT_EQ(error.number(), 75);
  EXPECT_NE(error.description().find(folder_.string()), std::string::npos);
}

TEST_F(TextFileTest, WritesLinesWithCrLfOnCommit) {
  const std::string path = PathOf("out.txt");
  {
    TextFile file(path, TextFile::Mode::kOutput);
    file.WriteLine("first");
    file.WriteLine("");
    file.WriteLine(std::string("a\0b", 3));
    EXPECT_FALSE(fs::exists(path));
    file.Commit();
  }
  EXPECT_EQ(ReadRaw(path), std::string("first\r\n\r\na\0b\r\n", 14));
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"out.txt"});
}

TEST_F(TextFileTest, ReplacesTheOldFileOnlyOnCommit) {
  const std::string path = PathOf("Classes.dat");
  WriteRaw(path, "old\r\n");
  ::chmod(path.c_str(), 0640);
  {
    TextFile abandoned(path, TextFile::Mode::kOutput);
    abandoned.WriteLine("lost");
  }
  // The uncommitted object is gone by now; neither its line nor a temporary file may remain.
  EXPECT_EQ(ReadRaw(path), "old\r\n");
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"Classes.dat"});

  TextFile file(path, TextFile::Mode::kOutput);
  file.WriteLine("new");
  EXPECT_EQ(ReadRaw(path), "old\r\n");
  file.Commit();
  EXPECT_EQ(ReadRaw(path), "new\r\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. The new file must keep the permissions of the one it
  // replaces.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"Classes.dat"});
}

TEST_F(TextFileTest, LargeOutputArrivesWhole) {
  const std::string path = PathOf("big.txt");
  const std::string line(99, 'x');
  {
    TextFile file(path, TextFile::Mode::kOutput);
    // 2000 lines of 99 bytes plus CR LF make 202,000 bytes, so bytes lost or doubled between
    // partial writes or reads would show.
    for (int i = 0; i < 2000; ++i) file.WriteLine(line);
    file.Commit();
  }
  TextFile file(path, TextFile::Mode::kInput);
  int lines = 0;
  while (!file.IsEOF()) {
    ASSERT_EQ(file.ReadLine(), line);
    ++lines;
  }
  EXPECT_EQ(lines, 2000);
}

TEST_F(TextFileTest, UseInTheWrongModeOrAfterCommitIsRefused) {
  const std::string path = PathOf("out.txt");
  TextFile output(path, TextFile::Mode::kOutput);
  EXPECT_EQ(ErrorOf([&] { output.ReadLine(); }).number(), 54);
  // A Commit without lines still creates the file, which the input open below needs. It also
  // finishes the object: another write or Commit gives 52, while use in the wrong mode gives 54.
  output.Commit();
  EXPECT_EQ(ErrorOf([&] { output.WriteLine("late"); }).number(), 52);
  EXPECT_EQ(ErrorOf([&] { output.Commit(); }).number(), 52);

  TextFile input(path, TextFile::Mode::kInput);
  EXPECT_EQ(ErrorOf([&] { input.WriteLine("x"); }).number(), 54);
}

}  // namespace
}  // namespace vx
