// Operators on every type combination, evaluated by compiled Vesk code:
// 32-bit wrap-around, division rules, floats, strings, arrays, mappings,
// bitwise operators and shifts, comparisons and equality, with the exact
// error texts of wrong operands.
#include <gtest/gtest.h>

#include "vesk_test_support.h"

namespace {

struct Case {
  const char* expr;
  const char* want;
};

// All cases of a table, reported together: one line per mismatch.
void check_table(const Case* cases, size_t n, const char* declarations = "") {
  std::string mismatches;
  for (size_t i = 0; i < n; i++) {
    std::string got = vesk_test::evaluate(cases[i].expr, declarations);
    if (got != cases[i].want) mismatches += std::string(cases[i].expr) + "  =>  " + got + "   (want " + cases[i].want + ")\n";
  }
  EXPECT_EQ(mismatches, "");
}

#define CHECK_TABLE(table, ...) check_table(table, std::size(table), ##__VA_ARGS__)

// Operands that the compiler cannot fold come from variables.
const char* kVariables =
    "int imax = 2147483647, imin = -2147483648, zero = 0, minus1 = -1, seven = 7, two = 2;\n"
    "float f15 = 1.5, fzero = 0.0, fbig = 100000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000.0;\n"
    "string sabc = \"abc\";\n";

TEST(Operators, IntegerArithmeticWrapsAndTruncates) {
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

TEST(Operators, IncrementsWrap) {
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

TEST(Operators, Floats) {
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

TEST(Operators, Strings) {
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

TEST(Operators, Comparisons) {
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

TEST(Operators, ArraysAndMappings) {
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

TEST(Operators, AssignmentOperatorTypes) {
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
      {"(seven -= \"a\")", "error: Bad right type to -=."},
      {"(sabc -= 1)", "error: Bad left type to -=."},
      {"(sabc *= 2)", "error: Bad left type to *=."},
      {"(seven ^= 5)", "2"},
      {"(seven |= 8)", "15"},
      {"(seven &= 3)", "3"},
  };
  CHECK_TABLE(cases,
              "int seven = 7; string sabc = \"abc\"; mixed *arr = ({ 1, 2 }); mapping map = ([ 1: 2 ]);\n");
}

}  // namespace
