// The simul_efun object on a scratch mudlib: the master names it, programs
// call its public functions like efuns, a reload keeps the entry numbers of
// functions whose argument count stayed, a missing object is a runtime
// error at the call, and process_string's "@@" calls into loaded objects.
#include <gtest/gtest.h>

#include <string>

#include "../support/mudlib_fixture.h"
#include "compiler/identifiers.h"
#include "world/simul_efun.h"

namespace {

using mudlib_test::test_master;
using vesk_test::call;

// Runs each test with a master whose get_simul_efun can be chosen, and afterwards clears the
// simul_efun table, which is global and would otherwise carry entry numbers into the next test.
class SimulEfun : public mudlib_test::ScratchMudlibTest {
 protected:
  void SetUp() override {
    start_scratch_mudlib("simul_efun_test");
    if (HasFatalFailure()) return;
    install_simul_efun();
    answer_applies_from_test_master();
  }

  void TearDown() override {
    destruct_all_objects();
    // No simul_efun object and no entries for the tests that follow.
    error_hooks.apply_master = nullptr;
    // With the master's hook gone nothing can name an object, so this call drops the current one;
    // the table is cleared only after that.
    get_simul_efun(false, nullptr);
    clear_simul_efun_table_for_tests();
    ScratchMudlibTest::TearDown();
  }

  // The argument is the body of the master's get_simul_efun, so each test decides what the master
  // answers and may also run code first.
  void use_master(const std::string& get_simul_efun_body) {
    write("obj/master.c", "mixed get_simul_efun() { " + get_simul_efun_body +
                              " }\nstring creator_file(string file) { return \"joe\"; }\n");
    ASSERT_EQ(load("obj/master", &test_master), "obj/master");
  }

  // Needed before a second use_master in the same test, so that the changed source is compiled
  // instead of the old master being found. test_master is cleared first, so that nothing is asked
  // of an object that is being destructed.
  void drop_master() {
    object* m = test_master;
    test_master = nullptr;
    forced_destruct(m);
    release_destructed_objects();
  }

  // get_simul_efun as start-up or a later call runs it: the object's name
  // ("none"), with "fatal" added when start-up would end.
  std::string ask(bool at_start_up = false) {
    bool fatal = false;
    object* ob = nullptr;
    reset_eval_cost();
    // An error raised inside would make run_with_recovery return false, so a missing object must
    // be reported through ob and fatal alone.
    EXPECT_TRUE(run_with_recovery([&] { ob = get_simul_efun(at_start_up, &fatal); }));
    std::string text = ob ? ob->name : "none";
    return fatal ? text + " fatal" : text;
  }

  // Gives -1 when the name is unknown or has no global meaning; otherwise the number stored with
  // the global identifier, which is the index into simul_efun_table.
  static int32_t entry_number(const char* name) {
    identifier* id = find_identifier(name);
    identifier* g = id ? find_shadowed(id, ID_GLOBAL) : nullptr;
    return g ? g->global.simul_efun_index : -1;
  }
};

// tell, twice and sum can be called by other programs, while the static and the private function
// must not get an entry. sum is varargs, so sum(1, 2) is valid and gives 3 with c as 0.
const char* kSimulEfuns =
    "int tell(string s) { return strlen(s); }\n"
    "int twice(int x) { return x * 2; }\n"
    "static int hidden() { return 1; }\n"
    "private int secret() { return 2; }\n"
    "varargs int sum(int a, int b, int c) { return a + b + c; }\n";

TEST_F(SimulEfun, ProgramsCallPublicFunctionsOfTheObjectTheMasterNames) {
  write("obj/simul_efun.c", kSimulEfuns);
  ASSERT_EQ(load("obj/simul_efun"), "obj/simul_efun");
  // The leading "/" is there on purpose: the name recorded afterwards has none.
  use_master("return \"/obj/simul_efun\";");
  EXPECT_EQ(ask(true), "obj/simul_efun");
  EXPECT_STREQ(simul_efun_file_name, "obj/simul_efun");
  EXPECT_GE(entry_number("tell"), 0);
  EXPECT_GE(entry_number("twice"), 0);
  EXPECT_GE(entry_number("sum"), 0);
  EXPECT_EQ(entry_number("hidden"), -1) << "a static function is no simul_efun";
  EXPECT_EQ(entry_number("secret"), -1);

  write("obj/user.c",
        "int a() { return tell(\"abcd\"); }\n"
        "int b() { return twice(21); }\n"
        "int c() { return sum(1, 2) + sum(1, 2, 3); }\n"
        "int d() { return this_object() == previous_object(); }\n");
  object* user = nullptr;
  ASSERT_EQ(load("obj/user", &user), "obj/user");
  EXPECT_EQ(call(user, "a"), "4");
  EXPECT_EQ(call(user, "b"), "42");
  // sum(1, 2) is 3 and sum(1, 2, 3) is 6, together 9.
  EXPECT_EQ(call(user, "c"), "9");

  // twice takes one argument, so the wrong count is already found when the program is compiled,
  // and the load fails.
  write("obj/bad.c", "int f() { return twice(1, 2); }\n");
  EXPECT_EQ(load("obj/bad"), "error: Error in loading object");
}

TEST_F(SimulEfun, InheritedFunctionsRunOnTheirOwnVariables) {
  write("std/counter.c",
        "int counter;\n"
        "int bump() { return ++counter; }\n"
        "static int scaled() { return counter * 10; }\n"
        "int peek() { return scaled(); }\n");
  // own is declared before the inherit, so the inherited counter is not the first variable of the
  // object. If bump() ran without the offset of its own program, it would change own instead.
  write("obj/simul_efun.c",
        "int own = 100;\n"
        "inherit \"std/counter\";\n"
        "int own_bump() { own += 5; return own + counter; }\n");
  ASSERT_EQ(load("obj/simul_efun"), "obj/simul_efun");
  use_master("return \"obj/simul_efun\";");
  ASSERT_EQ(ask(), "obj/simul_efun");
  EXPECT_EQ(entry_number("scaled"), -1);
  write("obj/user.c", "mixed f() { return ({ bump(), bump(), peek(), own_bump(), bump() }); }\n");
  object* user = nullptr;
  ASSERT_EQ(load("obj/user", &user), "obj/user");
  // bump() gives 1 and 2, and peek() gives 2 * 10 = 20 through the static scaled(). own_bump()
  // raises own to 105 and adds counter, giving 107, and the last bump() gives 3.
  EXPECT_EQ(call(user, "f"), "({ 1, 2, 20, 107, 3 })");
}

TEST_F(SimulEfun, AReloadKeepsEntryNumbersWhileTheArgumentCountStays) {
  write("obj/simul_efun.c", kSimulEfuns);
  object* first = nullptr;
  ASSERT_EQ(load("obj/simul_efun", &first), "obj/simul_efun");
  // The first string names the object itself and the others are further files to search. The 3
  // ends the list, so "obj/never" is not taken up.
  use_master("return ({ \"obj/simul_efun\", \"obj/more\", 3, \"obj/never\" });");
  ASSERT_EQ(ask(), "obj/simul_efun");
  int32_t tell = entry_number("tell");
  int32_t twice = entry_number("twice");
  write("obj/user.c", "int a() { return tell(\"abc\"); }\nint b() { return twice(5); }\n");
  object* user = nullptr;
  ASSERT_EQ(load("obj/user", &user), "obj/user");
  EXPECT_EQ(call(user, "a"), "3");
  // The further files of the array answer, up to the first non-string.
  const char* const* files = call_hooks.simul_efun_files();
  ASSERT_NE(files, nullptr);
  EXPECT_STREQ(files[0], "obj/more");
  EXPECT_EQ(files[1], nullptr);

  // The object goes; a new one has tell taking any number of arguments.
  forced_destruct(first);
  release_destructed_objects();
  // tell changes from one fixed argument to varargs with two, which costs it its entry, while
  // twice keeps its argument count and so its number.
  write("obj/simul_efun.c",
        "varargs int tell(string s, int n) { return strlen(s) + n; }\n"
        "int twice(int x) { return x * 2; }\n"
        "int triple(int x) { return x * 3; }\n"
        "int quad(int x) { return x * 4; }\n");
  ASSERT_EQ(load("obj/simul_efun"), "obj/simul_efun");
  ASSERT_EQ(ask(), "obj/simul_efun");
  EXPECT_EQ(entry_number("twice"), twice);
  // Programs compiled earlier carry the old number, so reusing it for a function with other
  // arguments would break their calls.
  EXPECT_NE(entry_number("tell"), tell);
  EXPECT_GE(entry_number("triple"), 0);
  EXPECT_FALSE(simul_efun_table[tell]->defined) << "the old entry of tell vanished";
  // With no start address the entry cannot be called directly, and the call has to go by name.
  EXPECT_EQ(simul_efun_table[tell]->call.function_start, nullptr);
  // The old program still works: twice directly, the old tell by name.
  EXPECT_EQ(call(user, "b"), "10");
  // The old program passes only "abc", so n is 0 in the new tell and the result is 3 + 0.
  EXPECT_EQ(call(user, "a"), "3");
  // New programs see the new signature.
  write("obj/user2.c",
        "int a() { return tell(\"abc\", 4); }\nint c() { return triple(3); }\nint d() { return quad(3); }\n");
  object* user2 = nullptr;
  ASSERT_EQ(load("obj/user2", &user2), "obj/user2");
  EXPECT_EQ(call(user2, "a"), "7");
  EXPECT_EQ(call(user2, "c"), "9");

  // Reloading the first version brings tell's first entry back.
  object* second = find_loaded_object("obj/simul_efun");
  forced_destruct(second);
  release_destructed_objects();
  write("obj/simul_efun.c", kSimulEfuns);
  ASSERT_EQ(load("obj/simul_efun"), "obj/simul_efun");
  ASSERT_EQ(ask(), "obj/simul_efun");
  // The argument count matches the first entry again, so its number is taken up instead of a new
  // one being made.
  EXPECT_EQ(entry_number("tell"), tell);
  EXPECT_TRUE(simul_efun_table[tell]->defined);
  EXPECT_EQ(entry_number("triple"), -1);
  // A function gone from the object is looked for in the further files.
  write("obj/more.c", "int triple(int x) { return x * 30; }\n");
  // user2 was compiled while triple existed. The function is now found in obj/more, whose version
  // multiplies by 30: 3 * 30 = 90.
  EXPECT_EQ(call(user2, "c"), "90");
  // quad is neither in the object nor in obj/more, so the call ends in an error.
  EXPECT_EQ(call(user2, "d"), "error: Calling a vanished simul_efun");
}

TEST_F(SimulEfun, AMissingObjectEndsStartUpButLaterOnlyTheCall) {
  write("obj/simul_efun.c", kSimulEfuns);
  object* ob = nullptr;
  ASSERT_EQ(load("obj/simul_efun", &ob), "obj/simul_efun");
  use_master("return \"obj/simul_efun\";");
  ASSERT_EQ(ask(), "obj/simul_efun");
  write("obj/user.c", "int b() { return twice(5); }\n");
  object* user = nullptr;
  ASSERT_EQ(load("obj/user", &user), "obj/user");
  EXPECT_EQ(call(user, "b"), "10");

  forced_destruct(ob);
  release_destructed_objects();
  // This master only names the object and does not load it, so asking again at the call does not
  // help.
  EXPECT_EQ(call(user, "b"), "error: Couldn't load simul_efun object");
  // The same missing object is fatal at start-up but, on the next line, merely gives none later
  // on.
  EXPECT_EQ(ask(true), "none fatal");
  EXPECT_EQ(ask(false), "none");
  // The call itself asks the master again, which may load it.
  drop_master();
  // The call_other makes the master load the object before naming it, which is what lets the next
  // call succeed.
  use_master("call_other(\"obj/simul_efun\", \"twice\", 0); return \"obj/simul_efun\";");
  EXPECT_EQ(call(user, "b"), "10");

  // Answers that name nothing: the world runs without simul_efuns.
  drop_master();
  use_master("return 7;");
  // An answer that is no name is a valid choice to have no simul_efuns, so it is not fatal even at
  // start-up.
  EXPECT_EQ(ask(true), "none");
  // The entries made for the earlier object must no longer be visible to programs compiled from
  // now on.
  EXPECT_EQ(entry_number("twice"), -1);
  drop_master();
  use_master("return ({});");
  EXPECT_EQ(ask(true), "none");
}

TEST_F(SimulEfun, EntriesFrom256OnAreCalledByName) {
  std::string source;
  // 260 functions go past entry 255, and each adds its own number, so a call that reached the
  // wrong function would show in the sum.
  for (int i = 0; i < 260; i++)
    source += "int se_f" + std::to_string(i) + "(int x) { return x + " + std::to_string(i) + "; }\n";
  write("obj/simul_efun.c", source);
  ASSERT_EQ(load("obj/simul_efun"), "obj/simul_efun");
  use_master("return \"obj/simul_efun\";");
  ASSERT_EQ(ask(), "obj/simul_efun");
  ASSERT_EQ(simul_efun_count, 260);
  int32_t low = entry_number("se_f3"), high = entry_number("se_f258");
  // The entry numbers need not follow the order in the source, so the test first makes sure that
  // its two samples lie on either side of 256.
  ASSERT_LT(low, 256);
  ASSERT_GE(high, 256);
  EXPECT_NE(simul_efun_table[low]->call.function_start, nullptr);
  // Entries from 256 on get no start address, which sends their calls through the lookup by name.
  EXPECT_EQ(simul_efun_table[high]->call.function_start, nullptr);
  write("obj/user.c", "mixed f() { return ({ se_f3(1), se_f258(1), se_f259(2) }); }\n");
  object* user = nullptr;
  ASSERT_EQ(load("obj/user", &user), "obj/user");
  // The results are 1 + 3, 1 + 258 and 2 + 259.
  EXPECT_EQ(call(user, "f"), "({ 4, 259, 261 })");
}

// Uses the same set-up under another name, so that these tests form a group of their own.
class ProcessString : public SimulEfun {};

TEST_F(ProcessString, CallsFunctionsOfLoadedObjects) {
  // number() returns no string and quiet() is static, for the cases in which a call must not be
  // replaced. f() lets the same text be processed from inside this object as well.
  write("obj/sign.c",
        "string query_name() { return \"a sign\"; }\n"
        "string join(string a, string b) { return a + \"+\" + b; }\n"
        "int number() { return 5; }\n"
        "static string quiet() { return \"hidden\"; }\n"
        "string f(string text) { return process_string(text); }\n");
  object* sign = nullptr;
  ASSERT_EQ(load("obj/sign", &sign), "obj/sign");
  write("room/hall.c", "string f(string text) { return process_string(text); }\n");
  object* hall = nullptr;
  ASSERT_EQ(load("room/hall", &hall), "room/hall");
  // in selects the object that processes the text. This matters for a call without an object name
  // and for a static function, which sign may call on itself but hall may not call on sign.
  struct Case {
    object** in;
    const char* text;
    const char* expected;
  };
  // A call is replaced only if it gives a string; otherwise its text stays, "@@" included, as with
  // number(). Arguments follow the object name and are separated by "|", so "join:obj/sign|x|y"
  // gives "x+y". A call also ends at a space, which is why the "@@" after "and more" is left in
  // the result.
  const Case cases[] = {
      {&hall, "You see @@query_name:obj/sign@@.", "\"You see a sign.\""},
      {&hall, "@@query_name:obj/sign@@ here", "\"a sign here\""},
      {&hall, "@@query_name:obj/sign and more@@!", "\"a sign and more@@!\""},
      {&hall, "<@@join:obj/sign|x|y@@>", "\"<x+y>\""},
      {&hall, "no calls", "\"no calls\""},
      {&hall, "mail me @ home", "\"mail me @ home\""},
      {&hall, "You see @@query_name:obj/nothing@@.", "\"You see @@query_name:obj/nothing@@.\""},
      {&hall, "n=@@number:obj/sign@@", "\"n=@@number:obj/sign@@\""},
      {&hall, "@@1abc@@", "\"@@1abc@@\""},
      {&hall, "@@zz_no_such_function_name@@", "\"@@zz_no_such_function_name@@\""},
      {&sign, "I am @@query_name@@.", "\"I am a sign.\""},
      {&sign, "[@@quiet@@]", "\"[hidden]\""},
      {&hall, "[@@quiet:obj/sign@@]", "\"[@@quiet:obj/sign@@]\""},
      {&hall, "@@query_name:obj/sign@@@@query_name:obj/sign@@", "\"a signa sign\""},
  };
  for (const Case& c : cases) {
    svalue arg = vesk_test::borrowed(c.text);
    EXPECT_EQ(call(*c.in, "f", {arg}), c.expected) << c.text;
  }
}

}  // namespace
