// The master object interface on a scratch mudlib with a real master: the
// cost reserve lent to short applies and their nested applies, errors
// inside applies reported to "runtime_error" (and only logged three deep),
// visibility of static functions, the protected apply, the reload of a
// destructed master and the old master brought back when that fails, the
// loader's master applies, and the extra cost a reload request asks of a
// running evaluation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "driver/backend.h"
#include "driver/debug_log.h"
#include "driver/settings.h"
#include "driver/startup.h"
#include "interpreter/master.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "values/array_efuns.h"
#include "vesk_test_support.h"
#include "world/object_table.h"

namespace {

namespace fs = std::filesystem;
using vesk_test::show;

// Source of the master that SetUp writes to the scratch mudlib. Its functions are probes: query
// hands back what the other applies recorded, valid_read fails on the path "fault", and set_fail
// makes runtime_error fail after it has recorded its entry. reset gives kept the value 42, so a
// master that lost its variables can be told from one that still has them. One test renames
// creator_file by searching for the text "mixed creator_file", so that spelling must stay.
const char* kMaster = R"(
int outer_start, nested_start, fail_runtime_error, kept;
mixed *errors, *inaugurations, *reactivations;

void reset(int arg) { kept = 42; errors = ({}); inaugurations = ({}); reactivations = ({}); }
// A master brought back after its release has every variable 0.
void inaugurate_master(int how) { inaugurations = (inaugurations || ({})) + ({ how }); }
void reactivate_destructed_master(int how) { reactivations = (reactivations || ({})) + ({ how }); }
mixed query(string what) {
  if (what == "errors") return errors;
  if (what == "inaugurations") return inaugurations;
  if (what == "reactivations") return reactivations;
  if (what == "kept") return kept;
  if (what == "nested") return nested_start;
  return 0;
}
void set_fail(int on) { fail_runtime_error = on; }

int left() { return get_eval_cost(); }
// Spends cost down to about 300 units left, then loads an object: the
// loader's creator_file is a master apply nested in this one.
int burn_then_load() {
  outer_start = get_eval_cost();
  while (get_eval_cost() > 300) ;
  call_other("obj/thing", "f");
  return outer_start;
}
mixed creator_file(string name) { nested_start = get_eval_cost(); return "tester"; }
mixed compile_object(string file) {
  object ob;
  ob = clone_object("obj/thing");
  if (file == "virtual/gone.c") destruct(ob);
  return ob;
}
int prepare_destruct(object ob) { return 0; }

mixed valid_read(string path, mixed euid, string efun, mixed caller) {
  int zero;
  if (path == "fault") return 1 / zero;
  return 1;
}
void runtime_error(string message, string file, string ob, int line) {
  int zero;
  errors = (errors || ({})) + ({ ({ message, file, ob, line }) });
  if (fail_runtime_error) zero = 1 / zero;
}

static int hidden() { return 5; }
int call_hidden() { return hidden(); }
mixed dangling_lfun_closure() { return "dangling"; }
)";

// What was appended to "debug.log" (in the current directory) while fn ran.
template <typename F>
std::string debug_log_during(F&& fn) {
  // The size of the log is taken after this call, so anything the call itself writes lies before
  // start and is not counted as output of fn.
  write_debug_log();
  std::ifstream before("debug.log", std::ios::binary | std::ios::ate);
  // The stream was opened at its end, so tellg gives the file size. When there is no log yet the
  // start is 0 and the whole file counts as written by fn.
  std::streamoff start = before.good() ? std::streamoff(before.tellg()) : 0;
  fn();
  std::ifstream after("debug.log", std::ios::binary);
  after.seekg(start);
  std::stringstream text;
  text << after.rdbuf();
  return text.str();
}

// Gives each test its own mudlib directory and a freshly loaded master. The hook tables and
// function pointers are process-wide, so SetUp copies them before installing its own and TearDown
// puts the copies back; a hook table that gets changed by a new test setup needs the same pair of
// lines.
class MasterInterface : public ::testing::Test {
 protected:
  fs::path mudlib;
  program* (*saved_inherited)(const char*) = nullptr;
  call_hooks_table saved_call_hooks{};
  error_hooks_table saved_error_hooks{};
  object_hooks_table saved_object_hooks{};
  backend_hooks_table saved_backend_hooks{};
  object* (*saved_array_find)(const char*) = nullptr;
  object* (*saved_array_load)(const char*) = nullptr;

  // The order matters: hooks are saved before they are replaced, the mudlib is opened before
  // anything is loaded from it, and the master's source is on disk before load_blueprint asks for
  // it.
  void SetUp() override {
    vesk_test::init_environment();
    saved_inherited = find_inherited_program;
    saved_call_hooks = call_hooks;
    saved_error_hooks = error_hooks;
    saved_object_hooks = object_hooks;
    saved_backend_hooks = backend_hooks;
    saved_array_find = array_find_loaded_object;
    saved_array_load = array_find_or_load_object;
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/master_test_XXXXXX";
    mudlib = mkdtemp(pattern);
    ASSERT_TRUE(open_mudlib_directory(mudlib.c_str()));
    init_object_name_table();
    install_object_layer();
    // Empties the object hooks left by the step before, so tests run without them unless one is
    // put back by hand, as the dangling closure test does. It has to come before
    // install_master_interface, or it would wipe any object hook set there.
    object_hooks = {};
    install_master_interface();
    write("obj/master.c", kMaster);
    write("obj/thing.c", "int f() { return 1; }\n");
    reset_eval_cost();
    // No master exists yet to stand as the current object, so the placeholder takes that role for
    // this one load. It is set back to null afterwards because the tests expect calls to come from
    // no object.
    current_object = &master_placeholder;
    object* ob = nullptr;
    // The load runs under a recovery point, so a compile error in kMaster returns false here and
    // shows its message instead of unwinding out of the fixture.
    ASSERT_TRUE(run_with_recovery([&] { ob = load_blueprint("obj/master", false, max_inherit_depth); }))
        << runtime_error_message;
    current_object = nullptr;
    ASSERT_NE(ob, nullptr);
    // From here on the loaded object is the driver's master, and apply_master_ob can answer.
    adopt_start_up_master(ob);
  }

  // Undoes SetUp in reverse: first the objects go, then the directory they were loaded from, then
  // the hooks. The master is forgotten before the loop, which then destructs its object along with
  // the others on obj_list.
  void TearDown() override {
    forget_master_for_tests();
    while (obj_list) forced_destruct(obj_list);
    // Destructed objects stay on a list of their own until this call, so it has to follow the
    // loop.
    release_destructed_objects();
    close_mudlib_directory();
    fs::remove_all(mudlib);
    find_inherited_program = saved_inherited;
    call_hooks = saved_call_hooks;
    error_hooks = saved_error_hooks;
    object_hooks = saved_object_hooks;
    backend_hooks = saved_backend_hooks;
    array_find_loaded_object = saved_array_find;
    array_find_or_load_object = saved_array_load;
    // A reload request still pending would charge the next evaluation an eighth of the limit, so
    // the flag is cleared for the tests that follow.
    eval_cost_boost_signalled = 0;
    reset_eval_cost();
  }

  // Creates the parent directories as needed and replaces a file that is already there, which is
  // how tests swap the master's source. The stream is a temporary, closed at the end of its
  // statement, so a load on the next line reads the full text.
  void write(const std::string& name, const std::string& text) {
    fs::path p = mudlib / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  // A master apply without arguments, its result as text ("none" when
  // there is none).
  std::string apply(const char* name) {
    svalue* r = apply_master_ob(name, 0);
    return r ? show(r) : "none";
  }
  // The argument goes on the stack first and the apply consumes it. The question is itself a
  // master apply, so after a destruct it is also what sets off the reload.
  std::string query(const char* what) {
    push_new_shared_string(what);
    svalue* r = apply_master_ob("query", 1);
    return r ? show(r) : "none";
  }
  // valid_read with the path, as the file layer asks it.
  svalue* valid_read(const char* path) {
    // Four arguments in the order of the master's valid_read: path, euid, efun name and caller,
    // with 0 for the euid and the caller. The count passed to the apply must match the pushes.
    push_new_shared_string(path);
    push_number(0);
    push_new_shared_string("read_file");
    push_number(0);
    return apply_master_ob("valid_read", 4);
  }
};

// An apply that starts with less than 512 units left is lent 512 more. With 100 left the master
// sees 612 less the few units spent on the way, so the accepted range is 592 to 612; with exactly
// 512 left nothing is added.
TEST_F(MasterInterface, AnApplyShortOfCostIsLentTheReserve) {
  const struct {
    int32_t left;
    int32_t low, high;  // what the master sees
  } cases[] = {
      {100, 100 + 512 - 20, 100 + 512},  // lent 512
      {511, 511 + 512 - 20, 511 + 512},  // still short
      {512, 512 - 20, 512},              // enough: nothing lent
      {50000, 50000 - 20, 50000},
  };
  for (const auto& c : cases) {
    // The counter holds the remaining cost as a negative number, so -100 means 100 units left.
    // Both counters are set together so that they agree when the apply starts.
    eval_cost = charged_eval_cost = -c.left;
    svalue* r = apply_master_ob("left", 0);
    ASSERT_NE(r, nullptr);
    EXPECT_GE(r->u.number, c.low) << c.left;
    EXPECT_LE(r->u.number, c.high) << c.left;
    // The loan has to be back in full before the next round, or the following case would be lent
    // less.
    EXPECT_EQ(master_cost_reserve, 512);
    // What the master spent stays spent.
    EXPECT_LT(remaining_eval_cost(), c.left);
    // Shows that the loan was taken back too: from 100 units, 81 to 99 must remain, where a loan
    // left in place would show about 600.
    EXPECT_GT(remaining_eval_cost(), c.left - 20);
  }
}

// The outer apply takes the full 512 and, while it runs, a nested apply that is short gets 256.
// When both have returned the reserve must stand at 512 again.
TEST_F(MasterInterface, ANestedApplyShortOfCostGetsHalfTheReserve) {
  eval_cost = charged_eval_cost = -100;
  svalue* r = apply_master_ob("burn_then_load", 0);
  ASSERT_NE(r, nullptr);
  // The outer apply starts at 612 units less a little overhead, so its own reading must lie above
  // 600.
  EXPECT_GT(r->u.number, 100 + 500);
  // creator_file started with about 300 left plus the 256 lent to it.
  std::string nested = query("nested");
  // The master's loop stops once 300 units or fewer are left, and the load uses some more before
  // creator_file reads the cost. With the 256 lent to it, creator_file must see more than 456 and
  // at most 556.
  EXPECT_GT(std::stoi(nested), 256 + 200) << nested;
  EXPECT_LE(std::stoi(nested), 256 + 300) << nested;
  EXPECT_EQ(master_cost_reserve, 512);
}

// An error in the master unwinds to the apply, which answers null. The value stack, the control
// frames and the count of errors in progress must be as they were, or later calls would run on a
// damaged state.
TEST_F(MasterInterface, AnErrorInsideAnApplyIsReportedAndAnswersNone) {
  svalue* before_stack = stack_top;
  control_frame* before_frames = frame_top;
  testing::internal::CaptureStdout();
  std::string log = debug_log_during([&] { EXPECT_EQ(valid_read("fault"), nullptr); });
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(stack_top, before_stack);
  EXPECT_EQ(frame_top, before_frames);
  EXPECT_EQ(errors_in_progress, 0);
  size_t error_line = out.find("error in apply_master_ob: Division by zero\n");
  size_t master_line = out.find("Error in master_ob->valid_read()\n");
  ASSERT_NE(error_line, std::string::npos) << out;
  ASSERT_NE(master_line, std::string::npos) << out;
  // The message of the error itself comes first, followed by the line naming the master function
  // that failed.
  EXPECT_LT(error_line, master_line);
  EXPECT_NE(log.find("Error in master_ob->valid_read()\n"), std::string::npos) << log;
  std::string errors = query("errors");
  // The match covers message, file and object name and stops before the line number, so that
  // kMaster can gain or lose lines without breaking the test.
  EXPECT_NE(errors.find("\"Division by zero\\n\", \"obj/master.c\", \"obj/master\""), std::string::npos) << errors;
  // The next apply answers normally.
  EXPECT_EQ(show(valid_read("room/x")), "1");
}

// The fault in valid_read calls runtime_error, which fails and is called again for its own error,
// then fails once more. That third error must end the chain, or reporting would go round for ever.
TEST_F(MasterInterface, AnErrorThreeDeepIsOnlyLogged) {
  push_number(1);
  apply_master_ob("set_fail", 1);
  testing::internal::CaptureStdout();
  std::string log = debug_log_during([&] { EXPECT_EQ(valid_read("fault"), nullptr); });
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(errors_in_progress, 0);
  EXPECT_NE(log.find("Double fault, last error was: Division by zero\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Triple fault, last error was: Division by zero\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Master failure: Division by zero\n"), std::string::npos) << log;
  // runtime_error was asked twice (for the first and second error) and
  // recorded both before failing; the third error went to the log only.
  push_number(0);
  // Failing is switched off again before the records are read, so that runtime_error is back to
  // plain recording.
  apply_master_ob("set_fail", 1);
  std::string errors = query("errors");
  size_t first = errors.find("Division by zero");
  size_t second = errors.find("Division by zero", first + 1);
  EXPECT_NE(second, std::string::npos) << errors;
  // Each recorded entry holds the message once, so two hits and no third mean exactly two calls of
  // runtime_error.
  EXPECT_EQ(errors.find("Division by zero", second + 1), std::string::npos) << errors;
}

TEST_F(MasterInterface, MissingAndStaticFunctionsAnswerNone) {
  EXPECT_EQ(apply("no_such_function"), "none");
  EXPECT_EQ(apply("hidden"), "none");
  // A static function answers only when the master itself is the current object. With no current
  // object it counts as missing, though call_hidden can still reach it from inside the master.
  current_object = master_ob;
  EXPECT_EQ(apply("hidden"), "5");
  current_object = nullptr;
  EXPECT_EQ(apply("call_hidden"), "5");
  // Arguments are consumed in every case.
  svalue* before = stack_top;
  push_number(1);
  push_number(2);
  EXPECT_EQ(apply_master_ob("no_such_function", 2), nullptr);
  EXPECT_EQ(stack_top, before);
}

// protected_apply gives an object other than the master the same isolation: null after an error,
// and a report to runtime_error, but without the line that names a master function.
TEST_F(MasterInterface, TheProtectedApplyIsolatesErrorsOfAnyObject) {
  // The divisor is a variable that starts at 0, so the division fails when done runs and not while
  // the file is compiled.
  write("obj/editor_user.c", "int zero; int done(int x) { return x / zero; } int ok() { return 7; }\n");
  object* ob = find_or_load_object("obj/editor_user");
  ASSERT_NE(ob, nullptr);
  testing::internal::CaptureStdout();
  push_number(3);
  EXPECT_EQ(protected_apply("done", ob, 1), nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("error in apply_master_ob: Division by zero\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Error in master_ob"), std::string::npos) << out;
  EXPECT_NE(query("errors").find("obj/editor_user.c"), std::string::npos);
  svalue* r = protected_apply("ok", ob, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(show(r), "7");
  // A destructed object gives null as well, and the pushed argument must still be taken off the
  // stack.
  forced_destruct(ob);
  svalue* before = stack_top;
  push_number(1);
  EXPECT_EQ(protected_apply("ok", ob, 1), nullptr);
  EXPECT_EQ(stack_top, before);
}

// The destruct alone loads nothing; the next apply finds the master gone and loads the file anew
// before it answers. The new master's inaugurate_master gets 3, and its list holds that one entry.
TEST_F(MasterInterface, ADestructedMasterIsReloadedBeforeTheApply) {
  object* old = master_ob;
  forced_destruct(old);
  testing::internal::CaptureStderr();
  EXPECT_EQ(query("inaugurations"), "({ 3 })");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "assert_master_ob_loaded: Reloading master.c\nReloading done.\n");
  // The old object still has a reference, so its memory cannot have been reused and comparing the
  // two addresses means something.
  ASSERT_NE(master_ob, old);
  EXPECT_FALSE(is_destructed(master_ob));
  EXPECT_FALSE(master_reload_in_progress);
  EXPECT_EQ(previous_master, nullptr);
  EXPECT_EQ(find_loaded_object("obj/master"), master_ob);
  // The list and the driver hold the new master; the old one waits for
  // its release on the destructed list alone.
  EXPECT_EQ(master_ob->ref, 2u);
  EXPECT_EQ(old->ref, 1u);
}

// When the new source does not compile, the old object becomes master again. If it was not yet
// released its variables survive, so kept is still 42 and both functions get 1; after a release
// kept is 0, reactivate_destructed_master gets 0 and inaugurate_master gets 2.
TEST_F(MasterInterface, ABrokenSourceBringsTheOldMasterBack) {
  const struct {
    bool released;      // the old record was released before the reload
    const char* reactivated;
    const char* inaugurated;
    const char* kept;
  } cases[] = {
      {false, "({ 1 })", "({ 1 })", "42"},
      {true, "({ 0 })", "({ 2 })", "0"},
  };
  for (const auto& c : cases) {
    object* old = master_ob;
    forced_destruct(old);
    // Releasing here takes the variables from the record, while old stays usable as the address to
    // compare with afterwards.
    if (c.released) release_destructed_objects();
    write("obj/master.c", "int broken( {\n");
    testing::internal::CaptureStderr();
    // The compile error unwinds from the assertion to the caller's
    // recovery point; its report to runtime_error brings the old master.
    EXPECT_FALSE(run_with_recovery([&] { apply_master_ob("left", 0); }));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("assert_master_ob_loaded: Reloading master.c\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Old master reactivated.\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("Reloading done."), std::string::npos) << err;
    EXPECT_EQ(master_ob, old);
    EXPECT_FALSE(is_destructed(old));
    EXPECT_FALSE(master_reload_in_progress);
    EXPECT_EQ(previous_master, nullptr);
    EXPECT_EQ(find_loaded_object("obj/master"), old);
    // The object is back where a live master belongs: one reference from the object list and one
    // from the driver.
    EXPECT_EQ(old->ref, 2u);
    EXPECT_EQ(query("reactivations"), c.reactivated) << c.released;
    EXPECT_EQ(query("kept"), c.kept) << c.released;
    EXPECT_EQ(query("inaugurations"), c.inaugurated) << c.released;
    write("obj/master.c", kMaster);
    push_number(0);
    // Both cases use the same master object, so the lists are emptied and kept is set to 42 again.
    // Each row then starts from the same state in whatever order the table is written.
    apply_master_ob("reset", 1);
  }
}

// A function closure whose function a replace_program took away is bound
// to the master's dangling_lfun_closure; a destructed master is reloaded
// for it first.
TEST_F(MasterInterface, ADanglingClosureIsBoundToAReloadedMaster) {
  // SetUp emptied the object hooks; this test needs the one that adjusts closures after a program
  // replacement, so it alone is taken from the saved table.
  object_hooks.adjust_replaced_closures = saved_object_hooks.adjust_replaced_closures;
  ASSERT_NE(object_hooks.adjust_replaced_closures, nullptr);
  write("obj/base.c", "mixed kept() { return \"kept\"; }\n");
  write("obj/room.c",
        "inherit \"obj/base\";\n"
        "mixed gone() { return \"gone\"; }\n"
        "void start() { replace_program(\"obj/base\"); }\n"
        "mixed make() { return ({ #'kept, #'gone }); }\n");
  // The closures are held and called by a second object, so they outlive the change of the room's
  // program and can be run before and after it.
  write("obj/holder.c",
        "mixed held;\n"
        "void take() { held = \"obj/room\"->make(); }\n"
        "mixed run() { return map_array(held, lambda(({ 'c }), ({ #'funcall, 'c }))); }\n");
  object* room = find_or_load_object("obj/room");
  object* holder = find_or_load_object("obj/holder");
  ASSERT_NE(room, nullptr);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(vesk_test::call(room, "start"), "0");
  EXPECT_EQ(vesk_test::call(holder, "take"), "0");
  // replace_program only asks for the change, so both closures still reach their own functions
  // here.
  EXPECT_EQ(vesk_test::call(holder, "run"), "({ \"kept\", \"gone\" })");
  object* old = master_ob;
  forced_destruct(old);
  testing::internal::CaptureStderr();
  reset_eval_cost();
  // The replacement happens in this call. It needs the master for the closure to gone, whose
  // function is not in obj/base, and therefore has to reload the master destructed just before.
  run_pending_replacements();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "assert_master_ob_loaded: Reloading master.c\nReloading done.\n");
  ASSERT_NE(master_ob, old);
  EXPECT_FALSE(is_destructed(master_ob));
  EXPECT_EQ(vesk_test::call(holder, "run"), "({ \"kept\", \"dangling\" })");
}

// Neither name has a source file, so the loader asks compile_object. The clone it returns takes
// the requested name, while for "virtual/gone" the master destructs the clone first, and the load
// must fail instead of handing out a dead object.
TEST_F(MasterInterface, TheLoaderTakesOnlyLiveTableObjectsFromCompileObject) {
  const struct {
    const char* name;
    const char* outcome;
  } cases[] = {
      {"virtual/made", "virtual/made"},
      {"virtual/gone", "error: Failed to load file.\n"},
  };
  for (const auto& c : cases) {
    object* ob = nullptr;
    testing::internal::CaptureStderr();
    bool loaded = run_with_recovery([&] { ob = load_blueprint(c.name, false, max_inherit_depth); });
    testing::internal::GetCapturedStderr();
    std::string outcome = loaded ? std::string(ob ? ob->name : "none") : std::string("error: ") + runtime_error_message;
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
}

// The function is renamed in the text and not deleted, so the rest of the master still compiles.
// The query that follows forces the reload, so the edited master is in place before obj/thing is
// loaded.
TEST_F(MasterInterface, AMasterWithoutCreatorFileRefusesEveryLoad) {
  std::string source = kMaster;
  size_t at = source.find("mixed creator_file");
  source.replace(at, std::string("mixed creator_file").size(), "mixed no_creator_file");
  write("obj/master.c", source);
  forced_destruct(master_ob);
  testing::internal::CaptureStderr();
  EXPECT_EQ(query("inaugurations"), "({ 3 })");
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(run_with_recovery([&] { load_blueprint("obj/thing", false, max_inherit_depth); }));
  EXPECT_STREQ(runtime_error_message, "No function 'creator_file' in master.c!\n");
  // The refused load must leave no half-made object in the table under that name.
  EXPECT_EQ(find_loaded_object("obj/thing"), nullptr);
}

TEST_F(MasterInterface, AReloadRequestMakesTheRunningLoopPayAnEighth) {
  // The function measures its own cost around a short loop, since the extra charge is taken by a
  // running loop. Without a request the three turns cost at most 100 units.
  write("obj/spender.c",
        "int spend() { int before, i; before = get_eval_cost(); for (i = 0; i < 3; i++) ; "
        "return before - get_eval_cost(); }\n");
  object* ob = find_or_load_object("obj/spender");
  ASSERT_NE(ob, nullptr);
  const struct {
    bool signalled;
    int32_t low, high;
  } cases[] = {
      {false, 1, 100},
      {true, eval_cost_limit / 8, eval_cost_limit / 8 + 100},
  };
  for (const auto& c : cases) {
    reset_eval_cost();
    // With the flag set the loop pays an eighth of the limit on top of its own cost. The upper
    // bound leaves room for 100 units more, so a charge taken on every turn would fail, and the
    // flag must be 0 afterwards.
    eval_cost_boost_signalled = c.signalled;
    std::string spent = vesk_test::call(ob, "spend");
    EXPECT_GE(std::stoi(spent), c.low) << c.signalled;
    EXPECT_LE(std::stoi(spent), c.high) << c.signalled;
    EXPECT_EQ(eval_cost_boost_signalled, 0);
  }
}

}  // namespace

namespace {

// Without any master (none loaded, none to bring back) a master apply
// cannot be answered: the driver says so and ends.
TEST(MasterInterfaceWithoutMaster, AnApplyEndsTheDriver) {
  // This suite does not use the fixture, so no master was loaded for it; one left over from an
  // earlier test would answer the apply and the driver would not end.
  ASSERT_EQ(master_ob, nullptr);
  // The threadsafe style starts the test program afresh for the child process, which then runs
  // only this test up to the statement. The exit with code 1 ends the child, not the test run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        command_giver = nullptr;
        apply_master_ob("epilog", 0);
      },
      testing::ExitedWithCode(1), "Failed to load master object.\n");
}

}  // namespace
