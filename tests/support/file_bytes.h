// Whole-file reads and writes for tests that check exact bytes.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace vx::testing {

// The file's bytes; "" when it cannot be read.
inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates or empties the file and writes bytes into it.
inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace vx::testing
