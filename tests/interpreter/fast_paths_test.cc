// The interpreter's short cuts give the same results as the general paths:
// strings grown in place by +=, element lvalues of arrays held by
// variables, and calls of the object's own functions whose frames the
// instruction loop sets up itself (exact, missing and surplus arguments,
// locals starting at 0, recursion, errors inside), arrays pushed from
// variables and string elements read from them, a local's lvalue used
// together with the instruction after it and a comparison together with
// the branch after it, each still costing one per instruction.
#include <gtest/gtest.h>

#include "vesk_test_support.h"

namespace {

struct Case {
  const char* expr;
  const char* want;
};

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
    "mixed element_kinds() { mixed *a; a = ({ 1, 2.5, \"s\", ({ 3 }), ([ 4: 5 ]) }); return ({ a[0], a[1], a[2], a[3], a[4] }); }\n";

// The helpers with LONG replaced by a body too long for 8-bit branches.
std::string helpers() {
  std::string body;
  for (int i = 0; i < 120; i++) body += "k = k + 1;\n";
  std::string text = kHelpers;
  for (size_t at; (at = text.find("LONG")) != std::string::npos;) text.replace(at, 4, body);
  return text;
}

TEST(FastPaths, SameResultsAsTheGeneralPaths) {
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
  };
  std::string mismatches;
  for (const Case& c : cases) {
    std::string got = vesk_test::evaluate(c.expr, helpers());
    if (got != c.want) mismatches += std::string(c.expr) + "  =>  " + got + "   (want " + c.want + ")\n";
  }
  EXPECT_EQ(mismatches, "");
}

}  // namespace
