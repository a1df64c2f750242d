// The allocation interface: sizes, permanence and reallocation.
#include "memory/allocate.h"

#include <gtest/gtest.h>

#include <cstring>

// Counts are compared with the starting value, so blocks already live elsewhere don't matter;
// permanent blocks count too, hence before + 2.
TEST(Allocate, BlocksAreCountedAndFreed) {
  size_t before = allocated_block_count();
  void* a = allocate_block(40);
  void* b = allocate_permanent(8);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(block_size(a), 40u);
  EXPECT_EQ(allocated_block_count(), before + 2);
  free_block(a);
  free_block(b);
  EXPECT_EQ(allocated_block_count(), before);
}

TEST(Allocate, ZeroedPermanentRefusesEmptyRequests) {
  EXPECT_EQ(allocate_permanent_zeroed(0, 8), nullptr);
  EXPECT_EQ(allocate_permanent_zeroed(8, 0), nullptr);
  auto* p = static_cast<unsigned char*>(allocate_permanent_zeroed(4, 16));
  ASSERT_NE(p, nullptr);
  // 4 items of 16 bytes make the 64 bytes checked here.
  for (int i = 0; i < 64; i++) EXPECT_EQ(p[i], 0);
  free_block(p);
}

TEST(Allocate, ReallocateKeepsContents) {
  char* p = static_cast<char*>(allocate_block(8));
  // Eight bytes take in the terminating zero, which the string comparison after the move relies
  // on.
  std::memcpy(p, "abcdefg", 8);
  EXPECT_EQ(reallocate_block(p, 4), p);  // already large enough
  // From here only q is used and freed, since growing may move the block.
  char* q = static_cast<char*>(reallocate_block(p, 100));
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q, "abcdefg");
  free_block(q);
}
