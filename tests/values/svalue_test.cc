// The value primitives: reference counts under copy, store, move and
// release; copy-before-release; character and range lvalues (plain and
// protected); reading variables; clean-up hooks; the value stack pushes.
// Every test checks that it gave back exactly the blocks it made.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "memory/allocate.h"
#include "values/array.h"
#include "values/heap_lvalue.h"
#include "values/mapping.h"
#include "values/shared_string.h"
#include "values/string_block.h"
#include "values/svalue.h"
#include "world/object.h"

#include "../support/value_helpers.h"

using namespace value_helpers;

namespace {

// Joins the elements with commas so an array can be compared with a literal: ({ 7, 8 }) gives
// "7,8" and an empty array gives "". An element that is not a number shows as "?", so a wrong
// element type fails the comparison instead of being read as a number.
std::string show_numbers(const svalue& v) {
  if (v.type != T_ARRAY) return "not an array";
  std::string s;
  for (uint32_t i = 0; i < v.u.vec->size; i++) {
    if (i) s += ",";
    const svalue& e = v.u.vec->item[i];
    s += e.type == T_NUMBER ? std::to_string(e.u.number) : "?";
  }
  return s;
}

// Builds an object record without loading a program. The caller owns the single reference and
// gives it up through release_value or free_object. The record comes from allocate_block so that
// the code under test can free it like any other block.
object* new_hand_made_object() {
  auto* ob = static_cast<object*>(allocate_block(sizeof(object)));
  std::memset(static_cast<void*>(ob), 0, sizeof(object));
  ob->ref = 1;
  return ob;
}

// Also checks that the value stack is left empty and no shared string is
// left behind.
class ValueTest : public BlockCountFixture {
 protected:
  void SetUp() override {
    BlockCountFixture::SetUp();
    // Later checks compare against this count instead of zero, so shared strings that existed
    // before the test do not matter.
    strings_before = shared_string_stats.distinct_strings;
    stack_top = value_stack_empty();
  }
  void TearDown() override {
    // The stack and string checks run before the base TearDown, and they use EXPECT so that a
    // failure here still lets the base class finish.
    EXPECT_EQ(stack_top, value_stack_empty()) << "values left on the stack";
    EXPECT_EQ(shared_string_stats.distinct_strings, strings_before);
    BlockCountFixture::TearDown();
  }
  int64_t strings_before = 0;
};

// --- copy and release ------------------------------------------------------

TEST_F(ValueTest, CopyCountsAndReleaseUncountsEachKind) {
  array* a = numbers({1, 2});
  svalue arr = array_value(a);
  // A plain struct copy counts nothing, so arr and quoted stand for one reference between them.
  // That is why quoted is not released at the end; releasing both would drop the array once too
  // often.
  svalue quoted = arr;
  quoted.type = T_QUOTED_ARRAY;
  quoted.x = 2;
  svalue str = shared("copy me");
  svalue sym = shared("a_symbol");
  sym.type = T_SYMBOL;
  sym.x = 1;
  object* ob = new_hand_made_object();
  svalue obj;
  obj.type = T_OBJECT;
  obj.x = 0;
  obj.u.pointer = nullptr;
  obj.u.ob = ob;

  struct Case {
    const char* name;
    svalue* value;
    // The reference count sits in a different place for each kind of payload, so every case brings
    // its own way of reading it.
    uint32_t (*count)(const svalue*);
  };
  const Case cases[] = {
      {"array", &arr, [](const svalue* v) { return v->u.vec->ref; }},
      {"quoted array", &quoted, [](const svalue* v) { return v->u.vec->ref; }},
      {"shared string", &str, [](const svalue* v) { return string_refs(v->u.string); }},
      {"symbol", &sym, [](const svalue* v) { return string_refs(v->u.string); }},
      {"object", &obj, [](const svalue* v) { return v->u.ob->ref; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t before = c.count(c.value);
    svalue copy;
    copy_value_into(&copy, c.value);
    EXPECT_EQ(copy.type, c.value->type);
    EXPECT_EQ(copy.x, c.value->x);
    EXPECT_EQ(payload_identity(&copy), payload_identity(c.value));
    // The count is read through the original value, which shows that both values lead to the same
    // block. The array, for example, goes from 1 to 2 here and back to 1 after the release.
    EXPECT_EQ(c.count(c.value), before + 1);
    release_value(&copy);
    EXPECT_EQ(c.count(c.value), before);
  }
  release_value(&arr);
  release_value(&str);
  release_value(&sym);
  release_value(&obj);  // the last reference frees the object record
}

// Private text has no reference count to raise, so a copy needs a block of its own. Releasing the
// original first and then reading the copy shows that they do not depend on each other.
TEST_F(ValueTest, MallocedCopyIsAFreshPrivateBlock) {
  svalue s = malloced("private");
  svalue copy;
  copy_value_into(&copy, &s);
  EXPECT_EQ(copy.x, STRING_MALLOCED);
  EXPECT_NE(copy.u.string, s.u.string);
  EXPECT_EQ(text_of(copy), "private");
  release_value(&s);
  EXPECT_EQ(text_of(copy), "private");
  release_value(&copy);
}

TEST_F(ValueTest, BorrowedCopyAndMoveBecomeShared) {
  char buffer[] = "driver buffer";
  svalue b = borrowed(buffer);
  svalue copy, moved;
  copy_value_into(&copy, &b);
  move_value_into(&moved, &b);
  EXPECT_EQ(copy.x, STRING_SHARED);
  EXPECT_EQ(moved.x, STRING_SHARED);
  EXPECT_EQ(copy.u.string, moved.u.string);
  // Copy and move both turn the borrowed text into a shared string, and equal texts share one
  // block, so its two references are those of copy and moved.
  EXPECT_EQ(string_refs(copy.u.string), 2u);
  // The size less one is 13, so the closing NUL stays and the buffer remains a valid string.
  std::memset(buffer, 'x', sizeof buffer - 1);  // the driver may reuse its buffer
  EXPECT_EQ(text_of(copy), "driver buffer");
  release_value(&copy);
  release_value(&moved);
  release_value(&b);  // borrowed: nothing to do
}

TEST_F(ValueTest, StringLengthByKind) {
  svalue m = malloced("four");
  svalue s = shared("seven!!");
  svalue b = borrowed("ten chars!");
  EXPECT_EQ(string_value_length(&m), 4u);
  EXPECT_EQ(string_value_length(&s), 7u);
  EXPECT_EQ(string_value_length(&b), 10u);
  svalue sym = shared("quoted");
  sym.type = T_SYMBOL;
  sym.x = 1;  // one quote, not a string kind
  EXPECT_EQ(string_value_length(&sym), 6u);
  release_value(&m);
  release_value(&s);
  release_value(&sym);
}

// --- store and move --------------------------------------------------------

TEST_F(ValueTest, StoreCopiesBeforeReleasingTheOldArray) {
  // var holds ({ ({ 7, 8 }) }); the inner array lives only in the outer one.
  array* inner = numbers({7, 8});
  array* outer = new_array(1);
  outer->item[0] = array_value(inner);
  svalue var = array_value(outer);
  // The source lies inside the array that the store is about to free. Copying first takes inner
  // from 1 to 2 references, and freeing outer brings it back to 1. Releasing first would free
  // outer and inner before the value was read.
  store_value(&var, &outer->item[0]);  // var = var[0]
  ASSERT_EQ(var.type, T_ARRAY);
  EXPECT_EQ(var.u.vec, inner);
  EXPECT_EQ(inner->ref, 1u);
  EXPECT_EQ(show_numbers(var), "7,8");
  release_value(&var);
}

// Source and target are the same private block, so releasing the old value before copying would
// leave nothing to copy.
TEST_F(ValueTest, StoreIntoItselfKeepsTheValue) {
  svalue m = malloced("self");
  store_value(&m, &m);
  EXPECT_EQ(text_of(m), "self");
  release_value(&m);
}

TEST_F(ValueTest, StoreFollowsLvalueChainsAndReleasesTheOldValue) {
  svalue var = shared("old text");
  char* old_text = var.u.string;
  // The count goes from 1 to 2 here. The store drops the variable's reference, leaving the 1
  // checked below, which the test then releases itself.
  increment_shared_string(old_text);  // keep it alive to watch its count
  svalue ref1 = lvalue_to(&var);
  svalue ref2 = lvalue_to(&ref1);
  svalue value = number_value(42);
  // The store passes through ref2 and ref1 and writes to var, the first target that is not itself
  // an lvalue.
  store_value(&ref2, &value);
  EXPECT_EQ(var.type, T_NUMBER);
  EXPECT_EQ(var.u.number, 42);
  EXPECT_EQ(string_refs(old_text), 1u);
  release_shared_string(old_text);
}

TEST_F(ValueTest, BorrowedStringStoredBecomesShared) {
  char buffer[] = "from a buffer";
  svalue b = borrowed(buffer);
  svalue var = number_value(0);
  store_value(&var, &b);
  EXPECT_EQ(var.type, T_STRING);
  EXPECT_EQ(var.x, STRING_SHARED);
  // The lookup returns the shared block for this text, so equal pointers show that the variable
  // uses that block and not the buffer or a second copy.
  EXPECT_EQ(var.u.string, lookup_shared_string("from a buffer"));
  buffer[0] = 'X';
  EXPECT_EQ(text_of(var), "from a buffer");
  release_value(&var);
}

TEST_F(ValueTest, MoveHandsTheReferenceOver) {
  array* a = numbers({1});
  svalue from = array_value(a);
  svalue var = shared("replaced");
  // The count stays at 1 because the reference changes holder instead of being copied. The test
  // must therefore not release from afterwards.
  move_value(&var, &from);
  EXPECT_EQ(var.u.vec, a);
  EXPECT_EQ(a->ref, 1u);
  EXPECT_EQ(lookup_shared_string("replaced"), nullptr);  // the old value was released
  release_value(&var);
}

// --- character lvalues -----------------------------------------------------

struct CharCase {
  const char* name;
  // A function instead of a ready value, because each case runs once as a store and once as a
  // move, and both runs need a value of their own to use up.
  svalue (*value)();
  const char* want;
  size_t want_length;
};
// Stores go to index 1 of "abc". The number 300 leaves 300 - 256 = 44, the character ','. A zero
// puts a NUL after the "a", so the length drops to 1.
const CharCase kCharCases[] = {
    {"letter", [] { return number_value('X'); }, "aXc", 3},
    {"low 8 bits of 300", [] { return number_value(300); }, "a,c", 3},
    {"string is ignored", [] { return shared("Q"); }, "abc", 3},
    {"NUL cuts the text", [] { return number_value(0); }, "a", 1},
};

TEST_F(ValueTest, CharLvalueStores) {
  for (const CharCase& c : kCharCases) {
    for (bool move : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (move ? " (move)" : " (store)"));
      svalue var = shared("abc");
      svalue other = var;  // another holder of the same shared text
      // The struct copy above did not count, so the second holder's reference is added by hand.
      // Without it the two releases below would give back one reference too many.
      increment_shared_string(other.u.string);
      svalue lv = lvalue_to(set_char_lvalue_register(&var, 1));
      EXPECT_EQ(var.x, STRING_MALLOCED);  // the variable got a private copy
      svalue value = c.value();
      // A move takes over the value even when the target ignores it, as with the string case, so
      // only the store branch releases it.
      if (move) {
        move_value(&lv, &value);  // the value is used up either way
      } else {
        store_value(&lv, &value);
        release_value(&value);
      }
      EXPECT_EQ(text_of(var), c.want);
      EXPECT_EQ(string_value_length(&var), c.want_length);
      EXPECT_EQ(text_of(other), "abc");
      release_value(&var);
      release_value(&other);
    }
  }
}

// Storing 0 at index 1 ends the text early but leaves the "c" in the block. Length is measured up
// to the first NUL, so it reads 1; writing 'B' over the NUL brings the tail back as "aBc".
TEST_F(ValueTest, CharLvalueOverTheCutJoinsTheTextAgain) {
  svalue var = malloced("abc");
  svalue zero = number_value(0), b = number_value('B');
  svalue head;
  svalue* rec = make_protected_char_lvalue(&var, 1, nullptr);
  head = lvalue_to(rec);
  store_value(&head, &zero);
  EXPECT_EQ(string_value_length(&var), 1u);
  store_value(&head, &b);
  EXPECT_EQ(text_of(var), "aBc");
  release_value(&head);
  EXPECT_EQ(var.x, STRING_MALLOCED);
  release_value(&var);
}

TEST_F(ValueTest, ProtectedCharLvalueStopsApplyingAfterReassignment) {
  svalue var = shared("abc");
  svalue lv = lvalue_to(make_protected_char_lvalue(&var, 0, nullptr));
  // While the record lives it owns the text and the variable merely borrows it. Overwriting the
  // variable therefore does not free the text, and the record must do so when it is released.
  EXPECT_EQ(var.x, STRING_BORROWED);
  svalue fresh = malloced("xyz");
  move_value(&var, &fresh);  // the variable moves on
  svalue z = number_value('Z');
  // The variable no longer holds the text the record was made for, so the store has to leave "xyz"
  // alone.
  store_value(&lv, &z);
  EXPECT_EQ(text_of(var), "xyz");
  release_value(&lv);  // frees the old text itself
  EXPECT_EQ(text_of(var), "xyz");
  release_value(&var);
}

TEST_F(ValueTest, ProtectedCharLvalueHandsTheTextBack) {
  svalue var = malloced("abc");
  char* text = var.u.string;
  svalue lv = lvalue_to(make_protected_char_lvalue(&var, 2, nullptr));
  EXPECT_EQ(var.u.string, text);  // already private: no copy
  svalue q = number_value('Q');
  store_value(&lv, &q);
  EXPECT_EQ(text_of(var), "abQ");
  // Reading the variable while the record lives gives a shared copy.
  svalue read;
  read_variable_into(&read, &var);
  EXPECT_EQ(read.x, STRING_SHARED);
  EXPECT_EQ(text_of(read), "abQ");
  release_value(&read);
  release_value(&lv);
  EXPECT_EQ(var.x, STRING_MALLOCED);
  // Releasing the record gives ownership of the very same block back to the variable, with the
  // change in it, so no copy is made on the way in or out.
  EXPECT_EQ(var.u.string, text);
  release_value(&var);
}

TEST_F(ValueTest, CharLvalueIndexOutsideTheTextIsAnError) {
  svalue var = shared("ab");
  // The valid indexes of "ab" are 0 and 1. Index 2 would be the closing NUL, which must not be
  // reachable through a character lvalue.
  std::string message = raised_message([&] { set_char_lvalue_register(&var, 2); });
  EXPECT_EQ(message, "Index out of bounds\n");
  release_value(&var);
}

// --- range lvalues ---------------------------------------------------------

TEST_F(ValueTest, StringRangeStores) {
  struct Case {
    const char* name;
    // The end is exclusive: 1 and 4 cover "ell" of "hello", so "EY" gives "h" + "EY" + "o". Equal
    // bounds insert without removing anything. With end before start the start decides, so 3 and 2
    // insert after "hel".
    int32_t start, end;
    svalue (*value)();
    const char* want;
  };
  const Case cases[] = {
      {"replace 1..3", 1, 4, [] { return shared("EY"); }, "hEYo"},
      {"insert", 0, 0, [] { return malloced(">"); }, ">hello"},
      {"append", 5, 5, [] { return borrowed("!"); }, "hello!"},
      {"delete", 1, 4, [] { return shared(""); }, "ho"},
      {"number changes nothing", 1, 3, [] { return number_value(7); }, "hello"},
      {"end before start inserts", 3, 2, [] { return shared("-"); }, "hel-lo"},
  };
  for (const Case& c : cases) {
    for (bool move : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (move ? " (move)" : " (store)"));
      svalue var = shared("hello");
      svalue lv = lvalue_to(set_string_range_lvalue_register(&var, c.start, c.end));
      svalue value = c.value();
      if (move) {
        move_value(&lv, &value);
      } else {
        store_value(&lv, &value);
        release_value(&value);
      }
      EXPECT_EQ(text_of(var), c.want);
      release_value(&var);
    }
  }
}

TEST_F(ValueTest, ProtectedStringRangeReplacesWhatItStored) {
  // A reference to s[1..2] of "abcd"; storing "XYZ" then "Q" leaves "aQd".
  svalue var = shared("abcd");
  svalue lv = lvalue_to(make_protected_string_range_lvalue(&var, 1, 3, nullptr));
  svalue xyz = shared("XYZ"), q = shared("Q");
  store_value(&lv, &xyz);
  EXPECT_EQ(text_of(var), "aXYZd");
  // The record's range follows what it stored. After "XYZ" it covers three characters instead of
  // the original two, so "Q" replaces them all and no stray part of "XYZ" remains.
  store_value(&lv, &q);
  EXPECT_EQ(text_of(var), "aQd");
  // Reading the reference gives the part it stands for.
  svalue read;
  read_variable_into(&read, &lv);
  EXPECT_EQ(text_of(read), "Q");
  release_value(&read);
  release_value(&lv);
  EXPECT_EQ(var.x, STRING_MALLOCED);
  EXPECT_EQ(text_of(var), "aQd");
  release_value(&var);
  release_value(&xyz);
  release_value(&q);
}

TEST_F(ValueTest, ProtectedStringRangeStopsApplyingAfterReassignment) {
  svalue var = shared("abcd");
  svalue lv = lvalue_to(make_protected_string_range_lvalue(&var, 0, 2, nullptr));
  svalue other = shared("other");
  // Storing into the variable itself, not through the record, cuts the link between them. The
  // later store through lv then finds a different text and changes nothing.
  store_value(&var, &other);
  svalue v = shared("ZZ");
  store_value(&lv, &v);
  EXPECT_EQ(text_of(var), "other");
  release_value(&lv);
  release_value(&var);
  release_value(&other);
  release_value(&v);
}

TEST_F(ValueTest, ArrayRangeStores) {
  struct Case {
    const char* name;
    int32_t start, end;
    svalue (*value)();
    const char* want;
  };
  const Case cases[] = {
      {"insert grows", 1, 1, [] { return array_value(numbers({7, 8})); }, "1,7,8,2,3"},
      {"same size in place", 0, 2, [] { return array_value(numbers({5, 6})); }, "5,6,3"},
      {"shrinks", 0, 3, [] { return array_value(numbers({9})); }, "9"},
      {"string changes nothing", 0, 1, [] { return shared("x"); }, "1,2,3"},
  };
  for (const Case& c : cases) {
    for (bool move : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (move ? " (move)" : " (store)"));
      svalue var = array_value(numbers({1, 2, 3}));
      array* original = var.u.vec;
      // This reference also keeps original readable and releasable when a change of size gives the
      // variable a new array.
      add_array_ref(original);  // a second holder sees in-place changes only
      svalue lv = lvalue_to(set_array_range_lvalue_register(&var, c.start, c.end));
      svalue value = c.value();
      if (move) {
        move_value(&lv, &value);
      } else {
        store_value(&lv, &value);
        release_value(&value);
      }
      EXPECT_EQ(show_numbers(var), c.want);
      release_value(&var);
      // The two releases balance in both outcomes. If the variable still holds original, they drop
      // its two references; if it moved to a new array, its old reference is already gone and this
      // drops the last one.
      release_array(original);
    }
  }
}

TEST_F(ValueTest, ArrayRangeInPlaceCopiesBeforeRelease) {
  // a[0..0] = a[0] where a[0] is an array referenced only by a.
  array* inner = numbers({4, 5});
  array* outer = new_array(2);
  outer->item[0] = array_value(inner);
  svalue var = array_value(outer);
  svalue lv = lvalue_to(set_array_range_lvalue_register(&var, 0, 2));
  // Slot 0 of outer holds the only reference to inner, whose elements are being copied into outer.
  // Overwriting slot 0 with 4 and releasing inner at once would free it before the 5 was read.
  store_value(&lv, &outer->item[0]);  // ({ inner, 0 }) = inner: same size
  EXPECT_EQ(show_numbers(var), "4,5");
  release_value(&var);
}

TEST_F(ValueTest, ProtectedArrayRangeKeepsTheArrayAndStopsAfterResize) {
  svalue var = array_value(numbers({1, 2, 3}));
  array* original = var.u.vec;
  svalue lv = lvalue_to(make_protected_array_range_lvalue(&var, 1, 2, nullptr));
  // One reference belongs to the variable and one to the record, so the record can still compare
  // its array with the variable's after the variable has moved on.
  EXPECT_EQ(original->ref, 2u);
  svalue pair = array_value(numbers({8, 9}));
  store_value(&lv, &pair);  // size changes: var gets a new array
  EXPECT_EQ(show_numbers(var), "1,8,9,3");
  EXPECT_NE(var.u.vec, original);
  svalue one = array_value(numbers({0}));
  // The one-element value would fit the original range 1..2 exactly, so the unchanged result shows
  // that the record noticed the new array and did not write to it.
  store_value(&lv, &one);  // no longer applies
  EXPECT_EQ(show_numbers(var), "1,8,9,3");
  release_value(&lv);
  release_value(&var);
  release_value(&pair);
  release_value(&one);
}

// --- protected element lvalues and clean-up hooks --------------------------

TEST_F(ValueTest, ProtectedLvalueKeepsItsArrayAlive) {
  svalue var = array_value(numbers({1, 2}));
  array* a = var.u.vec;
  svalue protector = var;
  // The protector is a struct copy and needs its own counted reference. With it the array has two,
  // and after the variable lets go the record's reference alone keeps item[1] valid.
  add_array_ref(a);
  svalue lv = lvalue_to(make_protected_lvalue(&a->item[1], &protector));
  EXPECT_EQ(protector.type, T_INVALID);  // taken over by the record
  release_value(&var);                   // the variable lets go of the array
  svalue v = number_value(20);
  store_value(&lv, &v);
  EXPECT_EQ(a->item[1].u.number, 20);
  svalue read;
  read_variable_into(&read, &lv);
  EXPECT_EQ(read.u.number, 20);
  release_value(&lv);  // the last reference: the array goes
}

// The hook must stay the first field: the callback gets a pointer to the hook and casts it back to
// the whole record, which is also the address that free_block needs.
struct counted_hook {
  cleanup_hook hook;
  // Points at a counter in the test, because the record is already freed when the count is
  // checked.
  int* calls;
};

TEST_F(ValueTest, CleanupHookRunsWhenItsValueIsReleased) {
  int calls = 0;
  auto* record = static_cast<counted_hook*>(allocate_block(sizeof(counted_hook)));
  init_cleanup_hook(&record->hook, [](cleanup_hook* h) {
    auto* r = reinterpret_cast<counted_hook*>(h);
    (*r->calls)++;
    // Freed last, since the counter is reached through the record.
    free_block(r);
  });
  record->calls = &calls;
  push_cleanup_hook(&record->hook);
  // The hook sits on the stack as an ordinary lvalue, so popping it runs the callback through the
  // normal release.
  EXPECT_EQ(stack_top->type, T_LVALUE);
  pop_value();
  EXPECT_EQ(calls, 1);
}

// --- reading variables -----------------------------------------------------

TEST_F(ValueTest, DestructedObjectReadsAsZeroAndIsForgotten) {
  object* ob = new_hand_made_object();
  svalue var;
  var.type = T_OBJECT;
  var.x = 0;
  var.u.pointer = nullptr;
  var.u.ob = ob;
  add_object_ref(ob);  // var's reference; the test keeps the first
  // Setting the flag by hand leaves the record itself intact, so its count can still be checked
  // after the read.
  ob->flags |= O_DESTRUCTED;
  svalue ref = lvalue_to(&var);
  svalue read;
  read_variable_into(&read, &ref);  // through a reference
  EXPECT_EQ(read.type, T_NUMBER);
  EXPECT_EQ(read.u.number, 0);
  // The read also writes zero into the variable and drops its reference, taking the count from 2
  // to 1, so a variable does not hold on to a destructed object.
  EXPECT_EQ(var.type, T_NUMBER);
  EXPECT_EQ(var.u.number, 0);
  EXPECT_EQ(ob->ref, 1u);
  free_object(ob);
}

TEST_F(ValueTest, ReadingVariablesByKind) {
  svalue m = malloced("mine");
  svalue b = borrowed("theirs");
  svalue n = number_value(5);
  svalue read;

  read_variable_into(&read, &m);
  EXPECT_EQ(read.x, STRING_MALLOCED);
  // A private string is read as a second private block, so the variable's text cannot be changed
  // through the result.
  EXPECT_NE(read.u.string, m.u.string);
  EXPECT_EQ(text_of(read), "mine");
  release_value(&read);

  read_variable_into(&read, &b);
  EXPECT_EQ(read.x, STRING_SHARED);
  EXPECT_EQ(text_of(read), "theirs");
  release_value(&read);

  svalue ref = lvalue_to(&n);
  read_variable_into(&read, &ref);
  EXPECT_EQ(read.type, T_NUMBER);
  EXPECT_EQ(read.u.number, 5);
  release_value(&m);
}

TEST_F(ValueTest, ProtectedCharTargetReadsAsSigned8BitNumber) {
  svalue var = malloced("a\xE9");
  svalue lv = lvalue_to(make_protected_char_lvalue(&var, 1, nullptr));
  // Refers to the same record as lv without owning it, so releasing lv alone frees the record.
  svalue arg = lvalue_to(lv.u.lvalue);  // the reference a callee holds
  svalue read;
  read_variable_into(&read, &arg);
  EXPECT_EQ(read.type, T_NUMBER);
  // The byte 0xE9 is 233 unsigned; read as a signed 8-bit number it is 233 - 256 = -23.
  EXPECT_EQ(read.u.number, -23);
  release_value(&lv);
  release_value(&var);
}

// --- the value stack -------------------------------------------------------

TEST_F(ValueTest, PushesCountWhatTheyShouldAndPopsRelease) {
  array* a = numbers({1});
  char* s = share_string("pushed");
  object* ob = new_hand_made_object();
  push_number(-3);
  push_float(1.0);
  push_object(ob);
  push_shared_string(s);
  push_array(a);
  push_borrowed_string("borrowed");
  push_malloced_string("private");
  push_new_shared_string("pushed");
  // stack_top points at the topmost value, not at the next free slot. The empty position is one
  // below slot 0, so the difference is the number of values.
  EXPECT_EQ(stack_top - value_stack_empty(), 8);
  EXPECT_EQ(ob->ref, 2u);
  EXPECT_EQ(a->ref, 2u);
  // The three references are the test's own, the one from push_shared_string, and the one from
  // push_new_shared_string, which finds the same text already shared.
  EXPECT_EQ(string_refs(s), 3u);
  EXPECT_EQ(stack_top[-1].x, STRING_MALLOCED);
  EXPECT_EQ(stack_top[-2].x, STRING_BORROWED);
  EXPECT_EQ(value_stack[1].u.mantissa, 1073741824);
  // Handed-over references become the stack's.
  push_handed_shared_string(s);
  push_handed_array(a);
  // Popping releases the handed references as well, so s and a must not be released again. The
  // object was pushed with a reference of its own, and the test's one remains.
  pop_values_to(value_stack_empty());
  EXPECT_EQ(ob->ref, 1u);
  free_object(ob);
}

TEST_F(ValueTest, PushThroughACallerHeldPointer) {
  svalue* sp = stack_top;
  svalue v = shared("through sp");
  // Advances the caller's pointer and not stack_top, which is why the test has to write sp back
  // before pop_value can find the value.
  push_value_at(&sp, &v);
  EXPECT_EQ(sp, value_stack);
  EXPECT_EQ(string_refs(v.u.string), 2u);
  stack_top = sp;
  pop_value();
  release_value(&v);
}

TEST_F(ValueTest, FullStackRaisesOverflowAndKeepsNoHandedReference) {
  // Fills the reserve as well as the normal part. Numbers hold no references, so the test can
  // empty the stack at the end by resetting stack_top without releasing anything.
  for (int i = 0; i < VALUE_STACK_SIZE + VALUE_STACK_RESERVE; i++) push_number(i);
  EXPECT_EQ(stack_top, value_stack_last_slot());
  std::string message = raised_message([] { push_number(1); });
  EXPECT_EQ(message, "stack overflow\n");
  array* a = numbers({1});
  // The caller has given up its reference before the push fails, so the push must release the
  // array itself. Otherwise the fixture's block count would not balance.
  message = raised_message([&] { push_handed_array(a); });
  EXPECT_EQ(message, "stack overflow\n");  // and the array was released
  stack_top = value_stack_empty();
}

}  // namespace

namespace {

TEST_F(ValueTest, PinnedMappingProtectorUnpinsOnRelease) {
  mapping* m = allocate_mapping(1, 1);
  ASSERT_NE(m, nullptr);
  svalue key = number_value(3);
  svalue* slot = mapping_slot(m, &key, true);
  ASSERT_NE(slot, nullptr);
  // The new entry must be in the hash part, because the pin count checked below is kept there.
  ASSERT_NE(m->hash, nullptr);
  svalue protector;
  make_mapping_protector(&protector, m);
  EXPECT_EQ(protector.type, T_PINNED_MAPPING);
  // The protector both holds a reference, so the mapping stays alive, and pins the hash part while
  // slot points into it. Releasing the lvalue has to undo both.
  EXPECT_EQ(m->ref, 2u);
  EXPECT_EQ(m->hash->pin_count, 1);
  svalue lv = lvalue_to(make_protected_lvalue(slot, &protector));
  svalue v = number_value(9);
  store_value(&lv, &v);
  EXPECT_EQ(find_mapping_values(m, &key)->u.number, 9);
  release_value(&lv);
  EXPECT_EQ(m->ref, 1u);
  EXPECT_EQ(m->hash->pin_count, 0);
  free_mapping(m);
  // Must run before TearDown counts blocks, as a record still pending would look like one that was
  // never given back.
  condense_mappings(num_pending_mappings);  // gives back a freed record left pending
}

}  // namespace
