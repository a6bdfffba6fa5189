// The record of the task numbers that taken task files (".taken-NNNNNN.vxf"
// in the input folder) may hold: a file of the data folder, where only
// administrators write. Any account may create dot-files in the input
// folder, so a taken name is the server's own only while its number is
// recorded; the record is written before a file takes the name.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "platform/queue_fs.h"

namespace vx::engine {

// The record's path below the queue root: "$Data/TakenFiles.dat".
std::string TakenRecordPath();

// The numbers the record holds (none when there is no record). A line that
// is not a six-digit task number makes the record unreadable.
FsStatus ReadTakenRecord(const QueueFs& fs, std::set<std::int32_t>* numbers);

// Replaces the record with numbers, one six-digit number per CR LF line,
// synced before it returns (outside a sync batch).
FsStatus WriteTakenRecord(QueueFs& fs, const std::set<std::int32_t>& numbers);

}  // namespace vx::engine
