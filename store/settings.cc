#include "store/settings.h"

#include "store/vb_convert.h"

namespace vx {
namespace {

std::string SectionKeyPath(std::string_view section) {
  std::string path(kServerKeyPath);
  path.push_back('\\');
  path.append(section);
  return path;
}

// A value as the text a setting reads: a text as it is, a dword as its
// signed decimal text; kStatusOtherType leaves *text alone.
int ValueText(const RegValue& data, std::string* text) {
  switch (data.type) {
    case kRegSz:
      *text = data.bytes;
      return kStatusOk;
    case kRegDword:
      *text = std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(data.number)));
      return kStatusOk;
    default:
      return kStatusOtherType;
  }
}

}  // namespace

int ServerSettings::OpenOrCreateKey(Hive root, std::string_view subkey, SettingsKey* key) const {
  if (OpenKey(root, subkey, key) == kStatusOk) return kStatusOk;
  store_->CreateKey(root, subkey);
  return OpenKey(root, subkey, key);
}

int ServerSettings::OpenKey(Hive root, std::string_view subkey, SettingsKey* key) const {
  int status = store_->OpenKey(root, subkey);
  if (status != kStatusOk) return status;
  key->store = store_;
  key->root = root;
  key->path = std::string(subkey);
  return kStatusOk;
}

std::string ServerSettings::ReadServerSetting(std::string_view section, std::string_view valueName,
                                              std::string_view dflt) const {
  std::string result(dflt);
  SettingsKey key;
  if (OpenKey(Hive::kLocalMachine, SectionKeyPath(section), &key) != kStatusOk) return result;
  if (!valueName.empty()) QueryValueEx(key, valueName, &result);
  return result;
}

int ServerSettings::SaveServerSetting(std::string_view section, std::string_view valueName,
                                      std::string_view value, int valueType) const {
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
  return ValueText(data, value);
}

int ServerSettings::CreateServerKey(std::string_view section) const {
  // The whole path is created: unlike a Windows hive, a fresh store has no
  // "Software" key to create the section under.
  return store_->CreateKey(Hive::kLocalMachine, SectionKeyPath(section));
}

int ServerSettings::SetAutoLogon(std::uint8_t flag, std::string_view user, std::string_view domain,
                                 std::string_view password) const {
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

std::optional<std::string> ServerSettings::ReadServerTextSetting(std::string_view section,
                                                                 std::string_view valueName,
                                                                 int* status) const {
  const std::string key_path = std::string(kServerKeyPath) + "\\" + std::string(section);
  RegValue value;
  int query = store_->QueryValue(Hive::kLocalMachine, key_path, valueName, &value);
  if (query == kStatusOk && value.type != kRegSz) query = kStatusNotFound;
  if (status != nullptr) *status = query;
  if (query != kStatusOk) return std::nullopt;
  return value.bytes;
}

std::optional<std::string> ServerSettings::ReadClientTextSetting(std::string_view valueName,
                                                                 int* status) const {
  int found = kStatusOk;
  std::optional<std::string> value =
      ReadServerTextSetting(kSectionClientSettings, valueName, &found);
  // A value that is there but cannot be read must not give way to another:
  // the client and the server would then use different ones.
  if (found == kStatusNotFound) {
    value = ReadServerTextSetting(kSectionServerSettings, valueName, &found);
  }
  if (status != nullptr) *status = found;
  return value;
}

ServerSettingsSnapshot::ServerSettingsSnapshot(const ServerSettings& settings,
                                               std::string_view section) {
  // The same key checks as a single read, so that each value reads as it would.
  SettingsKey key;
  if (settings.OpenKey(Hive::kLocalMachine, SectionKeyPath(section), &key) != kStatusOk) return;
  // A key file that cannot be read or parsed leaves no values: every read gives its default.
  (void)key.store->ListValues(key.root, key.path, &values_.values);
}

std::string ServerSettingsSnapshot::ReadServerSetting(std::string_view valueName,
                                                      std::string_view dflt) const {
  std::string result(dflt);
  if (valueName.empty()) return result;
  if (const NamedValue* found = FindValue(values_, valueName))
    (void)ValueText(found->value, &result);
  return result;
}

}  // namespace vx
