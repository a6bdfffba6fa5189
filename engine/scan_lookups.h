// What the submissions of one input scan look up once instead of once per
// file. The server settings are read at the start of the scan into a
// snapshot that the submission context reads until the scan ends; the
// accounts and groups are kept by the server's account cache from their
// first lookup in the scan to its end. The next scan reads and looks up
// afresh, so a setting or an account changed between scans is seen by it.
#pragma once

#include <optional>

#include "engine/engine_services.h"
#include "engine/task_submission.h"
#include "platform/account_cache.h"
#include "store/settings.h"

namespace vx::engine {

// Where a scan's lookups come from.
struct ScanLookupSources {
  // The settings store a scan takes its snapshot of; null: the submission
  // context's own reader is asked for every value.
  const ServerSettings* settings = nullptr;
  // The cache the scan's account lookups go through; null: nothing is kept.
  AccountLookupCache* accounts = nullptr;
};

// The lookups of one scan, from construction to destruction.
class ScanLookups {
 public:
  // Hands submission a snapshot of the settings for the scan and opens a
  // round of the account cache.
  ScanLookups(SubmissionContext& submission, const ScanLookupSources& sources);
  // Gives submission its own settings reader back and ends the round.
  ~ScanLookups();
  ScanLookups(const ScanLookups&) = delete;
  ScanLookups& operator=(const ScanLookups&) = delete;

 private:
  SubmissionContext& submission_;
  const ServerSettingsReader* own_settings_;
  std::optional<SnapshotServerSettings> settings_;
  std::optional<AccountLookupCache::Round> round_;
};

}  // namespace vx::engine
