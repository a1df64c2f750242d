// The mapping efun bodies: allocate_mapping, mkmapping, m_indices,
// m_values, m_delete, sizeof, copy_mapping, mapping_contains, member, and
// walk_mapping, filter_mapping and map_mapping with a C++ function standing
// in for Vesk code (callbacks that delete keys, assign through the value
// references, destruct their object or raise errors). The fixture checks
// that nothing leaks and no pin is left behind.
#include "values/mapping_efuns.h"

#include <string>
#include <vector>

#include "../support/value_helpers.h"
#include "interpreter/errors.h"

using namespace value_helpers;

namespace {

// Calls the mapping efun bodies directly on hand-built argument arrays and checks results, error
// texts and reference counts. Tests with callbacks install a C++ lambda, pass the mapping through
// callback_args, and read the outcome with contents() or the counts once the efun has returned or
// failed. Every count is worked out from the test's own reference, so callback_args, which holds
// one more on the mapping and the object, has to be counted or go out of scope first. Draining the
// pending list moves hash entries into the sorted part, which gives the expected texts a fixed key
// order.
class MappingEfuns : public MappingFixture {};

// A mapping of width 1 from numbers to numbers.
mapping* numbers_to_numbers(std::vector<std::pair<int32_t, int32_t>> entries) {
  mapping* m = allocate_mapping(0, 1);
  for (auto& e : entries) {
    svalue k = num(e.first);
    // The true argument creates the entry, and index 0 is the only value at width 1. A key listed
    // twice would find the same slot and keep the later number.
    mapping_slot(m, &k, true)[0] = num(e.second);
  }
  return m;
}

// The arguments of a callback efun: the mapping (counted), the function
// name, the object, extras. Released by the destructor.
struct callback_args {
  // Laid out as the efuns read their arguments: mapping, function name, object, then extras from
  // index 3 on.
  std::vector<svalue> v;
  callback_args(mapping* m, object* ob, std::vector<svalue> extra = {}) {
    // mapping_value() takes no reference of its own, so this adds the one that the destructor
    // gives back. Without it the test's own reference would be released.
    add_mapping_ref(m);
    v.push_back(mapping_value(m));
    v.push_back(shared("fun"));
    v.push_back(object_value(ob));
    // Extras are stored without adding a reference, so the struct takes over the caller's. A
    // string passed as shared("extra") must not be released again by the test.
    for (svalue& e : extra) v.push_back(e);
  }
  ~callback_args() {
    for (svalue& x : v) release_value(&x);
  }
  svalue* data() { return v.data(); }
  int size() const { return int(v.size()); }
};

TEST_F(MappingEfuns, AllocateMappingChecksItsArguments) {
  struct Case {
    svalue size, width;
    const char* want;
  };
  const Case cases[] = {
      {num(-1), num(1), "Bad argument 1 to allocate_mapping()\n"},
      {num(1), num(-1), "Bad argument 2 to allocate_mapping()\n"},
      {num(0), num(0), "(no error)"},
  };
  for (const Case& c : cases) {
    mapping* made = nullptr;
    EXPECT_EQ(error_of([&] { made = efun_allocate_mapping(&c.size, &c.width); }), c.want);
    // When the efun raises an error the assignment never happens and made stays null, so only the
    // 0, 0 case has a mapping to check and free.
    if (made) {
      EXPECT_EQ(efun_m_sizeof(made), 0);
      free_mapping(made);
    }
  }
  svalue size = num(10), width = num(3);
  mapping* m = efun_allocate_mapping(&size, &width);
  EXPECT_EQ(m->width, 3);
  ASSERT_NE(m->hash, nullptr);
  // A size of 10 gives 8 buckets, so the mask is 7. The size is a hint for the bucket count, which
  // stays a power of two.
  EXPECT_EQ(m->hash->mask + 1, 8u);
  free_mapping(m);
}

TEST_F(MappingEfuns, MkmappingKeepsTheFirstOccurrenceOfARepeatedKey) {
  // Taken before the test makes any string, because something else in the process may already hold
  // "a".
  uint32_t a_refs = refs_of_text("a");
  // Key "a" is paired with 1 and then with 3. The first pair wins, so the result has two entries
  // and "a" reads 1.
  svalue args[] = {array_value(make_array({shared("a"), shared("b"), shared("a")})), array_value(numbers({1, 2, 3}))};
  mapping* m = efun_mkmapping(args, 2);
  EXPECT_EQ(m->width, 1);
  EXPECT_EQ(efun_m_sizeof(m), 2);
  svalue a = shared("a"), b = shared("b");
  EXPECT_EQ(show(find_mapping_values(m, &a)[0]), "1");
  EXPECT_EQ(show(find_mapping_values(m, &b)[0]), "2");
  EXPECT_EQ(string_refs(a.u.string), a_refs + 4);  // the test, twice in the keys array, the mapping
  free_mapping(m);
  // The mapping's reference to its key goes as soon as the mapping is freed, with no compaction in
  // between. The three left are the test's own and the two in the keys array.
  EXPECT_EQ(string_refs(a.u.string), a_refs + 3);
  for (svalue* v : {&a, &b, &args[0], &args[1]}) release_value(v);
}

TEST_F(MappingEfuns, MkmappingTakesTheShortestArrayAndChecksEveryArgument) {
  // The first array supplies the keys and each further one a value column, so three arrays give
  // width 2. The lengths 3, 2 and 3 leave two entries, and key 3 is dropped.
  svalue args[] = {array_value(numbers({1, 2, 3})), array_value(numbers({10, 20})), array_value(numbers({7, 8, 9}))};
  mapping* m = efun_mkmapping(args, 3);
  drain_pending_mappings();
  EXPECT_EQ(m->width, 2);
  EXPECT_EQ(contents(m), "1:10;7,2:20;8");
  free_mapping(m);

  // Keys alone make a mapping of width 0, where an entry has a key and no values.
  mapping* set = efun_mkmapping(args, 1);
  drain_pending_mappings();
  EXPECT_EQ(set->width, 0);
  EXPECT_EQ(contents(set), "1,2,3");
  free_mapping(set);

  // args[0] is borrowed here without a reference, so it is released once, through args, at the
  // end.
  svalue bad[] = {args[0], num(4)};
  EXPECT_EQ(error_of([&] { efun_mkmapping(bad, 2); }), "Bad argument 2 to mkmapping()\n");
  for (svalue& v : args) release_value(&v);
}

TEST_F(MappingEfuns, IndicesAndValuesInWalkOrder) {
  // The keys go in unsorted and each value is its key divided by ten or five, so a value array in
  // another order than the key array would show.
  mapping* m = numbers_to_numbers({{30, 3}, {-5, -1}, {10, 1}, {0, 0}, {20, 2}});
  drain_pending_mappings();
  array* keys = efun_m_indices(m);
  array* values = efun_m_values(m);
  EXPECT_EQ(show(keys), "({ -5, 0, 10, 20, 30 })");
  EXPECT_EQ(show(values), "({ -1, 0, 1, 2, 3 })");
  release_array(keys);
  release_array(values);

  mapping* set = allocate_mapping(0, 0);
  // Width 0 has no value column to return, so m_values refuses the mapping while m_indices still
  // accepts it.
  EXPECT_EQ(error_of([&] { efun_m_values(set); }), "Bad argument 1 to m_values()\n");
  array* none = efun_m_indices(set);
  // An empty result is the shared null_array and not a new array. It is released like any other
  // result.
  EXPECT_EQ(none, &null_array);
  release_array(none);
  free_mapping(set);
  free_mapping(m);
}

TEST_F(MappingEfuns, DeleteSizeofCopyAndMember) {
  mapping* m = numbers_to_numbers({{1, 10}, {2, 20}});
  svalue one = num(1), three = num(3);
  // m_delete hands back the mapping it was given with one more reference, so the count is 2 until
  // same is freed.
  mapping* same = efun_m_delete(m, &three);
  EXPECT_EQ(same, m);
  EXPECT_EQ(m->ref, 2u);
  EXPECT_EQ(efun_m_sizeof(m), 2) << "deleting an absent key changes nothing";
  free_mapping(same);

  mapping* copy = efun_copy_mapping(m);
  // The returned reference is dropped at once. The copy was made before this deletion, so it must
  // still have key 1 and both entries.
  free_mapping(efun_m_delete(m, &one));
  EXPECT_EQ(efun_m_sizeof(m), 1);
  EXPECT_EQ(efun_member_mapping(m, &one), 0);
  EXPECT_EQ(efun_member_mapping(copy, &one), 1);
  EXPECT_EQ(efun_m_sizeof(copy), 2);
  free_mapping(copy);
  free_mapping(m);
}

TEST_F(MappingEfuns, MappingContainsAssignsThroughTheReferences) {
  mapping* m = allocate_mapping(0, 2);
  object* gone = new_fake_object("gone");
  svalue key = shared("k");
  svalue* slot = mapping_slot(m, &key, true);
  slot[0] = num(4);
  slot[1] = object_value(gone);
  // The object is destructed only after it was stored, so the slot still holds a counted reference
  // to a destructed object when the efun reads it.
  destruct_fake(gone);

  svalue first = num(-1), second = shared("old");
  // One reference per value comes first, then the mapping, then the key: width 2 makes four
  // arguments. The mapping and key are borrowed, so the array itself is never released.
  svalue args[] = {lvalue_to(&first), lvalue_to(&second), mapping_value(m), key};
  EXPECT_EQ(efun_mapping_contains(args, 4), 1);
  EXPECT_EQ(show(first), "4");
  EXPECT_EQ(show(second), "0") << "a destructed object reads as 0";
  EXPECT_EQ(show(slot[1]), "0") << "and is 0 in the mapping afterwards";
  // The slot's reference was given up when the value turned into 0, which leaves the one from
  // new_fake_object.
  EXPECT_EQ(gone->ref, 1u);

  // Reset to a value the mapping does not hold, so that an assignment made for the absent key
  // would be noticed.
  first = num(-1);
  svalue absent = num(9);
  svalue args_absent[] = {lvalue_to(&first), lvalue_to(&second), mapping_value(m), absent};
  EXPECT_EQ(efun_mapping_contains(args_absent, 4), 0);
  EXPECT_EQ(show(first), "-1");

  // With three arguments for width 2 the mapping stands where the second reference belongs, hence
  // the complaint about argument 2.
  svalue too_few[] = {lvalue_to(&first), mapping_value(m), key};
  EXPECT_EQ(error_of([&] { efun_mapping_contains(too_few, 3); }), "Bad argument 2 to mapping_contains()\n");
  svalue not_reference[] = {lvalue_to(&first), num(0), mapping_value(m), key};
  EXPECT_EQ(error_of([&] { efun_mapping_contains(not_reference, 4); }), "Bad argument 2 to mapping_contains()\n");
  svalue no_mapping[] = {lvalue_to(&first), lvalue_to(&second), num(1), key};
  EXPECT_EQ(error_of([&] { efun_mapping_contains(no_mapping, 4); }), "Bad argument 3 to mapping_contains()\n");

  release_value(&key);
  release_value(&second);
  free_mapping(m);
  delete_fake_object(gone);
}

TEST_F(MappingEfuns, ADestructedObjectKeyDisappearsOnTheNextIteration) {
  object* gone = new_fake_object("gone");
  mapping* m = allocate_mapping(0, 1);
  svalue k = object_value(gone), two = num(2);
  mapping_slot(m, &k, true)[0] = num(1);
  mapping_slot(m, &two, true)[0] = num(2);
  drain_pending_mappings();
  destruct_fake(gone);
  // Taking the size does not look for destructed keys, so the entry still counts. m_indices
  // removes it, and the size is 1 afterwards.
  EXPECT_EQ(efun_m_sizeof(m), 2);
  array* keys = efun_m_indices(m);
  EXPECT_EQ(show(keys), "({ 2 })");
  EXPECT_EQ(efun_m_sizeof(m), 1);
  release_array(keys);
  release_value(&k);
  EXPECT_EQ(gone->ref, 1u);
  free_mapping(m);
  delete_fake_object(gone);
}

// A mapping with entries in both parts: 1..4 sorted, 5..6 in the hash part,
// each value an array so that releases show in its count.
mapping* mixed_mapping(array* value) {
  mapping* m = allocate_mapping(0, 1);
  svalue v = array_value(value);
  for (int32_t i = 1; i <= 6; i++) {
    // Draining just before key 5 is added compacts keys 1 to 4 into the sorted part. Keys 5 and 6
    // then go into a new hash part, and no later drain moves them.
    if (i == 5) drain_pending_mappings();
    svalue k = num(i);
    // Each copy adds a reference, so the array's count rises by six. v only borrows the caller's
    // reference and is not released here.
    copy_value_into(&mapping_slot(m, &k, true)[0], &v);
  }
  return m;
}

TEST_F(MappingEfuns, WalkMappingWhoseCallbackDeletesTheCurrentKey) {
  array* a = numbers({0});
  mapping* m = mixed_mapping(a);
  EXPECT_EQ(a->ref, 7u);
  std::vector<std::string> seen;
  callback_installation install([&](callback*, const svalue* args, int num_args, svalue*) {
    EXPECT_EQ(num_args, 3);  // key, one reference, one extra
    EXPECT_EQ(args[1].type, T_LVALUE);
    seen.push_back(show(args[0]) + "=" + show(args[1].u.lvalue) + "+" + show(args[2]));
    // Deleting from the sorted part releases the values at once and the slot reads 0, as for keys
    // 1 to 4. A removed hash entry, 5 or 6, waits for the pin to go and its slot still shows the
    // array. That is why either type is accepted below.
    remove_mapping_key(m, &args[0]);
    // The slot stays valid after the deletion.
    EXPECT_EQ(args[1].u.lvalue->type == T_ARRAY || args[1].u.lvalue->type == T_NUMBER, true);
    return true;
  });
  {
    callback_args args(m, self, {num(42)});
    efun_walk_mapping(args.data(), args.size());
  }
  // All six keys are visited although each call deletes one, so the deletions do not shorten the
  // walk.
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], "1=({ 0 })+42");
  EXPECT_EQ(efun_m_sizeof(m), 0);
  EXPECT_EQ(a->ref, 1u) << "every value released once";
  EXPECT_EQ(m->ref, 1u);
  free_mapping(m);
  release_array(a);
}

TEST_F(MappingEfuns, WalkMappingAssignmentsThroughTheReferencesChangeTheMapping) {
  mapping* m = allocate_mapping(0, 2);
  for (int32_t i = 1; i <= 3; i++) {
    svalue k = num(i);
    mapping_slot(m, &k, true);
    // Keys 1 and 2 end up sorted and key 3 stays in the hash part, so assignments are tried on
    // both kinds of slot.
    if (i == 2) drain_pending_mappings();
  }
  callback_installation install([&](callback*, const svalue* args, int num_args, svalue*) {
    EXPECT_EQ(num_args, 3);
    svalue ten = num(args[0].u.number * 10);
    svalue text = shared("v");
    // args[1] and args[2] are references to the two value slots, and store_value writes through
    // them into the mapping. It keeps its own reference to the text, so the test releases its copy
    // afterwards.
    store_value(const_cast<svalue*>(&args[1]), &ten);
    store_value(const_cast<svalue*>(&args[2]), &text);
    release_value(&text);
    // New keys added during the walk are not visited.
    svalue fresh = num(args[0].u.number + 100);
    mapping_slot(m, &fresh, true);
    return true;
  });
  {
    callback_args args(m, self);
    efun_walk_mapping(args.data(), args.size());
  }
  drain_pending_mappings();
  EXPECT_EQ(contents(m), "1:10;\"v\",2:20;\"v\",3:30;\"v\",101:0;0,102:0;0,103:0;0");
  free_mapping(m);
}

TEST_F(MappingEfuns, AnErrorInsideACallbackLeavesNoSnapshotOrPinBehind) {
  array* a = numbers({0});
  mapping* m = mixed_mapping(a);
  svalue key_text = shared("held key");
  mapping_slot(m, &key_text, true);
  int calls = 0;
  for (const char* efun : {"walk_mapping", "filter_mapping", "map_mapping"}) {
    // All three efuns run on the same mapping, and the count restarts so that each fails on its
    // second callback, with entries still to visit.
    calls = 0;
    callback_installation install([&](callback*, const svalue*, int, svalue*) -> bool {
      // Delete a hash entry, so that the removed list has something to
      // free when the pin goes, then fail.
      svalue six = num(6);
      // Key 6 is there only for the first call of the first round. Later calls find nothing to
      // remove and leave the mapping as it is.
      remove_mapping_key(m, &six);
      if (++calls == 2) raise_runtime_error("boom\n");
      return true;
    });
    callback_args args(m, self);
    std::string e = error_of([&] {
      if (std::string(efun) == "walk_mapping") efun_walk_mapping(args.data(), args.size());
      // The result is freed only if the efun returns. When the callback fails, nothing reaches
      // free_mapping and the efun has to release what it built.
      if (std::string(efun) == "filter_mapping") free_mapping(efun_filter_mapping(args.data(), args.size()));
      if (std::string(efun) == "map_mapping") free_mapping(efun_map_mapping(args.data(), args.size()));
    });
    EXPECT_EQ(e, "boom\n") << efun;
    // One reference is the test's and one belongs to args, which is still in scope. A third would
    // be left over from the failed efun.
    EXPECT_EQ(m->ref, 2u) << efun;
    ASSERT_NE(m->hash, nullptr);
    EXPECT_EQ(m->hash->pin_count, 0) << efun;
    EXPECT_EQ(m->hash->removed, nullptr) << efun;
    EXPECT_EQ(string_refs(key_text.u.string), 2u) << efun << ": the snapshot's key copies are released";
  }
  EXPECT_EQ(a->ref, 6u);  // 6 was deleted
  free_mapping(m);
  release_value(&key_text);
  EXPECT_EQ(a->ref, 1u);
  release_array(a);
}

TEST_F(MappingEfuns, WalkMappingWithADestructedObjectIsAnError) {
  object* other = new_fake_object("other");
  mapping* m = numbers_to_numbers({{1, 1}, {2, 2}});
  int calls = 0;
  callback_installation install([&](callback* cb, const svalue*, int, svalue*) {
    calls++;
    // Destructing in the first call makes the walk fail before the second entry, so calls stays at
    // 1.
    destruct_fake(cb->ob);
    return true;
  });
  {
    callback_args args(m, other);
    EXPECT_EQ(error_of([&] { efun_walk_mapping(args.data(), args.size()); }),
              "Object used by walk_mapping destructed");
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(other->ref, 1u);
  free_mapping(m);
  delete_fake_object(other);
}

TEST_F(MappingEfuns, FilterMappingKeepsTheEntriesTheCallbackAccepts) {
  array* a = numbers({0});
  mapping* m = mixed_mapping(a);
  svalue* three_slot = nullptr;
  {
    svalue three = num(3);
    // Points into the sorted part, where key 3 lives. The callback uses it to change the source
    // mapping while the filter is running.
    three_slot = find_mapping_values(m, &three);
  }
  callback_installation install([&](callback*, const svalue* args, int num_args, svalue* result) {
    // Unlike walk_mapping, the filter passes no references to the values.
    EXPECT_EQ(num_args, 2);  // the key and the extra argument
    EXPECT_EQ(show(args[1]), "\"extra\"");
    // The value stored while filtering is what the result gets.
    if (args[0].u.number == 3) {
      // A plain assignment releases nothing, so the array reference the slot held has to be
      // dropped by hand.
      three_slot[0] = num(33);
      release_array(a);  // the reference the slot held
    }
    // Odd keys give 1 and are kept, even keys give 0 and are left out: 1, 3 and 5 remain.
    put_number(result, args[0].u.number % 2);
    return true;
  });
  mapping* r;
  {
    callback_args args(m, self, {shared("extra")});
    r = efun_filter_mapping(args.data(), args.size());
  }
  drain_pending_mappings();
  EXPECT_EQ(r->width, 1);
  EXPECT_EQ(contents(r), "1:({ 0 }),3:33,5:({ 0 })");
  // One reference is the test's, five are in m, where key 3 now holds 33, and two are in r for
  // keys 1 and 5.
  EXPECT_EQ(a->ref, 1u + 5 + 2);
  EXPECT_EQ(efun_m_sizeof(m), 6);
  free_mapping(r);
  free_mapping(m);
  EXPECT_EQ(a->ref, 1u);
  release_array(a);
}

TEST_F(MappingEfuns, FilterMappingStopsWhenItsObjectIsDestructed) {
  object* other = new_fake_object("other");
  mapping* m = numbers_to_numbers({{1, 1}, {2, 2}, {3, 3}, {4, 4}});
  // Puts the four keys in sorted order, so that the second call is certain to be for key 2.
  drain_pending_mappings();
  int calls = 0;
  callback_installation install([&](callback* cb, const svalue*, int, svalue* result) {
    // The call that destructs the object still answers 1 and its entry is kept. The filter then
    // stops without an error, unlike walk_mapping and map_mapping.
    if (++calls == 2) destruct_fake(cb->ob);
    put_number(result, 1);
    return true;
  });
  mapping* r;
  {
    callback_args args(m, other);
    r = efun_filter_mapping(args.data(), args.size());
  }
  drain_pending_mappings();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(contents(r), "1:1,2:2") << "the entries collected so far";
  free_mapping(r);
  free_mapping(m);
  delete_fake_object(other);
}

TEST_F(MappingEfuns, MapMappingGivesOneValuePerKey) {
  // The source has width 3, yet the callback gets only the key and the result has width 1.
  mapping* m = allocate_mapping(0, 3);
  for (int32_t i = 1; i <= 4; i++) {
    svalue k = num(i);
    mapping_slot(m, &k, true);
  }
  callback_installation install([&](callback*, const svalue* args, int num_args, svalue* result) {
    EXPECT_EQ(num_args, 1);
    if (args[0].u.number == 2) return false;  // no such function: the value is 0
    char text[16];
    // The string made from this text is handed over through result and not released here, so the
    // result mapping ends up with its only reference.
    std::snprintf(text, sizeof text, "v%d", args[0].u.number);
    *result = shared(text);
    return true;
  });
  mapping* r;
  {
    callback_args args(m, self);
    r = efun_map_mapping(args.data(), args.size());
  }
  drain_pending_mappings();
  EXPECT_EQ(r->width, 1);
  EXPECT_EQ(contents(r), "1:\"v1\",2:0,3:\"v3\",4:\"v4\"");
  free_mapping(r);
  free_mapping(m);
  // Freeing the result dropped the last reference to "v1", which shows that no extra one was taken
  // on the way.
  EXPECT_EQ(lookup_shared_string("v1"), nullptr);
}

TEST_F(MappingEfuns, MapMappingWithADestructedObjectIsAnError) {
  object* other = new_fake_object("other");
  mapping* m = numbers_to_numbers({{1, 1}, {2, 2}});
  callback_installation install([&](callback* cb, const svalue*, int, svalue* result) {
    // The callback still returns a string after destructing its object, so the efun holds a value
    // it must release when it raises the error.
    destruct_fake(cb->ob);
    *result = shared("made");
    return true;
  });
  {
    callback_args args(m, other);
    EXPECT_EQ(error_of([&] { free_mapping(efun_map_mapping(args.data(), args.size())); }),
              "Object used by map_mapping destructed");
  }
  EXPECT_EQ(lookup_shared_string("made"), nullptr) << "the half-built result was released";
  free_mapping(m);
  delete_fake_object(other);
}

TEST_F(MappingEfuns, CallbackEfunsCheckTheirArguments) {
  mapping* m = numbers_to_numbers({{1, 1}});
  // These arrays hold borrowed values, apart from the string "fun", which the third array uses
  // again. It is released once, and the mapping is freed through m alone.
  svalue not_mapping[] = {num(1), shared("fun")};
  EXPECT_EQ(error_of([&] { efun_walk_mapping(not_mapping, 2); }), "Bad argument 1 to walk_mapping()\n");
  svalue bad_function[] = {mapping_value(m), num(5)};
  EXPECT_EQ(error_of([&] { efun_filter_mapping(bad_function, 2); }), "Bad argument 2 to filter_mapping()\n");
  svalue bad_object[] = {mapping_value(m), not_mapping[1], num(3)};
  EXPECT_EQ(error_of([&] { efun_map_mapping(bad_object, 3); }), "Bad argument 3 to map_mapping()\n");
  release_value(&not_mapping[1]);
  free_mapping(m);
}

}  // namespace
