// Object lifecycle tests: a scratch mudlib in a temporary directory whose
// Vesk files are loaded, cloned, renamed and destructed through the real
// compiler and interpreter, with a master played by a loaded object.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "../support/mudlib_fixture.h"
#include "compiler/lexer.h"
#include "driver/heart_beat.h"

namespace {

using mudlib_test::test_master;
using vesk_test::call;

// Tests start with an empty scratch mudlib and no master of their own. Those that need one call
// use_master after SetUp and end with drop_master, since test_master is shared state that outlives
// the fixture object and holds a counted reference.
class ObjectLifecycle : public mudlib_test::ScratchMudlibTest {
 protected:
  void SetUp() override { start_scratch_mudlib("object_test"); }

  // A master played by a loaded object: its functions answer the applies.
  void use_master(const std::string& source) {
    // The master is loaded before the hooks below are installed, so its own load does not go
    // through them. They start to matter with the next file loaded or object destructed.
    write("obj/master.c", source);
    ASSERT_EQ(load("obj/master", &test_master), "obj/master");
    // This reference belongs to the test, not to the driver: the pointer stays readable even if
    // the master is destructed, until drop_master gives the reference back.
    add_object_ref(test_master);
    // The lambda captures nothing and reads test_master at each call, so once drop_master has run
    // it answers null rather than a freed object.
    object_hooks.master_object = [] { return test_master; };
    object_hooks.apply_master = mudlib_test::apply_to_test_master;
  }
  // Gives back the reference taken in use_master. The null check makes a second call, or a call
  // without a master, do nothing.
  void drop_master() {
    if (test_master) free_object(test_master);
    test_master = nullptr;
  }
};

TEST_F(ObjectLifecycle, NamesAreNormalisedAndCheckedBeforeTheFileIsTried) {
  write("room/church.c", "int x;\n");
  object* a = nullptr;
  // A leading "/" and a trailing ".c" are stripped before the lookup, so the different spellings
  // below must lead to the one object; a second object here would mean that a name was stored
  // unnormalised.
  EXPECT_EQ(load("/room/church.c", &a), "room/church");
  EXPECT_EQ(find_or_load_object("room/church"), a);
  EXPECT_EQ(find_loaded_object("//room/church.c"), a);
  EXPECT_EQ(name_table_lookup("room/church"), a);

  // The message tells how far each load got: "Illegal" means the name itself was refused, "Failed
  // to load file" that the name passed and no file was found. None of these files exists, so an
  // "Illegal" answer also shows that the check came before the search.
  const struct {
    std::string name;
    std::string result;
  } cases[] = {
      {"obj/torch#3", "error: Illegal file to load."},
      {"obj/torch#", "error: Failed to load file."},  // not a clone name; no file
      {"room/no such", "error: Illegal path name."},
      {"room/../x", "error: Illegal path name."},
      {std::string(197, 'a'), "error: Illegal path name."},  // refused, never cut
      {"room/missing", "error: Failed to load file."},
  };
  for (const auto& c : cases) EXPECT_EQ(load(c.name), c.result) << c.name;
}

TEST_F(ObjectLifecycle, InheritedFilesAreLoadedFirstWithinTheNestingLimit) {
  write("std/base.c", "int base_value() { return 7; }\n");
  write("obj/thing.c", "inherit \"std/base\";\nint value() { return base_value() * 6; }\n");
  object* thing = nullptr;
  ASSERT_EQ(load("obj/thing", &thing), "obj/thing");
  // find_loaded_object never loads anything, so finding std/base here proves that loading
  // obj/thing brought it in. The 42 below is the inherited 7 times 6.
  ASSERT_NE(find_loaded_object("std/base"), nullptr);
  EXPECT_EQ(call(thing, "value"), "42");

  write("obj/self.c", "inherit \"obj/self\";\n");
  EXPECT_EQ(load("obj/self"), "error: Illegal to inherit self.");
  write("obj/broken.c", "int f( {\n");
  write("obj/heir.c", "inherit \"obj/broken\";\n");
  // obj/heir has no mistake of its own; the failed compilation of the file it inherits must make
  // its own load fail too.
  EXPECT_EQ(load("obj/heir"), "error: Error in loading object");

  // c0 inherits c1 ... : 61 files load, 62 are one too deep.
  for (int i = 0; i <= 61; i++) {
    // In the chain directory c0 to c59 each inherit the next and c60 is the leaf, which makes 61
    // files. In the deep directory d0 to d60 inherit and d61 is the leaf, which makes 62, one
    // beyond the limit.
    std::string text = i < 60 ? "inherit \"chain/c" + std::to_string(i + 1) + "\";\n" : "int leaf;\n";
    write("chain/c" + std::to_string(i) + ".c", text);
    write("deep/d" + std::to_string(i) + ".c",
          i < 61 ? "inherit \"deep/d" + std::to_string(i + 1) + "\";\n" : "int leaf;\n");
  }
  EXPECT_EQ(load("chain/c0"), "chain/c0");
  EXPECT_EQ(load("deep/d0"), "error: Too deep inheritance nesting.");
  // A load refused halfway must not leave the outermost object in the name table.
  EXPECT_EQ(find_loaded_object("deep/d0"), nullptr);
}

TEST_F(ObjectLifecycle, CreationRunsInitialisersAndResetAndClonesCountUp) {
  // The starting values reveal the order of creation: arg begins at -1 and reset stores its
  // argument, so reading 0 afterwards means that reset(0) ran after the initialisers. In the
  // opposite order arg would end as -1.
  write("obj/torch.c",
        "int lit = 5; int resets; int arg = -1;\n"
        "void reset(int a) { resets++; arg = a; }\n"
        "int lit() { return lit; } int resets() { return resets; } int arg() { return arg; }\n"
        "object make() { return clone_object(\"obj/torch\"); }\n"
        "int clean_up() { return 0; }\n");
  object* bp = nullptr;
  ASSERT_EQ(load("obj/torch", &bp), "obj/torch");
  EXPECT_EQ(call(bp, "lit"), "5");
  EXPECT_EQ(call(bp, "resets"), "1");
  EXPECT_EQ(call(bp, "arg"), "0");
  EXPECT_TRUE(bp->flags & O_WILL_CLEAN_UP);
  EXPECT_FALSE(bp->flags & O_CLONE);

  object* first = nullptr;
  // Called from C++, clone_object has no interpreter frame to catch a runtime error;
  // run_with_recovery turns one into a false result, so the test fails instead of being torn down.
  ASSERT_TRUE(run_with_recovery([&] { first = clone_object("obj/torch"); }));
  ASSERT_NE(first, nullptr);
  std::string name = first->name;
  ASSERT_EQ(name.rfind("obj/torch#", 0), 0u);
  // The prefix "obj/torch#" is 10 characters long, so the rest is the clone number: "obj/torch#7"
  // gives 7, and the clone made at the end must then be number 8.
  long n = std::stol(name.substr(10));
  EXPECT_TRUE(first->flags & O_CLONE);
  EXPECT_TRUE(first->flags & O_WILL_CLEAN_UP);
  // The program is shared but the variables are not: the clone runs its own initialisers and its
  // own reset, so its resets reads 1 and not 2.
  EXPECT_EQ(first->prog, bp->prog);
  EXPECT_EQ(call(first, "lit"), "5");
  EXPECT_EQ(call(first, "resets"), "1");
  destruct_object(first);
  release_destructed_objects();
  // The counter goes on, whatever was destructed meanwhile.
  EXPECT_EQ(call(bp, "make"), "OBJ(obj/torch#" + std::to_string(n + 1) + ")");
}

TEST_F(ObjectLifecycle, ClonesOfMovedOrClonedBlueprintsAreRefused) {
  write("obj/box.c", "object make(string s) { return clone_object(s); }\n");
  object* box = nullptr;
  ASSERT_EQ(load("obj/box", &box), "obj/box");
  object* room = nullptr;
  write("room/r.c", "int x;\n");
  ASSERT_EQ(load("room/r", &room), "room/r");
  // The environment is set by hand to put the blueprint inside a room without any move code. It
  // has to be cleared again before the next clone, which would otherwise be refused as well.
  box->environment = room;
  EXPECT_EQ(call(box, "make", {vesk_test::borrowed("obj/box")}), "error: Cloning a bad object !");
  box->environment = nullptr;
  // A blueprint with a heart beat loses it when it is cloned.
  set_heart_beat(box, 1);
  // Without this check the test after cloning would also pass if the heart beat had never been
  // switched on.
  ASSERT_TRUE(box->flags & O_HEART_BEAT);
  std::string made = call(box, "make", {vesk_test::borrowed("obj/box")});
  EXPECT_FALSE(box->flags & O_HEART_BEAT);
  ASSERT_EQ(made.rfind("OBJ(obj/box#", 0), 0u);
  // Cuts the name out of "OBJ(...)": 4 characters go in front and 1 behind, so "OBJ(obj/box#5)"
  // with 14 characters yields the 9 of "obj/box#5".
  std::string clone_name = made.substr(4, made.size() - 5);
  object* clone = find_loaded_object(clone_name.c_str());
  ASSERT_NE(clone, nullptr);
  // The clone exists and was just found under this name, yet loading it is refused: a name with a
  // clone number can be looked up but never loaded.
  EXPECT_EQ(load(clone_name), "error: Illegal file to load.");
  // A renamed clone may be cloned.
  ASSERT_TRUE(run_with_recovery([&] { rename_object(clone, "obj/special"); }));
  EXPECT_EQ(find_loaded_object(clone_name.c_str()), nullptr);
  EXPECT_EQ(find_loaded_object("obj/special"), clone);
  // No file obj/special.c exists, so the clone can only come from the renamed object in the name
  // table, and its number follows the new name.
  EXPECT_EQ(call(box, "make", {vesk_test::borrowed("obj/special")}).rfind("OBJ(obj/special#", 0), 0u);
  // Two refusals: a name that another object already holds, and a name that looks like a clone's.
  // Both raise a runtime error, which run_with_recovery reports as false.
  EXPECT_FALSE(run_with_recovery([&] { rename_object(clone, "room/r"); }));
  EXPECT_STREQ(runtime_error_message, "Attempt to rename to object 'room/r'\n");
  EXPECT_FALSE(run_with_recovery([&] { rename_object(clone, "room/x#4"); }));
  EXPECT_STREQ(runtime_error_message, "Illegal name to rename_object: 'room/x#4'.\n");
}

TEST_F(ObjectLifecycle, DestructionIsImmediateForNamesAndReleasedLater) {
  write("obj/victim.c",
        "int gone() { destruct(this_object()); return find_object(\"obj/victim\") ? 1 : 0; }\n");
  object* victim = nullptr;
  ASSERT_EQ(load("obj/victim", &victim), "obj/victim");
  // Our own reference keeps the memory valid through release_destructed_objects, so the flag, the
  // address and the count can still be read below.
  add_object_ref(victim);
  // The function destructs its own object and still runs to its end; by the time it calls
  // find_object the name is already gone, hence 0.
  EXPECT_EQ(call(victim, "gone"), "0");
  EXPECT_TRUE(is_destructed(victim));
  EXPECT_EQ(destructed_list, victim);
  EXPECT_EQ(find_loaded_object("obj/victim"), nullptr);
  object* again = nullptr;
  EXPECT_EQ(load("obj/victim", &again), "obj/victim");
  // The old object's memory is still held, so the new one cannot have been given the same address
  // and the comparison means something.
  EXPECT_NE(again, victim);
  release_destructed_objects();
  EXPECT_EQ(destructed_list, nullptr);
  EXPECT_EQ(victim->ref, 1u);  // ours; the list's reference went
  // Read after the release and before our last reference goes: the object is counted until its
  // memory is freed, not just until it is destructed.
  int before = object_count;
  free_object(victim);
  EXPECT_EQ(object_count, before - 1);

  svalue missing = vesk_test::borrowed("obj/none");
  EXPECT_FALSE(run_with_recovery([&] { destruct_object(&missing); }));
  EXPECT_STREQ(runtime_error_message, "destruct_object: Could not find obj/none\n");
}

TEST_F(ObjectLifecycle, TheMasterDecidesDestructionCreatorsAndVirtualObjects) {
  // The answers are variables of the master, so each step below changes one of them and leaves the
  // others. creator starts at 1 because a 0 from creator_file would refuse obj/thing.
  use_master(
      "mixed answer = 0; mixed creator = 1; mixed made;\n"
      "void set_answer(mixed a) { answer = a; }\n"
      "void set_creator(mixed c) { creator = c; }\n"
      "void set_made(mixed m) { made = m; }\n"
      "mixed prepare_destruct(object ob) { return answer; }\n"
      "mixed creator_file(string name) { return creator; }\n"
      "mixed compile_object(string file) { return made; }\n");
  write("obj/thing.c", "int x;\n");
  object* thing = nullptr;
  ASSERT_EQ(load("obj/thing", &thing), "obj/thing");

  call(test_master, "set_answer", {number_value(1)});
  svalue v{};
  v.type = T_OBJECT;
  v.u.ob = thing;
  ASSERT_TRUE(run_with_recovery([&] { destruct_object(&v); }));
  EXPECT_FALSE(is_destructed(thing));  // a nonzero answer keeps it
  call(test_master, "set_answer", {vesk_test::borrowed("Not now.\n")});
  // A string answer differs from a nonzero number: the number keeps the object silently, the
  // string also raises an error with that text as its message.
  EXPECT_FALSE(run_with_recovery([&] { destruct_object(&v); }));
  EXPECT_STREQ(runtime_error_message, "Not now.\n");
  call(test_master, "set_answer", {number_value(0)});
  ASSERT_TRUE(run_with_recovery([&] { destruct_object(&v); }));
  EXPECT_TRUE(is_destructed(thing));

  // creator_file answering 0 leaves no object behind.
  call(test_master, "set_creator", {number_value(0)});
  write("obj/other.c", "int y;\n");
  EXPECT_EQ(load("obj/other"), "error: Illegal object to load.");
  EXPECT_EQ(find_loaded_object("obj/other"), nullptr);
  // Must be set back before the next load, which would otherwise be refused like the one above.
  call(test_master, "set_creator", {number_value(1)});

  // compile_object: a live object of the table is renamed; a destructed
  // one is a failed load, not a crash.
  object* stand_in = nullptr;
  ASSERT_EQ(load("obj/other", &stand_in), "obj/other");
  svalue s{};
  s.type = T_OBJECT;
  s.u.ob = stand_in;
  call(test_master, "set_made", {s});
  // There is no file virtual/thing.c, so the load falls back on the master's compile_object. The
  // object it returns takes the requested name and gives up its old one, so obj/other is no longer
  // found.
  EXPECT_EQ(load("virtual/thing"), "virtual/thing");
  EXPECT_EQ(find_loaded_object("virtual/thing"), stand_in);
  EXPECT_EQ(find_loaded_object("obj/other"), nullptr);
  forced_destruct(stand_in);
  EXPECT_EQ(load("virtual/other"), "error: Failed to load file.");
  call(test_master, "set_made", {number_value(0)});
  drop_master();
}

TEST_F(ObjectLifecycle, LivingNamesNeedTheirFlags) {
  write("obj/dog.c", "void name(string s) { set_living_name(s); }\n");
  object* dog = nullptr;
  ASSERT_EQ(load("obj/dog", &dog), "obj/dog");
  call(dog, "name", {vesk_test::borrowed("rex")});
  EXPECT_EQ(find_living_by_name("rex", false), nullptr);  // not living yet
  // The name is stored already; the lookup filters by flags. Passing false asks for
  // O_ENABLE_COMMANDS, passing true for O_ONCE_INTERACTIVE as well.
  dog->flags |= O_ENABLE_COMMANDS;
  EXPECT_EQ(find_living_by_name("rex", false), dog);
  EXPECT_EQ(find_living_by_name("rex", true), nullptr);
  dog->flags |= O_ONCE_INTERACTIVE;
  EXPECT_EQ(find_living_by_name("rex", true), dog);
  call(dog, "name", {vesk_test::borrowed("fido")});
  EXPECT_EQ(find_living_by_name("rex", false), nullptr);
  EXPECT_EQ(find_living_by_name("fido", false), dog);
  // Taken after the renaming, which replaced "rex" by "fido", so destruction has exactly one name
  // to remove.
  int names = living_table_stats.names;
  destruct_object(dog);
  EXPECT_EQ(living_table_stats.names, names - 1);
  EXPECT_EQ(find_living_by_name("fido", false), nullptr);
}

TEST_F(ObjectLifecycle, DebugInfoWalksTheObjectListNewestFirst) {
  write("obj/a.c", "mixed walk(mixed x) { return x ? debug_info(2, x) : debug_info(2); }\n"
                   "mixed nth(int n) { return debug_info(2, n); }\n"
                   "mixed bad() { return debug_info(5); }\n");
  write("obj/b.c", "int b;\n");
  object* a = nullptr;
  object* b = nullptr;
  ASSERT_EQ(load("obj/a", &a), "obj/a");
  ASSERT_EQ(load("obj/b", &b), "obj/b");
  // obj/b was loaded last and heads the list. Given an object, debug_info(2) answers the one after
  // it, and given a number it counts from 0, so 1 is obj/a and 2 lies past the end and gives 0.
  EXPECT_EQ(call(a, "walk", {number_value(0)}), "OBJ(obj/b)");
  svalue v{};
  v.type = T_OBJECT;
  v.u.ob = b;
  EXPECT_EQ(call(a, "walk", {v}), "OBJ(obj/a)");
  EXPECT_EQ(call(a, "nth", {number_value(1)}), "OBJ(obj/a)");
  EXPECT_EQ(call(a, "nth", {number_value(2)}), "0");
  EXPECT_EQ(call(a, "bad"), "error: Bad argument 1 to debug_info()");
}

TEST_F(ObjectLifecycle, DebugInfoOfAProgramShowsItsSizesInTheirColumns) {
  write("obj/p.c", "int x, y;\nmixed show(object o) { return debug_info(1, o); }\n");
  object* p = nullptr;
  ASSERT_EQ(load("obj/p", &p), "obj/p");
  ::testing::internal::CaptureStdout();
  svalue v{};
  v.type = T_OBJECT;
  v.u.ob = p;
  EXPECT_EQ(call(p, "show", {v}), "0");
  std::string out = ::testing::internal::GetCapturedStdout();
  char size_line[64], total_line[64];
  // The expected lines are built from the program's own fields, since the sizes depend on the
  // compiler. The space flag puts a blank before a positive number even when it fills the width:
  // 123456 prints as " 123456".
  std::snprintf(size_line, sizeof size_line, "program size    % 6d\n", int(p->prog->code_size));
  std::snprintf(total_line, sizeof total_line, "total size      % 6d\n", int(p->prog->block_size));
  EXPECT_NE(out.find("Name: 'obj/p.c'\n"), std::string::npos) << out;
  EXPECT_NE(out.find(size_line), std::string::npos) << out;
  // Two variables at 8 bytes each make the 16.
  EXPECT_NE(out.find("num vars:      2 (  16)\n"), std::string::npos) << out;
  EXPECT_NE(out.find(total_line), std::string::npos) << out;
  // The sizes take a sign column: a positive size is led by a space.
  EXPECT_NE(out.find("program size     "), std::string::npos) << out;
}

TEST_F(ObjectLifecycle, InheritListNamesTheProgramsBreadthFirst) {
  write("std/base.c", "int b;\n");
  write("std/left.c", "inherit \"std/base\";\n");
  write("std/right.c", "int r;\n");
  write("obj/top.c", "inherit \"std/left\";\ninherit \"std/right\";\n"
                     "mixed list(mixed o) { return o ? inherit_list(o) : inherit_list(); }\n");
  object* top = nullptr;
  ASSERT_EQ(load("obj/top", &top), "obj/top");
  svalue none = number_value(0);
  // A zero makes list call inherit_list without an argument, which describes the calling object.
  // Both direct parents come before std/base; a depth-first walk would put std/base ahead of
  // std/right.
  EXPECT_EQ(call(top, "list", {none}), "({ \"obj/top.c\", \"std/left.c\", \"std/right.c\", \"std/base.c\" })");
  object* right = find_loaded_object("std/right");
  ASSERT_NE(right, nullptr);
  svalue v{};
  v.type = T_OBJECT;
  v.u.ob = right;
  EXPECT_EQ(call(top, "list", {v}), "({ \"std/right.c\" })");
}

TEST_F(ObjectLifecycle, TheAutoIncludeStringIsSetWithTheMastersLeave) {
  use_master(
      "int allowed;\n"
      "string creator_file(string name) { return \"joe\"; }\n"
      "void allow(int a) { allowed = a; }\n"
      "int privilege_violation(string what, object who, mixed arg) { return allowed; }\n"
      "void set(string s) { set_auto_include_string(s); }\n");
  // The privilege question and the master's own leave go through these.
  error_hooks.apply_master = mudlib_test::apply_to_test_master;
  call_hooks.master_object = [] { return test_master; };
  write("obj/setter.c", "void set(string s) { set_auto_include_string(s); }\n");
  object* setter = nullptr;
  ASSERT_EQ(load("obj/setter", &setter), "obj/setter");
  svalue text = string_value(const_cast<char*>("#define ANSWER 42\n#define TWO 2"), STRING_BORROWED);

  // Refused by the master: nothing is put in front of later files.
  svalue no = number_value(0);
  call(test_master, "allow", {no});
  // The call returns 0 whether or not the string was accepted, so only the #ifdef in the next file
  // shows that it was refused.
  EXPECT_EQ(call(setter, "set", {text}), "0");
  write("obj/plain.c", "#ifdef ANSWER\nint f() { return 1; }\n#else\nint f() { return 0; }\n#endif\n");
  object* plain = nullptr;
  ASSERT_EQ(load("obj/plain", &plain), "obj/plain");
  EXPECT_EQ(call(plain, "f"), "0");

  // The master itself may always; lines of later files keep their numbers.
  EXPECT_EQ(call(test_master, "set", {text}), "0");
  write("obj/auto.c", "int f() { return ANSWER * TWO; }\nint g() { return __LINE__; }\n");
  object* with_text = nullptr;
  ASSERT_EQ(load("obj/auto", &with_text), "obj/auto");
  // 42 times 2. The line number checked next is 2, although two lines of definitions were put in
  // front of the file.
  EXPECT_EQ(call(with_text, "f"), "84");
  EXPECT_EQ(call(with_text, "g"), "2");
  // The string is kept outside the scratch mudlib and would be put in front of files that later
  // tests load.
  drop_auto_include_string();
  drop_master();
}

TEST_F(ObjectLifecycle, TheObjectDumpCountsEveryKindOfValue) {
  write("obj/full.c",
        "mixed s = \"text\"; mixed a = ({ 1, ({ 2 }) }); mixed m = ([ 1: 2 ]);\n"
        "mixed q; mixed y;\n");
  object* full = nullptr;
  ASSERT_EQ(load("obj/full", &full), "obj/full");
  // A quoted array and a symbol, as the closure code makes them.
  svalue* a = &full->variables[1];
  // Variables are indexed in the order of their declaration: s, a, m, q, y are 0 to 4. q and y
  // were left at 0 by the source so that they can be filled by hand here.
  svalue* q = &full->variables[3];
  copy_value_into(q, a);
  q->type = T_QUOTED_ARRAY;
  q->x = 1;
  svalue* y = &full->variables[4];
  y->type = T_SYMBOL;
  y->x = 1;
  y->u.string = share_string("sym");
  dumpallobj();
  std::ifstream in(mudlib / "OBJ_DUMP");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line.rfind("obj/full ", 0), 0u) << line;
  EXPECT_NE(line.find(" -- (0) "), std::string::npos) << line;
}

}  // namespace

// Stands after the end of the unnamed namespace, whose ObjectLifecycle is still visible throughout
// this source file.
TEST_F(ObjectLifecycle, FunctionlistReportsTheChosenItemsOfTheChosenFunctions) {
  write("obj/base.c", "int bfun(int q) { return q; }\nvoid heart_beat() {}\nprivate int bpriv() { return 0; }\n");
  write("obj/g.c", "int g() { return 1; }\n");
  // The prototype comes before the inherit that supplies the body, so the function's own entry in
  // obj/r redirects to the inherited one; the case with flags 2 below reads both.
  write("obj/r.c", "int g();\ninherit \"obj/g\";\n");
  write("obj/f.c",
        "inherit \"obj/base\";\n"
        "private int priv() { return 1; }\n"
        "static int stat() { return 2; }\n"
        "int proto();\n"
        "varargs string pub(int a, string b) { return \"x\"; }\n"
        "mixed fl(mixed ob, mixed flags) { return functionlist(ob, flags); }\n"
        "mixed fl1(mixed ob) { return functionlist(ob); }\n");
  object* f = nullptr;
  ASSERT_EQ(load("obj/f", &f), "obj/f");
  // Loaded only to be in the name table: functionlist takes an object by name but does not load
  // it, as the obj/not_loaded case shows.
  ASSERT_EQ(load("obj/r"), "obj/r");
  svalue self{};
  self.type = T_OBJECT;
  self.u.ob = f;
  // Flag words use bit 31, so the unsigned bits are carried over into a signed number; the same
  // bit shows up as -2147483648 in the results.
  auto flags = [](uint32_t bits) { return number_value(static_cast<int32_t>(bits)); };
  struct functionlist_case {
    svalue ob;
    svalue flags;
    const char* result;
  };
  // The low bits choose the items: 1 name, 2 flags, 4 return type, 8 argument count. The flag
  // words are sums: priv has 268435456 + 2048, where 2048 is FN_INVISIBLE, proto has 2048 + 512
  // for FN_NO_BODY, and bpriv is priv's word with the -2147483648 of the inherited functions
  // added.
  const functionlist_case cases[] = {
      // Every function, in index order: name, flags, return type, argument
      // count. Functions outside the name index (private, undefined) carry
      // FN_INVISIBLE, an undefined one FN_NO_BODY as well.
      {self, flags(15),
       "({ \"bfun\", -2147483648, 1, 1, \"heart_beat\", -2147483648, 3, 0, \"bpriv\", -1879046144, 1, 0, "
       "\"priv\", 268437504, 1, 0, \"stat\", 1073741824, 1, 0, \"proto\", 2560, 1, 0, "
       "\"pub\", 67108864, 2, 2, \"fl\", 0, 7, 2, \"fl1\", 0, 7, 1 })"},
      {self, flags(4 | 8), "({ 1, 1, 3, 0, 1, 0, 1, 0, 1, 0, 1, 0, 2, 2, 7, 2, 7, 1 })"},
      {self, flags(0), "({ })"},
      // Any of MOD_STATIC, MOD_PRIVATE, FN_INVISIBLE: the name index only,
      // less the functions with the MOD_STATIC or MOD_PRIVATE bits asked.
      {self, flags(MOD_STATIC | 1), "({ \"bfun\", \"heart_beat\", \"pub\", \"fl\", \"fl1\" })"},
      {self, flags(MOD_PRIVATE | 1), "({ \"bfun\", \"heart_beat\", \"stat\", \"pub\", \"fl\", \"fl1\" })"},
      {self, flags(FN_INVISIBLE | 1), "({ \"bfun\", \"heart_beat\", \"stat\", \"pub\", \"fl\", \"fl1\" })"},
      // A loaded object by name, with or without "/" and ".c".
      {vesk_test::borrowed("/obj/f.c"), flags(MOD_STATIC | MOD_PRIVATE | 1), "({ \"bfun\", \"heart_beat\", \"pub\", \"fl\", \"fl1\" })"},
      // The redirect entry of a prototype reports its own word's flags.
      {vesk_test::borrowed("obj/r"), flags(2), "({ -2146959360, -2147483648 })"},
      {vesk_test::borrowed("obj/not_loaded"), flags(1), "error: Bad argument 1 to functionlist()"},
      {self, vesk_test::borrowed("1"), "error: Bad argument 2 to functionlist()"},
  };
  for (const functionlist_case& c : cases) EXPECT_EQ(call(f, "fl", {c.ob, c.flags}), c.result);
  // Leaving the flags out gives the names of all functions, private and undefined ones included,
  // as the flag 1 alone would.
  EXPECT_EQ(call(f, "fl1", {self}),
            "({ \"bfun\", \"heart_beat\", \"bpriv\", \"priv\", \"stat\", \"proto\", \"pub\", \"fl\", \"fl1\" })");
}
