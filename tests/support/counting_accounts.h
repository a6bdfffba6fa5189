// An account database held in maps that counts every question it is asked,
// for the tests of what is looked up how often.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/accounts.h"

namespace vx::testing {

class CountingAccounts final : public AccountDatabase {
 public:
  std::optional<AccountId> FindUser(const std::string& name, int* error) const override {
    ++asked;
    if (name == failing) *error = EIO;
    const auto it = users.find(name);
    if (it == users.end()) return std::nullopt;
    return AccountId{AccountKind::kUser, it->second, it->second, name};
  }
  std::optional<AccountId> FindGroup(const std::string& name, int* error) const override {
    ++asked;
    if (name == failing) *error = EIO;
    const auto it = groups.find(name);
    if (it == groups.end()) return std::nullopt;
    return AccountId{AccountKind::kGroup, it->second, 0, name};
  }
  // A user's primary group has the id of its uid.
  std::optional<AccountId> FindUserById(uint32_t uid, int* error) const override {
    ++asked;
    if (failing == std::to_string(uid)) *error = EIO;
    for (const auto& [name, id] : users) {
      if (id == uid) return AccountId{AccountKind::kUser, id, id, name};
    }
    return std::nullopt;
  }
  std::optional<std::vector<uint32_t>> GroupIdsOf(const std::string& user,
                                                  uint32_t primary_group) const override {
    ++asked;
    if (user == failing) return std::nullopt;
    std::vector<uint32_t> ids = {primary_group};
    for (const auto& [group, member] : members) {
      if (member == user) ids.push_back(groups.at(group));
    }
    return ids;
  }
  std::string HostName() const override {
    ++asked;
    return host;
  }
  uint32_t FirstOrdinaryUid() const override {
    ++asked;
    return first_ordinary_uid;
  }

  std::map<std::string, uint32_t> users;
  std::map<std::string, uint32_t> groups;
  std::map<std::string, std::string> members;  // group name -> its one member
  std::string host = "build-host";
  uint32_t first_ordinary_uid = 1000;
  std::string failing;  // a name (or uid) whose lookup fails with EIO
  mutable int asked = 0;
};

}  // namespace vx::testing
