// The server's settings: read with the caller's default, written as text,
// under HKEY_LOCAL_MACHINE "Software\Pellucor\Velmora Server\<section>", plus
// the auto-logon values.
// Nothing is cached: every call opens the key, reads or writes, and is done,
// so a value written by another process is seen by the next read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/settings_store.h"

namespace vx {

// The server's key; each section is a subkey of it.
inline constexpr std::string_view kServerKeyPath = "Software\\Pellucor\\Velmora Server";
// Server options.
inline constexpr std::string_view kSectionServerSettings = "ServerSettings";
// What every client of the installation reads (the password cipher key and
// the environment value table), kept apart so that it can be shared with the
// accounts that may submit.
inline constexpr std::string_view kSectionClientSettings = "ClientSettings";
// Column widths and column choices of the window's lists.
inline constexpr std::string_view kSectionSettings = "Settings";
// The main window's placement.
inline constexpr std::string_view kSectionStartSet = "StartSet";
// The auto-logon values' key under HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kWinlogonKeyPath =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";

// QueryValueEx's status for a value that is neither text nor a 32-bit number.
inline constexpr int kStatusOtherType = -1;

// An open key: which store, root and key path. It holds no resource.
struct SettingsKey {
  SettingsStore* store = nullptr;
  Hive root = Hive::kLocalMachine;
  std::string path;
};

// Writes a value of an open key: type 1 the text, type 4 the text converted
// to a 32-bit number (raises 13 or 6 as the conversion does); other types 87.
int SetValueEx(const SettingsKey& key, std::string_view valueName, int valueType,
               std::string_view value);

// Reads a value of an open key into *value: a text as it is, a dword as its
// signed decimal text. Another type gives -1, a failure its status; both
// leave *value alone.
int QueryValueEx(const SettingsKey& key, std::string_view valueName, std::string* value);

// The server's settings in one settings store, which the program's main
// builds once and hands down. It only refers to the store: copies share it,
// and the store outlives them.
class ServerSettings {
 public:
  // store: the settings store the values are read from and written to.
  explicit ServerSettings(SettingsStore& store) : store_(&store) {}

  // The store the settings live in.
  SettingsStore& store() const { return *store_; }

  // Opens root\subkey of the store with all rights (0x3F); 0, 2 or 5.
  int OpenKey(Hive root, std::string_view subkey, SettingsKey* key) const;

  // A text (REG_SZ) value of the server's key read without asking for write
  // access, for values that clients and unprivileged runners may read but
  // not change; nothing when it is missing, of another type or unreadable,
  // with the store's status in *status when given.
  std::optional<std::string> ReadServerTextSetting(std::string_view section,
                                                   std::string_view valueName,
                                                   int* status = nullptr) const;
  // As ReadServerTextSetting, for a value that clients read: from section
  // ClientSettings, else from ServerSettings (where installations set up
  // before that section keep it) when ClientSettings holds no such value.
  // A value that is there but cannot be read never gives way to the other;
  // *status is 2 only when neither section holds the value.
  std::optional<std::string> ReadClientTextSetting(std::string_view valueName,
                                                   int* status = nullptr) const;

  // The setting's text (a dword as its signed decimal text) or dflt: for a
  // missing or unopenable key, an empty name, a missing value or another
  // type. Never raises.
  std::string ReadServerSetting(std::string_view section, std::string_view valueName,
                                std::string_view dflt) const;

  // Writes a setting (type 0 or 1 text, 4 number), creating the section key
  // when it is missing; the status of the write.
  int SaveServerSetting(std::string_view section, std::string_view valueName,
                        std::string_view value, int valueType = 0) const;

  // Creates the section's key with its missing parents; the creation's status.
  int CreateServerKey(std::string_view section) const;

  // Writes the auto-logon values: AutoAdminLogon := flag; then user, domain
  // and password, where an empty text leaves the value alone and a single
  // blank writes an empty value. A real password is never written: it would
  // lie in the store in clear. The status of the last write.
  int SetAutoLogon(std::uint8_t flag, std::string_view user, std::string_view domain,
                   std::string_view password) const;

 private:
  // Opens the key; when it is missing or cannot be opened, creates it and
  // tries once more.
  int OpenOrCreateKey(Hive root, std::string_view subkey, SettingsKey* key) const;

  SettingsStore* store_;
};

// One section of the server's settings as it stood when it was read: the
// key is opened and its file read and parsed once, however many values are
// then asked for. A value written later is not seen; take a new snapshot.
class ServerSettingsSnapshot {
 public:
  // Reads section of settings.
  ServerSettingsSnapshot(const ServerSettings& settings, std::string_view section);

  // As ServerSettings::ReadServerSetting of the section, from the values read.
  std::string ReadServerSetting(std::string_view valueName, std::string_view dflt) const;

 private:
  // Empty when the key could not be opened or read.
  KeyFile values_;
};

}  // namespace vx
