// The preprocessor: macro definition and expansion (nested, with
// arguments, the runaway guards), conditionals and #if arithmetic with its
// errors, includes with their search order and limits, pragmas, predefined
// macros and the include directory list, each message at its file and line.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/debug_log.h"
#include "driver/settings.h"
#include "lexer_test_helper.h"
#include "values/array.h"
#include "values/svalue.h"

namespace {

using lexer_test::error_texts;
using lexer_test::lex_file;
using lexer_test::lex_text;
using lexer_test::lexed;
using lexer_test::scratch_mudlib;
using strings = std::vector<std::string>;

// One row of a table for check(). The tokens are in format_token's text form and stop short of the
// final L_END_OF_INPUT, which lex_file drops. Only a pointer to the source is kept, so a row built
// from a std::string needs that string to outlive the check() call.
struct case_ {
  const char* source;
  strings tokens;
  strings errors;  // "line N: message" in test.c
};

// Runs each row through lex_text, so it gets its own scratch directory, and lex_file resets the
// compilation's identifiers afterwards. A macro defined in one row is therefore gone in the next.
// The checks are EXPECTs, so a failing row prints its source and the remaining rows still run.
void check(const std::vector<case_>& cases) {
  for (const case_& c : cases) {
    lexed out = lex_text(c.source);
    strings expected;
    // The rows leave out the file name because lex_text stores the source as "test.c". Adding it
    // here gives the exact "file line N: message" form that error_texts builds.
    for (const std::string& e : c.errors) expected.push_back("test.c " + e);
    EXPECT_EQ(out.tokens, c.tokens) << "source:\n" << c.source;
    EXPECT_EQ(out.errors, expected) << "source:\n" << c.source;
  }
}

// Many argument rows use a macro that swaps its two arguments, so a split at the wrong comma shows
// up in the token order. F((1,2), "x,y") has to split only at the comma between the parenthesis
// and the string, and in F(',', 1) the quoted comma arrives whole as the character 44. Closure
// forms such as #', and #'({ need the same care, since they contain a comma or a bracket that must
// not count.
TEST(Macros, ObjectLikeAndFunctionLikeExpansion) {
  // There is no token pasting. In x##1 1x called with a, the first x becomes a, each '#' is
  // reported as an illegal character and comes out as a blank token, and the x directly behind the
  // digit stays x.
  check({
      {"#define A 1\nA", {"L_NUMBER 1"}, {}},
      {"#define A B\n#define B 2\nA", {"L_NUMBER 2"}, {}},
      {"#define E\nx E y", {"L_IDENTIFIER x", "L_IDENTIFIER y"}, {}},
      {"#define F(x,y) x+y\nF(1,2)", {"L_NUMBER 1", "'+'", "L_NUMBER 2"}, {}},
      {"#define F( x , y ) y-x\nF(a,b)", {"L_IDENTIFIER b", "'-'", "L_IDENTIFIER a"}, {}},
      {"#define F(x) (x)\n#define G(y) F(y)*2\nG(3)", {"'('", "L_NUMBER 3", "')'", "'*'", "L_NUMBER 2"}, {}},
      {"#define F(x) x\nF(F(F(7)))", {"L_NUMBER 7"}, {}},
      {"#define Z() 5\nZ()", {"L_NUMBER 5"}, {}},
      {"#define Z() 5\nZ ( )", {"L_NUMBER 5"}, {}},
      {"#define F(x) x\nF /* c */ (4)", {"L_NUMBER 4"}, {}},
      {"#define F(a,b) b a\nF((1,2), \"x,y\")",
       {"L_STRING \"x,y\"", "'('", "L_NUMBER 1", "','", "L_NUMBER 2", "')'"}, {}},
      {"#define F(a,b) b a\nF(',', 1)", {"L_NUMBER 1", "L_NUMBER 44"}, {}},
      {"#define F(a,b) b a\nF('x, 1)", {"L_NUMBER 1", "L_SYMBOL \"x\" quotes=1"}, {}},
      {"#define F(a,b) b a\nF(#',, 1)", {"L_NUMBER 1", "L_CLOSURE 0xf027"}, {}},
      {"#define F(a,b) b a\nF(#'({, 1)", {"L_NUMBER 1", "L_CLOSURE 0xf058"}, {}},
      {"#define F(a,b) b a\nF(#'[,], 1)", {"L_NUMBER 1", "L_CLOSURE 0xf060"}, {}},
      {"#define F(a) a\nF(#'([)", {"L_CLOSURE 0xf05f"}, {}},
      {"#define F(a) a\nF(/* ) */ 9)", {"L_NUMBER 9"}, {}},
      // Parameter names are not replaced inside strings; "@" stays "@".
      {"#define F(x) \"x@\" x\nF(1)", {"L_STRING \"x@\"", "L_NUMBER 1"}, {}},
      {"#define F(x) '@' x\nF(2)", {"L_NUMBER 64", "L_NUMBER 2"}, {}},
      {"#define F(x) 'x\nF(foo)", {"L_SYMBOL \"foo\" quotes=1"}, {}},
      {"#define F(x) x##1 1x\nF(a)", {"L_IDENTIFIER a", "' '", "' '", "L_NUMBER 1", "L_NUMBER 1",
                                       "L_IDENTIFIER x"},
       {"line 2: Illegal character (hex 23) '#'", "line 2: Illegal character (hex 23) '#'"}},
      // A macro shadows a reserved word; #undef gives it back.
      {"#define int float\nint\n#undef int\nint", {"L_FLOAT_DECL", "L_INT"}, {}},
      {"#define A 1\n#undef A\nA", {"L_IDENTIFIER A"}, {}},
      {"#undef NEVER_DEFINED\nx", {"L_IDENTIFIER x"}, {}},
      // Continuation lines join the replacement text.
      {"#define A 1 \\\n + 2\nA\nx", {"L_NUMBER 1", "'+'", "L_NUMBER 2", "L_IDENTIFIER x"}, {}},
      // Redefinition with the identical text is silent.
      {"#define A 1\n#define A 1\nA", {"L_NUMBER 1"}, {}},
      {"#define F(x) x\n#define F(x) x\nF(3)", {"L_NUMBER 3"}, {}},
      {"#define MSDOS\nx", {"L_IDENTIFIER x"}, {}},
  });
}

TEST(Macros, ArgumentsSpanningLinesKeepTheLineCount) {
  lexed out = lex_text("#define F(a,b) a b\nF(1,\n2\n)\nx\n$");
  EXPECT_EQ(out.tokens, (strings{"L_NUMBER 1", "L_NUMBER 2", "L_IDENTIFIER x", "' '"}));
  EXPECT_EQ(out.errors, strings{"test.c line 6: Illegal character (hex 24) '$'"});
}

TEST(Macros, DefinitionAndCallErrors) {
  // Builds the list p0 to p24, which is 25 parameters and one more than accepted.
  std::string many_params = "#define F(";
  for (int i = 0; i < 25; i++) many_params += (i ? ",p" : "p") + std::to_string(i);
  many_params += ") x\n";
  // The body is the last parameter, p23, so the call with arguments 0 to 23 must give 23. That
  // shows that the highest permitted parameter is also replaced, not just accepted in the list.
  std::string params24 = "#define G(";
  for (int i = 0; i < 24; i++) params24 += (i ? ",p" : "p") + std::to_string(i);
  params24 += ") p23\n";
  std::string args24 = "G(0";
  for (int i = 1; i < 24; i++) args24 += "," + std::to_string(i);
  // Must be taken from args24 before the closing parenthesis is added to it on the next line.
  // Otherwise the text would be a complete call with 24 arguments followed by stray tokens, and
  // the limit would not be reached.
  std::string args25 = args24 + ",24)\n";
  args24 += ")\n";
  // Names are tested on both sides of the limit: 255 characters pass and 256 fail, for macro names
  // and for parameter names alike. The accepted ones are also used on the following line, so a
  // name that was silently cut would not match and the row would fail.
  std::string long_name = "#define " + std::string(256, 'n') + " 1\n";
  std::string ok_name = "#define " + std::string(255, 'n') + " 1\n" + std::string(255, 'n') + "\n";
  std::string long_param = "#define P(" + std::string(256, 'p') + ") 1\n";
  std::string ok_param = "#define P(" + std::string(255, 'p') + ") " + std::string(255, 'p') + "\nP(2)\n";
  std::string long_text = "#define T " + std::string(2000, 'a') + "\\\n" + std::string(2000, 'b') + "\\\n" +
                          std::string(200, 'c') + "\n";
  // The rows hold c_str() pointers. Those into temporaries such as params24 + args24 stay valid
  // because the temporaries live until the end of the full expression, which is the whole check()
  // call. Moving the table into a variable of its own would leave these pointers dangling.
  check({
      {"#define F(a) a\nF\nx", {"L_IDENTIFIER x"}, {"line 2: Missing '(' in macro call"}},
      {"#define F(a) a\nF(1,2)", {}, {"line 2: Wrong number of macro arguments"}},
      {"#define F(a) a\nF()", {}, {"line 2: Wrong number of macro arguments"}},
      {"#define F(a b) a\n", {}, {"line 1: Missing ',' in #define parameter list"}},
      {"#define F(a,) a\n", {}, {"line 1: Missing ',' in #define parameter list"}},
      {"#define F(a\n", {}, {"line 1: Missing ',' in #define parameter list"}},
      {"#define 3x\n", {}, {"line 1: Illegal macro symbol"}},
      {many_params.c_str(), {}, {"line 1: Too many macro arguments"}},
      {(params24 + args24).c_str(), {"L_NUMBER 23"}, {}},
      {(params24 + args25).c_str(), {"L_NUMBER 24", "')'"}, {"line 2: Maximum macro argument count exceeded"}},
      {long_name.c_str(), {}, {"line 1: Name too long"}},
      {ok_name.c_str(), {"L_NUMBER 1"}, {}},
      {long_param.c_str(), {}, {"line 1: Name too long"}},
      {ok_param.c_str(), {"L_NUMBER 2"}, {}},
      {long_text.c_str(), {}, {"line 3: Macro text too long"}},
      {"#define A 1\n#define A 2\nA", {"L_NUMBER 1"}, {"line 2: Redefinition of #define A"}},
      {"#define A 1\n#define A  1\n", {}, {"line 2: Redefinition of #define A"}},
      {"#define A 1\n#define A(x) 1\n", {}, {"line 2: Redefinition of #define A"}},
      {"#define __LINE__ 1\n", {}, {"line 1: Redefinition of #define __LINE__"}},
      {"#define F(a) a\nF(1", {}, {"line 3: Unexpected end of file"}},
      {"#define F(a) a\nF(\"x\ny\")", {"L_IDENTIFIER y", "L_STRING \")\""},
       {"line 2: Newline in string", "line 3: Newline in string"}},
  });
}

// Argument text and expanded text have separate limits with separate messages, so each input is
// sized to cross just the one it is meant for.
TEST(Macros, ArgumentAndExpansionOverflow) {
  // Argument text over several lines beyond 11995 bytes.
  std::string big = "#define F(a) a\nF(";
  for (int i = 0; i < 7; i++) big += std::string(1800, 'a') + "\n";
  big += ")\n";
  lexed arg = lex_text(big);
  // An ASSERT, because the next check indexes the first error. Only that first error is fixed;
  // what the rest of the oversized text may report is left open.
  ASSERT_FALSE(arg.errors.empty());
  EXPECT_EQ(arg.errors[0], "test.c line 8: Macro argument overflow");

  // An expansion beyond 12000 bytes.
  std::string wide = "#define F(x) x x x x x x x x\nF(" + std::string(1600, 'b') + ")\n";
  // The argument is only 1600 bytes, well within the argument limit. Eight copies with seven
  // blanks between them make 12807 bytes, so it is the expansion that overflows.
  lexed exp = lex_text(wide);
  EXPECT_EQ(exp.errors, strings{"test.c line 2: Macro expansion overflow"});
}

// Two different guards stop endless expansion, and the shape of the macro decides which one acts.
// A defined as "A A" grows with each step and fills the buffer first. A and B defined as each
// other keep the text the same length, so the count of expansions runs out instead. Both are tried
// in plain text and inside conditions.
TEST(Macros, RunawayRecursionEndsTheTokenStream) {
  struct runaway {
    const char* source;
    const char* message;
  };
  for (const runaway& r : std::vector<runaway>{
           {"#define A A A\nA\nx", "test.c line 2: Macro expansion buffer overflow"},
           {"#define A B\n#define B A\nA\nx", "test.c line 3: Too many macro expansions"},
           {"#define F(x)F(x)\nF(1)\nx", "test.c line 2: Too many macro expansions"},
           {"#define A A\n#if A\n#endif\nx", "test.c line 2: Too many macro expansions"},
           {"#define A A A\n#if A\n#endif\nx", "test.c line 2: Macro expansion buffer overflow"},
           {"#define A A A\n#if 0\n#elif A\n#endif\nx", "test.c line 3: Macro expansion buffer overflow"},
       }) {
    lexed out = lex_text(r.source);
    EXPECT_EQ(out.errors, strings{r.message}) << r.source;
    // The x stands on a line behind the runaway macro. Seeing it would mean that lexing went on
    // after the error, whereas the stream has to end there. Tokens produced before that point are
    // allowed, so the list as a whole is not compared.
    for (const std::string& t : out.tokens) EXPECT_NE(t, "L_IDENTIFIER x") << r.source;
  }
  // The next compilation starts afresh.
  EXPECT_EQ(lex_text("y").tokens, strings{"L_IDENTIFIER y"});
}

// The second and third check() calls belong together: the first of them removes and redefines
// MSDOS, and the next is a new compilation that must see the predefined macro again.
TEST(Macros, PredefinedMacros) {
  check({
      {"__LINE__\n\n__LINE__", {"L_NUMBER 1", "L_NUMBER 3"}, {}},
      {"__FILE__", {"L_STRING \"/test.c\""}, {}},
      {"__VERSION__", {"L_STRING \"03.02@304\""}, {}},
      {"__MASTER_OBJECT__", {"L_STRING \"/obj/master\""}, {}},
      {"#ifdef MSDOS\n1\n#endif\n#ifdef VESK3\n2\n#endif\n#ifdef COMPAT_FLAG\n3\n#endif",
       {"L_NUMBER 1", "L_NUMBER 2", "L_NUMBER 3"}, {}},
  });
  // Undefining MSDOS hides it for the rest of that compilation only.
  check({{"#undef MSDOS\n#ifdef MSDOS\n1\n#endif\n#define MSDOS 2\nMSDOS", {"L_NUMBER 2"}, {}}});
  // The bare MSDOS at the end yields no token. So the macro is back with its empty text, rather
  // than the 2 given to it in the compilation before or a plain identifier.
  check({{"#ifdef MSDOS\n3\n#endif\nMSDOS", {"L_NUMBER 3"}, {}}});
}

// Only the first '=' separates the name from its text: "CLI_VALUE=x=y" defines CLI_VALUE as x=y,
// which lexes to three tokens. An entry without '=' still counts as defined for #ifdef.
TEST(Macros, CommandLineDefinitions) {
  // Has to come first. It creates the tables that the init_predefined_macros call below adds to,
  // and it runs once per process, so the later lex_text calls do not set up the tables again and
  // lose the entries made here.
  lexer_test::init_lexer_environment();
  predefined_macro c{nullptr, const_cast<char*>("CLI_EMPTY")};
  predefined_macro b{&c, const_cast<char*>("CLI_VALUE=bar baz")};
  predefined_macro a{&b, const_cast<char*>("CLI_VALUE=x=y")};  // newest first: the later -D wins
  // The list nodes are local variables, so the global list must be put back before they go out of
  // scope. It can be restored before check() because the definitions have been entered by then and
  // no longer depend on the list.
  predefined_macro* saved = predefined_macro_list;
  predefined_macro_list = &a;
  init_predefined_macros();
  predefined_macro_list = saved;
  check({{"CLI_VALUE\n#ifdef CLI_EMPTY\nok\n#endif",
          {"L_IDENTIFIER x", "L_ASSIGN 13", "L_IDENTIFIER y", "L_IDENTIFIER ok"}, {}}});
}

// Sets up one -D entry and the predefined macros, then exits with `code`.
void define_from_command_line(const std::string& text, int code) {
  // The list entry takes a non-const char pointer, so it gets a writable copy of the text.
  std::string copy = text;
  predefined_macro m{nullptr, copy.data()};
  // The global now points at a local variable. That is acceptable only because control leaves
  // through exit and does not return to the caller; this helper is meant to run inside
  // EXPECT_EXIT, in a child process.
  predefined_macro_list = &m;
  init_predefined_macros();
  std::exit(code);
}

// Each limit is tried on the first value that is refused, a name of 256 and a text of 4096
// characters, and then both at once on the largest that fit, 255 and 4095.
TEST(MacrosDeathTest, CommandLineLimits) {
  lexer_test::init_lexer_environment();
  EXPECT_EXIT(define_from_command_line(std::string(256, 'n'), 0), ::testing::ExitedWithCode(1), "NSIZE exceeded");
  EXPECT_EXIT(define_from_command_line("V=" + std::string(4096, 'v'), 0), ::testing::ExitedWithCode(1),
              "MLEN exceeded");
  // The exit code 3 comes from the helper itself, so it proves that setup ran through. In the
  // refused cases the helper would exit with 0, which cannot be mistaken for the expected 1.
  EXPECT_EXIT(define_from_command_line(std::string(255, 'n') + "=" + std::string(4095, 'v'), 3),
              ::testing::ExitedWithCode(3), "");
}

// ---- Conditionals ----

struct condition_case {
  const char* expression;
  // Tells which branch is taken, and it is checked for failing expressions too. An error does not
  // always mean false: 7 / 0 reports the division and still takes the #if branch, while 0 % 0
  // takes the #else branch.
  bool value;
  const char* error;  // nullptr: none
};

// Arithmetic is 32-bit and wraps, so 2147483647 + 1 equals the smallest integer. Shifting left by
// 32 or by -1 gives 0, and shifting right by 40 leaves only the sign, -1 for -8 and 0 for 8.
// "Condition too complex" is what text left over behind a complete expression produces, as in "1
// 2"; 08 gets it as well, since 8 is no octal digit.
TEST(Conditions, IfArithmeticAndItsErrors) {
  std::vector<condition_case> cases = {
      {"1", true, nullptr},
      {"0", false, nullptr},
      {"0x10 == 16", true, nullptr},
      {"010 == 8", true, nullptr},
      {"0X1f == 31", true, nullptr},
      {"08", false, "Condition too complex in #if"},
      {"09 == 9", false, "Condition too complex in #if"},
      {"\"a\" + \"b\" == \"ab\"", true, nullptr},
      {"\"b\" > \"a\" && \"a\" < \"ab\" && \"a\" != \"b\"", true, nullptr},
      {"\"a\\\"b\" == \"a\" + \"\\\"\" + \"b\"", true, nullptr},
      {"\"\"", true, nullptr},
      {"1 + 2 * 3 == 7", true, nullptr},
      {"(1 + 2) * 3 == 9", true, nullptr},
      {"10 - 3 - 2 == 5", true, nullptr},
      {"100 / 10 / 5 == 2", true, nullptr},
      {"-7 / 2 == -3 && -7 % 2 == -1", true, nullptr},
      {"1 == 1 == 1", true, nullptr},
      {"2147483647 + 1 == -2147483647 - 1", true, nullptr},
      {"0x7fffffff * 2 == -2", true, nullptr},
      {"-(-2147483647 - 1) == -2147483647 - 1", true, nullptr},
      {"(-2147483647 - 1) / -1 == -2147483647 - 1", true, nullptr},
      {"(-2147483647 - 1) % -1 == 0", true, nullptr},
      {"1 << 31 < 0", true, nullptr},
      {"1 << 32", false, nullptr},
      {"1 << -1", false, nullptr},
      {"-8 >> 1 == -4", true, nullptr},
      {"-8 >> 40 == -1", true, nullptr},
      {"8 >> 40", false, nullptr},
      {"(6 & 3) == 2 && (6 ^ 3) == 5 && (6 | 3) == 7", true, nullptr},
      {"~0 == -1 && !0 == 1 && !7 == 0 && +3 == 3", true, nullptr},
      {"(0 || 2) == 1 && (3 && 4) == 1 && (1 && 0) == 0", true, nullptr},
      {"1 ? 2 : 0", true, nullptr},
      {"0 ? 1 : 0", false, nullptr},
      {"1 ? 0 : 1", false, nullptr},
      {"1 < 2 ? 5 == 5 : 0", true, nullptr},
      {"7 / 0", true, "Division by zero"},
      {"0 % 0", false, "Division by zero"},
      {"UNKNOWN_NAME", false, nullptr},
      {"!UNKNOWN_NAME", true, nullptr},
      {"defined(MSDOS)", true, nullptr},
      {"defined ( MSDOS ) && !defined(NOPE)", true, nullptr},
      {"defined MSDOS", false, "Missing ( in defined"},
      {"defined(MSDOS", false, "Missing ) in defined"},
      {"1 ? 0", false, "'?' without ':' in #if"},
      {"(1", false, "bracket not paired in #if"},
      {"(1 + 2", false, "bracket not paired in #if"},
      {"", false, "missing expression in #if"},
      {"1 +", false, "missing expression in #if"},
      {"@", false, "illegal character in #if"},
      {"'a'", false, "illegal character in #if"},
      {"1 = 1", false, "illegal operator use in #if"},
      {"1 ! 1", false, "illegal operator use in #if"},
      {"1 ~ 1", false, "illegal operator use in #if"},
      {"-\"a\"", false, "illegal type to unary operator in #if"},
      {"\"a\" == 1", false, "operands in #if won't match"},
      {"\"a\" * \"b\"", false, "illegal operator use in #if"},
      {"\"a\" && \"b\"", false, "illegal operator use in #if"},
      {"\"abc", false, "unexpected end of string in #if"},
      {"1 2", false, "Condition too complex in #if"},
      {"1 )", false, "Condition too complex in #if"},
  };
  for (const condition_case& c : cases) {
    // Both branches hold a distinct word, so exactly one of them must appear. The "end" behind
    // #endif shows that normal lexing resumes even after a faulty condition.
    std::string source = std::string("#if ") + c.expression + "\nyes\n#else\nno\n#endif\nend";
    lexed out = lex_text(source);
    strings tokens = {c.value ? "L_IDENTIFIER yes" : "L_IDENTIFIER no", "L_IDENTIFIER end"};
    strings errors;
    if (c.error) errors.push_back(std::string("test.c line 1: ") + c.error);
    EXPECT_EQ(out.tokens, tokens) << "#if " << c.expression;
    EXPECT_EQ(out.errors, errors) << "#if " << c.expression;
  }
}

TEST(Conditions, MacrosInsideConditions) {
  check({
      {"#define TWO 2\n#if TWO * 2 == 4\nyes\n#endif", {"L_IDENTIFIER yes"}, {}},
      {"#define SQ(x) ((x)*(x))\n#if SQ(3) == 9\nyes\n#endif", {"L_IDENTIFIER yes"}, {}},
      {"#define S \"ab\"\n#if S == \"a\" + \"b\"\nyes\n#endif", {"L_IDENTIFIER yes"}, {}},
      {"#define N 0x10\n#if N == 16\nyes\n#endif", {"L_IDENTIFIER yes"}, {}},
      {"#if 1 + \\\n 1 == 2\nyes\n#endif\n__LINE__", {"L_IDENTIFIER yes", "L_NUMBER 5"}, {}},
      {"#define F(x) x\n#if F(1\n#endif", {}, {"line 2: Missing ')' in macro call"}},
  });
}

// While skipping, nested conditionals are tracked, so an inner #else or #endif does not end the
// outer skip. In the row that expects only w, the inner #if 1 inside #if 0 is never evaluated, and
// its #else is passed over. Skipped text is not lexed, so an unterminated string or an open
// comment in it is harmless, but its lines are counted.
TEST(Conditions, BranchesElifAndNesting) {
  check({
      {"#if 0\na\n#elif 1\nb\n#else\nc\n#endif\nd", {"L_IDENTIFIER b", "L_IDENTIFIER d"}, {}},
      {"#if 1\na\n#elif 1\nb\n#else\nc\n#endif\nd", {"L_IDENTIFIER a", "L_IDENTIFIER d"}, {}},
      {"#if 0\na\n#elif 0\nb\n#elif 1\nc\n#else\ne\n#endif\nd", {"L_IDENTIFIER c", "L_IDENTIFIER d"}, {}},
      {"#if 0\na\n#elif 0\nb\n#else\nc\n#endif\nd", {"L_IDENTIFIER c", "L_IDENTIFIER d"}, {}},
      {"#if 0\na\n#else\nb\n#endif\nd", {"L_IDENTIFIER b", "L_IDENTIFIER d"}, {}},
      {"#if 0\n#if 1\nx\n#else\ny\n#endif\nz\n#else\nw\n#endif", {"L_IDENTIFIER w"}, {}},
      {"#if 1\n#if 0\nx\n#else\ny\n#endif\n#else\nw\n#endif", {"L_IDENTIFIER y"}, {}},
      {"#ifdef MSDOS\na\n#endif\n#ifndef MSDOS\nb\n#endif\n#ifndef NOPE\nc\n#endif",
       {"L_IDENTIFIER a", "L_IDENTIFIER c"}, {}},
      {"#ifdef MSDOS trailing words\na\n#endif", {"L_IDENTIFIER a"}, {}},
      {"#if 0\n\"unterminated\n/* not a comment\n#endif\nx", {"L_IDENTIFIER x"}, {}},
      {"# if 1\na\n#\tendif\n", {"L_IDENTIFIER a"}, {}},
      {"#if 0\n\n\n#endif\n__LINE__", {"L_NUMBER 5"}, {}},
  });
}

// The message at the end of the file depends on the state of the open conditional: "Missing #else"
// in a taken #if part, "Missing #endif" in a taken #else part, and a message of its own while
// skipping. These sources end in a newline, so the end is on the line after the last one. A second
// #else is reported only where it is reached in active text; during a skip to #endif it passes
// silently.
TEST(Conditions, DirectiveErrorsAtTheirLine) {
  check({
      {"x\n#else\n", {"L_IDENTIFIER x"}, {"line 2: Unexpected #else"}},
      {"#elif 1\n", {}, {"line 1: Unexpected #else"}},
      {"#if 0\n#else\n#else\n#endif\n", {}, {"line 3: Unexpected #else"}},
      {"#if 1\na\n#else\nb\n#else\nc\n#endif\nd", {"L_IDENTIFIER a", "L_IDENTIFIER d"}, {}},
      {"\n#endif\n", {}, {"line 2: Unexpected #endif"}},
      {"#if 1\nx\n", {"L_IDENTIFIER x"}, {"line 3: Missing #else"}},
      {"#if 0\n#else\nx\n", {"L_IDENTIFIER x"}, {"line 4: Missing #endif"}},
      {"#if 0\nfoo\n", {}, {"line 3: Unexpected end of file while skipping"}},
      {"#if 1\n#else\nfoo\n", {}, {"line 4: Unexpected end of file while skipping"}},
      {"\n\n#foo bar\nx", {"L_IDENTIFIER x"}, {"line 3: Unrecognised # directive"}},
      {"#if(1)\n", {}, {"line 1: Unrecognised # directive"}},
      {"#\nx", {"L_IDENTIFIER x"}, {"line 1: Illegal # command"}},
      {"#define A /* open\n comment */ 1\nA\n__LINE__", {"L_NUMBER 1", "L_NUMBER 4"}, {}},
      {"#define A \"/* not */\"\nA", {"L_STRING \"/* not */\""}, {}},
      {"#define A 1 // c\nA", {"L_NUMBER 1"}, {}},
      {"#define Q '\"' /* c */ + '\\'' // c\nQ", {"L_NUMBER 34", "'+'", "L_NUMBER 39"}, {}},
      {"#define Q 'a /* c */\nQ", {"L_SYMBOL \"a\" quotes=1"}, {}},
      {"#define A 1 /* never closed", {}, {"line 2: End of file in a comment"}},
  });
}

TEST(Directives, LineLimitAndLineHook) {
  // A directive line of more than 2040 bytes (it still fits the read window).
  lexed out = lex_text("x\n#define LONG " + std::string(2030, 'a') + "\ny");
  // The 13 characters of "#define LONG " and the 2030 that follow make 2043. The directive is
  // dropped with one error, and the lines on either side of it are lexed as usual.
  EXPECT_EQ(out.errors, strings{"test.c line 2: Line too long"});
  EXPECT_EQ(out.tokens, (strings{"L_IDENTIFIER x", "L_IDENTIFIER y"}));

  // The newline hook runs once per line, directives and skipped lines included.
  static int newlines;
  // The counter is static because the hook is a lambda without captures, so it needs an explicit
  // reset should the test be run repeatedly in one process.
  newlines = 0;
  lexer_hooks.newline = [] { newlines++; };
  lex_text("a\n#define X \\\n 1\n#if 0\nskipped\n#endif\nb\n");
  // The hook is global, so it is taken out again before anything else is lexed.
  lexer_hooks.newline = nullptr;
  // Seven newlines: the line a, two lines of the continued #define, #if, the skipped line, #endif
  // and b.
  EXPECT_EQ(newlines, 7);
}

TEST(Pragmas, TypeModesAndFlags) {
  scratch_mudlib mudlib;
  struct pragma_case {
    const char* source;
    type_check_mode mode;
    int call_other_type;
    bool save_types;
    bool combine;
  };
  for (const pragma_case& c : std::vector<pragma_case>{
           {"x", TYPE_CHECK_NONE, 7, false, false},
           {"#pragma strict_types\nx", TYPE_CHECK_STRICT, 0, false, false},
           {"#pragma strong_types\nx", TYPE_CHECK_STRONG, 7, false, false},
           {"#pragma strong_types extra words\nx", TYPE_CHECK_STRONG, 7, false, false},
           {"#pragma save_types\nx", TYPE_CHECK_NONE, 7, true, false},
           {"#pragma combine_strings\nx", TYPE_CHECK_NONE, 7, false, true},
           {"#pragma combine_strings\n#pragma no_combine_strings\nx", TYPE_CHECK_NONE, 7, false, false},
           {"#pragma no_such_pragma\nx", TYPE_CHECK_NONE, 7, false, false},
       }) {
    mudlib.write("p.c", c.source);
    int fd = open_source_file("p.c");
    begin_source_file(fd, "p.c");
    lexer_value v{};
    EXPECT_EQ(lex_token(&v), L_IDENTIFIER);
    EXPECT_EQ(current_pragmas.mode, c.mode) << c.source;
    EXPECT_EQ(current_pragmas.call_other_type, c.call_other_type) << c.source;
    EXPECT_EQ(pragma_save_types, c.save_types) << c.source;
    EXPECT_EQ(pragma_combine_strings, c.combine) << c.source;
    EXPECT_TRUE(error_texts().empty());
    // The same closing sequence as in lex_file. Without the reset, identifiers of one row would
    // carry over into the next.
    finish_source_file();
    reset_compilation_identifiers();
    close(fd);
  }
}

TEST(Echo, WritesItsArgumentToStandardError) {
  ::testing::internal::CaptureStderr();
  lexed out = lex_text("#echo hello  world /* c */\nx");
  std::string err = ::testing::internal::GetCapturedStderr();
  // Both blanks between the words are kept, the comment is removed but not the blank in front of
  // it, and a newline is added.
  EXPECT_EQ(err, "hello  world \n");
  EXPECT_EQ(out.tokens, strings{"L_IDENTIFIER x"});
}

// The automatic text may itself contain directives, including an #include that is searched in the
// configured directories, so these are set before lexing starts.
TEST(AutoInclude, ReadInFrontOfEveryFile) {
  scratch_mudlib mudlib;
  mudlib.write("sys/auto.h", "#define FROM_HEADER 8\n");
  const char* patterns[] = {"sys/%s"};
  ASSERT_EQ(set_include_directories(patterns, 1), nullptr);
  set_auto_include_string("#define AUTO 7\n#include <auto.h>");
  mudlib.write("a.c", "AUTO FROM_HEADER\n$");
  lexed out = lex_file("a.c");
  EXPECT_EQ(out.tokens, (strings{"L_NUMBER 7", "L_NUMBER 8", "' '"}));
  // The '$' is on the second line of a.c, although two more lines were read in front of the file.
  // The automatic text must not shift the line numbers of the file itself.
  EXPECT_EQ(out.errors, strings{"a.c line 2: Illegal character (hex 24) '$'"});
  drop_auto_include_string();
  // With the text dropped, the same file yields plain identifiers, so neither macro has survived
  // from the previous compilation.
  EXPECT_EQ(lex_file("a.c").tokens, (strings{"L_IDENTIFIER AUTO", "L_IDENTIFIER FROM_HEADER", "' '"}));
  set_include_directories(nullptr, 0);
}

// ---- Includes ----

struct include_fixture : ::testing::Test {
  scratch_mudlib mudlib;
  void SetUp() override {
    // The content of each header names the directory it lies in, so the resulting token tells
    // which file was opened. x.h exists beside the source and in sys, only.h in both searched
    // directories, and second.h only in the last one.
    mudlib.write("room/x.h", "room_x\n");
    mudlib.write("sys/x.h", "sys_x\n");
    mudlib.write("sys/only.h", "sys_only\n");
    mudlib.write("std/only.h", "std_only\n");
    mudlib.write("std/second.h", "std_second\n");
    mudlib.write("room/lines.h", "__FILE__ __LINE__\n\n__LINE__\n");
    const char* patterns[] = {"/sys/%s", "std/%s"};
    ASSERT_EQ(set_include_directories(patterns, 2), nullptr);
  }
  // The directory list is global and would otherwise still be in force for tests that do not use
  // this fixture.
  void TearDown() override { set_include_directories(nullptr, 0); }
  // The source lies in room, not in the root, so that the directory of the including file and the
  // root can be told apart.
  lexed lex(const std::string& text) {
    mudlib.write("room/test.c", text);
    return lex_file("room/test.c");
  }
};

// A quoted name is looked up beside the including file first and then in the listed directories in
// order; a name in angle brackets uses the list only. Paths may use ".." as long as they stay
// within the root, but not in angle brackets: <../room/x.h> is refused although such a file
// exists. Adjacent strings and macros are joined into one name.
TEST_F(include_fixture, SearchOrder) {
  struct search_case {
    const char* source;
    strings tokens;
    strings errors;
  };
  for (const search_case& c : std::vector<search_case>{
           {"#include \"x.h\"", {"L_IDENTIFIER room_x"}, {}},
           {"#include <x.h>", {"L_IDENTIFIER sys_x"}, {}},
           {"#include \"only.h\"", {"L_IDENTIFIER sys_only"}, {}},
           {"#include <second.h>", {"L_IDENTIFIER std_second"}, {}},
           {"#include \"../sys/x.h\"", {"L_IDENTIFIER sys_x"}, {}},
           {"#include \"./x.h\"", {"L_IDENTIFIER room_x"}, {}},
           {"#include \"/sys//x.h\"", {"L_IDENTIFIER sys_x"}, {}},
           {"#include \"x\" \".h\"", {"L_IDENTIFIER room_x"}, {}},
           {"#define H \"x.h\"\n#include H", {"L_IDENTIFIER room_x"}, {}},
           {"#define H <x.h>\n#include H", {"L_IDENTIFIER sys_x"}, {}},
           {"#define EXT \".h\"\n#include \"x\" EXT", {"L_IDENTIFIER room_x"}, {}},
           {"#include \"../../etc/passwd\"", {}, {"room/test.c line 1: Cannot #include ../../etc/passwd"}},
           {"#include \"../../x.h\"", {}, {"room/test.c line 1: Cannot #include ../../x.h"}},
           {"#include <../room/x.h>", {}, {"room/test.c line 1: Cannot #include ../room/x.h"}},
           {"#include </etc/passwd>", {}, {"room/test.c line 1: Cannot #include /etc/passwd"}},
           {"#include \"nosuch.h\"\nx", {"L_IDENTIFIER x"}, {"room/test.c line 1: Cannot #include nosuch.h"}},
       }) {
    lexed out = lex(c.source);
    EXPECT_EQ(out.tokens, c.tokens) << c.source;
    EXPECT_EQ(out.errors, c.errors) << c.source;
  }
}

TEST_F(include_fixture, NameErrors) {
  // The longest accepted name has 924 characters. The one with 925 fails for its length, while the
  // accepted one gets as far as the search and fails only because no such file exists.
  std::string long_name = "#include \"" + std::string(925, 'n') + "\"";
  std::string long_piece = "#include \"" + std::string(2000, 'n') + "\\\n" + std::string(47, 'n') + "\"";
  std::string ok_name = "#include \"" + std::string(924, 'n') + "\"";
  struct name_case {
    std::string source;
    const char* error;
  };
  for (const name_case& c : std::vector<name_case>{
           {"#include x.h", "Missing leading \" or < in #include"},
           {"#include 'x.h'", "Missing leading \" or < in #include"},
           {"#include", "Missing leading \" or < in #include"},
           {"#include \"x.h", "Missing trailing \" or > in #include"},
           {"#include <x.h", "Missing trailing \" or > in #include"},
           {"#include \"x\" .h", "Missing leading \" in #include"},
           {"#include \"x\" \".h", "Missing trailing \" in #include"},
           {long_name, "Include name too long."},
           {long_piece, "Include name too long."},
           {ok_name, "Cannot #include nnnn"},
       }) {
    lexed out = lex(c.source);
    ASSERT_EQ(out.errors.size(), 1u) << c.source;
    std::string at = out.errors[0].substr(0, out.errors[0].find(": ") + 2);
    // Compares only the beginning of the message, behind the position copied from the actual
    // error. This lets the row for the longest name list just its first letters. The line number
    // is left open, since one of the sources is spread over two lines.
    EXPECT_EQ(out.errors[0].substr(0, at.size() + std::strlen(c.error)), at + c.error) << c.source;
    EXPECT_EQ(at.substr(0, 17), "room/test.c line ") << c.source;
  }
}

TEST_F(include_fixture, FileAndLineInsideAndAfterAnInclude) {
  lexed out = lex("a\n#include \"lines.h\"\n__FILE__ __LINE__\n$");
  EXPECT_EQ(out.tokens, (strings{"L_IDENTIFIER a", "L_STRING \"/room/lines.h\"", "L_NUMBER 1", "L_NUMBER 3",
                                 "L_STRING \"/room/test.c\"", "L_NUMBER 3", "' '"}));
  EXPECT_EQ(out.errors, strings{"room/test.c line 4: Illegal character (hex 24) '$'"});
  // Errors inside an include file name that file.
  mudlib.write("room/bad.h", "ok\n#include \"nosuch.h\"\n$\n");
  lexed bad = lex("#include \"bad.h\"\n$");
  EXPECT_EQ(bad.errors, (strings{"room/bad.h line 2: Cannot #include nosuch.h",
                                 "room/bad.h line 3: Illegal character (hex 24) '$'",
                                 "room/test.c line 2: Illegal character (hex 24) '$'"}));
  // A comment or a conditional left open inside an include ends with it.
  mudlib.write("room/open.h", "/* open\n");
  EXPECT_EQ(lex("#include \"open.h\"\nx").errors, strings{"room/open.h line 2: End of file in a comment"});
  mudlib.write("room/cond.h", "#if 0\n");
  EXPECT_EQ(lex("#include \"cond.h\"\nx").errors,
            strings{"room/cond.h line 2: Unexpected end of file while skipping"});
}

// The tokens are fetched singly because the mode has to be looked at between them. The header
// switches to strict checking, and on return the strong mode set by the including file must be in
// force again.
TEST_F(include_fixture, PragmaModeIsPerFile) {
  mudlib.write("room/strict.h", "#pragma strict_types\nin_header\n");
  mudlib.write("room/test.c", "#pragma strong_types\n#include \"strict.h\"\nafter\n");
  int fd = open_source_file("room/test.c");
  begin_source_file(fd, "room/test.c");
  lexer_value v{};
  ASSERT_EQ(lex_token(&v), L_IDENTIFIER);
  EXPECT_EQ(std::string(v.ident->name), "in_header");
  EXPECT_EQ(current_pragmas.mode, TYPE_CHECK_STRICT);
  ASSERT_EQ(lex_token(&v), L_IDENTIFIER);
  EXPECT_EQ(std::string(v.ident->name), "after");
  EXPECT_EQ(current_pragmas.mode, TYPE_CHECK_STRONG);
  finish_source_file();
  reset_compilation_identifiers();
  close(fd);
}

TEST_F(include_fixture, IncludeHooks) {
  static strings events;
  // The list is static so that the hooks, which are lambdas without captures, can reach it.
  events.clear();
  lexer_hooks.include_start = [](const char* name) { events.push_back(std::string("start ") + name); };
  lexer_hooks.include_end = [] { events.push_back("end"); };
  mudlib.write("room/outer.h", "#include <x.h>\n");
  lex("#include \"outer.h\"\n");
  lexer_hooks.include_start = nullptr;
  lexer_hooks.include_end = nullptr;
  // The start hook gets the name as written in the directive, "x.h" and not "sys/x.h". Starts and
  // ends nest, so the inner file ends before the outer one.
  EXPECT_EQ(events, (strings{"start outer.h", "start x.h", "end", "end"}));
}

TEST_F(include_fixture, RecursiveIncludeEndsAtTheBufferLimit) {
  // The include comes before the word back, so that word is produced only while the nesting
  // unwinds. The number of tokens therefore reflects how many levels were entered and properly
  // left again.
  mudlib.write("room/self.h", "#include \"self.h\"\nback\n");
  ::testing::internal::CaptureStderr();
  lexed out = lex("#include \"self.h\"\nend");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0], "room/self.h line 1: Maximum total buffer size exceeded");
  // The buffer grew on the way (to its largest size), and every level
  // returned to its including file.
  EXPECT_NE(err.find("reallocating defbuf.\n"), std::string::npos);
  EXPECT_GT(out.tokens.size(), 150u);
  EXPECT_EQ(out.tokens.back(), "L_IDENTIFIER end");
  // The next compilation starts with the initial buffer again.
  EXPECT_EQ(lex("#include \"x.h\"").tokens, strings{"L_IDENTIFIER room_x"});
}

TEST_F(include_fixture, DescriptorExhaustion) {
  mudlib.write("room/self.h", "#include \"self.h\"\n");
  write_debug_log();  // the driver holds "debug.log" open from its start
  rlimit saved;
  getrlimit(RLIMIT_NOFILE, &saved);
  // A few descriptors beyond the ones open now.
  int probe = open("/dev/null", O_RDONLY);
  // open gives the lowest free descriptor, so the probe's number shows where the next ones start.
  // Once it is closed, a limit of probe + 8 leaves at most eight more, which the self-including
  // header soon uses up.
  close(probe);
  rlimit low = saved;
  // Only the soft limit is lowered, so the saved value can be set again without special rights.
  low.rlim_cur = rlim_t(probe + 8);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  lexed out = lex("#include \"self.h\"\n");
  // Restored before the first ASSERT, because a failing ASSERT leaves the test at once and would
  // keep the low limit for the rest of the process.
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(out.errors.empty());
  EXPECT_NE(out.errors[0].find(": File descriptors exhausted"), std::string::npos) << out.errors[0];
  EXPECT_NE(out.errors.back().find("Cannot #include self.h"), std::string::npos) << out.errors.back();
}

TEST_F(include_fixture, AbandoningIncludesEndsTheCompilation) {
  mudlib.write("room/inner.h", "in1 in2\n");
  mudlib.write("room/outer.h", "#include \"inner.h\"\n");
  mudlib.write("room/test.c", "#include \"outer.h\"\nafter\n");
  int fd = open_source_file("room/test.c");
  begin_source_file(fd, "room/test.c");
  lexer_value v{};
  ASSERT_EQ(lex_token(&v), L_IDENTIFIER);
  // The first token comes from inner.h, so at this point both headers are open below the main
  // file.
  EXPECT_EQ(include_depth(), 2);
  abandon_include_files();
  EXPECT_EQ(include_depth(), 0);
  // Neither the remaining in2 nor the word after in the main file is delivered. Abandoning the
  // includes ends the whole compilation instead of going back to the including file.
  EXPECT_EQ(lex_token(&v), L_END_OF_INPUT);
  // The error is placed at the #include line of the main file, not in the innermost header, and it
  // gives the depth from before the files were dropped.
  EXPECT_EQ(error_texts(), strings{"room/test.c line 1: File descriptors exhausted, include nesting: 2"});
  finish_source_file();
  reset_compilation_identifiers();
  close(fd);
}

// The last part of the current path is removed and the name appended, with "." and ".." resolved
// along the way; a leading slash starts at the root instead. From room/sub/test.c, ../x.h becomes
// room/x.h. Any step above the root fails, even when the path would come back down later. The work
// is done on the text alone, so the directories need not exist.
TEST(IncludePaths, CombiningWithTheCurrentDirectory) {
  struct combine_case {
    const char* current;
    const char* name;
    const char* result;  // nullptr: cannot be opened
  };
  for (const combine_case& c : std::vector<combine_case>{
           {"room/test.c", "x.h", "room/x.h"},
           {"room/sub/test.c", "../x.h", "room/x.h"},
           {"room/test.c", "../x.h", "x.h"},
           {"room/test.c", "../../x.h", nullptr},
           {"test.c", "../x.h", nullptr},
           {"test.c", "x.h", "x.h"},
           {"room/test.c", "/sys/x.h", "sys/x.h"},
           {"room/test.c", "///sys//./x.h", "sys/x.h"},
           {"room/test.c", "./a/./b.h", "room/a/b.h"},
           {"room/test.c", "a/../b.h", "room/b.h"},
           {"room/test.c", "/../x.h", nullptr},
       }) {
    char out[256];
    bool ok = combine_include_path(c.current, c.name, out, sizeof out);
    EXPECT_EQ(ok, c.result != nullptr) << c.current << " + " << c.name;
    if (ok && c.result) {
      EXPECT_STREQ(out, c.result) << c.current << " + " << c.name;
    }
  }
}

// A pattern needs exactly one %s, and %% is the only other use of the percent sign allowed. One
// bad entry rejects the whole list, wherever it stands, and the last row has its fault in the
// second entry.
TEST(IncludeDirectories, PatternsAreChecked) {
  lexer_test::init_lexer_environment();
  const char* illegal = "Illegal value returned from 'define_include_dirs' in\nmaster.c\n";
  const char* parent = "'define_include_dirs' must give paths without any\n'..'\n";
  struct pattern_case {
    std::vector<const char*> patterns;
    const char* message;
  };
  for (const pattern_case& c : std::vector<pattern_case>{
           {{"sys/%s", "/std/%s"}, nullptr},
           {{"sys/%%/%s"}, nullptr},
           {{"sys/%d"}, illegal},
           {{"sys/%s/%s"}, illegal},
           {{"sys"}, illegal},
           {{"%n%s"}, illegal},
           {{"sys/%s%"}, illegal},
           {{"%.3s"}, illegal},
           {{"../sys/%s"}, parent},
           {{"sys/%s", "a/../%s"}, parent},
       }) {
    const char* message = set_include_directories(c.patterns.data(), c.patterns.size());
    // A null result means success and is mapped to an empty string on both sides, so accepted and
    // refused lists go through the same comparison.
    EXPECT_STREQ(message ? message : "", c.message ? c.message : "") << c.patterns[0];
  }
  const char* good[] = {"/sys/%s", "std/%s"};
  ASSERT_EQ(set_include_directories(good, 2), nullptr);
  EXPECT_EQ(include_directory_count(), 2u);
  // The leading slash is removed when the pattern is stored, which keeps the paths relative to the
  // source root.
  EXPECT_STREQ(include_directory(0), "sys/%s");
  EXPECT_STREQ(include_directory(1), "std/%s");
  // A refused list leaves the old one in place.
  const char* bad[] = {"x/%d"};
  EXPECT_NE(set_include_directories(bad, 1), nullptr);
  EXPECT_EQ(include_directory_count(), 2u);
  set_include_directories(nullptr, 0);
}

TEST(IncludeDirectories, TheMastersAnswer) {
  lexer_test::init_lexer_environment();
  // A null answer stands for a master without the function and gets a message different from that
  // for an answer of the wrong type.
  EXPECT_STREQ(set_include_directories_from_master(nullptr),
               "There must be a function 'define_include_dirs' in\nmaster.c.\n"
               "This function should return an array of all directories to\nbe searched\n"
               "for include files.\n");
  svalue number = number_value(3);
  EXPECT_STREQ(set_include_directories_from_master(&number),
               "'define_include_dirs' in master.c did not return an\narray.\n");
  array* a = new_array(2);
  a->item[0].type = T_STRING;
  a->item[0].x = STRING_SHARED;
  a->item[0].u.string = share_string("/sys/%s");
  svalue answer;
  answer.type = T_ARRAY;
  answer.x = 0;
  answer.u.vec = a;
  // Only the first element has been set to a string so far. One element of another type is enough
  // to refuse the array, and filling in the second one below makes the same answer acceptable.
  EXPECT_STREQ(set_include_directories_from_master(&answer),
               "Illegal value returned from 'define_include_dirs' in\nmaster.c\n");
  a->item[1].type = T_STRING;
  a->item[1].x = STRING_SHARED;
  a->item[1].u.string = share_string("std/%s");
  EXPECT_EQ(set_include_directories_from_master(&answer), nullptr);
  EXPECT_STREQ(include_directory(0), "sys/%s");
  struct walk {
    int blocks = 0;
    strings names;
  } w;
  // The walk passes its context pointer through to both callbacks, which is how lambdas without
  // captures can fill w. One memory block and the stored patterns are expected, in list order and
  // without the leading slash.
  walk_preprocessor_tables([](const void*, void* c) { static_cast<walk*>(c)->blocks++; },
                           [](char* text, void* c) { static_cast<walk*>(c)->names.push_back(text); }, &w);
  EXPECT_EQ(w.blocks, 1);
  EXPECT_EQ(w.names, (strings{"sys/%s", "std/%s"}));
  EXPECT_EXIT(define_include_directories_or_exit(nullptr), ::testing::ExitedWithCode(1),
              "There must be a function 'define_include_dirs'");
  // The answer only holds a plain copy of the array pointer, so the single release here matches
  // the single new_array. It comes after the last use of the answer.
  release_array(a);
  set_include_directories(nullptr, 0);
}

TEST(Fixtures, AFileWithIncludesMacrosAndConditions) {
  // The fixture directory is found beside this source file. __FILE__ is the path given to the
  // compiler, so if that is relative, the test has to run from the same directory.
  std::string dir = std::string(__FILE__);
  dir = dir.substr(0, dir.rfind('/')) + "/fixtures";
  int root = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(root, 0);
  lexer_test::init_lexer_environment();
  // The source root is set by hand here because the files lie in a fixed directory, not in a
  // scratch_mudlib that would do it.
  source_root_fd = root;
  const char* patterns[] = {"sys/%s"};
  ASSERT_EQ(set_include_directories(patterns, 1), nullptr);
  lexed out = lex_file("room/main.c");
  // Reset before the descriptor is closed and before the results are compared, so that the global
  // does not keep referring to a closed directory.
  source_root_fd = AT_FDCWD;
  close(root);
  set_include_directories(nullptr, 0);
  // The '$' at the end serves as a line probe: the count has to be right after the includes and
  // conditionals in front of it. It also accounts for the blank token that ends the expected list.
  EXPECT_EQ(out.errors, strings{"room/main.c line 22: Illegal character (hex 24) '$'"});
  EXPECT_EQ(out.tokens, (strings{
                            "L_STRING_DECL", "L_IDENTIFIER name", "L_ASSIGN 13", "L_STRING \"main\"", "';'",
                            "L_INT", "L_IDENTIFIER limit", "L_ASSIGN 13", "L_NUMBER 20", "';'",
                            "L_INT", "L_IDENTIFIER shown", "L_ASSIGN 13", "L_NUMBER 7", "'*'", "L_NUMBER 3", "';'",
                            "L_STRING_DECL", "L_IDENTIFIER where", "L_ASSIGN 13", "L_STRING \"/room/main.c\"", "';'",
                            "L_INT", "L_IDENTIFIER line", "L_ASSIGN 13", "L_NUMBER 21", "';'", "' '",
                        }));
}

}  // namespace
