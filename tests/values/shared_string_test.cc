// The shared string table: identity and counting, the hash and its
// variants against values worked out by hand from Pearson's table, move to
// front, freezing on count overflow, the counters and the status text, the
// substitute string and the collector's hooks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "memory/allocate.h"
#include "values/shared_string.h"

#include "../support/value_helpers.h"

using namespace value_helpers;

namespace {

// Also checks that every shared string counter is back where it was.
class SharedStringTest : public BlockCountFixture {
 protected:
  // The base fixture runs first, then the counters are copied. Strings that outlive a single test,
  // such as the substitute string or a frozen one, are therefore part of the baseline and do not
  // count as a leak.
  void SetUp() override {
    BlockCountFixture::SetUp();
    stats_before = shared_string_stats;
  }
  // The counters for searches and search steps are left out of the comparison because they only
  // grow as strings are looked up. The four checked here must balance once a test has released
  // what it shared.
  void TearDown() override {
    EXPECT_EQ(shared_string_stats.distinct_strings, stats_before.distinct_strings);
    EXPECT_EQ(shared_string_stats.distinct_bytes, stats_before.distinct_bytes);
    EXPECT_EQ(shared_string_stats.allocated_strings, stats_before.allocated_strings);
    EXPECT_EQ(shared_string_stats.allocated_bytes, stats_before.allocated_bytes);
    BlockCountFixture::TearDown();
  }
  // This is the state expected at the end of the test, not just a snapshot. A test that leaves
  // something behind on purpose must raise these fields itself, as the overflow test does.
  shared_string_counters stats_before = {};
};

TEST_F(SharedStringTest, SameTextSameAddressCountedTwice) {
  char* a = share_string("twice");
  // The view ends in the middle of a longer literal, with no terminator after "twice", so the
  // match must go by the given length.
  char* b = share_string(std::string_view("twice and more", 5));
  EXPECT_EQ(a, b);
  EXPECT_EQ(string_refs(a), 2u);
  EXPECT_EQ(shared_string_length(a), 5u);
  EXPECT_EQ(shared_string_stats.distinct_strings, stats_before.distinct_strings + 1);
  EXPECT_EQ(shared_string_stats.allocated_strings, stats_before.allocated_strings + 2);
  // "twice": (5 + 14) / 4 = 4 words per reference, 16 bytes for the block.
  EXPECT_EQ(shared_string_stats.allocated_bytes, stats_before.allocated_bytes + 8);
  // The two byte counters use different units. allocated_bytes grows by 4 words for each of the
  // two references, hence 8, while distinct_bytes grows once by the block's 16 bytes.
  EXPECT_EQ(shared_string_stats.distinct_bytes, stats_before.distinct_bytes + 16);
  release_shared_string(a);
  // A lookup takes no reference: the single release that follows is enough to free the string.
  EXPECT_EQ(lookup_shared_string("twice"), a);
  release_shared_string(b);
  EXPECT_EQ(lookup_shared_string("twice"), nullptr);
}

TEST(SharedStringHash, KnownValues) {
  // "a": h1 = T[0 ^ 97] = 56, h2 = 97 + 1 = 98, so 56 * 256 + 98.
  // "ab": h1 = T[56 ^ 98] = T[90] = 17, h2 = T[98 ^ 98] = T[0] = 1.
  struct Case {
    const char* text;
    uint32_t hash;
  };
  // "\xff" gives 209 * 256 + 0: its second half starts at 255 + 1, which wraps to 0 in a byte.
  // "abc" gives 223 * 256 + 148, and that 223 returns in the variant checks below.
  const Case cases[] = {
      {"", 0},       {"a", 14434},      {"ab", 4353}, {"abc", 57236},
      {"look", 49165}, {"Hello, world", 57520}, {"\xff", 53504},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shared_string_hash(c.text, 20), c.hash);
    EXPECT_EQ(shared_string_hash(std::string_view(c.text), 20), c.hash);
  }
  // The variants: h1 alone, h1 mod a small table, the full hash mod a large one.
  EXPECT_EQ(shared_string_hash_byte("abc", 20), 223u);
  // The moduli tell the two variants apart. 223 % 128 is 95, where the full hash would give 20;
  // 57236 % 1000 is 236, where h1 alone would give 223.
  EXPECT_EQ(shared_string_hash_mod("abc", 100, 128), 223u % 128);
  EXPECT_EQ(shared_string_hash_mod("abc", 100, 1000), 57236u % 1000);
  EXPECT_EQ(shared_string_hash_mod("", 100, 1000), 0u);
}

TEST(SharedStringHash, OnlyThePrefixCounts) {
  std::string base = "abcdefghijklmnopqrst";  // 20 characters
  EXPECT_EQ(shared_string_hash(base + "one", 20), shared_string_hash(base, 20));
  EXPECT_EQ(shared_string_hash(base + "two", 20), shared_string_hash(base + "one", 20));
  // With a limit of 3, "abcd" hashes as "abc", so the second argument really sets the length of
  // the prefix.
  EXPECT_NE(shared_string_hash("abcd", 3), shared_string_hash("abcd", 4));
}

// Both texts agree in their first 20 characters and so have the same hash. Only a comparison of
// the whole text can keep them apart, and releasing one must not remove the other.
TEST_F(SharedStringTest, LongTextsWithTheSamePrefixStayDistinct) {
  std::string base = "abcdefghijklmnopqrst";
  char* one = share_string(base + "one");
  char* two = share_string(base + "two");
  EXPECT_NE(one, two);
  EXPECT_STREQ(one, (base + "one").c_str());
  EXPECT_EQ(lookup_shared_string(base + "two"), two);
  release_shared_string(one);
  EXPECT_EQ(lookup_shared_string(base + "two"), two);
  release_shared_string(two);
}

TEST_F(SharedStringTest, LookupMovesToFront) {
  // Find two texts of one chain (bucket = hash & 4095).
  std::vector<std::string> texts;
  // "mtf0" is never shared; it only selects a bucket. The loop then tries numbered texts until two
  // fall into that bucket, since move to front can only be seen in a chain with at least two
  // entries.
  uint32_t bucket = shared_string_hash("mtf0", 20) & 4095;
  for (int i = 1; texts.size() < 2; i++) {
    std::string t = "mtf" + std::to_string(i);
    if ((shared_string_hash(t, 20) & 4095) == bucket) texts.push_back(t);
  }
  char* first = share_string(texts[0]);
  char* second = share_string(texts[1]);  // now the head of the chain
  // The counters are running totals, so they are read after both strings are made; whatever
  // share_string adds to them stays out of the differences.
  int64_t steps = shared_string_stats.search_steps;
  int64_t searches = shared_string_stats.searches;
  EXPECT_EQ(lookup_shared_string(texts[0]), first);  // behind the head
  // Each string visited on the chain is one step: second is passed before first is reached.
  EXPECT_GE(shared_string_stats.search_steps - steps, 2);
  steps = shared_string_stats.search_steps;
  EXPECT_EQ(lookup_shared_string(texts[0]), first);  // moved to the front
  EXPECT_EQ(shared_string_stats.search_steps - steps, 1);
  EXPECT_EQ(shared_string_stats.searches - searches, 2);
  release_shared_string(second);
  release_shared_string(first);
}

TEST_F(SharedStringTest, FreeingAStringCountsItsSearchAndKeepsTheRestOfItsChain) {
  // Three texts of one chain; the middle one is freed.
  std::vector<std::string> texts;
  uint32_t bucket = shared_string_hash("rel0", 20) & 4095;
  for (int i = 1; texts.size() < 3; i++) {
    std::string t = "rel" + std::to_string(i);
    if ((shared_string_hash(t, 20) & 4095) == bucket) texts.push_back(t);
  }
  char* oldest = share_string(texts[0]);
  char* middle = share_string(texts[1]);
  char* newest = share_string(texts[2]);  // the chain: newest, middle, oldest
  int64_t searches = shared_string_stats.searches, steps = shared_string_stats.search_steps;
  // The count is 1, so this release frees the block. To unlink it the table has to find it in its
  // chain, which is why a release shows up as a search.
  release_shared_string(middle);
  EXPECT_EQ(shared_string_stats.searches - searches, 1);
  EXPECT_EQ(shared_string_stats.search_steps - steps, 2) << "the head, then the string itself";
  EXPECT_EQ(lookup_shared_string(texts[1]), nullptr);
  // The failed lookup above also walks the chain, so the step count is read afresh before the next
  // difference.
  steps = shared_string_stats.search_steps;
  // The newest string must be checked before the oldest. A successful lookup moves its string to
  // the front, so asking for the oldest first would put the newest second and cost 2 steps instead
  // of 1.
  EXPECT_EQ(lookup_shared_string(texts[2]), newest);
  EXPECT_EQ(shared_string_stats.search_steps - steps, 1) << "still the head";
  steps = shared_string_stats.search_steps;
  EXPECT_EQ(lookup_shared_string(texts[0]), oldest);
  EXPECT_EQ(shared_string_stats.search_steps - steps, 2) << "right behind it";
  release_shared_string(newest);
  release_shared_string(oldest);
  EXPECT_EQ(lookup_shared_string(texts[0]), nullptr);
}

TEST_F(SharedStringTest, EmptyTextIsShared) {
  char* e = share_string("");
  // A default string_view has a null data pointer and length 0, and must still find the same entry
  // as "". This call takes a second reference, hence the two releases below.
  EXPECT_EQ(e, share_string(std::string_view()));
  EXPECT_EQ(shared_string_length(e), 0u);
  release_shared_string(e);
  release_shared_string(e);
}

TEST_F(SharedStringTest, CountOverflowFreezesTheString) {
  const char* text = "frozen by overflow";
  char* s = share_string(text);
  // The count is written directly because reaching the limit by real calls would take over four
  // billion increments. The next increment wraps it to 0, which marks the string as permanent:
  // later increments and releases leave it at 0.
  shared_header(s)->ref = UINT32_MAX;  // as if referenced that often
  increment_shared_string(s);
  EXPECT_EQ(string_refs(s), 0u);
  for (int i = 0; i < 3; i++) release_shared_string(s);
  EXPECT_EQ(lookup_shared_string(text), s);  // never freed
  increment_shared_string(s);
  EXPECT_EQ(string_refs(s), 0u);
  // The counters still balance: make and two increments, three releases.
  EXPECT_EQ(shared_string_stats.allocated_strings, stats_before.allocated_strings);
  EXPECT_EQ(shared_string_stats.allocated_bytes, stats_before.allocated_bytes);
  // The permanent block stays in the table for the rest of the run.
  int64_t words = static_cast<int64_t>((std::strlen(text) + 14) / 4);
  // The frozen string cannot be freed, so the expected end state is raised instead. The text has
  // 18 characters: (18 + 14) / 4 = 8 words, or 32 bytes in one block.
  blocks_before += 1;
  stats_before.distinct_strings += 1;
  stats_before.distinct_bytes += words * 4;
}

TEST_F(SharedStringTest, UnrefNeverFrees) {
  char* s = share_string("kept by another");
  increment_shared_string(s);
  unref_shared_string(s);
  EXPECT_EQ(string_refs(s), 1u);
  // Unlike release_shared_string, this keeps the last reference, but it still lowers the allocated
  // counters, which are then one reference short.
  unref_shared_string(s);  // a wrong caller: the count stays at 1
  EXPECT_EQ(lookup_shared_string("kept by another"), s);
  // Undo what the wrong caller did to the counters.
  shared_string_stats.allocated_strings += 1;
  // The counter is in words: 15 characters give (15 + 14) / 4 = 7.
  shared_string_stats.allocated_bytes += static_cast<int64_t>((std::strlen("kept by another") + 14) / 4);
  release_shared_string(s);
}

TEST_F(SharedStringTest, SubstituteStringIsMadeAtStartAndShared) {
  ASSERT_NE(substitute_string, nullptr);
  EXPECT_STREQ(substitute_string, "This string is used as a substitute if allocating another one failed.");
  EXPECT_GE(string_refs(substitute_string), 1u);
  char* again = share_string("This string is used as a substitute if allocating another one failed.");
  EXPECT_EQ(again, substitute_string);
  release_shared_string(again);
}

// Appends rather than assigns, so the text comes out whole even if the status is delivered in
// several pieces.
void collect(const char* text, void* context) { static_cast<std::string*>(context)->append(text); }

TEST_F(SharedStringTest, StatusText) {
  shared_string_counters saved = shared_string_stats;
  // The status is built from the global counters, so made-up values are put in and the real ones
  // restored before anything is checked. The 40 is in words, which is where the 160 bytes in the
  // sum below come from.
  shared_string_stats = {3, 60, 5, 40, 8, 20};
  std::string brief, verbose;
  size_t bytes = shared_string_status(false, collect, &brief);
  shared_string_status(true, collect, &verbose);
  shared_string_stats = saved;
  // bytes = 60 - 6 * 3 = 42, overhead = 18 + 16384; asked = 160 - 30 = 130;
  // (42 + 16402) * 100 / 130 = 12649; 20 / 8 = 2.5.
  EXPECT_EQ(brief, "Strings malloced\t\t       3       42 + 16402 overhead\n");
  // The returned size includes the overhead: 42 + 16402 = 16444.
  EXPECT_EQ(bytes, 42u + 16402u);
  EXPECT_EQ(verbose,
            "\nShared string hash table:\n"
            "-------------------------\t Strings    Bytes\n"
            "Strings malloced\t\t       3       42 + 16402 overhead\n"
            "Total asked for\t\t\t       5      130\n"
            "Space actually required/total string bytes 12649%\n"
            "Searches: 8    Average search length:   2.500\n\n");
}

TEST_F(SharedStringTest, StatusWithNothingAskedForDoesNotDivideByZero) {
  shared_string_counters saved = shared_string_stats;
  // Both divisors, the bytes asked for and the number of searches, become 0 here; each quotient
  // must then print as zero.
  shared_string_stats = {};
  std::string verbose;
  shared_string_status(true, collect, &verbose);
  shared_string_stats = saved;
  EXPECT_NE(verbose.find("string bytes 0%\n"), std::string::npos);
  EXPECT_NE(verbose.find("Average search length:   0.000\n\n"), std::string::npos);
}

TEST_F(SharedStringTest, CollectorHooks) {
  char* mine = share_string("walked by the collector");
  // Remember every count, clear them, check, and put them back.
  struct seen {
    std::vector<std::pair<shared_string_header*, uint32_t>> counts;
    bool found_mine = false;
    char* mine;
  } state;
  state.mine = mine;
  walk_shared_strings(
      [](shared_string_header* block, char* text, void* context) {
        auto* s = static_cast<seen*>(context);
        s->counts.push_back({block, block->ref});
        if (text == s->mine) s->found_mine = true;
        // The text starts directly behind its header, so either pointer can be worked out from the
        // other.
        EXPECT_EQ(reinterpret_cast<char*>(block + 1), text);
      },
      &state);
  EXPECT_TRUE(state.found_mine);
  // From here until the counts are restored, nothing may be shared or released, because the zeroed
  // counts no longer reflect the real references.
  clear_shared_string_counts();
  EXPECT_EQ(string_refs(mine), 0u);
  EXPECT_EQ(string_refs(substitute_string), 0u);
  struct noted {
    void* block = nullptr;
    char* recounted = nullptr;
  } n;
  report_shared_string_table_blocks([](void* block, void* c) { static_cast<noted*>(c)->block = block; },
                                    [](char* text, void* c) { static_cast<noted*>(c)->recounted = text; }, &n);
  EXPECT_NE(n.block, nullptr);
  EXPECT_EQ(n.recounted, substitute_string);
  // This has to come before the release. A count of 0 reads as frozen, so releasing first would
  // leave the string in the table and the teardown checks would fail.
  for (auto& [block, count] : state.counts) block->ref = count;
  release_shared_string(mine);
}

TEST_F(SharedStringTest, WalkMayFreeTheBlockItVisits) {
  char* a = share_string("walk and free a");
  char* b = share_string("walk and free b");
  // Each of the two strings has one reference, so the release inside the callback frees the block
  // being visited. The walk must not read that block again once the callback returns.
  walk_shared_strings(
      [](shared_string_header*, char* text, void*) {
        // 14 is the length of the common prefix including its last space, so both strings match
        // and others in the table keep their references.
        if (std::strncmp(text, "walk and free ", 14) == 0) release_shared_string(text);
      },
      nullptr);
  EXPECT_EQ(lookup_shared_string("walk and free a"), nullptr);
  EXPECT_EQ(lookup_shared_string("walk and free b"), nullptr);
  (void)a;
  (void)b;
}

}  // namespace
