// The records that the getdents64 system call fills in, read straight from
// its buffer: a listing without a DIR stream of its own.
#pragma once

#include <sys/types.h>

namespace vx {

// A record of getdents64, which glibc does not declare.
struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

}  // namespace vx
