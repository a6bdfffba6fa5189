// The record a save keeps beside a pair of the queue database (the database
// pair and each backup pair): the size and a checksum of each of the two
// files as the save wrote them. It is replaced together with its pair, so a
// pair that does not match its record is not the pair that was saved.
//
// The record is text, one CR LF ended line per file of the pair:
//   "Jobs " size " XXH3 " checksum
//   "Steps " size " XXH3 " checksum
// with the size in decimal bytes and the checksum as 16 upper-case
// hexadecimal digits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vx {

// The size and checksum of one file's bytes.
struct FileDigest {
  std::uint64_t size = 0;
  std::uint64_t checksum = 0;
  bool operator==(const FileDigest&) const = default;
};

// What a save wrote into one pair.
struct PairRecord {
  FileDigest jobs;
  FileDigest steps;
  bool operator==(const PairRecord&) const = default;
};

// The digest of bytes.
FileDigest DigestOf(std::string_view bytes);

// The digest of bytes given a piece at a time: the same as DigestOf of all
// the pieces one after the other.
class DigestBuilder {
 public:
  DigestBuilder();
  ~DigestBuilder();
  DigestBuilder(const DigestBuilder&) = delete;
  DigestBuilder& operator=(const DigestBuilder&) = delete;

  // Adds the next piece.
  void Add(std::string_view piece);
  // The digest of every piece added so far.
  FileDigest Digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::uint64_t size_ = 0;
};
// The record's text.
std::string RecordText(const PairRecord& record);
// The record that text holds; nothing when text is not a whole record.
std::optional<PairRecord> ParseRecord(std::string_view text);

}  // namespace vx
