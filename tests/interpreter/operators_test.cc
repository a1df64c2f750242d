// Operators on every type combination, evaluated by compiled Vesk code:
// 32-bit wrap-around, division rules, floats, strings, arrays, mappings,
// bitwise operators and shifts, comparisons and equality, with the exact
// error texts of wrong operands.
#include <gtest/gtest.h>

#include "vesk_test_support.h"

namespace {

// One row: an expression in Vesk and the text its value must show. A failing evaluation yields
// "error: " followed by the message, so errors are compared in the same way as values.
struct Case {
  const char* expr;
  const char* want;
};

// All cases of a table, reported together: one line per mismatch.
void check_table(const Case* cases, size_t n, const char* declarations = "") {
  // Mismatches are gathered and compared with the empty string once at the end, so one wrong row
  // does not hide those after it.
  std::string mismatches;
  for (size_t i = 0; i < n; i++) {
    // The declarations go along with every expression, and rows that change a variable do not
    // affect later ones: "imax++" still gives 2147483647 after other rows have wrapped imax.
    std::string got = vesk_test::evaluate(cases[i].expr, declarations);
    if (got != cases[i].want) mismatches += std::string(cases[i].expr) + "  =>  " + got + "   (want " + cases[i].want + ")\n";
  }
  EXPECT_EQ(mismatches, "");
}

// std::size takes the row count from the array, so the table must be a real array and not a
// pointer. The ## drops the comma when no declarations are passed.
#define CHECK_TABLE(table, ...) check_table(table, std::size(table), ##__VA_ARGS__)

// Operands that the compiler cannot fold come from variables.
const char* kVariables =
    "int imax = 2147483647, imin = -2147483648, zero = 0, minus1 = -1, seven = 7, two = 2;\n"
    "float f15 = 1.5, fzero = 0.0, fbig = 100000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000.0;\n"
    "string sabc = \"abc\";\n";

// Results are cut to 32 bits: 2147483647 * 2 is 4294967294, which reads as -2. The smallest number
// has no positive counterpart, so negating it or dividing it by -1 gives it back, and the
// remainder is 0.
TEST(Operators, IntegerArithmeticWrapsAndTruncates) {
  // Division drops the fraction towards zero, so -7 / 2 is -3 and the remainder -1 has the sign of
  // the left side. A shift by 32 or more leaves 0, or -1 for a negative number shifted right, and
  // a negative count gives 0 in the rows here. A float 0.0 does not count as false, so !fzero is
  // 0.
  const Case cases[] = {
      {"imax + 1", "-2147483648"},
      {"imin - 1", "2147483647"},
      {"imax * 2", "-2"},
      {"imin * minus1", "-2147483648"},
      {"-imin", "-2147483648"},
      {"seven / two", "3"},
      {"-seven / two", "-3"},
      {"-seven % two", "-1"},
      {"seven % -2", "1"},
      {"imin / minus1", "-2147483648"},
      {"imin % minus1", "0"},
      {"seven / zero", "error: Division by zero"},
      {"seven % zero", "error: Modulus by zero."},
      {"1 << 32", "0"},
      {"two << 31", "0"},
      {"1 << 31", "-2147483648"},
      {"-8 >> 40", "-1"},
      {"-8 >> 1", "-4"},
      {"8 >> minus1", "0"},
      {"1 << minus1", "0"},
      {"6 & 3", "2"},
      {"6 | 3", "7"},
      {"6 ^ 3", "5"},
      {"~0", "-1"},
      {"!0", "1"},
      {"!sabc", "0"},
      {"!fzero", "0"},
  };
  CHECK_TABLE(cases, kVariables);
}

// The increment and assignment forms must wrap as the plain operators do. The postfix forms give
// the old value, so the first row reads imax again to see what was stored.
TEST(Operators, IncrementsWrap) {
  // The error texts differ from the plain operators: both /= and %= say "Division by 0", where /
  // says "Division by zero" and % says "Modulus by zero.".
  const Case cases[] = {
      {"(imax++, imax)", "-2147483648"},
      {"++imax", "-2147483648"},
      {"imax++", "2147483647"},
      {"--imin", "2147483647"},
      {"imin--", "-2147483648"},
      {"(imax += 1)", "-2147483648"},
      {"(imin -= 1)", "2147483647"},
      {"(imax *= 2)", "-2"},
      {"(imin /= minus1)", "-2147483648"},
      {"(imin %= minus1)", "0"},
      {"(seven /= zero)", "error: Division by 0"},
      {"(seven %= zero)", "error: Division by 0"},
      {"(seven <<= 32)", "0"},
      {"(imin >>= 99)", "-1"},
  };
  CHECK_TABLE(cases, kVariables);
}

// Numbers and floats mix freely in +, -, * and /, but += on a float refuses a number: 2.5 + 1
// works and f15 += 1 is an error. The % operator takes no float on either side, and the message
// names the first wrong argument.
TEST(Operators, Floats) {
  // The quotient 7 / 1.5 has no short decimal form, so it is compared with 4.6 instead of being
  // printed. fbig is itself a valid float, but its square is beyond the range of a double and must
  // be reported, also when it is only part of a larger sum.
  const Case cases[] = {
      {"1 + 2.5", "3.5"},
      {"2.5 + 1", "3.5"},
      {"f15 * 2", "3.0"},
      {"f15 / 2", "0.75"},
      {"7 / f15 > 4.6", "1"},
      {"f15 - 1", "0.5"},
      {"1 - f15", "-0.5"},
      {"-f15", "-1.5"},
      {"f15 / fzero", "error: Division by zero"},
      {"f15 / zero", "error: Division by zero"},
      {"fbig * fbig", "error: Floating point overflow"},
      {"fbig > 9999999.0", "1"},
      {"fbig + fbig * fbig", "error: Floating point overflow"},
      {"(f15 += 1.0)", "2.5"},
      {"(f15 += 1)", "error: Bad right type to +=."},
      {"(f15 -= 0.5)", "1.0"},
      {"(f15 *= 2.0)", "3.0"},
      {"(f15 /= 0.0)", "error: Division by 0"},
      {"f15 % 2", "error: Bad argument 1 to %()"},
      {"1 % f15", "error: Bad argument 2 to %()"},
  };
  CHECK_TABLE(cases, kVariables);
}

// Adding a number or float to a string joins their texts in either order, while an array on either
// side is an error. The messages for + and += differ, so both are listed.
TEST(Operators, Strings) {
  // Indexing a string gives a character code: 97 for "a", 99 for "c". Positions past the end read
  // as 0, and so does <4 on three characters, yet a plain -1 and <0 are errors. Ranges are clipped
  // instead: -5..1 gives "ab", 0..100 the whole string, and 2..1 the empty one. A negative start
  // in extract counts from the end, so -2 gives "bc".
  const Case cases[] = {
      {"\"1\" + 2", "\"12\""},
      {"1 + \"2\"", "\"12\""},
      {"\"x\" + 0.5", "\"x0.5\""},
      {"0.5 + \"x\"", "\"0.5x\""},
      {"sabc + sabc", "\"abcabc\""},
      {"sabc + -1", "\"abc-1\""},
      {"(sabc += 5, sabc)", "\"abc5\""},
      {"(sabc += 2.5)", "\"abc2.5\""},
      {"(sabc += ({}))", "error: Bad argument 2 to +=()"},
      {"sabc + ({})", "error: Bad type of arg to '+'"},
      {"({}) + sabc", "error: Bad type of arg to '+'"},
      {"sabc - \"a\"", "error: Bad argument 1 to subtract()"},
      {"sabc * 2", "error: Bad argument 1 to *()"},
      {"sabc[0]", "97"},
      {"sabc[3]", "0"},
      {"sabc[10]", "0"},
      {"sabc[<1]", "99"},
      {"sabc[<4]", "0"},
      {"sabc[-1]", "error: Illegal index"},
      {"sabc[<0]", "error: Illegal index"},
      {"\"abcdef\"[2..3]", "\"cd\""},
      {"sabc[-5..1]", "\"ab\""},
      {"sabc[2..1]", "\"\""},
      {"sabc[0..100]", "\"abc\""},
      {"sabc[1..]", "\"bc\""},
      {"sabc[<2..]", "\"bc\""},
      {"sabc[0..<2]", "\"ab\""},
      {"sabc[<2..<1]", "\"bc\""},
      {"sabc[<3..1]", "\"ab\""},
      {"sabc[\"a\"..1]", "error: Bad type of start interval to [ .. ] range."},
      {"sabc[0..\"b\"]", "error: Bad type of end interval to [ .. ] range."},
      {"seven[0..1]", "error: Bad argument to [ .. ] range operand."},
      {"extract(sabc, 1, 1)", "\"b\""},
      {"extract(sabc, -2)", "\"bc\""},
      {"extract(sabc)", "\"abc\""},
      {"extract(seven, 1, 1)", "error: Bad argument 1 to extract()"},
  };
  CHECK_TABLE(cases, kVariables);
}

// s += t with a string variable and a string is taken at once; every kind
// of target and tail (shared, private, grown in place or not), tails of
// each length around the short copies, the value of the expression, and
// targets reached through references give what s = s + t gives.
const char* kAppends =
    "string alpha = \"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOP\";\n"
    "string global;\n"
    "int same_as_plus(string start, int upto) {\n"
    "  string s, t, p; int n;\n"
    "  s = start; t = start;\n"
    "  for (n = 0; n <= upto; n++) {\n"
    "    p = alpha[0..n - 1];\n"
    "    s += p; t = t + p;\n"
    "    if (s != t || strlen(s) != strlen(t)) return n;\n"
    "    s += alpha[n..n]; t = t + alpha[n..n];\n"
    "    if (s != t) return 100 + n;\n"
    "  }\n"
    "  return -1;\n"
    "}\n"
    "int global_as_plus(int upto) {\n"
    "  string t; int n;\n"
    "  global = \"\"; t = \"\";\n"
    "  for (n = 0; n <= upto; n++) { global += alpha[0..n - 1]; t = t + alpha[0..n - 1]; }\n"
    "  return global == t ? strlen(t) : -1;\n"
    "}\n"
    "append_to(x) { x += \"z\"; }\n"
    "string by_reference() { string s; s = \"a\"; append_to(&s); s += \"b\"; append_to(&s); return s; }\n"
    "string value_of() { string s, r; s = \"ab\"; r = (s += \"cd\"); r += \"!\"; return r + \"|\" + s + \"|\" + (s += \"\"); }\n"
    "string doubled() { string s; s = \"abc\"; s += s; s += s; s += \"-\" + s; return s; }\n"
    "string after_cut() { string s; s = \"abcdef\"; s += \"g\"; s[2] = 0; s += \"x\"; return s; }\n"
    "mixed kept_apart() { string s, t; s = \"\"; s += \"ab\"; t = s; s += \"cd\"; t += \"!\"; return ({ s, t }); }\n"
    "string from_parts() { string s; string *w; w = explode(\"p q r\", \" \"); s = w[0]; s += w[1]; s += w[2]; return s + sizeof(w); }\n";

// The same_as_plus rows build one string with += and one with +, and compare them after every
// step. The result -1 means they stayed equal; n or 100 + n tells at which length, and after which
// of the two appends, they parted.
TEST(Operators, StringAppendsAsConcatenation) {
  // global_as_plus(30) appends pieces of 0 to 30 characters, 465 in all. doubled appends a string
  // to itself, from 3 to 6 to 12 characters, so the source must stay readable while the target
  // grows. after_cut sets a character to 0, which ends "abcdefg" after "ab" before the "x" is
  // added. kept_apart shows that growing s does not change t, which was assigned from it.
  const Case cases[] = {
      {"same_as_plus(\"\", 40)", "-1"},
      {"same_as_plus(\"x\", 40)", "-1"},
      {"same_as_plus(\"0123456789abcdefghijklmnopqrstuvwxyz\", 20)", "-1"},
      {"same_as_plus(alpha[0..30] + \"\", 20)", "-1"},
      {"global_as_plus(30)", "465"},
      {"by_reference()", "\"azbz\""},
      {"value_of()", "\"abcd!|abcd|abcd\""},
      {"doubled()", "\"abcabcabcabc-abcabcabcabc\""},
      {"after_cut()", "\"abx\""},
      {"kept_apart()", "({ \"abcd\", \"ab!\" })"},
      {"from_parts()", "\"pqr3\""},
      {"(global = \"a\", global += ({}))", "error: Bad argument 2 to +=()"},
      {"(global = \"a\", global += \"b\", global += 1, global)", "\"ab1\""},
  };
  CHECK_TABLE(cases, kAppends);
}

// Ordering needs two numbers, two floats or two strings, so even 1 < 1.0 is an error. Equality
// accepts mixed types and answers 0 for them, which makes 1 == 1.0 false as well.
TEST(Operators, Comparisons) {
  // Strings are equal by content, also when one is put together at run time, but two arrays or
  // mappings written out separately differ even with the same contents. Strings are ordered by
  // their characters and not by length, so "b" comes after "abc".
  const Case cases[] = {
      {"1 < 2", "1"},
      {"2 <= 1", "0"},
      {"f15 > 1.0", "1"},
      {"\"abc\" < \"abd\"", "1"},
      {"\"b\" >= \"abc\"", "1"},
      {"1 < 1.0", "error: Arguments to < don't match"},
      {"1 > f15", "error: Arguments to > don't match"},
      {"sabc >= 1", "error: Arguments to >= don't match"},
      {"1 <= sabc", "error: Arguments to <= don't match"},
      {"({}) < 1", "error: Bad argument 1 to <()"},
      {"1 < ({})", "error: Bad argument 2 to <()"},
      {"1 == 1.0", "0"},
      {"1 != 1.0", "1"},
      {"sabc == \"ab\" + \"c\"", "1"},
      {"({ 1 }) == ({ 1 })", "0"},
      {"([]) == ([])", "0"},
      {"f15 == 1.5", "1"},
      {"sabc != \"abc\"", "0"},
      {"0 == \"\"", "0"},
  };
  CHECK_TABLE(cases, kVariables);
}

// Arrays are stricter than strings: an index past either end is an error instead of 0, although a
// range wholly outside still gives an empty array. Subtraction removes every copy of a value, so
// both 1s go from ({ 1, 1, 2 }).
TEST(Operators, ArraysAndMappings) {
  // Only a mapping without values can be subtracted from another. A key that is missing reads as
  // 0, but a value column that does not exist is an error: with two values per key, column 1 is
  // the last. A mapping of keys alone has nothing to index. When a key is given twice the later
  // value stays, so ([ 1: 2, 1: 3 ]) holds 3.
  const Case cases[] = {
      {"({ 1, 2 }) + ({ 3 })", "({ 1, 2, 3 })"},
      {"({ 1, 1, 2 }) - ({ 1 })", "({ 2 })"},
      {"({ 3, 1 }) & ({ 1, 3 })", "({ 1, 3 })"},
      {"({ 1 }) & 1", "error: Bad argument 2 to &()"},
      {"({ 1 }) - 1", "error: Bad argument 1 to subtract()"},
      {"1 - ({ 1 })", "error: Bad argument 2 to subtract()"},
      {"({ 1, 2, 3 })[1]", "2"},
      {"({ 1, 2, 3 })[<1]", "3"},
      {"({ 1, 2, 3 })[3]", "error: Index out of bounds"},
      {"({ 1, 2, 3 })[<4]", "error: Index out of bounds"},
      {"({ 1, 2, 3 })[1..]", "({ 2, 3 })"},
      {"({ 1, 2, 3 })[5..6]", "({ })"},
      {"({ 1, 2, 3 })[\"x\"]", "error: Illegal index"},
      {"([ 1: 2 ]) + ([ 3: 4 ])", "([ 1: 2, 3: 4 ])"},
      {"([ 1: 2, 3: 4 ]) - ([ 3 ])", "([ 1: 2 ])"},
      {"([ 1: 2 ]) - ([ 1: 2 ])", "error: Bad argument 1 to subtract()"},
      {"([ \"a\": 1 ])[\"a\"]", "1"},
      {"([ \"a\": 1 ])[\"b\"]", "0"},
      {"([ \"a\": 1; 2 ])[\"a\", 1]", "2"},
      {"([ \"a\": 1; 2 ])[\"a\", 2]", "error: Illegal index"},
      {"([ \"a\" ])[\"a\"]", "error: (value)Indexing on illegal type."},
      {"seven[0]", "error: (value)Indexing on illegal type."},
      {"([ 1, 2 ])", "([ 1, 2 ])"},
      {"([ 1: 2, 1: 3 ])", "([ 1: 3 ])"},
      {"~sabc", "error: Bad argument to ~"},
      {"-sabc", "error: Bad argument to unary minus"},
      {"sabc | 1", "error: Bad argument 1 to |()"},
      {"1 ^ sabc", "error: Bad argument 2 to ^()"},
      {"1 << sabc", "error: Bad argument 2 to <<()"},
  };
  CHECK_TABLE(cases, kVariables);
}

// The bit operators work on 7: with ^ 5 it gives 2, with | 8 it gives 15, with & 3 it gives 3.
// That works only because each row starts with seven at 7 again.
TEST(Operators, AssignmentOperatorTypes) {
  // map -= map fails because map carries values, whereas keys has none and may be subtracted from
  // itself. That row removes entries from the mapping that also supplies the keys, and must end
  // with it empty. The == in the alias rows compares identity, so 1 proves that no new mapping was
  // made.
  const Case cases[] = {
      {"(seven += \"a\")", "error: Bad type number to rhs +=."},
      {"(arr += 1)", "error: Bad type to rhs +=."},
      {"(map += 1)", "error: Bad type to rhs +=."},
      {"(arr += ({ 3 }), arr)", "({ 1, 2, 3 })"},
      {"(arr -= ({ 1 }), arr)", "({ 2 })"},
      {"(arr &= ({ 2, 5 }), arr)", "({ 2 })"},
      {"(arr &= 2)", "error: Bad left type to &=."},
      {"(arr |= 2)", "error: Bad left type to |=."},
      {"(map += ([ 5: 6 ]), map)", "([ 1: 2, 5: 6 ])"},
      {"(map -= ([ 1 ]), map)", "([ ])"},
      {"(map -= map)", "error: Bad right type to -=."},
      // += and -= change the target mapping itself, seen through every
      // variable that holds it.
      {"(alias = map, map += ([ 5: 6 ]), alias)", "([ 1: 2, 5: 6 ])"},
      {"(alias = map, map -= ([ 1 ]), ({ alias, alias == map }))", "({ ([ ]), 1 })"},
      {"(alias = keys, keys -= keys, ({ alias, alias == keys }))", "({ ([ ]), 1 })"},
      {"(seven -= \"a\")", "error: Bad right type to -=."},
      {"(sabc -= 1)", "error: Bad left type to -=."},
      {"(sabc *= 2)", "error: Bad left type to *=."},
      {"(seven ^= 5)", "2"},
      {"(seven |= 8)", "15"},
      {"(seven &= 3)", "3"},
  };
  // This table has its own declarations, because it needs an array and two mappings to assign to:
  // map with a value for its key, and keys with none.
  CHECK_TABLE(cases,
              "int seven = 7; string sabc = \"abc\"; mixed *arr = ({ 1, 2 }); mapping map = ([ 1: 2 ]);\n"
              "mapping alias, keys = ([ 1, 5 ]);\n");
}

}  // namespace
