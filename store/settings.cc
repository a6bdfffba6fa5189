#include "store/settings.h"

#include <atomic>

#include "store/vb_convert.h"

namespace vx {
namespace {

std::atomic<SettingsStore*> g_installed_store{nullptr};

std::string SectionKeyPath(std::string_view section) {
  std::string path(kServerKeyPath);
  path.push_back('\\');
  path.append(section);
  return path;
}

// Opens the key; when it is missing or cannot be opened, creates it and
// tries once more.
int OpenOrCreateKey(Hive root, std::string_view subkey, SettingsKey* key) {
  if (OpenKey(root, subkey, key) == kStatusOk) return kStatusOk;
  ServerSettingsStore().CreateKey(root, subkey);
  return OpenKey(root, subkey, key);
}

}  // namespace

SettingsStore& ServerSettingsStore() {
  if (SettingsStore* installed = g_installed_store.load()) return *installed;
  static SettingsStore from_environment(HiveDirsFromEnvironment());
  return from_environment;
}

void SetServerSettingsStore(SettingsStore* store) { g_installed_store.store(store); }

int OpenKey(Hive root, std::string_view subkey, SettingsKey* key) {
  SettingsStore& store = ServerSettingsStore();
  int status = store.OpenKey(root, subkey);
  if (status != kStatusOk) return status;
  key->store = &store;
  key->root = root;
  key->path = std::string(subkey);
  return kStatusOk;
}

std::string ReadServerSetting(std::string_view section, std::string_view valueName,
                              std::string_view dflt) {
  std::string result(dflt);
  SettingsKey key;
  if (OpenKey(Hive::kLocalMachine, SectionKeyPath(section), &key) != kStatusOk) return result;
  if (!valueName.empty()) QueryValueEx(key, valueName, &result);
  return result;
}

int SaveServerSetting(std::string_view section, std::string_view valueName, std::string_view value,
                      int valueType) {
  std::string path = SectionKeyPath(section);
  SettingsKey key;
  if (OpenKey(Hive::kLocalMachine, path, &key) != kStatusOk) {
    CreateServerKey(section);
    int status = OpenKey(Hive::kLocalMachine, path, &key);
    if (status != kStatusOk) return status;
  }
  return SetValueEx(key, valueName, valueType == 0 ? kRegSz : valueType, value);
}

int SetValueEx(const SettingsKey& key, std::string_view valueName, int valueType,
               std::string_view value) {
  RegValue data;
  switch (valueType) {
    case kRegSz:
      data = RegValue::Sz(std::string(value));
      break;
    case kRegDword:
      data = RegValue::Dword(static_cast<std::uint32_t>(ToInt32(value)));
      break;
    default:
      return kStatusInvalidParameter;
  }
  return key.store->SetValue(key.root, key.path, valueName, data);
}

int QueryValueEx(const SettingsKey& key, std::string_view valueName, std::string* value) {
  RegValue data;
  int status = key.store->QueryValue(key.root, key.path, valueName, &data);
  if (status != kStatusOk) return status;
  switch (data.type) {
    case kRegSz:
      *value = data.bytes;
      return kStatusOk;
    case kRegDword:
      *value = std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(data.number)));
      return kStatusOk;
    default:
      return kStatusOtherType;
  }
}

int CreateServerKey(std::string_view section) {
  // The whole path is created: unlike a Windows hive, a fresh store has no
  // "Software" key to create the section under.
  return ServerSettingsStore().CreateKey(Hive::kLocalMachine, SectionKeyPath(section));
}

int SetAutoLogon(std::uint8_t flag, std::string_view user, std::string_view domain,
                 std::string_view password) {
  SettingsKey key;
  // Windows always has this key; a fresh store gets it on first use.
  int status = OpenOrCreateKey(Hive::kLocalMachine, kWinlogonKeyPath, &key);
  if (status != kStatusOk) return status;
  status = SetValueEx(key, "AutoAdminLogon", kRegSz, std::to_string(flag));

  struct Account {
    std::string_view name;
    std::string_view text;
    bool secret;
  };
  const Account accounts[] = {{"DefaultUserName", user, false},
                              {"DefaultDomainName", domain, false},
                              {"DefaultPassword", password, true}};
  for (const Account& account : accounts) {
    if (account.text.empty()) continue;
    bool blank = account.text == " ";
    // A clear password in the settings store would be readable by anyone who
    // can read the store; nothing on this system logs on with it.
    if (account.secret && !blank) continue;
    status = SetValueEx(key, account.name, kRegSz, blank ? "" : account.text);
    if (status != kStatusOk) return status;
  }
  return status;
}

std::optional<std::string> ReadServerTextSetting(std::string_view section,
                                                 std::string_view valueName, int* status) {
  const std::string key_path = std::string(kServerKeyPath) + "\\" + std::string(section);
  RegValue value;
  int query = ServerSettingsStore().QueryValue(Hive::kLocalMachine, key_path, valueName, &value);
  if (query == kStatusOk && value.type != kRegSz) query = kStatusNotFound;
  if (status != nullptr) *status = query;
  if (query != kStatusOk) return std::nullopt;
  return value.bytes;
}

}  // namespace vx
