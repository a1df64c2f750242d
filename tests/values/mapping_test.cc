// Mappings: lookup without and with creation, string keys of every kind,
// deletion in both parts, compaction in budgeted steps, key order, pins and
// the removed list, the pending list with its markers and purge, the
// operators, destructed objects, owner charges and the collector's walks.
// The fixture checks that every block, mapping and charge is given back.
#include "values/mapping.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "../support/value_helpers.h"
#include "interpreter/errors.h"

using namespace value_helpers;

namespace {

// Also checks that no compaction is left wanted and the default owner's
// charge is back where it was.
class Mappings : public MappingFixture {
 protected:
  void SetUp() override {
    MappingFixture::SetUp();
    default_charge_before = default_wizlist_entry.mapping_total;
  }
  void TearDown() override {
    drain_pending_mappings();
    EXPECT_FALSE(mapping_compaction_wanted);
    EXPECT_EQ(default_wizlist_entry.mapping_total, default_charge_before);
    MappingFixture::TearDown();
  }
  int32_t default_charge_before = 0;
};

struct entry_init {
  svalue key;  // handed over to the builder
  std::vector<int32_t> values;
};

// A mapping of the given width holding the entries (in the hash part).
mapping* build(int32_t width, std::vector<entry_init> entries) {
  mapping* m = allocate_mapping(0, width);
  for (entry_init& e : entries) {
    svalue* slot = mapping_slot(m, &e.key, true);
    for (size_t j = 0; j < e.values.size(); j++) slot[j] = num(e.values[j]);
    release_value(&e.key);
  }
  return m;
}

std::vector<int32_t> number_keys(mapping* m) {
  std::vector<int32_t> keys;
  walk_mapping_entries(
      m, [](svalue* key, svalue*, void* p) { static_cast<std::vector<int32_t>*>(p)->push_back(key->u.number); },
      &keys);
  return keys;
}

svalue float_key(int32_t mantissa, int16_t exponent) { return float_words(exponent, mantissa); }

TEST_F(Mappings, MissingKeyReadsZeroWithoutCreatingAndAssignmentCreates) {
  mapping* m = allocate_mapping(0, 2);
  EXPECT_EQ(m->hash, nullptr);
  svalue k = num(7);
  svalue* read = mapping_slot(m, &k, false);
  EXPECT_EQ(show(read[0]), "0");
  EXPECT_EQ(show(read[1]), "0");
  EXPECT_EQ(find_mapping_values(m, &k), nullptr);
  EXPECT_EQ(mapping_size(m), 0);
  EXPECT_EQ(m->hash, nullptr) << "a read must not make a hash part";
  EXPECT_EQ(num_pending_mappings, 0);

  svalue* slot = mapping_slot(m, &k, true);
  ASSERT_NE(slot, nullptr);
  slot[1] = num(3);
  EXPECT_EQ(mapping_size(m), 1);
  EXPECT_NE(m->hash, nullptr);
  EXPECT_EQ(num_pending_mappings, 1);
  EXPECT_EQ(mapping_slot(m, &k, true), slot) << "a second lookup finds the same slots";
  EXPECT_EQ(contents(m), "7:0;3");
  free_mapping(m);
}

TEST_F(Mappings, StringKeysOfEveryKindFindOneEntryByItsSharedString) {
  mapping* m = allocate_mapping(0, 1);
  svalue private_key = malloced("colour");
  svalue* slot = mapping_slot(m, &private_key, true);
  slot[0] = num(1);
  release_value(&private_key);
  // The key is kept as a shared string: one reference, the mapping's.
  char* text = lookup_shared_string("colour");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(string_refs(text), 1u);

  svalue shared_key = shared("colour");
  svalue borrowed_key;
  borrowed_key.type = T_STRING;
  borrowed_key.x = STRING_BORROWED;
  borrowed_key.u.pointer = nullptr;
  char buffer[] = "colour";
  borrowed_key.u.string = buffer;
  EXPECT_EQ(find_mapping_values(m, &shared_key), slot);
  EXPECT_EQ(find_mapping_values(m, &borrowed_key), slot);
  condense_mappings(num_pending_mappings);
  EXPECT_EQ(m->hash, nullptr);
  EXPECT_EQ(show(find_mapping_values(m, &borrowed_key)[0]), "1");
  EXPECT_EQ(string_refs(text), 2u);
  release_value(&shared_key);

  // A text that no shared string holds is in no mapping; looking it up
  // makes no string and no entry.
  int64_t distinct = shared_string_stats.distinct_strings;
  svalue unknown = malloced("a text nobody shared");
  EXPECT_EQ(find_mapping_values(m, &unknown), nullptr);
  EXPECT_EQ(show(mapping_slot(m, &unknown, false)[0]), "0");
  EXPECT_FALSE(remove_mapping_key(m, &unknown));
  EXPECT_EQ(shared_string_stats.distinct_strings, distinct);
  EXPECT_EQ(m->hash, nullptr);
  release_value(&unknown);
  free_mapping(m);
  EXPECT_EQ(lookup_shared_string("colour"), nullptr);
}

// String keys are looked up in the hash part by their text and in the
// sorted part by their shared string. Every kind of key must find the same
// entry in both parts, also texts that share the bytes the hash reads.
TEST_F(Mappings, StringKeysOfEveryKindFindTheirEntryInBothParts) {
  const std::string middle_a(16, 'a'), middle_b(16, 'b');
  const std::string edge_front(128, '<'), edge_back(128, '>');
  const std::vector<std::string> texts = {
      "", "a", "seven77", "eight888", "nine99999", std::string(16, 's'), std::string(255, 't'), std::string(256, 'u'),
      std::string(257, 'v'),
      // Same length, same first and last 128 bytes: one bucket hash.
      edge_front + middle_a + edge_back, edge_front + middle_b + edge_back,
      // Two texts whose only difference is one byte in the last word.
      "key-number-1", "key-number-2"};
  {
    svalue x = malloced(texts[9]), y = borrowed(texts[10].c_str());
    EXPECT_EQ(mapping_key_hash(&x), mapping_key_hash(&y)) << "the long texts share their hash";
    release_value(&x);
  }
  const int n = int(texts.size());
  enum kind { kMalloced, kBorrowed, kShared };
  auto key_of = [&](int i, kind k) {
    return k == kMalloced ? malloced(texts[i]) : k == kBorrowed ? borrowed(texts[i].c_str()) : shared(texts[i]);
  };
  int number_keys = 0;  // besides the texts
  // References the table already holds to these texts (other tests run in
  // the same process may have left some, such as the empty string).
  std::vector<uint32_t> held(n);
  for (int i = 0; i < n; i++) {
    char* t = lookup_shared_string(texts[i]);
    held[i] = t ? string_refs(t) : 0;
  }
  // Each key of each kind finds value `expected[i]` (-1: absent).
  auto check = [&](mapping* m, const std::vector<int>& expected, const char* phase) {
    for (int i = 0; i < n; i++) {
      for (kind k : {kMalloced, kBorrowed, kShared}) {
        svalue key = key_of(i, k);
        svalue* v = find_mapping_values(m, &key);
        if (expected[i] < 0) {
          EXPECT_EQ(v, nullptr) << phase << " text " << i << " kind " << k;
        } else if (v == nullptr) {
          ADD_FAILURE() << phase << " text " << i << " kind " << k << " not found";
        } else {
          EXPECT_EQ(v->u.number, expected[i]) << phase << " text " << i << " kind " << k;
          EXPECT_EQ(mapping_slot(m, &key, true), v) << phase << " text " << i << " kind " << k;
          EXPECT_EQ(mapping_slot(m, &key, false), v) << phase << " text " << i << " kind " << k;
        }
        release_value(&key);
      }
      char* text = lookup_shared_string(texts[i]);
      if (expected[i] >= 0) {
        ASSERT_NE(text, nullptr) << phase << " text " << i;
        EXPECT_EQ(string_refs(text), held[i] + 1) << phase << " text " << i << ": the mapping holds one";
      }
    }
    int live = int(std::count_if(expected.begin(), expected.end(), [](int v) { return v >= 0; }));
    EXPECT_EQ(mapping_size(m), live + number_keys) << phase;
  };

  mapping* m = allocate_mapping(0, 1);
  std::vector<int> expected(n);
  for (int i = 0; i < n; i++) {
    svalue key = key_of(i, kind(i % 3));
    mapping_slot(m, &key, true)[0] = num(100 + i);
    release_value(&key);
    expected[i] = 100 + i;
  }
  check(m, expected, "hash part");
  condense_mappings(num_pending_mappings);
  ASSERT_EQ(m->hash, nullptr);
  EXPECT_EQ(m->sorted->string_count, n);
  check(m, expected, "sorted part");

  // Every second key deleted from the sorted part (by a rotating kind),
  // every fourth put back into the hash part with a new value, beside a
  // number key that keeps the hash part busy.
  for (int i = 0; i < n; i += 2) {
    svalue key = key_of(i, kind((i / 2) % 3));
    EXPECT_TRUE(remove_mapping_key(m, &key)) << i;
    EXPECT_FALSE(remove_mapping_key(m, &key)) << i;
    release_value(&key);
    expected[i] = -1;
  }
  svalue number_key = num(7);
  mapping_slot(m, &number_key, true)[0] = num(7);
  number_keys++;
  check(m, expected, "after the deletions");
  for (int i = 0; i < n; i += 4) {
    svalue key = key_of(i, kind((i / 4 + 1) % 3));
    mapping_slot(m, &key, true)[0] = num(200 + i);
    release_value(&key);
    expected[i] = 200 + i;
  }
  check(m, expected, "sorted and hash part");
  EXPECT_EQ(find_mapping_values(m, &number_key)->u.number, 7);

  // Keys removed from the hash part by each kind.
  for (int i = 0; i < n; i += 4) {
    svalue key = key_of(i, kind((i / 4 + 2) % 3));
    EXPECT_TRUE(remove_mapping_key(m, &key)) << i;
    release_value(&key);
    expected[i] = -1;
    char* left = lookup_shared_string(texts[i]);
    EXPECT_EQ(left ? string_refs(left) : 0, held[i]) << "the removed key " << i << " is released";
  }
  check(m, expected, "after removals from the hash part");
  condense_mappings(num_pending_mappings);
  EXPECT_EQ(m->hash, nullptr);
  check(m, expected, "compacted again");

  // A private string cut short by a NUL is the text before it.
  svalue cut = malloced(std::string_view("key-number-1\0tail", 17));
  ASSERT_NE(find_mapping_values(m, &cut), nullptr);
  EXPECT_EQ(find_mapping_values(m, &cut)->u.number, 111);
  release_value(&cut);

  // A text nobody shared is absent from a mapping with a hash part too,
  // and looking it up makes no string.
  int64_t distinct = shared_string_stats.distinct_strings;
  svalue unknown = malloced("a text nobody shared");
  mapping_slot(m, &number_key, true);  // nothing new, the sorted entry
  svalue other_number = num(8);
  mapping_slot(m, &other_number, true)[0] = num(8);
  ASSERT_NE(m->hash, nullptr);
  EXPECT_EQ(find_mapping_values(m, &unknown), nullptr);
  EXPECT_EQ(show(mapping_slot(m, &unknown, false)[0]), "0");
  EXPECT_FALSE(remove_mapping_key(m, &unknown));
  EXPECT_EQ(shared_string_stats.distinct_strings, distinct);
  release_value(&unknown);
  free_mapping(m);
  for (int i = 0; i < n; i++) {
    char* left = lookup_shared_string(texts[i]);
    EXPECT_EQ(left ? string_refs(left) : 0, held[i]) << texts[i];
  }
}

TEST_F(Mappings, RemovingAnAbsentKeyChangesNothing) {
  mapping* m = build(1, {{num(1), {10}}, {num(2), {20}}});
  condense_mappings(num_pending_mappings);
  svalue absent = num(3);
  EXPECT_FALSE(remove_mapping_key(m, &absent));
  EXPECT_EQ(mapping_size(m), 2);
  EXPECT_EQ(m->hash, nullptr) << "nothing to compact";
  EXPECT_EQ(num_pending_mappings, 0);
  EXPECT_EQ(contents(m), "1:10,2:20");
  free_mapping(m);
}

TEST_F(Mappings, HundredNewKeysStayInTheHashPartUntilCompaction) {
  mapping* m = allocate_mapping(0, 1);
  for (int32_t i = 0; i < 100; i++) {
    svalue k = num(i * 3);
    mapping_slot(m, &k, true)[0] = num(i);
  }
  ASSERT_NE(m->hash, nullptr);
  EXPECT_EQ(m->hash->entry_count, 100);
  EXPECT_EQ(m->sorted, nullptr);
  EXPECT_EQ(mapping_size(m), 100);
  // The bucket count doubled whenever the entries reached twice its size.
  EXPECT_EQ(m->hash->mask + 1, 64u);
  EXPECT_EQ(creator.mapping_total, mapping_charge(m));

  condense_mappings(num_pending_mappings);
  EXPECT_EQ(m->hash, nullptr);
  ASSERT_NE(m->sorted, nullptr);
  EXPECT_EQ(m->sorted->other_count, 100);
  EXPECT_EQ(mapping_size(m), 100);
  EXPECT_EQ(creator.mapping_total, mapping_charge(m));
  EXPECT_EQ(mapping_charge(m), 36 + 100 * 16);
  for (int32_t i = 0; i < 100; i++) {
    svalue k = num(i * 3);
    svalue* v = find_mapping_values(m, &k);
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(v->u.number, i);
    svalue near = num(i * 3 + 1);
    EXPECT_EQ(find_mapping_values(m, &near), nullptr);
  }
  free_mapping(m);
}

TEST_F(Mappings, IntegerKeysComeOutAscendingAfterCompaction) {
  const std::vector<int32_t> keys = {5,      -3,    0,     100000, -100000, 1,     2,     INT_MIN, INT_MAX,
                                     -1,     32767, 32768, 65535,  65536,   -32768, -32769, -65536, 6};
  mapping* m = allocate_mapping(0, 0);
  for (int32_t k : keys) {
    svalue key = num(k);
    ASSERT_NE(mapping_slot(m, &key, true), nullptr);
  }
  condense_mappings(num_pending_mappings);
  std::vector<int32_t> expected = keys;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(number_keys(m), expected);

  // Merging a second round of keys into the sorted block keeps the order.
  for (int32_t k : {3, -2, 70000, INT_MIN + 1}) {
    svalue key = num(k);
    mapping_slot(m, &key, true);
    expected.push_back(k);
  }
  condense_mappings(num_pending_mappings);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(number_keys(m), expected);
  free_mapping(m);
}

TEST_F(Mappings, KeysOfMixedTypesFollowTheKeyOrder) {
  // All of these have payload >> 1 == 2: the secondary field decides (a
  // float's exponent; twice the low 16 bits of the payload for a number),
  // then the type tag. String keys always come first. Number 4 compares
  // with secondary 8, number 5 with 10.
  mapping* m = allocate_mapping(0, 0);
  svalue keys[] = {num(4), float_key(4, 3), shared("s"), float_key(5, 0), num(5), float_key(4, 9)};
  for (svalue& k : keys) mapping_slot(m, &k, true);
  condense_mappings(num_pending_mappings);
  struct context {
    std::vector<std::string> order;
  } c;
  walk_mapping_entries(
      m,
      [](svalue* key, svalue*, void* p) {
        std::string text = key->type == T_FLOAT ? "f" + std::to_string(key->u.mantissa) + "e" + std::to_string(key->x)
                                                : show(key);
        static_cast<context*>(p)->order.push_back(text);
      },
      &c);
  EXPECT_EQ(c.order, (std::vector<std::string>{"\"s\"", "f5e0", "f4e3", "4", "f4e9", "5"}));
  for (svalue& k : keys) release_value(&k);
  free_mapping(m);
}

TEST_F(Mappings, BucketHashOfNumbers) {
  // h = w ^ u ^ ((w ^ u) >> 16), then h ^ (h >> 8), with w the type tag in
  // the low half and the secondary field in the high half, u the payload.
  for (int32_t n : {0, 1, 2, 255, 65535, 65536, -1, INT_MIN, INT_MAX, 123456789}) {
    svalue k = num(n);
    uint32_t w = uint32_t(T_NUMBER) | uint32_t(uint16_t(uint32_t(n) << 1)) << 16;
    uint32_t h = w ^ uint32_t(n);
    h ^= h >> 16;
    EXPECT_EQ(mapping_key_hash(&k), h ^ (h >> 8)) << n;
    EXPECT_EQ(mapping_key_secondary(&k), int16_t(uint16_t(uint32_t(n) << 1))) << n;
  }
}

TEST_F(Mappings, KeysOfDifferentKindsNeverCollide) {
  object* ob = new_fake_object("thing");
  mapping* m = allocate_mapping(0, 1);
  // Floats whose mantissas differ only in the lowest bit, a number and a
  // float with the same payload, an object and a string.
  svalue keys[] = {float_key(0x40000000, 1), float_key(0x40000001, 1), num(0x40000000), float_key(5, 0), num(5),
                   object_value(ob), shared("5")};
  const int n = int(sizeof keys / sizeof keys[0]);
  for (int i = 0; i < n; i++) mapping_slot(m, &keys[i], true)[0] = num(i);
  EXPECT_EQ(mapping_size(m), n);
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < n; i++) {
      svalue* v = find_mapping_values(m, &keys[i]);
      ASSERT_NE(v, nullptr) << "key " << i << " round " << round;
      EXPECT_EQ(v->u.number, i) << "key " << i << " round " << round;
    }
    condense_mappings(num_pending_mappings);
  }
  EXPECT_EQ(mapping_size(m), n);
  EXPECT_EQ(m->sorted->string_count, 1);
  for (svalue& k : keys) release_value(&k);
  free_mapping(m);
  EXPECT_EQ(ob->ref, 1u);
  delete_fake_object(ob);
}

TEST_F(Mappings, PointerKeysThatShareTheirLow32BitsStayDistinct) {
  // Keys are never stored here: only their order and bucket hash, which
  // must see the whole 64-bit address of what they refer to.
  auto key = [](int16_t type, int16_t x, uintptr_t address) {
    svalue v;
    v.type = type;
    v.x = x;
    v.u.pointer = reinterpret_cast<void*>(address);
    return v;
  };
  const svalue pairs[][2] = {
      {key(T_OBJECT, 0, 0x100000010u), key(T_OBJECT, 0, 0x200000010u)},
      {key(T_ARRAY, 0, 0x100000040u), key(T_ARRAY, 0, 0x300000040u)},
      {key(T_MAPPING, 0, 0x700000080u), key(T_MAPPING, 0, 0x100000080u)},
      {key(T_CLOSURE, -1, 0x1000000a0u), key(T_CLOSURE, -1, 0x2000000a0u)},
      {key(T_STRING, STRING_SHARED, 0x100000020u), key(T_STRING, STRING_SHARED, 0x200000020u)},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(p[0].type);
    int forward = compare_mapping_keys(&p[0], &p[1]);
    int backward = compare_mapping_keys(&p[1], &p[0]);
    EXPECT_NE(forward, 0);
    EXPECT_EQ(forward < 0, backward > 0);
    EXPECT_EQ(compare_mapping_keys(&p[0], &p[0]), 0);
    if (p[0].type != T_STRING) {
      EXPECT_NE(mapping_key_hash(&p[0]), mapping_key_hash(&p[1]));
    }
  }
}

TEST_F(Mappings, ReferenceCountsOfKeysAndValuesAfterEveryOperation) {
  object* ob = new_fake_object("key object");
  svalue text = shared("counted key");
  svalue object_key = object_value(ob);
  array* a = numbers({1, 2});
  svalue a_value = array_value(a);
  char* t = text.u.string;

  mapping* m = allocate_mapping(0, 1);
  copy_value_into(&mapping_slot(m, &text, true)[0], &a_value);
  copy_value_into(&mapping_slot(m, &object_key, true)[0], &a_value);
  EXPECT_EQ(string_refs(t), 2u);
  EXPECT_EQ(ob->ref, 3u);
  EXPECT_EQ(a->ref, 3u);

  mapping* copy = copy_mapping(m);
  EXPECT_EQ(string_refs(t), 3u);
  EXPECT_EQ(ob->ref, 4u);
  EXPECT_EQ(a->ref, 5u);
  free_mapping(copy);  // on the pending list: only a marker stays
  EXPECT_EQ(string_refs(t), 2u);
  EXPECT_EQ(ob->ref, 3u);
  EXPECT_EQ(a->ref, 3u);

  condense_mappings(num_pending_mappings);
  EXPECT_EQ(string_refs(t), 2u);
  EXPECT_EQ(ob->ref, 3u);
  EXPECT_EQ(a->ref, 3u);

  // Deleting from the sorted part releases key and values at once.
  EXPECT_TRUE(remove_mapping_key(m, &text));
  EXPECT_EQ(string_refs(t), 1u);
  EXPECT_EQ(a->ref, 2u);
  EXPECT_EQ(mapping_size(m), 1);
  EXPECT_NE(m->hash, nullptr) << "a deletion queues the mapping for compaction";
  EXPECT_EQ(m->sorted->deleted_count, 1);
  condense_mappings(num_pending_mappings);
  EXPECT_EQ(m->sorted->other_count, 1);
  EXPECT_EQ(m->sorted->string_count, 0);
  EXPECT_EQ(m->sorted->deleted_count, 0);

  // Deleting from the hash part.
  mapping_slot(m, &text, true);
  EXPECT_EQ(string_refs(t), 2u);
  EXPECT_TRUE(remove_mapping_key(m, &text));
  EXPECT_EQ(string_refs(t), 1u);

  free_mapping(m);
  EXPECT_EQ(ob->ref, 2u);
  EXPECT_EQ(a->ref, 1u);
  release_value(&text);
  release_value(&object_key);
  release_value(&a_value);
  delete_fake_object(ob);
}

TEST_F(Mappings, CompactionWorksThroughThePendingListInBudgetedSteps) {
  std::vector<mapping*> ms;
  for (int32_t i = 0; i < 200; i++) {
    mapping* m = allocate_mapping(0, 1);
    svalue k = num(i);
    mapping_slot(m, &k, true)[0] = num(-i);
    ms.push_back(m);
  }
  EXPECT_EQ(num_pending_mappings, 200);
  EXPECT_TRUE(mapping_compaction_wanted);
  int steps = 0;
  size_t compacted = 0;
  while (num_pending_mappings > 0) {
    int32_t length = num_pending_mappings;
    int32_t n = (length + 80) / 32;
    condense_mappings(n);
    int32_t taken = std::min(n, length);
    compacted += size_t(taken);
    steps++;
    EXPECT_EQ(num_pending_mappings, length - taken);
    EXPECT_EQ(mapping_compaction_wanted, num_pending_mappings > 0);
    // The oldest changes are compacted first.
    for (size_t i = 0; i < ms.size(); i++) EXPECT_EQ(ms[i]->hash == nullptr, i < compacted) << i;
  }
  EXPECT_EQ(steps, 45);
  for (int32_t i = 0; i < 200; i++) {
    svalue k = num(i);
    EXPECT_EQ(find_mapping_values(ms[size_t(i)], &k)->u.number, -i);
    free_mapping(ms[size_t(i)]);
  }
}

TEST_F(Mappings, RemovalsWhilePinnedWaitForTheLastPin) {
  array* a = numbers({1});
  svalue a_value = array_value(a);
  mapping* m = allocate_mapping(0, 1);
  svalue k1 = num(1), k2 = num(2);
  copy_value_into(&mapping_slot(m, &k1, true)[0], &a_value);
  copy_value_into(&mapping_slot(m, &k2, true)[0], &a_value);
  EXPECT_EQ(a->ref, 3u);

  pin_mapping(m);
  pin_mapping(m);
  svalue* slot = find_mapping_values(m, &k1);
  EXPECT_TRUE(remove_mapping_key(m, &k1));
  EXPECT_EQ(mapping_size(m), 1);
  EXPECT_EQ(find_mapping_values(m, &k1), nullptr);
  EXPECT_EQ(a->ref, 3u) << "the removed entry is kept while pinned";
  EXPECT_EQ(slot[0].type, T_ARRAY) << "its slots stay readable";
  // A key added again while the old entry waits is a new entry.
  mapping_slot(m, &k1, true)[0] = num(5);
  EXPECT_EQ(contents(m), "1:5,2:({ 1 })");
  EXPECT_EQ(mapping_size(m), 2);
  // Compaction leaves a pinned mapping waiting.
  condense_mappings(num_pending_mappings);
  EXPECT_NE(m->hash, nullptr);
  EXPECT_EQ(num_pending_mappings, 1);
  unpin_mapping(m);
  EXPECT_EQ(a->ref, 3u);
  unpin_mapping(m);
  EXPECT_EQ(a->ref, 2u) << "the last pin frees the removed entries";

  condense_mappings(num_pending_mappings);
  EXPECT_EQ(m->hash, nullptr);
  // A sorted entry deleted while pinned: its values are released at once
  // and its slots read 0.
  pin_mapping(m);
  slot = find_mapping_values(m, &k2);
  EXPECT_TRUE(remove_mapping_key(m, &k2));
  EXPECT_EQ(a->ref, 1u);
  EXPECT_EQ(show(slot[0]), "0");
  // A value stored through such a slot after the deletion is released by
  // compaction.
  copy_value_into(&slot[0], &a_value);
  EXPECT_EQ(a->ref, 2u);
  unpin_mapping(m);
  condense_mappings(num_pending_mappings);
  EXPECT_EQ(a->ref, 1u);
  EXPECT_EQ(contents(m), "1:5");
  free_mapping(m);
  release_value(&a_value);
}

TEST_F(Mappings, CompactionFirstReleasesThePinInTheProtectorSlot) {
  mapping* m = build(1, {{num(1), {1}}});
  svalue protector;
  protector.type = T_PINNED_MAPPING;
  protector.x = 0;
  protector.u.pointer = nullptr;
  protector.u.map = m;
  add_mapping_ref(m);
  pin_mapping(m);
  interpreter_protector_slot = &protector;
  condense_mappings(num_pending_mappings);
  interpreter_protector_slot = nullptr;
  EXPECT_EQ(protector.type, T_NUMBER);
  EXPECT_EQ(m->ref, 1u);
  EXPECT_EQ(m->hash, nullptr) << "compacted once the pin was gone";
  free_mapping(m);
}

TEST_F(Mappings, AFreedPendingMappingLeavesAMarkerUntilCompaction) {
  int64_t count_before = num_mappings;
  uint32_t x_refs = refs_of_text("x");
  mapping* m = build(1, {{num(1), {1}}, {shared("x"), {2}}});
  EXPECT_EQ(num_pending_mappings, 1);
  free_mapping(m);
  EXPECT_EQ(num_mappings, count_before);
  EXPECT_EQ(num_pending_mappings, 1) << "the record waits on the list";
  EXPECT_EQ(refs_of_text("x"), x_refs) << "its keys are released at once";
  condense_mappings(1);
  EXPECT_EQ(num_pending_mappings, 0);

  // allocate_mapping with a size makes the hash part at once.
  mapping* sized = allocate_mapping(100, 2);
  ASSERT_NE(sized->hash, nullptr);
  EXPECT_EQ(sized->hash->mask + 1, 64u);
  EXPECT_EQ(num_pending_mappings, 1);
  condense_mappings(1);
  EXPECT_EQ(sized->hash, nullptr) << "an empty hash part is simply dropped";
  free_mapping(sized);
}

TEST_F(Mappings, FreeingDeeplyNestedMappingsDoesNotRecursePerLevel) {
  // Each level is the only value of the next, compacted and uncompacted
  // levels mixed, with an array between some of them.
  constexpr int kDepth = 300000;
  int64_t count_before = num_mappings;
  svalue inner = num(0);
  for (int i = 0; i < kDepth; i++) {
    mapping* m = allocate_mapping(0, 1);
    svalue key = num(i);
    svalue* slot = mapping_slot(m, &key, true);
    if (i % 3 == 2) {
      array* a = new_array(1);
      a->item[0] = inner;
      inner = array_value(a);
    }
    *slot = inner;
    inner.type = T_MAPPING;
    inner.x = 0;
    inner.u.pointer = nullptr;
    inner.u.map = m;
    if (i % 1000 == 0) drain_pending_mappings();
  }
  EXPECT_EQ(num_mappings, count_before + kDepth);
  release_value(&inner);
  EXPECT_EQ(num_mappings, count_before) << "every level is freed before the call returns";
}

TEST_F(Mappings, PurgeRemovesExactlyTheMarkersOnTheList) {
  constexpr int kCount = 6000;
  std::vector<mapping*> ms;
  for (int i = 0; i < kCount; i++) ms.push_back(allocate_mapping(1, 0));
  EXPECT_EQ(num_pending_mappings, kCount);
  int markers = 0, purges = 0;
  for (mapping* m : ms) {
    int32_t before = num_pending_mappings;
    free_mapping(m);
    markers++;
    if (num_pending_mappings < before) {
      EXPECT_EQ(before - num_pending_mappings, markers) << "a purge removes every marker and counts them";
      purges++;
      markers = 0;
    }
  }
  EXPECT_GE(purges, 1);
  EXPECT_EQ(num_pending_mappings, markers);
  // Compaction frees the remaining markers; the list length must match the
  // list exactly for this to end cleanly.
  condense_mappings(num_pending_mappings);
  EXPECT_EQ(num_pending_mappings, 0);
}

TEST_F(Mappings, AdditionFollowsTheWidthRules) {
  struct Case {
    const char* name;
    int32_t w1;
    std::vector<std::pair<int32_t, std::vector<int32_t>>> e1;
    int32_t w2;
    std::vector<std::pair<int32_t, std::vector<int32_t>>> e2;
    int32_t want_width;
    const char* want;
  };
  const Case cases[] = {
      {"same width, right wins", 1, {{1, {10}}, {2, {20}}}, 1, {{2, {99}}, {3, {30}}}, 1, "1:10,2:99,3:30"},
      {"widths 1 and 2: a copy of the left", 1, {{1, {10}}}, 2, {{2, {20, 21}}}, 1, "1:10"},
      {"empty left takes the right's width", 1, {}, 2, {{2, {20, 21}}}, 2, "2:20;21"},
      {"empty right", 1, {{1, {10}}}, 3, {}, 1, "1:10"},
      {"both empty", 2, {}, 1, {}, 2, ""},
  };
  for (const Case& c : cases) {
    for (bool compact : {false, true}) {
      auto make = [](int32_t w, const std::vector<std::pair<int32_t, std::vector<int32_t>>>& es) {
        std::vector<entry_init> inits;
        for (auto& e : es) inits.push_back({num(e.first), e.second});
        return build(w, inits);
      };
      mapping* m1 = make(c.w1, c.e1);
      mapping* m2 = make(c.w2, c.e2);
      if (compact) condense_mappings(num_pending_mappings);
      mapping* sum = add_mappings(m1, m2);
      condense_mappings(num_pending_mappings);
      EXPECT_EQ(sum->width, c.want_width) << c.name;
      EXPECT_EQ(contents(sum), c.want) << c.name;
      EXPECT_NE(sum, m1);
      EXPECT_NE(sum, m2);

      // "+=" by the same rules, except that different widths with entries
      // on both sides leave the left one as it was.
      add_mapping_into(m1, m2);
      condense_mappings(num_pending_mappings);
      EXPECT_EQ(m1->width, c.want_width) << c.name;
      EXPECT_EQ(contents(m1), c.want) << c.name;
      free_mapping(sum);
      free_mapping(m1);
      free_mapping(m2);
    }
  }
}

TEST_F(Mappings, AddIntoAnEmptiedMappingMayChangeItsWidth) {
  array* a = numbers({7});
  svalue a_value = array_value(a);
  mapping* m1 = build(1, {{num(1), {1}}, {num(2), {2}}});
  condense_mappings(num_pending_mappings);
  svalue k1 = num(1), k2 = num(2);
  remove_mapping_key(m1, &k1);
  pin_mapping(m1);  // a hash entry removed now stays on the removed list
  mapping_slot(m1, &k1, true);
  remove_mapping_key(m1, &k1);
  remove_mapping_key(m1, &k2);
  EXPECT_EQ(mapping_size(m1), 0);

  mapping* m2 = build(3, {{num(5), {1, 2, 3}}});
  svalue k5 = num(5);
  copy_value_into(&find_mapping_values(m2, &k5)[2], &a_value);
  EXPECT_EQ(a->ref, 2u);
  add_mapping_into(m1, m2);
  EXPECT_EQ(m1->width, 3);
  EXPECT_EQ(a->ref, 3u);
  unpin_mapping(m1);
  condense_mappings(num_pending_mappings);
  EXPECT_EQ(contents(m1), "5:1;2;({ 7 })");
  EXPECT_EQ(m1->sorted->width, 3);

  add_mapping_into(m1, m1);  // into itself: unchanged
  EXPECT_EQ(contents(m1), "5:1;2;({ 7 })");
  free_mapping(m1);
  free_mapping(m2);
  EXPECT_EQ(a->ref, 1u);
  release_value(&a_value);
}

TEST_F(Mappings, SubtractionAndCopiesAreIndependentOfTheirSources) {
  mapping* m = build(1, {{num(1), {10}}, {num(2), {20}}, {shared("s"), {30}}});
  condense_mappings(num_pending_mappings);
  // Entries in both parts, one deleted.
  svalue k3 = num(3), k1 = num(1);
  mapping_slot(m, &k3, true)[0] = num(40);
  remove_mapping_key(m, &k1);
  std::string before = contents(m);
  EXPECT_EQ(before, "\"s\":30,2:20,3:40");

  mapping* copy = copy_mapping(m);
  EXPECT_EQ(contents(copy), before) << "a copy keeps the walk order";
  EXPECT_EQ(mapping_size(copy), 3);
  svalue k2 = num(2);
  find_mapping_values(copy, &k2)[0] = num(-1);
  EXPECT_EQ(contents(m), before);

  mapping* keys = build(0, {{num(2), {}}, {shared("s"), {}}, {num(99), {}}});
  mapping* difference = subtract_mappings(m, keys);
  EXPECT_EQ(contents(difference), "3:40");
  EXPECT_EQ(contents(m), before);
  condense_mappings(num_pending_mappings);
  EXPECT_EQ(contents(difference), "3:40");
  EXPECT_EQ(contents(copy), "\"s\":30,2:-1,3:40");
  for (mapping* x : {m, copy, keys, difference}) free_mapping(x);
}

TEST_F(Mappings, DestructedObjectsLeaveKeysAndValues) {
  object* gone_key = new_fake_object("gone key");
  object* gone_value = new_fake_object("gone value");
  object* alive = new_fake_object("alive");
  mapping* m = allocate_mapping(0, 2);
  svalue k_gone = object_value(gone_key), k_alive = object_value(alive), k_num = num(5);
  svalue v_gone = object_value(gone_value);
  copy_value_into(&mapping_slot(m, &k_alive, true)[0], &v_gone);
  condense_mappings(num_pending_mappings);  // one in the sorted part
  mapping_slot(m, &k_gone, true)[1] = num(1);
  copy_value_into(&mapping_slot(m, &k_num, true)[1], &v_gone);  // one in the hash part
  EXPECT_EQ(gone_key->ref, 3u);
  EXPECT_EQ(gone_value->ref, 4u);
  destruct_fake(gone_key);
  destruct_fake(gone_value);

  remove_destructed_mapping_entries(m);
  EXPECT_EQ(mapping_size(m), 2);
  EXPECT_EQ(find_mapping_values(m, &k_gone), nullptr);
  EXPECT_EQ(gone_key->ref, 2u);
  EXPECT_EQ(gone_value->ref, 2u);
  EXPECT_EQ(contents(m), "OBJ(alive):0;0,5:0;0");
  condense_mappings(num_pending_mappings);
  EXPECT_EQ(mapping_size(m), 2);
  EXPECT_EQ(show(find_mapping_values(m, &k_num)[1]), "0");
  free_mapping(m);
  for (svalue* v : {&k_gone, &k_alive, &v_gone}) release_value(v);
  for (object* ob : {gone_key, gone_value, alive}) {
    EXPECT_EQ(ob->ref, 1u);
    delete_fake_object(ob);
  }
}

TEST_F(Mappings, ChargesFollowTheEntriesAndTheOwner) {
  mapping* m = allocate_mapping(0, 2);
  EXPECT_EQ(m->owner, &creator);
  EXPECT_EQ(creator.mapping_total, 36);
  svalue k = num(1), s = shared("key");
  mapping_slot(m, &k, true);
  EXPECT_EQ(creator.mapping_total, 36 + 12 + 16);
  mapping_slot(m, &s, true);
  condense_mappings(num_pending_mappings);
  EXPECT_EQ(creator.mapping_total, 36 + (4 + 16) + (8 + 16));

  wiz_entry other = {};
  change_mapping_owner(m, &other);
  EXPECT_EQ(creator.mapping_total, 0);
  EXPECT_EQ(other.mapping_total, mapping_charge(m));
  remove_mapping_key(m, &k);
  condense_mappings(num_pending_mappings);
  EXPECT_EQ(other.mapping_total, 36 + 20);
  change_mapping_owner(m, nullptr);
  EXPECT_EQ(other.mapping_total, 0);
  EXPECT_EQ(default_wizlist_entry.mapping_total, default_charge_before + 56);
  change_mapping_owner(m, &creator);
  free_mapping(m);
  release_value(&s);

  // Without a current object the default entry pays.
  current_object = nullptr;
  mapping* orphan = allocate_mapping(0, 0);
  EXPECT_EQ(orphan->owner, &default_wizlist_entry);
  free_mapping(orphan);
  current_object = self;
}

TEST_F(Mappings, CollectorWalksEveryCountedValueAndBlock) {
  array* a = numbers({1});
  svalue a_value = array_value(a);
  mapping* m = allocate_mapping(0, 1);
  for (int32_t i = 0; i < 3; i++) {
    svalue k = num(i);
    copy_value_into(&mapping_slot(m, &k, true)[0], &a_value);
  }
  condense_mappings(num_pending_mappings);
  svalue k0 = num(0), k10 = num(10), k11 = num(11);
  remove_mapping_key(m, &k0);  // a deleted sorted entry: its values still count
  copy_value_into(&mapping_slot(m, &k10, true)[0], &a_value);
  copy_value_into(&mapping_slot(m, &k11, true)[0], &a_value);
  pin_mapping(m);
  remove_mapping_key(m, &k11);  // on the removed list

  struct tally {
    int keys = 0, value_runs = 0, values = 0, arrays = 0;
  } t;
  walk_mapping_svalues(
      m,
      [](svalue* v, int32_t n, bool is_key, void* p) {
        auto* t = static_cast<tally*>(p);
        if (is_key) {
          t->keys++;
          return;
        }
        t->value_runs++;
        t->values += n;
        for (int32_t i = 0; i < n; i++) t->arrays += v[i].type == T_ARRAY;
      },
      &t);
  EXPECT_EQ(t.keys, 4);        // 1, 2 sorted; 10 in the hash part; 11 removed
  EXPECT_EQ(t.value_runs, 5);  // the deleted entry's values too
  EXPECT_EQ(t.values, 5);
  EXPECT_EQ(t.arrays, 4);
  EXPECT_EQ(uint32_t(t.arrays) + 1, a->ref);

  int blocks = 0;
  walk_mapping_blocks(m, [](void*, void* p) { ++*static_cast<int*>(p); }, &blocks);
  EXPECT_EQ(blocks, 1 + 1 + 1 + 2);  // sorted, hash part, buckets, two entries
  unpin_mapping(m);
  free_mapping(m);
  release_value(&a_value);
}

TEST_F(Mappings, KeysLostToTheCollectorAreRemovedByTheRebuild) {
  object* ob1 = new_fake_object("one");
  object* ob2 = new_fake_object("two");
  array* a = numbers({1});
  svalue a_value = array_value(a);
  mapping* m = allocate_mapping(0, 1);
  svalue k1 = object_value(ob1), k2 = object_value(ob2), k3 = num(3);
  copy_value_into(&mapping_slot(m, &k1, true)[0], &a_value);
  copy_value_into(&mapping_slot(m, &k3, true)[0], &a_value);
  condense_mappings(num_pending_mappings);
  copy_value_into(&mapping_slot(m, &k2, true)[0], &a_value);  // in the hash part
  destruct_fake(ob1);
  destruct_fake(ob2);

  // What the counting pass does with a key that is a destructed object:
  // it takes over the key's reference and gives the key up.
  clear_lost_key_mappings();
  struct context {
    mapping* m;
  } c{m};
  walk_mapping_svalues(
      m,
      [](svalue* v, int32_t, bool is_key, void* p) {
        if (!is_key || v->type != T_OBJECT || !is_destructed(v->u.ob)) return;
        free_object(v->u.ob);
        mark_mapping_key_lost(static_cast<context*>(p)->m, v);
      },
      &c);
  EXPECT_EQ(m->ref, 3u) << "queued twice, one reference each";
  rebuild_lost_key_mappings();
  EXPECT_EQ(m->ref, 1u);
  EXPECT_EQ(contents(m), "3:({ 1 })");
  EXPECT_EQ(m->sorted->other_count, 1) << "the sorted part was rebuilt without the key";
  EXPECT_EQ(a->ref, 2u);
  free_mapping(m);
  for (svalue* v : {&k1, &k2, &a_value}) release_value(v);
  for (object* ob : {ob1, ob2}) {
    EXPECT_EQ(ob->ref, 1u);
    delete_fake_object(ob);
  }
}

}  // namespace
