// Calls from the driver: the apply cache (hits and misses both cached),
// calls by function index as heart beats make them, the driver apply's
// result register, set_this_object, replace_program requests, references
// that must not escape, and the trace lines.
#include <gtest/gtest.h>

#include "vesk_test_support.h"

namespace {

// The first call of f has to search and counts as a miss; the second finds the cached entry and
// counts as a hit.
TEST(Calls, ApplyCacheRemembersHitsAndMisses) {
  vesk_test::snippet s("obj/cached", "f() { return 1; }\n");
  ASSERT_TRUE(s.ob) << s.errors;
  // The counters run on through the whole process, so the test compares differences and not
  // absolute values.
  int64_t hits = apply_cache_hits, misses = apply_cache_misses;
  EXPECT_EQ(s.call("f"), "1");
  EXPECT_EQ(s.call("f"), "1");
  EXPECT_EQ(apply_cache_misses - misses, 1);
  EXPECT_EQ(apply_cache_hits - hits, 1);
  // A name the program does not define is searched once.
  hits = apply_cache_hits;
  // The second call answers "missing" but is a cache hit: the cache also stores that a name was
  // not found.
  misses = apply_cache_misses;
  EXPECT_EQ(s.call("no_such_function"), "missing");
  EXPECT_EQ(s.call("no_such_function"), "missing");
  EXPECT_EQ(apply_cache_misses - misses, 1);
  EXPECT_EQ(apply_cache_hits - hits, 1);
  // After a flush everything is looked up again.
  flush_apply_cache();
  // Here f had been a hit before, so a new miss shows that the flush dropped its entry.
  misses = apply_cache_misses;
  EXPECT_EQ(s.call("f"), "1");
  EXPECT_EQ(apply_cache_misses - misses, 1);
}

// Called from outside, f looks as if it did not exist. Through g it is reached from within its own
// program.
TEST(Calls, StaticFunctionsAnswerOnlyTheirOwnObject) {
  vesk_test::snippet s("obj/static", "static f() { return 1; }\ng() { return f(); }\n");
  ASSERT_TRUE(s.ob) << s.errors;
  EXPECT_EQ(s.call("f"), "missing");
  EXPECT_EQ(s.call("g"), "1");
  // With the object itself as the caller, even driver_apply finds the static function, so the
  // answer depends on current_object and not on the way of calling.
  current_object = s.ob;
  push_number(0);
  reset_eval_cost();
  pop_value();
  EXPECT_NE(driver_apply("f", s.ob, 0), nullptr);
  // Put back to null so that later calls do not run as if this object had made them.
  current_object = nullptr;
}

TEST(Calls, ColonNamesAreIllegal) {
  vesk_test::snippet s("obj/colon", "f() { return 1; }\n");
  // The program does define f, so the colon alone causes the error; an unknown name would give
  // "missing" instead.
  EXPECT_EQ(s.call(":f"), "error: Illegal function call");
}

TEST(Calls, CallByIndexLikeAHeartBeat) {
  vesk_test::snippet s("obj/beat", "int beats;\nheart_beat() { beats++; return previous_object(); }\n"
                                   "count() { return beats; }\n");
  ASSERT_TRUE(s.ob) << s.errors;
  // The name is looked up once and the index is used for all three calls. A negative index means
  // not found and must not be called, hence the ASSERT.
  int index = lookup_function_name(s.prog, lookup_shared_string("heart_beat"));
  ASSERT_GE(index, 0);
  for (int i = 0; i < 3; i++) {
    reset_eval_cost();
    // No caller is running here, so the test names the object itself; its variable beats is the
    // one that gets counted up.
    current_object = s.ob;
    call_function_by_index(s.prog, index);
  }
  current_object = nullptr;
  // The function returns a value that nobody takes. If the call left it behind, stack_top would be
  // three values too high after the loop.
  EXPECT_EQ(stack_top, value_stack_empty());
  EXPECT_TRUE(control_stack_empty());
  EXPECT_EQ(s.call("count"), "3");
}

// The register holds one value, so a caller that still needs a result across another apply has to
// save it, as push_apply_result and pop_apply_result do here.
TEST(Calls, ApplyResultRegisterKeepsItsValueUntilTheNextApply) {
  vesk_test::snippet s("obj/results", "f(x) { return ({ x }); }\n");
  ASSERT_TRUE(s.ob) << s.errors;
  reset_eval_cost();
  push_number(5);
  svalue* r = driver_apply("f", s.ob, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(vesk_test::show(r), "({ 5 })");
  // The saved ({ 5 }) lies on the value stack below the argument 6. driver_apply consumes its one
  // argument, so the saved value is on top again when pop_apply_result takes it back.
  push_apply_result();
  push_number(6);
  EXPECT_EQ(vesk_test::show(driver_apply("f", s.ob, 1)), "({ 6 })");
  pop_apply_result();
  EXPECT_EQ(vesk_test::show(&apply_result), "({ 5 })");
  // Both the arguments and the saved result are gone, so push and pop were balanced.
  EXPECT_EQ(stack_top, value_stack_empty());
}

TEST(Calls, SetThisObjectLastsUntilTheExternalCallReturns) {
  vesk_test::snippet other("obj/other", "report() { return ({ this_object(), previous_object() }); }\n");
  vesk_test::snippet s("obj/impersonator",
                       "object other;\n"
                       "set_other(o) { other = o; }\n"
                       "pretend() { set_this_object(other); return ({ this_object(), other->report() }); }\n"
                       "after() { return this_object(); }\n");
  ASSERT_TRUE(s.ob && other.ob);
  // The object goes in as a hand-built value, since the impersonator needs a pointer to other in
  // its variable before pretend can use it.
  svalue ob = {T_OBJECT, 0, {.ob = other.ob}};
  s.call("set_other", {ob});
  // All three are obj/other: this_object() in pretend after the switch, this_object() in report,
  // and previous_object() there, because the call is made under the assumed identity.
  EXPECT_EQ(s.call("pretend"), "({ OBJ(obj/other), ({ OBJ(obj/other), OBJ(obj/other) }) })");
  EXPECT_EQ(s.call("after"), "OBJ(obj/impersonator)");
}

TEST(Calls, ReplaceProgramIsARequest) {
  // The base is declared first because obj/room inherits it; being destroyed in reverse order, it
  // also outlasts s.
  vesk_test::snippet base("std/room", "int light;\nlook() { return \"a room\"; }\n");
  vesk_test::snippet s("obj/room",
                       "inherit \"std/room\";\n"
                       "replace(name) { replace_program(name); return 1; }\n"
                       "fail(name) { return catch(replace_program(name)); }\n");
  ASSERT_TRUE(base.ob && s.ob) << s.errors;
  // A program that is not inherited raises an error, which catch returns as its message. The next
  // check makes sure that no request was recorded before the error.
  EXPECT_EQ(s.call("fail", {vesk_test::borrowed("std/none")}),
            "\"*program to replace the current with has to be inherited\\n\"");
  EXPECT_EQ(pending_replacements, nullptr);
  // The leading slash here and the .c further down both name std/room, so the name is normalized
  // before it is compared with the inherited programs.
  EXPECT_EQ(s.call("replace", {vesk_test::borrowed("/std/room")}), "1");
  ASSERT_NE(pending_replacements, nullptr);
  EXPECT_EQ(pending_replacements->ob, s.ob);
  // The record points at the program already inherited; s.prog is merely flagged as pending and
  // stays in place for now.
  EXPECT_EQ(pending_replacements->new_program, base.prog);
  EXPECT_TRUE(s.prog->prog_flags & PROG_REPLACE_PENDING);
  // A second request replaces the first; still one record.
  EXPECT_EQ(s.call("replace", {vesk_test::borrowed("std/room.c")}), "1");
  EXPECT_EQ(pending_replacements->next, nullptr);
  // The request is not carried out in this test, so the record and the flag are removed by hand.
  // Otherwise the record would still point to s.ob after s is gone.
  free_block(pending_replacements);
  pending_replacements = nullptr;
  s.prog->prog_flags &= ~PROG_REPLACE_PENDING;
}

TEST(Calls, ReferencesDoNotEscape) {
  vesk_test::snippet s("obj/refs",
                       "mixed *arr;\n"
                       "thrown() { int x; x = 7; return catch(throw(&x)); }\n"
                       "efun_argument() { arr = ({ 4, 5 }); return member_array(5, &arr); }\n");
  ASSERT_TRUE(s.ob) << s.errors;
  // x is a local variable of thrown, so a reference to it would outlive its frame. What catch
  // delivers is the plain value 7.
  EXPECT_EQ(s.call("thrown"), "7");
  // The reference is resolved before the efun looks at its argument: 5 is found at index 1 of ({
  // 4, 5 }).
  EXPECT_EQ(s.call("efun_argument"), "1");
}

// --- Tracing ---------------------------------------------------------------------

struct trace_capture {
  // The hook lambdas capture nothing, so what they share with the test body is kept in static
  // members.
  static inline object* user = nullptr;
  static inline int32_t flags = 0;
  static inline char* prefix = nullptr;
  static inline std::string lines;
};

TEST(Calls, TraceLinesGoToTheTracingUser) {
  vesk_test::snippet s("obj/traced", "sq(x) { return x * x; }\n"
                                     "start(level) { return trace(level); }\n"
                                     "run() { return sq(3); }\n"
                                     "other() { return call_other(this_object(), \"sq\", 2); }\n"
                                     "by_name() { return call_other(\"obj/traced\", \"sq\", 2); }\n"
                                     "peer() { return \"obj/traced_peer\"->self(); }\n"
                                     "peer_by_object() { return peer()->sq(4); }\n"
                                     "peer_by_name() { peer(); return \"obj/traced_peer\"->sq(4); }\n");
  vesk_test::snippet peer("obj/traced_peer", "sq(x) { return x * x; }\nself() { return this_object(); }\n");
  ASSERT_TRUE(peer.ob) << peer.errors;
  ASSERT_TRUE(s.ob) << s.errors;
  trace_capture::user = s.ob;
  trace_capture::lines.clear();
  // The interpreter asks this hook for a user's flags and prefix. False means the user is not
  // tracing, and flags and prefix are then left untouched.
  trace_hooks.user_trace = [](object* user, int32_t* flags, char** prefix) {
    if (user != trace_capture::user) return false;
    *flags = trace_capture::flags;
    *prefix = trace_capture::prefix;
    return true;
  };
  trace_hooks.set_user_trace_flags = [](object*, int32_t flags) { trace_capture::flags = flags; };
  trace_hooks.send_to_user = [](object*, const char* text) { trace_capture::lines += text; };
  command_giver = s.ob;

  EXPECT_EQ(s.call("start", {number_value(TR_CALLS | TR_RETURNS | TR_ARGUMENTS)}), "0");
  // trace stored the level through set_user_trace_flags. It is copied into the global trace_flags
  // by hand here, and the lines written so far are dropped so that those of run stand alone.
  trace_flags = trace_capture::flags;
  trace_capture::lines.clear();
  EXPECT_EQ(s.call("run"), "9");
  // Call lines show the depth of the new frame, return lines the depth after leaving it: sq is
  // entered at 2 and returns to 1, and run is entered at 1 and returns to 0.
  EXPECT_EQ(trace_capture::lines,
            "*** 1   Call direct   run  with 0 arguments: \n"
            "*** 2    Call direct   sq  with 1 arguments: 3 \n"
            "*** 1   Return   with value: 9\n"
            "*** 0  Return   with value: 9\n");

  // Without TR_CALLS the direct call lines are absent, and one line for the call_other remains,
  // now with the object name.
  trace_flags = TR_CALL_OTHERS | TR_OBJECT_NAMES;
  trace_capture::flags = trace_flags;
  trace_capture::lines.clear();
  EXPECT_EQ(s.call("other"), "4");
  EXPECT_EQ(trace_capture::lines, "*** 1   Call other  obj/traced sq\n");

  // A call_other of an object traces what the call by name traces.
  trace_flags = TR_CALLS | TR_RETURNS | TR_ARGUMENTS | TR_CALL_OTHERS;
  // The global flags and those reported by the user_trace hook are set alike throughout, since
  // both take part in tracing.
  trace_capture::flags = trace_flags;
  trace_capture::lines.clear();
  EXPECT_EQ(s.call("other"), "4");
  std::string by_object = trace_capture::lines;
  trace_capture::lines.clear();
  EXPECT_EQ(s.call("by_name"), "4");
  // The lines after the caller's own call line are the same.
  EXPECT_EQ(by_object.substr(by_object.find('\n')), trace_capture::lines.substr(trace_capture::lines.find('\n')));
  // The comparison above would also hold if both ways lost the callee's lines, so the call and its
  // return value 2 * 2 = 4 are checked as well.
  EXPECT_NE(by_object.find("Call direct   sq  with 1 arguments: 2"), std::string::npos) << by_object;
  EXPECT_NE(by_object.find("Return   with value: 4"), std::string::npos) << by_object;

  // Instruction tracing moves every instruction onto the slow path.
  trace_flags = TR_INSTRUCTIONS;
  trace_capture::flags = trace_flags;
  trace_capture::lines.clear();
  EXPECT_EQ(s.call("run"), "9");
  EXPECT_NE(trace_capture::lines.find("Exec   local\n"), std::string::npos) << trace_capture::lines;
  EXPECT_NE(trace_capture::lines.find("Exec   *\n"), std::string::npos) << trace_capture::lines;

  // With a prefix naming only the callee, its instructions are traced
  // whether it is called as an object or by name.
  trace_capture::prefix = share_string("obj/traced_peer");
  trace_capture::lines.clear();
  // Here peer() runs self() in the other object first, and then sq is called on the object it
  // returned.
  EXPECT_EQ(s.call("peer_by_object"), "16");
  by_object = trace_capture::lines;
  trace_capture::lines.clear();
  // peer_by_name also calls peer(), though it does not use the result, so that self() runs in both
  // cases and the two traces can be equal.
  EXPECT_EQ(s.call("peer_by_name"), "16");
  EXPECT_NE(by_object.find("Exec   *\n"), std::string::npos) << by_object;
  // The call_other instruction belongs to obj/traced, which the prefix leaves out, so the caller's
  // instructions must not appear.
  EXPECT_EQ(by_object.find("call_other"), std::string::npos) << by_object;
  EXPECT_EQ(by_object, trace_capture::lines);
  // share_string gave the test a reference of its own, which it has to release before the pointer
  // is dropped.
  release_shared_string(trace_capture::prefix);
  trace_capture::prefix = nullptr;

  // A prefix that does not match the object leaves the lines out.
  trace_capture::prefix = share_string("obj/other");
  trace_capture::lines.clear();
  EXPECT_EQ(s.call("run"), "9");
  // Instruction tracing is still on, so the prefix alone keeps the lines away.
  EXPECT_EQ(trace_capture::lines, "");
  release_shared_string(trace_capture::prefix);
  trace_capture::prefix = nullptr;

  trace_flags = 0;
  trace_capture::flags = 0;
  command_giver = nullptr;
  // The hooks and command_giver are global and would otherwise still refer to this test's object
  // and capture in later tests.
  trace_hooks = {};
}

}  // namespace
