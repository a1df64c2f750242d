// Tests of the value efun bodies: type queries, conversions at their
// limits, string and bit-string efuns at and past their ends, strstr,
// crypt against the system's crypt(3), the maths functions with their
// domains, random's range and spread, the clock efuns and transpose_array.
#include "interpreter/value_efuns.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "driver/clock.h"
#include "driver/random.h"
#include "compiler/instructions.h"
#include "interpreter/dispatch.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "memory/allocate.h"
#include "values/array.h"
#include "values/mapping.h"
#include "values/shared_string.h"
#include "values/string_block.h"
#include "values/svalue.h"
#include "world/object.h"
#include "../support/value_helpers.h"
#include "vesk_test_support.h"

namespace {

using value_helpers::array_of;
using value_helpers::flt;
using value_helpers::malloced;
using value_helpers::num;
using value_helpers::raised_message;
using value_helpers::refs_of_text;
using value_helpers::shared;
using value_helpers::text_of;

// The length applies to the shared and malloced kinds only. The borrowed kind passes the pointer
// itself on, so the text must end in a zero byte and outlive the value.
svalue string_of_kind(const char* text, int16_t kind, size_t length) {
  std::string_view s(text, length);
  if (kind == STRING_SHARED) return shared(s);
  if (kind == STRING_MALLOCED) return malloced(s);
  return value_helpers::borrowed(text);
}

// The quote count is kept in x and the name is a shared string, so releasing the value gives back
// one reference to the name.
svalue symbol_of(const char* name, int16_t quotes) {
  svalue v;
  v.type = T_SYMBOL;
  v.x = quotes;
  v.u.pointer = nullptr;
  v.u.string = share_string(name);
  return v;
}


std::string show(const svalue& v) {
  switch (v.type) {
    case T_NUMBER:
      return std::to_string(v.u.number);
    case T_STRING:
      return "\"" + text_of(v) + "\"";
    case T_FLOAT: {
      char buf[64];
      // Seventeen significant digits tell any two doubles apart, so a small error in a float
      // result shows up in the text.
      std::snprintf(buf, sizeof buf, "F%.17g", float_value(&v));
      return buf;
    }
    case T_ARRAY:
    case T_QUOTED_ARRAY: {
      // A quoted array is printed with x quotes in front, so x = 2 on an array holding 1 gives
      // ''({ 1 }).
      std::string s = v.type == T_QUOTED_ARRAY ? std::string(size_t(v.x), '\'') + "({" : "({";
      for (uint32_t i = 0; i < v.u.vec->size; i++) s += (i ? ", " : " ") + show(v.u.vec->item[i]);
      return s + (v.u.vec->size ? " })" : "})");
    }
    case T_SYMBOL:
      return std::string(size_t(v.x), '\'') + v.u.string;
    default:
      return "T" + std::to_string(v.type);
  }
}

// A value the test owns, released at the end of its scope (as the
// interpreter releases an efun's arguments after the call).
struct held {
  svalue v;
  // Takes over the caller's reference without adding one. A value given to held must not also be
  // released by hand unless an extra reference was added for that.
  explicit held(svalue value) : v(value) {}
  // A copy would release the same reference a second time when it goes out of scope.
  held(const held&) = delete;
  held& operator=(const held&) = delete;
  ~held() { release_value(&v); }
};

// Every block a test makes is given back; the efuns run with no current
// object.
class ValueEfunTest : public value_helpers::BlockCountFixture {
 protected:
  // The base class is set up first and torn down last, so the saved and restored current_object
  // lies inside the span in which blocks are counted.
  void SetUp() override {
    BlockCountFixture::SetUp();
    saved_current = current_object;
    current_object = nullptr;
  }
  void TearDown() override {
    current_object = saved_current;
    BlockCountFixture::TearDown();
  }
  object* saved_current = nullptr;
};

// ---- Type queries -----------------------------------------------------------

TEST_F(ValueEfunTest, TypeofAndPredicatesGiveTheFixedTags) {
  held number(num(5)), str(shared("abc")), fl(flt(1.5)), arr(array_of({num(1)})), sym(symbol_of("s", 1));
  // The second argument is the number of values per key; GetTypeInfo gets the same 2 back as the
  // mapping's secondary information.
  held map(svalue{T_MAPPING, 0, {.map = allocate_mapping(0, 2)}});
  held quoted(array_of({}));
  // Made by retagging an ordinary array, with x as its number of quotes. The block is the same
  // kind, so held releases it as usual.
  quoted.v.type = T_QUOTED_ARRAY;
  quoted.v.x = 2;

  // The tags are written as plain numbers on purpose of the check: a renumbered type constant
  // would still agree with itself, but not with these.
  EXPECT_EQ(efun_typeof(&number.v), 2);
  EXPECT_EQ(efun_typeof(&str.v), 3);
  EXPECT_EQ(efun_typeof(&arr.v), 4);
  EXPECT_EQ(efun_typeof(&map.v), 6);
  EXPECT_EQ(efun_typeof(&fl.v), 7);
  EXPECT_EQ(efun_typeof(&sym.v), 9);
  EXPECT_EQ(efun_typeof(&quoted.v), 10);

  // The order must match the predicates below, because the loop expects predicate p to give 1 for
  // value p and 0 for the other five.
  const svalue* all[] = {&number.v, &str.v, &arr.v, &map.v, &fl.v, &sym.v};
  int32_t (*predicates[])(const svalue*) = {efun_intp, efun_stringp, efun_pointerp, efun_mappingp,
                                           efun_floatp, efun_symbolp};
  for (size_t p = 0; p < std::size(predicates); p++)
    for (size_t i = 0; i < std::size(all); i++) EXPECT_EQ(predicates[p](all[i]), p == i ? 1 : 0) << p << " " << i;
  EXPECT_EQ(efun_objectp(&number.v), 0);
  EXPECT_EQ(efun_closurep(&number.v), 0);
}

// A flag that is no number gives both facts as an array. A number picks one: 0 the type, 1 the
// secondary information, and 7 stands for an unknown flag, which gives -1. The secondary value is
// the width for a mapping, the quote count for a symbol, and -1 for a plain number.
TEST_F(ValueEfunTest, GetTypeInfo) {
  held number(num(5)), map(svalue{T_MAPPING, 0, {.map = allocate_mapping(0, 2)}}), sym(symbol_of("s", 3));
  held flag0(num(0)), flag1(num(1)), flag7(num(7)), not_a_number(shared("x"));

  held info(efun_get_type_info(&number.v, &not_a_number.v));
  EXPECT_EQ(show(info.v), "({ 2, -1 })");
  held map_info(efun_get_type_info(&map.v, &not_a_number.v));
  EXPECT_EQ(show(map_info.v), "({ 6, 2 })");

  struct Case {
    const svalue* x;
    const svalue* flag;
    int32_t want;
  } cases[] = {
      {&map.v, &flag0.v, 6}, {&map.v, &flag1.v, 2},  {&map.v, &flag7.v, -1},
      {&sym.v, &flag1.v, 3}, {&number.v, &flag1.v, -1}, {&number.v, &flag0.v, 2},
  };
  for (const Case& c : cases) {
    held r(efun_get_type_info(c.x, c.flag));
    EXPECT_EQ(show(r.v), std::to_string(c.want));
  }
}

// The argument is itself a reference, so the answer depends on what it points at. to_variable
// leads to the number 3 and gives 0; to_parameter leads to a value that is again a reference and
// gives 1. A plain number as argument is an error.
TEST_F(ValueEfunTest, ReferencepLooksAtTheVariableBehindTheReference) {
  svalue variable = num(3);
  svalue parameter;  // a parameter passed by reference holds a reference
  parameter.type = T_LVALUE;
  parameter.x = 0;
  parameter.u.lvalue = &variable;
  svalue to_variable = parameter;
  svalue to_parameter = parameter;
  to_parameter.u.lvalue = &parameter;

  EXPECT_EQ(efun_referencep(&to_variable), 0);
  EXPECT_EQ(efun_referencep(&to_parameter), 1);
  EXPECT_EQ(raised_message([&] { efun_referencep(&variable); }), "Bad argument 1 to referencep()\n");
}

// ---- Conversions ------------------------------------------------------------

TEST_F(ValueEfunTest, ToIntOfStringsWrapsIn32Bits) {
  // Digits are accumulated modulo 2^32 and the sign is applied to that. 99999999999999999999 is
  // too large even for 64 bits, so a conversion that stopped at a 64-bit limit would give a
  // different number. Reading ends at the first character that is no digit, which makes "0x10" 0
  // and "1.9" 1.
  struct Case {
    const char* text;
    int32_t want;
  } cases[] = {
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"  -42", -42},
      {"\t\n\v\f\r 9", 9},
      {"+7", 7},
      {"- 5", 0},
      {"+-5", 0},
      {"2147483647", 2147483647},
      {"2147483648", INT32_MIN},
      {"-2147483648", INT32_MIN},
      {"-2147483649", 2147483647},
      {"4294967297", 1},
      {"99999999999999999999", int32_t(uint32_t(1661992959u))},
      {"007", 7},
      {"1.9", 1},
      {"0x10", 0},
  };
  for (const Case& c : cases) {
    held s(malloced(c.text));
    EXPECT_EQ(efun_to_int(&s.v), c.want) << c.text;
  }
}

// Truncation is towards zero, so -2.7 gives -2 and -0.5 gives 0. INT32_MIN is the answer for
// values too large as well as too small, so a caller cannot tell 1e20 from -2147483648.0 by the
// result.
TEST_F(ValueEfunTest, ToIntOfFloatsTruncatesAndGivesTheSmallestOutsideTheRange) {
  struct Case {
    double d;
    int32_t want;
  } cases[] = {
      {-2.7, -2},          {2.9, 2},           {0.0, 0},
      {2147483647.0, INT32_MAX}, {2147483648.0, INT32_MIN}, {-2147483648.0, INT32_MIN},
      {-2147483649.0, INT32_MIN}, {1e20, INT32_MIN},  {-1e20, INT32_MIN},
      {-0.5, 0},
  };
  for (const Case& c : cases) {
    held f(flt(c.d));
    EXPECT_EQ(efun_to_int(&f.v), c.want) << c.d;
  }
  // A number comes back unchanged, while an array is refused.
  held n(num(-17));
  EXPECT_EQ(efun_to_int(&n.v), -17);
  held arr(array_of({}));
  EXPECT_EQ(raised_message([&] { efun_to_int(&arr.v); }), "Bad argument 1 to to_int()\n");
}

// Unlike strtod, the conversion gives 0 for "inf", "nan" and hexadecimal text. An exponent without
// digits is ignored, so "1e+" is 1, and a comma ends the number, so "1,5" is 1. Values too small
// for a double become 0, but 1e-310, still representable as a subnormal, must survive.
TEST_F(ValueEfunTest, ToFloatReadsCLocaleNumbersOnly) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"1.5", 1.5},   {"  -2.5e3", -2500.0}, {"abc", 0.0},   {"", 0.0},      {"inf", 0.0},   {"-inf", 0.0},
      {"nan", 0.0},   {"infinity", 0.0},     {"0x10", 0.0},  {"1e", 1.0},    {"1e+", 1.0},   {".5", 0.5},
      {"5.", 5.0},    {".", 0.0},            {"-.5e-1", -0.05}, {"1,5", 1.0}, {"1e-999", 0.0}, {"+3", 3.0},
      {"12abc", 12.0}, {"1e-330", 0.0}, {"0e999", 0.0}, {"0.0001e4", 1.0}, {"1e-310", 1e-310},
      {"000123.5e-2", 1.235}, {"1e+2x", 100.0},
  };
  for (const Case& c : cases) {
    held s(shared(c.text));
    held r(efun_to_float(&s.v));
    // The expected value is encoded in the same way, and mantissa and exponent are then compared
    // exactly, without a tolerance.
    held want(flt(c.want));
    EXPECT_EQ(r.v.type, T_FLOAT) << c.text;
    EXPECT_EQ(r.v.u.mantissa, want.v.u.mantissa) << c.text;
    EXPECT_EQ(r.v.x, want.v.x) << c.text;
  }
  held huge(shared("1e999"));
  EXPECT_EQ(raised_message([&] { held r(efun_to_float(&huge.v)); }), "Floating point overflow\n");
  // Neither factor is out of range by itself, but -0.01e311 is -1e309, beyond the largest double
  // of about 1.8e308.
  held huge_negative(shared(" -0.01e311"));
  EXPECT_EQ(raised_message([&] { held r(efun_to_float(&huge_negative.v)); }), "Floating point overflow\n");

  held one(num(1)), minus_one(num(-1)), zero(num(0));
  held f1(efun_to_float(&one.v)), fm1(efun_to_float(&minus_one.v)), f0(efun_to_float(&zero.v));
  // Taken as a fraction of 2^31, the mantissa 1073741824 (2^30) is 0.5, and 0.5 times 2^1 is 1.
  // Minus one differs only in the sign of the mantissa, and zero has both fields zero.
  EXPECT_EQ(f1.v.u.mantissa, 1073741824);
  EXPECT_EQ(f1.v.x, 1);
  EXPECT_EQ(fm1.v.u.mantissa, -1073741824);
  EXPECT_EQ(fm1.v.x, 1);
  EXPECT_EQ(f0.v.u.mantissa, 0);
  EXPECT_EQ(f0.v.x, 0);
  held big(num(INT32_MAX));
  held fbig(efun_to_float(&big.v));
  EXPECT_EQ(float_value(&fbig.v), 2147483647.0);  // exact: 31 bits of mantissa

  held fl(flt(2.25));
  held same(efun_to_float(&fl.v));
  EXPECT_EQ(same.v.u.mantissa, fl.v.u.mantissa);
  held arr(array_of({}));
  EXPECT_EQ(raised_message([&] { efun_to_float(&arr.v); }), "Bad argument 1 to to_float()\n");
}

TEST_F(ValueEfunTest, ToStringOfNumbersFloatsAndArrays) {
  // INT32_MIN is included because its positive counterpart does not fit in 32 bits, which breaks a
  // conversion that negates first and prints the digits afterwards.
  struct NumberCase {
    int32_t n;
    const char* want;
  } numbers[] = {{12, "12"}, {0, "0"}, {-1, "-1"}, {INT32_MAX, "2147483647"}, {INT32_MIN, "-2147483648"}};
  for (const NumberCase& c : numbers) {
    held n(num(c.n));
    held r(efun_to_string(&n.v));
    EXPECT_EQ(r.v.x, STRING_MALLOCED);
    EXPECT_EQ(text_of(r.v), c.want);
  }

  // "%g" as the C library prints it in the "C" locale.
  const double floats[] = {1.5, 0.1, 1e10, 123456789.0, 100000.0, 1000000.0, 1e-5, -2.75, 0.0, 3.14159265,
                           1e300, -1e-300, 0.0001, 123456.5};
  for (double d : floats) {
    held f(flt(d));
    held r(efun_to_string(&f.v));
    char want[64];
    // The expected text is printed from the encoded value rather than from d, because the encoding
    // may have rounded d.
    std::snprintf(want, sizeof want, "%g", float_value(&f.v));
    EXPECT_EQ(text_of(r.v), want) << d;
  }
  // A fixed text as well, so that the float checks do not rest on snprintf alone.
  held half(flt(1.5));
  held half_text(efun_to_string(&half.v));
  EXPECT_EQ(text_of(half_text.v), "1.5");

  // Each number gives its low byte as a character: 256 + 105 gives 105, "i". A low byte of zero
  // ends the text, so 256 cuts "H" short just as 0 does. An element that is no number ends it too,
  // so the array with 66.0 gives only "A".
  struct ArrayCase {
    std::vector<svalue> elements;
    const char* want;
  };
  std::vector<ArrayCase> arrays;
  arrays.push_back({{num(72), num(105), num(0), num(33)}, "Hi"});
  arrays.push_back({{num(72), num(256 + 105), num(33)}, "Hi!"});
  arrays.push_back({{num(72), num(256), num(33)}, "H"});
  arrays.push_back({{}, ""});
  arrays.push_back({{num(65), flt(66.0), num(67)}, "A"});
  for (ArrayCase& c : arrays) {
    held a(array_of(c.elements));
    held r(efun_to_string(&a.v));
    EXPECT_EQ(text_of(r.v), c.want);
  }
}

// Strings and symbols are handed on without a copy. The result has the same text pointer and the
// argument gives up its reference; if both kept it, the two held values would release one
// reference twice.
TEST_F(ValueEfunTest, ToStringOfStringsSymbolsAndObjects) {
  held s(shared("abc"));
  char* original = s.v.u.string;
  held same(efun_to_string(&s.v));
  EXPECT_EQ(same.v.u.string, original);
  EXPECT_EQ(s.v.type, T_NUMBER);  // taken over

  held sym(symbol_of("name", 2));
  char* name = sym.v.u.string;
  held from_symbol(efun_to_string(&sym.v));
  EXPECT_EQ(from_symbol.v.type, T_STRING);
  EXPECT_EQ(from_symbol.v.x, STRING_SHARED);
  EXPECT_EQ(from_symbol.v.u.string, name);
  // The count is still 1 while the result is alive, so the symbol's reference moved to the result
  // and none was added.
  EXPECT_EQ(shared_header(name)->ref, 1u);

  // A bare object, zeroed and given just a reference count and a name, is enough for the
  // conversion. It is freed by hand at the end, so its count must not reach zero before that.
  auto* ob = static_cast<object*>(allocate_block(sizeof(object)));
  std::memset(static_cast<void*>(ob), 0, sizeof(object));
  ob->ref = 1;
  ob->name = make_malloced_string("room/church#12");
  {
    held o(svalue{T_OBJECT, 0, {.ob = ob}});
    // Releasing o drops one reference. This extra one keeps the count at 1, so the object outlives
    // the block and can be checked and freed below.
    add_object_ref(ob);
    held r(efun_to_string(&o.v));
    // The stored name has no leading slash; the conversion adds it.
    EXPECT_EQ(text_of(r.v), "/room/church#12");
  }
  EXPECT_EQ(ob->ref, 1u);
  // The name goes first, since its pointer is stored in the block that is freed next.
  free_malloced_string(ob->name);
  free_block(ob);

  held map(svalue{T_MAPPING, 0, {.map = allocate_mapping(0, 1)}});
  EXPECT_EQ(raised_message([&] { efun_to_string(&map.v); }), "Bad argument 1 to to_string()\n");
}

// An array keeps its block and only the type and the quote count change: the first call gives one
// quote, the second two. A symbol likewise goes from one quote to two. Strings become symbols with
// one quote.
TEST_F(ValueEfunTest, QuoteAddsOneQuote) {
  held arr(array_of({num(1)}));
  array* a = arr.v.u.vec;
  held quoted(efun_quote(&arr.v));
  EXPECT_EQ(quoted.v.type, T_QUOTED_ARRAY);
  EXPECT_EQ(quoted.v.x, 1);
  EXPECT_EQ(quoted.v.u.vec, a);
  held twice(efun_quote(&quoted.v));
  EXPECT_EQ(show(twice.v), "''({ 1 })");

  held sym(symbol_of("x", 1));
  held sym2(efun_quote(&sym.v));
  EXPECT_EQ(show(sym2.v), "''x");

  held sh(shared("word"));
  char* word = sh.v.u.string;
  held from_shared(efun_quote(&sh.v));
  EXPECT_EQ(from_shared.v.type, T_SYMBOL);
  EXPECT_EQ(from_shared.v.u.string, word);
  // The shared text already is what a symbol needs, so its reference moves over and the count
  // stays 1.
  EXPECT_EQ(shared_header(word)->ref, 1u);

  held priv(malloced("word"));
  held from_private(efun_quote(&priv.v));
  EXPECT_EQ(from_private.v.type, T_SYMBOL);
  EXPECT_EQ(from_private.v.x, 1);
  EXPECT_EQ(from_private.v.u.string, word);  // the same shared text
  // The private text is looked up in the shared table, where "word" is still held by from_shared,
  // so the count rises from 1 to 2 instead of a second copy being made.
  EXPECT_EQ(shared_header(word)->ref, 2u);

  held n(num(3));
  EXPECT_EQ(raised_message([&] { efun_quote(&n.v); }), "Bad argument 1 to quote()\n");
}

// ---- Strings ----------------------------------------------------------------

TEST_F(ValueEfunTest, Strlen) {
  std::string long_text(10000, 'x');
  // The number 0 counts as an empty string here, as an unset variable would; any other number,
  // such as 1, is refused.
  held empty(shared("")), abc(malloced("abc")), long_string(malloced(long_text)), zero(num(0)), one(num(1));
  held borrowed(string_of_kind("borrowed", STRING_BORROWED, 8));
  EXPECT_EQ(efun_strlen(&empty.v), 0);
  EXPECT_EQ(efun_strlen(&abc.v), 3);
  EXPECT_EQ(efun_strlen(&long_string.v), 10000);
  EXPECT_EQ(efun_strlen(&borrowed.v), 8);
  EXPECT_EQ(efun_strlen(&zero.v), 0);
  EXPECT_EQ(raised_message([&] { efun_strlen(&one.v); }), "Bad argument 1 to strlen()\n");
}

// Only the letters A to Z and a to z change. The characters @, [, ` and { sit directly beside
// those ranges in ASCII, so a range check that is off by one shows up. The byte \xe4, outside
// ASCII, stays as it is.
TEST_F(ValueEfunTest, CapitalizeAndLowerCase) {
  struct Case {
    const char* in;
    const char* capitalized;
    const char* lowered;
  } cases[] = {
      {"", "", ""},           {"abc", "Abc", "abc"},     {"Abc", "Abc", "abc"},
      {"ABC def", "ABC def", "abc def"}, {"1abc", "1abc", "1abc"}, {"\xe4x", "\xe4x", "\xe4x"},
      {"zZ@[`{", "ZZ@[`{", "zz@[`{"},
  };
  for (const Case& c : cases) {
    // Both kinds are run because a private string may be changed in place while a shared one may
    // have other holders.
    for (int16_t kind : {STRING_SHARED, STRING_MALLOCED}) {
      held s1(string_of_kind(c.in, kind, std::strlen(c.in)));
      held cap(efun_capitalize(&s1.v));
      EXPECT_EQ(text_of(cap.v), c.capitalized) << c.in;
      held s2(string_of_kind(c.in, kind, std::strlen(c.in)));
      held low(efun_lower_case(&s2.v));
      EXPECT_EQ(text_of(low.v), c.lowered) << c.in;
    }
  }
  // An argument that needs no change is the result itself.
  held keep(shared("Abc"));
  char* original = keep.v.u.string;
  held r(efun_capitalize(&keep.v));
  // The same pointer means that no copy was made for text already capitalized.
  EXPECT_EQ(r.v.u.string, original);
  // A shared argument is left as it is; the result is a private copy.
  held sh(shared("abc"));
  held r2(efun_capitalize(&sh.v));
  EXPECT_EQ(r2.v.x, STRING_MALLOCED);
  EXPECT_EQ(text_of(sh.v), "abc");

  std::string long_text(5000, 'Q');
  held big(malloced(long_text));
  held big_low(efun_lower_case(&big.v));
  EXPECT_EQ(text_of(big_low.v), std::string(5000, 'q'));

  // Unlike strlen, these two do not take the number 0 for an empty string.
  held n(num(0));
  EXPECT_EQ(raised_message([&] { efun_capitalize(&n.v); }), "Bad argument 1 to capitalize()\n");
  EXPECT_EQ(raised_message([&] { efun_lower_case(&n.v); }), "Bad argument 1 to lower_case()\n");
}

// A negative start counts from the end: -3 in "abcabc" is position 3, and the "c" found from there
// is at 5. A start before the beginning is taken as 0. An empty pattern is found at the start
// itself, limited to the length, so start 5 in "abc" gives 3. INT32_MIN and INT32_MAX check that
// the position arithmetic does not overflow.
TEST_F(ValueEfunTest, StrstrStaysInsideTheString) {
  struct Case {
    const char* s;
    const char* sub;
    int32_t start;
    int32_t want;
  } cases[] = {
      {"abcabc", "c", 3, 5},    {"abcabc", "c", -3, 5},  {"abc", "x", 0, -1},
      {"abc", "", 0, 0},        {"abc", "", 5, 3},       {"abc", "a", -100, 0},
      {"abc", "a", INT32_MIN, 0}, {"abc", "a", INT32_MAX, -1}, {"abc", "abcd", 0, -1},
      {"", "", 0, 0},           {"", "a", 0, -1},        {"abc", "c", 3, -1},
      {"abcabc", "abc", 1, 3},  {"abcabc", "abc", 0, 0}, {"abc", "c", -1, 2},
      {"abc", "a", -3, 0},      {"abc", "b", -4, 1},
  };
  for (const Case& c : cases) {
    held s(shared(c.s)), sub(malloced(c.sub)), start(num(c.start));
    EXPECT_EQ(efun_strstr(&s.v, &sub.v, &start.v), c.want) << c.s << " " << c.sub << " " << c.start;
  }
  held s(shared("abc")), n(num(0));
  // The other arguments are valid where they matter, so each message shows which argument was
  // checked.
  EXPECT_EQ(raised_message([&] { efun_strstr(&n.v, &s.v, &n.v); }), "Bad argument 1 to strstr()\n");
  EXPECT_EQ(raised_message([&] { efun_strstr(&s.v, &n.v, &n.v); }), "Bad argument 2 to strstr()\n");
  EXPECT_EQ(raised_message([&] { efun_strstr(&s.v, &s.v, &s.v); }), "Bad argument 3 to strstr()\n");
}

// ---- Bit strings ------------------------------------------------------------

TEST_F(ValueEfunTest, SetBitGrowsTheStringAndTestBitReadsIt) {
  // Each character holds six bits as 32 plus their value. Bit 7 is bit 1 of character 1: character
  // 0 is filled with a space (no bits) and character 1 becomes 32 + 2 = 34, the double quote.
  // Setting a bit that is already set changes nothing: "?" is 32 + 31, which includes bit 2.
  struct Case {
    const char* in;
    int32_t bit;
    const char* want;
  } cases[] = {
      {"", 7, " \""}, {"", 0, "!"}, {"", 5, "@"}, {" ", 1, "\""}, {"!", 0, "!"},
      {"?", 2, "?"},  {"  ", 6, " !"}, {"", 12, "  !"},
  };
  for (const Case& c : cases) {
    held s(shared(c.in)), n(num(c.bit));
    held r(efun_set_bit(&s.v, &n.v));
    EXPECT_EQ(text_of(r.v), c.want) << c.in << " " << c.bit;
    EXPECT_EQ(efun_test_bit(&r.v, &n.v), 1);
  }

  held s(shared("")), seven(num(7)), six(num(6));
  held r(efun_set_bit(&s.v, &seven.v));
  EXPECT_EQ(efun_test_bit(&r.v, &seven.v), 1);
  // Bit 6 shares a character with bit 7, so this shows that only the requested bit was set.
  EXPECT_EQ(efun_test_bit(&r.v, &six.v), 0);

  held top(num(MAX_BIT_NUMBER));
  held longest(efun_set_bit(&s.v, &top.v));
  // The highest bit number is 1200. 1200 / 6 is 200 with remainder 0, so the string needs 201
  // characters and the last one holds 32 + 1.
  EXPECT_EQ(string_value_length(&longest.v), 201u);
  EXPECT_EQ(longest.v.u.string[200], char(32 + 1));
  EXPECT_EQ(efun_test_bit(&longest.v, &top.v), 1);
}

// set_bit and clear_bit raise errors, and a number that is too large gets a different message from
// a negative one. test_bit instead answers 0 for a number outside the string, negative or huge,
// and raises an error only when the argument is no number.
TEST_F(ValueEfunTest, BitNumbersOutsideTheRange) {
  held s(shared("  ")), too_big(num(1201)), negative(num(-1)), very_negative(num(INT32_MIN));
  held past_end(num(12)), huge(num(INT32_MAX));
  EXPECT_EQ(raised_message([&] { held r(efun_set_bit(&s.v, &too_big.v)); }), "set_bit: too big bit number: 1201\n");
  EXPECT_EQ(raised_message([&] { held r(efun_clear_bit(&s.v, &too_big.v)); }),
            "clear_bit: too big bit number: 1201\n");
  EXPECT_EQ(raised_message([&] { held r(efun_set_bit(&s.v, &negative.v)); }), "Bad argument 2 to set_bit()\n");
  EXPECT_EQ(raised_message([&] { held r(efun_set_bit(&s.v, &very_negative.v)); }), "Bad argument 2 to set_bit()\n");
  EXPECT_EQ(raised_message([&] { held r(efun_clear_bit(&s.v, &negative.v)); }), "Bad argument 2 to clear_bit()\n");
  EXPECT_EQ(raised_message([&] { held r(efun_set_bit(&negative.v, &negative.v)); }), "Bad argument 1 to set_bit()\n");
  EXPECT_EQ(raised_message([&] { held r(efun_set_bit(&s.v, &s.v)); }), "Bad argument 2 to set_bit()\n");
  EXPECT_EQ(efun_test_bit(&s.v, &negative.v), 0);
  EXPECT_EQ(efun_test_bit(&s.v, &very_negative.v), 0);
  EXPECT_EQ(efun_test_bit(&s.v, &past_end.v), 0);
  EXPECT_EQ(efun_test_bit(&s.v, &huge.v), 0);
  EXPECT_EQ(raised_message([&] { efun_test_bit(&s.v, &s.v); }), "Bad argument 2 to test_bit()\n");

  // clear_bit past the end leaves the string as it is.
  held empty(shared("")), limit(num(1200));
  // Bit 1200 is the highest one allowed, so it passes the range check and still lies far past the
  // end of the empty string.
  char* original = empty.v.u.string;
  held r(efun_clear_bit(&empty.v, &limit.v));
  EXPECT_EQ(r.v.u.string, original);
  EXPECT_EQ(text_of(r.v), "");
}

TEST_F(ValueEfunTest, IllegalBitPatterns) {
  // "a" has code 97, and 97 - 32 = 65 is more than six bits can hold.
  held s(shared("a ")), zero(num(0)), six(num(6));
  EXPECT_EQ(raised_message([&] { held r(efun_set_bit(&s.v, &zero.v)); }), "Illegal bit pattern in set_bit character 0\n");
  EXPECT_EQ(raised_message([&] { held r(efun_clear_bit(&s.v, &zero.v)); }),
            "Illegal bit pattern in clear_bit character 0\n");
  // The code 31 lies just below the space, the lowest valid character. Bit 6 falls in character 1,
  // so the message names that position.
  held control(shared(" \x1f"));
  EXPECT_EQ(raised_message([&] { held r(efun_set_bit(&control.v, &six.v)); }),
            "Illegal bit pattern in set_bit character 1\n");
  // The shared argument is untouched by the failed attempt.
  EXPECT_EQ(text_of(s.v), "a ");
  // test_bit does not check the character.
  held bit0(num(0));
  // 65 & 1 is 1, so the bit reads as set although set_bit refuses the same character.
  EXPECT_EQ(efun_test_bit(&s.v, &bit0.v), ('a' - 32) & 1);
}

// Steps of 7 against six bits per character move the bit one position on each time, so every
// position within a character is used. Each result becomes the next argument, as in repeated
// assignments to one variable.
TEST_F(ValueEfunTest, SetAndClearBitsRoundTrip) {
  held bits(malloced(""));
  std::set<int32_t> set_bits;
  for (int32_t b = 0; b <= MAX_BIT_NUMBER; b += 7) {
    held n(num(b));
    svalue next = efun_set_bit(&bits.v, &n.v);
    // The old value is released only after the call, which may have taken its text over or made a
    // longer string.
    release_value(&bits.v);
    bits.v = next;
    set_bits.insert(b);
  }
  // Running ten past the highest bit number checks that reads beyond the string give 0.
  for (int32_t b = 0; b <= MAX_BIT_NUMBER + 10; b++) {
    held n(num(b));
    EXPECT_EQ(efun_test_bit(&bits.v, &n.v), set_bits.count(b) ? 1 : 0) << b;
  }
  // A private string is changed in place.
  char* before = bits.v.u.string;
  for (int32_t b : set_bits) {
    held n(num(b));
    svalue next = efun_clear_bit(&bits.v, &n.v);
    EXPECT_EQ(next.u.string, before);
    release_value(&bits.v);
    bits.v = next;
  }
  // Clearing does not shorten the string: 1197 / 6 is 199, so 200 characters remain, each a space
  // with no bits set.
  EXPECT_EQ(text_of(bits.v), std::string(1197 / 6 + 1, ' '));  // 1197 is the last bit set
}

// ---- crypt ------------------------------------------------------------------

bool is_crypt_character(char c) { return std::strchr("./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", c) && c; }

TEST_F(ValueEfunTest, CryptMatchesTheSystemForValidSalts) {
  // Traditional crypt uses two salt characters, so the longer "abcdef" checks that extra ones do
  // no harm.
  const char* salts[] = {"ab", "..", "zz", "A9", "/.", "Zy", "abcdef"};
  const char* texts[] = {"secret", "", "a much longer password than eight", "x"};
  for (const char* salt : salts)
    for (const char* t : texts) {
      held tx(shared(t)), sl(shared(salt));
      held r(efun_crypt(&tx.v, &sl.v));
      // The result is a private string of its own, so the direct call to crypt below, which may
      // reuse the library's static buffer, cannot change it.
      EXPECT_EQ(r.v.x, STRING_MALLOCED);
      EXPECT_EQ(text_of(r.v), crypt(t, salt)) << t << " " << salt;
    }
}

// Salt characters outside the 64-character alphabet are replaced one by one through
// normalized_salt_character. The salts here include spaces, control characters and bytes above
// 127, which are negative where char is signed.
TEST_F(ValueEfunTest, CryptMapsOddSaltsIntoTheAlphabet) {
  const char* salts[] = {"  ", "a!", "\x80\x81", "{|", "\x01\x7f", "~~", "a\xff"};
  for (const char* salt : salts) {
    held tx(shared("secret")), sl(shared(salt));
    held r(efun_crypt(&tx.v, &sl.v));
    std::string out = text_of(r.v);
    // Two salt characters followed by eleven characters of hash.
    ASSERT_EQ(out.size(), 13u) << salt;
    for (char c : out) EXPECT_TRUE(is_crypt_character(c)) << salt;
    EXPECT_EQ(out[0], normalized_salt_character(salt[0]));
    EXPECT_EQ(out[1], normalized_salt_character(salt[1]));
    // The result is its own salt: checking a password against it works.
    EXPECT_EQ(out, crypt("secret", out.c_str()));
  }
  // Valid characters must map to themselves; otherwise hashes made with ordinary salts would no
  // longer match the system's.
  for (const char* c = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"; *c; c++)
    EXPECT_EQ(normalized_salt_character(*c), *c);
}

TEST_F(ValueEfunTest, CryptWithARandomSaltAndBadArguments) {
  std::set<std::string> seen;
  // Each number from 0 to 19 is passed in place of a salt, so a number asks for a random salt
  // whatever its value is here.
  for (int i = 0; i < 20; i++) {
    held tx(shared("secret")), zero(num(i));
    held r(efun_crypt(&tx.v, &zero.v));
    std::string out = text_of(r.v);
    ASSERT_EQ(out.size(), 13u);
    for (char c : out) EXPECT_TRUE(is_crypt_character(c));
    EXPECT_EQ(out, crypt("secret", out.c_str()));
    seen.insert(out.substr(0, 2));
  }
  // Only variation is asked for, not twenty different salts, since random draws may repeat.
  EXPECT_GT(seen.size(), 1u);

  // A salt needs two characters, so "a" is refused in the same way as an argument of the wrong
  // type.
  held tx(shared("secret")), short_salt(shared("a")), arr(array_of({}));
  EXPECT_EQ(raised_message([&] { efun_crypt(&tx.v, &short_salt.v); }), "Bad argument 2 to crypt()\n");
  EXPECT_EQ(raised_message([&] { efun_crypt(&tx.v, &arr.v); }), "Bad argument 2 to crypt()\n");
  EXPECT_EQ(raised_message([&] { efun_crypt(&arr.v, &tx.v); }), "Bad argument 1 to crypt()\n");
}

// ---- Maths ------------------------------------------------------------------

TEST_F(ValueEfunTest, FloatFunctionsEncodeTheLibraryResult) {
  // Each row pairs an efun with the library function it must agree with. The edges of the domains
  // are included: asin at 1, acos at -1 and sqrt at 0 are valid. exp(-1000) is too small for a
  // double and must give 0 rather than an error.
  struct Case {
    svalue (*efun)(const svalue*);
    double (*fn)(double);
    double x;
  } cases[] = {
      {efun_sin, std::sin, 0.5},   {efun_cos, std::cos, 0.5},  {efun_tan, std::tan, 1.0},
      {efun_asin, std::asin, 1.0}, {efun_acos, std::acos, -1.0}, {efun_atan, std::atan, 100.0},
      {efun_exp, std::exp, 1.0},   {efun_log, std::log, 10.0}, {efun_sqrt, std::sqrt, 2.0},
      {efun_sqrt, std::sqrt, 0.0}, {efun_exp, std::exp, -1000.0}, {efun_sin, std::sin, -1e6},
  };
  for (const Case& c : cases) {
    held x(flt(c.x));
    held r(c.efun(&x.v));
    // The library function gets the argument as read back from its encoding, not c.x, so both
    // sides start from the same value even if encoding rounded it.
    held want(flt(c.fn(float_value(&x.v))));
    EXPECT_EQ(r.v.type, T_FLOAT);
    EXPECT_EQ(r.v.u.mantissa, want.v.u.mantissa) << c.x;
    EXPECT_EQ(r.v.x, want.v.x) << c.x;
  }
}

// The values lie just past the valid edges or on an excluded one, such as log of 0. The number 4
// is refused by sqrt although its root exists, because numbers are not converted to floats.
// exp(1000.0) is a valid argument whose result is too large, so it has a different message.
TEST_F(ValueEfunTest, FloatFunctionDomains) {
  struct Case {
    svalue (*efun)(const svalue*);
    svalue x;
    const char* want;
  } cases[] = {
      {efun_sqrt, flt(-1.0), "Bad argument 1 to sqrt()\n"},  {efun_log, flt(0.0), "Bad argument 1 to log()\n"},
      {efun_log, flt(-1.0), "Bad argument 1 to log()\n"},    {efun_asin, flt(1.5), "Bad argument 1 to asin()\n"},
      {efun_acos, flt(-1.01), "Bad argument 1 to acos()\n"}, {efun_sqrt, num(4), "Bad argument 1 to sqrt()\n"},
      {efun_sin, num(0), "Bad argument 1 to sin()\n"},       {efun_exp, flt(1000.0), "Floating point overflow\n"},
  };
  for (Case& c : cases) EXPECT_EQ(raised_message([&] { held r(c.efun(&c.x)); }), c.want);
}

// ---- random -----------------------------------------------------------------

TEST_F(ValueEfunTest, RandomRange) {
  // Zero and negative limits give 0 instead of an error, and a limit of 1 leaves 0 as the only
  // possible value.
  held zero(num(0)), negative(num(-5)), one(num(1));
  EXPECT_EQ(efun_random(&zero.v), 0);
  EXPECT_EQ(efun_random(&negative.v), 0);
  for (int i = 0; i < 100; i++) EXPECT_EQ(efun_random(&one.v), 0);

  held three(num(3));
  int seen[3] = {0, 0, 0};
  for (int i = 0; i < 3000; i++) {
    int32_t r = efun_random(&three.v);
    ASSERT_GE(r, 0);
    ASSERT_LT(r, 3);
    seen[r]++;
  }
  for (int s : seen) EXPECT_GT(s, 0);

  held largest(num(INT32_MAX));
  // A generator limited to 16 bits would stay at 65535 or less. With 31 bits, a draw that small
  // comes about once in 32768, so one larger draw in a hundred is practically certain.
  int above_16_bits = 0;
  for (int i = 0; i < 100; i++) {
    int32_t r = efun_random(&largest.v);
    ASSERT_GE(r, 0);
    if (r > 65535) above_16_bits++;
  }
  EXPECT_GT(above_16_bits, 0);

  // random(2) is no alternating sequence.
  held two(num(2));
  int32_t previous = efun_random(&two.v);
  // Strict alternation between 0 and 1, as the low bit of a simple linear congruential generator
  // shows, would give no repeat at all.
  int repeats = 0;
  for (int i = 0; i < 200; i++) {
    int32_t r = efun_random(&two.v);
    if (r == previous) repeats++;
    previous = r;
  }
  EXPECT_GT(repeats, 0);

  held s(shared("5"));
  EXPECT_EQ(raised_message([&] { efun_random(&s.v); }), "Bad argument 1 to random()\n");
}

TEST_F(ValueEfunTest, RandomHasNoModuloBias) {
  // With n = 1.5 * 2^30 a draw taken modulo n would fall below 2^30 three
  // times in four; evenly spread it does so two times in three.
  seed_uniform_random(20240601);
  // 1610612736 is 1.5 * 2^30. Reducing a 31-bit draw modulo n would fold the top 2^29 values onto
  // the bottom of the range, so 2^30 + 2^29 of the 2^31 draws would land below 2^30, which is
  // 0.75.
  held n(num(1610612736));
  int below = 0;
  // With this many draws the standard deviation of the fraction is about 0.0033, so the limits
  // 0.64 and 0.70 lie many deviations from 2/3 and still exclude 0.75.
  const int draws = 20000;
  for (int i = 0; i < draws; i++)
    if (efun_random(&n.v) < (1 << 30)) below++;
  double fraction = double(below) / draws;
  EXPECT_GT(fraction, 0.64);
  EXPECT_LT(fraction, 0.70);
}

// ---- Clock, resources, arrays -------------------------------------------------

TEST_F(ValueEfunTest, TimeIsTheDriverClock) {
  int64_t saved = driver_time;
  // An arbitrary value shows that the efun reads the driver's variable and not the system clock.
  // It is put back afterwards because the variable is global.
  driver_time = 123456789;
  EXPECT_EQ(efun_time(), 123456789);
  driver_time = saved;
}

TEST_F(ValueEfunTest, CtimeInTheLocalZone) {
  const char* saved_tz = std::getenv("TZ");
  // The text is copied because the setenv below may invalidate the pointer from getenv. Afterwards
  // the pointer serves only to tell whether TZ was set at all.
  std::string saved = saved_tz ? saved_tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // Both ends of the 32-bit range are covered, and -1 is one second before the epoch, so negative
  // times must count backwards.
  struct Case {
    int32_t t;
    const char* want;
  } cases[] = {
      {0, "Thu Jan  1 00:00:00 1970"},
      {INT32_MAX, "Tue Jan 19 03:14:07 2038"},
      {-1, "Wed Dec 31 23:59:59 1969"},
      {INT32_MIN, "Fri Dec 13 20:45:52 1901"},
      {1000000000, "Sun Sep  9 01:46:40 2001"},
  };
  for (const Case& c : cases) {
    held t(num(c.t));
    held r(efun_ctime(&t.v));
    EXPECT_EQ(text_of(r.v), c.want);
  }
  // A zone with summer time, so the zone must really be applied. The time falls in September, when
  // Berlin is two hours ahead of UTC.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  held t(num(1000000000));
  held r(efun_ctime(&t.v));
  time_t seconds = 1000000000;
  std::string library = std::ctime(&seconds);
  // The library's text ends in a newline and the efun's does not, so one is added before
  // comparing.
  EXPECT_EQ(text_of(r.v) + "\n", library);
  // A variable that was unset is removed again rather than left empty, since the two can mean
  // different zones.
  if (saved_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();

  held s(shared("0"));
  EXPECT_EQ(raised_message([&] { efun_ctime(&s.v); }), "Bad argument 1 to ctime()\n");
}

TEST_F(ValueEfunTest, RusageHasSixteenNumbers) {
  held r(efun_rusage());
  ASSERT_EQ(r.v.type, T_ARRAY);
  ASSERT_EQ(r.v.u.vec->size, 16u);
  // The first two numbers depend on the run, so only their sign is checked; the other fourteen
  // must be 0.
  EXPECT_GE(r.v.u.vec->item[0].u.number, 0);
  EXPECT_GE(r.v.u.vec->item[1].u.number, 0);
  for (int i = 2; i < 16; i++) EXPECT_EQ(show(r.v.u.vec->item[i]), "0");
}

// Builds an array of number arrays from a table. Rows may differ in length or be empty, which the
// transpose cases rely on.
svalue rows(std::vector<std::vector<int32_t>> table) {
  std::vector<svalue> row_values;
  for (auto& row : table) {
    std::vector<svalue> cells;
    for (int32_t n : row) cells.push_back(num(n));
    row_values.push_back(array_of(cells));
  }
  return array_of(row_values);
}

// The first row sets how many rows the result has, and missing places hold 0. A shorter row also
// limits the rows after it: with {1, 2, 3}, {4}, {5, 6, 7} only the 5 is taken from the third row,
// so the second result row is {2, 0, 0}. Longer rows are cut, as the 5 in {3, 4, 5}.
TEST_F(ValueEfunTest, TransposeArray) {
  struct Case {
    std::vector<std::vector<int32_t>> in;
    const char* want;
  } cases[] = {
      {{{1, 2, 3}, {4, 5}}, "({ ({ 1, 4 }), ({ 2, 5 }), ({ 3, 0 }) })"},
      {{{1, 2}, {3, 4}, {5, 6}}, "({ ({ 1, 3, 5 }), ({ 2, 4, 6 }) })"},
      {{{1, 2, 3}, {4}, {5, 6, 7}}, "({ ({ 1, 4, 5 }), ({ 2, 0, 0 }), ({ 3, 0, 0 }) })"},
      {{{1, 2}, {}, {5, 6}}, "({ ({ 1, 0, 0 }), ({ 2, 0, 0 }) })"},
      {{{7}}, "({ ({ 7 }) })"},
      {{{1, 2}, {3, 4, 5}}, "({ ({ 1, 3 }), ({ 2, 4 }) })"},
  };
  for (const Case& c : cases) {
    held arr(rows(c.in));
    held r(efun_transpose_array(&arr.v));
    EXPECT_EQ(show(r.v), c.want);
  }

  // A row that is no array ends the walk.
  held mixed(array_of({array_of({num(1), num(2)}), num(9), array_of({num(3), num(4)})}));
  held r(efun_transpose_array(&mixed.v));
  EXPECT_EQ(show(r.v), "({ ({ 1, 0, 0 }), ({ 2, 0, 0 }) })");

  held empty(array_of({}));
  // An empty array comes back as the same block, not as a new empty one.
  array* e = empty.v.u.vec;
  held same(efun_transpose_array(&empty.v));
  EXPECT_EQ(same.v.u.vec, e);

  held empty_first(array_of({array_of({}), array_of({num(1)})}));
  held first(efun_transpose_array(&empty_first.v));
  // With an empty first row there is nothing to transpose, and that very row is returned.
  EXPECT_EQ(first.v.u.vec, empty_first.v.u.vec->item[0].u.vec);

  // A first element that is no array is an error, unlike a later one, which only ends the walk.
  held bad(array_of({num(1)})), not_array(num(1));
  EXPECT_EQ(raised_message([&] { held x(efun_transpose_array(&bad.v)); }), "Bad argument 1 to transpose_array()\n");
  EXPECT_EQ(raised_message([&] { held x(efun_transpose_array(&not_array.v)); }),
            "Bad argument 1 to transpose_array()\n");
}

TEST_F(ValueEfunTest, TransposeArrayMovesOrCopiesStrings) {
  // Held by this call alone: the strings move, no copy is counted. (Other
  // tests' programs may hold the same texts; counts are taken beforehand.)
  uint32_t a_refs = refs_of_text("a"), x_refs = refs_of_text("x");
  held alone(array_of({array_of({shared("a"), shared("b")}), array_of({shared("c"), shared("d")})}));
  char* a = alone.v.u.vec->item[0].u.vec->item[0].u.string;
  {
    held r(efun_transpose_array(&alone.v));
    EXPECT_EQ(show(r.v), "({ ({ \"a\", \"c\" }), ({ \"b\", \"d\" }) })");
    // Checked while the source and the result are both alive: one reference beyond the count taken
    // beforehand means the text was moved out of the source row.
    EXPECT_EQ(shared_header(a)->ref, a_refs + 1);
  }

  // A row held elsewhere too is copied and stays as it was.
  held kept_row(array_of({shared("x"), shared("y")}));
  // The row is owned by kept_row and by outer, and each releases it once, so it needs this second
  // reference.
  add_array_ref(kept_row.v.u.vec);
  held outer(array_of({kept_row.v, array_of({shared("z"), shared("w")})}));
  char* x = kept_row.v.u.vec->item[0].u.string;
  {
    held r(efun_transpose_array(&outer.v));
    EXPECT_EQ(show(r.v), "({ ({ \"x\", \"z\" }), ({ \"y\", \"w\" }) })");
    // One reference belongs to the kept row and one to the result. After the result is released,
    // the count below drops back to one above the starting value.
    EXPECT_EQ(shared_header(x)->ref, x_refs + 2);
  }
  EXPECT_EQ(show(kept_row.v), "({ \"x\", \"y\" })");
  EXPECT_EQ(shared_header(x)->ref, x_refs + 1);

  // arr itself held twice: nothing is taken from its rows.
  held twice(array_of({array_of({malloced("m")})}));
  add_array_ref(twice.v.u.vec);
  {
    held r(efun_transpose_array(&twice.v));
    EXPECT_EQ(show(r.v), "({ ({ \"m\" }) })");
  }
  EXPECT_EQ(show(twice.v), "({ ({ \"m\" }) })");
  // Gives back the reference added above; held releases the other one.
  release_array(twice.v.u.vec);
}

// ---- Entry through the efun table ---------------------------------------------

TEST_F(ValueEfunTest, EntryThroughTheEfunTable) {
  register_value_efuns();
  // The test starts from an empty stack so that the position checks at the end have a fixed point
  // to compare with.
  stack_top = value_stack_empty();
  struct Case {
    int code;
    // The arguments are pushed when the case runs, after the stack position is noted, so their
    // number follows from how far the stack grew.
    std::function<void()> push;
    const char* want;
  };
  const Case cases[] = {
      {I_TO_INT, [] { push_number(7); }, "7"},
      {I_TO_INT, [] { push_float(-2.7); }, "-2"},
      {I_TO_FLOAT, [] { push_float(2.5); }, "F2.5"},
      {I_STRLEN, [] { push_number(0); }, "0"},
      {I_STRLEN, [] { push_malloced_string("four"); }, "4"},
      {I_GET_TYPE_INFO, [] {}, "({ 2, -1 })"},  // pushed below, with an object
      {I_TYPEOF, [] { push_float(1.5); }, "7"},
      {I_TO_STRING, [] { push_number(-12); }, "\"-12\""},
      {I_CAPITALIZE, [] { push_malloced_string("abc"); }, "\"Abc\""},
      {I_STRSTR, [] { push_malloced_string("abcabc"); push_malloced_string("c"); push_number(-3); }, "5"},
      {I_SET_BIT, [] { push_malloced_string(""); push_number(7); }, "\" \"\""},
      {I_RANDOM, [] { push_number(1); }, "0"},
      {I_SQRT, [] { push_float(4.0); }, "F2"},
  };
  for (const Case& c : cases) {
    svalue* base = stack_top;
    std::string got;
    if (c.code == I_GET_TYPE_INFO) {
      // The flag left out: the compiler pushes this_object(), an object.
      auto* ob = static_cast<object*>(allocate_block(sizeof(object)));
      std::memset(static_cast<void*>(ob), 0, sizeof(object));
      ob->ref = 1;
      push_number(5);
      push_object(ob);
      // The flag is an object and not a number, so both facts come back as an array.
      svalue* top = call_efun(c.code, stack_top, 2);
      got = show(*top);
      pop_value();
      // push_object added a reference and the call must have released its arguments, so only the
      // test's own reference is left and the block can be freed by hand.
      EXPECT_EQ(ob->ref, 1u);
      free_block(ob);
    } else {
      c.push();
      int n = int(stack_top - base);
      svalue* top = call_efun(c.code, stack_top, n);
      // However many arguments were pushed, the result takes the place of the first one and the
      // others are gone.
      EXPECT_EQ(top, base + 1);
      got = show(*top);
      pop_value();
    }
    EXPECT_EQ(got, c.want) << instruction_name(c.code);
    EXPECT_EQ(stack_top, base);
  }

  // sscanf with its targets as references on the stack.
  svalue a = num(0), b = num(0);
  push_malloced_string("12 apples");
  push_malloced_string("%d %s");
  // stack_top points at the topmost value, so the next push fills the slot after it. The number
  // pushed there only claims the slot, which is then overwritten with the reference.
  svalue* ref = stack_top + 1;
  push_number(0);
  *ref = svalue{T_LVALUE, 0, {.lvalue = &a}};
  ref = stack_top + 1;
  push_number(0);
  *ref = svalue{T_LVALUE, 0, {.lvalue = &b}};
  // The four arguments are the input, the format and two references. The result is the count,
  // while the values themselves arrive in a and b.
  svalue* top = call_efun(I_SSCANF, stack_top, 4);
  EXPECT_EQ(show(*top), "2");
  pop_value();
  EXPECT_EQ(show(a), "12");
  EXPECT_EQ(show(b), "\"apples\"");
  // Only b needs this, as it now owns the string "apples"; a holds a number.
  release_value(&b);

  // time() has no arguments: its result is pushed.
  push_number(99);
  // With no arguments there is no slot to reuse, so the result goes above the 99, and both are
  // popped afterwards.
  top = call_efun(I_TIME, stack_top, 0);
  EXPECT_EQ(show(*top), std::to_string(int32_t(driver_time)));
  pop_values(2);
  EXPECT_EQ(stack_top, value_stack_empty());
}

// ---- From compiled code ---------------------------------------------------------

TEST(ValueEfunsInVesk, CompiledCallsReachTheBodies) {
  register_value_efuns();
  // The declarations give the variables and functions the expression uses. Where a mixed variable
  // appears in place of a constant, the argument's type is known only at run time. In both(),
  // is_ref(&v) passes a reference on, so referencep gives 1, while is_ref(v) passes the value and
  // gives 0.
  struct Case {
    const char* expression;
    const char* declarations;
    // Errors appear here as "error: " and the message without its newline, and quotes inside
    // strings are escaped, unlike the output of show above.
    const char* want;
  } cases[] = {
      {"(int)5", "", "5"},
      {"(float)1.5", "", "1.5"},
      {"strlen(z)", "mixed z;", "0"},
      {"get_type_info(5)", "", "({ 2, -1 })"},
      {"typeof(1.5)", "", "7"},
      {"to_int(\"12abc\")", "", "12"},
      {"to_int(-2.7)", "", "-2"},
      {"to_string(({ 72, 105, 0, 33 }))", "", "\"Hi\""},
      {"quote(\"abc\")", "", "'abc"},
      {"set_bit(\"\", 7)", "", "\" \\\"\""},
      {"test_bit(set_bit(\"\", 7), 7)", "", "1"},
      {"strstr(\"abcabc\", \"c\", -3)", "", "5"},
      {"capitalize(\"abc\")", "", "\"Abc\""},
      {"crypt(\"secret\", \"ab\")", "", "\"abNANd1rDfiNc\""},
      {"random(1)", "", "0"},
      {"sqrt(-1.0)", "", "error: Bad argument 1 to sqrt()"},
      {"sqrt(four)", "mixed four = 4;", "error: Bad argument 1 to sqrt()"},
      {"transpose_array(({ ({ 1, 2, 3 }), ({ 4, 5 }) }))", "", "({ ({ 1, 4 }), ({ 2, 5 }), ({ 3, 0 }) })"},
      {"scan()", "scan() { int n, r; string s; r = sscanf(\"12 apples\", \"%d %s\", n, s); return ({ r, n, s }); }",
       "({ 2, 12, \"apples\" })"},
      {"sscanf(\"abc\", \"%s%d\", q, q)", "mixed q;", "error: Illegal to have 2 adjacent %'s in fmt string in sscanf."},
      {"sscanf(\"5\", \"%*d\", q)", "mixed q;", "error: Bad type : '%*' in sscanf fmt string."},
      {"both()", "is_ref(x) { return referencep(&x); } both() { int v; return ({ is_ref(&v), is_ref(v) }); }",
       "({ 1, 0 })"},
  };
  for (const Case& c : cases) EXPECT_EQ(vesk_test::evaluate(c.expression, c.declarations), c.want) << c.expression;
}

}  // namespace
