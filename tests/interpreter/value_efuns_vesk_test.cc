// Value efuns, sprintf and printf, sscanf, the regular-expression efuns,
// member and to_array called from compiled Vesk code: each call goes through the compiler, the
// efun table's checks and the installed body, so a missing or misrouted
// efun shows up here even when its body's own tests pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/sprintf.h"
#include "vesk_test_support.h"

namespace {

// One Vesk call and the text it must evaluate to. The strings are escaped twice: \\n in the C++
// source reaches the Vesk compiler as the escape \n.
struct Case {
  const char* expression;
  // Global variables or functions that the expression refers to; empty when it needs none.
  const char* declarations;
  // The result as text, compared exactly. A string result keeps its quotes and escapes, so the
  // string 50% is written \"50%\", while a runtime error is unquoted text starting with error:.
  const char* want;
};

// Evaluates all cases first and compares afterwards. Expectations print their failures to standard
// output, so comparing while the capture is active would swallow them.
void check(const std::vector<Case>& cases) {
  // Each check repeats this setup, so a test can also run alone under a filter.
  vesk_test::init_environment();
  register_value_efuns();
  // Format errors are also written to standard error, the cost limit to
  // standard output; keep the log quiet.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  std::vector<std::string> got;
  for (const Case& c : cases) got.push_back(vesk_test::evaluate(c.expression, c.declarations));
  // Fetching the text is what ends a capture. It is dropped here, but both calls are needed before
  // the next check can start capturing again.
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  // The expression is added to the message because every case fails on this same line.
  for (size_t i = 0; i < cases.size(); i++) EXPECT_EQ(got[i], cases[i].want) << cases[i].expression;
}

TEST(ValueEfunsFromVesk, Sprintf) {
  // Faults in a format come back as an ordinary string starting with ERROR:, whereas a format that
  // is not a string raises a runtime error. Too few arguments are a fault, spare ones are ignored.
  // Padding on the right appears only when more text follows: %-5s alone gives ab, but inside
  // brackets it gives ab and three spaces. In %'-='10s the nine free places are filled by
  // repeating -= before the x. Widths 9999 and 10000 sit on either side of the buffer limit.
  check({
      {"sprintf(\"%d|%5d|%-5d|%05d\", 42, 42, 42, 42)", "", "\"42|   42|42   |00042\""},
      {"sprintf(\"%x %X %o\", -1, 255, 8)", "", "\"ffffffff FF 10\""},
      {"sprintf(\"%d\", -2147483647 - 1)", "", "\"-2147483648\""},
      {"sprintf(\"%+d % d %c\", 5, 5, 65)", "", "\"+5  5 A\""},
      {"sprintf(\"%f|%.2f|%e\", 1.5, 3.14159, 1234.5)", "", "\"2|3.14|1e+03\""},
      {"sprintf(\"[%5s][%-5s][%|5s]\", \"ab\", \"ab\", \"ab\")", "", "\"[   ab][ab   ][  ab ]\""},
      {"sprintf(\"%-5s\", \"ab\")", "", "\"ab\""},
      {"sprintf(\"%*s|\", -4, \"x\")", "", "\"x   |\""},
      {"sprintf(\"%'-='10s|\", \"x\")", "", "\"-=-=-=-=-x|\""},
      {"sprintf(\"%.2s\", \"abcdef\")", "", "\"ab\""},
      {"sprintf(\"%O\", ({ 1, \"a\" }))", "", "\"({ /* sizeof() == 2 */\\n  1,\\n  \\\"a\\\"\\n})\""},
      {"sprintf(\"%O\", ({ }))", "", "\"({ })\""},
      {"sprintf(\"%O\", 1.5)", "", "\"1.5\""},
      {"sprintf(\"%O\", ([ \"a\": 1 ]))", "", "\"([\\n  \\\"a\\\": 1,\\n])\""},
      {"sprintf(\"%O\", ''abc)", "", "\"''abc\""},
      {"sprintf(\"%O\", #'sprintf)", "", "\"#'sprintf\""},
      {"sprintf(\"%O\", #'+)", "", "\"#'+\""},
      {"sprintf(\"%O\", #',)", "", "\"#',\""},
      {"sprintf(\"%O\", #'if)", "", "\"#'?\""},
      {"sprintf(\"%O\", #'while)", "", "\"#'while\""},
      {"sprintf(\"%O\", #'do)", "", "\"#'do\""},
      {"sprintf(\"%O\", #'[..])", "", "\"#'[..]\""},
      {"sprintf(\"%O\", #'[<..)", "", "\"#'[<..\""},
      {"sprintf(\"%O\", #'[..)", "", "\"#'[..\""},
      {"sprintf(\"%O\", #'[,])", "", "\"#'[,]\""},
      {"sprintf(\"%O\", #'-)", "", "\"#'subtract\""},
      {"sprintf(\"%O\", #'return)", "", "\"#'return\""},
      {"sprintf(\"%O\", #'f)", "", "\"#'test/expression->f\""},
      {"sprintf(\"%@3d\", ({ 1, 2, 3 }))", "", "\"  1  2  3\""},
      {"sprintf(\"%-=10s\", \"the quick brown fox\")", "", "\"the quick\\nbrown fox\""},
      {"sprintf(\"50%%\")", "", "\"50%\""},
      {"sprintf(\"%d %d\", 1)", "", "\"ERROR: (s)printf(): More arguments specified than passed.\\n\""},
      {"sprintf(\"%d\", \"x\")", "", "\"ERROR: (s)printf(): incorrect argument type to %d.\\n\""},
      {"sprintf(\"%s\", 1)", "", "\"ERROR: (s)printf(): incorrect argument type to %s.\\n\""},
      {"sprintf(\"%=s\", \"x\")", "", "\"ERROR: (s)printf(): Column/table mode requires a field size.\\n\""},
      {"sprintf(\"%@d\", 1)", "", "\"ERROR: (s)printf(): Array expected.\\n\""},
      {"sprintf(\"%y\", 1)", "", "\"ERROR: (s)printf(): Error in format string.\\n\""},
      {"sprintf(\"%d\", 1, 2, 3)", "", "\"1\""},
      {"strlen(sprintf(\"%9999s\", \"x\"))", "", "9999"},
      {"sprintf(\"%10000s\", \"x\")", "", "\"ERROR: (s)printf(): BUFF_SIZE overflowed...\\n\""},
      {"sprintf(\"%*s\", 2000000000, \"x\")", "", "\"ERROR: (s)printf(): BUFF_SIZE overflowed...\\n\""},
      {"sprintf(f)", "mixed f = 5;", "error: Bad argument 1 to sprintf()"},
      // A format and its arguments are never written into.
      {"keep()", "keep() { string f, s; f = \"%'ab'5s\\n\"; s = \"x\"; sprintf(f, s); return f + s; }",
       "\"%'ab'5s\\nx\""},
  });
}

// Collects what printf sends. The hook is a lambda that captures nothing, so the list has to be
// reachable through a function. It lives as long as the process, which is why the test clears it
// first.
std::vector<std::string>& printed() {
  static std::vector<std::string> lines;
  return lines;
}

TEST(ValueEfunsFromVesk, PrintfSendsToTheUserAndYieldsZero) {
  // The hook table is global, so the whole of it is copied here and put back after the cases have
  // run.
  sprintf_hooks_table saved = sprintf_hooks;
  // Set before check runs its setup, which must therefore leave this hook alone, or the list would
  // stay empty. The text is copied into a std::string, so the pointer need only be valid during
  // the call.
  sprintf_hooks.add_message = [](const char* text) { printed().push_back(text); };
  printed().clear();
  check({
      {"printf(\"%s has %d\\n\", \"Ann\", 3)", "", "0"},
      {"both()", "both() { printf(\"a\"); return printf(\"%d\", 7); }", "0"},
      {"printf(5)", "mixed f;", "error: Bad argument 1 to printf()"},
      {"funcall(#'printf, \"%d!\", 8)", "", "0"},
      {"funcall(#'sprintf, \"%d!\", 9)", "", "\"9!\""},
      {"funcall(#'regexp, ({ \"ab\", \"cd\" }), \"c\")", "", "({ \"cd\" })"},
  });
  sprintf_hooks = saved;
  // One entry per printf call, in order of execution. The rejected printf(5) sends nothing, and
  // the sprintf call through funcall only returns its text.
  EXPECT_EQ(printed(), (std::vector<std::string>{"Ann has 3\n", "a", "7", "8!"}));
}

TEST(ValueEfunsFromVesk, RegexpAndRegexplode) {
  // A plus sign is an ordinary character here, so a+ matches the string a+ but not aa. A malformed
  // pattern makes regexp return 0, yet an empty array gives an empty array even then; regexplode
  // raises an error instead. The regexplode results alternate text and match, beginning and ending
  // with text, so their length is odd. With [0-9]* the empty matches count too: ab12cd3 gives 15
  // elements, including an empty match before a and another after the final 3.
  check({
      {"regexp(({ \"apple\", \"banana\", 5, \"cherry\" }), \"an\")", "", "({ \"banana\" })"},
      {"regexp(({ \"apple\", \"banana\", \"cherry\" }), \"^[ac]\")", "", "({ \"apple\", \"cherry\" })"},
      {"regexp(({ \"a+\", \"aa\" }), \"a+\")", "", "({ \"a+\" })"},
      {"regexp(({ \"the\", \"other\" }), \"\\\\<the\\\\>\")", "", "({ \"the\" })"},
      {"regexp(({ }), \"(\")", "", "({ })"},
      {"regexp(({ \"x\" }), \"(\")", "", "0"},
      {"regexp(({ \"x\" }), \"*a\")", "", "0"},
      {"regexplode(\"a,b,,c\", \",\")", "", "({ \"a\", \",\", \"b\", \",\", \"\", \",\", \"c\" })"},
      {"regexplode(\"abc\", \"x\")", "", "({ \"abc\" })"},
      {"regexplode(\"ab12cd3\", \"[0-9]*\")", "",
       "({ \"\", \"\", \"a\", \"\", \"b\", \"12\", \"\", \"\", \"c\", \"\", \"d\", \"3\", \"\", \"\", "
       "\"\" })"},
      {"regexplode(\"abc\", \"(\")", "", "error: Unrecognized search pattern"},
      // A pattern with exponentially many ways to fail ends by the cost.
      {"regexp(({ \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\" }), \"(a|aa)*[b]\")", "",
       "error: Too long evaluation. Execution aborted."},
      {"regexp(a, \"x\")", "mixed a = \"x\";", "error: Bad argument 1 to regexp()"},
      {"regexplode(\"x\", p)", "mixed p = 1;", "error: Bad argument 2 to regexplode()"},
  });
}

// Arguments left out take the defaults of the efun table.
TEST(ValueEfunsFromVesk, DefaultArguments) {
  // Without a salt the hash is not compared with a fixed string. Instead c() passes the hash back
  // as the salt and expects the same hash again.
  check({
      {"strstr(\"abcb\", \"b\")", "", "1"},
      {"strlen(crypt(\"pw\"))", "", "13"},
      {"c()", "c() { string h; h = crypt(\"pw\"); return crypt(\"pw\", h) == h; }", "1"},
      {"strlen(ctime())", "", "24"},
      {"ctime() == ctime(time())", "", "1"},
      {"get_type_info(5)", "", "({ 2, -1 })"},
      {"get_type_info(([ 1: 2; 3 ]), 1)", "", "2"},
  });
}

// Targets of every kind the compiler passes: variables, elements and mapping
// values through protected lvalues, and references.
TEST(ValueEfunsFromVesk, SscanfStoresIntoEveryKindOfTarget) {
  // The first three cases return the variable or container rather than sscanf's count, so a store
  // that went into a copy would show. In put both targets are the same reference: ab is stored
  // first, then cd replaces it. The last case shows that a failed match counts 0 and leaves the
  // old value.
  check({
      {"scan()", "scan() { int *a; a = ({ 0, 0 }); sscanf(\"3 4\", \"%d %d\", a[0], a[1]); return a; }",
       "({ 3, 4 })"},
      {"scan()", "scan() { mapping m; m = ([ \"k\": 0 ]); sscanf(\"k=v\", \"k=%s\", m[\"k\"]); return m; }",
       "([ \"k\": \"v\" ])"},
      {"scan()", "put(x) { return sscanf(\"ab:cd\", \"%s:%s\", x, x); } scan() { string s; put(&s); return s; }",
       "\"cd\""},
      {"scan()", "scan() { string s; s = \"old\"; return ({ sscanf(\"abc\", \"%d\", s), s }); }",
       "({ 0, \"old\" })"},
  });
}

// member (container, x) reports its own name and argument numbers, though
// it searches arrays and strings as member_array does.
TEST(ValueEfunsFromVesk, MemberNamesItselfInItsErrors) {
  // For arrays and strings the result is an index, for a mapping it is 1 when the key exists; the
  // value 2 in the mapping case keeps the two apart. A string is searched for a character code, so
  // \"b\" is refused although abc contains that letter.
  check({
      {"member(({ 1, 2 }), 2)", "", "1"},
      {"member(\"abc\", 'c')", "", "2"},
      {"member(([ 1: 2 ]), 1)", "", "1"},
      {"member(\"abc\", s)", "mixed s = \"b\";", "error: Bad argument 2 to member()"},
      {"member(n, 1)", "mixed n = 5;", "error: Bad argument 1 to member()"},
  });
}

// to_array of a value the compiler cannot type: symbols like strings, a
// quoted array without its quotes, an array as it is.
TEST(ValueEfunsFromVesk, ToArrayOfMixedValues) {
  // The array made from a string ends with an extra 0 after the character codes.
  check({
      {"to_array(s)", "mixed s = \"ab\";", "({ 97, 98, 0 })"},
      {"to_array(s)", "mixed s = 'ab;", "({ 97, 98, 0 })"},
      {"to_array(q)", "mixed q = '({ 1, 2 });", "({ 1, 2 })"},
      {"to_array(a)", "mixed a = ({ 3 });", "({ 3 })"},
      {"to_array(n)", "mixed n = 5;", "error: Bad argument 1 to to_array()"},
  });
}

// The decided repairs, seen from world code.
TEST(ValueEfunsFromVesk, RepairedEdgesHold) {
  // Integers too large for 32 bits wrap: 99999999999 less 23 times 4294967296 leaves 1215752191,
  // and 4294967297 scanned by sscanf leaves 1. A negative bit number reads as 0 in test_bit but is
  // an error in set_bit and clear_bit. The loop in big() looks for a draw above 65535; with even
  // draws, 200 misses in a row have a chance of about 1 in 10 to the 36th.
  check({
      {"test_bit(\"!!\", -1)", "", "0"},
      {"set_bit(\"\", -1)", "", "error: Bad argument 2 to set_bit()"},
      {"clear_bit(\"!\", -6)", "", "error: Bad argument 2 to clear_bit()"},
      {"strstr(\"abc\", \"a\", -2000000000)", "", "0"},
      {"big()", "big() { int i; for (i = 0; i < 200; i++) if (random(100000) > 65535) return 1; return 0; }", "1"},
      {"strlen(crypt(\"pw\", \"!!\"))", "", "13"},
      {"strlen(crypt(\"pw\", 0))", "", "13"},
      {"to_int(\"99999999999\")", "", "1215752191"},
      {"to_int(\"-2147483648\")", "", "-2147483648"},
      {"to_float(\"inf\")", "", "0.0"},
      {"to_float(\"nan\")", "", "0.0"},
      {"to_float(\"1.5e3\")", "", "1500.0"},
      {"to_string(10000000000.0)", "", "\"1e+10\""},
      {"to_string(0.1)", "", "\"0.1\""},
      {"scan()", "scan() { int n; sscanf(\"4294967297\", \"%d\", n); return n; }", "1"},
  });
}

}  // namespace
