// The regular-expression engine: a table of patterns against texts with the
// spans they match, every compile, match and substitution error with the
// message the user sees, searches that go on after an earlier match, and
// hostile patterns that end by the evaluation cost instead of hanging.
#include "text/regexp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "driver/settings.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "memory/allocate.h"
#include "world/object.h"

namespace {

std::vector<std::string>& told() {
  static std::vector<std::string> lines;
  return lines;
}

void capture_tell(object*, const char* text) { told().push_back(text); }

// The user whose command runs; only its address matters here.
object fake_user{};

// Runs each test with a user to tell, a large evaluation budget, and a
// check that every block is given back.
class Regexp : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_giver = command_giver;
    saved_tell = error_hooks.tell_user;
    saved_cost = eval_cost;
    saved_charged = charged_eval_cost;
    command_giver = &fake_user;
    error_hooks.tell_user = capture_tell;
    eval_cost = -1000000000;
    charged_eval_cost = eval_cost;
    told().clear();
    blocks_before = allocated_block_count();
  }
  void TearDown() override {
    EXPECT_EQ(allocated_block_count(), blocks_before) << "blocks leaked";
    command_giver = saved_giver;
    error_hooks.tell_user = saved_tell;
    eval_cost = saved_cost;
    charged_eval_cost = saved_charged;
  }

  // "no match", or the start of the match, ":" and its text, then for each
  // group that took part " n=text@start".
  static std::string search(const char* pattern, const std::string& text, bool excompatible = false,
                            size_t start_at = 0) {
    regexp* r = regexp_compile(pattern, excompatible);
    if (!r) return std::string("compile error: ") + regexp_error_message;
    std::string out = "no match";
    if (regexp_execute(r, text, start_at)) {
      out = std::to_string(r->start[0]) + ":" + text.substr(r->start[0], r->end[0] - r->start[0]);
      for (int i = 1; i < REGEXP_GROUPS; i++) {
        if (r->start[i] < 0) continue;
        out += " " + std::to_string(i) + "=" + text.substr(r->start[i], r->end[i] - r->start[i]) + "@" +
               std::to_string(r->start[i]);
      }
    }
    free_regexp(r);
    return out;
  }

  object* saved_giver = nullptr;
  void (*saved_tell)(object*, const char*) = nullptr;
  int32_t saved_cost = 0;
  int32_t saved_charged = 0;
  size_t blocks_before = 0;
};

struct MatchCase {
  const char* pattern;
  const char* text;
  const char* want;
  bool excompatible = false;
};

void run_cases(const std::vector<MatchCase>& cases) {
  for (const MatchCase& c : cases) {
    regexp* r = regexp_compile(c.pattern, c.excompatible);
    std::string got = "compile error";
    if (r) {
      got = "no match";
      std::string text = c.text;
      if (regexp_execute(r, text)) {
        got = std::to_string(r->start[0]) + ":" + text.substr(r->start[0], r->end[0] - r->start[0]);
        for (int i = 1; i < REGEXP_GROUPS; i++) {
          if (r->start[i] < 0) continue;
          got += " " + std::to_string(i) + "=" + text.substr(r->start[i], r->end[i] - r->start[i]) + "@" +
                 std::to_string(r->start[i]);
        }
      }
      free_regexp(r);
    }
    EXPECT_EQ(got, c.want) << "pattern \"" << c.pattern << "\" on \"" << c.text << "\""
                           << (c.excompatible ? " (excompatible)" : "");
  }
}

TEST_F(Regexp, AnchorsAnyAndLiterals) {
  run_cases({
      {"abc", "xxabcx", "2:abc"},
      {"abc", "ab", "no match"},
      {"^abc", "abcd", "0:abc"},
      {"^abc", "xabc", "no match"},
      {"abc$", "xabc", "1:abc"},
      {"abc$", "abcx", "no match"},
      {"^$", "", "0:"},
      {"^", "abc", "0:"},
      {"$", "abc", "3:"},
      {"", "abc", "0:"},
      {"a^b", "a^b", "no match"},  // "^" is the beginning wherever it stands
      {"a$b", "a$b", "no match"},
      {"a.c", "abc", "0:abc"},
      {"a.c", "ac", "no match"},
      {"...", "ab", "no match"},
      {"a+", "aa+", "1:a+"},  // "+" and "?" are plain characters
      {"a+", "aaa", "no match"},
      {"colou?r", "colou?r", "0:colou?r"},
      {"a]", "a]", "0:a]"},  // "]" outside a class is itself
      {"]*x", "]]x", "0:]]x"},
  });
}

TEST_F(Regexp, CharacterClasses) {
  run_cases({
      {"[abc]", "xxbx", "2:b"},
      {"[a-c]+", "zb+", "1:b+"},
      {"[^a-c]", "abcd", "3:d"},
      {"[^a]", "a", "no match"},  // a negated class does not match the end
      {"[]a]", "x]", "1:]"},      // "]" first is a member
      {"[^]a]", "]ab", "2:b"},
      {"[a-]", "x-", "1:-"},  // "-" last is a member
      {"[-a]", "x-", "1:-"},  // and first
      {"[.*^$|(]", "ab|", "2:|"},  // operators are plain inside a class
      {"[a\\]]", "x]", "1:]"},
      {"[a-c-e]", "d", "0:d"},
      {"[b-a]", "ab", "1:b"},  // a range one below its start adds nothing
      {"[0-9][0-9]*", "abc 2024 x", "4:2024"},
      {"[^ ]*", "word rest", "0:word"},
  });
}

TEST_F(Regexp, Stars) {
  run_cases({
      {"a*", "aaab", "0:aaa"},
      {"a*", "baaa", "0:"},  // the first position wins, even empty
      {"ba*", "xbaaa", "1:baaa"},
      {"ab*c", "ac", "0:ac"},
      {"ab*c", "abbbc", "0:abbbc"},
      {"abc*", "abcc", "0:abcc"},
      {"abc*", "ab", "0:ab"},
      {".*b", "aabab", "0:aabab"},  // longest first
      {".*b.*b", "abab", "0:abab"},
      {"a[bc]*d", "abcbcd", "0:abcbcd"},
      {"x[^y]*y", "axaaayy", "1:xaaay"},
      {"a*a*a*b", "aaab", "0:aaab"},
      {"\\.*x", "..x", "0:..x"},
  });
}

TEST_F(Regexp, GroupsAndAlternation) {
  run_cases({
      {"(ab)*c", "ababc", "0:ababc 1=ab@2"},  // the last repetition
      {"(a)(b)", "ab", "0:ab 1=a@0 2=b@1"},
      {"(a|b)*c", "abbac", "0:abbac 1=a@3"},
      {"x(a|(b))*y", "xbay", "0:xbay 1=a@2 2=b@1"},
      {"(a*)b", "aab", "0:aab 1=aa@0"},
      {"()x", "ax", "1:x 1=@1"},
      {"(a)|(b)", "b", "0:b 2=b@0"},  // group 1 took no part
      {"cat|dog", "hotdog", "3:dog"},
      {"a|ab", "ab", "0:a"},  // the first alternative that leads to a match
      {"(a|ab)c", "abc", "0:abc 1=ab@0"},
      {"^a|b$", "xb", "1:b"},
      {"a|", "x", "0:"},
      {"(ab|a)*b", "abab", "0:abab 1=a@2"},
      {"((a)b)*", "abab", "0:abab 1=ab@2 2=a@2"},
      {"\\(a\\)", "(a)", "0:(a)"},  // backslashed parentheses are plain
  });
}

TEST_F(Regexp, WordAssertions) {
  run_cases({
      {"\\<the\\>", "the cat", "0:the"},
      {"\\<the\\>", "see the dog", "4:the"},
      {"\\<the\\>", "other", "no match"},
      {"\\<the\\>", "then", "no match"},
      {"\\<the\\>", "bathe", "no match"},
      {"\\Bthe", "other", "1:the"},
      {"\\Bthe", "the", "no match"},
      {"the\\B", "then", "0:the"},
      {"\\B", "ab", "1:"},
      {"\\B", "a b", "no match"},
      {"\\<", "  x", "0:"},  // the start of the text always counts
      {"\\>", "ab", "2:"},   // and so does the end
      {"a\\>", "ab a", "3:a"},
      {"_\\>", "x_ y", "1:_"},  // "_" is a word character
      {"\\<[0-9]", "a1 2", "3:2"},
  });
}

TEST_F(Regexp, BackslashEscapes) {
  run_cases({
      {"a\\.b", "axb a.b", "4:a.b"},
      {"a\\*", "a*", "0:a*"},
      {"\\\\", "a\\b", "1:\\"},
      {"\\t", "a\tb", "1:\t"},
      {"\\b", "a\bb", "1:\b"},  // backspace, not a boundary
      {"\\r", "a\rb", "1:\r"},
      {"\\n", "an", "1:n"},  // any other character stands for itself
      {"\\|", "a|b", "1:|"},
      {"\\[x]", "[x]", "0:[x]"},
      {"ab\\", "xab", "1:ab"},  // a backslash at the end ends the pattern
  });
}

TEST_F(Regexp, ExcompatibleExchangesParentheses) {
  run_cases({
      {"(ab)*c", "ababc", "0:ababc 1=ab@2"},
      {"\\(ab\\)*c", "ababc", "0:ababc 1=ab@2", true},
      {"(ab)*c", "x(ab))c", "1:(ab))c", true},  // plain parentheses, star on ")"
      {"(ab)*c", "(abc", "0:(abc", true},
      {"\\(ab\\)c", "(ab)c", "0:(ab)c"},
      {"\\(a\\|b\\)", "b", "no match", true},  // "\|" is a plain "|"
      {"\\(a\\)|\\(b\\)", "b", "0:b 2=b@0", true},
  });
}

TEST_F(Regexp, SearchGoesOnAfterAnEarlierMatch) {
  EXPECT_EQ(search("a", "banana", false, 2), "3:a");
  EXPECT_EQ(search("^a", "aaa", false, 1), "no match");  // "^" is only the beginning
  EXPECT_EQ(search("\\<n", "banana nab", false, 1), "7:n");
  EXPECT_EQ(search("a$", "aba", false, 3), "no match");
  EXPECT_EQ(search("x*", "abc", false, 3), "3:");  // the end of the text is a position
  EXPECT_EQ(search("x*", "abc", false, 4), "no match");
}

TEST_F(Regexp, LiteralPreChecks) {
  // A first character, an anchor and a must string only narrow the search;
  // the matches stay the same.
  run_cases({
      {"a*bcd", "aabcbcd", "4:bcd"},
      {"a*bcd", "aabcbc", "no match"},
      {"x*abcabd", "abcabcabd", "3:abcabd"},  // overlapping starts of the must string
      {"[a-z]*end", "the end", "4:end"},
      {".*ab.*abc", "xabyabc", "0:xabyabc"},
  });
}

struct ErrorCase {
  const char* pattern;
  const char* message;
  bool excompatible = false;
};

TEST_F(Regexp, CompileErrorsAreToldToTheUser) {
  const std::string ten_groups = "((((((((((a))))))))))";
  const std::string nine_groups = "(((((((((a)))))))))";
  const ErrorCase cases[] = {
      {"(a", "unmatched ()"},
      {"a)", "unmatched ()"},
      {"a|b)", "unmatched ()"},
      {"\\(a", "unmatched ()", true},
      {"*a", "* follows nothing"},
      {"a|*b", "* follows nothing"},
      {"(*a)", "* follows nothing"},
      {"a**", "nested *"},
      {"(ab)**", "nested *"},
      {"(a*)*", "* operand could be empty"},
      {"^*", "* operand could be empty"},
      {"()*", "* operand could be empty"},
      {"(a|)*", "* operand could be empty"},
      {"\\<*", "* operand could be empty"},
      {"[abc", "unmatched []"},
      {"[", "unmatched []"},
      {"[]", "unmatched []"},
      {"[^", "unmatched []"},
      {"[c-a]", "invalid [] range"},
      {"a\\{2\\}", "sorry, unimplemented operator"},
      {"\\}", "sorry, unimplemented operator"},
      {ten_groups.c_str(), "too many ()"},
  };
  for (const ErrorCase& c : cases) {
    told().clear();
    regexp* r = regexp_compile(c.pattern, c.excompatible);
    EXPECT_EQ(r, nullptr) << c.pattern;
    free_regexp(r);
    ASSERT_EQ(told().size(), 1u) << c.pattern;
    EXPECT_EQ(told()[0], std::string("ed: ") + c.message + "\n") << c.pattern;
  }
  told().clear();
  EXPECT_EQ(search(nine_groups.c_str(), "a"), "0:a 1=a@0 2=a@0 3=a@0 4=a@0 5=a@0 6=a@0 7=a@0 8=a@0 9=a@0");
  EXPECT_TRUE(told().empty());

  EXPECT_EQ(regexp_compile(nullptr, false), nullptr);
  EXPECT_STREQ(regexp_error_message, "NULL argument");
  EXPECT_EQ(told().back(), "ed: NULL argument\n");
}

TEST_F(Regexp, ProgramSizeIsBounded) {
  // One literal of n characters takes n + 12 bytes: the magic byte, branch,
  // literal node and length, end.
  std::string fits(REGEXP_MAX_PROGRAM - 12, 'a');
  regexp* r = regexp_compile(fits.c_str(), false);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->program_size, REGEXP_MAX_PROGRAM);
  EXPECT_TRUE(regexp_execute(r, "x" + fits));
  EXPECT_EQ(r->start[0], 1);
  free_regexp(r);
  std::string too_big(REGEXP_MAX_PROGRAM - 11, 'a');
  EXPECT_EQ(regexp_compile(too_big.c_str(), false), nullptr);
  EXPECT_STREQ(regexp_error_message, "regexp too big");
  std::string classes;
  for (int i = 0; i < 1000; i++) classes += "[a-z]";
  EXPECT_EQ(regexp_compile(classes.c_str(), false), nullptr);
  EXPECT_STREQ(regexp_error_message, "regexp too big");
  // Without a user nothing is told, but the message is kept.
  command_giver = nullptr;
  told().clear();
  EXPECT_EQ(regexp_compile("(", false), nullptr);
  EXPECT_TRUE(told().empty());
  EXPECT_STREQ(regexp_error_message, "unmatched ()");
}

TEST_F(Regexp, DamagedProgramsAreRefused) {
  struct Damage {
    const char* what;
    void (*damage)(regexp*);
    const char* message;
  };
  const Damage cases[] = {
      {"magic byte", [](regexp* r) { r->program[0] = 0; }, "corrupted program"},
      {"opcode", [](regexp* r) { r->program[4] = 99; }, "memory corruption"},  // the node after the branch
      {"link", [](regexp* r) { r->program[5] = r->program[6] = 0; }, "corrupted pointers"},
      {"link out of the program", [](regexp* r) { r->program[5] = 0xFF, r->program[6] = 0x7F; },
       "corrupted pointers"},
  };
  for (const Damage& c : cases) {
    regexp* r = regexp_compile("abc", false);
    ASSERT_NE(r, nullptr);
    c.damage(r);
    told().clear();
    EXPECT_FALSE(regexp_execute(r, "xabc")) << c.what;
    ASSERT_EQ(told().size(), 1u) << c.what;
    EXPECT_EQ(told()[0], std::string("ed: ") + c.message + "\n") << c.what;
    free_regexp(r);
  }
  regexp* r = regexp_compile("a", false);
  EXPECT_FALSE(regexp_execute(r, nullptr, 0));
  EXPECT_STREQ(regexp_error_message, "NULL parameter");
  EXPECT_FALSE(regexp_execute(nullptr, "a", 1));
  EXPECT_STREQ(regexp_error_message, "NULL parameter");
  free_regexp(r);
}

// The text of a substitution, or "error: <message>".
std::string substitute(const char* pattern, const std::string& text, const char* source, size_t space = 256) {
  regexp* r = regexp_compile(pattern, false);
  if (!r) return "compile error";
  std::string out = "no match";
  if (regexp_execute(r, text)) {
    std::vector<char> dest(space + 1, '#');
    char* end = regexp_substitute(r, source, dest.data(), space);
    if (!end) {
      out = std::string("error: ") + regexp_error_message;
    } else {
      out = std::string(dest.data(), end);
      EXPECT_EQ(*end, '\0');
      EXPECT_EQ(dest[space], '#') << "wrote past the space";
    }
  }
  free_regexp(r);
  return out;
}

TEST_F(Regexp, Substitution) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* source;
    const char* want;
  };
  const Case cases[] = {
      {"b", "abc", "&&", "bb"},
      {"(a)(b)", "xab", "\\2\\1", "ba"},
      {"(a)(b)", "xab", "[\\0]", "[ab]"},
      {"b", "abc", "\\&", "&"},
      {"b", "abc", "\\\\", "\\"},
      {"b", "abc", "\\x", "\\x"},  // other characters are copied with the backslash
      {"b", "abc", "x\\", "x\\"},
      {"(a)|(b)", "b", "[\\1][\\2]", "[][b]"},  // a group that took no part gives nothing
      {"b", "abc", "\\9", ""},
      {"b*", "abc", "<&>", "<>"},
      {"b", "abc", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(substitute(c.pattern, c.text, c.source), c.want) << c.source;

  // The rebuilt line of the classic example: text before, replacement, rest.
  regexp* r = regexp_compile("b", false);
  std::string line = "abc";
  ASSERT_TRUE(regexp_execute(r, line));
  char buf[16];
  char* end = regexp_substitute(r, "&&", buf, sizeof buf);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(line.substr(0, r->start[0]) + std::string(buf, end) + line.substr(r->end[0]), "abbc");
  free_regexp(r);
}

TEST_F(Regexp, SubstitutionErrors) {
  EXPECT_EQ(substitute("abc", "abc", "&", 4), "abc");  // exactly fits with the NUL
  EXPECT_EQ(substitute("abc", "abc", "&", 3), "error: line too long");
  EXPECT_EQ(substitute("b", "b", "xyz", 3), "error: line too long");
  EXPECT_EQ(substitute("b", "b", "", 0), "error: line too long");
  EXPECT_EQ(told().back(), "ed: line too long\n");

  regexp* r = regexp_compile("(b)", false);
  ASSERT_TRUE(regexp_execute(r, "abc", 3));
  char buf[16];
  EXPECT_EQ(regexp_substitute(nullptr, "&", buf, sizeof buf), nullptr);
  EXPECT_EQ(told().back(), "ed: NULL parm to regsub\n");
  EXPECT_EQ(regexp_substitute(r, nullptr, buf, sizeof buf), nullptr);
  EXPECT_EQ(regexp_substitute(r, "&", nullptr, sizeof buf), nullptr);
  EXPECT_STREQ(regexp_error_message, "NULL parm to regsub");
  r->end[1] = 10;  // beyond the text
  EXPECT_EQ(regexp_substitute(r, "\\1", buf, sizeof buf), nullptr);
  EXPECT_EQ(told().back(), "ed: damaged match string\n");
  EXPECT_NE(regexp_substitute(r, "&", buf, sizeof buf), nullptr);  // group 0 is intact
  r->program[0] = 0;
  EXPECT_EQ(regexp_substitute(r, "&", buf, sizeof buf), nullptr);
  EXPECT_EQ(told().back(), "ed: damaged regexp fed to regsub\n");
  free_regexp(r);
}

TEST_F(Regexp, LongRepetitionsDoNotUseTheCallStack) {
  // One loop repetition per character: a recursive matcher would nest a
  // hundred thousand calls here.
  std::string text(100000, 'a');
  text += "b";
  EXPECT_EQ(search("(a)*b", text).substr(0, 2), "0:");
  regexp* r = regexp_compile("(a|x)*b", false);
  ASSERT_TRUE(regexp_execute(r, text));
  EXPECT_EQ(r->end[0], 100001);
  EXPECT_EQ(r->start[1], 99999);
  free_regexp(r);
  r = regexp_compile("((a))*(b)", false);
  ASSERT_TRUE(regexp_execute(r, text));
  EXPECT_EQ(r->start[3], 100000);
  free_regexp(r);
}

TEST_F(Regexp, SearchNeedingTooManyChoicePointsEndsAsNoMatch) {
  // Three records per repetition (the way out of the loop and the group's
  // two positions) pass the bound of about two million long before the end.
  std::string text(800000, 'a');
  text += "b";
  regexp* r = regexp_compile("(a)*b", false);
  eval_cost = -100000;
  EXPECT_FALSE(regexp_execute(r, text));
  EXPECT_LT(eval_cost, -70000) << "one attempt, not one per position";
  // Without the groups the same text needs one record per repetition.
  free_regexp(r);
  r = regexp_compile("(a|c)*b", false);
  EXPECT_FALSE(regexp_execute(r, text));
  free_regexp(r);
  r = regexp_compile("a*b", false);
  EXPECT_TRUE(regexp_execute(r, text));
  EXPECT_EQ(r->end[0], 800001);
  free_regexp(r);
}

TEST_F(Regexp, HostilePatternEndsByTheEvaluationCost) {
  // Exponentially many ways to split the a's, none followed by a "b" (a
  // class, so that no literal pre-check rules the text out).
  const std::string text(40, 'a');
  const char* patterns[] = {"(aa*)*[b]", "(a|aa)*[b]", "((a*a)(a*a)*)*[b]"};
  for (const char* pattern : patterns) {
    regexp* r = regexp_compile(pattern, false);
    ASSERT_NE(r, nullptr) << pattern;
    eval_cost = -1000;
    charged_eval_cost = eval_cost;
    std::string error = "(no error)";
    testing::internal::CaptureStdout();
    try {
      regexp_execute(r, text);
    } catch (const runtime_error_unwind&) {
      error = runtime_error_message;
    }
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, "Too long evaluation. Execution aborted.\n") << pattern;
    EXPECT_EQ(printed.rfind("eval_cost too big ", 0), 0u) << printed;
    // Outside catch and master applies the counter starts again.
    EXPECT_EQ(eval_cost, -eval_cost_limit);
    free_regexp(r);
  }
}

TEST_F(Regexp, StepsAreChargedToTheEvaluationCost) {
  std::string text(100000, 'a');
  regexp* r = regexp_compile("a*b", false);  // must string "b": rejected by one scan
  eval_cost = -100000;
  EXPECT_FALSE(regexp_execute(r, text));
  int32_t scan_cost = eval_cost + 100000;
  EXPECT_GE(scan_cost, 1);
  EXPECT_LE(scan_cost, 20);
  free_regexp(r);

  r = regexp_compile("a*[b]", false);  // quadratic: every start scans to the end
  eval_cost = -100000;
  std::string shorter(2000, 'a');
  EXPECT_FALSE(regexp_execute(r, shorter));
  int32_t used = eval_cost + 100000;
  // About 2000 * 2000 steps, 256 to a unit of cost.
  EXPECT_GE(used, 2000 * 2000 / 256);
  EXPECT_LE(used, 4 * 2000 * 2000 / 256);
  free_regexp(r);

  // A counter carrying the trace shift is still below the limit.
  r = regexp_compile("a", false);
  eval_cost = TRACE_SHIFT_WINDOW_LOW + 10;
  EXPECT_TRUE(regexp_execute(r, shorter));
  eval_cost = 0;
  testing::internal::CaptureStdout();
  EXPECT_THROW(charge_regexp_cost(1), runtime_error_unwind);
  testing::internal::GetCapturedStdout();
  free_regexp(r);
}

// ---- Generated patterns ------------------------------------------------------------------

// On the syntax both share (literals, ".", simple classes, "*", "|",
// groups, "^" and "$") this engine and the standard library's ECMAScript
// engine are both leftmost, depth-first and greedy, so every search must
// find the same span and the same groups. Patterns the engine refuses must be told to the user;
// none may crash (the sanitizers watch the writes).
TEST_F(Regexp, GeneratedPatternsFindTheSpansOfTheStandardEngine) {
  static const char* const pieces[] = {"a", "b", "c", "ab", ".", "*", "*", "|", "(", ")",
                                       "^", "$", "[ab]", "[^a]", "[a-c]", "[]b]"};
  std::mt19937 random(4242);
  int compared = 0;
  for (int i = 0; i < 4000; i++) {
    std::string pattern;
    int length = 1 + int(random() % 8);
    for (int k = 0; k < length; k++) pattern += pieces[random() % (sizeof pieces / sizeof *pieces)];
    told().clear();
    regexp* r = regexp_compile(pattern.c_str(), false);
    if (!r) {
      ASSERT_EQ(told().size(), 1u) << pattern;
      continue;
    }
    // "[]b]" means "]" or "b" here; the standard engine reads it otherwise.
    if (pattern.find("[]") != std::string::npos) {
      std::string text = "]b]ab";
      regexp_execute(r, text);
      free_regexp(r);
      continue;
    }
    std::regex standard;
    try {
      standard = std::regex(pattern, std::regex::ECMAScript);
    } catch (const std::regex_error&) {
      free_regexp(r);
      continue;
    }
    for (int t = 0; t < 6; t++) {
      std::string text;
      int text_length = int(random() % 9);
      for (int k = 0; k < text_length; k++) text += "abc"[random() % 3];
      // Groups are compared too unless one is starred (the standard
      // engine forgets a group's span at each new repetition).
      bool groups = pattern.find(")*") == std::string::npos;
      std::smatch m;
      std::string want = "no match";
      if (std::regex_search(text, m, standard)) {
        want = "";
        for (size_t g = 0; g < (groups ? m.size() : 1); g++)
          want += m[g].matched ? std::to_string(m.position(g)) + "+" + std::to_string(m.length(g)) + " " : "- ";
      }
      std::string got = "no match";
      if (regexp_execute(r, text)) {
        got = "";
        for (size_t g = 0; g < (groups ? m.size() : 1); g++)
          got += r->start[g] >= 0 ? std::to_string(r->start[g]) + "+" + std::to_string(r->end[g] - r->start[g]) + " "
                                  : "- ";
      }
      EXPECT_EQ(got, want) << "pattern \"" << pattern << "\" on \"" << text << "\"";
      compared++;
    }
    free_regexp(r);
  }
  EXPECT_GT(compared, 3000);
}

}  // namespace
