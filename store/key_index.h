// A hash index from a text key to an object that holds that key, kept in one
// flat array (open addressing with linear probing), so that a look-up costs
// one probe of the array and one visit to the object, where a node-based map
// chases two or three pointers through memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace vx {

// A random number drawn once per process for HashKey.
std::uint64_t NewHashSeed();

// A hash of a key, seeded once per process so that names chosen by a client
// cannot be made to collide.
inline std::uint64_t HashKey(std::string_view key) {
  static const std::uint64_t seed = NewHashSeed();
  auto load32 = [](const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return std::uint64_t{v};
  };
  auto mix = [](std::uint64_t h, std::uint64_t word) {
    h = (h ^ word) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 32);
  };
  std::uint64_t h = seed ^ (key.size() * 0xC2B2AE3D27D4EB4Full);
  const char* p = key.data();
  std::size_t n = key.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = mix(h, word);
  }
  // The last 0 to 7 bytes, read as two overlapping words or three bytes.
  std::uint64_t tail = 0;
  if (n >= 4) {
    tail = load32(p) << 32 | load32(p + n - 4);
  } else if (n > 0) {
    tail = std::uint64_t{static_cast<unsigned char>(p[0])} << 16 |
           std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
           static_cast<unsigned char>(p[n - 1]);
  }
  h = mix(h, tail);
  h ^= h >> 33;  // final avalanche, as in MurmurHash3
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 33);
}

// A cheaper hash for the keys of a small index whose keys the server itself
// chooses, such as column keys: no text can make a look-up there longer than
// the few dozen slots. Keys of up to 16 bytes are hashed in a few
// instructions; longer ones as HashKey does.
inline std::uint64_t HashOwnKey(std::string_view key) {
  const std::size_t n = key.size();
  if (n > 16) return HashKey(key);
  const char* p = key.data();
  // The first and the last bytes, as two words that overlap when the key is
  // short: together they hold every byte.
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (n >= 8) {
    std::memcpy(&first, p, 8);
    std::memcpy(&last, p + n - 8, 8);
  } else if (n >= 4) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    first = head;
    last = tail;
  } else if (n > 0) {
    first = std::uint64_t{static_cast<unsigned char>(p[0])} << 16 |
            std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
            static_cast<unsigned char>(p[n - 1]);
  }
  std::uint64_t h = (first ^ (std::uint64_t{n} << 59)) * 0x9E3779B97F4A7C15ull;
  h = (h ^ (h >> 32) ^ last) * 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}

// True when two keys hold the same bytes. Row and column keys are short:
// comparing them in a few loads costs less than a call to memcmp, which a
// look-up would make on every hit.
inline bool SameKey(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
  // Two loads that overlap when n is below twice their width cover every byte.
  auto differ = [&](auto word, std::size_t at) {
    decltype(word) x;
    decltype(word) y;
    std::memcpy(&x, a.data() + at, sizeof x);
    std::memcpy(&y, b.data() + at, sizeof y);
    return x ^ y;
  };
  if (n >= 8) return (differ(std::uint64_t{}, 0) | differ(std::uint64_t{}, n - 8)) == 0;
  if (n >= 4) return (differ(std::uint32_t{}, 0) | differ(std::uint32_t{}, n - 4)) == 0;
  return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
}

// KeyOf is a functor that gives the key text of an entry; the key must not
// change while the entry is indexed. It may also have a member
// Prefetch(const Entry&) that starts fetching what reading the key (and then
// the entry) touches: a look-up calls it as soon as a slot's hash matches, so
// that the entry's cache lines arrive together rather than one after another;
// and a static member Hash(std::string_view) that the index then uses in
// place of HashKey. The index does not own the entries.
template <typename Entry, typename KeyOf>
class KeyIndex {
 public:
  // The entry with that key, or nullptr.
  Entry* Find(std::string_view key) const {
    if (slots_.empty()) return nullptr;
    const std::uint64_t hash = Hash(key);
    for (std::size_t i = hash & Mask();; i = (i + 1) & Mask()) {
      const Slot& slot = slots_[i];
      if (slot.entry == nullptr) return nullptr;
      if (slot.hash != hash) continue;
      if constexpr (requires(const Entry& entry) { KeyOf{}.Prefetch(entry); }) {
        KeyOf{}.Prefetch(*slot.entry);
      }
      if (SameKey(KeyOf{}(*slot.entry), key)) return slot.entry;
    }
  }

  // Starts fetching the slot where a look-up of key begins, for a caller
  // that has other work to do before the look-up.
  void Prefetch(std::string_view key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[Hash(key) & Mask()]);
  }

  // Indexes an entry whose key the index does not hold yet.
  void Insert(Entry* entry) {
    if ((size_ + 1) * 2 > slots_.size()) Grow();
    Place(Slot{Hash(KeyOf{}(*entry)), entry});
    ++size_;
  }

  // Indexes entry in place of the entry that lay at address was under the
  // same key, which may be freed already: it is compared, never read.
  void Replace(std::string_view key, std::uintptr_t was, Entry* entry) {
    if (slots_.empty()) return;
    const std::uint64_t hash = Hash(key);
    for (std::size_t i = hash & Mask();; i = (i + 1) & Mask()) {
      Slot& slot = slots_[i];
      if (slot.entry == nullptr) return;
      if (slot.hash == hash && reinterpret_cast<std::uintptr_t>(slot.entry) == was) {
        slot.entry = entry;
        return;
      }
    }
  }

  // Removes the entry with that key; nothing happens when there is none.
  void Erase(std::string_view key) {
    if (slots_.empty()) return;
    const std::uint64_t hash = Hash(key);
    std::size_t hole = hash & Mask();
    for (;; hole = (hole + 1) & Mask()) {
      const Slot& slot = slots_[hole];
      if (slot.entry == nullptr) return;
      if (slot.hash == hash && SameKey(KeyOf{}(*slot.entry), key)) break;
    }
    // Shift later members of the probe run back into the hole, so that no
    // search stops early at it.
    for (std::size_t next = (hole + 1) & Mask(); slots_[next].entry != nullptr;
         next = (next + 1) & Mask()) {
      const std::size_t home = slots_[next].hash & Mask();
      const bool home_after_hole =
          hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
      if (home_after_hole) continue;
      slots_[hole] = slots_[next];
      hole = next;
    }
    slots_[hole] = Slot{};
    --size_;
  }

  // Forgets every entry; keeps the capacity.
  void Clear() {
    std::fill(slots_.begin(), slots_.end(), Slot{});
    size_ = 0;
  }

  // Number of entries.
  std::size_t size() const { return size_; }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    Entry* entry = nullptr;
  };

  static std::uint64_t Hash(std::string_view key) {
    if constexpr (requires { KeyOf::Hash(key); }) {
      return KeyOf::Hash(key);
    } else {
      return HashKey(key);
    }
  }

  std::size_t Mask() const { return slots_.size() - 1; }

  void Place(Slot slot) {
    std::size_t i = slot.hash & Mask();
    while (slots_[i].entry != nullptr) i = (i + 1) & Mask();
    slots_[i] = slot;
  }

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    for (const Slot& slot : old) {
      if (slot.entry != nullptr) Place(slot);
    }
  }

  std::vector<Slot> slots_;  // a power of two in size, at most half full
  std::size_t size_ = 0;
};

}  // namespace vx
