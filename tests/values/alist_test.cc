// Alists: order_alist with data arrays and its error, the assoc forms,
// insert_alist in both forms with the kept key, intersect_alist, and the
// heap sort and binary search against a plain reference on many keys.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "../support/value_helpers.h"
#include "interpreter/errors.h"

using namespace value_helpers;

namespace {

// Checks the alist functions by passing them arguments and comparing the printed results and
// reference counts. An alist is an array whose item 0 holds the sorted keys and whose other items
// are data arrays of the same length. order_alist builds one, and assoc and insert_alist then rely
// on its key order to find a place. The tests keep ownership of the arguments, also after an
// error, and release each result themselves. The last test compares the sort and the search
// underneath with the standard library.
class Alists : public ArrayFixture {
 protected:
  // Releases every svalue of an argument list built by a test.
  static void release_all(svalue* args, int n) {
    for (int i = 0; i < n; i++) release_value(&args[i]);
  }
};

TEST_F(Alists, OrderAlistSortsKeysAndPermutesTheData) {
  svalue args[3] = {array_value(numbers({3, 1, 2, 1})),
                    array_value(make_array({shared("c"), shared("a"), shared("b"), shared("a2")})),
                    array_value(numbers({30, 10, 20, 11}))};
  array* alist = efun_order_alist(args, 3);
  // There is one item for each argument: the keys first, then the data arrays in the order given.
  ASSERT_EQ(alist->size, 3u);
  array* keys = alist->item[0].u.vec;
  EXPECT_EQ(show(keys), "({ 1, 1, 2, 3 })");
  // Duplicates stay, in some order; each key keeps its own data.
  for (uint32_t i = 0; i < 4; i++) {
    // The data names its key: key 1 came with 10 and 11, key 2 with 20, key 3 with 30. Either
    // order of the two equal keys passes, but 20 beside key 3 would fail.
    int32_t k = keys->item[i].u.number;
    int32_t d = alist->item[2].u.vec->item[i].u.number;
    EXPECT_TRUE(d == k * 10 || d == k * 10 + 1) << i;
  }
  EXPECT_EQ(show(args[0]), "({ 3, 1, 2, 1 })") << "the arguments stay as they were";
  release_array(alist);
  release_all(args, 3);
}

TEST_F(Alists, OrderAlistAcceptsAnAlistAndNormalisesKeys) {
  // The text may already be shared elsewhere, so the count at the start is kept and compared at
  // the end, instead of expecting 0.
  uint32_t k_refs = refs_of_text("k");
  object* gone = new_fake_object("gone");
  array* keys = make_array({malloced("k"), object_value(gone)});
  // The object is destructed only once it is in the key array, so order_alist meets a key that
  // went stale while stored.
  destruct_fake(gone);
  svalue arg = array_value(make_array({array_value(keys), array_value(numbers({1, 2}))}));
  // A single argument holding arrays is read as a whole alist; with several arguments, each is one
  // array.
  array* alist = efun_order_alist(&arg, 1);
  ASSERT_EQ(alist->size, 2u);
  array* sorted = alist->item[0].u.vec;
  char* k = lookup_shared_string("k");
  ASSERT_NE(k, nullptr);
  // The string key is now the shared string; the destructed object is 0,
  // and each data value follows its key.
  for (uint32_t i = 0; i < 2; i++) {
    const svalue* key = &sorted->item[i];
    int32_t data = alist->item[1].u.vec->item[i].u.number;
    // Whether the string or the 0 sorts first is left open, so the loop tells the two keys apart
    // by type.
    if (key->type == T_STRING) {
      EXPECT_EQ(key->x, STRING_SHARED);
      EXPECT_EQ(key->u.string, k);
      EXPECT_EQ(data, 1);
    } else {
      EXPECT_EQ(show(key), "0");
      EXPECT_EQ(data, 2);
    }
  }
  release_array(alist);
  release_value(&arg);
  EXPECT_EQ(refs_of_text("k"), k_refs) << "the shared key went with the alist";
  // Just the reference from new_fake_object may be left, since the object is deleted next.
  EXPECT_EQ(gone->ref, 1u);
  delete_fake_object(gone);

  // An empty key array gives an alist of empty arrays.
  svalue empty[2] = {array_value(new_array(0)), array_value(new_array(0))};
  array* e = efun_order_alist(empty, 2);
  EXPECT_EQ(show(e), "({ ({}), ({}) })");
  release_array(e);
  release_all(empty, 2);
}

TEST_F(Alists, OrderAlistRejectsBadDataArrays) {
  // Separate arrays: the second data array is too short.
  svalue args[3] = {array_value(numbers({1, 2})), array_value(numbers({1, 2})), array_value(numbers({1}))};
  try {
    efun_order_alist(args, 3);
    ADD_FAILURE() << "no error";
  } catch (const runtime_error_unwind&) {
    // The number counts the key array as 0, so data array 2 is the third argument, with one value
    // for two keys.
    EXPECT_STREQ(runtime_error_message, "bad data array 2 in call to order_alist\n");
  }
  // The failed call did not take the arguments over, so they are released here as after a success.
  release_all(args, 3);

  // An alist whose data element is not an array.
  svalue arg = array_value(make_array({array_value(numbers({1})), num(5)}));
  try {
    efun_order_alist(&arg, 1);
    ADD_FAILURE() << "no error";
  } catch (const runtime_error_unwind&) {
    EXPECT_STREQ(runtime_error_message, "bad data array 1 in call to order_alist\n");
  }
  release_value(&arg);
}

// An alist ({ keys, data }) of numbers made through order_alist.
array* number_alist(std::initializer_list<int32_t> keys, std::initializer_list<int32_t> data) {
  svalue args[2] = {array_value(numbers(keys)), array_value(numbers(data))};
  array* alist = efun_order_alist(args, 2);
  // The alist has arrays of its own, so the arguments can go at once. The caller must release the
  // returned alist.
  release_value(&args[0]);
  release_value(&args[1]);
  return alist;
}

TEST_F(Alists, AssocForms) {
  // The keys are sorted to 10, 20, 30 and the data to 1, 2, 3, so an index never equals the data
  // beside it: key 20 has index 1 and data 2.
  array* alist = number_alist({30, 10, 20}, {3, 1, 2});
  array* keys = alist->item[0].u.vec;
  array* data = alist->item[1].u.vec;
  array* keys_only = make_array({array_value(keys)});
  // The new array takes over a reference to keys, which the alist holds too. Without this extra
  // one, releasing both would free the keys twice.
  add_array_ref(keys);

  struct Case {
    const char* form;
    std::vector<svalue> args;
    const char* want;
  };
  // Each case owns its arguments and releases them after the call, so every use of a shared array
  // needs a reference of its own.
  auto a = [](array* v) {
    add_array_ref(v);
    return array_value(v);
  };
  std::vector<Case> cases;
  cases.push_back({"key, keys: found", {num(20), a(keys)}, "1"});
  cases.push_back({"key, keys: absent", {num(25), a(keys)}, "-1"});
  cases.push_back({"key, alist: data", {num(30), a(alist)}, "3"});
  cases.push_back({"key, alist: absent gives 0", {num(31), a(alist)}, "0"});
  // Without a data array there is nothing to return but the index, so key 10 gives 0, and an
  // absent key gives -1 as with a plain key array.
  cases.push_back({"key, alist of keys only: index", {num(10), a(keys_only)}, "0"});
  cases.push_back({"key, alist of keys only: absent", {num(11), a(keys_only)}, "-1"});
  // What a third argument means depends on the second: after an alist it is the value for an
  // absent key, after a plain key array it is the data.
  cases.push_back({"key, alist, fail: found", {num(10), a(alist), num(-9)}, "1"});
  cases.push_back({"key, alist, fail: absent", {num(11), a(alist), num(-9)}, "-9"});
  cases.push_back({"key, keys, data: found", {num(20), a(keys), a(data)}, "2"});
  cases.push_back({"key, keys, data: absent", {num(21), a(keys), a(data)}, "0"});
  cases.push_back({"key, keys, data, fail: found", {num(30), a(keys), a(data), num(7)}, "3"});
  cases.push_back({"key, keys, data, fail: absent", {num(31), a(keys), a(data), shared("none")}, "\"none\""});
  for (Case& c : cases) {
    svalue result;
    efun_assoc(c.args.data(), int(c.args.size()), &result);
    EXPECT_EQ(show(result), c.want) << c.form;
    release_value(&result);
    release_all(c.args.data(), int(c.args.size()));
  }
  release_array(keys_only);
  release_array(alist);
}

TEST_F(Alists, AssocErrors) {
  array* alist = number_alist({1, 2}, {10, 20});
  array* keys = alist->item[0].u.vec;
  array* short_data = numbers({1});
  // Two keys but one data value: the lengths disagree inside the alist, so the alist itself,
  // argument 2, is reported.
  array* bad_alist = make_array({array_value(numbers({1, 2})), array_value(numbers({1}))});
  struct Case {
    std::vector<svalue> args;
    const char* want;
  };
  auto a = [](array* v) {
    add_array_ref(v);
    return array_value(v);
  };
  std::vector<Case> cases;
  // An alist brings its own data, so three arguments are the limit in this form.
  cases.push_back({{num(1), a(alist), num(0), num(0)}, "too many args to efun assoc\n"});
  // The data array has one value for two keys; a third argument that is no array gets the same
  // error.
  cases.push_back({{num(1), a(keys), a(short_data)}, "Bad argument 3 to assoc()\n"});
  cases.push_back({{num(1), a(keys), num(4)}, "Bad argument 3 to assoc()\n"});
  cases.push_back({{num(1), a(bad_alist)}, "Bad argument 2 to assoc()\n"});
  for (Case& c : cases) {
    svalue result;
    try {
      efun_assoc(c.args.data(), int(c.args.size()), &result);
      ADD_FAILURE() << "no error for " << c.want;
      // The result is filled in only when the call returns, so it is released on this path alone.
      release_value(&result);
    } catch (const runtime_error_unwind&) {
      EXPECT_STREQ(runtime_error_message, c.want);
    }
    release_all(c.args.data(), int(c.args.size()));
  }
  release_array(bad_alist);
  release_array(short_data);
  release_array(alist);
}

TEST_F(Alists, StringKeysAreFoundByContent) {
  svalue args[2] = {array_value(make_array({malloced("beta"), malloced("alpha")})),
                    array_value(numbers({2, 1}))};
  array* alist = efun_order_alist(args, 2);
  release_all(args, 2);
  // The second value takes over the alist, so the final release of q frees it as well. The key is
  // a private string, while the alist holds the shared one with the same text.
  svalue q[2] = {malloced("alpha"), array_value(alist)};
  svalue result;
  efun_assoc(q, 2, &result);
  EXPECT_EQ(show(result), "1");
  release_value(&q[0]);

  // A key whose text no shared string holds cannot be present, and looking
  // for it makes no shared string.
  q[0] = malloced("gamma");
  efun_assoc(q, 2, &result);
  EXPECT_EQ(show(result), "0");
  EXPECT_EQ(lookup_shared_string("gamma"), nullptr);
  release_all(q, 2);
}

TEST_F(Alists, InsertAlistPositionForm) {
  array* keys = numbers({10, 20, 30});
  struct Case {
    int32_t key;
    int32_t want;
  };
  // The answer is the first position whose key is not smaller: 15 goes to 1, an existing 20 also
  // gives 1, and 35 gives 3, the size of the array.
  const Case cases[] = {{5, 0}, {10, 0}, {15, 1}, {20, 1}, {30, 2}, {35, 3}};
  for (const Case& c : cases) {
    // The key array is lent to each call without a reference, so it is released once, after the
    // loop.
    svalue args[2] = {num(c.key), array_value(keys)};
    svalue result;
    efun_insert_alist(args, 2, &result);
    EXPECT_EQ(show(result), std::to_string(c.want)) << c.key;
  }
  // Data values without an alist are an error.
  svalue bad[3] = {num(1), num(2), array_value(keys)};
  svalue result;
  try {
    efun_insert_alist(bad, 3, &result);
    ADD_FAILURE() << "no error";
  } catch (const runtime_error_unwind&) {
    EXPECT_STREQ(runtime_error_message, "Bad argument 3 to insert_alist()\n");
  }
  release_array(keys);
}

TEST_F(Alists, InsertAlistAddsOrReplaces) {
  array* alist = number_alist({10, 30}, {1, 3});
  svalue result;

  // The key comes first, then one value for each data array, and the alist last.
  svalue add[3] = {num(20), num(2), array_value(alist)};
  efun_insert_alist(add, 3, &result);
  EXPECT_EQ(show(result), "({ ({ 10, 20, 30 }), ({ 1, 2, 3 }) })");
  release_value(&result);

  uint32_t three_refs = refs_of_text("three");
  svalue replace[3] = {num(30), shared("three"), array_value(alist)};
  efun_insert_alist(replace, 3, &result);
  EXPECT_EQ(show(result), "({ ({ 10, 30 }), ({ 1, \"three\" }) })");
  // One reference belongs to the argument and one to the new alist, on top of those counted before
  // the argument was made.
  EXPECT_EQ(string_refs(replace[1].u.string), three_refs + 2);
  release_value(&result);
  release_value(&replace[1]);

  EXPECT_EQ(show(alist), "({ ({ 10, 30 }), ({ 1, 3 }) })") << "the argument alist is not changed";
  EXPECT_EQ(alist->ref, 1u);

  // The number of data values must match the alist's data arrays.
  svalue wrong[2] = {num(5), array_value(alist)};
  try {
    efun_insert_alist(wrong, 2, &result);
    ADD_FAILURE() << "no error";
  } catch (const runtime_error_unwind&) {
    EXPECT_STREQ(runtime_error_message, "Bad argument 2 to insert_alist()\n");
  }
  release_array(alist);
}

TEST_F(Alists, InsertAlistKeepsTheSharedFormOfItsStringKey) {
  svalue args[2] = {array_value(make_array({shared("m"), shared("b"), shared("x")})), array_value(numbers({1, 2, 3}))};
  array* alist = efun_order_alist(args, 2);
  release_all(args, 2);

  // Asking for the position of a new non-shared key makes it shared and
  // keeps it, so the position is still right when the key is inserted.
  svalue where[2] = {malloced("new key"), array_value(alist->item[0].u.vec)};
  svalue position;
  efun_insert_alist(where, 2, &position);
  ASSERT_NE(insert_alist_kept_key, nullptr);
  EXPECT_STREQ(insert_alist_kept_key, "new key");
  EXPECT_EQ(lookup_shared_string("new key"), insert_alist_kept_key);
  // The kept key is the only holder of the shared string; the argument stays a private string with
  // the same text.
  EXPECT_EQ(string_refs(insert_alist_kept_key), 1u);

  svalue insert[3] = {where[0], num(4), array_value(alist)};
  svalue grown;
  efun_insert_alist(insert, 3, &grown);
  array* keys = grown.u.vec->item[0].u.vec;
  ASSERT_EQ(keys->size, 4u);
  EXPECT_EQ(keys->item[position.u.number].u.string, insert_alist_kept_key);
  EXPECT_EQ(grown.u.vec->item[1].u.vec->item[position.u.number].u.number, 4);
  EXPECT_EQ(string_refs(insert_alist_kept_key), 2u) << "the kept one and the new alist's";
  release_value(&grown);
  release_value(&where[0]);

  // Another key replaces the kept one.
  svalue other[2] = {malloced("other key"), array_value(alist->item[0].u.vec)};
  efun_insert_alist(other, 2, &position);
  EXPECT_STREQ(insert_alist_kept_key, "other key");
  // The old key disappears only because the grown alist was released before; its reference would
  // have kept the string alive.
  EXPECT_EQ(lookup_shared_string("new key"), nullptr);
  release_value(&other[0]);
  release_array(alist);
}

TEST_F(Alists, IntersectAlist) {
  array* a = numbers({1, 3, 5, 7});
  // The second array need not be sorted. It shares 3 and 7 with the first, and the result lists
  // them in the first one's order.
  array* b = numbers({7, 2, 3});
  array* i = efun_intersect_alist(a, b);
  EXPECT_EQ(show(i), "({ 3, 7 })");
  release_array(i);
  release_array(a);
  release_array(b);
}

TEST(AlistPrimitives, HeapSortAndBinarySearchAgreeWithAPlainSort) {
  // A fixed seed gives the same keys on every run, so a failure can be repeated.
  std::mt19937 random(12345);
  for (uint32_t n : {0u, 1u, 2u, 3u, 17u, 500u}) {
    std::vector<svalue> keys;
    // Keys lie between -100 and 99, with every third one, from index 0 on, moved far into the
    // negative. At 500 keys, 333 fall on 200 possible numbers, so duplicates are certain.
    for (uint32_t i = 0; i < n; i++) keys.push_back(num(int32_t(random() % 200) - 100 + (i % 3 ? 0 : INT32_MIN / 2)));
    std::vector<uint32_t> perm(n);
    // The sort moves these indexes and leaves the keys in place, so the smallest key is
    // keys[perm[0]].
    for (uint32_t i = 0; i < n; i++) perm[i] = i;
    sort_alist_permutation(keys.data(), perm.data(), n);
    std::vector<int32_t> got, want;
    for (uint32_t i = 0; i < n; i++) got.push_back(keys[perm[i]].u.number);
    for (const svalue& k : keys) want.push_back(k.u.number);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << n;
    // With equal keys, a repeated index could still give the right sequence above. Sorting the
    // indexes proves that each of 0 to n - 1 occurs once.
    std::vector<uint32_t> check = perm;
    std::sort(check.begin(), check.end());
    for (uint32_t i = 0; i < n; i++) EXPECT_EQ(check[i], i) << "a permutation";

    std::vector<svalue> sorted;
    for (int32_t v : want) sorted.push_back(num(v));
    // -101 and 100 lie just outside the upper group of keys, and the last probe is the lowest key
    // possible. The others may or may not be present.
    for (int32_t probe : {-101, -50, 0, 99, 100, INT32_MIN / 2 - 100}) {
      svalue key = num(probe);
      bool found;
      uint32_t at = alist_search(sorted.data(), n, &key, &found);
      // lower_bound gives the first of several equal keys, so the search must do so too, and give
      // n when all keys are smaller. For n = 0 that is position 0, not found.
      auto lower = std::lower_bound(want.begin(), want.end(), probe);
      EXPECT_EQ(at, uint32_t(lower - want.begin())) << probe;
      EXPECT_EQ(found, lower != want.end() && *lower == probe) << probe;
    }
  }
}

}  // namespace
