// The submission context the input scan and submission benchmarks share: a
// queue root made by the queue folder check in a throwaway folder, a private
// settings store, and a submission context over the real folder, report,
// account and task number modules (the numbers from the queue database),
// with the engine's log captured.
//
// Needs root and the test account (VX_BENCH_ACCOUNT, else vxtest; made by
// scripts/setup-test-env.sh): the server sets rights for the task's account.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_account.h"
#include "engine/queue_folders.h"
#include "engine/runner_slots.h"
#include "engine/scan_lookups.h"
#include "engine/task_reports.h"
#include "engine/task_submission.h"
#include "platform/account_cache.h"
#include "platform/settings_store.h"
#include "store/message_service.h"
#include "store/queue_database.h"
#include "store/resource_classes.h"
#include "store/settings.h"
#include "tests/support/engine_log.h"

namespace vx::bench {

// The account the benchmark tasks run under, and its domain.
inline const std::string kAccount = BenchAccount();
inline constexpr char kDomain[] = "$LOCALS$";

// Why this machine cannot run the submission benchmarks ("" when it can).
inline std::string SubmissionUnavailable() { return BenchAccountUnavailable(); }

// A throw-away folder, removed with everything in it at the end.
class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix = "vx-bench") {
    std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The queue root base/queue and the submission context over it.
class SubmissionQueue {
 public:
  explicit SubmissionQueue(const std::string& base)
      : queue_(base + "/queue"),
        settings_(vx::HiveDirsUnder(base + "/settings")),
        tables_(vx::ServerSettings(settings_)),
        folders_(tables_, state_, vx::SystemAccessListCalls(), account_cache_),
        database_(tables_, messages_, folders_.fs(), std::string(vx::engine::kDataFolderName),
                  state_.log, clock_, state_.random) {
    std::filesystem::create_directories(base + "/settings");
    vx::engine::SetQueueRoot(state_, queue_);
    if (state_.settings.SaveServerSetting(vx::kSectionServerSettings, "ServPath", queue_ + "/") !=
            0 ||
        !folders_.CheckQueueFolders(queue_ + "/")) {
      std::abort();
    }
    tables_.DefineColumns();
    reports_ = std::make_unique<vx::engine::TaskReports>(folders_.fs(), tables_, classes_, slots_,
                                                         clock_, server_log_);
    const std::string admins = vx::engine::GetAdminGroupName(state_);
    accounts_ = std::make_unique<vx::engine::SystemAccounts>(admins, nullptr, account_cache_);
    context_ = std::make_unique<vx::engine::SubmissionContext>(vx::engine::SubmissionContext{
        .tables = tables_,
        .fs = folders_.fs(),
        .classes = classes_,
        .clock = clock_,
        .numbers = &numbers_,
        .settings = &stored_settings_,
        .log = &server_log_,
        .accounts = accounts_.get(),
        .admin_group_name = admins,
        .folders = vx::engine::TaskFolderServicesOf(folders_, *reports_),
        .account_database = &account_cache_});
  }
  ~SubmissionQueue() { vx::engine::SetQueueRoot(state_, ""); }
  SubmissionQueue(const SubmissionQueue&) = delete;
  SubmissionQueue& operator=(const SubmissionQueue&) = delete;

  // The queue root, without trailing "/".
  const std::string& root() const { return queue_; }
  std::string InputFolder() const { return queue_ + "/$InQ"; }
  vx::engine::SubmissionContext& context() { return *context_; }
  const vx::QueueTables& tables() const { return tables_; }
  vx::QueueTables& tables() { return tables_; }
  vx::QueueDatabase& database() { return database_; }
  // The settings store of the queue, which a server started over it reads.
  const vx::ServerSettings& settings() const { return state_.settings; }
  // Where a scan takes its settings snapshot and keeps its account lookups.
  vx::engine::ScanLookupSources lookups() {
    return {.settings = &state_.settings, .accounts = &account_cache_};
  }
  // What went wrong: the submission log and the server log's errors ("" when
  // clean). The server log also notes which group stands for the
  // administrators; such notes are no failure.
  std::string Failures() const {
    std::ifstream server_log(queue_ + "/$Data/SrvLog.txt", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(server_log)),
                     std::istreambuf_iterator<char>());
    return text.find("Error") == std::string::npos ? log_ : log_ + text;
  }

 private:
  std::string queue_;
  vx::SettingsStore settings_;
  vx::QueueTables tables_;
  vx::ResourceClasses classes_ = vx::DefaultResourceClasses();
  vx::SystemClock clock_;
  vx::SystemRandom random_;
  vx::engine::ServerState state_{clock_, random_, vx::ServerSettings(settings_)};
  vx::engine::RunnerSlots slots_;
  vx::HeadlessMessageService messages_{state_.log};
  // As the server: account lookups go through a cache a scan keeps them in.
  vx::AccountLookupCache account_cache_{vx::SystemAccountDatabase()};
  vx::engine::QueueFolders folders_;
  vx::QueueDatabase database_;
  std::unique_ptr<vx::engine::TaskReports> reports_;
  std::unique_ptr<vx::engine::SubmissionContext> context_;
  std::string log_;
  vx::testing::LogTo server_log_{[this](std::string_view m) { log_ += std::string(m) + "\n"; }};
  // Task numbers from the queue database.
  struct DatabaseNumbers final : vx::engine::JobNumberSource {
    explicit DatabaseNumbers(vx::QueueDatabase& database_in) : database(database_in) {}
    std::optional<std::int32_t> TakeNextJobNumber() override {
      return database.TakeNextJobNumber();
    }
    std::vector<std::int32_t> ReserveJobNumbers(int count) override {
      return database.ReserveJobNumbers(count);
    }
    bool RaiseJobNumberTo(std::int32_t number) override {
      return database.RaiseJobNumberTo(number);
    }
    vx::QueueDatabase& database;
  } numbers_{database_};
  vx::engine::StoredServerSettings stored_settings_{state_.settings};
  std::unique_ptr<vx::engine::SystemAccounts> accounts_;
};

}  // namespace vx::bench
