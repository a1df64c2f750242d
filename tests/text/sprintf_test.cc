// sprintf and printf: tables of formats and arguments with the texts they
// give. Numeric conversions are compared with the C library's printf where
// the two agree; then widths, precision, justification, centring and pad
// strings, "%O" of every kind of value, columns, tables, array mode, every
// error text, widths beyond the result limit, a master apply that calls
// sprintf again, and a sweep of generated formats that must never crash.
#include "text/sprintf.h"

#include <gtest/gtest.h>

#include <clocale>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../support/value_helpers.h"
#include "compiler/instructions.h"
#include "interpreter/errors.h"
#include "text/value_printer.h"
#include "values/mapping.h"

using namespace value_helpers;

namespace {

std::string take_string(svalue* v) {
  std::string s(v->u.string, string_value_length(v));
  release_value(v);
  return s;
}

// sprintf(format, args...); the arguments stay with the caller.
std::string format_with(const std::string& format, const std::vector<svalue>& args) {
  std::vector<svalue> all;
  all.push_back(borrowed(format.c_str()));
  all.insert(all.end(), args.begin(), args.end());
  svalue result;
  efun_sprintf(all.data(), int(all.size()), &result);
  EXPECT_EQ(result.type, T_STRING);
  EXPECT_EQ(result.x, STRING_MALLOCED);
  return take_string(&result);
}

// The same with standard error captured (error texts and warnings go
// there); *err receives it.
std::string format_quietly(const std::string& format, const std::vector<svalue>& args, std::string* err = nullptr) {
  testing::internal::CaptureStderr();
  std::string s = format_with(format, args);
  std::string e = testing::internal::GetCapturedStderr();
  if (err) *err = e;
  return s;
}

std::string error_text(const char* message) { return std::string("ERROR: (s)printf(): ") + message + "\n"; }

// Every test gives back each block it made; the hooks start empty.
class Sprintf : public ArrayFixture {
 protected:
  void SetUp() override {
    drain_pending_mappings();
    saved_printer_hooks = value_printer_hooks;
    saved_sprintf_hooks = sprintf_hooks;
    value_printer_hooks = {nullptr, nullptr, nullptr};
    sprintf_hooks = {nullptr};
    ArrayFixture::SetUp();
  }
  void TearDown() override {
    drain_pending_mappings();
    ArrayFixture::TearDown();
    value_printer_hooks = saved_printer_hooks;
    sprintf_hooks = saved_sprintf_hooks;
  }
  value_printer_hooks_table saved_printer_hooks{};
  sprintf_hooks_table saved_sprintf_hooks{};
};

struct Case {
  const char* format;
  std::vector<svalue> args;
  std::string want;
};

void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(format_quietly(c.format, c.args), c.want) << "format: " << c.format;
}

// ---- Numbers against the C library ---------------------------------------------

TEST_F(Sprintf, IntegerConversionsAgreeWithC) {
  const char* formats[] = {"%d",   "%i",   "%+d",  "% d",   "%5d",    "%-5d|", "%x",   "%X",  "%o",
                           "%8x",  "%+x",  "% o",  "%c",    "%3c",    "%+5d",  "%-+6d|", "[%d]", "%5o",
                           "%+ d", "% +d", "% i",  "%+i",   "%+X",    "% X",   "%+o",  "% x", "%+c",
                           "% c",  "%-3c|", "%12d", "%-12i|", "%+12d", "%11o", "%-9X|"};
  const int32_t values[] = {0,     1,      -1,         7,          9,          10,         42,
                            -42,   65,     0x7f,       0x80,       255,        256,        -255,
                            321,   4095,   4096,       100000,     999999999,  1000000000, -1000000000,
                            -9,    -10,    INT32_MAX,  INT32_MIN,  INT32_MIN + 1, 0x12345678, -0x12345678};
  for (const char* f : formats) {
    for (int32_t v : values) {
      std::string c_format = f;
      bool is_char = c_format.find('c') != std::string::npos;
      if (is_char && uint8_t(v) == 0) continue;
      char want[64];
      if (c_format.find_first_of("xXo") != std::string::npos)
        std::snprintf(want, sizeof want, f, unsigned(uint32_t(v)));
      else
        std::snprintf(want, sizeof want, f, int(v));
      EXPECT_EQ(format_with(f, {num(v)}), want) << f << " of " << v;
    }
  }
  // The 32-bit view of Vesk numbers.
  EXPECT_EQ(format_with("%x", {num(-1)}), "ffffffff");
  EXPECT_EQ(format_with("%X", {num(INT32_MIN)}), "80000000");
  EXPECT_EQ(format_with("%o", {num(-1)}), "37777777777");
}

TEST_F(Sprintf, FloatConversionsAgreeWithC) {
  const char* conversions = "eEfFgG";
  const int precisions[] = {0, 1, 2, 6, 10};
  const double values[] = {0.0, 1.5, -2.25, 3.14159265, 123456.789, 1e-5, -7e20, 1e30, 0.000123};
  const char* flags[] = {"", "+", " "};
  for (const char* cv = conversions; *cv; cv++) {
    for (int p : precisions) {
      for (const char* fl : flags) {
        for (double d : values) {
          svalue v = flt(d);
          double exact = float_value(&v);  // what the float encoding keeps
          std::string ours = std::string("%") + fl + "." + std::to_string(p) + *cv;
          std::string c_format = std::string("%") + fl + ".*" + *cv;
          char want[256];
          std::snprintf(want, sizeof want, c_format.c_str(), p, exact);
          EXPECT_EQ(format_with(ours, {v}), want) << ours << " of " << d;
        }
      }
    }
  }
}

TEST_F(Sprintf, FloatsWithoutPrecisionHaveNoDecimals) {
  check_cases({
      {"%f", {flt(3.75)}, "4"},
      {"%f", {flt(-2.25)}, "-2"},
      {"%.2f", {flt(3.14159)}, "3.14"},
      {"%e", {flt(1234.5)}, "1e+03"},
      {"%g", {flt(0.5)}, "0.5"},
      {"%8.2f|", {flt(2.5)}, "    2.50|"},
      {"%-8.2f|", {flt(2.5)}, "2.50    |"},
      {"%|8.1f|", {flt(2.5)}, "   2.5  |"},
      {"%08.2f", {flt(2.5)}, "00002.50"},
  });
  // At most 88 decimals.
  std::string s = format_with("%.100f", {flt(1.0)});
  EXPECT_EQ(s, "1." + std::string(88, '0'));
}

// A locale that writes a decimal comma: an installed one, or one built
// with localedef into the test's temporary directory. nullptr when neither
// works.
const char* select_comma_locale() {
  const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8"};
  for (const char* name : names)
    if (std::setlocale(LC_NUMERIC, name)) return name;
  std::string dir = testing::TempDir() + "sprintf_locale";
  std::string command = "mkdir -p '" + dir + "' && localedef -i de_DE -f UTF-8 '" + dir +
                        "/de_DE.UTF-8' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return nullptr;
  setenv("LOCPATH", dir.c_str(), 1);
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) return "de_DE.UTF-8";
  unsetenv("LOCPATH");
  return nullptr;
}

// Where the process locale writes a decimal comma, sprintf still writes a
// point: the float conversions follow "C" locale rules.
TEST_F(Sprintf, FloatsIgnoreTheProcessLocale) {
  const char* saved = std::setlocale(LC_NUMERIC, nullptr);
  std::string saved_name = saved ? saved : "C";
  if (!select_comma_locale()) GTEST_SKIP() << "no locale with a decimal comma can be had";
  char c_text[16];
  std::snprintf(c_text, sizeof c_text, "%.2f", 1.5);
  std::string fixed = format_with("%.2f", {flt(1.5)});
  std::string general = format_with("%.3g", {flt(2.5)});
  std::string scientific = format_with("%.1e", {flt(1500.0)});
  std::string printed = format_with("%O", {flt(0.25)});
  std::setlocale(LC_NUMERIC, saved_name.c_str());
  unsetenv("LOCPATH");
  EXPECT_STREQ(c_text, "1,50") << "the locale is not in effect";
  EXPECT_EQ(fixed, "1.50");
  EXPECT_EQ(general, "2.5");
  EXPECT_EQ(scientific, "1.5e+03");
  EXPECT_EQ(printed, "0.25");
}

TEST_F(Sprintf, IntegerPrecisionCutsTheConvertedText) {
  check_cases({
      {"%.2d", {num(12345)}, "12"},
      {"%.3x", {num(-1)}, "fff"},
      {"%8.3d|", {num(-12345)}, "     -12|"},
      {"%.9d", {num(5)}, "5"},
  });
}

// ---- Fields: width, precision, justification, pad strings ------------------------

TEST_F(Sprintf, FieldsJustifyAndDropTrailingPaddingAtTheLineEnd) {
  check_cases({
      // Two characters in a field of five.
      {"%5s|", {borrowed("ab")}, "   ab|"},
      {"%-5s|", {borrowed("ab")}, "ab   |"},
      {"%|5s|", {borrowed("ab")}, "  ab |"},
      {"%5s", {borrowed("ab")}, "   ab"},
      {"%-5s", {borrowed("ab")}, "ab"},
      {"%|5s", {borrowed("ab")}, "  ab"},
      {"%-5s\nx", {borrowed("ab")}, "ab\nx"},
      {"%|6s|", {borrowed("ab")}, "  ab  |"},
      // Strings: precision cuts, a long text is appended as it is.
      {"%.3s", {borrowed("abcdef")}, "abc"},
      {"%5.3s|", {borrowed("abcdef")}, "  abc|"},
      {"%2s", {borrowed("abcd")}, "abcd"},
      {"%:4s|", {borrowed("abcdef")}, "abcd|"},
      {"%:4s|", {borrowed("ab")}, "  ab|"},
      // Numbers in fields.
      {"%-6d|", {num(42)}, "42    |"},
      {"%|6d|", {num(42)}, "  42  |"},
      {"%05d", {num(42)}, "00042"},
      // The pad string "0" is only a pad string: it goes before the sign.
      {"%05d", {num(-42)}, "00-42"},
      {"%-05d|", {num(42)}, "42000|"},
      {"%010s", {borrowed("ab")}, "00000000ab"},
      // "*" widths; a negative one left-justifies.
      {"%*d|", {num(6), num(42)}, "    42|"},
      {"%*d|", {num(-6), num(42)}, "42    |"},
      {"%0*d", {num(5), num(42)}, "00042"},
      {"%*.*s|", {num(6), num(2), borrowed("abcdef")}, "    ab|"},
      {"%:*s|", {num(3), borrowed("abcdef")}, "abc|"},
      // Flags and literal percent signs.
      {"%%", {}, "%"},
      {"100%% %s", {borrowed("sure")}, "100% sure"},
      {"%+d %+d % d", {num(5), num(-5), num(5)}, "+5 -5  5"},
      // Surplus arguments are ignored.
      {"%d", {num(1), num(2), borrowed("x")}, "1"},
      {"plain text", {num(1)}, "plain text"},
      {"", {}, ""},
  });
}

TEST_F(Sprintf, PadStringsRepeatFromTheirFirstCharacter) {
  check_cases({
      {"%'-='10s|", {borrowed("ab")}, "-=-=-=-=ab|"},
      {"%-'-='5s|", {borrowed("ab")}, "ab-=-|"},
      {"%|'xy'7s|", {borrowed("A")}, "xyxAxyx|"},
      {"%'xy'5d", {num(7)}, "xyxy7"},
      // A backslash makes the next character literal.
      {"%'\\''4s|", {borrowed("x")}, "'''x|"},
      {"%'a\\'b'6s|", {borrowed("x")}, "a'ba'x|"},
      {"%'\\\\'3s", {borrowed("x")}, "\\\\x"},
      // Trailing padding is left out at the end of the line whatever the pad.
      {"%-'.'8s", {borrowed("ab")}, "ab"},
      {"%-'.'8s\n", {borrowed("ab")}, "ab\n"},
      // One-character pads, on either side and centred.
      {"%'*'6d|", {num(7)}, "*****7|"},
      {"%-'*'6d|", {num(-7)}, "-7****|"},
      {"%|'.'7s|", {borrowed("ab")}, "...ab..|"},
  });
}

// Results of every length around any size the buffer may start with, built
// by each kind of output (literal text, strings, padding, numbers, columns,
// %O, line feeds), come out whole; past the limit each kind gives the
// overflow error.
TEST_F(Sprintf, ResultsOfEveryLengthComeOutWhole) {
  const std::string overflow = error_text("BUFF_SIZE overflowed...");
  auto expect = [&](const std::string& format, const std::vector<svalue>& args, std::string want, size_t n) {
    if (want.size() > BUFF_SIZE - 1) want = overflow;
    EXPECT_EQ(format_quietly(format, args), want) << "lead " << n << ", format ..." << format.substr(n);
  };
  std::vector<size_t> lengths;
  for (size_t n = 0; n < 2100; n++) lengths.push_back(n);
  for (size_t n = BUFF_SIZE - 40; n < BUFF_SIZE + 2; n++) lengths.push_back(n);
  for (size_t n : lengths) {
    std::string lead(n, 'a');
    // Literal text, then one more piece of each kind.
    expect(lead + "xyz", {}, lead + "xyz", n);
    expect(lead + "%s", {borrowed("hello")}, lead + "hello", n);
    expect(lead + "%8d|", {num(-123)}, lead + "    -123|", n);
    expect(lead + "%-'xy'7x|", {num(255)}, lead + "ffxyxyx|", n);
    expect(lead + "%|9s|", {borrowed("mid")}, lead + "   mid   |", n);
    expect(lead + "%O", {borrowed("q")}, lead + "\"q\"", n);
    expect(lead + "%%\n%c", {num('z')}, lead + "%\nz", n);
    expect(lead + "%-=4s|", {borrowed("ab cd")}, lead + "ab  |\n" + std::string(n, ' ') + "cd", n);
    // A string argument, and a padding, that themselves cross any size.
    expect("%s%s", {borrowed(lead.c_str()), borrowed("hello")}, lead + "hello", 0);
    expect("%*d", {num(int32_t(n + 1)), num(5)}, std::string(n, ' ') + "5", 0);
  }
  std::string full(BUFF_SIZE - 1, 'b');
  std::string almost(BUFF_SIZE - 2, 'b');
  expect(almost + "%d", {num(7)}, almost + "7", 0);
  expect(almost + "%d", {num(17)}, overflow, 0);
  expect(almost + "%2s", {borrowed("")}, overflow, 0);
  expect(almost + "%-2s|", {borrowed("x")}, overflow, 0);
  expect(full + "%s", {borrowed("")}, full, 0);
  expect(full + "%c", {num(0)}, full, 0);
  expect(full + "%c", {num('c')}, overflow, 0);
  expect(full + "\n", {}, overflow, 0);
}

// ---- %O ---------------------------------------------------------------------------

struct fake_closure_record {
  uint32_t ref;
};

TEST_F(Sprintf, ValuePrinterShowsEveryKindOfValue) {
  array* nested = make_array({num(1), array_value(numbers({2, 3})), shared("x")});
  svalue nested_v = array_value(nested);
  svalue empty_v = array_value(new_array(0));
  svalue text_v = shared("say \"hi\"");
  object* thing = new_fake_object("obj/thing");
  svalue thing_v = object_value(thing);
  object* gone = new_fake_object("obj/gone");
  svalue gone_v = object_value(gone);
  destruct_fake(gone);
  svalue symbol_v;
  symbol_v.type = T_SYMBOL;
  symbol_v.x = 2;
  symbol_v.u.string = share_string("foo");
  svalue quoted_v;
  quoted_v.type = T_QUOTED_ARRAY;
  quoted_v.x = 1;
  quoted_v.u.vec = numbers({4});
  svalue quoted_empty_v;
  quoted_empty_v.type = T_QUOTED_ARRAY;
  quoted_empty_v.x = 3;
  quoted_empty_v.u.vec = new_array(0);
  svalue target = num(5);
  svalue reference;
  reference.type = T_LVALUE;
  reference.x = 0;
  reference.u.lvalue = &target;
  svalue invalid = const_invalid;
  svalue garbage;
  garbage.type = 42;
  garbage.x = 0;
  garbage.u.pointer = nullptr;

  check_cases({
      {"%O", {num(-17)}, "-17"},
      {"%O", {flt(1.5)}, "1.5"},
      {"%O", {flt(1e10)}, "1e+10"},
      {"%O", {flt(100000.0)}, "100000"},
      {"%O", {text_v}, "\"say \"hi\"\""},
      {"%O", {empty_v}, "({ })"},
      {"%O", {nested_v}, "({ /* sizeof() == 3 */\n  1,\n  ({ /* sizeof() == 2 */\n    2,\n    3\n  }),\n  \"x\"\n})"},
      {"%O", {thing_v}, "obj/thing"},
      {"%O", {gone_v}, "0"},
      {"%O", {symbol_v}, "''foo"},
      {"%O", {quoted_v}, "'({ /* sizeof() == 1 */\n  4\n})"},
      {"%O", {quoted_empty_v}, "'''({ })"},
      {"%O", {reference}, "lvalue:   5"},
      {"%O", {invalid}, "T_INVALID"},
      {"%O", {garbage}, "!ERROR: GARBAGE SVALUE!"},
      // %O text is then handled as a string.
      {"%8O|", {num(42)}, "      42|"},
      {"%.3O", {text_v}, "\"sa"},
  });

  release_value(&nested_v);
  release_value(&empty_v);
  release_value(&text_v);
  release_value(&thing_v);
  release_value(&gone_v);
  release_value(&symbol_v);
  release_value(&quoted_v);
  release_value(&quoted_empty_v);
  delete_fake_object(thing);
  delete_fake_object(gone);
}

TEST_F(Sprintf, ValuePrinterShowsMappings) {
  mapping* empty = allocate_mapping(0, 1);
  mapping* pairs = allocate_mapping(0, 1);
  for (int k : {3, 1}) {
    svalue key = num(k);
    mapping_slot(pairs, &key, true)[0] = num(k * 10);
  }
  mapping* wide = allocate_mapping(0, 2);
  {
    svalue key = num(7);
    svalue* slot = mapping_slot(wide, &key, true);
    slot[0] = num(8);
    slot[1] = array_value(numbers({9}));
  }
  mapping* keys_only = allocate_mapping(0, 0);
  {
    svalue key = num(4);
    mapping_slot(keys_only, &key, true);
  }
  mapping* by_name = allocate_mapping(0, 1);
  {
    svalue key = borrowed("a");
    mapping_slot(by_name, &key, true)[0] = num(1);
  }
  mapping* outer = allocate_mapping(0, 1);
  {
    svalue key = num(1);
    add_mapping_ref(by_name);
    mapping_slot(outer, &key, true)[0] = mapping_value(by_name);
  }
  drain_pending_mappings();
  check_cases({
      {"%O", {mapping_value(empty)}, "([\n])"},
      {"%O", {mapping_value(pairs)}, "([\n  1: 10,\n  3: 30,\n])"},
      {"%O", {mapping_value(wide)}, "([\n  7: 8; ({ /* sizeof() == 1 */\n   9\n }),\n])"},
      {"%O", {mapping_value(keys_only)}, "([\n  4,\n])"},
      {"%O", {mapping_value(by_name)}, "([\n  \"a\": 1,\n])"},
      {"%O", {mapping_value(outer)}, "([\n  1: ([\n   \"a\": 1,\n ]),\n])"},
  });
  for (mapping* m : {empty, pairs, wide, keys_only, by_name, outer}) free_mapping(m);
}

object* closure_owner = nullptr;

bool test_lfun_info(const svalue* closure, object** ob, const char** name) {
  *ob = closure_owner;
  *name = closure->x == 0 ? "short_name" : "counter";
  return true;
}

const char* test_simul_efun_name(int32_t index) { return index == 3 ? "tell_room_of" : nullptr; }

svalue closure_of(uint16_t kind, void* payload) {
  svalue v;
  v.type = T_CLOSURE;
  v.x = int16_t(kind);
  v.u.pointer = payload;
  return v;
}

TEST_F(Sprintf, ValuePrinterShowsClosures) {
  object* owner = new_fake_object("obj/owner");
  fake_closure_record record{1};
  auto efun = [&](int code) { return closure_of(uint16_t(0xf000 + code), owner); };
  auto op = [&](int code) { return closure_of(uint16_t(0xe800 + code), owner); };
  check_cases({
      {"%O", {efun(I_SIZEOF)}, "#'sizeof"},
      {"%O", {efun(I_SPRINTF)}, "#'sprintf"},
      {"%O", {op(I_ADD)}, "#'+"},
      {"%O", {op(I_POP_VALUE)}, "#',"},
      {"%O", {op(I_BBRANCH_WHEN_NON_ZERO)}, "#'do"},
      {"%O", {op(I_BBRANCH_WHEN_ZERO)}, "#'while"},
      {"%O", {op(I_BRANCH_WHEN_ZERO)}, "#'?"},
      {"%O", {op(I_BRANCH_WHEN_NON_ZERO)}, "#'?!"},
      {"%O", {op(I_RANGE)}, "#'[..]"},
      {"%O", {op(I_NR_RANGE)}, "#'[..<]"},
      {"%O", {op(I_RN_RANGE)}, "#'[<..]"},
      {"%O", {op(I_RR_RANGE)}, "#'[<..<]"},
      {"%O", {op(I_MAP_INDEX)}, "#'[,]"},
      {"%O", {op(I_EXTRACT2)}, "#'[.."},
      {"%O", {op(I_EXTRACT_LVALUE)}, "#'[<.."},
      {"%O", {op(I_INDEX)}, "#'index"},
      {"%O", {closure_of(0xf803, owner)}, "#'<simul_efun 3>"},
  });
  // Lambdas and, until the closure records can be read, function and
  // variable closures show an identity.
  for (uint16_t kind : {0, 1, 2, 3, 4, 5}) {
    std::string s = format_with("%O", {closure_of(kind, &record)});
    EXPECT_EQ(s.rfind("<lambda 0x", 0), 0u) << s;
    EXPECT_EQ(s.back(), '>');
  }
  EXPECT_NE(format_with("%O", {closure_of(4, &record)}), format_with("%O", {closure_of(4, owner)}));

  value_printer_hooks.lfun_closure_info = test_lfun_info;
  value_printer_hooks.simul_efun_name = test_simul_efun_name;
  closure_owner = owner;
  check_cases({
      {"%O", {closure_of(0, &record)}, "#'obj/owner->short_name"},
      {"%O", {closure_of(1, &record)}, "#'obj/owner->counter"},
      {"%O", {closure_of(0xf803, owner)}, "#'tell_room_of"},
  });
  destruct_fake(owner);
  check_cases({
      {"%O", {closure_of(0, &record)}, "<local function in destructed object>"},
      {"%O", {closure_of(1, &record)}, "<local variable in destructed object>"},
  });
  closure_owner = nullptr;
  delete_fake_object(owner);
}

// The master's "object_name" answer follows the name; the hook may run
// code that calls sprintf again, which has state of its own.
svalue master_answer;

const svalue* answer_with_nested_sprintf(object* ob) {
  release_value(&master_answer);
  std::string inner = format_with("<%-6s|%3d>", {borrowed(ob->name), num(7)});
  master_answer = malloced(inner.c_str());
  return &master_answer;
}

TEST_F(Sprintf, ObjectNamesAskTheMasterWhichMayCallSprintfAgain) {
  master_answer = num(0);
  object* a = new_fake_object("obj/a");
  object* b = new_fake_object("room/b");
  svalue list = array_value(make_array({object_value(a), object_value(b)}));
  value_printer_hooks.master_object_name = answer_with_nested_sprintf;
  // The column waits with its second line while the master runs.
  std::string s = format_with("%-=5s %O\n", {borrowed("aa bb cc"), list});
  EXPECT_EQ(s,
            "aa bb ({ /* sizeof() == 2 */\n"
            "  obj/a (\"<obj/a |  7>\"),\n"
            "  room/b (\"<room/b|  7>\")\n"
            "})\n"
            "cc\n");
  release_value(&master_answer);
  master_answer = num(0);
  // A destructed object is not shown to the master.
  destruct_fake(a);
  svalue av = object_value(a);
  EXPECT_EQ(format_with("%O", {av}), "0");
  EXPECT_EQ(master_answer.type, T_NUMBER);
  release_value(&av);
  release_value(&list);
  delete_fake_object(a);
  delete_fake_object(b);
}

// A master apply that replaces the elements of the array being printed
// does not pull them out from under the printer.
array* victim = nullptr;

const svalue* answer_by_emptying_the_array(object*) {
  for (uint32_t i = 0; i < victim->size; i++) {
    release_value(&victim->item[i]);
    victim->item[i] = num(int32_t(i));
  }
  return nullptr;
}

TEST_F(Sprintf, MasterCodeChangingThePrintedArrayIsHarmless) {
  object* a = new_fake_object("obj/a");
  victim = make_array({object_value(a), array_value(numbers({1, 2}))});
  svalue v = array_value(victim);
  value_printer_hooks.master_object_name = answer_by_emptying_the_array;
  EXPECT_EQ(format_with("%O", {v}), "({ /* sizeof() == 2 */\n  obj/a,\n  1\n})");
  release_value(&v);
  delete_fake_object(a);
  victim = nullptr;
}

// A runtime error raised by the master apply in the middle of a value
// unwinds through the formatter: the result buffer, the pending column, the
// printer's text, the arrays it holds and the mapping entries it copied are
// all given back (the fixture counts the blocks).
const svalue* raise_in_master(object*) { raise_runtime_error("master broke\n"); }

TEST_F(Sprintf, ARuntimeErrorInsideTheMasterLeaksNothing) {
  object* a = new_fake_object("obj/a");
  mapping* m = allocate_mapping(0, 2);
  {
    svalue key = num(1);
    svalue* slot = mapping_slot(m, &key, true);
    slot[0] = shared("first value");
    slot[1] = array_value(make_array({num(2), object_value(a)}));
  }
  drain_pending_mappings();
  svalue list = array_value(make_array({shared("text"), mapping_value(m)}));
  value_printer_hooks.master_object_name = raise_in_master;
  testing::internal::CaptureStdout();
  std::string message =
      raised_message([&] { format_with("%-=5s %O %-#10s\n", {borrowed("aa bb cc dd"), list, borrowed("x\ny")}); });
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(message, "master broke\n");
  release_value(&list);
  EXPECT_EQ(a->ref, 1u);
  delete_fake_object(a);
}

// ---- Columns and tables -------------------------------------------------------------

TEST_F(Sprintf, ColumnsWrapAtSpacesAndKeepTheirStartColumn) {
  check_cases({
      {"%-=10s\n", {borrowed("the quick brown fox jumps over the lazy dog")},
       "the quick\nbrown fox\njumps over\nthe lazy\ndog\n"},
      // Continuation lines start where the field began; long words are cut.
      {"ab: %-=6s|\n", {borrowed("abc extraordinary de")}, "ab: abc   |\n    extrao\n    rdinar\n    y de\n"},
      // At the end of the format no line feed follows the last line.
      {"%-=5s", {borrowed("abc def ghi")}, "abc\ndef\nghi"},
      {"%-=5s", {borrowed("abc")}, "abc"},
      // Right-justified and centred lines.
      {"%=6s\n", {borrowed("ab cdef")}, "    ab\n  cdef\n"},
      {"%|=6s|\n", {borrowed("ab")}, "  ab  |\n"},
      // A precision sets the line width apart from the field size.
      {"%-=8.3s|\n", {borrowed("aaa bbb")}, "aaa     |\nbbb\n"},
      // Line feeds in the text end lines early; a text that ends with a
      // line feed gives one more line feed when its column finishes.
      {"%-=10s\n", {borrowed("one\ntwo three")}, "one\ntwo three\n"},
      {"%-=5s\n", {borrowed("abc def\n")}, "abc\ndef\n\n"},
      {"%-=10s\n", {borrowed("abc\n")}, "abc\n"},
      // Two columns side by side, padded only where another follows.
      {"%-=5s %-=5s\n", {borrowed("aa bb cc"), borrowed("1 2 3 4 5 6")}, "aa bb 1 2 3\ncc    4 5 6\n"},
      {"%-=3s|%-=3s|\n", {borrowed("a bc d"), borrowed("x")}, "a  |x  |\nbc\nd\n"},
      // Text after the column on its first line.
      {"%-=4s: %s\n", {borrowed("ab cd"), borrowed("tail")}, "ab  : tail\ncd\n"},
      // %O in column mode.
      {"%-=12O\n", {array_value(&null_array)}, "({ })\n"},
  });
}

TEST_F(Sprintf, TablesFillTheirColumnsTopToBottom) {
  check_cases({
      // Four short lines in a field of 30: 30 / (5 + 2) = 4 columns of 7.
      {"%-#30s\n", {borrowed("one\ntwo\nthree\nfour")}, "one    two    three  four\n"},
      {"%-#30s|\n", {borrowed("one\ntwo\nthree\nfour")}, "one    two    three  four   |\n"},
      // Fewer lines than columns: one column per line, at the width first
      // computed.
      {"%-#20s|\n", {borrowed("a\nb")}, "a  b  |\n"},
      // Seven lines in three columns of rows of three.
      {"%-#12.3s\n", {borrowed("a\nb\nc\nd\ne\nf\ng")}, "a   d   g\nb   e\nc   f\n"},
      // Five lines asked for in four columns: the rows of two leave three.
      {"%-#16.4s\n", {borrowed("a\nb\nc\nd\ne")}, "a   c   e\nb   d\n"},
      // Right-justified cells with a pad string.
      {"%'.'#8.2s\n", {borrowed("a\nbb\nc\ndd")}, "...a...c\n..bb..dd\n"},
      // A table beside other text keeps the text on its first line.
      {"[%-#10.2s]\n", {borrowed("x\ny\nz")}, "[x    z    ]\n y\n"},
      // At the end of the format.
      {"%-#10.2s", {borrowed("1\n2\n3\n4")}, "1    3\n2    4"},
  });
}

TEST_F(Sprintf, ArrayModeFormatsEveryElement) {
  svalue three = array_value(numbers({1, 22, 333}));
  svalue words = array_value(make_array({shared("ab"), shared("c")}));
  svalue mixed = array_value(make_array({num(1), shared("x")}));
  svalue empty = array_value(new_array(0));
  check_cases({
      {"%@5d|", {three}, "    1   22  333|"},
      {"%@-5d", {three}, "1    22   333"},
      {"%@-5d\n", {three}, "1    22   333\n"},
      {"%@|5d|", {three}, "  1    22  333 |"},
      {"[%@s]", {words}, "[abc]"},
      {"%@-4s|", {words}, "ab  c   |"},
      {"%@O", {three}, "122333"},
      {"<%@d>", {empty}, "<>"},
      {"%@*d|", {num(3), three}, "  1 22333|"},
      {"%@s", {mixed}, error_text("incorrect argument type to %s.")},
  });
  release_value(&three);
  release_value(&words);
  release_value(&mixed);
  release_value(&empty);
}

// ---- Errors ----------------------------------------------------------------------------

TEST_F(Sprintf, EveryFormatErrorGivesItsText) {
  svalue list = array_value(numbers({1}));
  check_cases({
      {"%d %d", {num(1)}, error_text("More arguments specified than passed.")},
      {"%d", {}, error_text("More arguments specified than passed.")},
      {"%*d", {num(5)}, error_text("More arguments specified than passed.")},
      {"abc %", {}, error_text("More arguments specified than passed.")},
      {"%*d", {borrowed("5"), num(1)}, error_text("Incorrect argument type to *.")},
      {"%.*d", {flt(1.0), num(1)}, error_text("Incorrect argument type to *.")},
      {"%.d", {num(1)}, error_text("Expected presision not found.")},
      {"%:s", {borrowed("x")}, error_text("Expected presision not found.")},
      {"%5.", {num(1)}, error_text("Expected presision not found.")},
      {"%y", {num(1)}, error_text("Error in format string.")},
      {"%5", {num(1)}, error_text("Error in format string.")},
      {"%-", {num(1)}, error_text("Error in format string.")},
      {"%d", {borrowed("x")}, error_text("incorrect argument type to %d.")},
      {"%i", {borrowed("x")}, error_text("incorrect argument type to %d.")},
      {"%x", {flt(1.0)}, error_text("incorrect argument type to %x.")},
      {"%c", {list}, error_text("incorrect argument type to %c.")},
      {"%s", {num(1)}, error_text("incorrect argument type to %s.")},
      {"%f", {num(1)}, error_text("incorrect argument type to %f.")},
      {"%G", {borrowed("1.0")}, error_text("incorrect argument type to %G.")},
      {"%=s", {borrowed("x")}, error_text("Column/table mode requires a field size.")},
      {"%#O", {num(1)}, error_text("Column/table mode requires a field size.")},
      {"%'ab", {borrowed("x")}, error_text("Unexpected end of format string.")},
      {"%'ab\\'", {borrowed("x")}, error_text("Unexpected end of format string.")},
      {"%'ab\\", {borrowed("x")}, error_text("Unexpected end of format string.")},
      {"%''s", {borrowed("x")}, error_text("Null pad string specified.")},
      {"%@d", {num(1)}, error_text("Array expected.")},
      // An error ends the whole result, text formatted before included.
      {"ok so far %d %s", {num(1), num(2)}, error_text("incorrect argument type to %s.")},
  });
  release_value(&list);
}

TEST_F(Sprintf, ErrorsGoToStandardErrorWithThePlace) {
  std::string err;
  EXPECT_EQ(format_quietly("%@s", {num(3)}, &err), error_text("Array expected."));
  // No program runs here: an empty file name and line 0.
  EXPECT_EQ(err, ":0: " + error_text("Array expected."));
}

TEST_F(Sprintf, PercentAsATypeWarnsAndPrintsAPercentSign) {
  std::string err;
  EXPECT_EQ(format_quietly("a%5%b", {num(1)}, &err), "a%b");
  EXPECT_EQ(err, "self: (s)printf: INFO_T_NULL.... found.\n");
  // It takes an argument like every specifier.
  EXPECT_EQ(format_quietly("%-%", {}), error_text("More arguments specified than passed."));
}

TEST_F(Sprintf, ResultsAreLimitedToTheBuffer) {
  std::string half(5000, 'a');
  std::string fits(BUFF_SIZE - 1, 'b');
  EXPECT_EQ(format_with("%s", {borrowed(fits.c_str())}), fits);
  EXPECT_EQ(format_quietly("%s%s", {borrowed(half.c_str()), borrowed(half.c_str())}),
            error_text("BUFF_SIZE overflowed..."));
  EXPECT_EQ(format_quietly("x%s", {borrowed(fits.c_str())}), error_text("BUFF_SIZE overflowed..."));
  EXPECT_EQ(format_quietly(fits + "%s", {borrowed("c")}), error_text("BUFF_SIZE overflowed..."));
  // Literal text of the format counts too.
  EXPECT_EQ(format_quietly(fits + "c", {}), error_text("BUFF_SIZE overflowed..."));
  EXPECT_EQ(format_with(fits, {}), fits);
  // %O text beyond the limit.
  array* big = new_array(2500);
  svalue big_v = array_value(big);
  EXPECT_EQ(format_quietly("%O", {big_v}), error_text("BUFF_SIZE overflowed..."));
  release_value(&big_v);
  // A mapping that nests itself overflows instead of recursing for ever.
  mapping* m = allocate_mapping(0, 1);
  svalue self_v = mapping_value(m);
  svalue key = num(1);
  svalue* slot = mapping_slot(m, &key, true);
  slot[0] = self_v;
  add_mapping_ref(m);
  EXPECT_EQ(format_quietly("%O", {self_v}), error_text("BUFF_SIZE overflowed..."));
  remove_mapping_key(m, &key);
  free_mapping(m);
  // An array that holds itself likewise.
  array* loop = new_array(1);
  loop->item[0] = array_value(loop);
  add_array_ref(loop);
  svalue loop_v = array_value(loop);
  EXPECT_EQ(format_quietly("%O", {loop_v}), error_text("BUFF_SIZE overflowed..."));
  put_number(&loop->item[0], 0);
  release_array(loop);
  release_value(&loop_v);
}

TEST_F(Sprintf, StarWidthsBeyondTheLimitAreCheckedBeforePadding) {
  const std::string overflow = error_text("BUFF_SIZE overflowed...");
  check_cases({
      {"%*d", {num(20000), num(5)}, overflow},
      {"%*s", {num(INT_MAX), borrowed("ab")}, overflow},
      {"%*s", {num(INT_MIN), borrowed("ab")}, "ab"},  // left-justified, line end
      {"%*s|", {num(INT_MIN), borrowed("ab")}, overflow},
      {"%|*s", {num(INT_MAX), borrowed("ab")}, overflow},
      {"%-*d", {num(20000), num(5)}, "5"},
      {"%-*d|", {num(20000), num(5)}, overflow},
      {"%99999999999999999999999d", {num(1)}, overflow},
      {"%.*s", {num(INT_MAX), borrowed("abc")}, "abc"},
      {"%.*f", {num(INT_MAX), flt(0.5)}, "0.5" + std::string(87, '0')},
      {"%*.*f", {num(INT_MAX), num(2), flt(0.5)}, overflow},
      // Columns and tables with huge sizes.
      {"%-=*s", {num(INT_MAX), borrowed("a b")}, "a b"},
      {"%=*s", {num(INT_MAX), borrowed("a b")}, overflow},
      {"%-=*.*s|\n", {num(4), num(INT_MAX), borrowed("a b c")}, "a b c|\n"},
      {"%-#*s|", {num(INT_MAX), borrowed("a b")}, "a b  |"},
      {"%-#*.1s|", {num(INT_MAX), borrowed("a b")}, overflow},
      {"%#*.1s", {num(INT_MAX), borrowed("a\nb")}, overflow},
      {"%-#*.*s|", {num(10), num(INT_MAX), borrowed("a\nb")}, "ab|"},
      {"%#*s", {num(INT_MAX), borrowed("a\nb")}, "  a  b"},
      {"%-#*s", {num(INT_MAX), borrowed("a\nb")}, "a  b"},
  });
}

// ---- printf --------------------------------------------------------------------------------

std::vector<std::string>& printed() {
  static std::vector<std::string> lines;
  return lines;
}
void capture_message(const char* text) { printed().push_back(text); }

TEST_F(Sprintf, PrintfSendsTheTextToTheUser) {
  printed().clear();
  sprintf_hooks.add_message = capture_message;
  svalue args[] = {borrowed("%s has %d coins\n"), borrowed("Ann"), num(3)};
  efun_printf(args, 3);
  svalue bad[] = {borrowed("%d\n"), borrowed("x")};
  testing::internal::CaptureStderr();
  efun_printf(bad, 2);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(printed().size(), 2u);
  EXPECT_EQ(printed()[0], "Ann has 3 coins\n");
  EXPECT_EQ(printed()[1], error_text("incorrect argument type to %d."));
}

TEST_F(Sprintf, AFormatThatIsNotAStringIsABadArgument) {
  error_context_scope scope(ERROR_CONTEXT_CATCH);
  svalue args[] = {num(1)};
  svalue result;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_THROW(efun_sprintf(args, 1, &result), runtime_error_unwind);
  EXPECT_STREQ(runtime_error_message, "Bad argument 1 to sprintf()\n");
  EXPECT_THROW(efun_printf(args, 1), runtime_error_unwind);
  EXPECT_STREQ(runtime_error_message, "Bad argument 1 to printf()\n");
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  release_value(&caught_value);
  caught_value = const_invalid;
}

// ---- Generated formats ---------------------------------------------------------------------

// Every format from a wide alphabet of specifier characters, applied to a
// mix of arguments, either formats or gives an error text; the result never
// passes the limit. (The sanitizers catch any stray write.)
TEST_F(Sprintf, GeneratedFormatsNeverCrash) {
  static const char alphabet[] = "%%%%-+ |=#@'*.:0123456789sdicoxXeEfFgGO\n\\ab";
  std::mt19937 random(12345);
  svalue list = array_value(make_array({num(3), shared("two words"), flt(2.5)}));
  svalue strings = array_value(make_array({shared("a b c d"), shared("x\ny\nz")}));
  std::vector<svalue> args = {num(5),  shared("ab cd ef"), flt(-1.25), list, num(-300000), strings,
                              num(40), shared("1\n22\n333"), num(INT_MIN), num(2)};
  testing::internal::CaptureStderr();
  for (int i = 0; i < 20000; i++) {
    std::string format;
    int length = 1 + int(random() % 14);
    for (int k = 0; k < length; k++) format += alphabet[random() % (sizeof alphabet - 1)];
    std::string s = format_with(format, args);
    ASSERT_LE(s.size(), BUFF_SIZE - 1) << format;
  }
  testing::internal::GetCapturedStderr();
  for (svalue& v : args) release_value(&v);
}

}  // namespace
