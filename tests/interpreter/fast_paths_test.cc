// The interpreter's short cuts give the same results as the general paths:
// strings grown in place by +=, element lvalues of arrays held by
// variables, and calls of the object's own functions whose frames the
// instruction loop sets up itself (exact, missing and surplus arguments,
// locals starting at 0, recursion, errors inside), arrays pushed from
// variables and string elements read from them, a local's lvalue used
// together with the instruction after it and a comparison together with
// the branch after it, a local compared with a local or a small constant
// and branched on, a local plus or minus an operand, each still costing one
// per instruction.
#include <gtest/gtest.h>

#include "vesk_test_support.h"

namespace {

// An expression in the interpreted language and the text its value must print as. Strings are
// shown in quotes with escapes, so an expected error appears as the quoted string that catch
// returns.
struct Case {
  const char* expr;
  const char* want;
};

// One program shared by the whole table. LONG is a marker, not code, and has to be replaced before
// compiling. Functions that come in pairs, such as conditions and conditions_general or cost_local
// and cost_global, must stay equivalent statement by statement, because the test compares their
// results or their costs with each other.
const char* kHelpers =
    "string grow(int n, string piece) { string s; int i; s = \"\"; for (i = 0; i < n; i++) s += piece; return s; }\n"
    "string grow_shared(int n) { string s; int i; s = \"x\"; for (i = 0; i < n; i++) s += i; return s; }\n"
    "mixed keep_copy() { string s, t; s = \"ab\"; s += \"cd\"; t = s; s += \"ef\"; return ({ s, t }); }\n"
    "string twice() { string s; s = \"ab\"; s += \"c\"; s += s; s += s; return s; }\n"
    "mixed in_array() { mixed *a; a = ({ \"p\", 1 }); a[0] += \"q\"; a[0] += \"r\"; return a; }\n"
    "string add_float() { string s; s = \"f\"; s += 1.5; return s; }\n"
    "int *fill(int n) { int *a; int i; a = allocate(n); for (i = 0; i < n; i++) a[i] = i * i; a[n - 1] += 5; return a; }\n"
    "mixed bad_index() { int *a; a = allocate(3); a[3] = 1; return a; }\n"
    "mixed negative_index() { int *a; a = allocate(3); a[-1] = 1; return a; }\n"
    "mixed nested() { mixed *a; a = ({ ({ 1, 2 }), 3 }); a[0][1] = 7; return a; }\n"
    "mixed shared_array() { int *a, *b; a = ({ 1, 2 }); b = a; b[0] = 9; return ({ a, b }); }\n"
    "int fib(int n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); }\n"
    "mixed args(mixed a, mixed b) { int local; local += 1; return ({ a, b, local }); }\n"
    "mixed locals_are_zero(int a) { int x, y; string s; x += a; return ({ x, y, s }); }\n"
    "int deep(int n) { return n ? deep(n - 1) + 1 : 0; }\n"
    "int divide(int a) { return 10 / a; }\n"
    "varargs mixed optional(mixed a, mixed b) { return ({ a, b }); }\n"
    "string *names = ({ \"ann\", \"bo\" });\n"
    "string pick() { string *w; string s; w = ({ \"x\", \"y\" }); s = w[1] + w[0] + names[1]; w = 0; return s; }\n"
    "mixed last_reference() { return ({ \"only\", 2 })[0]; }\n"
    "int g; int *ga;\n"
    "int cost_local() { int i, c; int *a; a = allocate(2); c = get_eval_cost(); i = 0; i++; i += 2; i--; a[1] = i; return c - get_eval_cost(); }\n"
    "int cost_global() { int c, unused; ga = allocate(2); c = get_eval_cost(); g = 0; g++; g += 2; g--; ga[1] = g; return c - get_eval_cost(); }\n"
    "int spin() { int i; while (1) i++; }\n"
    "mixed compare_all(int a, int b) { mixed r; r = ({ }); if (a < b) r += ({ \"<\" }); if (a > b) r += ({ \">\" });"
    " if (a <= b) r += ({ \"<=\" }); if (a >= b) r += ({ \">=\" }); if (a == b) r += ({ \"==\" }); if (a != b) r += ({ \"!=\" }); return r; }\n"
    "int loops(int n) { int i, j, k; for (i = 0; i < n; i++) k++; for (i = n; i > 0; i--) k++; i = 0; do k++; while (++i <= n);"
    " i = n; do k++; while (--i >= 0); i = 0; do k++; while (++i != n + 1); return k; }\n"
    "int long_bodies(int n) { int i, k; for (i = 0; i < n; i++) { LONG } if (n > 2) { LONG } if (n == 3) { LONG } return k; }\n"
    "int cost_compare_numbers() { int c, a, b; a = 1; b = 2; c = get_eval_cost(); if (a < b) a = 5; return c - get_eval_cost(); }\n"
    "int cost_compare_strings() { int c; string a, b; a = \"1\"; b = \"2\"; c = get_eval_cost(); if (a < b) a = \"5\"; return c - get_eval_cost(); }\n"
    // A local compared with a local or a small constant and branched on,
    // and a local plus or minus one: each against the same code reading
    // globals, which takes the general path.
    "mixed ca, cb;\n"
    "mixed conditions(mixed a, mixed b) { mixed r; r = ({ }); if (a < b) r += ({ 1 }); if (a > b) r += ({ 2 });"
    " if (a <= b) r += ({ 3 }); if (a >= b) r += ({ 4 }); if (a == b) r += ({ 5 }); if (a != b) r += ({ 6 });"
    " if (a < 7) r += ({ 7 }); if (a >= -3) r += ({ 8 }); if (a == 0) r += ({ 9 }); if (a != 1) r += ({ 10 });"
    " if (a > 1) r += ({ 11 }); while (a < b) { r += ({ 12 }); break; } return r; }\n"
    "mixed conditions_general(mixed a, mixed b) { mixed r; ca = a; cb = b; r = ({ }); if (ca < cb) r += ({ 1 });"
    " if (ca > cb) r += ({ 2 }); if (ca <= cb) r += ({ 3 }); if (ca >= cb) r += ({ 4 }); if (ca == cb) r += ({ 5 });"
    " if (ca != cb) r += ({ 6 }); if (ca < 7) r += ({ 7 }); if (ca >= -3) r += ({ 8 }); if (ca == 0) r += ({ 9 });"
    " if (ca != 1) r += ({ 10 }); if (ca > 1) r += ({ 11 }); while (ca < cb) { r += ({ 12 }); break; } return r; }\n"
    "mixed sums(mixed a, mixed b) { return ({ a + b, a - b, a + 1, a - 1, a + 0, a - 200, a + -5 }); }\n"
    "mixed sums_general(mixed a, mixed b) { ca = a; cb = b; return ({ ca + cb, ca - cb, ca + 1, ca - 1, ca + 0, ca - 200, ca + -5 }); }\n"
    "mixed *operand_pairs = ({ ({ 3, 5 }), ({ 5, 3 }), ({ 4, 4 }), ({ 0, 0 }), ({ 1, 1 }), ({ 7, 6 }), ({ -3, -4 }),"
    " ({ -4, -3 }), ({ 2147483647, -2147483647 - 1 }), ({ -2147483647 - 1, 2147483647 }), ({ 2.5, 3 }), ({ 3, 2.5 }),"
    " ({ 1.0, 1 }), ({ \"a\", \"b\" }), ({ \"a\", 1 }), ({ 1, \"a\" }), ({ 0, ({ }) }) });\n"
    "string short_cut_mismatches() { string bad; mixed p, x, y; int i; bad = \"\";"
    " for (i = 0; i < sizeof(operand_pairs); i++) { p = operand_pairs[i];"
    " y = 0; x = catch(y = conditions(p[0], p[1])); x = ({ x, y }); y = 0; y = ({ catch(y = conditions_general(p[0], p[1])), y });"
    " if (sprintf(\"%O\", x) != sprintf(\"%O\", y)) bad += sprintf(\"conditions %O: %O, general %O\\n\", p, x, y);"
    " y = 0; x = catch(y = sums(p[0], p[1])); x = ({ x, y }); y = 0; y = ({ catch(y = sums_general(p[0], p[1])), y });"
    " if (sprintf(\"%O\", x) != sprintf(\"%O\", y)) bad += sprintf(\"sums %O: %O, general %O\\n\", p, x, y); }"
    " return bad; }\n"
    "int cost_condition_local() { int c, a, b, k; a = 3; b = 4; c = get_eval_cost(); if (a < b) k++; if (a == 1) k++;"
    " b = a + 1; b = a - 2; return c - get_eval_cost(); }\n"
    "int cost_condition_global() { int c, a, b, k; ca = 3; cb = 4; c = get_eval_cost(); if (ca < cb) k++; if (ca == 1) k++;"
    " b = ca + 1; b = ca - 2; return c - get_eval_cost(); }\n"
    "int spin_condition() { int i; while (i < 1) i = 0; }\n"
    "mixed element_kinds() { mixed *a; a = ({ 1, 2.5, \"s\", ({ 3 }), ([ 4: 5 ]) }); return ({ a[0], a[1], a[2], a[3], a[4] }); }\n";

// The helpers with LONG replaced by a body too long for 8-bit branches.
std::string helpers() {
  std::string body;
  // Each body adds 120 to k. long_bodies(3) runs it three times in the loop and once in each if, 5
  // * 120 = 600; long_bodies(4) runs it four times and once more for n > 2, again 600.
  for (int i = 0; i < 120; i++) body += "k = k + 1;\n";
  std::string text = kHelpers;
  // Searches from the start after each replacement and ends when no marker is left, which works
  // because the inserted body does not itself contain LONG.
  for (size_t at; (at = text.find("LONG")) != std::string::npos;) text.replace(at, 4, body);
  return text;
}

// Evaluates each expression against the helpers and compares the printed value. Where the right
// answer is less easily written down, the helpers compare a short cut with the general path
// themselves: short_cut_mismatches returns an empty string when both agree for every operand pair,
// errors included, and the cost cases return 1 when both costs are equal.
TEST(FastPaths, SameResultsAsTheGeneralPaths) {
  // Some values worked out: loops(5) counts 5 + 5 in the for loops and 6 in each of the three do
  // loops, 28 in all, while loops(0) still runs each do body once and gives 3. fill(4) holds the
  // squares 0, 1, 4, 9 with 5 added to the last. sums(2147483647, 1) wraps, so a + 1 is
  // -2147483648. The "> 10" cases keep two equal costs of zero from passing.
  const Case cases[] = {
      {"strlen(grow(5000, \"ab\"))", "10000"},
      {"grow(3, \"ab\")", "\"ababab\""},
      {"grow(0, \"ab\")", "\"\""},
      {"grow_shared(12)", "\"x01234567891011\""},
      {"keep_copy()", "({ \"abcdef\", \"abcd\" })"},
      {"twice()", "\"abcabcabcabc\""},
      {"in_array()", "({ \"pqr\", 1 })"},
      {"add_float()", "\"f1.5\""},
      {"fill(4)", "({ 0, 1, 4, 14 })"},
      {"sizeof(fill(3000))", "3000"},
      {"catch(bad_index())", "\"*Index out of bounds\\n\""},
      {"catch(negative_index())", "\"*Illegal index\\n\""},
      {"nested()", "({ ({ 1, 7 }), 3 })"},
      {"shared_array()", "({ ({ 9, 2 }), ({ 9, 2 }) })"},
      {"fib(15)", "610"},
      {"args(1, 2)", "({ 1, 2, 1 })"},
      {"locals_are_zero(4)", "({ 4, 0, 0 })"},
      {"deep(50)", "50"},
      {"catch(deep(70))", "\"*Too deep recursion.\\n\""},
      {"catch(divide(0))", "\"*Division by zero\\n\""},
      {"divide(5) + fib(10)", "57"},
      {"optional(1)", "({ 1, 0 })"},
      {"pick()", "\"yxbo\""},
      {"last_reference()", "\"only\""},
      {"element_kinds()", "({ 1, 2.5, \"s\", ({ 3 }), ([ 4: 5 ]) })"},
      {"names[0] + sizeof(names)", "\"ann2\""},
      {"\"x\" + (-2147483647 - 1) + 0 + 2147483647", "\"x-214748364802147483647\""},
      {"-7 + \"y\"", "\"-7y\""},
      // Instructions done together still cost one each.
      {"cost_local() == cost_global()", "1"},
      {"cost_local() > 10", "1"},
      {"({ compare_all(1, 2), compare_all(2, 1), compare_all(3, 3) })",
       "({ ({ \"<\", \"<=\", \"!=\" }), ({ \">\", \">=\", \"!=\" }), ({ \"<=\", \">=\", \"==\" }) })"},
      {"compare_all(-2147483647 - 1, 2147483647)", "({ \"<\", \"<=\", \"!=\" })"},
      {"loops(5)", "28"},
      {"({ long_bodies(3), long_bodies(4), long_bodies(0) })", "({ 600, 600, 0 })"},
      {"loops(0)", "3"},
      {"cost_compare_numbers() == cost_compare_strings()", "1"},
      {"catch(spin())", "\"*Too long evaluation. Execution aborted.\\n\""},
      {"short_cut_mismatches()", "\"\""},
      {"conditions(3, 5)", "({ 1, 3, 6, 7, 8, 10, 11, 12 })"},
      {"conditions(0, 0)", "({ 3, 4, 5, 7, 8, 9, 10 })"},
      {"sums(2147483647, 1)", "({ -2147483648, 2147483646, -2147483648, 2147483646, 2147483647, 2147483447, 2147483642 })"},
      {"cost_condition_local() == cost_condition_global()", "1"},
      {"cost_condition_local() > 10", "1"},
      {"catch(spin_condition())", "\"*Too long evaluation. Execution aborted.\\n\""},
  };
  // Differences are collected and checked once after the loop, so a single run lists every
  // expression that went wrong and not just the first.
  std::string mismatches;
  for (const Case& c : cases) {
    std::string got = vesk_test::evaluate(c.expr, helpers());
    if (got != c.want) mismatches += std::string(c.expr) + "  =>  " + got + "   (want " + c.want + ")\n";
  }
  EXPECT_EQ(mismatches, "");
}

}  // namespace

// --- call_other of an object --------------------------------------------------------
// A call_other whose target is an object runs the function in the caller's
// instruction loop; by name it takes the general path. Each case runs both
// ways (PEER replaced by the object and by its name) with the same result.

const char* kPeer =
    "int calls;\n"
    "object self() { return this_object(); }\n"
    "int add(int a, int b) { calls++; return a + b; }\n"
    "mixed pair(mixed a, mixed b) { return ({ a, b }); }\n"
    "mixed locals(int n) { int x, y; string s; x += n; return ({ x, y, s }); }\n"
    "static int hidden() { return 1; }\n"
    "mixed who() { return ({ this_object(), previous_object() }); }\n"
    "int fail(int d) { return 10 / d; }\n"
    "int spin() { int i; while (1) i++; }\n"
    "int recurse(int n) { return n ? this_object()->recurse(n - 1) + 1 : 0; }\n"
    "mixed back(int n) { return previous_object()->echo(n); }\n"
    "void set(int v) { calls = v; }\n"
    "int count() { return calls; }\n"
    "void store(int *r) { r[0] = 7; }\n"
    "string text(string a) { return a + \"!\"; }\n"
    "mixed *list() { return ({ \"x\", ({ 1 }) }); }\n"
    "int cost() { return 1 + 2; }\n"
    "mixed catching() { return ({ catch(10 / 0), this_object() }); }\n"
    "mixed assume(object o) { set_this_object(o); return this_object(); }\n"
    "mixed catch_back(int d) { return ({ catch(previous_object()->fail_here(d)), this_object(), previous_object() }); }\n";

// Compiled together with each expression, so these functions belong to the calling object. echo
// and fail_here are there for the peer to call back. The two cost functions call cost() once
// before reading the counter, which keeps work done only by a first call out of the measurement.
const char* kCaller =
    "object peer() { return call_other(\"obj/peer\", \"self\"); }\n"
    "mixed echo(int n) { return ({ n, previous_object() }); }\n"
    "int fail_here(int d) { return 10 / d; }\n"
    "int cost_of_object() { object p; int c; p = peer(); p->cost(); c = get_eval_cost(); p->cost(); return c - get_eval_cost(); }\n"
    "int cost_of_name() { int c; \"obj/peer\"->cost(); c = get_eval_cost(); \"obj/peer\"->cost(); return c - get_eval_cost(); }\n"
    "mixed caught(object p) { return ({ catch(p->fail(0)), this_object(), previous_object() }); }\n"
    "mixed args_after_call(mixed p) { string s; s = \"keep\"; p->text(s); return ({ s, p->self() }); }\n"
    "mixed by_reference(object p) { int *r; r = ({ 0 }); p->store(r); return r; }\n";

// The peer snippet has to live for the whole test, since the expressions find it by the name
// "obj/peer", either directly or through peer().
TEST(FastPaths, CallOtherOfAnObjectAsByName) {
  vesk_test::snippet peer("obj/peer", kPeer);
  ASSERT_TRUE(peer.ob) << peer.errors;
  // Besides results, the table checks what a call must leave alone. After an error or a
  // set_this_object in the peer, this_object() in the caller is still test/expression. A missing
  // argument reads as 0, a surplus one is dropped, and a static or unknown function answers 0.
  // fail(2) + fail(5) is 5 + 2 = 7. recurse(20) stays within the recursion limit and recurse(100)
  // does not.
  const Case cases[] = {
      {"PEER->add(2, 3)", "5"},
      {"PEER->add(2, 3) + PEER->add(-1, 1)", "5"},
      {"PEER->pair(1)", "({ 1, 0 })"},
      {"PEER->pair(1, 2, 3)", "({ 1, 2 })"},
      {"PEER->pair()", "({ 0, 0 })"},
      {"PEER->locals(4)", "({ 4, 0, 0 })"},
      {"({ PEER->nothing(1), PEER->nothing(2) })", "({ 0, 0 })"},
      {"PEER->hidden()", "0"},
      {"PEER->who()", "({ OBJ(obj/peer), OBJ(test/expression) })"},
      {"catch(PEER->fail(0))", "\"*Division by zero\\n\""},
      {"({ catch(PEER->fail(0)), this_object() })", "({ \"*Division by zero\\n\", OBJ(test/expression) })"},
      {"caught(PEER)", "({ \"*Division by zero\\n\", OBJ(test/expression), 0 })"},
      {"PEER->catching()", "({ \"*Division by zero\\n\", OBJ(obj/peer) })"},
      {"catch(PEER->spin())", "\"*Too long evaluation. Execution aborted.\\n\""},
      {"PEER->recurse(20)", "20"},
      {"catch(PEER->recurse(100))", "\"*Too deep recursion.\\n\""},
      {"PEER->back(3)", "({ 3, OBJ(obj/peer) })"},
      {"PEER->text(\"a\") + PEER->text(\"b\")", "\"a!b!\""},
      {"PEER->list()", "({ \"x\", ({ 1 }) })"},
      {"args_after_call(PEER)", "({ \"keep\", OBJ(obj/peer) })"},
      {"by_reference(PEER)", "({ 7 })"},
      {"({ PEER->set(5), PEER->count() })", "({ 0, 5 })"},
      {"PEER->fail(2) + PEER->fail(5)", "7"},
      {"({ PEER->assume(peer()), this_object() })", "({ OBJ(obj/peer), OBJ(test/expression) })"},
      {"({ PEER->assume(this_object()), this_object() })", "({ OBJ(test/expression), OBJ(test/expression) })"},
      {"PEER->catch_back(0)", "({ \"*Division by zero\\n\", OBJ(obj/peer), OBJ(test/expression) })"},
      {"PEER->catch_back(5)", "({ 0, OBJ(obj/peer), OBJ(test/expression) })"},
  };
  // The name and the object given to each call are released when it
  // returns: the counts are as before.
  char* add = share_string("add");
  // The reference held through add keeps this header valid until the final comparison, so it may
  // be released only after that.
  uint32_t name_refs = shared_header(add)->ref;
  int32_t object_refs = peer.ob->ref;
  std::string mismatches;
  for (const Case& c : cases) {
    // peer() yields the object and takes the short cut, while the quoted name takes the general
    // path; both must print the same expected text.
    for (const char* target : {"peer()", "\"obj/peer\""}) {
      std::string expr = c.expr;
      // An expression may contain the marker several times. The search is case-sensitive, so
      // neither replacement text brings PEER back and the loop ends.
      for (size_t at; (at = expr.find("PEER")) != std::string::npos;) expr.replace(at, 4, target);
      std::string got = vesk_test::evaluate(expr, kCaller);
      if (got != c.want) mismatches += expr + "  =>  " + got + "   (want " + c.want + ")\n";
    }
  }
  EXPECT_EQ(mismatches, "");
  // Many of the cases end in caught errors, so this also shows that unwinding through a call_other
  // frame leaves neither values nor frames behind.
  EXPECT_EQ(stack_top, value_stack_empty());
  EXPECT_TRUE(control_stack_empty());
  // Two calls through the object in one expression, 3 + 7 = 10, run just before the counts are
  // read; a reference kept by either call would show up there.
  EXPECT_EQ(vesk_test::evaluate("peer()->add(1, 2) + peer()->add(3, 4)", kCaller), "10");
  EXPECT_EQ(shared_header(add)->ref, name_refs);
  EXPECT_EQ(peer.ob->ref, object_refs);
  release_shared_string(add);
  // The call of an object costs what the call by name costs.
  EXPECT_EQ(vesk_test::evaluate("cost_of_object() == cost_of_name()", kCaller), "1");
  // Equality alone would also hold if nothing had been measured, so the cost must be more than 2.
  EXPECT_EQ(vesk_test::evaluate("cost_of_object() > 2", kCaller), "1");
}

// Follows one call through the states of its target: plain, shadowed, released from the shadow and
// flagged as destructed. The last state is tested by calling begin_call_other directly, because
// the flag has to change between pushing the arguments and starting the call.
TEST(FastPaths, CallOtherOfADestructedOrShadowedObject) {
  vesk_test::snippet peer("obj/peer", kPeer);
  // The shadow's add calls add on the object it shadows. If that inner call were answered by the
  // shadow again, it would recurse without end.
  vesk_test::snippet shade("obj/shade",
                           "object original;\n"
                           "int add(int a, int b) { return 100 + original->add(a, b); }\n"
                           "mixed start(object o) { original = o; return shadow(o, 1); }\n"
                           "void stop() { unshadow(); }\n");
  // Every call below goes through this one call expression, so an answer remembered from before
  // the shadow was added or removed would give a wrong sum.
  vesk_test::snippet direct("obj/direct", "mixed f(object o, int a) { return o->add(a, 1); }\n");
  ASSERT_TRUE(peer.ob && shade.ob && direct.ob) << peer.errors << shade.errors;
  // Filled in by hand, which does not raise the object's reference count; the object stays alive
  // through the peer snippet.
  svalue target = {T_OBJECT, 0, {.ob = peer.ob}};
  EXPECT_EQ(direct.call("f", {target, number_value(1)}), "2");
  // A shadow answers for the object it shadows; from the shadow the call
  // reaches the object itself.
  EXPECT_EQ(shade.call("start", {target}), "OBJ(obj/peer)");
  // The object itself adds 1 + 1 and the shadow puts 100 on top, giving 102; with 5 the sum is
  // 106.
  EXPECT_EQ(direct.call("f", {target, number_value(1)}), "102");
  EXPECT_EQ(direct.call("f", {target, number_value(5)}), "106");
  shade.call("stop");
  // Once the shadow is gone the same expression must reach the object directly again and give the
  // plain 2.
  EXPECT_EQ(direct.call("f", {target, number_value(1)}), "2");

  // An object destructed while its call was being prepared answers 0, like
  // an object without the function; the arguments are released.
  int32_t refs = peer.ob->ref;
  // No evaluation is running here, so the test sets up by hand what a call needs: a fresh cost
  // budget and a calling object.
  reset_eval_cost();
  current_object = direct.ob;
  // Pushes the operands in call_other's order: target, function name, then the two arguments. That
  // makes the 4 values passed as the count below.
  push_object(peer.ob);
  push_new_shared_string("add");
  push_number(1);
  push_number(2);
  // Only the flag is set and the object is not really destructed, so clearing the bit afterwards
  // makes it usable again for the next check.
  peer.ob->flags |= O_DESTRUCTED;
  // False means there is no frame for the instruction loop to run: the call is already finished,
  // and a single result has taken the place of the four operands.
  EXPECT_FALSE(begin_call_other(stack_top, 4));
  peer.ob->flags &= ~O_DESTRUCTED;
  EXPECT_EQ(vesk_test::show(stack_top), "0");
  // stack_top points at the topmost value itself, so with just the result left it equals the first
  // slot, value_stack.
  EXPECT_EQ(stack_top, value_stack);
  pop_value();
  // refs was read before the push, so equality shows that the reference held by the operand was
  // given back even though no function ran.
  EXPECT_EQ(peer.ob->ref, refs);
  // So does a call from an object that was destructed.
  push_object(peer.ob);
  // Here the count is 2, target and name without arguments, and the flag goes on the calling
  // object while the target stays valid.
  push_new_shared_string("add");
  direct.ob->flags |= O_DESTRUCTED;
  EXPECT_FALSE(begin_call_other(stack_top, 2));
  direct.ob->flags &= ~O_DESTRUCTED;
  EXPECT_EQ(vesk_test::show(stack_top), "0");
  pop_value();
  // The target's reference must be given back on this path too, where the caller is the reason for
  // the refusal.
  EXPECT_EQ(peer.ob->ref, refs);
  // current_object was set by hand and no recovery resets it here, so it is cleared to keep
  // direct.ob from remaining the caller after the test.
  current_object = nullptr;
  EXPECT_EQ(stack_top, value_stack_empty());
  EXPECT_TRUE(control_stack_empty());
}
