// Array records and operations: creation limits, owner accounting, the
// empty array, release, shrinking, slices, concatenation, subtraction,
// intersection, union and the alist order. The fixture checks after every
// test that no block or array is left behind.
#include <climits>
#include <string>

#include "../support/value_helpers.h"
#include "interpreter/errors.h"

using namespace value_helpers;

namespace {

// Arrays are built through the helpers, passed to one operation, and judged by their printed form,
// their reference counts and the creator's size_array. Building an array hands it the references
// of its elements, so a test that still needs a string, array or object afterwards takes an extra
// reference first. Operations that combine or slice leave their operands to the caller, while
// shrinking takes over the array it is given. The alist order test stands outside the fixture,
// because its values carry made-up addresses that must never be followed or released.
class ArrayRecords : public ArrayFixture {};

TEST_F(ArrayRecords, NewArrayHoldsZerosAndChargesTheCreator) {
  // Both counters may already be nonzero from arrays made elsewhere, so the test compares against
  // these starting values. The expected growth for three elements is 3 * 8 + 8 = 32 bytes.
  int64_t arrays = num_arrays, bytes = total_array_size;
  array* a = new_array(3);
  EXPECT_EQ(a->size, 3u);
  EXPECT_EQ(a->ref, 1u);
  EXPECT_EQ(a->owner, &creator);
  EXPECT_EQ(show(a), "({ 0, 0, 0 })");
  EXPECT_EQ(creator.size_array, 3);
  EXPECT_EQ(num_arrays, arrays + 1);
  EXPECT_EQ(total_array_size, bytes + 3 * 8 + 8);
  release_array(a);
  EXPECT_EQ(creator.size_array, 0);

  // Without a current object nobody is charged.
  current_object = nullptr;
  array* b = new_array(2);
  EXPECT_EQ(b->owner, nullptr);
  release_array(b);
  current_object = self;
}

TEST_F(ArrayRecords, SizesOutsideTheLimitAreErrors) {
  struct Case {
    int32_t n;
    const char* want;
  };
  // 3001 is one past the limit. The negative cases check that a size is judged and printed as a
  // signed number, not turned into a huge unsigned one.
  const Case cases[] = {
      {3001, "Illegal array size: 3001.\n"},
      {-1, "Illegal array size: -1.\n"},
      {INT_MIN, "Illegal array size: -2147483648.\n"},
      {INT_MAX, "Illegal array size: 2147483647.\n"},
  };
  for (const Case& c : cases) {
    try {
      new_array(c.n);
      // Reached only if new_array returned instead of throwing; the array it returned would then
      // also fail the fixture's check for leftovers.
      ADD_FAILURE() << "no error for " << c.n;
    } catch (const runtime_error_unwind&) {
      EXPECT_STREQ(runtime_error_message, c.want);
    }
  }
  array* biggest = new_array(MAX_ARRAY_SIZE);
  EXPECT_EQ(biggest->size, 3000u);
  release_array(biggest);
  // This entry point skips the limit of 3000 that new_array enforces, so 5000 elements are
  // accepted.
  array* unlimited = new_array_unlimited(5000);
  EXPECT_EQ(unlimited->size, 5000u);
  release_array(unlimited);
}

// A request for zero elements allocates nothing: it adds a reference to null_array and returns its
// address. Two requests therefore raise the count by two, and each needs its own release.
TEST_F(ArrayRecords, SizeZeroIsTheSharedEmptyArray) {
  uint32_t refs = null_array.ref;
  array* a = new_array(0);
  array* b = new_array_unlimited(0);
  EXPECT_EQ(a, &null_array);
  EXPECT_EQ(b, &null_array);
  EXPECT_EQ(null_array.ref, refs + 2);
  release_array(a);
  release_array(b);
  EXPECT_EQ(null_array.ref, refs);
}

TEST_F(ArrayRecords, TheEmptyArrayIsNeverFreedEvenAtCountZero) {
  uint32_t saved = null_array.ref;
  // Forcing the count to 1 lets a single release bring it to zero, where an ordinary array would
  // be freed. The count is unsigned, so a further decrement from zero would wrap around to a huge
  // value.
  null_array.ref = 1;
  release_array(&null_array);
  EXPECT_EQ(null_array.ref, 0u);
  release_array(&null_array);  // at 0 already: stays 0, nothing freed
  free_empty_array(&null_array);
  EXPECT_EQ(null_array.ref, 0u);
  EXPECT_EQ(null_array.size, 0u);
  // The record is shared by the whole process, so the references of its other holders must be put
  // back before the test ends.
  null_array.ref = saved;
}

TEST_F(ArrayRecords, ReleasingTheLastReferenceReleasesEveryElement) {
  svalue text = shared("element text");
  array* inner = numbers({1, 2});
  add_array_ref(inner);  // the test keeps one
  // The new array takes over the one reference that text carries and one of inner's two. With the
  // increment below, the string and inner each stand at 2: one for outer, one for the test.
  array* outer = make_array({num(7), text, array_value(inner)});
  increment_shared_string(text.u.string);  // the test keeps one
  EXPECT_EQ(string_refs(text.u.string), 2u);
  EXPECT_EQ(inner->ref, 2u);

  add_array_ref(outer);
  release_array(outer);  // not the last reference: nothing happens
  EXPECT_EQ(inner->ref, 2u);
  release_array(outer);
  EXPECT_EQ(string_refs(text.u.string), 1u);
  EXPECT_EQ(inner->ref, 1u);
  release_array(inner);
  release_value(&text);
}

TEST_F(ArrayRecords, ReleasingADeeplyNestedArrayDoesNotRecursePerLevel) {
  // ({ ({ ({ ... }) }) }) a million levels deep, as a loop in world code
  // can build it; releasing it must neither overflow the C++ stack nor
  // leave anything behind.
  constexpr int kDepth = 1000000;
  array* outer = numbers({1});
  // Each pass wraps the previous array in a two-element one that takes over its only reference, so
  // releasing the outermost frees the chain. The charge is two elements per level plus the single
  // innermost one: 2 * 1000000 + 1 = 2000001.
  for (int i = 0; i < kDepth; i++) outer = make_array({array_value(outer), num(i)});
  EXPECT_EQ(creator.size_array, 2 * kDepth + 1);
  release_array(outer);
  EXPECT_EQ(creator.size_array, 0);

  // Also when the nesting goes through an array that others still hold.
  array* kept = numbers({7});
  // With this extra reference kept stands at 2. Releasing the chain takes away one, so the release
  // has to stop there and leave the array and its element alone.
  add_array_ref(kept);
  array* chain = make_array({array_value(kept)});
  for (int i = 0; i < 1000; i++) chain = make_array({array_value(chain)});
  release_array(chain);
  EXPECT_EQ(kept->ref, 1u);
  release_array(kept);
}

TEST_F(ArrayRecords, ShrinkingKeepsTheFirstElements) {
  // shared() returns a string with a reference of its own, which is why one is subtracted for the
  // base counts below. After the increments each string stands at base + 2: one for the test and
  // one for the array about to be built.
  svalue kept = shared("kept");
  svalue dropped = shared("dropped");
  // References held before this test (by tests run earlier in the process).
  const uint32_t kept_base = string_refs(kept.u.string) - 1;
  const uint32_t dropped_base = string_refs(dropped.u.string) - 1;
  increment_shared_string(kept.u.string);
  increment_shared_string(dropped.u.string);

  // More than half survive: the record is shortened in place.
  array* a = make_array({num(1), kept, num(3), dropped});
  // Three of four elements is more than half, so the same record comes back, and the creator's
  // charge falls from 4 to 3.
  array* s = shrink_array(a, 3);
  EXPECT_EQ(s, a);
  EXPECT_EQ(show(s), "({ 1, \"kept\", 3 })");
  EXPECT_EQ(creator.size_array, 3);
  EXPECT_EQ(string_refs(dropped.u.string), dropped_base + 1) << "the dropped element is released";
  EXPECT_EQ(string_refs(kept.u.string), kept_base + 2);
  release_array(s);

  // Half or fewer: the survivors move into a fitting record.
  increment_shared_string(dropped.u.string);
  increment_shared_string(kept.u.string);
  array* b = make_array({kept, num(2), dropped, num(4)});
  // Two of four is exactly half, which already counts as the moving case. The old record is used
  // up by the call, so only t is released; the charge of 2 shows that the old one was refunded.
  array* t = shrink_array(b, 2);
  EXPECT_NE(t, b);
  EXPECT_EQ(show(t), "({ \"kept\", 2 })");
  EXPECT_EQ(string_refs(kept.u.string), kept_base + 2) << "moved, not copied";
  EXPECT_EQ(string_refs(dropped.u.string), dropped_base + 1);
  EXPECT_EQ(creator.size_array, 2);
  release_array(t);

  array* c = numbers({1, 2, 3});
  // Shrinking to nothing uses up c and hands back a reference to null_array, which the caller has
  // to release like any other result.
  EXPECT_EQ(shrink_array(c, 0), &null_array);
  release_array(&null_array);

  array* d = numbers({1, 2});
  EXPECT_EQ(shrink_array(d, 2), d) << "nothing to cut";
  release_array(d);
  release_value(&kept);
  release_value(&dropped);
}

TEST_F(ArrayRecords, SlicesClampTheirBounds) {
  struct Case {
    int32_t start, end;
    const char* want;
  };
  // Each element equals its index, so the expected text lists the indexes that survive. Both
  // bounds are inclusive: a start below 0 becomes 0 and an end past 4 becomes 4. For -3..-1 the
  // start becomes 0, which lies after the end, so the slice is empty.
  const Case cases[] = {
      {1, 3, "({ 1, 2, 3 })"},      {0, 4, "({ 0, 1, 2, 3, 4 })"}, {-5, 1, "({ 0, 1 })"},
      {3, 99, "({ 3, 4 })"},        {2, 2, "({ 2 })"},             {3, 2, "({})"},
      {5, 9, "({})"},               {-3, -1, "({})"},              {INT_MIN, INT_MAX, "({ 0, 1, 2, 3, 4 })"},
  };
  array* a = numbers({0, 1, 2, 3, 4});
  for (const Case& c : cases) {
    array* s = slice_array(a, c.start, c.end);
    EXPECT_EQ(show(s), c.want) << c.start << ".." << c.end;
    // An empty slice has to be null_array itself, not a new record of size zero; the printed text
    // alone could not tell them apart.
    if (s->size == 0) {
      EXPECT_EQ(s, &null_array);
    }
    release_array(s);
  }
  release_array(a);

  svalue text = shared("sliced");
  array* b = make_array({num(0), text});
  array* s = slice_array(b, 1, 1);
  // One reference belongs to b, which took over the test's own, and one to the slice. Releasing
  // both arrays therefore leaves nothing for the test to release.
  EXPECT_EQ(string_refs(text.u.string), 2u);
  release_array(s);
  release_array(b);
}

TEST_F(ArrayRecords, ConcatenationCopiesBothSides) {
  uint32_t a_refs = refs_of_text("a");
  svalue text = shared("a");
  array* a = make_array({num(1), text});
  array* b = numbers({2});
  array* c = add_arrays(a, b);
  EXPECT_EQ(show(c), "({ 1, \"a\", 2 })");
  // Counted from before the test took its reference: one is held by a and one by the copy in c.
  EXPECT_EQ(string_refs(text.u.string), a_refs + 2);
  EXPECT_EQ(a->ref, 1u);
  EXPECT_EQ(b->ref, 1u);
  release_array(c);

  array* e = add_arrays(&null_array, &null_array);
  EXPECT_EQ(e, &null_array);
  release_array(e);

  // The sum obeys the visible limit.
  array* big = new_array(2000);
  try {
    add_arrays(big, big);
    ADD_FAILURE() << "no error";
  } catch (const runtime_error_unwind&) {
    EXPECT_STREQ(runtime_error_message, "Illegal array size: 4000.\n");
  }
  release_array(big);
  release_array(a);
  release_array(b);
}

TEST_F(ArrayRecords, SubtractionKeepsLeftOrderAndDropsWhatTheRightHolds) {
  struct Case {
    // An initializer_list does not own its numbers. Initializing the aggregate directly, as below,
    // keeps the backing arrays alive as long as cases; assigning a braced list to a member later
    // would not.
    std::initializer_list<int32_t> left, right;
    const char* want;
  };
  // Every copy of a matched value goes, so { 5, 3, 5, 1 } minus { 5 } leaves { 3, 1 }, and repeats
  // on the right change nothing. The extremes would expose a comparison that subtracts and
  // overflows.
  const Case cases[] = {
      {{1, 1, 2}, {1}, "({ 2 })"},
      {{5, 3, 5, 1}, {5}, "({ 3, 1 })"},
      {{3, 2, 1}, {}, "({ 3, 2, 1 })"},
      {{}, {1}, "({})"},
      {{1, 2}, {2, 1, 1}, "({})"},
      {{INT_MIN, 0, INT_MAX}, {INT_MAX, INT_MIN}, "({ 0 })"},
  };
  for (const Case& c : cases) {
    array* l = numbers(c.left);
    array* r = numbers(c.right);
    array* d = subtract_arrays(l, r);
    EXPECT_EQ(show(d), c.want);
    release_array(d);
    release_array(l);
    release_array(r);
  }
}

TEST_F(ArrayRecords, SubtractionComparesStringsByContentAndObjectsByIdentity) {
  object* one = new_fake_object("one");
  object* two = new_fake_object("two");
  uint32_t b_refs = refs_of_text("b");
  svalue shared_b = shared("b");
  increment_shared_string(shared_b.u.string);
  // Matches cross both ways: a malloced "a" meets a shared one, and a shared "b" meets a malloced
  // one. Only the unmatched text and object one remain, in their left order.
  array* l = make_array({malloced("a"), shared_b, malloced("never shared text"), object_value(one),
                         object_value(two)});
  array* r = make_array({shared("a"), malloced("b"), object_value(two)});
  array* d = subtract_arrays(l, r);
  EXPECT_EQ(show(d), "({ \"never shared text\", OBJ(one) })");
  // The right array is left as it was; its sorted copy is gone again.
  EXPECT_EQ(show(r), "({ \"a\", \"b\", OBJ(two) })");
  EXPECT_EQ(r->item[1].x, STRING_MALLOCED);
  // Looking for a match must not enter the left array's text into the shared string table.
  EXPECT_EQ(lookup_shared_string("never shared text"), nullptr);
  release_array(d);
  release_array(l);
  release_array(r);
  EXPECT_EQ(string_refs(shared_b.u.string), b_refs + 1);
  release_value(&shared_b);
  EXPECT_EQ(one->ref, 1u);
  EXPECT_EQ(two->ref, 1u);
  delete_fake_object(one);
  delete_fake_object(two);
}

TEST_F(ArrayRecords, SubtractionTurnsDestructedObjectsIntoZero) {
  object* gone = new_fake_object("gone");
  array* l = make_array({object_value(gone), num(4)});
  destruct_fake(gone);
  array* r = numbers({0});
  array* d = subtract_arrays(l, r);
  EXPECT_EQ(show(d), "({ 4 })");
  EXPECT_EQ(show(l), "({ 0, 4 })") << "the left array reads the object as 0";
  // The count is back to 1 while l still exists, so l has given up its reference to the object and
  // now holds a plain 0.
  EXPECT_EQ(gone->ref, 1u);
  release_array(d);
  release_array(l);
  release_array(r);

  // A destructed object on the right counts as 0 too.
  array* l2 = numbers({0, 1});
  array* r2 = make_array({object_value(gone)});
  array* d2 = subtract_arrays(l2, r2);
  EXPECT_EQ(show(d2), "({ 1 })");
  release_array(d2);
  release_array(l2);
  release_array(r2);
  EXPECT_EQ(gone->ref, 1u);
  delete_fake_object(gone);
}

TEST_F(ArrayRecords, IntersectionIsInAlistOrder) {
  struct Case {
    std::initializer_list<int32_t> a, b;
    const char* want;
  };
  // Duplicates are paired off one to one: { 1, 1, 2 } with { 1 } gives a single 1, but with { 1, 1
  // } gives two. The result follows the sort order, not that of either operand.
  const Case cases[] = {
      {{3, 1}, {1, 3}, "({ 1, 3 })"},
      {{5, 4, 3}, {3, 9, 5}, "({ 3, 5 })"},
      {{1, 1, 2}, {1}, "({ 1 })"},
      {{1, 1, 2}, {1, 1}, "({ 1, 1 })"},
      {{}, {1}, "({})"},
      {{-1, INT_MIN}, {INT_MIN, -1, INT_MAX}, "({ -2147483648, -1 })"},
  };
  for (const Case& c : cases) {
    array* a = numbers(c.a);
    array* b = numbers(c.b);
    array* i = intersect_arrays(a, b);
    EXPECT_EQ(show(i), c.want);
    release_array(i);
    release_array(a);
    release_array(b);
  }

  // Equal strings: the second array's element is the one taken, as a
  // shared string.
  array* a = make_array({malloced("x"), malloced("y")});
  array* b = make_array({shared("y")});
  array* i = intersect_arrays(a, b);
  ASSERT_EQ(i->size, 1u);
  EXPECT_EQ(i->item[0].u.string, b->item[0].u.string);
  // One reference is held by b and one by the result, so the sorted working copies have let go of
  // theirs.
  EXPECT_EQ(string_refs(b->item[0].u.string), 2u);
  release_array(i);
  release_array(a);
  release_array(b);
}

TEST_F(ArrayRecords, UnionOfSortedArraysKeepsOneCopyOfEqualElements) {
  array* a = numbers({1, 3, 5});
  array* b = numbers({2, 3, 6});
  // Both inputs must already be in alist order, since the union merges them as they stand. The 3
  // found on both sides appears once.
  array* u = union_sorted_arrays(a, b);
  EXPECT_EQ(show(u), "({ 1, 2, 3, 5, 6 })");
  release_array(u);
  array* e = union_sorted_arrays(&null_array, a);
  EXPECT_EQ(show(e), "({ 1, 3, 5 })");
  release_array(e);
  release_array(a);
  release_array(b);
}

// Builds a value around an invented address. It may be compared, but releasing or printing it
// could follow a pointer to nothing.
svalue raw(int16_t type, int16_t x, intptr_t payload) {
  svalue v;
  v.type = type;
  v.x = x;
  v.u.pointer = reinterpret_cast<void*>(payload);
  return v;
}

// Starting from a zero pointer clears the whole payload before the 32-bit number is written, so no
// leftover bits beside it can affect a comparison.
svalue raw_number(int16_t type, int16_t x, int32_t payload) {
  svalue v = raw(type, x, 0);
  v.u.number = payload;
  return v;
}

TEST(AlistOrder, ComparesPayloadThenTypeThenSecondary) {
  struct Case {
    svalue a, b;
    int want;  // sign
    const char* what;
  };
  // 0x100000010 and 0x200000010 agree in their low 32 bits, 0x00000010, so a comparison that cut
  // addresses down to an int would call them equal.
  const Case cases[] = {
      {num(1), num(2), -1, "numbers by value"},
      {num(-1), num(1), -1, "signed"},
      {num(INT_MIN), num(INT_MAX), -1, "extremes do not overflow"},
      {num(INT_MAX), num(INT_MIN), 1, "extremes do not overflow"},
      {num(2), num(3), -1, "differ only in the low bit"},
      {num(7), num(7), 0, "equal numbers"},
      {num(5), raw_number(T_FLOAT, 1, 5), -1, "equal payloads: by type tag"},
      {raw_number(T_FLOAT, 3, 5), raw_number(T_FLOAT, 1, 5), 1, "floats by exponent"},
      {raw(T_SYMBOL, 1, 0x1000), raw(T_SYMBOL, 2, 0x1000), -1, "symbols by quote count"},
      {raw(T_QUOTED_ARRAY, 2, 0x1000), raw(T_QUOTED_ARRAY, 1, 0x1000), 1, "quoted arrays by quotes"},
      {raw(T_CLOSURE, -2, 0x1000), raw(T_CLOSURE, -1, 0x1000), -1, "closures by kind"},
      {raw(T_ARRAY, 0, 0x1000), raw(T_ARRAY, 0, 0x1000), 0, "same array"},
      {raw(T_OBJECT, 0, 0x100000010), raw(T_OBJECT, 0, 0x200000010), -1,
       "objects whose addresses share the low 32 bits stay distinct"},
      {raw(T_STRING, STRING_SHARED, 0x300000020), raw(T_STRING, STRING_SHARED, 0x100000020), 1,
       "strings by full address"},
  };
  for (const Case& c : cases) {
    int got = alist_compare(&c.a, &c.b);
    int sign = got < 0 ? -1 : got > 0 ? 1 : 0;
    EXPECT_EQ(sign, c.want) << c.what;
    // Swapping the operands must flip the sign, and equality must stay 0; a sort relies on this.
    // Only signs are compared, as the size of the result carries no meaning.
    int back = alist_compare(&c.b, &c.a);
    EXPECT_EQ(back < 0 ? -1 : back > 0 ? 1 : 0, -c.want) << c.what << " (reversed)";
  }
}

TEST_F(ArrayRecords, SortedCopyMakesStringsSharedAndDestructedObjectsZero) {
  object* gone = new_fake_object("gone");
  array* a = make_array({num(9), malloced("key"), object_value(gone), num(-3)});
  destruct_fake(gone);
  array* s = sorted_array_copy(a);
  ASSERT_EQ(s->size, 4u);
  // Strings sort by address, which differs between runs, so the test checks neighbouring pairs
  // instead of one fixed sequence.
  for (uint32_t i = 1; i < s->size; i++) EXPECT_LE(alist_compare(&s->item[i - 1], &s->item[i]), 0);
  char* key = lookup_shared_string("key");
  ASSERT_NE(key, nullptr);
  // The only reference is the sorted copy's, because the original array keeps its malloced string.
  // Releasing the copy therefore removes "key" from the table while a is still alive.
  EXPECT_EQ(string_refs(key), 1u);
  int zeros = 0;
  for (uint32_t i = 0; i < s->size; i++) {
    if (s->item[i].type == T_STRING) {
      EXPECT_EQ(s->item[i].x, STRING_SHARED);
    }
    if (s->item[i].type == T_NUMBER && s->item[i].u.number == 0) zeros++;
    EXPECT_NE(s->item[i].type, T_OBJECT);
  }
  // The other numbers are 9 and -3, so the single zero can only come from the destructed object.
  EXPECT_EQ(zeros, 1);
  release_array(s);
  EXPECT_EQ(lookup_shared_string("key"), nullptr);
  release_array(a);
  EXPECT_EQ(gone->ref, 1u);
  delete_fake_object(gone);
}

TEST_F(ArrayRecords, ScratchBuffersAndGuardsGiveTheirBlocksBack) {
  // The error is raised while the guard and the buffer are in scope, so only their destructors,
  // run by stack unwinding, can free the blocks. The fixture's check afterwards is what catches a
  // leak.
  EXPECT_EQ(error_of([] {
              array_guard guard(new_array(10));
              scratch_buffer<uint32_t> buffer(100);
              buffer[99] = 1;
              raise_runtime_error("unwinding %d\n", 1);
            }),
            "unwinding 1\n");
}

}  // namespace
