// Runtime errors that reach a recovery point: the message, program, object
// and line in "debug.log", the stack trace with function names, the report
// to the master's "runtime_error" and "heart_beat_error", the reset of the
// stacks and of the error count; and the errors a catch turns into values.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "driver/debug_log.h"
#include "vesk_test_support.h"

namespace {

// What was appended to "debug.log" (in the current directory) while fn ran.
template <typename F>
std::string debug_log_during(F&& fn) {
  write_debug_log();  // make sure the file exists
  // Opening at the end makes tellg() give the current size, which is where text added by fn will
  // start. If the file can't be opened, the offset falls back to 0 and the whole log is returned.
  std::ifstream before("debug.log", std::ios::binary | std::ios::ate);
  std::streamoff start = before.good() ? std::streamoff(before.tellg()) : 0;
  fn();
  std::ifstream after("debug.log", std::ios::binary);
  after.seekg(start);
  std::stringstream text;
  text << after.rdbuf();
  return text.str();
}

const char* kThrower =
    "inner(x) {\n"
    "  return 10 / x;\n"
    "}\n"
    "outer() {\n"
    "  return inner(0);\n"
    "}\n"
    "caught() { return catch(inner(0)); }\n";

// Calls outer, whose nested call divides by zero with no catch around it, and then reads the log
// for the place of the error and for both frames.
TEST(Errors, UncaughtErrorIsLoggedWithAStackTrace) {
  vesk_test::snippet s("obj/thrower", kThrower);
  ASSERT_TRUE(s.ob) << s.errors;
  std::string result;
  std::string log = debug_log_during([&] { result = s.call("outer"); });
  EXPECT_EQ(result, "error: Division by zero");
  EXPECT_NE(log.find("Division by zero\n"), std::string::npos) << log;
  EXPECT_NE(log.find("program: obj/thrower.c, object: obj/thrower line 2\n"), std::string::npos) << log;
  // One line per frame, outermost first.
  size_t outer = log.find("'          outer' in '       obj/thrower.c' ('         obj/thrower')line 5\n");
  // Names are right-aligned, the function in 15 columns and the program and object in 20 each, so
  // "inner" has ten spaces before it.
  size_t inner = log.find("'          inner' in '       obj/thrower.c' ('         obj/thrower')line 2\n");
  EXPECT_NE(outer, std::string::npos) << log;
  EXPECT_NE(inner, std::string::npos) << log;
  // The two checks above have to hold for this one to mean anything: npos is the largest size_t,
  // so a missing inner line would also compare as later.
  EXPECT_LT(outer, inner);
  // Recovery must leave no error counted as in progress and nothing on either stack, or the next
  // evaluation would start on top of leftovers.
  EXPECT_EQ(errors_in_progress, 0);
  EXPECT_TRUE(control_stack_empty());
  EXPECT_EQ(stack_top, value_stack_empty());
}

// The same division under catch becomes a value: the message with "*" in front and its newline
// kept. Nothing may be appended to the log.
TEST(Errors, CaughtErrorLeavesTheLogAlone) {
  vesk_test::snippet s("obj/thrower", kThrower);
  std::string result;
  std::string log = debug_log_during([&] { result = s.call("caught"); });
  EXPECT_EQ(result, "\"*Division by zero\\n\"");
  EXPECT_EQ(log, "");
}

TEST(Errors, MasterHearsOfTheErrorWithItsPlace) {
  vesk_test::snippet s("obj/thrower", kThrower);
  // The fake master keeps its list of calls between tests, so it is emptied first and the count of
  // one covers this error alone.
  vesk_test::fake_master().calls.clear();
  EXPECT_EQ(s.call("outer"), "error: Division by zero");
  ASSERT_EQ(vesk_test::fake_master().calls.size(), 1u);
  EXPECT_EQ(vesk_test::fake_master().calls[0],
            "runtime_error(\"Division by zero\\n\", \"obj/thrower.c\", \"obj/thrower\", 2)");
}

// The function name passed by g is ":" and 300 digits, 301 characters in all, of which the message
// may quote 200.
TEST(Errors, LongStringArgumentsAreCut) {
  vesk_test::snippet s("obj/long", "f(s) { return call_other(\"lib/none\", s); }\n"
                                   "g() { return catch(call_other(this_object(), \":\" + s300())); }\n"
                                   "s300() { string s; int i; s = \"\"; for (i = 0; i < 30; i++) s += \"0123456789\"; return s; }\n");
  ASSERT_TRUE(s.ob) << s.errors;
  std::string got = s.call("g");
  // "*Illegal function name in call_other: " + 200 characters + "\n"
  std::string name = ":";
  // Twenty rounds give 1 + 200 = 201 characters, so the resize drops the final "9" and leaves the
  // colon with 199 digits.
  for (int i = 0; i < 20; i++) name += "0123456789";
  name.resize(200);
  EXPECT_EQ(got, "\"*Illegal function name in call_other: " + name + "\\n\"");
}

TEST(Errors, HeartBeatErrorTurnsTheHeartBeatOff) {
  vesk_test::snippet s("obj/beating", "heart_beat() { return 1 / 0; }\n");
  ASSERT_TRUE(s.ob) << s.errors;
  // Static variables can be used by the hook lambdas below without a capture. They are assigned
  // separately because a static initializer would run only the first time the test does.
  static object* beating;
  static bool beat_on;
  beating = s.ob;
  beat_on = true;
  // Hands the object over and forgets it, so one failing heart beat is taken once; a second
  // request gets null until the test sets it again.
  error_hooks.take_heart_beat_object = [] {
    object* ob = beating;
    beating = nullptr;
    return ob;
  };
  error_hooks.set_heart_beat = [](object*, bool on) { beat_on = on; };
  vesk_test::fake_master().calls.clear();
  vesk_test::fake_master().answers["heart_beat_error"] = 0;
  std::string log = debug_log_during([&] {
    reset_eval_cost();
    run_with_recovery([&] {
      // The function is entered directly by index, so the test has to name the current object
      // itself.
      current_object = s.ob;
      int index = lookup_function_name(s.prog, lookup_shared_string("heart_beat"));
      call_function_by_index(s.prog, index);
    });
  });
  EXPECT_FALSE(beat_on);
  EXPECT_NE(log.find("Heart beat in obj/beating turned off.\n"), std::string::npos) << log;
  ASSERT_EQ(vesk_test::fake_master().calls.size(), 2u);
  EXPECT_EQ(vesk_test::fake_master().calls[1],
            "heart_beat_error(OBJ(obj/beating), \"Division by zero\\n\", \"obj/beating.c\", \"obj/beating\", 1)");

  // A true answer turns it on again.
  beating = s.ob;
  // beat_on is still false from the first run, so it can become true only if the hook is called
  // with true after this answer.
  vesk_test::fake_master().answers["heart_beat_error"] = 1;
  reset_eval_cost();
  run_with_recovery([&] {
    current_object = s.ob;
    call_function_by_index(s.prog, lookup_function_name(s.prog, lookup_shared_string("heart_beat")));
  });
  EXPECT_TRUE(beat_on);
  // The hooks and the canned answer outlive the test, so they are removed here; otherwise later
  // errors would still go through these lambdas.
  error_hooks.take_heart_beat_object = nullptr;
  error_hooks.set_heart_beat = nullptr;
  vesk_test::fake_master().answers.erase("heart_beat_error");
}

TEST(Errors, EvaluationCostLimitIsPrintedAndTheNextEvaluationStartsFresh) {
  vesk_test::snippet s("obj/loop", "loop() { while (1) ; }\ncost() { return get_eval_cost(); }\n");
  // The cost message goes to standard output and not into the returned error, so the output is
  // captured around the call.
  testing::internal::CaptureStdout();
  EXPECT_EQ(s.call("loop"), "error: Too long evaluation. Execution aborted.");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("eval_cost too big 100000\n"), std::string::npos) << out;
  // get_eval_cost counts down. A value just under 100000 shows that the budget was refilled after
  // the loop had used it up.
  int remaining = std::stoi(s.call("cost"));
  EXPECT_GT(remaining, 99900);
  EXPECT_LE(remaining, 100000);
}

TEST(Errors, StackOverflowIsAnErrorNotAnOverrun) {
  // Each call keeps 20 slots: the value stack runs out before the recursion
  // limit is reached.
  vesk_test::snippet deep("obj/deep",
                          "deep(a, b, c, d, e) { int f, g, h, i, j, k, l, m, n, o, p, q, r, s, t;"
                          " return deep(a + 1, b, c, d, e); }\n"
                          "run() { return catch(deep(0, 1, 2, 3, 4)); }\n");
  // The 20 slots are the five arguments a to e and the fifteen locals f to t.
  ASSERT_TRUE(deep.ob) << deep.errors;
  EXPECT_EQ(deep.call("run"), "\"*stack overflow\\n\"");

  // Array and mapping literals with more values than the stack has slots.
  std::string elements, pairs;
  for (int i = 0; i < 2000; i++) elements += (i ? ",\n" : "") + std::to_string(i);
  // Each pair puts a key and a value on the stack, so 700 pairs need 1400 slots.
  for (int i = 0; i < 700; i++) pairs += (i ? ",\n" : "") + std::to_string(i) + ": " + std::to_string(i);
  const struct {
    const char* name;
    std::string literal;
  } literals[] = {{"obj/literal", "({ " + elements + " })"}, {"obj/map_literal", "([ " + pairs + " ])"}};
  for (const auto& c : literals) {
    SCOPED_TRACE(c.name);
    vesk_test::snippet literal(c.name, "f() { return catch(sizeof(" + c.literal + ")); }\n");
    ASSERT_TRUE(literal.ob) << literal.errors;
    EXPECT_EQ(literal.call("f"), "\"*stack overflow\\n\"");
    // The elements pushed before the overflow must be gone again once catch has returned.
    EXPECT_EQ(stack_top, value_stack_empty());
  }

  // apply() spreading an array larger than the room left on the stack; a
  // smaller one still spreads.
  vesk_test::snippet spread("obj/spread",
                            "first(a) { return a; }\n"
                            "big() { return catch(apply(#'first, allocate(2000))); }\n"
                            "small() { mixed *a; a = allocate(500); a[0] = 7; return apply(#'first, a); }\n");
  ASSERT_TRUE(spread.ob) << spread.errors;
  EXPECT_EQ(spread.call("big"), "\"*stack overflow\\n\"");
  EXPECT_EQ(stack_top, value_stack_empty());
  // All 500 elements become arguments; first declares only one, so the surplus is dropped and
  // a[0], which is 7, comes back.
  EXPECT_EQ(spread.call("small"), "7");
  EXPECT_EQ(stack_top, value_stack_empty());
}

}  // namespace
