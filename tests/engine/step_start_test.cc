/*
 * Follows a step from its table cells to a running runner process. The first tests cover the pure
 * parts: priority names, the caps with their notes, and the start record built from task, step,
 * settings and class. The later ones call StartStep and SetRunningTaskPriority against a fake
 * runner, with the fixture standing in for the other services and recording events, saves and log
 * lines. The state they share is the queue tables and the runner slots: a first step claims a slot
 * and writes its number into JobIndex, and later steps and live commands find the runner through
 * that cell.
 */
#include "engine/step_start.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "store/settings.h"
#include "store/value_formats.h"
#include "store/vx_error.h"
#include "support/engine_log.h"
#include "support/fake_runner.h"
#include "support/sample_queue.h"
#include "support/temp_settings_store.h"

namespace vx::engine {
namespace {

using vx::testing::FakeLaunch;

constexpr ListSelector kTasks = ListSelector::kTaskTable;
constexpr ListSelector kSteps = ListSelector::kStepTable;

// The first digit of the two-digit code names the class and the second the level: 56 is RealTime
// 6, and 5 reads as 05, Low 5. A class digit beyond 5 and a negative code give an empty text,
// while 123 gives the same text as 12.
TEST(GetPriorityTextTest, NamesClassAndLevel) {
  const std::vector<std::pair<int, std::string>> cases = {{22, "Normal 2"},       {5, "Low 5"},
                                                          {56, "RealTime 6"},     {60, ""},
                                                          {123, "BelowNormal 2"}, {-1, ""}};
  for (const auto& [code, text] : cases) EXPECT_EQ(GetPriorityText(code), text) << code;
}

// At most one cap applies. A code above the server's cap takes that cap and the class is not
// consulted, so 40 with caps 33 and 12 ends at 33. Only a code within the server's cap is held
// against the class: 22 with caps 22 and 12 ends at 12. The note names the code before lowering,
// and a code within both caps gets no note.
TEST(CapPriorityTest, ServerCapFirstThenClassCap) {
  struct Case {
    int cpu, server, klass, expected;
    std::string note;
  };
  const std::vector<Case> cases = {
      {31, 22, 22, 22,
       "\r\nCPU Priority = AboveNormal 1!\r\nSetting To Maximum CPU Priority (Normal 2)"},
      {22, 22, 12, 12,
       "\r\nCPU Priority = Normal 2!\r\nSetting To Maximum Class CPU Priority (BelowNormal 2)"},
      {40, 33, 12, 33,
       "\r\nCPU Priority = High 0!\r\nSetting To Maximum CPU Priority (AboveNormal 3)"},
      {41, 22, 22, 22, "\r\nCPU Priority = High 1!\r\nSetting To Maximum CPU Priority (Normal 2)"},
      {22, 22, 22, 22, ""},
      {10, 22, 12, 10, ""},
  };
  for (const Case& c : cases) {
    const CappedValue capped = CapPriority(c.cpu, c.server, c.klass);
    EXPECT_EQ(capped.value, c.expected) << c.cpu;
    EXPECT_EQ(capped.note, c.note) << c.cpu;
  }
}

TEST(CapBufferSizeTest, LowersAndNotes) {
  const CappedValue width = CapBufferSize(1000, 600, "Width");
  EXPECT_EQ(width.value, 600);
  EXPECT_EQ(width.note,
            "\r\nScreen Buffer Size Width = 1000!\r\nSetting To Maximum Screen Buffer Size (600)");
  // A size equal to the limit is allowed and leaves no note; only a larger one is lowered.
  EXPECT_EQ(CapBufferSize(600, 600, "Height").note, "");
}

// The services record the step events and stand for the rest.
class StepStartTest : public ::testing::Test,
                      public StepStartSettingsReader,
                      public QueueLocation,
                      public TaskStatusChange,
                      public TaskFolderPreparation,
                      public ActiveReportOpener,
                      public RunReports,
                      public QueueSave {
 protected:
  void SetUp() override {
    tables_.DefineColumns();
    testing::AddSampleTask(tables_, 42, "Nightly", 2);
    tables_.SetListValue(kTasks, key_, "RepCnt", "3");
    tables_.SetListValue(kTasks, key_, "Status", "Ready");
    // Clears the sample's file rule, so a test that wants one has to set it itself.
    tables_.SetListValue(kSteps, key_ + "-Step1", "FileRC", "");
    slots_.set_max_run_jobs(2);
  }

  // The context refers to the fixture's tables and slots, so cells changed after it was built
  // still count. The launch data is the context's own, and a test may alter it without touching
  // the others.
  StepStartContext Context(std::string_view mode) {
    return {.tables = tables_,
            .slots = slots_,
            .launch = FakeLaunch(mode),
            .classes = classes_,
            .clock = clock_,
            .services = {.settings = this,
                         .location = this,
                         .status = this,
                         .preparation = this,
                         .opener = this,
                         .reports = this,
                         .save = this,
                         .log = &server_log_}};
  }

  StepStartSettings ReadStepStartSettings() const override { return settings_; }
  std::string QueueRootPath() const override { return "/srv/queue/"; }
  // Writes the cell directly and ignores the expected old status, so the tests see which status
  // was asked for last.
  bool ChangeTaskStatus(std::string_view k, std::string_view, std::string_view to) override {
    tables_.SetListValue(kTasks, k, "Status", std::string(to));
    return true;
  }
  bool PrepareTaskFolders(std::string_view) override { return true; }
  bool OpenActiveReport(int, std::string_view) override { return open_(); }
  void WriteRunEvent(std::string_view, std::string_view event, std::string_view text,
                     std::int32_t step_no, int) override {
    // Step events are recorded by number, as in "Running:1". Data events carry the notes, so their
    // text is kept instead.
    const bool is_step = step_no > 0 && event != "Data";
    events_.push_back(std::string(event) + ":" +
                      (is_step ? std::to_string(step_no) : std::string(text)));
  }
  void CopySlotFileToReport(int, std::string_view) override {}
  void CloseActiveReport(int) override {}
  bool SaveQueueDatabase() override {
    // Runs in the middle of StartStep, which lets a test look at the tables and slots exactly as
    // they are when the save happens.
    if (on_save_) on_save_();
    return true;
  }

  // Builds the record for step 1 without a slot, a service or a runner, so caps and conversions
  // can be tested alone.
  BuiltStartRecord Build() {
    return BuildStartRecord(tables_, key_, 1, settings_, classes_, "/srv/queue/", 6);
  }

  std::string key_ = testing::SampleTaskKey(42, "Nightly");
  vx::testing::TempSettingsStore settings_store_;
  // Needs the settings store above it to exist first, so the order of these two members matters.
  QueueTables tables_{settings_store_.settings()};
  RunnerSlots slots_;
  ResourceClasses classes_ = DefaultResourceClasses();
  StepStartSettings settings_;
  std::vector<std::string> log_;
  testing::RecordingLog server_log_{log_};
  FakeClock clock_{kZeroDate};
  std::vector<std::string> events_;
  std::function<void()> on_save_;                     // called by each save
  std::function<bool()> open_ = [] { return true; };  // an active report's opening
};

TEST_F(StepStartTest, RecordCarriesTaskStepAndSettings) {
  tables_.SetListValue(kSteps, key_ + "-Step1", "BuffWidth", "1000");
  tables_.SetListValue(kSteps, key_ + "-Step1", "FileRC", "+<F=run.log S=DONE R=8");
  tables_.SetListValue(kSteps, key_ + "-Step1", "Environ", "SET LANG=C;SET MODE=fast");
  settings_.picture_delay_ms = 150;
  const BuiltStartRecord built = Build();
  const protocol::StepStartRecord& r = built.record;
  EXPECT_EQ(r.task_id, "000042");
  EXPECT_EQ(r.task_no, 42);
  EXPECT_EQ(r.user_folder, "/srv/queue/$LOCALS$/alice/");
  // The path grows from the user folder: task name, then the task number padded to six digits,
  // then the step's own file.
  EXPECT_EQ(r.output_file, "/srv/queue/$LOCALS$/alice/Nightly/000042/Step1.txt");
  EXPECT_EQ(r.task_name, "Nightly");
  EXPECT_EQ(r.rep_cnt, 3);
  // The setting is in kilobytes and the record in bytes: the default 1024 times 1024 is 1048576.
  EXPECT_EQ(r.msfs, 1048576);
  EXPECT_EQ(r.cs_time_delay, 150);
  // The cell asks for 1000 and the limit is 600. The height and the priority stay within their
  // limits, so the width is the only note below.
  EXPECT_EQ(r.buff_width, 600);
  EXPECT_EQ(r.buff_height, 300);
  EXPECT_EQ(r.cpu_priority, 22);
  EXPECT_EQ(r.max_rc, 8);
  EXPECT_EQ(r.step_max_rc, 1);
  EXPECT_EQ(r.command_text, "echo step 1");
  EXPECT_EQ(r.file_rc_text, "+<F=run.log S=DONE R=8");
  EXPECT_EQ(r.environ_text, "SET LANG=C;SET MODE=fast");
  EXPECT_EQ(r.show_mode, 7);
  EXPECT_EQ(r.os_kind, 6);
  EXPECT_EQ(built.notes,
            "\r\nScreen Buffer Size Width = 1000!\r\nSetting To Maximum Screen Buffer Size (600)");
}

TEST_F(StepStartTest, EmptyDomainAndDisabledPicturesAndClassCap) {
  tables_.SetListValue(kTasks, key_, "Domain", "");
  settings_.pictures_enabled = 0;
  classes_.table[0].max_cpu_priority = 12;
  const BuiltStartRecord built = Build();
  EXPECT_EQ(built.record.domain, "$LOCALS$");
  EXPECT_EQ(built.record.user_folder, "/srv/queue//alice/");
  // Switched-off pictures are sent as a delay of -1, and the configured delay then plays no part.
  EXPECT_EQ(built.record.cs_time_delay, -1);
  EXPECT_EQ(built.record.cpu_priority, 12);
  // Notes are joined in the order of the checks: the domain first, then the priority. The sample's
  // 22 passes the server's cap and is lowered by the class's 12.
  EXPECT_EQ(built.notes,
            "\r\nError: Domain is invalid.\r\nCPU Priority = Normal 2!\r\n"
            "Setting To Maximum Class CPU Priority (BelowNormal 2)");
}

TEST_F(StepStartTest, OverflowingFileSizeSettingFails) {
  // Times 1024 this is 2147483648, one more than a signed 32-bit number can hold. One kilobyte
  // less would still fit, at 2147482624.
  settings_.max_step_file_kb = 2097152;
  EXPECT_THROW(Build(), VxError);
}

// Settings are read as numbers at each start: the defaults when unset, the
// digits after KqP's first character, and a text that is no number fails
// only the start that uses it, with the conversion's error.
TEST(StepStartSettingsTest, ReadsNumbersAndKeepsABadTextsErrorForItsUse) {
  vx::testing::TempSettingsStore store;
  StepStartSettings defaults = ReadStepStartSettings(store.settings());
  EXPECT_EQ(defaults.console_show_mode.value(), 7);
  EXPECT_EQ(defaults.max_cpu_priority.value(), 22);
  EXPECT_EQ(defaults.max_step_file_kb.value(), 1024);
  EXPECT_EQ(defaults.picture_delay_ms.value(), 200);

  // The first character is dropped and the rest read as the number, so "P41" gives 41.
  ASSERT_EQ(store.settings().SaveServerSetting(kSectionServerSettings, "KqP", "P41"), 0);
  ASSERT_EQ(store.settings().SaveServerSetting(kSectionServerSettings, "BufW", "wide"), 0);
  // Made of digits, but far above 2147483647, so it fails as an overflow and not as a type
  // mismatch like "wide".
  ASSERT_EQ(store.settings().SaveServerSetting(kSectionServerSettings, "MLS", "99999999999"), 0);
  const StepStartSettings read = ReadStepStartSettings(store.settings());
  EXPECT_EQ(read.max_cpu_priority.value(), 41);
  // A neighbouring setting keeps its default: the bad width text spoils neither the reading as a
  // whole nor the height.
  EXPECT_EQ(read.max_buffer_height.value(), 800);
  struct Case {
    // Refers into the settings object read above. Each setting keeps its conversion error inside
    // and raises it only when value() is called.
    const NumberSetting<std::int32_t>& setting;
    int number;
  };
  for (const Case& c :
       {Case{read.max_buffer_width, kErrTypeMismatch}, Case{read.max_log_size, kErrOverflow}}) {
    // Caught by hand because the error number matters as well as the type.
    try {
      (void)c.setting.value();
      ADD_FAILURE() << "a bad text gave a value";
    } catch (const VxError& error) {
      EXPECT_EQ(error.number(), c.number);
    }
  }
}

TEST_F(StepStartTest, FirstStepClaimsSlotAndRunsTheRunner) {
  // Above the default server cap of 22, so both starts in this test must also produce a Data event
  // with the cap note.
  tables_.SetListValue(kTasks, key_, "CPU", "41");
  StepStartContext ctx = Context("normal");
  // The run is saved as running before its runner exists.
  std::vector<std::string> saved_states;
  on_save_ = [&] {
    // Records the status and whether the slot has a runner at each save, which fixes the order of
    // the two.
    saved_states.push_back(tables_.GetListValue(kTasks, key_, "Status") + "/" +
                           (slots_.link(1).has_runner() ? "runner" : "no runner"));
  };
  int slot = 0;
  ASSERT_TRUE(StartStep(ctx, key_, &slot, 1, true)) << (log_.empty() ? "" : log_[0]);
  // Exactly one save, with the status already set and no runner yet. Were the runner started
  // first, a stop in between could leave a running process that the saved queue knows nothing
  // about.
  EXPECT_EQ(saved_states, std::vector<std::string>{"Running/no runner"});
  EXPECT_EQ(slot, 1);
  EXPECT_TRUE(slots_.IsTaken(1));
  EXPECT_EQ(tables_.GetListValue(kTasks, key_, "JobIndex"), "1");
  EXPECT_EQ(tables_.GetListValue(kTasks, key_, "Status"), "Running");
  EXPECT_EQ(tables_.GetListValue(kTasks, key_, "CurStep"), "0001");
  EXPECT_EQ(tables_.GetListValue(kSteps, key_ + "-Step1", "StepStatus"), "Running");
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0], "Running:1");
  EXPECT_EQ(events_[1],
            "Data:\r\nCPU Priority = High 1!\r\nSetting To Maximum CPU Priority (Normal 2)");
  // The fake runner answers with the record's TaskNo as its step code.
  const LinkResult<Answer> answer =
      slots_.link(1).PipeExchange(protocol::MakeCommand(protocol::kCommandStat));
  ASSERT_TRUE(answer.ok());
  // Getting 42 back proves that the start record reached the runner process and that the link
  // works in both directions.
  EXPECT_EQ(answer.value().status.step_rc, 42);

  // A later step runs in the task's own slot and leaves the run's state alone.
  slots_.cancel_state(1).cancelling = true;
  bool opened_again = false;
  // The assignment both notes the call and returns true, so an unexpected opening shows in the
  // check below and not as a failed start.
  open_ = [&] { return opened_again = true; };
  ASSERT_TRUE(StartStep(ctx, key_, &slot, 2, false));
  EXPECT_EQ(slot, 1);
  EXPECT_EQ(slots_.RunningCount(), 1);
  EXPECT_TRUE(slots_.cancel_state(1).cancelling);
  EXPECT_FALSE(opened_again);
  EXPECT_EQ(tables_.GetListValue(kTasks, key_, "CurStep"), "0002");
  // Followed by the same cap note as the first step's.
  ASSERT_EQ(events_.size(), 4u);
  EXPECT_EQ(events_[2], "Running:2");
  EXPECT_EQ(events_[3], events_[1]);
  slots_.link(1).CloseSlot();
}

// The operator who changes a running step's priority is the server's
// administrator: the runner gets the code as chosen, above KqP and the
// class's CPUP alike, and only the next step start caps it again.
TEST_F(StepStartTest, LivePriorityChangeIsSentUncappedAndCappedAtTheNextStep) {
  // Makes the class cap the stricter one, below the server's 22, so a live change that respected
  // either cap would show in the codes sent below.
  classes_.table[0].max_cpu_priority = 12;
  StepStartContext ctx = Context("normal");
  int slot = 0;
  ASSERT_TRUE(StartStep(ctx, key_, &slot, 1, true)) << (log_.empty() ? "" : log_[0]);
  // High 0 for a step started at BelowNormal 2 (the class's cap), then the
  // strongest code, then one below every cap. The fake reports the last
  // PRTY as MemKB.
  for (const std::int32_t code : {40, 56, 5, 40}) {
    ASSERT_TRUE(SetRunningTaskPriority(ctx, key_, code));
    // The cell holds two digits, so code 5 is stored as "05".
    EXPECT_EQ(tables_.GetListValue(kTasks, key_, "CPU"), FormatZeroPadded(code, 2));
    const LinkResult<Answer> answer =
        slots_.link(1).PipeExchange(protocol::MakeCommand(protocol::kCommandStat));
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer.value().status.mem_kb, code) << "sent for " << code;
  }
  // The streamed text is evaluated only when the check fails, so log_[0] is not read from an empty
  // list.
  EXPECT_TRUE(log_.empty()) << log_[0];
  ASSERT_TRUE(StartStep(ctx, key_, &slot, 2, false));
  // The cell still holds 40 from the last round. That is above the server's cap, so the step gets
  // 22 and the class's 12 is not consulted.
  EXPECT_EQ(events_.back(),
            "Data:\r\nCPU Priority = High 0!\r\nSetting To Maximum CPU Priority (Normal 2)");
  slots_.link(1).CloseSlot();
}

TEST_F(StepStartTest, RunnerThatCannotStartReleasesTheSlot) {
  StepStartContext ctx = Context("normal");
  // Changes only this context's launch data; everything before the launch still goes through as
  // usual.
  ctx.launch.path = "/nonexistent/VxJob";
  int slot = 0;
  EXPECT_FALSE(StartStep(ctx, key_, &slot, 1, true));
  // The slot and the cells are claimed before the runner starts, so a failed launch has to take
  // them all back. Otherwise the slot would stay occupied and the task would look as if it were
  // running.
  EXPECT_FALSE(slots_.IsTaken(1));
  EXPECT_EQ(slots_.RunningCount(), 0);
  EXPECT_EQ(tables_.GetListValue(kTasks, key_, "JobIndex"), "");
  EXPECT_EQ(tables_.GetListValue(kTasks, key_, "Status"), "Ready");
  EXPECT_EQ(tables_.GetListValue(kTasks, key_, "CurStep"), "0000");
  EXPECT_EQ(tables_.GetListValue(kSteps, key_ + "-Step1", "StepStatus"), "Pending");
  ASSERT_EQ(log_.size(), 1u);
  // Searching from position 0 and expecting 0 means "starts with". The reason that follows is left
  // open here.
  EXPECT_EQ(log_[0].rfind("Error occurred while executing the step (" + key_ + "-Step1)!\n", 0),
            0u);
}

TEST_F(StepStartTest, LocalUserAccountIsRefusedNotRun) {
  // Lower case on purpose: the account is recognised whatever its letter case, and the message
  // names it in capitals.
  tables_.SetListValue(kTasks, key_, "UserName", "$localuser$");
  StepStartContext ctx = Context("normal");
  int slot = 0;
  EXPECT_FALSE(StartStep(ctx, key_, &slot, 1, true));
  // Neither a slot nor a runner may remain after the refusal.
  EXPECT_EQ(slots_.RunningCount(), 0);
  EXPECT_FALSE(slots_.link(1).has_runner());
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0],
            "Error occurred while executing the step (" + key_ +
                "-Step1)!\nLogon Failed. $LOCALUSER$ is not allowed to run on this server.");
}

TEST_F(StepStartTest, NoFreeSlotFailsWithItsDescription) {
  // Replaces the two slots from SetUp, so the search for a free one must fail.
  slots_.set_max_run_jobs(0);
  StepStartContext ctx = Context("normal");
  int slot = 0;
  EXPECT_FALSE(StartStep(ctx, key_, &slot, 1, true));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "Error occurred while executing the step (" + key_ +
                         "-Step1)!\nNo Task Index Available.");
}

TEST_F(StepStartTest, CommandsWithoutRunnerOnlyTouchCells) {
  StepStartContext ctx = Context("normal");
  // With an empty JobIndex there is no runner to tell, so storing the code is the whole job and
  // counts as success.
  EXPECT_TRUE(SetRunningTaskPriority(ctx, key_, 5));
  EXPECT_EQ(tables_.GetListValue(kTasks, key_, "CPU"), "05");
  // The cell takes the operator's choice also when the runner cannot.
  tables_.SetListValue(kTasks, key_, "JobIndex", "x");
  // "x" cannot be read as a slot number. The cell is written before the slot is looked up, so the
  // code 7 stays although the call fails.
  EXPECT_FALSE(SetRunningTaskPriority(ctx, key_, 7));
  EXPECT_EQ(tables_.GetListValue(kTasks, key_, "CPU"), "07");
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].rfind("Error occurred while setting the task priority (" + key_ + ")!\n", 0),
            0u);
  tables_.SetListValue(kTasks, key_, "JobIndex", "3");  // a slot without a runner
  EXPECT_FALSE(SetRunningTaskPriority(ctx, key_, 12));
  EXPECT_EQ(tables_.GetListValue(kTasks, key_, "CPU"), "12");
  // The log was not cleared, so the second entry belongs to the slot without a runner: each failed
  // call adds one.
  EXPECT_EQ(log_.size(), 2u);
}

}  // namespace
}  // namespace vx::engine
