// The settings store: a registry of keys and typed values kept as a folder
// tree, one folder per key and one "values" file per key (see
// settings_format.h). Key paths use "\" between key names, as registry paths
// do; key and value names compare ASCII case-insensitively.
//
// Reads take no lock and see the last completed write, also of other
// processes. Writes hold an exclusive flock on the hive's ".lock" file and
// replace the key's file by rename, so a reader sees the old or the new file
// whole; the new file keeps the group and rights of the one it replaces.
// Every operation returns a status with the registry's numbers.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/settings_format.h"

namespace vx {

// Statuses, numbered as the registry numbers them.
inline constexpr int kStatusOk = 0;
inline constexpr int kStatusNotFound = 2;  // missing key or value
inline constexpr int kStatusAccessDenied = 5;
inline constexpr int kStatusInvalidParameter = 87;
inline constexpr int kStatusDiskFull = 112;
inline constexpr int kStatusReadFailed = 1012;
inline constexpr int kStatusWriteFailed = 1013;
inline constexpr int kStatusCorrupt = 1015;  // a key file that does not parse

// The name of a key's file of values inside its folder.
inline constexpr std::string_view kKeyValuesFile = "values";

// A short English text for a status, for messages.
std::string StatusText(int status);

// The two roots of the registry that the system uses.
enum class Hive { kLocalMachine, kCurrentUser };

// The hive's name, "HKEY_LOCAL_MACHINE" or "HKEY_CURRENT_USER".
std::string_view HiveName(Hive hive);

// The folders that hold each hive's tree.
struct HiveDirs {
  std::string local_machine;
  std::string current_user;
};

// Both hives under one settings root: root/HKEY_LOCAL_MACHINE and
// root/HKEY_CURRENT_USER.
HiveDirs HiveDirsUnder(std::string_view root);

// The hives of this process: under VX_REGISTRY_ROOT when it is set; else the
// machine hive under the built-in root and the user hive under
// ${XDG_CONFIG_HOME:-$HOME/.config}/vxserv/registry.
HiveDirs HiveDirsFromEnvironment();

class SettingsStore {
 public:
  explicit SettingsStore(HiveDirs dirs);

  // The folder of a hive's tree.
  const std::string& HiveDir(Hive hive) const;
  // The folder of a key (the key need not exist).
  std::string KeyDir(Hive hive, std::string_view key) const;

  // Checks that the key can be opened with all rights (mask 0x3F): its folder
  // exists and the effective user may read and write it and its file.
  // 0, 2 (missing) or 5 (denied).
  int OpenKey(Hive hive, std::string_view key) const;

  // Creates the key and its missing parent keys; 0 when it exists already.
  int CreateKey(Hive hive, std::string_view key);

  // Reads one value; 2 when the key or the value is missing.
  int QueryValue(Hive hive, std::string_view key, std::string_view name, RegValue* value) const;

  // Writes one value of an existing key (2 when the key is missing). A name
  // that exists in another case keeps its first spelling.
  int SetValue(Hive hive, std::string_view key, std::string_view name, const RegValue& value);

  // Deletes one value; 2 when the key or the value is missing.
  int DeleteValue(Hive hive, std::string_view key, std::string_view name);

  // Atomically, under the hive lock: when the value is a dword equal to
  // expected (a missing value counts as 0), stores desired as a dword.
  // *swapped tells whether it did; *found (optional) gets the number found,
  // 0 for a missing value, and is left alone for a value of another type.
  int CompareAndSetDword(Hive hive, std::string_view key, std::string_view name,
                         std::uint32_t expected, std::uint32_t desired, bool* swapped,
                         std::uint32_t* found = nullptr);

  // The key's values in file order.
  int ListValues(Hive hive, std::string_view key, std::vector<NamedValue>* values) const;

  // The names of the key's direct subkeys, in their first spelling where it
  // is known, ordered ignoring case.
  int ListSubkeys(Hive hive, std::string_view key, std::vector<std::string>* names) const;

  // The key files of this store found not to parse. A damaged file silently
  // turns every setting in it into its default, so each is told on standard
  // error, once per file and store.
  class CorruptFileReports {
   public:
    // Tells of the file unless it was told of before.
    void ReportOnce(const std::string& path);

   private:
    std::mutex mutex_;
    std::set<std::string> reported_;
  };

 private:
  HiveDirs dirs_;
  // Reads are const; the reports they make are not part of the store's state.
  mutable CorruptFileReports corrupt_reports_;
};

}  // namespace vx
