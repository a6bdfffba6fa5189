// Sharing one key of the settings store with the members of a group, so that
// a value every client needs (the installation's cipher key) can be read by
// the accounts an administrator allows without opening the rest of the
// store, which stays readable by its owner alone.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/settings_store.h"

namespace vx {

// Lets the members of group read the values of key: the key's folder and
// file get the group with read rights (0750 and 0640), and each folder on
// the way to it that the group could not pass gets an access-list entry
// that lets the group pass and nothing more. The key must exist. The store
// keeps a file's group and rights when it rewrites it, so the share lasts.
// Nothing on success; otherwise what failed, naming the folder or file.
std::optional<std::string> ShareKeyWithGroup(const SettingsStore& store, Hive hive,
                                             std::string_view key, gid_t group);

}  // namespace vx
