// save_object and restore_object on hand-made objects: the file text byte
// for byte for every kind of value (sharing, self-containment, nesting,
// mapping widths, float words), round trips, hand-written files of the old
// and new formats, malformed files (each rejected with every variable
// unchanged), saves failing before and at the rename, refused paths, and
// nesting far deeper than the C stack could recurse.
#include "world/save_object.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../support/caught_error.h"
#include "../support/test_files.h"
#include "../values/array_test_support.h"
#include "compiler/program.h"
#include "interpreter/errors.h"
#include "platform/files.h"
#include "values/mapping.h"

using namespace array_test;

namespace {

namespace fs = std::filesystem;

// ---- A hand-made object -----------------------------------------------------------

struct variable_spec {
  // The fixed order of these entries is the order of the program's variable table, so an entry's
  // position is the index that set_variable takes.
  const char* name;
  // Left out in most lists; {"hidden", true} marks a variable that saving and restoring must pass
  // over.
  bool is_static = false;
};

// An object named "obj/thing" whose program has just the given variables
// (all 0); delete_test_object gives back everything.
object* make_test_object(const std::vector<variable_spec>& vars) {
  // The braces zero every size that is not set below.
  program_sizes sizes{};
  sizes.code_size = 1;
  sizes.line_table_size = 1;
  sizes.var_count = uint32_t(vars.size());
  program* prog = allocate_program(sizes);
  for (size_t i = 0; i < vars.size(); i++) {
    // Each name takes one reference to a shared string, which delete_test_object gives back.
    prog->var_table[i].name = share_string(vars[i].name);
    prog->var_table[i].flags = vars[i].is_static ? MOD_STATIC : 0;
  }
  // The variables lie directly behind the object in one block, so the block grows by one svalue
  // per variable.
  size_t bytes = sizeof(object) + vars.size() * sizeof(svalue);
  auto* ob = static_cast<object*>(allocate_block(bytes));
  // Clears the whole block so that fields not set below, such as flags, start at zero; a stray
  // O_DESTRUCTED bit would make save_object and restore_object do nothing.
  std::memset(static_cast<void*>(ob), 0, bytes);
  ob->ref = 1;
  ob->prog = prog;
  ob->name = make_malloced_string("obj/thing");
  // Each variable becomes a proper number before set_variable first releases it.
  for (size_t i = 0; i < vars.size(); i++) ob->variables[i] = num(0);
  return ob;
}

// Frees what make_test_object allocated without looking at the reference count. The order matters:
// the variable count and the names are read through ob->prog, so the program goes only after both
// loops, and the object block goes last because it holds the pointers to the program and to the
// name.
void delete_test_object(object* ob) {
  for (uint32_t i = 0; i < ob->prog->var_count; i++) release_value(&ob->variables[i]);
  for (uint32_t i = 0; i < ob->prog->var_count; i++) release_shared_string(ob->prog->var_table[i].name);
  free_block(ob->prog);
  free_malloced_string(ob->name);
  free_block(ob);
}

using value_helpers::mapping_value;

using value_helpers::float_words;
using value_helpers::flt;

// Takes over value (one reference) into the variable.
void set_variable(object* ob, int index, svalue value) {
  // The old value is released before the new one is stored, so a caller passing something the
  // variable already holds must own a separate reference to it. Nothing is added here: a value
  // meant for two variables needs one add_array_ref or add_mapping_ref first.
  release_value(&ob->variables[index]);
  ob->variables[index] = value;
}

// An integer-keyed mapping of the given width, compacted so that its walk
// order is ascending key order.
mapping* int_mapping(int32_t width, const std::vector<std::vector<int32_t>>& entries) {
  // Each entry is a key followed by exactly width values, so with width 2 the entry {1, 2, 3}
  // gives key 1 the values 2 and 3. With width 0 an entry is the key alone: the inner loop does
  // nothing, but mapping_slot has still inserted the key.
  mapping* m = allocate_mapping(0, width);
  for (const auto& e : entries) {
    svalue key = num(e[0]);
    svalue* slots = mapping_slot(m, &key, true);
    for (int32_t j = 0; j < width; j++) slots[j] = num(e[size_t(j) + 1]);
  }
  // Without this step the text of a save would depend on the order of insertion, and the
  // byte-for-byte comparisons could not be written down.
  value_helpers::drain_pending_mappings();
  return m;
}

using test_support::read_text;
using test_support::write_text;

using test_support::raised_message;

// Collects the messages sent through error_hooks.tell_user; SetUp empties it, so a test sees only
// its own.
std::vector<std::string> told;
void capture_tell(object*, const char* text) { told.push_back(text); }

// The step at which fail_at_step reports a full disk. It has an effect only while
// replacement_fault_hook points to fail_at_step.
replacement_step failing_step;
// A nonzero result is the error number the step fails with; 0 lets the step go ahead.
int fail_at_step(replacement_step step) { return step == failing_step ? ENOSPC : 0; }

// Gives each test a scratch directory holding the mudlib and, beside it, a directory named outside
// that saves and restores must not reach. It also owns the objects made with new_object and checks
// at the end that no mapping was leaked or freed twice.
class SaveFiles : public ArrayFixture {
 protected:
  void SetUp() override {
    // Mappings still pending from an earlier test are settled first, so that they cannot change
    // the count taken below.
    value_helpers::drain_pending_mappings();
    ArrayFixture::SetUp();
    mappings_before = num_mappings;
    char pattern[] = "/tmp/save_files_XXXXXX";
    // mkdtemp writes the final name over the X characters, which is why pattern is a local array
    // and not a pointer to a literal.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    mudlib = root / "mudlib";
    fs::create_directories(mudlib / "obj");
    fs::create_directories(root / "outside");
    ASSERT_TRUE(open_mudlib_directory(mudlib.c_str()));
    // These are globals shared with other tests, so the old values are kept for TearDown.
    saved_tell = error_hooks.tell_user;
    saved_command_giver = command_giver;
    error_hooks.tell_user = capture_tell;
    command_giver = self;
    told.clear();
  }
  void TearDown() override {
    // The objects go before the mappings are counted, since their variables still hold references.
    for (object* ob : objects) delete_test_object(ob);
    objects.clear();
    // Cleared here as well as in the tests, because a failed ASSERT leaves a test early and would
    // otherwise leave the fault active for the next one.
    replacement_fault_hook = nullptr;
    error_hooks.tell_user = saved_tell;
    command_giver = saved_command_giver;
    close_mudlib_directory();
    fs::remove_all(root);
    // The count below is only comparable with the one from SetUp once pending mappings have been
    // dealt with.
    value_helpers::drain_pending_mappings();
    EXPECT_EQ(num_mappings, mappings_before) << "mappings leaked or freed twice";
    EXPECT_EQ(creator.mapping_total, 0);
    ArrayFixture::TearDown();
  }

  // The fixture keeps ownership and frees the object in TearDown; tests must not delete it. A test
  // that builds a cycle has to cut it first, because releasing the variable alone would not bring
  // the count to zero.
  object* new_object(const std::vector<variable_spec>& vars) {
    objects.push_back(make_test_object(vars));
    return objects.back();
  }
  // The name is given as it is to save_object, without the ".o" that the saved file gets.
  std::string saved_text(const char* name = "obj/thing") { return read_text(mudlib / (std::string(name) + ".o")); }

  fs::path root, mudlib;
  std::vector<object*> objects;
  int64_t mappings_before = 0;
  void (*saved_tell)(object*, const char*) = nullptr;
  object* saved_command_giver = nullptr;
};

// ---- The text of a save -------------------------------------------------------------

TEST_F(SaveFiles, EachKindOfValueIsWrittenInItsNotation) {
  // The indexes used below count along this list. Index 6, hidden, is static, and so the expected
  // text goes from big straight to a.
  object* ob = new_object({{"n"}, {"neg"}, {"s"}, {"f"}, {"g"}, {"big"}, {"hidden", true}, {"a"}, {"empty"},
                           {"nested"}, {"m1"}, {"m2"}, {"m0"}, {"mempty"}, {"o"}, {"q"}});
  object* other = new_fake_object("obj/other");
  set_variable(ob, 0, num(42));
  set_variable(ob, 1, num(INT32_MIN));
  // The string holds each character that needs an escape. Quote and backslash get a backslash in
  // front, a line feed becomes a backslash and the letter n, and the byte 0x1e is written as a
  // backslash followed by the raw byte. The byte 0xe9 goes out unchanged.
  set_variable(ob, 2, shared("a\"b\\c\nd\te\a\b\v\f\r\x1e" "\xe9z"));
  // A float is written as decimal text, "=", then exponent and mantissa in hexadecimal. For 1.5
  // the words are 1 and 60000000: 0x60000000 / 2^31 is 0.75, and 0.75 * 2^1 is 1.5.
  set_variable(ob, 3, flt(1.5));
  // Both words are signed and written in two's complement: fffd is -3, and 9999999a divided by
  // 2^31 is about -0.8, so the value is -0.8 * 2^-3 = -0.1.
  set_variable(ob, 4, flt(-0.1));
  // The decimal text stops at the largest double, 1.797693134862e+308, while the words
  // 7fff:40000000 keep the real value.
  set_variable(ob, 5, float_words(INT16_MAX, 0x40000000));  // beyond a double's range
  set_variable(ob, 6, num(7));
  // Every element is followed by ",", the last one too, while an empty array is written as "({})"
  // with nothing between the brackets.
  set_variable(ob, 7, array_value(make_array({num(1), shared("x"), array_value(new_array(0))})));
  set_variable(ob, 8, array_value(new_array(0)));
  set_variable(ob, 9, array_value(make_array({array_value(make_array({array_value(numbers({1}))}))})));
  // The keys are given as 3, 1, 2 and come out as 1, 2, 3, because int_mapping compacts the
  // mapping.
  set_variable(ob, 10, mapping_value(int_mapping(1, {{3, 30}, {1, 10}, {2, 20}})));
  // The first value follows ":" and later ones follow ";", so key 1 with values 2 and 3 reads
  // "1:2;3,".
  set_variable(ob, 11, mapping_value(int_mapping(2, {{1, 2, 3}})));
  set_variable(ob, 12, mapping_value(int_mapping(0, {{5}, {4}})));
  // The width of an empty mapping leaves no trace in the text: width 3 gives the same "([])" as
  // any other width would.
  set_variable(ob, 13, mapping_value(allocate_mapping(0, 3)));
  // An object has no notation in the file and is written as 0; the quoted array at index 15 is
  // treated the same way.
  set_variable(ob, 14, object_value(other));
  svalue quoted = array_value(numbers({1}));
  // Only the type tag turns the plain array into a quoted one; the reference from numbers() passes
  // on to the variable.
  quoted.type = T_QUOTED_ARRAY;
  quoted.x = 1;
  set_variable(ob, 15, quoted);

  save_object(ob, "obj/thing");
  EXPECT_EQ(saved_text(),
            "#0:0\n"
            "n 42\n"
            "neg -2147483648\n"
            "s \"a\\\"b\\\\c\\nd\\te\\a\\b\\v\\f\\r\\\x1e\xe9z\"\n"
            "f 1.500000000000e+00=1:60000000\n"
            "g -9.999999997672e-02=fffd:9999999a\n"
            "big 1.797693134862e+308=7fff:40000000\n"
            "a ({1,\"x\",({}),})\n"
            "empty ({})\n"
            "nested ({({({1,}),}),})\n"
            "m1 ([1:10,2:20,3:30,])\n"
            "m2 ([1:2;3,])\n"
            "m0 ([4,5,])\n"
            "mempty ([])\n"
            "o 0\n"
            "q 0\n");
  // The text is first written to thing.tmp and then renamed to thing.o, so a finished save leaves
  // no temporary file.
  EXPECT_FALSE(fs::exists(mudlib / "obj" / "thing.tmp"));
  EXPECT_TRUE(told.empty());
  // Overwriting the variable gives back its reference to other, which must be down to its own
  // single reference before it is deleted.
  set_variable(ob, 14, num(0));
  EXPECT_EQ(other->ref, 1u);
  delete_fake_object(other);
}

// A value reached more than once gets a number where it is first written, as in "<1>=({1,2,})",
// and later places hold just "<1>". Numbers run on over the whole file in the order of first
// writing, not separately for each variable.
TEST_F(SaveFiles, SharedValuesAreWrittenOnceAndReferredToByNumber) {
  struct Case {
    const char* what;
    std::function<void(object*)> fill;
    const char* text;
  };
  const Case cases[] = {
      {"two variables, one array",
       [](object* ob) {
         // numbers() hands over one reference, which goes to x; the one added before the second
         // set_variable is for y.
         array* a = numbers({1, 2});
         set_variable(ob, 0, array_value(a));
         add_array_ref(a);
         set_variable(ob, 1, array_value(a));
       },
       "#0:0\nx <1>=({1,2,})\ny <1>\n"},
      {"twice inside one value, and a second shared value",
       [](object* ob) {
         // inner is met first and becomes <1>, the mapping becomes <2>, and the line for y can
         // then refer to <2>, although it was defined inside x.
         array* inner = numbers({7});
         add_array_ref(inner);
         mapping* m = int_mapping(1, {{1, 2}});
         add_mapping_ref(m);
         set_variable(ob, 0, array_value(make_array({array_value(inner), mapping_value(m), array_value(inner)})));
         set_variable(ob, 1, mapping_value(m));
       },
       "#0:0\nx ({<1>=({7,}),<2>=([1:2,]),<1>,})\ny <2>\n"},
      {"an array containing itself",
       [](object* ob) {
         // One reference belongs to the variable and one to the array's own element. The number is
         // given out before the contents are written, so the element can already refer to <1>.
         array* a = new_array(1);
         add_array_ref(a);
         a->item[0] = array_value(a);
         set_variable(ob, 0, array_value(a));
       },
       "#0:0\nx <1>=({<1>,})\ny 0\n"},
      {"the empty array is never numbered",
       [](object* ob) {
         // Numbering starts at the first shared value that has contents; here there is none, so
         // neither line carries a number.
         set_variable(ob, 0, array_value(new_array(0)));
         set_variable(ob, 1, array_value(make_array({array_value(new_array(0))})));
       },
       "#0:0\nx ({})\ny ({({}),})\n"},
      {"an array as a mapping key and value",
       [](object* ob) {
         // The key is written before its value, so the definition "<1>=" stands at the key and the
         // value only refers to it. The added reference is for the value slot, and the release
         // afterwards gives back the local one held in key.
         array* k = numbers({1});
         mapping* m = allocate_mapping(0, 1);
         svalue key = array_value(k);
         svalue* slot = mapping_slot(m, &key, true);
         add_array_ref(k);
         *slot = array_value(k);
         release_value(&key);
         set_variable(ob, 0, mapping_value(m));
       },
       "#0:0\nx ([<1>=({1,}):<1>,])\ny 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    object* ob = new_object({{"x"}, {"y"}});
    c.fill(ob);
    save_object(ob, "obj/thing");
    EXPECT_EQ(saved_text(), c.text);
    // Cut self-containment so the object can be given back.
    array* top = ob->variables[0].type == T_ARRAY ? ob->variables[0].u.vec : nullptr;
    // This matches only a one-element array that holds itself, as the third case builds. Its inner
    // reference would keep the count above zero after the variable is released.
    if (top && top->size == 1 && top->item[0].type == T_ARRAY && top->item[0].u.vec == top) {
      // The element is replaced by 0 before its reference is released, so the array no longer
      // points to itself when the variable is freed.
      svalue inner = ob->variables[0].u.vec->item[0];
      ob->variables[0].u.vec->item[0] = num(0);
      release_value(&inner);
    }
  }
}

// ---- Round trips ------------------------------------------------------------------------

TEST_F(SaveFiles, SavedValuesComeBackEqualAndShared) {
  object* ob = new_object({{"s"}, {"f"}, {"exact"}, {"huge"}, {"a"}, {"b"}, {"m"}, {"self"}, {"st", true}});
  const std::string text = "line\nfeed\ttab\"quote\\back\x1esep\a\b\v\f\r\xff";
  set_variable(ob, 0, shared(text.c_str()));
  set_variable(ob, 1, flt(-0.1));
  set_variable(ob, 2, float_words(5, 0x7fffffff));
  // An exponent of 32767 is beyond what the decimal text can express, so this value can only come
  // back through the words behind the "=".
  set_variable(ob, 3, float_words(INT16_MAX, -0x40000000));
  array* a = make_array({num(1), shared("two")});
  set_variable(ob, 4, array_value(a));
  add_array_ref(a);
  set_variable(ob, 5, array_value(a));
  set_variable(ob, 6, mapping_value(int_mapping(2, {{1, 2, 3}, {4, 5, 6}})));
  // The reference from new_array goes to the array's own element, and the added one goes to the
  // variable.
  array* self_array = new_array(2);
  self_array->item[0] = array_value(self_array);
  add_array_ref(self_array);
  self_array->item[1] = num(9);
  set_variable(ob, 7, array_value(self_array));
  // Static variables differ on purpose: 77 here and 5 in the copy, so a 77 in the copy would show
  // that the value went through the file.
  set_variable(ob, 8, num(77));
  save_object(ob, "obj/thing");

  object* copy = new_object({{"s"}, {"f"}, {"exact"}, {"huge"}, {"a"}, {"b"}, {"m"}, {"self"}, {"st", true}});
  set_variable(copy, 8, num(5));
  ASSERT_EQ(restore_object(copy, "obj/thing.c"), 1) << "a trailing .c is dropped";
  svalue* v = copy->variables;
  ASSERT_EQ(v[0].type, T_STRING);
  EXPECT_EQ(std::string(v[0].u.string, string_value_length(&v[0])), text);
  // The floats are compared word by word, since a comparison of their printed form would hide a
  // lost low bit.
  for (int i : {1, 2, 3}) {
    EXPECT_EQ(v[i].type, T_FLOAT);
    EXPECT_EQ(v[i].x, ob->variables[i].x) << i;
    EXPECT_EQ(v[i].u.mantissa, ob->variables[i].u.mantissa) << i;
  }
  ASSERT_EQ(v[4].type, T_ARRAY);
  EXPECT_EQ(v[4].u.vec, v[5].u.vec) << "one array again";
  // Two variables hold the array, so a higher count would mean that the reader kept a reference of
  // its own.
  EXPECT_EQ(v[4].u.vec->ref, 2u);
  EXPECT_EQ(show(&v[4]), "({ 1, \"two\" })");
  ASSERT_EQ(v[6].type, T_MAPPING);
  EXPECT_EQ(v[6].u.map->width, 2);
  // The entry is looked up by key, so the check does not depend on the order in which the reader
  // inserted the entries.
  svalue key = num(4);
  svalue* slots = find_mapping_values(v[6].u.map, &key);
  ASSERT_NE(slots, nullptr);
  EXPECT_EQ(slots[0].u.number, 5);
  EXPECT_EQ(slots[1].u.number, 6);
  ASSERT_EQ(v[7].type, T_ARRAY);
  array* restored_self = v[7].u.vec;
  EXPECT_EQ(restored_self->item[0].u.vec, restored_self);
  // One reference is the variable's and one is the array's own element, the same as in the
  // original.
  EXPECT_EQ(restored_self->ref, 2u);
  EXPECT_EQ(v[8].u.number, 5) << "static variables are neither saved nor restored";

  // Saving the copy gives the same text (its mapping compacted like the first).
  value_helpers::drain_pending_mappings();
  std::string first = saved_text();
  save_object(copy, "obj/thing");
  EXPECT_EQ(saved_text(), first);

  // Both the original and the restored array contain themselves. Each cycle is cut by emptying the
  // element first and releasing it second, so that TearDown can free the arrays.
  for (array* cyclic : {self_array, restored_self}) {
    svalue inner = cyclic->item[0];
    cyclic->item[0] = num(0);
    release_value(&inner);
  }
}

TEST_F(SaveFiles, ArraysLargerThanTheLanguageLimitRoundTrip) {
  object* ob = new_object({{"a"}});
  // new_array_unlimited builds an array beyond the size allowed to programs, and reading it back
  // shows that the reader does not apply that limit either.
  array* big = new_array_unlimited(5000);
  for (uint32_t i = 0; i < big->size; i++) big->item[i] = num(int32_t(i));
  set_variable(ob, 0, array_value(big));
  save_object(ob, "obj/thing");
  object* copy = new_object({{"a"}});
  ASSERT_EQ(restore_object(copy, "obj/thing"), 1);
  ASSERT_EQ(copy->variables[0].type, T_ARRAY);
  ASSERT_EQ(copy->variables[0].u.vec->size, 5000u);
  EXPECT_EQ(copy->variables[0].u.vec->item[4999].u.number, 4999);
}

TEST_F(SaveFiles, NestingFarDeeperThanTheStackIsSavedAndRestored) {
  // A saver, reader or release that called itself once per level would need 200000 nested calls
  // and overflow the C stack.
  constexpr int kDepth = 200000;
  // Each level opens, holds the level inside it, then "," and its closing.
  for (auto [open, close] : {std::pair{"({", ",})"}, std::pair{"([1:", ",])"}}) {
    SCOPED_TRACE(open);
    std::string value;
    for (int i = 0; i < kDepth; i++) value += open;
    // The innermost value is a plain 0. With a depth of 2 the array text would be "({({0,}),})"
    // and the mapping text "([1:([1:0,]),])".
    value += "0";
    for (int i = 0; i < kDepth; i++) value += close;
    std::string file = "#0:0\nx " + value + "\n";
    write_text(mudlib / "obj" / "deep.o", file);
    object* ob = new_object({{"x"}});
    ASSERT_EQ(restore_object(ob, "obj/deep"), 1);
    save_object(ob, "obj/deep");
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts on a failure, and each
    // is at least a million characters long.
    EXPECT_TRUE(read_text(mudlib / "obj" / "deep.o") == file) << "the same text comes back";
    set_variable(ob, 0, num(0));  // freeing the structure must not recurse per level either
    // Drained inside the loop so that the mappings of one round are settled before the next round
    // or TearDown's count.
    value_helpers::drain_pending_mappings();
  }
}

// ---- Hand-written files ---------------------------------------------------------------------

TEST_F(SaveFiles, HandWrittenFilesRestore) {
  // Each file is restored into a new object whose x starts as 11 and whose y starts as 0, so an 11
  // in the x column means the file left x alone.
  struct Case {
    const char* what;
    std::string file;
    const char* x;  // show() of x afterwards
    const char* y;
  };
  // A file that starts without a "#" line is read as the old format, where a quote inside a string
  // needs no escape and the words behind a float's "=" are ignored: "1.5=0:0" gives 1.5. After the
  // "#" line, backslash escapes apply, and an unknown one such as "\q" gives the letter itself.
  const Case cases[] = {
      {"old format: strings to the closing quote, record separators become line feeds",
       "x \"say \"hi\"\x1e\"\ny 2\n", "\"say \"hi\"\n\"", "2"},
      {"old format floats come from their decimal text", "x 1.5=0:0\ny ({1.25,})\n", "F1.500000", "({ F1.250000 })"},
      {"new format strings escape", "#0:0\nx \"a\\\"b\\\\c\\n\\q\x1e\"\ny 1\n", "\"a\"b\\c\nq\n\"", "1"},
      {"a line with no readable version number ends the old format too", "#\nx \"a\\tb\"\ny 1\n", "\"a\tb\"",
       "1"},
      {"names without a variable, and static names, are read and ignored",
       "#0:0\nnobody ({1,([2:3,]),})\nhidden 99\nx 5\n", "5", "0"},
      {"variables not named keep their values", "#0:0\ny 3\n", "11", "3"},
      {"a reference to a definition of an earlier line", "#0:0\nx <1>=({1,})\ny <1>\n", "({ 1 })", "({ 1 })"},
      {"negative numbers and floats", "#0:0\nx -17\ny -2.5\n", "-17", "F-2.500000"},
      {"a float passes what follows it up to its terminator", "#0:0\nx ({1.5junk,})\ny 0\n", "({ F1.500000 })",
       "0"},
      {"a reference passes what follows it up to its terminator", "#0:0\nx <1>=7\ny ({<1>xx,})\n", "7",
       "({ 7 })"},
      {"an empty file ends without a last line", "#0:0\n", "11", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    object* ob = new_object({{"x"}, {"hidden", true}, {"y"}});
    set_variable(ob, 0, num(11));
    write_text(mudlib / "obj" / "thing.o", c.file);
    ASSERT_EQ(restore_object(ob, "obj/thing"), 1);
    EXPECT_EQ(show(&ob->variables[0]), c.x);
    EXPECT_EQ(show(&ob->variables[2]), c.y);
    // The variable hidden stays 0 even for the file that names it with 99.
    EXPECT_EQ(show(&ob->variables[1]), "0");
  }
}

// The reader has to learn the width from the text, as the file does not state it: it is the number
// of values behind each key, and "([])" gives width 1.
TEST_F(SaveFiles, MappingWidthsComeFromTheirEntries) {
  struct Case {
    const char* value;
    int32_t width;
    int32_t size;
  };
  // "([1:2;3,4:5;6,])" has two values behind each key, hence width 2 and size 2, and "([1,2,3,])"
  // has three keys without values. In the float case the first ":" belongs to the float's words
  // and only the second one introduces a value, so counting colons would give the wrong width.
  const Case cases[] = {
      {"([1:2;3,4:5;6,])", 2, 2}, {"([1,2,3,])", 0, 3}, {"([])", 1, 0}, {"([\"k\":\"v\",])", 1, 1},
      {"([1.5e+00=1:60000000:1,])", 1, 1},  // a float key holds a ':' of its own
      {"([({1,}):([]),])", 1, 1},           {"([1:2,1:3,])", 1, 1},  // a key given twice: the last value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    object* ob = new_object({{"m"}});
    write_text(mudlib / "obj" / "thing.o", std::string("#0:0\nm ") + c.value + "\n");
    ASSERT_EQ(restore_object(ob, "obj/thing"), 1);
    ASSERT_EQ(ob->variables[0].type, T_MAPPING);
    EXPECT_EQ(ob->variables[0].u.map->width, c.width);
    EXPECT_EQ(mapping_size(ob->variables[0].u.map), c.size);
  }
  // The table only shows that the repeated key leaves one entry; this second look shows that the
  // entry holds 3, the later value.
  object* ob = new_object({{"m"}});
  write_text(mudlib / "obj" / "thing.o", "#0:0\nm ([1:2,1:3,])\n");
  ASSERT_EQ(restore_object(ob, "obj/thing"), 1);
  svalue key = num(1);
  EXPECT_EQ(find_mapping_values(ob->variables[0].u.map, &key)->u.number, 3);
}

TEST_F(SaveFiles, VariablesOfTheSameNameAreRestoredInTableOrder) {
  // Two inherited variables may share a name; each line finds the next one.
  object* ob = new_object({{"x"}, {"y"}, {"x"}});
  // The search goes on from the last variable found: "x 1" takes index 0, "y 2" index 1, and "x 3"
  // the next x, at index 2. Starting from the front for each line would put 3 into index 0.
  write_text(mudlib / "obj" / "thing.o", "#0:0\nx 1\ny 2\nx 3\n");
  ASSERT_EQ(restore_object(ob, "obj/thing"), 1);
  EXPECT_EQ(ob->variables[0].u.number, 1);
  EXPECT_EQ(ob->variables[1].u.number, 2);
  EXPECT_EQ(ob->variables[2].u.number, 3);
  save_object(ob, "obj/thing");
  EXPECT_EQ(saved_text(), "#0:0\nx 1\ny 2\nx 3\n");
}

TEST_F(SaveFiles, MalformedFilesAreRejectedAndChangeNothing) {
  // Most of these files set n correctly before the bad line, so a reader that stored values as it
  // went along would leave n at 5. The exceptions fail in or right after the version line, or have
  // a second "#" line after n.
  const char* const files[] = {
      "#0:0\nn 5\ns \"unterminated\n",
      "#0:0\nn 5\nbadline\n",
      "#0:0\nn 5\n\n",                     // an empty line
      "#1:0\nn 5\n",                       // a version the reader does not know
      "#0\nn 5\n",                         // a version without its float flag
      "n 5\n#2:0\n",
      "#0:0\nn 5\na ({1,2})\n",            // the last element without its ","
      "#0:0\nn 5\na ({1,2,}\n",            // no closing
      "#0:0\nn 5\na ({1,2,})x\n",          // something after the value
      "#0:0\nn 5\na ([1:2,3,])\n",         // entries of different widths
      "#0:0\nn 5\na ([1;2,])\n",           // ";" before the first value
      "#0:0\nn 5\na ([1:2:3,])\n",         // ":" before a later value
      "#0:0\nn 5\na ([1:2,]\n",
      "#0:0\nn 5\na ({1,])\n",             // the wrong closing
      "#0:0\nn 5\na <2>=({})\n",           // a definition out of sequence
      "#0:0\nn 5\na <1>\n",                // a reference before any definition
      "#0:0\nn 5\na <1>=<1>\n",            // a reference to the definition being read
      "#0:0\nn 5\na <x>\n",
      "#0:0\nn 5\na 12x\n",
      "#0:0\nn 5\na -\n",
      "#0:0\nn 5\na foo\n",
      "#0:0\nn 5\na 1.5=zz:1\n",           // float words that are not hexadecimal
      "#0:0\nn 5\na \"x\" \n",
      "#0:0\nn 5\na 5",                    // no line feed after the last value
      "#0:0\nn 5\na <1>=({<1>,1})\n",      // a self-containing array in a bad line
      "#0:0\nn 5\na <1>=([<1>:<1>,])x\n", // a self-keyed mapping in a bad line
      "#0:0\nn 5\na ({<1>=({}),<1>,<2>,})\n",
  };
  // Values already built when the error is found must be given back, including those that contain
  // themselves. A leaked mapping, as from the self-keyed case, would show in the count that
  // TearDown checks.
  for (const char* file : files) {
    SCOPED_TRACE(file);
    object* ob = new_object({{"n"}, {"a"}, {"s"}});
    // The pointer is kept for checking afterwards that the variable holds the very same array and
    // not an equal copy.
    array* before = numbers({1, 2, 3});
    set_variable(ob, 0, num(42));
    set_variable(ob, 1, array_value(before));
    write_text(mudlib / "obj" / "thing.o", file);
    EXPECT_EQ(raised_message([&] { restore_object(ob, "obj/thing"); }),
              "Illegal format when restoring obj/thing.o.\n");
    EXPECT_EQ(ob->variables[0].u.number, 42) << "restored before the error, but kept";
    EXPECT_EQ(ob->variables[1].u.vec, before);
    // A count of 1 shows that the reader neither took an extra reference nor released the one held
    // by the variable.
    EXPECT_EQ(before->ref, 1u);
    EXPECT_EQ(ob->variables[2].u.number, 0);
  }
}

// A file that is missing, empty, not a regular file or reached through a symbolic link makes
// restore_object return 0 without an error, whereas a path containing ".." raises one.
TEST_F(SaveFiles, FilesThatCannotBeReadRestoreNothing) {
  object* ob = new_object({{"x"}});
  set_variable(ob, 0, num(3));
  write_text(mudlib / "obj" / "empty.o", "");
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would hang
  // the test here.
  ASSERT_EQ(mkfifo((mudlib / "obj" / "fifo.o").c_str(), 0600), 0);
  fs::create_directory(mudlib / "obj" / "dir.o");
  // If a link were followed, x would become 666 instead of staying 3.
  write_text(root / "outside" / "secret.o", "#0:0\nx 666\n");
  // Two kinds of link are tried: link.o is itself a link to a file, and out is a linked directory
  // on the way to an ordinary file.
  fs::create_symlink(root / "outside" / "secret.o", mudlib / "obj" / "link.o");
  fs::create_directory_symlink(root / "outside", mudlib / "out");
  for (const char* name : {"obj/missing", "obj/empty", "obj/fifo", "obj/dir", "obj/link", "out/secret"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(restore_object(ob, name), 0);
    EXPECT_EQ(ob->variables[0].u.number, 3);
  }
  EXPECT_EQ(raised_message([&] { restore_object(ob, "../outside/secret"); }), "Illegal path: ../outside/secret\n");
  ob->flags |= O_DESTRUCTED;
  // A readable file is put in place, so the 0 below can only come from the destructed flag.
  write_text(mudlib / "obj" / "thing.o", "#0:0\nx 1\n");
  EXPECT_EQ(restore_object(ob, "obj/thing"), 0) << "a destructed object restores nothing";
  save_object(ob, "obj/other");
  EXPECT_FALSE(fs::exists(mudlib / "obj" / "other.o"));
  ob->flags &= ~O_DESTRUCTED;
}

// ---- Failing saves and refused paths -------------------------------------------------------

TEST_F(SaveFiles, AFailedSaveKeepsTheOldFile) {
  // temporary_stays tells the two kinds of failure apart: up to the close the incomplete thing.tmp
  // is removed, while a failed rename leaves the complete one behind.
  struct Case {
    replacement_step step;
    const char* message;
    bool temporary_stays;
  };
  const Case cases[] = {
      {REPLACE_STEP_WRITE, "Failed to save to file. Disk could be full.\n", false},
      {REPLACE_STEP_SYNC, "Failed to save to file. Disk could be full.\n", false},
      {REPLACE_STEP_CLOSE, "Failed to save to file. Disk could be full.\n", false},
      // Interrupted after the temporary file is complete, before the rename.
      {REPLACE_STEP_RENAME, "Failed to save object !\n", true},
  };
  object* ob = new_object({{"x"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.step));
    // The old file says 1 and the object holds 2, so the text found afterwards tells which version
    // survived.
    write_text(mudlib / "obj" / "thing.o", "#0:0\nx 1\n");
    // Removed first, so that the check below sees only what this case leaves.
    fs::remove(mudlib / "obj" / "thing.tmp");
    set_variable(ob, 0, num(2));
    told.clear();
    failing_step = c.step;
    replacement_fault_hook = fail_at_step;
    // Output is captured so that the line printed for a failed rename can be compared; what goes
    // to stderr is only kept out of the test log.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    save_object(ob, "obj/thing");
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    replacement_fault_hook = nullptr;
    EXPECT_EQ(saved_text(), "#0:0\nx 1\n") << "the old file stays";
    // Comparing the whole list also shows that the user is told exactly once.
    EXPECT_EQ(told, std::vector<std::string>{c.message});
    EXPECT_EQ(fs::exists(mudlib / "obj" / "thing.tmp"), c.temporary_stays);
    if (c.temporary_stays) {
      // The temporary file holds the complete new state, so the data of the interrupted save is
      // not lost.
      EXPECT_EQ(read_text(mudlib / "obj" / "thing.tmp"), "#0:0\nx 2\n");
      EXPECT_EQ(out, "Failed to link obj/thing.tmp to obj/thing.o\n");
    }
  }
  // A large save fails at its first buffer-full: nothing half-written stays.
  array* big = new_array_unlimited(10000);
  set_variable(ob, 0, array_value(big));
  failing_step = REPLACE_STEP_WRITE;
  replacement_fault_hook = fail_at_step;
  save_object(ob, "obj/thing");
  replacement_fault_hook = nullptr;
  EXPECT_EQ(saved_text(), "#0:0\nx 1\n");
  EXPECT_FALSE(fs::exists(mudlib / "obj" / "thing.tmp"));
}

TEST_F(SaveFiles, RefusedAndUnusablePathsRaise) {
  object* ob = new_object({{"x"}});
  // The FIFO stands where the temporary file would go; an ordinary open for writing would wait
  // there for a reader.
  ASSERT_EQ(mkfifo((mudlib / "obj" / "fifo.tmp").c_str(), 0600), 0);
  fs::create_directory_symlink(root / "outside", mudlib / "out");
  struct Case {
    const char* path;
    const char* message;
  };
  // The first three paths are well formed but their temporary file cannot be opened: the directory
  // is missing, a FIFO is in the way, or the path leads through a linked directory. The last two
  // are refused for the path itself, before a file name with ".tmp" is formed, as the messages
  // show.
  const Case cases[] = {
      {"nowhere/thing", "Could not open nowhere/thing.tmp for a save.\n"},
      {"obj/fifo", "Could not open obj/fifo.tmp for a save.\n"},
      {"out/thing", "Could not open out/thing.tmp for a save.\n"},
      {"../outside/thing", "Illegal path: ../outside/thing\n"},
      {"obj/nul", "Illegal path: obj/nul\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(raised_message([&] { save_object(ob, c.path); }), c.message);
  }
  // An empty directory shows that neither the link nor the ".." path let a file through.
  EXPECT_TRUE(fs::is_empty(root / "outside"));

  auto saved = master_path_hook;
  // A refusal by the master becomes an error that names the function called, not the path.
  master_path_hook = [](const char*, object*, const char*, bool, path_string*) { return PATH_REFUSED; };
  EXPECT_EQ(raised_message([&] { save_object(ob, "obj/thing"); }), "Illegal use of save_object()\n");
  EXPECT_EQ(raised_message([&] { restore_object(ob, "obj/thing"); }), "Illegal use of restore_object()\n");
  // The replacement has a leading "/" for writing and none for reading, and both must lead to the
  // same file. The hook also checks which function name it is given.
  master_path_hook = [](const char*, object*, const char* efun, bool write, path_string* replacement) {
    replacement->assign(write ? "/obj/elsewhere" : "obj/elsewhere");
    EXPECT_STREQ(efun, write ? "save_object" : "restore_object");
    return PATH_REPLACED;
  };
  set_variable(ob, 0, num(8));
  save_object(ob, "obj/thing");
  EXPECT_EQ(saved_text("obj/elsewhere"), "#0:0\nx 8\n") << "the master's path is used";
  // Set to 0 so that the 8 found below must have come from the file.
  set_variable(ob, 0, num(0));
  EXPECT_EQ(restore_object(ob, "obj/thing"), 1);
  EXPECT_EQ(ob->variables[0].u.number, 8);
  // The hook is a global, so the old one has to come back for the tests that follow.
  master_path_hook = saved;
}

}  // namespace
