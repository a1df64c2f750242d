// What the value code does when memory runs out: operations that may fail
// softly return none and change no counter; operations that must produce a
// value leave a harmless value behind and raise "Out of memory\n".
#include <gtest/gtest.h>

#include <string>

#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "memory/allocate.h"
#include "values/array.h"
#include "values/mapping.h"
#include "values/shared_string.h"
#include "values/string_block.h"
#include "values/svalue.h"

#include "../support/value_helpers.h"

using namespace value_helpers;

namespace {

// Fails the n-th allocation from now on (and every later one) until the
// guard goes out of scope.
struct failing_allocations {
  explicit failing_allocations(long n) { allocation_failure_countdown = n; }
  ~failing_allocations() {
    allocation_failure_countdown = -1;
    out_of_memory = false;
  }
};

class OutOfMemory : public BlockCountFixture {};

TEST_F(OutOfMemory, ShareStringFailsWithoutTouchingTheCounters) {
  shared_string_counters before = shared_string_stats;
  {
    failing_allocations fail(1);
    EXPECT_EQ(share_string("a text nobody has shared before"), nullptr);
    EXPECT_TRUE(out_of_memory);
  }
  EXPECT_EQ(shared_string_stats.distinct_strings, before.distinct_strings);
  EXPECT_EQ(shared_string_stats.distinct_bytes, before.distinct_bytes);
  EXPECT_EQ(shared_string_stats.allocated_strings, before.allocated_strings);
  EXPECT_EQ(shared_string_stats.allocated_bytes, before.allocated_bytes);
}

TEST_F(OutOfMemory, AnExistingSharedStringNeedsNoMemory) {
  char* s = share_string("kept");
  char* again;
  {
    failing_allocations fail(1);
    again = share_string("kept");
  }
  EXPECT_EQ(again, s);
  release_shared_string(again);
  release_shared_string(s);
}

TEST_F(OutOfMemory, NewArrayRaises) {
  failing_allocations fail(1);
  EXPECT_EQ(raised_message([] { new_array(10); }), "Out of memory\n");
}

TEST_F(OutOfMemory, CopyOfAPrivateStringLeavesANumber) {
  svalue from;
  from.type = T_STRING;
  from.x = STRING_MALLOCED;
  from.u.string = make_malloced_string("private text");
  svalue to;
  to.type = T_STRING;
  {
    failing_allocations fail(1);
    EXPECT_EQ(raised_message([&] { copy_value_into(&to, &from); }), "Out of memory\n");
  }
  EXPECT_EQ(to.type, T_NUMBER);
  release_value(&from);
}

TEST_F(OutOfMemory, BorrowedStringThatCannotBeSharedLeavesANumber) {
  static const char text[] = "borrowed text never shared before";
  svalue from;
  from.type = T_STRING;
  from.x = STRING_BORROWED;
  from.u.string = const_cast<char*>(text);
  svalue to;
  failing_allocations fail(1);
  EXPECT_EQ(raised_message([&] { move_value_into(&to, &from); }), "Out of memory\n");
  EXPECT_EQ(to.type, T_NUMBER);
}

TEST_F(OutOfMemory, AllocateMappingGivesNone) {
  failing_allocations fail(1);
  EXPECT_EQ(allocate_mapping(4, 1), nullptr);
}

}  // namespace
