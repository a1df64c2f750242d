// A new object takes over the values its variables already hold when the
// master's creator_file called into it before its creation was finished:
// the arrays and mappings among them are charged to the object's creator,
// closures are bound to the object, shared and cyclic values are handed
// over once.
#include <gtest/gtest.h>

#include <string>

#include "../support/mudlib_fixture.h"
#include "values/mapping.h"
#include "world/wizlist.h"

namespace {

using vesk_test::call;

// creator_file hands obj/taker values made by the master (which has no
// creator: its arrays are charged to nobody, its mappings to the default
// entry) before naming the creator.
const char* kMaster = R"(
mixed creator_file(string name) {
  if (name == "obj/taker")
    call_other(name, "take", ({ 1, 2, ({ 3 }) }), ([ "k": ({ 4, 5 }), "f": #'this_object ]), #'this_object);
  return "cel_taker";
}
)";

const char* kTaker = R"(
mixed list, same, map, fn, text;
void take(mixed a, mixed m, mixed f) {
  list = a; same = a; map = m; fn = f; text = "kept";
  a[0] = a;
}
mixed who() { return funcall(fn); }
mixed who_in_map() { return funcall(map["f"]); }
mixed inner() { return list[2]; }
void uncycle() { list[0] = 0; }
)";

class HandOver : public mudlib_test::ScratchMudlibTest {
 protected:
  void SetUp() override {
    start_scratch_mudlib("hand_over_test");
    if (HasFatalFailure()) return;
    install_wizlist();
    write("obj/master.c", kMaster);
    write("obj/taker.c", kTaker);
    object* master = nullptr;
    ASSERT_EQ(load("obj/master", &master), "obj/master");
    mudlib_test::test_master = master;
    answer_applies_from_test_master();
  }
};

TEST_F(HandOver, ValuesStoredDuringCreatorFileBelongToTheNewObject) {
  wiz_entry* creator = add_wizlist_entry("cel_taker");
  int32_t arrays_before = creator->size_array;
  int32_t mappings_before = creator->mapping_total;
  int32_t default_mappings_before = default_wizlist_entry.mapping_total;

  object* taker = nullptr;
  ASSERT_EQ(load("obj/taker", &taker), "obj/taker");
  EXPECT_EQ(taker->wizlist_entry, creator);

  // ({ a, 2, ({ 3 }) }) and ({ 4, 5 }): six elements, the array that two
  // variables share and that holds itself counted once.
  EXPECT_EQ(creator->size_array - arrays_before, 6);
  ASSERT_EQ(taker->variables[2].type, T_MAPPING);
  mapping* m = taker->variables[2].u.map;
  EXPECT_EQ(m->owner, creator);
  EXPECT_EQ(creator->mapping_total - mappings_before, int32_t(mapping_charge(m)));
  // It was the default entry's while the master held it.
  EXPECT_EQ(default_wizlist_entry.mapping_total, default_mappings_before);

  // The closures the master made are bound to the new object now.
  EXPECT_EQ(call(taker, "who"), "OBJ(obj/taker)");
  EXPECT_EQ(call(taker, "who_in_map"), "OBJ(obj/taker)");
  EXPECT_EQ(call(taker, "inner"), "({ 3 })");

  // When the object goes, its creator is charged with nothing any more.
  call(taker, "uncycle");
  forced_destruct(taker);
  release_destructed_objects();
  EXPECT_EQ(creator->size_array, arrays_before);
  EXPECT_EQ(creator->mapping_total, mappings_before);
}

TEST_F(HandOver, ObjectsWhoseVariablesHoldOnlyZerosAreUntouched) {
  write("obj/plain.c", "mixed list;\nvoid reset(int arg) { list = ({ 1, 2 }); }\nmixed q() { return list; }\n");
  wiz_entry* creator = add_wizlist_entry("cel_taker");
  int32_t arrays_before = creator->size_array;
  object* plain = nullptr;
  ASSERT_EQ(load("obj/plain", &plain), "obj/plain");
  // The array made in reset is the object's own, charged once.
  EXPECT_EQ(creator->size_array - arrays_before, 2);
  EXPECT_EQ(call(plain, "q"), "({ 1, 2 })");
}

}  // namespace
