/*
 * Points the submission context at a settings snapshot for the scan's lifetime; the destructor
 * restores the pointer saved before the swap, even when none was made.
 */
#include "engine/scan_lookups.h"

namespace vx::engine {

ScanLookups::ScanLookups(SubmissionContext& submission, const ScanLookupSources& sources)
    : submission_(submission), own_settings_(submission.settings) {
  if (sources.settings != nullptr) {
    settings_.emplace(*sources.settings);
    submission_.settings = &*settings_;
  }
  if (sources.accounts != nullptr) round_.emplace(*sources.accounts);
}

ScanLookups::~ScanLookups() { submission_.settings = own_settings_; }

}  // namespace vx::engine
