// Helpers shared by the value and text unit tests: building svalues
// (numbers, shared/malloced/borrowed strings, arrays, mappings, lvalues)
// and hand-made objects, printing values for comparison, catching the
// message of a runtime error, installing a C++ function as the callback
// entry point, and fixtures that check every block a test made is given back.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "caught_error.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "memory/allocate.h"
#include "values/alist.h"
#include "values/array.h"
#include "values/callback.h"
#include "values/mapping.h"
#include "values/shared_string.h"
#include "values/string_block.h"
#include "values/svalue.h"
#include "world/object.h"
#include "world/wizlist.h"

namespace value_helpers {

inline svalue num(int32_t n) { return number_value(n); }

// A shared string value holding one counted reference (the text may hold
// NUL bytes).
inline svalue shared(std::string_view text) {
  svalue v;
  v.type = T_STRING;
  v.x = STRING_SHARED;
  v.u.pointer = nullptr;
  v.u.string = share_string(text);
  return v;
}
inline svalue shared(const char* text) { return shared(std::string_view(text)); }

// A private (malloced) string value.
inline svalue malloced(std::string_view text) {
  svalue v;
  v.type = T_STRING;
  v.x = STRING_MALLOCED;
  v.u.pointer = nullptr;
  v.u.string = make_malloced_string(text);
  return v;
}
inline svalue malloced(const char* text) { return malloced(std::string_view(text)); }

inline svalue flt(double d) {
  svalue v;
  put_float(&v, d);
  return v;
}

// A float given by its two words, as values and save files hold it.
inline svalue float_words(int16_t exponent, int32_t mantissa) {
  svalue v;
  v.type = T_FLOAT;
  v.x = exponent;
  v.u.pointer = nullptr;
  v.u.mantissa = mantissa;
  return v;
}

inline svalue array_value(array* a) {
  svalue v;
  v.type = T_ARRAY;
  v.x = 0;
  v.u.pointer = nullptr;
  v.u.vec = a;
  return v;
}

// A borrowed string value: the text stays the caller's.
inline svalue borrowed(const char* text) {
  svalue v;
  v.type = T_STRING;
  v.x = STRING_BORROWED;
  v.u.pointer = nullptr;
  v.u.string = const_cast<char*>(text);
  return v;
}

// A mapping value that takes over the caller's reference.
inline svalue mapping_value(mapping* m) {
  svalue v;
  v.type = T_MAPPING;
  v.x = 0;
  v.u.pointer = nullptr;
  v.u.map = m;
  return v;
}

// A reference to another svalue (counts nothing).
inline svalue lvalue_to(svalue* target) {
  svalue v;
  v.type = T_LVALUE;
  v.x = 0;
  v.u.pointer = nullptr;
  v.u.lvalue = target;
  return v;
}

// An array value that takes over the given values.
inline svalue array_of(const std::vector<svalue>& values) {
  array* a = new_array(int32_t(values.size()));
  for (size_t i = 0; i < values.size(); i++) a->item[i] = values[i];
  return array_value(a);
}

// A new array that takes over the given values.
inline array* make_array(std::initializer_list<svalue> values) {
  array* a = new_array(int32_t(values.size()));
  size_t i = 0;
  for (const svalue& v : values) a->item[i++] = v;
  return a;
}

inline array* numbers(std::initializer_list<int32_t> values) {
  array* a = new_array(int32_t(values.size()));
  size_t i = 0;
  for (int32_t v : values) a->item[i++] = num(v);
  return a;
}

inline uint32_t string_refs(const char* text) { return shared_header(text)->ref; }

// The references the shared string with this text has now, 0 when there is
// none. Programs other tests compiled may hold the same texts for as long as
// the binary runs, so a test compares counts with this taken beforehand.
inline uint32_t refs_of_text(const char* text) {
  char* s = lookup_shared_string(text);
  return s ? shared_header(s)->ref : 0;
}

// The text of a string value (of any kind).
inline std::string text_of(const svalue& v) { return std::string(v.u.string, string_value_length(&v)); }

// A hand-made object record: the test holds one reference and frees the
// record itself at the end, after checking that the count is back to 1.
inline object* new_fake_object(const char* name) {
  auto* ob = static_cast<object*>(allocate_block(sizeof(object)));
  std::memset(static_cast<void*>(ob), 0, sizeof(object));
  ob->ref = 1;
  ob->name = make_malloced_string(name);
  return ob;
}

inline void delete_fake_object(object* ob) {
  free_malloced_string(ob->name);
  free_block(ob);
}

inline svalue object_value(object* ob) {
  svalue v;
  v.type = T_OBJECT;
  v.x = 0;
  v.u.pointer = nullptr;
  v.u.ob = ob;
  add_object_ref(ob);
  return v;
}

inline void destruct_fake(object* ob) { ob->flags |= O_DESTRUCTED; }

// Puts `child` into `container`'s inventory, at the end.
inline void move_into(object* child, object* container) {
  child->environment = container;
  child->next_in_inventory = nullptr;
  object** link = &container->first_in_inventory;
  while (*link) link = &(*link)->next_in_inventory;
  *link = child;
}

// Readable form of a value: 1, "text", ({ 1, 2 }), OBJ(name), 1.5, ...
inline std::string show(const svalue* v);

inline std::string show(const array* a) {
  std::string s = "({";
  for (uint32_t i = 0; i < a->size; i++) s += (i ? ", " : " ") + show(&a->item[i]);
  return s + (a->size ? " })" : "})");
}

inline std::string show(const svalue* v) {
  switch (v->type) {
    case T_NUMBER:
      return std::to_string(v->u.number);
    case T_STRING:
      return "\"" + std::string(v->u.string, string_value_length(v)) + "\"";
    case T_ARRAY:
      return show(v->u.vec);
    case T_OBJECT:
      return std::string(is_destructed(v->u.ob) ? "DESTRUCTED(" : "OBJ(") + v->u.ob->name + ")";
    case T_FLOAT:
      return "F" + std::to_string(float_value(v));
    default:
      return "T" + std::to_string(v->type);
  }
}

inline std::string show(const svalue& v) { return show(&v); }

// A mapping as "key:v1;v2,key2:..." in walk order.
inline std::string contents(mapping* m) {
  struct context {
    std::string text;
    int32_t width;
  } c{"", m->width};
  walk_mapping_entries(
      m,
      [](svalue* key, svalue* values, void* p) {
        auto* c = static_cast<context*>(p);
        if (!c->text.empty()) c->text += ",";
        c->text += show(key);
        for (int32_t j = 0; j < c->width; j++) c->text += (j ? ";" : ":") + show(&values[j]);
      },
      &c);
  return c.text;
}

// Finishes every pending mapping compaction, so that counts are settled.
inline void drain_pending_mappings() {
  for (int i = 0; i < 100 && num_pending_mappings > 0; i++) condense_mappings(num_pending_mappings);
}

// The message of the runtime error fn raised with no catch armed (the
// C++ exception is caught here), or "(no error)".
template <typename F>
std::string error_of(F fn) {
  try {
    fn();
  } catch (const runtime_error_unwind&) {
    return runtime_error_message;
  }
  return "(no error)";
}

using test_support::raised_message;

// The C++ function the tests install as call_callback.
using test_callback = std::function<bool(callback* cb, const svalue* args, int num_args, svalue* result)>;
inline test_callback& installed_callback() {
  static test_callback fn;
  return fn;
}

inline bool call_installed(callback* cb, const svalue* args, int num_args, svalue* result) {
  put_number(result, 0);
  // Arguments are copied for the called code, as the interpreter does, so
  // the counts the tests check include them while the call runs.
  svalue copies[16];
  int n = num_args + cb->num_extra;
  for (int i = 0; i < num_args; i++) copy_value_into(&copies[i], &args[i]);
  for (int i = 0; i < cb->num_extra; i++) copy_value_into(&copies[num_args + i], &cb->extra[i]);
  struct release_copies {
    svalue* v;
    int n;
    ~release_copies() {
      for (int i = 0; i < n; i++) release_value(&v[i]);
    }
  } guard{copies, n};
  return installed_callback()(cb, copies, n, result);
}

// Installs fn as call_callback for the lifetime of the record.
struct callback_installation {
  callback_function saved;
  explicit callback_installation(test_callback fn) : saved(call_callback) {
    installed_callback() = std::move(fn);
    call_callback = call_installed;
  }
  ~callback_installation() {
    call_callback = saved;
    installed_callback() = nullptr;
  }
};

// Checks that a test gives back every block and array it made, and runs
// it with a current object whose creator is charged for arrays.
class ArrayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    init_shared_string_table();
    saved_current = current_object;
    std::memset(static_cast<void*>(&creator), 0, sizeof creator);
    self = new_fake_object("self");
    self->wizlist_entry = &creator;
    current_object = self;
    blocks_before = allocated_block_count();
    arrays_before = num_arrays;
    array_bytes_before = total_array_size;
    null_refs_before = null_array.ref;
  }
  void TearDown() override {
    release_insert_alist_kept_key();
    EXPECT_EQ(allocated_block_count(), blocks_before) << "blocks leaked or freed twice";
    EXPECT_EQ(num_arrays, arrays_before);
    EXPECT_EQ(total_array_size, array_bytes_before);
    EXPECT_EQ(null_array.ref, null_refs_before);
    EXPECT_EQ(creator.size_array, 0) << "elements still charged to the creator";
    EXPECT_EQ(self->ref, 1u);
    current_object = saved_current;
    delete_fake_object(self);
  }

  wiz_entry creator;
  object* self = nullptr;
  object* saved_current = nullptr;
  size_t blocks_before = 0;
  int64_t arrays_before = 0;
  int64_t array_bytes_before = 0;
  uint32_t null_refs_before = 0;
};

// Checks that a test gives back every block it made (and starts the shared
// string table). Mappings earlier tests left waiting for compaction are
// settled first: a compaction during the test would free their blocks.
class BlockCountFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    init_shared_string_table();
    drain_pending_mappings();
    blocks_before = allocated_block_count();
  }
  void TearDown() override { EXPECT_EQ(allocated_block_count(), blocks_before) << "blocks leaked or freed twice"; }
  size_t blocks_before = 0;
};

// ArrayFixture that also settles pending mappings around the test and
// checks that every mapping, its bytes and its charge are given back and
// no pin is left behind.
class MappingFixture : public ArrayFixture {
 protected:
  void SetUp() override {
    drain_pending_mappings();
    ArrayFixture::SetUp();
    mappings_before = num_mappings;
    mapping_bytes_before = total_mapping_size;
  }
  void TearDown() override {
    drain_pending_mappings();
    EXPECT_EQ(num_pending_mappings, 0) << "a pin was left behind";
    EXPECT_EQ(num_mappings, mappings_before) << "mappings leaked or freed twice";
    EXPECT_EQ(total_mapping_size, mapping_bytes_before);
    EXPECT_EQ(creator.mapping_total, 0) << "bytes still charged to the creator";
    ArrayFixture::TearDown();
  }
  int64_t mappings_before = 0;
  int64_t mapping_bytes_before = 0;
};

}  // namespace value_helpers
