// Tests of sscanf: formats with the stores and counts they give (literal
// prefixes, percent runs, leftover input, "%s" followed by literal text,
// mismatches), number reading at its limits, the format errors, and stores
// through element references.
#include "interpreter/sscanf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../support/value_helpers.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "memory/allocate.h"
#include "values/array.h"
#include "values/shared_string.h"
#include "values/string_block.h"
#include "values/svalue.h"

namespace {

// None of the inputs below reads as this number, so a target that still holds it was not stored
// to. A new case must not use -999 as input, or its store would be shown as untouched.
constexpr int32_t kUntouched = -999;

using value_helpers::shared;

// The text is cut by string_value_length rather than at the first zero byte. A type other than
// number or string prints as "T" and its tag, so an unexpected store fails the comparison and
// shows what it was.
std::string show(const svalue& v) {
  switch (v.type) {
    case T_NUMBER:
      return v.u.number == kUntouched ? "-" : std::to_string(v.u.number);
    case T_STRING:
      return "'" + std::string(v.u.string, string_value_length(&v)) + "'";
    default:
      return "T" + std::to_string(v.type);
  }
}

// Runs sscanf(input, format, &t1, ..., &tn) with n targets that start as
// kUntouched. Returns "result: t1 t2 ..." ("-" for an untouched target), or
// the error message. The arguments are released afterwards, as the
// interpreter does.
std::string run_sscanf(const std::string& input, const std::string& format, int targets) {
  // The vector gets its full size here and must not grow later, because the references built below
  // point straight at its elements.
  std::vector<svalue> variables(size_t(targets), number_value(kUntouched));
  std::vector<svalue> args;
  args.push_back(shared(input));
  args.push_back(shared(format));
  for (svalue& variable : variables) {
    svalue ref;
    ref.type = T_LVALUE;
    ref.x = 0;
    ref.u.lvalue = &variable;
    args.push_back(ref);
  }
  std::string out;
  {
    error_context_scope scope(ERROR_CONTEXT_CATCH);
    try {
      // The count passed includes the input and the format, so two targets give 4.
      int32_t count = efun_sscanf(args.data(), int(args.size()));
      out = std::to_string(count) + ":";
      for (const svalue& variable : variables) out += " " + show(variable);
    } catch (const runtime_error_unwind&) {
      // An error replaces the whole result, so stores made before it are not visible in the
      // returned text; StoresMadeBeforeAnErrorStay looks at those.
      out = runtime_error_message;
    }
  }
  // The global is released before it is overwritten; the other way round, whatever it held could
  // no longer be given back.
  release_value(&caught_value);
  caught_value = const_invalid;
  // The references go before the variables they point at.
  for (svalue& arg : args) release_value(&arg);
  for (svalue& variable : variables) release_value(&variable);
  return out;
}

class SscanfTest : public value_helpers::BlockCountFixture {};

struct Case {
  const char* input;
  const char* format;
  int targets;
  // Compared with the whole text from run_sscanf, so an error case has to include the final
  // newline of the message.
  const char* want;
};

// A "%s" takes the shortest text before the literal that follows it: "abab" with "%sb%s" gives "a"
// and then "ab". If that literal is not found, nothing is stored for the "%s". With "%s:" and two
// targets, "a:b:c" stores "a", and the leftover "b:c" goes to the second target and is counted; an
// empty leftover, as in "a:b:", is not stored.
TEST_F(SscanfTest, Conversions) {
  // In a run of percent signs before a conversion letter, the last one starts the conversion and
  // the others are literal. "%%%%%d" therefore needs four percent signs in the input before the
  // number, so "%%%%5" gives 5 and "%%5" gives nothing.
  const Case cases[] = {
      {"12 apples", "%d %s", 2, "2: 12 'apples'"},
      {"abc", "%d", 1, "0: -"},
      {"x=5", "y=%d", 1, "0: -"},
      {"x=5", "x=%d", 1, "1: 5"},
      {"x", "xy%d", 1, "0: -"},
      {"a:b:c", "%s:", 2, "2: 'a' 'b:c'"},
      {"a:b:c", "%s:", 1, "1: 'a'"},
      {"a:b:", "%s:%s:", 3, "2: 'a' 'b' -"},
      {"12abc", "%d:%s", 2, "1: 12 -"},
      {"", "%s", 1, "1: ''"},
      {"", "%d", 1, "0: -"},
      {"50%", "%d%%", 1, "1: 50"},
      {"50%7", "50%%d", 1, "1: 7"},
      {"%%5", "%%%%%d", 1, "0: -"},
      {"%%%%5", "%%%%%d", 1, "1: 5"},
      {"abc", "abc", 1, "0: -"},
      {"abcdef", "abc", 1, "0: -"},
      {"x", "%s", 0, "0:"},
      {"1 2 3", "%d %d %d", 3, "3: 1 2 3"},
      {"1 2", "%d %d %d", 3, "2: 1 2 -"},
      {"1 2 3", "%d %d", 1, "1: 1"},
      {"key=value;rest", "%s=%s;", 2, "2: 'key' 'value'"},
      {"key=value;rest", "%s=%s;", 3, "3: 'key' 'value' 'rest'"},
      {"key=value;", "%s=%s;", 3, "2: 'key' 'value' -"},
      {"ab", "%sx", 1, "0: -"},
      {"abab", "%sb%s", 2, "2: 'a' 'ab'"},
      {"go north now", "go %s now", 1, "1: 'north'"},
      {"go north", "go %s now", 1, "0: -"},
      {"a--b--c", "%s--%s", 2, "2: 'a' 'b--c'"},
      {"--b", "%s--%s", 2, "2: '' 'b'"},
      {"5 left over", "%d", 1, "1: 5"},
      {"5xyz", "%dx%s", 2, "2: 5 'yz'"},
      {"5x", "%dxy%s", 2, "1: 5 -"},
      {"7 8", "%d%d", 2, "2: 7 8"},
      {"a%b", "%s%%s", 2, "2: 'a' 'b'"},
      {"a%%b", "%s%%%s", 2, "2: 'a' 'b'"},
      {"a%b", "%s%%%s", 2, "0: - -"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_sscanf(c.input, c.format, c.targets), c.want) << c.input << " / " << c.format;
}

// Values are reduced modulo 2^32: 4294967297 is 2^32 + 1 and gives 1, and 2147483648 becomes the
// smallest number. Only decimal digits count, so "0x1f" reads 0 and leaves "x1f" for the "%s". A
// sign must touch its digits, which is why "- 8" stores nothing.
TEST_F(SscanfTest, NumbersAsStrtolReadsThemWithWrapAround) {
  const Case cases[] = {
      {"  -17x", "%d", 1, "1: -17"},
      {"+8", "%d", 1, "1: 8"},
      {"- 8", "%d", 1, "0: -"},
      {"\t\n42", "%d", 1, "1: 42"},
      {"2147483647", "%d", 1, "1: 2147483647"},
      {"2147483648", "%d", 1, "1: -2147483648"},
      {"-2147483648", "%d", 1, "1: -2147483648"},
      {"4294967297", "%d", 1, "1: 1"},
      {"0x1f", "%d%s", 2, "2: 0 'x1f'"},
      {"1,000", "%d,%d", 2, "2: 1 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_sscanf(c.input, c.format, c.targets), c.want) << c.input;
}

// A conversion right after "%s" is refused because no literal marks where the string ends. Right
// after "%d" a percent sign starts a new conversion, so in "%d%%d" the second percent sign is
// taken as a type letter and refused.
TEST_F(SscanfTest, FormatErrors) {
  const Case cases[] = {
      {"abc", "%s%d", 2, "Illegal to have 2 adjacent %'s in fmt string in sscanf.\n"},
      {"abc", "%s%s", 2, "Illegal to have 2 adjacent %'s in fmt string in sscanf.\n"},
      {"abc", "%s%", 2, "Illegal to have 2 adjacent %'s in fmt string in sscanf.\n"},
      {"5", "%x", 1, "Bad type : '%x' in sscanf fmt string.\n"},
      {"5", "%*d", 1, "Bad type : '%*' in sscanf fmt string.\n"},
      {"5", "%D", 1, "Bad type : '%D' in sscanf fmt string.\n"},
      {"5", "%", 1, "Bad type : '%' in sscanf fmt string.\n"},
      {"5 6", "%d %", 2, "Bad type : '%' in sscanf fmt string.\n"},
      {"56", "%d%%d", 2, "Bad type : '%%' in sscanf fmt string.\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_sscanf(c.input, c.format, c.targets), c.want) << c.format;
}

TEST_F(SscanfTest, StoresMadeBeforeAnErrorStay) {
  svalue variable = number_value(kUntouched);
  // Both references lead to the one variable. "%d" stores 5 there, then "%x" raises its error
  // without storing, so 5 must still be there afterwards.
  svalue args[4] = {shared("5 6"), shared("%d %x"), {T_LVALUE, 0, {.lvalue = &variable}},
                    {T_LVALUE, 0, {.lvalue = &variable}}};
  std::string message;
  {
    error_context_scope scope(ERROR_CONTEXT_CATCH);
    try {
      efun_sscanf(args, 4);
    } catch (const runtime_error_unwind&) {
      message = runtime_error_message;
    }
  }
  release_value(&caught_value);
  caught_value = const_invalid;
  EXPECT_EQ(message, "Bad type : '%x' in sscanf fmt string.\n");
  EXPECT_EQ(show(variable), "5");
  release_value(&args[0]);
  release_value(&args[1]);
}

TEST_F(SscanfTest, BadArguments) {
  svalue number = number_value(1);
  svalue text = shared("x");
  // Both argument pairs use the same text value without taking another reference, so it is
  // released once, at the end of the test.
  svalue args1[2] = {number, text};
  svalue args2[2] = {text, number};
  auto message_of = [](svalue* args) {
    // If no error is raised this text is returned, and the comparison fails with a readable
    // difference.
    std::string message = "(no error)";
    {
      error_context_scope scope(ERROR_CONTEXT_CATCH);
      try {
        efun_sscanf(args, 2);
      } catch (const runtime_error_unwind&) {
        message = runtime_error_message;
      }
    }
    release_value(&caught_value);
    caught_value = const_invalid;
    return message;
  };
  EXPECT_EQ(message_of(args1), "Bad argument 1 to sscanf()\n");
  EXPECT_EQ(message_of(args2), "Bad argument 2 to sscanf()\n");
  release_value(&text);
}

TEST_F(SscanfTest, StoresReplaceOldValuesAndFollowReferenceChains) {
  // The first target is an array element reached through two references;
  // the second a variable holding a string, which is released.
  svalue holder;
  holder.type = T_ARRAY;
  holder.x = 0;
  holder.u.vec = new_array(2);
  // The store has to follow two links: args[2] points at element_ref, which points at item[1].
  // Stopping at the first link would overwrite element_ref and leave the array element unchanged.
  svalue element_ref = {T_LVALUE, 0, {.lvalue = &holder.u.vec->item[1]}};
  svalue old_string = shared("old text");
  svalue args[4] = {shared("word 12"), shared("%s %d"), {T_LVALUE, 0, {.lvalue = &element_ref}},
                    {T_LVALUE, 0, {.lvalue = &old_string}}};
  EXPECT_EQ(efun_sscanf(args, 4), 2);
  EXPECT_EQ(show(holder.u.vec->item[1]), "'word'");
  EXPECT_EQ(holder.u.vec->item[1].x, STRING_MALLOCED);
  EXPECT_EQ(show(old_string), "12");
  // The variable held the only reference to this shared text, so the text leaves the table once
  // the store has released the old value.
  EXPECT_EQ(lookup_shared_string("old text"), nullptr);
  release_value(&args[0]);
  release_value(&args[1]);
  // This also frees the stored "word", which the array element owns. old_string now holds a number
  // and needs no release.
  release_value(&holder);
}

TEST_F(SscanfTest, LongInputs) {
  std::string long_word(5000, 'w');
  std::string input = long_word + " and " + std::to_string(77);
  EXPECT_EQ(run_sscanf(input, "%s and %d", 2), "2: '" + long_word + "' 77");
  std::string digits(3000, '1');
  // Only the count is checked: 3000 digits wrap many times over, and the test is that they are
  // read as one number.
  EXPECT_EQ(run_sscanf(digits, "%d", 1).substr(0, 3), "1: ");
}

}  // namespace
