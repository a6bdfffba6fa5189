#include "store/database_record.h"

#include <xxhash.h>

#include <charconv>
#include <cstdio>
#include <new>

namespace vx {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kAlgorithm = "XXH3";

std::string DigestLine(std::string_view label, const FileDigest& digest) {
  char checksum[17];
  std::snprintf(checksum, sizeof checksum, "%016llX",
                static_cast<unsigned long long>(digest.checksum));
  std::string line(label);
  line += ' ';
  line += std::to_string(digest.size);
  line += ' ';
  line += kAlgorithm;
  line += ' ';
  line += checksum;
  line += kLineEnd;
  return line;
}

// Reads one unsigned number in the given base that takes up all of text.
std::optional<std::uint64_t> WholeNumber(std::string_view text, int base) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value, base);
  if (text.empty() || error != std::errc() || at != end) return std::nullopt;
  return value;
}

// Takes the next line for label off the front of text.
std::optional<FileDigest> TakeDigestLine(std::string_view& text, std::string_view label) {
  const std::size_t end = text.find(kLineEnd);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end + kLineEnd.size());
  const std::string prefix = std::string(label) + " ";
  if (!line.starts_with(prefix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  const std::size_t size_end = line.find(' ');
  if (size_end == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint64_t> size = WholeNumber(line.substr(0, size_end), 10);
  line.remove_prefix(size_end + 1);
  const std::string algorithm = std::string(kAlgorithm) + " ";
  if (!line.starts_with(algorithm)) return std::nullopt;
  line.remove_prefix(algorithm.size());
  const std::optional<std::uint64_t> checksum =
      line.size() == 16 ? WholeNumber(line, 16) : std::nullopt;
  if (!size || !checksum) return std::nullopt;
  return FileDigest{*size, *checksum};
}

}  // namespace

// XXH3 (64 bits) runs at many GB/s on one core, far faster than the disk the
// files come from, so the check costs a small part of a save or a load even
// for a queue of hundreds of MB; 64 bits let accidental damage (a cut, a torn
// or lost write, flipped bits) pass unseen with a chance of 2^-64. It is no
// guard against deliberate change: whoever may write the files may write the
// record too.
FileDigest DigestOf(std::string_view bytes) {
  return FileDigest{bytes.size(), XXH3_64bits(bytes.data(), bytes.size())};
}

struct DigestBuilder::State {
  State() : xxh3(XXH3_createState()) {
    if (xxh3 == nullptr) throw std::bad_alloc();
    XXH3_64bits_reset(xxh3);
  }
  ~State() { XXH3_freeState(xxh3); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  XXH3_state_t* xxh3;
};

DigestBuilder::DigestBuilder() : state_(std::make_unique<State>()) {}

DigestBuilder::~DigestBuilder() = default;

void DigestBuilder::Add(std::string_view piece) {
  XXH3_64bits_update(state_->xxh3, piece.data(), piece.size());
  size_ += piece.size();
}

FileDigest DigestBuilder::Digest() const {
  return FileDigest{size_, XXH3_64bits_digest(state_->xxh3)};
}

std::string RecordText(const PairRecord& record) {
  return DigestLine("Jobs", record.jobs) + DigestLine("Steps", record.steps);
}

std::optional<PairRecord> ParseRecord(std::string_view text) {
  const std::optional<FileDigest> jobs = TakeDigestLine(text, "Jobs");
  const std::optional<FileDigest> steps = TakeDigestLine(text, "Steps");
  if (!jobs || !steps || !text.empty()) return std::nullopt;
  return PairRecord{*jobs, *steps};
}

}  // namespace vx
