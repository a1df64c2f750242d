// Tables under many entries: the shared string table grows past its first
// 4096 chains (and past 65536) and shrinks back once it is far emptier,
// keeping every string findable at its one address, also while a walk frees
// strings; a mapping with tens of thousands of string, number and object
// keys finds, overwrites and deletes each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory/allocate.h"
#include "values/mapping.h"
#include "values/shared_string.h"

#include "../support/value_helpers.h"

using namespace value_helpers;

namespace {

constexpr int kMany = 40000;

// The number comes first: only the first 20 characters are hashed.
std::string nth_text(int i) { return std::to_string(i) + " in a large table"; }

// The bytes the status figure counts for the chain heads (4 per chain).
int64_t chain_head_bytes() {
  size_t total = shared_string_status(false, [](const char*, void*) {}, nullptr);
  return static_cast<int64_t>(total) - (shared_string_stats.distinct_bytes & 0x0FFFFFFF);
}

class LargeSharedStringTable : public BlockCountFixture {
 protected:
  void SetUp() override {
    BlockCountFixture::SetUp();
    before = shared_string_stats;
    heads_before = chain_head_bytes();
  }
  void TearDown() override {
    EXPECT_EQ(shared_string_stats.distinct_strings, before.distinct_strings);
    EXPECT_EQ(shared_string_stats.allocated_strings, before.allocated_strings);
    EXPECT_EQ(chain_head_bytes(), heads_before) << "the table did not shrink back";
    BlockCountFixture::TearDown();
  }
  shared_string_counters before = {};
  int64_t heads_before = 0;
};

TEST_F(LargeSharedStringTable, GrowsKeepsEveryAddressAndShrinksBack) {
  ASSERT_EQ(heads_before, 4096 * 4);
  std::vector<char*> texts;
  for (int i = 0; i < kMany; i++) texts.push_back(share_string(nth_text(i)));
  EXPECT_GT(chain_head_bytes(), 4096 * 4);
  EXPECT_LE(chain_head_bytes(), 65536 * 4);
  for (int i = 0; i < kMany; i++) {
    ASSERT_EQ(lookup_shared_string(nth_text(i)), texts[i]) << i;
    EXPECT_EQ(share_string(nth_text(i)), texts[i]);
    release_shared_string(texts[i]);
  }
  // A few steps per search on average, not the tens of 4096 long chains.
  int64_t searches = shared_string_stats.searches, steps = shared_string_stats.search_steps;
  for (int i = 0; i < kMany; i += 7) lookup_shared_string(nth_text(i + 1000000));
  double average = double(shared_string_stats.search_steps - steps) / double(shared_string_stats.searches - searches);
  EXPECT_LT(average, 4.0);
  for (char* t : texts) release_shared_string(t);
  EXPECT_EQ(lookup_shared_string(nth_text(0)), nullptr);
}

// The table keeps its chains while the strings thin out to a quarter of
// what it grew for, and shrinks only when fewer than one string per eight
// chains remain.
TEST_F(LargeSharedStringTable, ShrinksOnlyWhenFarEmptierThanItGrewFor) {
  std::vector<char*> texts;
  for (int i = 0; i < kMany; i++) texts.push_back(share_string(nth_text(i)));
  int64_t grown = chain_head_bytes();
  int64_t chains = grown / 4;
  ASSERT_GT(chains, 4096);
  // Release down to one string per four chains (the table's own strings and
  // those of earlier tests included).
  size_t kept = texts.size();
  while (kept > 0 && shared_string_stats.distinct_strings > chains / 4) release_shared_string(texts[--kept]);
  EXPECT_EQ(chain_head_bytes(), grown);
  for (size_t i = 0; i < kept; i += 97) ASSERT_EQ(lookup_shared_string(nth_text(int(i))), texts[i]) << i;
  while (kept > 0 && shared_string_stats.distinct_strings >= chains / 8) release_shared_string(texts[--kept]);
  EXPECT_LT(chain_head_bytes(), grown);
  for (size_t i = 0; i < kept; i += 97) ASSERT_EQ(lookup_shared_string(nth_text(int(i))), texts[i]) << i;
  while (kept > 0) release_shared_string(texts[--kept]);
}

// Past 65536 chains the table takes more bits than shared_string_hash has,
// so a few hundred thousand strings still cost a step or two per search.
TEST_F(LargeSharedStringTable, GrowsPastTheSixteenBitsOfTheStringHash) {
  constexpr int kVery = 150000;
  std::vector<char*> texts;
  for (int i = 0; i < kVery; i++) texts.push_back(share_string(nth_text(i)));
  EXPECT_GT(chain_head_bytes(), 65536 * 4);
  int64_t searches = shared_string_stats.searches, steps = shared_string_stats.search_steps;
  for (int i = 0; i < kVery; i += 3) ASSERT_EQ(lookup_shared_string(nth_text(i)), texts[i]) << i;
  for (int i = 0; i < kVery; i += 3) ASSERT_EQ(lookup_shared_string(nth_text(i + kVery)), nullptr) << i;
  double average = double(shared_string_stats.search_steps - steps) / double(shared_string_stats.searches - searches);
  EXPECT_LT(average, 2.5);
  for (char* t : texts) release_shared_string(t);
}

TEST_F(LargeSharedStringTable, AWalkThatFreesEveryStringKeepsItsChains) {
  for (int i = 0; i < kMany; i++) share_string(nth_text(i));
  int visited = 0;
  walk_shared_strings(
      [](shared_string_header*, char* text, void* context) {
        if (std::string(text).find(" in a large table") != std::string::npos) {
          ++*static_cast<int*>(context);
          release_shared_string(text);
        }
      },
      &visited);
  EXPECT_EQ(visited, kMany);
  EXPECT_EQ(lookup_shared_string(nth_text(kMany - 1)), nullptr);
  // The table shrinks at the next release that finds it too empty.
  release_shared_string(share_string("one more"));
}

class LargeMapping : public MappingFixture {};

TEST_F(LargeMapping, StringNumberAndObjectKeysAreFoundOverwrittenAndDeleted) {
  constexpr int kKeys = 20000;
  std::vector<object*> obs;
  for (int i = 0; i < 50; i++) obs.push_back(new_fake_object(("thing#" + std::to_string(i)).c_str()));
  mapping* m = allocate_mapping(0, 1);
  auto string_key = [](int i) { return malloced(("k" + std::to_string(i)).c_str()); };
  for (int i = 0; i < kKeys; i++) {
    svalue s = string_key(i), n = num(i);
    mapping_slot(m, &s, true)[0] = num(2 * i);
    mapping_slot(m, &n, true)[0] = num(i);
    release_value(&s);
  }
  for (int i = 0; i < 50; i++) {
    svalue o = object_value(obs[i]);
    mapping_slot(m, &o, true)[0] = num(-i);
    release_value(&o);
  }
  EXPECT_EQ(mapping_size(m), 2 * kKeys + 50);
  for (int i = 0; i < kKeys; i++) {
    svalue s = string_key(i), n = num(i);
    ASSERT_EQ(mapping_slot(m, &s, false)[0].u.number, 2 * i) << i;
    ASSERT_EQ(mapping_slot(m, &n, false)[0].u.number, i) << i;
    mapping_slot(m, &s, true)[0] = num(3 * i);
    release_value(&s);
  }
  for (int i = 0; i < 50; i++) {
    svalue o = object_value(obs[i]);
    EXPECT_EQ(mapping_slot(m, &o, false)[0].u.number, -i);
    release_value(&o);
  }
  for (int i = 0; i < kKeys; i += 2) {
    svalue s = string_key(i), n = num(i);
    EXPECT_TRUE(remove_mapping_key(m, &s));
    EXPECT_TRUE(remove_mapping_key(m, &n));
    release_value(&s);
  }
  EXPECT_EQ(mapping_size(m), kKeys + 50);
  for (int i = 0; i < kKeys; i++) {
    svalue s = string_key(i), n = num(i);
    int32_t want_string = i % 2 ? 3 * i : 0, want_number = i % 2 ? i : 0;
    EXPECT_EQ(mapping_slot(m, &s, false)[0].u.number, want_string) << i;
    EXPECT_EQ(mapping_slot(m, &n, false)[0].u.number, want_number) << i;
    release_value(&s);
  }
  free_mapping(m);
  for (object* ob : obs) {
    EXPECT_EQ(ob->ref, 1u);
    delete_fake_object(ob);
  }
}

}  // namespace
