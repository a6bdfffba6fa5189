#include "store/key_index.h"

#include <deque>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace vx {
namespace {

struct SelfKey {
  std::string_view operator()(const std::string& key) const { return key; }
};

// Random inserts and erases checked against a set, on a small key pool (the
// table stays small and its probe runs wrap around) and on a large one.
void CheckAgainstSet(int pool_size, int operations) {
  std::deque<std::string> pool;  // entries must not move
  for (int i = 0; i < pool_size; ++i) pool.push_back("000" + std::to_string(i) + "-Task");
  KeyIndex<std::string, SelfKey> index;
  std::set<int> present;
  std::mt19937 random(static_cast<unsigned>(pool_size));
  for (int op = 0; op < operations; ++op) {
    const int k = static_cast<int>(random() % pool.size());
    if (present.count(k)) {
      index.Erase(pool[k]);
      present.erase(k);
    } else {
      index.Insert(&pool[k]);
      present.insert(k);
    }
    ASSERT_EQ(index.size(), present.size());
    for (int probe = 0; probe < 4; ++probe) {
      const int j = static_cast<int>(random() % pool.size());
      ASSERT_EQ(index.Find(pool[j]), present.count(j) ? &pool[j] : nullptr) << "op " << op;
    }
  }
  for (int j = 0; j < pool_size; ++j) {
    EXPECT_EQ(index.Find(pool[j]), present.count(j) ? &pool[j] : nullptr);
  }
}

TEST(KeyIndexTest, FindsExactlyTheIndexedEntriesThroughInsertsAndErases) {
  CheckAgainstSet(12, 5000);
  CheckAgainstSet(5000, 40000);
}

TEST(KeyIndexTest, EmptyIndexAndClear) {
  KeyIndex<std::string, SelfKey> index;
  EXPECT_EQ(index.Find("x"), nullptr);
  index.Erase("x");
  std::string a = "a", empty;
  index.Insert(&a);
  index.Insert(&empty);
  EXPECT_EQ(index.Find(""), &empty);
  EXPECT_EQ(index.Find("a"), &a);
  EXPECT_EQ(index.Find("b"), nullptr);
  index.Clear();
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.Find("a"), nullptr);
}

TEST(KeyIndexTest, HashesSeeEveryByteAndTheLength) {
  // Lengths on both sides of each width the own-key hash reads at once, and
  // past the 16 bytes it hashes itself.
  const std::string base = "000042-Nightly-Step3";
  for (auto hash : {&HashKey, &HashOwnKey}) {
    std::set<std::uint64_t> hashes;
    for (std::size_t length = 0; length <= base.size(); ++length) {
      hashes.insert(hash(std::string_view(base).substr(0, length)));
    }
    for (std::size_t i = 0; i < base.size(); ++i) {
      std::string changed = base;
      changed[i] ^= 1;
      hashes.insert(hash(changed));
    }
    EXPECT_EQ(hashes.size(), 2 * base.size() + 1);
    EXPECT_NE(hash(std::string(3, '\0')), hash(std::string(4, '\0')));
  }
}

TEST(KeyIndexTest, KeysMatchOnlyWhenEveryByteAndTheLengthAgree) {
  // Lengths on both sides of each width the comparison reads at once.
  const std::string base = "000042-Nightly-Step3";
  for (std::size_t length = 0; length <= base.size(); ++length) {
    const std::string key = base.substr(0, length);
    EXPECT_TRUE(SameKey(key, std::string(key))) << length;
    if (length > 0) EXPECT_FALSE(SameKey(key, key.substr(0, length - 1))) << length;
    for (std::size_t i = 0; i < length; ++i) {
      std::string changed = key;
      changed[i] ^= 1;
      EXPECT_FALSE(SameKey(key, changed)) << length << " at " << i;
    }
  }
}

}  // namespace
}  // namespace vx
