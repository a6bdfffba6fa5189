/*
 * Forwards the engine's log and settings interfaces to the store's classes, keeping no logic of
 * its own.
 */
#include "engine/engine_services.h"

#include "store/settings.h"

namespace vx::engine {

// Write's result is dropped, so a caller cannot tell whether the entry was written.
void ServerLogFile::Log(std::string_view message) { (void)file_.Write(message); }

void ServerLogFile::HoldEntriesIn(std::vector<std::string>* held) { file_.HoldEntriesIn(held); }

std::string StoredServerSettings::ReadServerSetting(std::string_view name,
                                                    std::string_view dflt) const {
  return settings_.ReadServerSetting(kSectionServerSettings, name, dflt);
}

std::string SnapshotServerSettings::ReadServerSetting(std::string_view name,
                                                      std::string_view dflt) const {
  // Takes no section, since the constructor fixed it when reading the snapshot.
  return snapshot_.ReadServerSetting(name, dflt);
}

}  // namespace vx::engine
