// A settings store in a fresh temporary folder, removed with the object; a
// test hands settings() to what it builds.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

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

 private:
  std::string root_;
  std::unique_ptr<SettingsStore> store_;
};

}  // namespace vx::testing
