// The lexer: token streams of tricky inputs, closure literals, the
// identifier table, lexical errors at their file and line, and the path
// rules for the files the lexer opens.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/settings.h"
#include "lexer_test_helper.h"

namespace {

using lexer_test::lex_file;
using lexer_test::lex_text;
using lexer_test::lexed;
using lexer_test::scratch_mudlib;
using strings = std::vector<std::string>;

// One case pairs a source text with the formatted tokens it must give, in order; the end-of-input
// token is not in the list.
struct token_case {
  const char* source;
  strings tokens;
};

// Lexes each source as a text of its own and compares the whole token list, so a missing, extra or
// misplaced token fails the case. The source is printed on failure because the cases share one
// line of test code.
void check_cases(const std::vector<token_case>& cases) {
  for (const token_case& c : cases) {
    lexed out = lex_text(c.source);
    EXPECT_EQ(out.tokens, c.tokens) << "source: " << c.source;
    // The message is built only when the check fails, so errors[0] is read only when there is an
    // error to read.
    EXPECT_TRUE(out.errors.empty()) << "source: " << c.source << " first error: " << out.errors[0];
  }
}

// Integers wrap modulo 2^32 and are then read as signed 32-bit values: 4294967295 becomes -1 and
// 4294967297 becomes 1. For 0x123456789 the low 32 bits, 0x23456789, remain, which is 591751049. A
// leading zero does not mean octal, and 0x without a hex digit after it is the number 0 followed
// by a name. A minus sign is a token of its own.
TEST(Lexer, NumbersInEveryBaseAtTheirLimits) {
  check_cases({
      {"0", {"L_NUMBER 0"}},
      {"09", {"L_NUMBER 9"}},
      {"007", {"L_NUMBER 7"}},
      {"2147483647", {"L_NUMBER 2147483647"}},
      {"2147483648", {"L_NUMBER -2147483648"}},
      {"4294967295", {"L_NUMBER -1"}},
      {"4294967296", {"L_NUMBER 0"}},
      {"4294967297", {"L_NUMBER 1"}},
      {"99999999999999999999", {"L_NUMBER 1661992959"}},
      {"0x7fffffff", {"L_NUMBER 2147483647"}},
      {"0X80000000", {"L_NUMBER -2147483648"}},
      {"0xffffffff", {"L_NUMBER -1"}},
      {"0x100000000", {"L_NUMBER 0"}},
      {"0x123456789", {"L_NUMBER 591751049"}},
      {"0xAbC", {"L_NUMBER 2748"}},
      {"0x1G", {"L_NUMBER 1", "L_IDENTIFIER G"}},
      {"0x", {"L_NUMBER 0", "L_IDENTIFIER x"}},
      {"0xg", {"L_NUMBER 0", "L_IDENTIFIER xg"}},
      {"12abc", {"L_NUMBER 12", "L_IDENTIFIER abc"}},
      {"-5", {"'-'", "L_NUMBER 5"}},
  });
}

// A single dot after digits makes a float even with nothing behind it, but two dots make a range,
// so 1..5 must not be read as "1." and ".5". There is no exponent syntax: in 1.5e3 the e3 is a
// separate identifier.
TEST(Lexer, Floats) {
  check_cases({
      {"1.5", {"L_FLOAT 1.5"}},
      {"0.25", {"L_FLOAT 0.25"}},
      {"1.", {"L_FLOAT 1"}},
      {"3.)", {"L_FLOAT 3", "')'"}},
      {"1.5e3", {"L_FLOAT 1.5", "L_IDENTIFIER e3"}},
      {"1..5", {"L_NUMBER 1", "L_RANGE", "L_NUMBER 5"}},
      {"007.5", {"L_FLOAT 7.5"}},
      {"4294967296.0", {"L_FLOAT 4294967296"}},
  });
  // "inf" and "nan" are names, never floats.
  check_cases({{"inf nan", {"L_IDENTIFIER inf", "L_IDENTIFIER nan"}}});
  // Four hundred nines exceed what a double can hold. The value is held at the largest finite
  // double instead of becoming infinity.
  lexed huge = lex_text(std::string(400, '9') + ".0");
  EXPECT_EQ(huge.tokens, strings{"L_FLOAT 1.7976931348623157e+308"});
}

// A quote may open a character constant, a symbol or a quoted array, and what follows decides.
// Three quotes are the constant 39 before a space or a lone parenthesis, but count as three quotes
// before a name or "({". Constants are signed bytes, so 0xe9, which is 233, gives 233 - 256 = -23.
// The closing "})" of a quoted array comes as two separate tokens.
TEST(Lexer, CharacterConstantsSymbolsAndQuotedArrays) {
  check_cases({
      {"'a'", {"L_NUMBER 97"}},
      {"'\\q'", {"L_NUMBER 113"}},
      {"'\xe9'", {"L_NUMBER -23"}},
      {"'\\n' '\\t' '\\a' '\\b' '\\f' '\\r'",
       {"L_NUMBER 10", "L_NUMBER 9", "L_NUMBER 7", "L_NUMBER 8", "L_NUMBER 12", "L_NUMBER 13"}},
      {"'\\''", {"L_NUMBER 39"}},
      {"'\\\\'", {"L_NUMBER 92"}},
      {"'''", {"L_NUMBER 39"}},
      {"' '", {"L_NUMBER 32"}},
      {"'('", {"L_NUMBER 40"}},
      {"'foo", {"L_SYMBOL \"foo\" quotes=1"}},
      {"''foo_1", {"L_SYMBOL \"foo_1\" quotes=2"}},
      {"'ab", {"L_SYMBOL \"ab\" quotes=1"}},
      {"'''foo ''''bar", {"L_SYMBOL \"foo\" quotes=3", "L_SYMBOL \"bar\" quotes=4"}},
      {"''' + '''(", {"L_NUMBER 39", "'+'", "L_NUMBER 39", "'('"}},
      {"'({ 1 })", {"L_QUOTED_AGGREGATE quotes=1", "L_NUMBER 1", "'}'", "')'"}},
      {"'''({", {"L_QUOTED_AGGREGATE quotes=3"}},
      {"({ ([", {"'('", "'{'", "'('", "'['"}},
  });
}

// Neighbouring literals are joined into one token, even across newlines and comments, while a
// backslash-newline, with or without a carriage return, vanishes from the text. An unknown escape
// such as \q stands for the character itself. The expected strings are in the form the token
// formatter prints, where a bell shows as \x07 but a newline as \n.
TEST(Lexer, StringsAndEscapes) {
  check_cases({
      {"\"abc\"", {"L_STRING \"abc\""}},
      {"\"\"", {"L_STRING \"\""}},
      {"\"\\a\\b\\f\\n\\r\\t\"", {"L_STRING \"\\x07\\x08\\x0c\\n\\x0d\\x09\""}},
      {"\"\\q\\\"\\\\\"", {"L_STRING \"q\\\"\\\\\""}},
      {"\"ab\" \"cd\"", {"L_STRING \"abcd\""}},
      {"\"ab\"\n\n\"cd\" x", {"L_STRING \"abcd\"", "L_IDENTIFIER x"}},
      {"\"ab\" /* c */ \"cd\"", {"L_STRING \"abcd\""}},
      {"\"ab\\\ncd\"", {"L_STRING \"abcd\""}},
      {"\"ab\\\r\ncd\"", {"L_STRING \"abcd\""}},
      {"\"a/*b*/c//d\"", {"L_STRING \"a/*b*/c//d\""}},
      {"\"\xe9\"", {"L_STRING \"\\xe9\""}},
  });
}

// The longest operator wins at each step, so x+++y splits into ++ and +. Where no longer operator
// exists the rest starts afresh: &&= is && followed by a plain assignment. The assignment forms
// share the token L_ASSIGN, and its value tells them apart, for example 13 for = and 77 for +=.
TEST(Lexer, OperatorsAreReadGreedily) {
  check_cases({
      {"<<= << <= <", {"L_ASSIGN 85", "L_LSH", "L_LE", "'<'"}},
      {">>= >> >= >", {"L_ASSIGN 86", "L_RSH", "L_GE", "'>'"}},
      {"== = != !", {"L_EQ", "L_ASSIGN 13", "L_NE", "'!'"}},
      {"&& &= & || |= |", {"L_LAND", "L_ASSIGN 82", "'&'", "L_LOR", "L_ASSIGN 83", "'|'"}},
      {"^= ^ ++ += + -- -= -> -",
       {"L_ASSIGN 84", "'^'", "L_INC", "L_ASSIGN 77", "'+'", "L_DEC", "L_ASSIGN 78", "L_ARROW", "'-'"}},
      {"*= * %= % /= / :: : ..",
       {"L_ASSIGN 80", "'*'", "L_ASSIGN 81", "'%'", "L_ASSIGN 79", "'/'", "L_COLON_COLON", "':'", "L_RANGE"}},
      {"( ) , ; ? [ ] { } ~",
       {"'('", "')'", "','", "';'", "'?'", "'['", "']'", "'{'", "'}'", "'~'"}},
      {"a<<=b", {"L_IDENTIFIER a", "L_ASSIGN 85", "L_IDENTIFIER b"}},
      {"x+++y", {"L_IDENTIFIER x", "L_INC", "'+'", "L_IDENTIFIER y"}},
      {"&&=", {"L_LAND", "L_ASSIGN 13"}},
  });
}

TEST(Lexer, SlashStartsACommentOrNot) {
  check_cases({
      {"a / b", {"L_IDENTIFIER a", "'/'", "L_IDENTIFIER b"}},
      {"a /* b */ c", {"L_IDENTIFIER a", "L_IDENTIFIER c"}},
      {"a /* b \n * c */ d", {"L_IDENTIFIER a", "L_IDENTIFIER d"}},
      {"a // b c\nd", {"L_IDENTIFIER a", "L_IDENTIFIER d"}},
      {"a/*x*/=b", {"L_IDENTIFIER a", "L_ASSIGN 13", "L_IDENTIFIER b"}},
      {"a/=b", {"L_IDENTIFIER a", "L_ASSIGN 79", "L_IDENTIFIER b"}},
      {"a/**/b", {"L_IDENTIFIER a", "L_IDENTIFIER b"}},
      {"/***/x", {"L_IDENTIFIER x"}},
      {"a//", {"L_IDENTIFIER a"}},
  });
}

// Reserved words are matched with their case, so If is an ordinary identifier. The words status
// and int share one token. An efun name such as write is no reserved word and arrives as an
// identifier. The byte 0x1a counts as white space.
TEST(Lexer, ReservedWordsAndWhiteSpace) {
  check_cases({
      {"if while status int closure float string symbol mapping mixed object void",
       {"L_IF", "L_WHILE", "L_INT", "L_INT", "L_CLOSURE_DECL", "L_FLOAT_DECL", "L_STRING_DECL",
        "L_SYMBOL_DECL", "L_MAPPING", "L_MIXED", "L_OBJECT", "L_VOID"}},
      {"break case catch continue default do else for inherit nomask parse_command",
       {"L_BREAK", "L_CASE", "L_CATCH", "L_CONTINUE", "L_DEFAULT", "L_DO", "L_ELSE", "L_FOR", "L_INHERIT",
        "L_NOMASK", "L_PARSE_COMMAND"}},
      {"private protected public return sscanf static switch varargs virtual",
       {"L_PRIVATE", "L_PROTECTED", "L_PUBLIC", "L_RETURN", "L_SSCANF", "L_STATIC", "L_SWITCH", "L_VARARGS",
        "L_VIRTUAL"}},
      {"If _x x_1 write", {"L_IDENTIFIER If", "L_IDENTIFIER _x", "L_IDENTIFIER x_1", "L_IDENTIFIER write"}},
      {"a\t\v\f\r\x1a b", {"L_IDENTIFIER a", "L_IDENTIFIER b"}},
  });
}

// The operator after #' is also read greedily, but only among those with a closure: #'-> is the
// closure of - followed by '>', and #'-1 is not a negative number. Different spellings can share a
// code, as #'? and #'if do, or #'[..] and #'slice_array. The code of write is 0xf000 plus its efun
// index 219, yet m_sizeof has index 338 and code 0xf0c7, so that sum does not hold for every efun.
TEST(Lexer, ClosureLiterals) {
  check_cases({
      {"#'+", {"L_CLOSURE 0xf00e"}},
      {"#'-", {"L_CLOSURE 0xf00f"}},
      {"#'-1", {"L_CLOSURE 0xf00f", "L_NUMBER 1"}},
      {"#'->", {"L_CLOSURE 0xf00f", "'>'"}},
      {"#'<<= #'<< #'<= #'<", {"L_CLOSURE 0xf055", "L_CLOSURE 0xf022", "L_CLOSURE 0xf016", "L_CLOSURE 0xf012"}},
      {"#'({ #'([", {"L_CLOSURE 0xf058", "L_CLOSURE 0xf05f"}},
      {"#', #'= #'== #'!", {"L_CLOSURE 0xf027", "L_CLOSURE 0xf00d", "L_CLOSURE 0xf014", "L_CLOSURE 0xf025"}},
      {"#'? #'?!", {"L_CLOSURE 0xf03b", "L_CLOSURE 0xf03c"}},
      {"#'[ #'[< #'[,]", {"L_CLOSURE 0xf033", "L_CLOSURE 0xf034", "L_CLOSURE 0xf060"}},
      {"#'[..] #'[..<] #'[<..] #'[<..<]",
       {"L_CLOSURE 0xf026", "L_CLOSURE 0xf105", "L_CLOSURE 0xf106", "L_CLOSURE 0xf107"}},
      {"#'[.. #'[<..", {"L_CLOSURE 0xf05a", "L_CLOSURE 0xf10f"}},
      {"#'| #'|| #'|= #'~ #'^ #'&&", {"L_CLOSURE 0xf020", "L_CLOSURE 0xf00c", "L_CLOSURE 0xf053",
                                       "L_CLOSURE 0xf01e", "L_CLOSURE 0xf021", "L_CLOSURE 0xf00b"}},
      {"#'write #'efun::write", {"L_CLOSURE 0xf0db", "L_CLOSURE 0xf0db"}},
      {"#'m_sizeof #'slice_array", {"L_CLOSURE 0xf0c7", "L_CLOSURE 0xf026"}},
      {"#'if #'while #'do #'continue #'return #'break #'sscanf",
       {"L_CLOSURE 0xf03b", "L_CLOSURE 0xf03d", "L_CLOSURE 0xf03e", "L_CLOSURE 0xf03a", "L_CLOSURE 0xf002",
        "L_CLOSURE 0xf018", "L_CLOSURE 0xf01a"}},
      {"(#'+)", {"'('", "L_CLOSURE 0xf00e", "')'"}},
      {"x\n#'+\n", {"L_IDENTIFIER x", "L_CLOSURE 0xf00e"}},
  });
}

// The file name is left out of the expected messages, since check_errors puts it in front.
struct error_case {
  const char* source;
  strings errors;  // "line N: message" in test.c
};

// Compares the complete error list, so a follow-up error that a change adds or removes is noticed.
// The tokens are not looked at here.
void check_errors(const std::vector<error_case>& cases) {
  for (const error_case& c : cases) {
    lexed out = lex_text(c.source);
    strings expected;
    for (const std::string& e : c.errors) expected.push_back("test.c " + e);
    EXPECT_EQ(out.errors, expected) << "source: " << c.source;
  }
}

TEST(Lexer, LexicalErrorsAtTheirLine) {
  check_errors({
      {"\n/* never closed", {"line 3: End of file in a comment"}},
      {"/* a\n b\n c\n", {"line 4: End of file in a comment"}},
      {"x\n\"abc\ndef\"", {"line 2: Newline in string", "line 3: Newline in string"}},
      {"\"abc", {"line 1: Newline in string"}},
      {"\"abc\\", {"line 2: End of file in string"}},
      {"\"a\\\nb\\\nc\"\n$", {"line 4: Illegal character (hex 24) '$'"}},
      {"'1", {"line 1: Illegal character constant"}},
      {"'\\n", {"line 1: Illegal character constant"}},
      {"'", {"line 1: Illegal character constant"}},
      {"a $ b", {"line 1: Illegal character (hex 24) '$'"}},
      {"@", {"line 1: Illegal character (hex 40) '@'"}},
      {"\\", {"line 1: Illegal character (hex 5c) '\\'"}},
      {"`", {"line 1: Illegal character (hex 60) '`'"}},
      {".", {"line 1: Illegal character (hex 2e) '.'"}},
      {"1.5.5", {"line 1: Illegal character (hex 2e) '.'"}},
      {"'ab'", {"line 1: Illegal character constant"}},
      {"\x01", {"line 1: Illegal character (hex 01) '\x01'"}},
      {"\x1f", {"line 1: Illegal character (hex 1f) '\x1f'"}},
      {"\x7f", {"line 1: Illegal character (hex 7f) '\x7f'"}},
      {"\xff", {"line 1: Illegal character (hex ff) '\xff'"}},
      {"a #b", {"line 1: Illegal character (hex 23) '#'"}},
      {" #define X", {"line 1: Illegal character (hex 23) '#'"}},
      {"#'@", {"line 1: Missing function name after #'", "line 1: Illegal character (hex 40) '@'"}},
      {"#'nosuch", {"line 1: Undefined function: nosuch"}},
      {"#'efun::nosuch", {"line 1: Unknown efun: nosuch"}},
      {"#'int", {"line 1: No closure associated with reserved word 'int'"}},
      {"#'efun::", {"line 1: Missing function name after #'"}},
  });
  // The illegal character gives a space token, which the parser rejects.
  EXPECT_EQ(lex_text("a $ b").tokens, (strings{"L_IDENTIFIER a", "' '", "L_IDENTIFIER b"}));
  // A failed character constant yields the number 0, and only the quote is consumed, so the digit
  // after it is read again as a token of its own.
  EXPECT_EQ(lex_text("'1").tokens, (strings{"L_NUMBER 0", "L_NUMBER 1"}));
}

TEST(Lexer, OverlongLinesAndStrings) {
  // A string literal may hold 2042 bytes.
  lexed fits = lex_text("\"" + std::string(2042, 'x') + "\"");
  EXPECT_TRUE(fits.errors.empty());
  // The next check indexes the list, so the test must stop here if there is no token.
  ASSERT_EQ(fits.tokens.size(), 1u);
  // The x bytes need no escaping when printed, so each adds one character: 11 for the frame and
  // 2042 for the text.
  EXPECT_EQ(fits.tokens[0].size(), std::string("L_STRING \"\"").size() + 2042);
  // Longer ones are cut, with one error; the literal is continued over a
  // backslash-newline so that no input line is too long.
  std::string long_literal = "\"" + std::string(2000, 'y') + "\\\n" + std::string(100, 'y') + "\"\nz";
  lexed cut = lex_text(long_literal);
  // The two parts hold 2000 and 100 bytes, 2100 in all, so the limit of 2042 is passed in the
  // second line, which is the line reported.
  EXPECT_EQ(cut.errors, strings{"test.c line 2: Line too long"});
  // The shortened literal still counts as one token, and reading resumes after its closing quote.
  ASSERT_EQ(cut.tokens.size(), 2u);
  EXPECT_EQ(cut.tokens[1], "L_IDENTIFIER z");
  // An input line that does not fit the read window.
  lexed line = lex_text("a\n" + std::string(3000, 'b') + "\nc");
  ASSERT_FALSE(line.errors.empty());
  // This message differs in case from the one for long literals, so the two limits can be told
  // apart.
  EXPECT_EQ(line.errors[0], "test.c line 2: line too long");
  // The lexer must recover by the next line, so that one overlong line does not cost the rest of
  // the file.
  EXPECT_EQ(line.tokens.back(), "L_IDENTIFIER c");
}

TEST(Lexer, LineNumbersAndFileEnd) {
  lexed out = lex_text("a\r\n\nb /* \n\n */ c\n// x\nd");
  EXPECT_EQ(out.tokens, (strings{"L_IDENTIFIER a", "L_IDENTIFIER b", "L_IDENTIFIER c", "L_IDENTIFIER d"}));
  EXPECT_EQ(out.lines, (strings{"1", "3", "5", "7"}));
  // A last line without a newline still ends its token.
  EXPECT_EQ(lex_text("x = 1").tokens, (strings{"L_IDENTIFIER x", "L_ASSIGN 13", "L_NUMBER 1"}));
  EXPECT_TRUE(lex_text("").tokens.empty());
  // A NUL byte in the text is an illegal character, not the end of a chunk.
  lexed nul = lex_text(std::string("a\0b", 3));
  // The source is built with an explicit length of 3, as a plain C string would end at the NUL.
  // The byte gives a space token like other illegal characters, and b behind it must still be
  // read.
  EXPECT_EQ(nul.tokens, (strings{"L_IDENTIFIER a", "' '", "L_IDENTIFIER b"}));
}

// The text is 48780 bytes long, so tokens are bound to meet the edges of what the lexer holds at a
// time; a token lost or split there would change the count.
TEST(Lexer, LongFilesAreReadInChunks) {
  std::string text;
  for (int i = 0; i < 3000; i++) text += "x" + std::to_string(i) + " = \"s" + std::to_string(i) + "\";\n";
  lexed out = lex_text(text);
  EXPECT_TRUE(out.errors.empty());
  ASSERT_EQ(out.tokens.size(), 3000u * 4);
  // Each line gives four tokens: name, assignment, string and semicolon. Line i therefore starts
  // at token 4 * i, and its string is two further on.
  EXPECT_EQ(out.tokens[4 * 2999], "L_IDENTIFIER x2999");
  EXPECT_EQ(out.tokens[4 * 2999 + 2], "L_STRING \"s2999\"");
}

// ---- Closure literals that depend on the program being compiled ----

struct closure_fixture : ::testing::Test {
  // Googletest builds a new fixture object for each test, so each one gets its own scratch mudlib.
  scratch_mudlib mudlib;
  lexed lex(const std::string& text) {
    mudlib.write("c.c", text);
    return lex_file("c.c");
  }
};

// Runs the lexer by hand instead of through lex(), because the declarations have to be made after
// begin_source_file and before the first token is read. What a name means is settled when its
// token is read.
TEST_F(closure_fixture, FunctionsVariablesAndSimulEfuns) {
  mudlib.write("c.c", "#'foo #'bar #'write #'efun::write #'sefun\n");
  int fd = open_source_file("c.c");
  ASSERT_GE(fd, 0);
  begin_source_file(fd, "c.c");
  identifier* foo = declare_global_identifier("foo");
  // A function of the program is encoded as its plain index, here 0x0005.
  foo->global.function_index = 5;
  identifier* bar = declare_global_identifier("bar");
  // Variables are encoded from 0xe800 up, so index 3 becomes 0xe803.
  bar->global.variable_index = 3;
  // Simul_efuns are encoded from 0xf800 up, so index 7 becomes 0xf807, and write with index 2
  // becomes 0xf802.
  set_simul_efun_identifier("sefun", 7, false);
  set_simul_efun_identifier("write", 2, false);
  strings tokens;
  for (;;) {
    lexer_value v{};
    int t = lex_token(&v);
    if (t == L_END_OF_INPUT) break;
    char text[100];
    format_token(text, sizeof text, t, v);
    tokens.push_back(text);
  }
  // The source is finished before its descriptor is closed. The descriptor was opened by this test
  // and is closed by it as well.
  finish_source_file();
  reset_compilation_identifiers();
  close(fd);
  // A simul_efun is preferred to the efun unless "efun::" is written.
  EXPECT_EQ(tokens, (strings{"L_CLOSURE 0x0005", "L_CLOSURE 0xe803", "L_CLOSURE 0xf802", "L_CLOSURE 0xf0db",
                             "L_CLOSURE 0xf807"}));
  // Simul_efuns are removed by a call of their own, apart from the reset of the compilation. With
  // them gone, #'write falls back to the efun's code 0xf0db.
  clear_simul_efun_identifiers();
  EXPECT_EQ(lex("#'write #'sefun\n").tokens, (strings{"L_CLOSURE 0xf0db", "L_CLOSURE 0xf000"}));
  // The function index was reset with the compilation.
  EXPECT_EQ(lex("#'foo").errors, strings{"c.c line 1: Undefined function: foo"});
}

// Writing efun:: to get past a nomask simul_efun needs the master's consent. Answer 1 gives the
// efun, 0 quietly gives the simul_efun, and -1 gives the simul_efun together with a privilege
// error. Index 4 makes the simul_efun's code 0xf804.
TEST_F(closure_fixture, NomaskSimulEfunAsksTheMaster) {
  set_simul_efun_identifier("write", 4, true);
  struct answer_case {
    int answer;
    const char* token;
    strings errors;
  };
  // Being static, the variable can be read by the hook's lambda without a capture, and a value set
  // in the loop is seen by the hook already installed.
  static int answer;
  lexer_hooks.nomask_simul_efun_answer = [](const char*) { return answer; };
  for (const answer_case& c : std::vector<answer_case>{
           {1, "L_CLOSURE 0xf0db", {}},
           {0, "L_CLOSURE 0xf804", {}},
           {-1, "L_CLOSURE 0xf804", {"c.c line 1: Privilege violation: nomask simul_efun write"}},
       }) {
    answer = c.answer;
    lexed out = lex("#'efun::write");
    EXPECT_EQ(out.tokens, strings{c.token}) << c.answer;
    EXPECT_EQ(out.errors, c.errors) << c.answer;
  }
  // Without a master the efun is kept.
  lexer_hooks.nomask_simul_efun_answer = nullptr;
  EXPECT_EQ(lex("#'efun::write").tokens, strings{"L_CLOSURE 0xf0db"});
  // The entry would otherwise outlast this test, and #'write would no longer give the efun's code
  // that other tests expect.
  clear_simul_efun_identifiers();
}

// ---- The identifier table ----

TEST(Identifiers, LocalShadowsGlobalUntilTheFunctionEnds) {
  scratch_mudlib mudlib;
  mudlib.write("t.c", "x x\n");
  int fd = open_source_file("t.c");
  begin_source_file(fd, "t.c");
  identifier* global = declare_global_identifier("x");
  global->global.function_index = 4;
  // The global exists already, so the local becomes a second record in front of it, linked through
  // outer.
  identifier* local = declare_local_identifier("x", 2);
  ASSERT_NE(local, global);
  EXPECT_EQ(local->outer, global);
  // The index 9 is ignored: the existing record comes back and keeps index 2, as the token read
  // below shows.
  EXPECT_EQ(declare_local_identifier("x", 9), local) << "a second declaration finds the local";
  lexer_value v{};
  EXPECT_EQ(lex_token(&v), L_LOCAL);
  EXPECT_EQ(v.local_index, 2);
  // Has to happen between the two tokens. The file holds x twice, so the first is read while the
  // local exists and the second after it is gone.
  drop_local_names();
  EXPECT_EQ(lex_token(&v), L_IDENTIFIER);
  EXPECT_EQ(v.ident, global);
  finish_source_file();
  reset_compilation_identifiers();
  close(fd);
  // The name belonged to this program alone, so the reset removes its record altogether.
  EXPECT_EQ(find_identifier("x"), nullptr);
}

// Here the local comes first. The new global must not hide it, so it is inserted below the local,
// and lookups keep finding the local until the local names are dropped.
TEST(Identifiers, GlobalDeclaredWhileShadowedGoesBelow) {
  lexer_test::init_lexer_environment();
  identifier* local = declare_local_identifier("shadowed_name", 1);
  identifier* global = declare_global_identifier("shadowed_name");
  ASSERT_NE(global, local);
  EXPECT_EQ(global->kind, ID_GLOBAL);
  EXPECT_EQ(local->outer, global);
  EXPECT_EQ(find_identifier("shadowed_name"), local);
  // Declaring again has to look beneath the local and find the same global, or a second record
  // would be made.
  EXPECT_EQ(declare_global_identifier("shadowed_name"), global);
  drop_local_names();
  EXPECT_EQ(find_identifier("shadowed_name"), global);
  reset_compilation_identifiers();
  EXPECT_EQ(find_identifier("shadowed_name"), nullptr);
}

TEST(Identifiers, InternShadowsAndRemovalReexposes) {
  lexer_test::init_lexer_environment();
  identifier* keyword = find_identifier("while");
  ASSERT_NE(keyword, nullptr);
  EXPECT_EQ(keyword->kind, ID_KEYWORD);
  EXPECT_EQ(keyword->keyword_token, L_WHILE);
  // A record of the requested kind is returned as it is; nothing new is created.
  EXPECT_EQ(intern_identifier("while", ID_KEYWORD), keyword);
  identifier* shadow = intern_identifier("while", ID_MACRO);
  ASSERT_NE(shadow, keyword);
  // The requested kind serves only the search and is not stored. A new record starts unclassified,
  // and it is up to the caller to give it a kind.
  EXPECT_EQ(shadow->kind, ID_UNCLASSIFIED);
  EXPECT_EQ(shadow->outer, keyword);
  EXPECT_EQ(find_identifier("while"), shadow);
  // Unlinking the front record exposes the keyword again, the same record as before.
  remove_identifier(shadow);
  EXPECT_EQ(find_identifier("while"), keyword);

  // An unclassified record is handed back for classification, then dropped
  // at the end of the compilation, its name released.
  identifier* fresh = intern_identifier("zork_name", ID_GLOBAL);
  EXPECT_EQ(fresh->kind, ID_UNCLASSIFIED);
  EXPECT_EQ(intern_identifier("zork_name", ID_LOCAL), fresh);
  // The record keeps its name alive as a shared string. After the reset the lookup must fail, or
  // the reference would have leaked.
  EXPECT_NE(lookup_shared_string("zork_name"), nullptr);
  reset_compilation_identifiers();
  EXPECT_EQ(find_identifier("zork_name"), nullptr);
  EXPECT_EQ(lookup_shared_string("zork_name"), nullptr);
}

TEST(Identifiers, EfunsAndTheirResetAfterUse) {
  lexer_test::init_lexer_environment();
  identifier* write = find_identifier("write");
  ASSERT_NE(write, nullptr);
  EXPECT_EQ(write->kind, ID_GLOBAL);
  EXPECT_EQ(write->global.efun_index, 219);
  // This marker in both index fields says that the name has no function or variable in the
  // program, just its efun meaning.
  EXPECT_EQ(write->global.function_index, IDENTIFIER_EFUN_ONLY);
  EXPECT_EQ(write->global.variable_index, IDENTIFIER_EFUN_ONLY);
  EXPECT_EQ(find_identifier("m_sizeof")->global.efun_index, 338);
  EXPECT_EQ(find_identifier("acos")->global.efun_index, 278);
  // Operators can be named in closure literals, but they have no entry in the identifier table.
  EXPECT_EQ(find_identifier("+"), nullptr);
  // A program that defines write uses the same record; the end of the
  // compilation gives it back its efun meaning.
  EXPECT_EQ(declare_global_identifier("write"), write);
  write->global.function_index = 3;
  reset_compilation_identifiers();
  // An efun's record outlives the compilation at the same address. Only what the program added to
  // it is taken back.
  EXPECT_EQ(find_identifier("write"), write);
  EXPECT_EQ(write->global.function_index, IDENTIFIER_EFUN_ONLY);
}

TEST(Identifiers, LookupMovesToTheFrontOfTheBucket) {
  lexer_test::init_lexer_environment();
  // Find two names in one bucket.
  std::vector<std::string> names;
  // The string only picks a target bucket and is not entered in the table itself.
  uint32_t wanted = shared_string_hash_byte("aa0", IDENTIFIER_HASH_LENGTH);
  for (int i = 0; names.size() < 2 && i < 100000; i++) {
    std::string name = "bucket_" + std::to_string(i);
    if (shared_string_hash_byte(name, IDENTIFIER_HASH_LENGTH) == wanted) names.push_back(name);
  }
  // The search gives up after 100000 candidates, so make sure that two names were found before
  // they are used.
  ASSERT_EQ(names.size(), 2u);
  identifier* a = intern_identifier(names[0], ID_UNCLASSIFIED);
  identifier* b = intern_identifier(names[1], ID_UNCLASSIFIED);
  EXPECT_EQ(a->hash, b->hash);
  // New records go to the front of the bucket, so b, entered last, points to a. This must be
  // checked before the next lookup, which changes the order.
  EXPECT_EQ(b->next, a);
  EXPECT_EQ(find_identifier(names[0]), a);
  // Finding a moved it to the front, which reverses the link between the two.
  EXPECT_EQ(a->next, b);
  reset_compilation_identifiers();
}

TEST(Identifiers, GarbageCollectorWalkSeesEveryRecord) {
  lexer_test::init_lexer_environment();
  identifier* extra = intern_identifier("walk_me", ID_UNCLASSIFIED);
  // Collects what the two callbacks see. They have no captures, so the walk hands them this struct
  // as their context pointer.
  struct counts {
    int blocks = 0;
    int names = 0;
    bool saw_extra = false;
    const void* extra_block;
  } c;
  // The record is recognised by its address, so the callback need not know what kind of block it
  // is given.
  c.extra_block = extra;
  walk_identifier_table(
      [](const void* block, void* context) {
        auto* k = static_cast<counts*>(context);
        k->blocks++;
        if (block == k->extra_block) k->saw_extra = true;
      },
      [](char*, void* context) { static_cast<counts*>(context)->names++; }, &c);
  EXPECT_TRUE(c.saw_extra);
  // This and the next check are lower bounds, so adding reserved words or efuns does not break the
  // test.
  EXPECT_GE(c.names, 32 + 180);
  EXPECT_GE(c.blocks, c.names);
  reset_compilation_identifiers();
}

// ---- Paths ----

TEST(SourcePaths, FilesOutsideTheMudlibAreRefused) {
  scratch_mudlib mudlib;
  mudlib.write("room/a.c", "a");
  // A directory with a name like a source file shows that existing under the right name is not
  // enough to be opened.
  mkdir((mudlib.root + "/dir.c").c_str(), 0700);
  ASSERT_EQ(symlink("/etc/passwd", (mudlib.root + "/room/link.c").c_str()), 0);
  // A relative link target is resolved from the link's own directory, so this one leads to
  // room/a.c.
  ASSERT_EQ(symlink("a.c", (mudlib.root + "/room/inside.c").c_str()), 0);
  struct path_case {
    std::string path;
    bool opens;
  };
  // Doubled slashes and a leading "./" are tolerated, but ".." is refused even where the path
  // would end up inside the mudlib again, as in room/../room/a.c.
  std::vector<path_case> cases = {
      {"room/a.c", true},
      {"room//a.c", true},
      {"./room/a.c", true},
      {"room/../room/a.c", false},
      {"../etc/passwd", false},
      {"/etc/passwd", false},
      {"room/link.c", false},
      {"room/inside.c", true},  // a link that stays inside is followed
      {"dir.c", false},
      {"room/missing.c", false},
      {"", false},
  };
  for (const path_case& c : cases) {
    int fd = open_source_file(c.path.c_str());
    // The path is printed on failure to show which of the cases went wrong.
    EXPECT_EQ(fd >= 0, c.opens) << c.path;
    if (fd >= 0) close(fd);
  }
  // An absolute path is accepted below the mudlib directory only.
  char saved[sizeof mudlib_path];
  // The whole buffer is saved, because mudlib_path is shared by the process and has to be put back
  // for the tests that follow.
  std::memcpy(saved, mudlib_path, sizeof saved);
  std::snprintf(mudlib_path, sizeof mudlib_path, "%s", mudlib.root.c_str());
  int fd = open_source_file((mudlib.root + "/room/a.c").c_str());
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  // This path begins with the same characters as the root but names a sibling directory, so a bare
  // prefix match would not be enough to accept it.
  EXPECT_LT(open_source_file((mudlib.root + "x/room/a.c").c_str()), 0);
  std::memcpy(mudlib_path, saved, sizeof saved);
}

TEST(PrintTokens, ListsAFileWithLines) {
  scratch_mudlib mudlib;
  mudlib.write("p.c", "int x;\nx = \"a\" \"b\";\n");
  char* text = nullptr;
  size_t size = 0;
  // The stream allocates its buffer and grows it as needed; text and size are set when it is
  // flushed or closed.
  FILE* out = open_memstream(&text, &size);
  int errors = print_tokens("p.c", out);
  // Must come before text is read, since closing completes the buffer and ends it with a NUL.
  std::fclose(out);
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(std::string(text),
            "p.c line 1: L_INT\n"
            "p.c line 1: L_IDENTIFIER x\n"
            "p.c line 1: ';'\n"
            "p.c line 2: L_IDENTIFIER x\n"
            "p.c line 2: L_ASSIGN 13\n"
            "p.c line 2: L_STRING \"ab\"\n"
            "p.c line 2: ';'\n"
            "p.c line 3: L_END_OF_INPUT\n");
  // The buffer outlives the stream and belongs to the caller.
  std::free(text);
}

}  // namespace
