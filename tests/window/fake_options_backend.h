// An options backend over a map of settings that logs every effect in
// order, and an account database with a few groups, for the options tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accounts.h"
#include "platform/settings_store.h"
#include "window/options_model.h"

namespace vx {

// Groups "sudo" and "staff" exist; lookups of "broken" fail.
class FakeGroups : public AccountDatabase {
 public:
  std::optional<AccountId> FindUser(const std::string&, int*) const override {
    return std::nullopt;
  }
  std::optional<AccountId> FindGroup(const std::string& name, int* error) const override {
    if (name == "broken") *error = 5;
    if (name == "sudo" || name == "staff") return AccountId{AccountKind::kGroup, 27, 0, name};
    return std::nullopt;
  }
  std::optional<AccountId> FindUserById(uint32_t, int*) const override { return std::nullopt; }
  std::optional<std::vector<uint32_t>> GroupIdsOf(const std::string&, uint32_t) const override {
    return std::nullopt;
  }
  std::string HostName() const override { return "buildhost"; }
  uint32_t FirstOrdinaryUid() const override { return 1000; }
};

// Settings in a map; every effect is logged in order as "name=value" for a
// write or "call(...)" for the rest. A write of fail_at fails with status 5.
class FakeBackend : public OptionsBackend {
 public:
  std::map<std::string, std::string> stored;
  std::vector<std::string> log;
  std::string fail_at;
  std::int32_t max_run_jobs = 4;

  std::string ReadSetting(std::string_view name, std::string_view dflt) override {
    auto found = stored.find(std::string(name));
    return found == stored.end() ? std::string(dflt) : found->second;
  }
  int SaveSetting(std::string_view name, std::string_view value) override {
    if (name == fail_at) return kStatusAccessDenied;
    stored[std::string(name)] = value;
    log.push_back(std::string(name) + "=" + std::string(value));
    return kStatusOk;
  }
  std::int32_t MaxRunJobs() override { return max_run_jobs; }
  void SetMaxRunJobs(std::int32_t limit) override {
    max_run_jobs = limit;
    log.push_back("SetMaxRunJobs(" + std::to_string(limit) + ")");
  }
  std::string AdminGroupName() override { return "Administrators"; }
  std::string UsersGroupName() override { return "Everyone"; }
  void SetGroupNames(const std::string& admin, const std::string& users) override {
    log.push_back("SetGroupNames(" + admin + "," + users + ")");
  }
  std::string Encipher(std::string_view text) override { return "E<" + std::string(text) + ">"; }
  void SetAutoLogon(std::uint8_t flag, std::string_view user, std::string_view domain,
                    std::string_view password) override {
    log.push_back("SetAutoLogon(" + std::to_string(flag) + "," + std::string(user) + "," +
                  std::string(domain) + "," + std::string(password) + ")");
  }
  void SetAutoStart(int flag) override {
    log.push_back("SetAutoStart(" + std::to_string(flag) + ")");
  }
  const AccountDatabase& Accounts() override { return groups_; }
  std::string CurrentUserName() override { return "alice"; }
  std::string CurrentDomainName() override { return "buildhost"; }

 private:
  FakeGroups groups_;
};

}  // namespace vx
