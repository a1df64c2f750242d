// Small blocks handed out again after a free: every block keeps the size
// asked for, holds its contents apart from every other live block, and the
// counts of blocks and bytes in use come back exactly, for sizes on both
// sides of every class boundary and of the largest small size.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "memory/allocate.h"

namespace {

struct live_block {
  unsigned char* p;
  size_t size;
  unsigned char mark;
};

void fill(const live_block& b) { std::memset(b.p, b.mark, b.size); }

bool intact(const live_block& b) {
  for (size_t i = 0; i < b.size; i++)
    if (b.p[i] != b.mark) return false;
  return true;
}

TEST(FreeLists, ReusedBlocksKeepTheirSizesAndContentsApart) {
  const size_t sizes[] = {0, 1, 8, 15, 16, 17, 31, 32, 33, 100, 240, 255, 256, 257, 300, 1000};
  size_t blocks_before = allocated_block_count();
  size_t bytes_before = allocated_bytes();
  std::vector<live_block> live;
  unsigned char mark = 1;
  // Three rounds of allocating, freeing every other block and allocating
  // again, so freed blocks are handed out to new requests in between.
  for (int round = 0; round < 3; round++) {
    for (int copy = 0; copy < 50; copy++) {
      for (size_t size : sizes) {
        live_block b{static_cast<unsigned char*>(allocate_block(size)), size, mark++};
        ASSERT_NE(b.p, nullptr);
        EXPECT_EQ(block_size(b.p), size);
        fill(b);
        live.push_back(b);
        if (mark == 0) mark = 1;
      }
    }
    std::vector<live_block> kept;
    for (size_t i = 0; i < live.size(); i++) {
      ASSERT_TRUE(intact(live[i])) << "size " << live[i].size;
      if (i % 2)
        free_block(live[i].p);
      else
        kept.push_back(live[i]);
    }
    live.swap(kept);
  }
  for (const live_block& b : live) {
    EXPECT_TRUE(intact(b)) << "size " << b.size;
    free_block(b.p);
  }
  EXPECT_EQ(allocated_block_count(), blocks_before);
  EXPECT_EQ(allocated_bytes(), bytes_before);
}

TEST(FreeLists, GrowingASmallBlockKeepsItsContents) {
  char* p = static_cast<char*>(allocate_block(20));
  std::memcpy(p, "twenty bytes of text", 20);
  char* q = static_cast<char*>(reallocate_block(p, 200));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(std::memcmp(q, "twenty bytes of text", 20), 0);
  char* r = static_cast<char*>(reallocate_block(q, 2000));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::memcmp(r, "twenty bytes of text", 20), 0);
  EXPECT_EQ(block_size(r), 2000u);
  free_block(r);
}

TEST(FreeLists, PermanentSmallBlocksAndInjectedFailures) {
  size_t before = allocated_block_count();
  void* permanent = allocate_permanent(24);
  ASSERT_NE(permanent, nullptr);
  free_block(permanent);
  // A freed block waiting for reuse does not stop an injected failure.
  free_block(allocate_block(24));
  allocation_failure_countdown = 1;
  EXPECT_EQ(allocate_block(24), nullptr);
  EXPECT_TRUE(out_of_memory);
  allocation_failure_countdown = -1;
  out_of_memory = false;
  void* again = allocate_block(24);
  ASSERT_NE(again, nullptr);
  free_block(again);
  EXPECT_EQ(allocated_block_count(), before);
}

}  // namespace
