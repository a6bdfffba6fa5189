// A settings store in a fresh temporary folder, removed with the object; a
// test hands settings() to what it builds.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "platform/path.h"
#include "platform/settings_store.h"
#include "store/settings.h"

namespace vx::testing {

class TempSettingsStore {
 public:
  TempSettingsStore() {
    char pattern[] = "/tmp/vx-settings-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) root_ = pattern;
    store_ = std::make_unique<SettingsStore>(HiveDirsUnder(root_));
  }
  ~TempSettingsStore() {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  TempSettingsStore(const TempSettingsStore&) = delete;
  TempSettingsStore& operator=(const TempSettingsStore&) = delete;

  // The folder that holds the hives; empty when it could not be made.
  const std::string& root() const { return root_; }
  // The store.
  SettingsStore* operator->() const { return store_.get(); }
  // The server's settings in the store.
  ServerSettings settings() const { return ServerSettings(*store_); }
  // Makes the values file of the server's key section unreadable as a key
  // file, as a damaged store would leave it.
  void SpoilSection(std::string_view section) const {
    const std::string key = std::string(kServerKeyPath) + "\\" + std::string(section);
    std::ofstream(JoinPath(store_->KeyDir(Hive::kLocalMachine, key), kKeyValuesFile),
                  std::ios::binary | std::ios::trunc)
        << "not a key file\n";
  }

 private:
  std::string root_;
  std::unique_ptr<SettingsStore> store_;
};

}  // namespace vx::testing
