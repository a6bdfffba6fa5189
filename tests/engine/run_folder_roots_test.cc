#include "engine/run_folder_roots.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "store/resource_classes.h"
#include "support/temp_settings_store.h"
#include "support/engine_log.h"

namespace vx::engine {
namespace {

namespace fs = std::filesystem;

// One task under a queue root "q"; the folder operations are the test's own:
// each run folder it is asked for fails or succeeds as the test says.
class RunFolderRootsTest : public ::testing::Test,
                           public TaskFolderMaker,
                           public RunReports,
                           public ActiveMarkerWriter,
                           public TaskInfoFile,
                           public JobNumberSource,
                           public ServerSettingsReader {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vx-roots-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    fs::create_directories(base_ + "/q");
    ASSERT_TRUE(QueueFs::Open(base_ + "/q", &fs_).ok());
    tables_.DefineColumns();
    VxList& tasks = tables_.TaskTable();
    tasks.AddRow("000007-Build", "Build");
    for (const auto& [column, value] : {std::pair{"ID", "000007"},
                                        {"Status", "Waiting"},
                                        {"UserName", "ann"},
                                        {"Domain", "dom"},
                                        {"JobReport", "Build"}}) {
      tasks.SetCell("000007-Build", column, value);
    }
  }

  // Run folders are recorded, not made; every file write succeeds.
  bool CreateTaskFolder(std::string_view, std::string_view, std::string_view path,
                        std::string_view mode) override {
    if (mode == "4") made_.emplace_back(path);
    return mode != "4" || run_folder_ok_;
  }
  void WriteRunEvent(std::string_view, std::string_view, std::string_view, std::int32_t,
                     int) override {}
  void CopySlotFileToReport(int, std::string_view) override {}
  void CloseActiveReport(int) override {}
  bool WriteActiveMarker(std::string_view) override { return true; }
  bool WriteTaskInfoFile(std::string_view) override { return true; }
  std::optional<std::int32_t> TakeNextJobNumber() override { return 1; }
  std::string ReadServerSetting(std::string_view, std::string_view dflt) const override {
    return std::string(dflt);
  }
  void TearDown() override { fs::remove_all(base_); }

  std::string Cell(const char* column) {
    return std::string(tables_.TaskTable().Cell("000007-Build", column));
  }
  void SetCell(const char* column, const std::string& value) {
    tables_.TaskTable().SetCell("000007-Build", column, value);
  }
  std::string Own(const std::string& root) const { return root + "/dom/ann/Build/000007"; }

  std::string base_;
  QueueFs fs_;
  vx::testing::TempSettingsStore settings_store_;
  QueueTables tables_{settings_store_.settings()};
  ResourceClasses classes_ = DefaultResourceClasses();
  FakeClock clock_{DateTime{}};
  std::vector<std::string> log_;
  std::vector<std::string> made_;
  bool run_folder_ok_ = true;
  testing::RecordingLog server_log_{log_};
  SubmissionContext ctx_{.tables = tables_,
                         .fs = fs_,
                         .classes = classes_,
                         .clock = clock_,
                         .numbers = this,
                         .settings = this,
                         .log = &server_log_,
                         .accounts = nullptr,
                         .admin_group_name = "Administrators",
                         .folders = {.maker = this, .reports = this, .info = this, .marker = this}};
};

TEST_F(RunFolderRootsTest, OnlyTheOwnFolderOfARunNotBegunUnderAnotherRootIsPointedHere) {
  const struct {
    const char* status;
    std::string rf;
    bool pointed;
    std::string former_root;  // where the task keeps its run folder
  } cases[] = {
      {"Waiting", Own("/old/queue"), true, ""},
      {"Ready - Hold", Own("/old/queue"), true, ""},
      {"Waiting", Own(base_ + "/q"), false, ""},                  // here already
      {"Waiting", "/old/queue/dom/ann/Build/000008", false, ""},  // another run's folder
      {"Waiting", "/etc", false, ""},
      {"Waiting", "", false, ""},
      // A run that began keeps its report, console files and diagnostics.
      {"Running", Own("/old/queue"), false, "/old/queue"},
      {"Complete", Own("/old/queue"), false, "/old/queue"},
      {"Complete - Cancelled", Own("/old/queue"), false, "/old/queue"},
      {"Complete", Own(base_ + "/q"), false, ""},
      {"Complete", "/old/queue/dom/ann/Build/000008", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.rf);
    SetCell("Status", c.status);
    SetCell("RF", c.rf);
    EXPECT_EQ(FormerRunRoot(ctx_, "000007-Build"), c.former_root);
    EXPECT_EQ(PointAtQueueRoot(ctx_, "000007-Build"), c.pointed);
    EXPECT_EQ(Cell("RF"), c.pointed ? Own(base_ + "/q") : c.rf);
  }
}

TEST_F(RunFolderRootsTest, ATaskWhoseRunFolderCannotBeMadeIsHeldAndLoggedOnce) {
  run_folder_ok_ = false;
  SetCell("RF", Own(base_ + "/q"));
  fs::create_directories(base_ + "/q/dom/ann/Build");
  const struct {
    const char* status;
    const char* after;
  } cases[] = {
      {"Waiting", "Waiting - Hold"},
      {"Complete", "Complete - Hold"},
      {"Ready - Hold", "Ready - Hold"},
      {"Running", "Running"},  // its run is ended by the start-up, not held
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    SetCell("Status", c.status);
    log_.clear();
    EXPECT_FALSE(PrepareTaskFoldersOrHold(ctx_, "000007-Build"));
    EXPECT_EQ(Cell("Status"), c.after);
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0].rfind("Task (000007-Build) ", 0), 0u) << log_[0];
    EXPECT_NE(log_[0].find("The run folder \"" + Own(base_ + "/q") + "\" cannot be made."),
              std::string::npos)
        << log_[0];
  }

  // What holds the run folder's name is named, never followed.
  fs::create_directory_symlink("/etc", Own(base_ + "/q"));
  log_.clear();
  EXPECT_FALSE(PrepareTaskFoldersOrHold(ctx_, "000007-Build"));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("is a link, which the server does not follow."), std::string::npos)
      << log_[0];
}

TEST_F(RunFolderRootsTest, AMoveLeavesRunningAndCompletedTasksInTheirRunFolders) {
  for (const auto& [key, status] :
       {std::pair{"000008-Build", "Running - Hold"}, {"000009-Build", "Complete"}}) {
    const std::string id = std::string(key).substr(0, 6);
    tables_.TaskTable().AddRow(key, "Build");
    for (const auto& [column, value] : {std::pair{"ID", id},
                                        {"Status", std::string(status)},
                                        {"UserName", std::string("ann")},
                                        {"Domain", std::string("dom")},
                                        {"JobReport", std::string("Build")},
                                        {"RF", "/old/queue/dom/ann/Build/" + id}}) {
      tables_.TaskTable().SetCell(key, column, value);
    }
  }
  SetCell("RF", Own("/old/queue"));

  EXPECT_EQ(MoveTasksToQueueRoot(ctx_), 1);
  EXPECT_EQ(Cell("RF"), Own(base_ + "/q"));
  EXPECT_EQ(made_, std::vector<std::string>{Own(base_ + "/q")}) << "its folders are made there";
  EXPECT_EQ(tables_.TaskTable().Cell("000008-Build", "RF"), "/old/queue/dom/ann/Build/000008");
  EXPECT_EQ(tables_.TaskTable().Cell("000009-Build", "RF"), "/old/queue/dom/ann/Build/000009");
  EXPECT_EQ(FormerRunRoots(ctx_), std::set<std::string>{"/old/queue"});
  EXPECT_TRUE(log_.empty());
}

}  // namespace
}  // namespace vx::engine
