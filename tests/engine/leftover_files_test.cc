/*
 * Exercises the recognition and deletion of temporary files whose writing process is gone. A table
 * of names first checks the parser alone. The second test then builds a real queue tree on disk,
 * lists one task's folders through QueueFs, gathers candidates with CollectLeftoverFiles and hands
 * them to RemoveLeftoverTempFiles. The outcome is judged from the disk, the returned list and the
 * log.
 */
#include "engine/leftover_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/engine_log.h"

namespace vx::engine {
namespace {

namespace fs = std::filesystem;

TEST(ServerTempNameTest, OnlyTheServersOwnTemporaryNames) {
  // The folder decides some cases: "TaskNO.dat.tmp.77" gives process 77 with in_data true and is
  // refused with it false, while ".vxtmp-123-0" is accepted outside the data folder.
  const struct {
    const char* name;
    bool in_data;
    int pid;  // 0: not a temporary name
  } cases[] = {
      {".vxtmp-123-0", false, 123},    {".vxtmp-123-45", true, 123},
      {"TaskNO.dat.tmp.77", true, 77}, {"Jobs.dat.tmp.9", true, 9},
      {"TaskNO.dat.tmp.77", false, 0}, {".vxtmp-123", false, 0},
      {".vxtmp-x-1", false, 0},        {".vxtmp--1", false, 0},
      {"notes.tmp", true, 0},          {".tmp.12", true, 0},
      {"Jobs.dat.new", true, 0},       {"a.tmp.12x", true, 0},
      {"vxtmp-1-2", false, 0},
  };
  for (const auto& c : cases) {
    // Reset for every case, so a refused name must leave the output at 0 as well as return false.
    int pid = 0;
    EXPECT_EQ(IsServerTempName(c.name, c.in_data, &pid), c.pid != 0) << c.name;
    EXPECT_EQ(pid, c.pid) << c.name;
  }
}

TEST(LeftoverTempFilesTest, DeletedWhereTheServerWritesAndLogged) {
  // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string and
  // names the folder afterwards.
  std::string pattern = ::testing::TempDir() + "leftover_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  for (const char* folder :
       {"$Data", "$JobQ", "$JobR", "$InQ", "dom/ann/Nightly/000004", "dom/ann/Nightly/000003"}) {
    fs::create_directories(root / folder);
  }
  QueueFs fs;
  ASSERT_TRUE(QueueFs::Open(root.string(), &fs).ok());

  const std::string running = std::to_string(::getppid());  // a process that runs
  // 999999999 is above the largest process id Linux hands out, so no running process can own these
  // files.
  const std::vector<std::string> leftovers = {"$Data/TaskNO.dat.tmp.999999999",
                                              "$Data/.vxtmp-999999999-0",
                                              "$JobQ/.vxtmp-999999999-1",
                                              "$JobR/.vxtmp-999999999-2",
                                              "dom/ann/Nightly/000004/.vxtmp-999999999-3",
                                              "dom/ann/Nightly/.vxtmp-999999999-4"};
  const std::vector<std::string> kept = {
      "$Data/TaskNO.dat.tmp." + running,            // still being written
      "$InQ/.vxtmp-999999999-5",                    // the server writes no temporary files there
      "dom/ann/Nightly/000003/.vxtmp-999999999-6",  // no loaded task's folder
      "dom/ann/Nightly/000004/work.tmp.12", "$Data/Jobs.dat.new"};
  for (const std::string& rel : leftovers) std::ofstream(root / rel) << "x";
  for (const std::string& rel : kept) std::ofstream(root / rel) << "x";

  std::string log;
  testing::LogTo server_log([&](std::string_view entry) { log += std::string(entry) + "\n"; });
  // What the load's listings of the loaded task's run folder and the
  // folders above it found.
  std::vector<LeftoverFile> found;
  // Folder 000003 is left out of this list on purpose, which is why its leftover has to survive.
  for (const char* folder : {"dom", "dom/ann", "dom/ann/Nightly", "dom/ann/Nightly/000004"}) {
    OwnedFd dir;
    std::vector<FolderName> entries;
    ASSERT_TRUE(fs.OpenFolder(folder, &dir).ok()) << folder;
    ASSERT_TRUE(fs.ListAt(dir.get(), folder, &entries).ok()) << folder;
    CollectLeftoverFiles(folder, entries, &found);
  }
  // The found list covers only folders under dom, so the four leftovers in $Data, $JobQ and $JobR
  // must be discovered by this call itself: 4 + 2 makes the 6 in the log.
  const std::vector<std::string> removed = RemoveLeftoverTempFiles(fs, found, server_log);
  EXPECT_EQ(removed.size(), leftovers.size()) << log;
  for (const std::string& rel : leftovers) {
    EXPECT_FALSE(fs::exists(root / rel)) << rel;
    EXPECT_NE(log.find((root / rel).string()), std::string::npos) << rel;
  }
  for (const std::string& rel : kept) EXPECT_TRUE(fs::exists(root / rel)) << rel;
  EXPECT_TRUE(log.starts_with("The start-up deleted 6 temporary files left by an earlier server:"))
      << log;

  log.clear();
  testing::LogTo appended([&](std::string_view e) { log += e; });
  // The same list is passed again although its files are gone; entries that no longer exist must
  // be neither counted nor logged.
  EXPECT_TRUE(RemoveLeftoverTempFiles(fs, found, appended).empty());
  EXPECT_EQ(log, "") << "nothing to report";
  fs::remove_all(root);
}

}  // namespace
}  // namespace vx::engine
