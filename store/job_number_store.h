// The last task number used, kept twice: as the setting JobNumber of the
// section ServerSettings and in TaskNO.dat of the data folder. Reading takes
// the larger of the two, so either copy alone is enough to go on from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/queue_fs.h"
#include "store/settings.h"

namespace vx {

// The highest task number; the next number after it is 1 again.
inline constexpr std::int32_t kLastJobNumber = 999999;

// TaskNO.dat in the data folder (relative to the queue root).
std::string JobNumberFilePath(std::string_view data_folder);

// Stores number in the setting and in TaskNO.dat (replaced through a
// temporary file), where it is one line: the number as Print writes it (a
// blank in front unless it is negative) and a blank. A failed setting write
// is tried once more; a failed file write is given up. True when at least one
// copy was written, as either alone is enough for the next start.
bool SaveJobNumber(const ServerSettings& settings, QueueFs& fs, std::string_view data_folder,
                   std::int32_t number);
// The larger of the setting (0 when missing or not a 32-bit number) and the
// number TaskNO.dat's first line begins with; the setting alone when the
// file cannot be read or its number does not fit 32 bits.
std::int32_t LoadJobNumber(const ServerSettings& settings, const QueueFs& fs,
                           std::string_view data_folder);

}  // namespace vx
