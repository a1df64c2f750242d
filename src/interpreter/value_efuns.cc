// The value efun bodies. Numbers are read by our own digit loop (32-bit
// wrap-around, no locale) and floats in the "C" locale, so what world code
// sees does not depend on the host's C library settings. Every index that
// world code supplies is clamped or checked before it touches a string.
#include "interpreter/value_efuns.h"

#include <crypt.h>
#include <sys/resource.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "compiler/instructions.h"
#include "driver/clock.h"
#include "driver/random.h"
#include "interpreter/dispatch.h"
#include "interpreter/errors.h"
#include "interpreter/sscanf.h"
#include "interpreter/value_stack.h"
#include "text/sprintf.h"
#include "values/array.h"
#include "values/array_efuns.h"
#include "values/mapping.h"
#include "values/shared_string.h"
#include "values/string_block.h"
#include "world/object.h"
#include "interpreter/efun_results.h"

namespace {

using namespace efun_results;

[[noreturn]] void raise_out_of_memory() { raise_runtime_error("Out of memory\n"); }

// The view points into the value's own characters, so it must not be used once the value has been
// released, taken over or changed.
std::string_view string_text(const svalue* v) { return {v->u.string, string_value_length(v)}; }

// A new private string of `length` characters (contents to be filled).
svalue new_malloced_value(size_t length) {
  char* text = allocate_malloced_string(length);
  if (!text) raise_out_of_memory();
  return string_value(text, STRING_MALLOCED);
}

svalue malloced_copy(std::string_view text) {
  char* copy = make_malloced_string(text);
  if (!copy) raise_out_of_memory();
  return string_value(copy, STRING_MALLOCED);
}

svalue float_result(double d) {
  svalue v;
  put_float(&v, d);
  return v;
}

// Takes the value over from an argument, which keeps the number 0.
svalue take(svalue* arg) {
  svalue v = *arg;
  // The argument stays a valid value, so releasing it later does not drop the reference that has
  // moved on.
  put_number(arg, 0);
  return v;
}

// A private string the caller may change in place: the argument itself when
// it already is one (taken over), else a new private copy.
svalue private_string(svalue* s) {
  // The string's kind decides: a shared string may have other holders, who would see a change made
  // in place, so it is copied first.
  if (s->x == STRING_MALLOCED) return take(s);
  return malloced_copy(string_text(s));
}

// Releases a value unless it was handed on (for results built in steps).
struct value_guard {
  svalue v;
  explicit value_guard(svalue value) : v(value) {}
  value_guard(const value_guard&) = delete;
  value_guard& operator=(const value_guard&) = delete;
  ~value_guard() { release_value(&v); }
  // Leaves the number 0 behind, so the destructor has nothing to release. Until this is called, an
  // error that leaves the scope frees the half-built value.
  svalue take() {
    svalue r = v;
    put_number(&v, 0);
    return r;
  }
};

// Does not return on a mismatch, so the code after it may read the matching member of the union.
void require_type(const svalue* v, int16_t tag, int argument, int instruction) {
  if (v->type != tag) raise_bad_argument(argument, instruction);
}

// The range from tab to carriage return also covers newline, vertical tab and form feed, which lie
// between them in ASCII.
inline bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

size_t skip_c_space(std::string_view text, size_t i) {
  while (i < text.size() && is_c_space(text[i])) i++;
  return i;
}

}  // namespace

// ---- Type queries -----------------------------------------------------------

int32_t efun_typeof(const svalue* x) { return x->type; }

// The secondary value is a mapping's width or the x field of a closure, symbol or quoted array,
// and -1 for other types. Flag 0 picks the type, 1 the secondary value, and another number gives
// -1. A flag that is no number gets both: a mapping of width 2 yields ({ T_MAPPING, 2 }).
svalue efun_get_type_info(const svalue* x, const svalue* flag) {
  int32_t tag = x->type;
  int32_t secondary = -1;
  switch (x->type) {
    case T_MAPPING:
      secondary = x->u.map->width;
      break;
    case T_CLOSURE:
    case T_SYMBOL:
    case T_QUOTED_ARRAY:
      secondary = x->x;
      break;
    default:
      break;
  }
  if (flag->type == T_NUMBER) {
    switch (flag->u.number) {
      case 0:
        return number_value(tag);
      case 1:
        return number_value(secondary);
      default:
        return number_value(-1);
    }
  }
  array* info = new_array(2);
  info->item[0] = number_value(tag);
  info->item[1] = number_value(secondary);
  return array_value(info);
}

int32_t efun_has_type(const svalue* x, int16_t tag) { return x->type == tag; }

int32_t efun_referencep(const svalue* x) {
  if (x->type != T_LVALUE || !x->u.lvalue) raise_bad_argument(1, I_REFERENCEP);
  const svalue* variable = x->u.lvalue;
  // A reference to an element or mapping value leads through its record.
  if (variable->type == T_PROTECTED_LVALUE) variable = variable->u.lvalue;
  // The argument itself is always an lvalue, since it was passed by reference. What counts is
  // whether the variable it leads to holds a further lvalue, which means that the variable is a
  // reference in turn.
  return variable->type == T_LVALUE;
}

// ---- Number reading and printing -----------------------------------------------

size_t parse_decimal_number(std::string_view text, int32_t* value) {
  *value = 0;
  size_t i = skip_c_space(text, 0);
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    i++;
  }
  // Blanks or a sign without a digit are no number. The count 0 tells this apart from a real 0,
  // which uses at least one character; sscanf ends its pass on it.
  if (i >= text.size() || !is_digit(text[i])) return 0;
  // Unsigned arithmetic makes the wrap-around well defined: "4294967297" becomes 1 and
  // "2147483648" becomes -2147483648.
  uint32_t n = 0;
  while (i < text.size() && is_digit(text[i])) n = n * 10u + uint32_t(text[i++] - '0');
  *value = int32_t(negative ? 0u - n : n);
  return i;
}

size_t parse_float_number(std::string_view text, double* value) {
  *value = 0.0;
  size_t i = skip_c_space(text, 0);
  bool negative = false;
  // The sign is kept aside and applied at the end, because from_chars accepts no leading plus.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // The number proper: digits with an optional fraction, at least one digit
  // in all, then an exponent when digits follow it. It must start with a
  // digit or a point, so "inf", "nan" and the like are no number; from_chars
  // reads it without any locale and stops before "0x" forms.
  size_t number_start = i;
  size_t digits = 0;
  // Together with the exponent this gives the decimal position of the first nonzero digit: "123.4"
  // counts 3, "0.001" counts -2. It is needed because from_chars reports too large and too small
  // with the same error code. "0.001e400" comes to 398, an overflow, while "0.001e-400" comes to
  // -402 and reads as zero.
  int64_t magnitude = 0;  // decimal digits before the point, less leading zeros
  bool seen_nonzero = false;
  while (i < text.size() && is_digit(text[i])) {
    if (text[i] != '0') seen_nonzero = true;
    if (seen_nonzero) magnitude++;
    i++, digits++;
  }
  if (i < text.size() && text[i] == '.') {
    i++;
    while (i < text.size() && is_digit(text[i])) {
      if (text[i] != '0') seen_nonzero = true;
      // Zeros between the point and the first nonzero digit push the value down by one decimal
      // place each.
      if (!seen_nonzero) magnitude--;
      i++, digits++;
    }
  }
  // A lone point or sign stops here, so at least one digit is certain when from_chars runs.
  if (digits == 0) return 0;
  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t e = i + 1;
    bool exponent_negative = false;
    if (e < text.size() && (text[e] == '+' || text[e] == '-')) exponent_negative = text[e++] == '-';
    // An exponent counts only with digits after it. In "2e+" the index i stays before the 'e', so
    // the number read is 2 and "e+" is left over.
    if (e < text.size() && is_digit(text[e])) {
      while (e < text.size() && is_digit(text[e])) {
        // Digits stop being added once the exponent has reached 100000000, so it cannot pass
        // 999999999 and a very long row of digits cannot overflow it. Values that large are out of
        // range for a double anyway.
        if (exponent < 100000000) exponent = exponent * 10 + (text[e] - '0');
        e++;
      }
      if (exponent_negative) exponent = -exponent;
      i = e;
    }
  }
  double d = 0.0;
  const char* first = text.data() + number_start;
  // The range ends at i, so from_chars sees just the characters accepted by the scan above.
  auto [end, ec] = std::from_chars(first, text.data() + i, d, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large, or so small that it is zero.
    if (magnitude + exponent > 0) raise_runtime_error("Floating point overflow\n");
    d = 0.0;
  } else if (ec != std::errc()) {
    return 0;
  }
  *value = negative ? -d : d;
  // The count includes leading blanks and the sign: " -2.5x" gives 5 and leaves the "x".
  return size_t(end - text.data());
}

// The buffer must have at least one byte, since the last one is kept back for the terminating
// zero. If the text does not fit, the result is an empty string of length 0.
size_t format_float_g(double d, char* buf, size_t size) {
  // to_chars in general form with precision 6 prints exactly what "%g"
  // prints in the "C" locale.
  auto [end, ec] = std::to_chars(buf, buf + size - 1, d, std::chars_format::general, 6);
  if (ec != std::errc()) end = buf;
  *end = '\0';
  return size_t(end - buf);
}

// ---- Conversions ------------------------------------------------------------

int32_t efun_to_int(const svalue* x) {
  switch (x->type) {
    case T_NUMBER:
      return x->u.number;
    case T_FLOAT: {
      double d = float_value(x);
      // Outside the 32-bit range (and not a number at all): the smallest.
      if (!(d > -2147483649.0 && d < 2147483648.0)) return INT32_MIN;
      // The test above lets fractions just past the ends through, because truncation brings them
      // back into range: -2147483648.9 becomes -2147483648. A NaN fails both comparisons and so
      // takes the other path.
      return int32_t(std::trunc(d));
    }
    case T_STRING: {
      int32_t n;
      // The count is ignored, so text after the number does no harm and a string without a number
      // gives 0: "12abc" is 12, "abc" is 0.
      parse_decimal_number(string_text(x), &n);
      return n;
    }
    default:
      raise_bad_argument(1, I_TO_INT);
  }
}

svalue efun_to_float(const svalue* x) {
  switch (x->type) {
    case T_FLOAT:
      return *x;
    case T_NUMBER:
      return float_result(double(x->u.number));
    case T_STRING: {
      double d;
      // As with to_int, a string that does not start with a number gives zero, here 0.0.
      parse_float_number(string_text(x), &d);
      return float_result(d);
    }
    default:
      raise_bad_argument(1, I_TO_FLOAT);
  }
}

svalue efun_to_string(svalue* x) {
  switch (x->type) {
    case T_NUMBER: {
      // Room enough for the longest case, "-2147483648" with 11 characters; to_chars adds no
      // terminator, so the length is taken from end.
      char buf[16];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x->u.number);
      (void)ec;
      return malloced_copy({buf, size_t(end - buf)});
    }
    case T_STRING:
      return take(x);
    case T_ARRAY: {
      array* a = x->u.vec;
      // The string ends before the first element that is no number or whose low byte is 0. ({ 72,
      // 105, 0, 33 }) gives "Hi", and 256 ends it just as 0 does. The loop below applies the same
      // mask, so no zero byte gets into the text.
      size_t length = 0;
      while (length < a->size && a->item[length].type == T_NUMBER && (a->item[length].u.number & 0xff) != 0)
        length++;
      svalue result = new_malloced_value(length);
      for (size_t i = 0; i < length; i++) result.u.string[i] = char(a->item[i].u.number & 0xff);
      return result;
    }
    case T_OBJECT: {
      // Object names are stored without the leading slash, which is added below; an object without
      // a name gives just "/".
      const char* name = x->u.ob->name ? x->u.ob->name : "";
      size_t length = std::strlen(name);
      svalue result = new_malloced_value(length + 1);
      result.u.string[0] = '/';
      std::memcpy(result.u.string + 1, name, length);
      return result;
    }
    case T_FLOAT: {
      char buf[40];
      size_t length = format_float_g(float_value(x), buf, sizeof buf);
      return malloced_copy({buf, length});
    }
    case T_SYMBOL: {
      // The name's reference moves over to the string; the quotes go.
      svalue symbol = take(x);
      return string_value(symbol.u.string, STRING_SHARED);
    }
    default:
      raise_bad_argument(1, I_TO_STRING);
  }
}

svalue efun_quote(svalue* x) {
  switch (x->type) {
    case T_ARRAY: {
      // The array is not copied: the same array lives on under the quoted type, with a quote count
      // of 1.
      svalue v = take(x);
      v.type = T_QUOTED_ARRAY;
      v.x = 1;
      return v;
    }
    case T_QUOTED_ARRAY:
    case T_SYMBOL: {
      svalue v = take(x);
      // Quoting something already quoted only raises its count, so a symbol with one quote gets
      // two.
      v.x = int16_t(v.x + 1);
      return v;
    }
    case T_STRING: {
      char* name;
      // A symbol needs a shared name. A string that is already shared gives its reference to the
      // symbol; another kind is entered in the shared table, and the argument keeps its own text
      // for the caller to release.
      if (x->x == STRING_SHARED) {
        name = take(x).u.string;
      } else {
        name = share_string(string_text(x));
        if (!name) raise_out_of_memory();
      }
      svalue v;
      v.type = T_SYMBOL;
      v.x = 1;
      v.u.pointer = nullptr;
      v.u.string = name;
      return v;
    }
    default:
      raise_bad_argument(1, I_QUOTE);
  }
}

// ---- Strings ----------------------------------------------------------------

int32_t efun_strlen(const svalue* s) {
  if (s->type == T_STRING) return int32_t(string_value_length(s));
  // The number 0 stands for a string that was never set and counts as empty; other numbers are an
  // error.
  if (s->type == T_NUMBER && s->u.number == 0) return 0;
  raise_bad_argument(1, I_STRLEN);
}

svalue efun_capitalize(svalue* s) {
  require_type(s, T_STRING, 1, I_CAPITALIZE);
  // An empty string has its terminating zero here, which is no small letter, so it goes back
  // unchanged. Testing before private_string also spares a copy when nothing needs to change.
  char first = s->u.string[0];
  if (first < 'a' || first > 'z') return take(s);
  svalue result = private_string(s);
  result.u.string[0] = char(first - 'a' + 'A');
  return result;
}

svalue efun_lower_case(svalue* s) {
  require_type(s, T_STRING, 1, I_LOWER_CASE);
  // Must be read before private_string, which may take the string over and leave the number 0 in
  // s.
  size_t length = string_value_length(s);
  svalue result = private_string(s);
  char* text = result.u.string;
  for (size_t i = 0; i < length; i++)
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] = char(text[i] - 'A' + 'a');
  return result;
}

int32_t efun_strstr(const svalue* s, const svalue* sub, const svalue* start) {
  require_type(s, T_STRING, 1, I_STRSTR);
  require_type(sub, T_STRING, 2, I_STRSTR);
  require_type(start, T_NUMBER, 3, I_STRSTR);
  std::string_view text = string_text(s);
  int64_t length = int64_t(text.size());
  int64_t from = start->u.number;
  // A negative start counts from the end. With 5 characters, -2 starts at 3, -9 comes to -4 and is
  // raised to 0, and 9 is lowered to 5, where only an empty search text can be found. The result
  // still counts from the start of the whole string.
  if (from > length) from = length;
  if (from < 0) from += length;
  if (from < 0) from = 0;
  size_t found = text.find(string_text(sub), size_t(from));
  if (found == std::string_view::npos) return -1;
  return int32_t(found);
}

// ---- Bit strings ------------------------------------------------------------

namespace {

// The bit number of set_bit and clear_bit: a number from 0 to 1200.
int32_t checked_bit_number(const svalue* n, int instruction, const char* too_big) {
  require_type(n, T_NUMBER, 2, instruction);
  int32_t bit = n->u.number;
  if (bit < 0) raise_bad_argument(2, instruction);
  // The message is a format string that must contain exactly one %d for the bit number.
  if (bit > MAX_BIT_NUMBER) raise_runtime_error(too_big, bit);
  return bit;
}

// Changes bit `bit` of the private string in `result` (which the guard
// releases if the character is no bit pattern).
void change_bit(value_guard* result, int32_t bit, bool set, const char* illegal) {
  // Each character carries six bits as its code less 32, so valid codes run from 32 to 95. Bit 8
  // is bit 2 of character 1, with mask 4: a blank (32) becomes '$' (36) when it is set. The caller
  // must make sure that the index lies inside the string.
  size_t index = size_t(bit / 6);
  int mask = 1 << (bit % 6);
  unsigned char c = static_cast<unsigned char>(result->v.u.string[index]);
  // Checks just the character about to change; bad characters elsewhere in the string go
  // unnoticed.
  if (c < 32 || c > 95) raise_runtime_error(illegal, int(index));
  int pattern = c - 32;
  pattern = set ? (pattern | mask) : (pattern & ~mask);
  result->v.u.string[index] = char(pattern + 32);
}

}  // namespace

svalue efun_set_bit(svalue* s, const svalue* n) {
  require_type(s, T_STRING, 1, I_SET_BIT);
  int32_t bit = checked_bit_number(n, I_SET_BIT, "set_bit: too big bit number: %d\n");
  size_t index = size_t(bit / 6);
  size_t length = string_value_length(s);
  // Bit 12 lies in character 2, so on an empty string the result has three characters: two blanks
  // and the one with the bit set. The argument is only read here and stays with the caller.
  if (index >= length) {
    // Grows the string with blank (all bits clear) characters.
    value_guard result(new_malloced_value(index + 1));
    std::memcpy(result.v.u.string, s->u.string, length);
    std::memset(result.v.u.string + length, ' ', index + 1 - length);
    change_bit(&result, bit, true, "Illegal bit pattern in set_bit character %d\n");
    return result.take();
  }
  value_guard result(private_string(s));
  change_bit(&result, bit, true, "Illegal bit pattern in set_bit character %d\n");
  return result.take();
}

svalue efun_clear_bit(svalue* s, const svalue* n) {
  require_type(s, T_STRING, 1, I_CLEAR_BIT);
  int32_t bit = checked_bit_number(n, I_CLEAR_BIT, "clear_bit: too big bit number: %d\n");
  size_t index = size_t(bit / 6);
  // Bits past the end already count as clear, so the string is handed back without growing.
  if (index >= string_value_length(s)) return take(s);
  value_guard result(private_string(s));
  change_bit(&result, bit, false, "Illegal bit pattern in clear_bit character %d\n");
  return result.take();
}

int32_t efun_test_bit(const svalue* s, const svalue* n) {
  require_type(s, T_STRING, 1, I_TEST_BIT);
  require_type(n, T_NUMBER, 2, I_TEST_BIT);
  int32_t bit = n->u.number;
  // Unlike set_bit and clear_bit, a negative number is no error here and there is no upper limit:
  // a bit outside the string simply reads as 0.
  if (bit < 0) return 0;
  size_t index = size_t(bit / 6);
  if (index >= string_value_length(s)) return 0;
  int pattern = int(static_cast<unsigned char>(s->u.string[index])) - 32;
  return (pattern >> (bit % 6)) & 1;
}

// ---- crypt ------------------------------------------------------------------

namespace {

constexpr char kSaltAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

}  // namespace

char normalized_salt_character(char c) {
  // Classic DES crypt turned any salt character into six bits this way;
  // for the characters of the alphabet it gives their position in it.
  int value = static_cast<unsigned char>(c);
  // The two steps close the gaps between the letter groups and between digits and capitals, in
  // this order, so small letters lose both. 'a' (97) goes to 91, then 84, and less '.' (46) to 38,
  // its place in the alphabet. For other characters the mask keeps the index within the 64
  // entries: '!' gives -13, which becomes 51.
  if (value > 'Z') value -= 6;
  if (value > '9') value -= 7;
  value -= '.';
  return kSaltAlphabet[value & 63];
}

svalue efun_crypt(const svalue* text, const svalue* salt) {
  require_type(text, T_STRING, 1, I_CRYPT);
  char salt_chars[3];
  // Only the first two characters are used. A shorter string matches neither branch and ends as a
  // bad second argument.
  if (salt->type == T_STRING && string_value_length(salt) >= 2) {
    salt_chars[0] = normalized_salt_character(salt->u.string[0]);
    salt_chars[1] = normalized_salt_character(salt->u.string[1]);
  } else if (salt->type == T_NUMBER) {
    unsigned char drawn[2];
    if (!read_system_random(drawn, sizeof drawn)) {
      // Used only when the system's random source gives nothing, so that the efun still works
      // then.
      drawn[0] = static_cast<unsigned char>(draw_random_below(64));
      drawn[1] = static_cast<unsigned char>(draw_random_below(64));
    }
    // 256 is a multiple of 64, so masking a random byte keeps all 64 characters equally likely.
    salt_chars[0] = kSaltAlphabet[drawn[0] & 63];
    salt_chars[1] = kSaltAlphabet[drawn[1] & 63];
  } else {
    raise_bad_argument(2, I_CRYPT);
  }
  salt_chars[2] = '\0';
  // crypt reads a C string, so text after an embedded zero byte does not count.
  const char* hashed = crypt(text->u.string, salt_chars);
  // With a salt from the alphabet the DES method always answers; anything
  // else means the system's crypt(3) lacks it.
  if (!hashed || hashed[0] == '*' || std::strlen(hashed) != 13)
    raise_runtime_error("crypt: the system's crypt(3) gave no result\n");
  // crypt returns its own static buffer, which the next call overwrites, so the text is copied at
  // once.
  return malloced_copy(hashed);
}

// ---- Maths ------------------------------------------------------------------

namespace {

enum class domain { any, unit_interval, positive, non_negative };

// Shared frame of the maths efuns: type check, domain check, call, then a check of the result. An
// argument outside the domain is reported as a bad argument and never reaches fn.
svalue float_function(const svalue* x, int instruction, double (*fn)(double), domain accepts) {
  require_type(x, T_FLOAT, 1, instruction);
  double d = float_value(x);
  bool ok = true;
  switch (accepts) {
    case domain::any:
      break;
    case domain::unit_interval:
      // Comparisons with NaN are false, so a NaN fails every domain except any, where the finite
      // check on the result catches it.
      ok = d >= -1.0 && d <= 1.0;
      break;
    case domain::positive:
      ok = d > 0.0;
      break;
    case domain::non_negative:
      ok = d >= 0.0;
      break;
  }
  if (!ok) raise_bad_argument(1, instruction);
  double r = fn(d);
  // exp of a large number, or a function of a float that overflowed
  // elsewhere, has no float encoding.
  if (!std::isfinite(r)) raise_runtime_error("Floating point overflow\n");
  return float_result(r);
}

// The std functions are overloaded for several types; these wrappers give each one a single
// signature whose address can be passed to float_function.
double call_sin(double d) { return std::sin(d); }
double call_cos(double d) { return std::cos(d); }
double call_tan(double d) { return std::tan(d); }
double call_asin(double d) { return std::asin(d); }
double call_acos(double d) { return std::acos(d); }
double call_atan(double d) { return std::atan(d); }
double call_exp(double d) { return std::exp(d); }
double call_log(double d) { return std::log(d); }
double call_sqrt(double d) { return std::sqrt(d); }

}  // namespace

svalue efun_sin(const svalue* x) { return float_function(x, I_SIN, call_sin, domain::any); }
svalue efun_cos(const svalue* x) { return float_function(x, I_COS, call_cos, domain::any); }
svalue efun_tan(const svalue* x) { return float_function(x, I_TAN, call_tan, domain::any); }
svalue efun_asin(const svalue* x) { return float_function(x, I_ASIN, call_asin, domain::unit_interval); }
svalue efun_acos(const svalue* x) { return float_function(x, I_ACOS, call_acos, domain::unit_interval); }
svalue efun_atan(const svalue* x) { return float_function(x, I_ATAN, call_atan, domain::any); }
svalue efun_exp(const svalue* x) { return float_function(x, I_EXP, call_exp, domain::any); }
// Zero is refused here because its logarithm is minus infinity, while sqrt accepts it.
svalue efun_log(const svalue* x) { return float_function(x, I_LOG, call_log, domain::positive); }
svalue efun_sqrt(const svalue* x) { return float_function(x, I_SQRT, call_sqrt, domain::non_negative); }

int32_t efun_random(const svalue* n) {
  require_type(n, T_NUMBER, 1, I_RANDOM);
  // Must come before the cast, which would turn -1 into 4294967295 and allow huge results.
  if (n->u.number <= 0) return 0;
  return int32_t(draw_random_below(uint32_t(n->u.number)));
}

// ---- Clock, resources, arrays -------------------------------------------------

int32_t efun_time() { return int32_t(driver_time); }

svalue efun_ctime(const svalue* t) {
  require_type(t, T_NUMBER, 1, I_CTIME);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t seconds = t->u.number;
  tm parts{};
  // Falls back from local time to UTC. If both fail the fields are all zero, which prints as "Sun
  // Jan  0 00:00:00 1900".
  if (!localtime_r(&seconds, &parts) && !gmtime_r(&seconds, &parts)) parts = tm{};
  char buf[64];
  // The width in %3d supplies the blank before the day, giving "Jan  5" and "Jan 15", so the
  // columns line up. The double modulo brings even a negative field into the table: a weekday of
  // -1 becomes 6.
  int length = std::snprintf(buf, sizeof buf, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", kDays[(parts.tm_wday % 7 + 7) % 7],
                             kMonths[(parts.tm_mon % 12 + 12) % 12], parts.tm_mday, parts.tm_hour, parts.tm_min,
                             parts.tm_sec, parts.tm_year + 1900);
  return malloced_copy({buf, size_t(length)});
}

svalue efun_rusage() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return number_value(0);
  auto milliseconds = [](const timeval& tv) {
    // Going through uint32_t makes a large total wrap around at 32 bits. For example, 2 seconds
    // and 500000 microseconds give 2500.
    return int32_t(uint32_t(int64_t(tv.tv_sec) * 1000 + int64_t(tv.tv_usec) / 1000));
  };
  // Only the user and system times are filled in; the other 14 elements stay as new_array made
  // them.
  array* result = new_array(16);
  result->item[0] = number_value(milliseconds(usage.ru_utime));
  result->item[1] = number_value(milliseconds(usage.ru_stime));
  return array_value(result);
}

// Turns rows into columns: ({ ({ 1, 2, 3 }), ({ 4, 5, 6 }) }) becomes ({ ({ 1, 4 }), ({ 2, 5 }),
// ({ 3, 6 }) }). The first row fixes the number of result rows, so extra elements in longer rows
// are left out.
svalue efun_transpose_array(svalue* arg) {
  require_type(arg, T_ARRAY, 1, I_TRANSPOSE_ARRAY);
  array* arr = arg->u.vec;
  if (arr->size == 0) return take(arg);
  svalue* first = &arr->item[0];
  if (first->type != T_ARRAY) raise_bad_argument(1, I_TRANSPOSE_ARRAY);
  if (first->u.vec->size == 0) {
    svalue empty;
    copy_value_into(&empty, first);
    return empty;
  }
  uint32_t rows = arr->size;
  uint32_t columns = first->u.vec->size;
  array_guard result(new_array(int32_t(columns)));
  for (uint32_t j = 0; j < columns; j++) result->item[j] = array_value(new_array(int32_t(rows)));

  // Rows that only this call holds give their elements up instead of
  // having them copied.
  bool arr_alone = arr->ref == 1;
  // Can only shrink: with rows of 3, 2 and 3 elements, the third one also gives just 2. Cells that
  // are not reached keep the value new_array gave them.
  uint32_t width = columns;
  for (uint32_t i = 0; i < rows; i++) {
    svalue* row_value = &arr->item[i];
    if (row_value->type != T_ARRAY) break;
    array* row = row_value->u.vec;
    if (row->size == 0) break;
    if (row->size < width) width = row->size;
    // Both counts matter. A row held once may still be reached by others through an outer array
    // that is shared, and emptying it would change what they see.
    if (arr_alone && row->ref == 1) {
      for (uint32_t j = 0; j < width; j++) {
        svalue* element = &row->item[j];
        zero_destructed_element(element);
        svalue* to = &result->item[j].u.vec->item[i];
        move_value_into(to, element);
        // The reference now belongs to the result, so the element is cleared before the row is
        // released below.
        put_number(element, 0);
      }
      // Cleared before the row goes, so that releasing the outer array later does not release the
      // same row twice. Elements beyond width are freed together with the row.
      put_number(row_value, 0);
      release_array(row);
    } else {
      for (uint32_t j = 0; j < width; j++) {
        svalue* element = &row->item[j];
        zero_destructed_element(element);
        copy_value_into(&result->item[j].u.vec->item[i], element);
      }
    }
  }
  return array_value(result.take());
}

// ---- Entry from the interpreter -------------------------------------------------
// Each body runs with its arguments on the value stack (the last on top)
// and replaces them by its result.

namespace {

// In these wrappers sp is the last argument, sp - 1 the one before it. The efun runs while its
// arguments are still on the stack, and only then are they replaced. A body that takes an argument
// over leaves 0 in its slot, so the replacement releases nothing that the result uses.
svalue* f_typeof(svalue* sp, int n) { return number_result(sp, n, efun_typeof(sp)); }
svalue* f_get_type_info(svalue* sp, int n) { return replace_arguments(sp, n, efun_get_type_info(sp - 1, sp)); }
svalue* f_intp(svalue* sp, int n) { return number_result(sp, n, efun_intp(sp)); }
svalue* f_stringp(svalue* sp, int n) { return number_result(sp, n, efun_stringp(sp)); }
svalue* f_pointerp(svalue* sp, int n) { return number_result(sp, n, efun_pointerp(sp)); }
svalue* f_objectp(svalue* sp, int n) { return number_result(sp, n, efun_objectp(sp)); }
svalue* f_mappingp(svalue* sp, int n) { return number_result(sp, n, efun_mappingp(sp)); }
svalue* f_floatp(svalue* sp, int n) { return number_result(sp, n, efun_floatp(sp)); }
svalue* f_closurep(svalue* sp, int n) { return number_result(sp, n, efun_closurep(sp)); }
svalue* f_symbolp(svalue* sp, int n) { return number_result(sp, n, efun_symbolp(sp)); }
svalue* f_referencep(svalue* sp, int n) { return number_result(sp, n, efun_referencep(sp)); }
svalue* f_to_int(svalue* sp, int n) { return number_result(sp, n, efun_to_int(sp)); }
svalue* f_to_float(svalue* sp, int n) { return replace_arguments(sp, n, efun_to_float(sp)); }
svalue* f_to_string(svalue* sp, int n) { return replace_arguments(sp, n, efun_to_string(sp)); }
svalue* f_quote(svalue* sp, int n) { return replace_arguments(sp, n, efun_quote(sp)); }
svalue* f_strlen(svalue* sp, int n) { return number_result(sp, n, efun_strlen(sp)); }
svalue* f_capitalize(svalue* sp, int n) { return replace_arguments(sp, n, efun_capitalize(sp)); }
svalue* f_lower_case(svalue* sp, int n) { return replace_arguments(sp, n, efun_lower_case(sp)); }
svalue* f_strstr(svalue* sp, int n) { return number_result(sp, n, efun_strstr(sp - 2, sp - 1, sp)); }
svalue* f_set_bit(svalue* sp, int n) { return replace_arguments(sp, n, efun_set_bit(sp - 1, sp)); }
svalue* f_clear_bit(svalue* sp, int n) { return replace_arguments(sp, n, efun_clear_bit(sp - 1, sp)); }
svalue* f_test_bit(svalue* sp, int n) { return number_result(sp, n, efun_test_bit(sp - 1, sp)); }
svalue* f_crypt(svalue* sp, int n) { return replace_arguments(sp, n, efun_crypt(sp - 1, sp)); }
svalue* f_sin(svalue* sp, int n) { return replace_arguments(sp, n, efun_sin(sp)); }
svalue* f_cos(svalue* sp, int n) { return replace_arguments(sp, n, efun_cos(sp)); }
svalue* f_tan(svalue* sp, int n) { return replace_arguments(sp, n, efun_tan(sp)); }
svalue* f_asin(svalue* sp, int n) { return replace_arguments(sp, n, efun_asin(sp)); }
svalue* f_acos(svalue* sp, int n) { return replace_arguments(sp, n, efun_acos(sp)); }
svalue* f_atan(svalue* sp, int n) { return replace_arguments(sp, n, efun_atan(sp)); }
svalue* f_exp(svalue* sp, int n) { return replace_arguments(sp, n, efun_exp(sp)); }
svalue* f_log(svalue* sp, int n) { return replace_arguments(sp, n, efun_log(sp)); }
svalue* f_sqrt(svalue* sp, int n) { return replace_arguments(sp, n, efun_sqrt(sp)); }
svalue* f_random(svalue* sp, int n) { return number_result(sp, n, efun_random(sp)); }
svalue* f_time(svalue* sp, int n) { return number_result(sp, n, efun_time()); }
svalue* f_ctime(svalue* sp, int n) { return replace_arguments(sp, n, efun_ctime(sp)); }
svalue* f_rusage(svalue* sp, int n) { return replace_arguments(sp, n, efun_rusage()); }
svalue* f_transpose_array(svalue* sp, int n) { return replace_arguments(sp, n, efun_transpose_array(sp)); }
// With a variable number of arguments the first one is at sp - n + 1: for n = 3 that is sp - 2.
svalue* f_sscanf(svalue* sp, int n) { return number_result(sp, n, efun_sscanf(sp - n + 1, n)); }

svalue* f_sprintf(svalue* sp, int n) {
  // Starts as the number 0, so the guard holds a valid value to release even if an error ends
  // efun_sprintf before it stores a result.
  value_guard result(number_value(0));
  efun_sprintf(sp - n + 1, n, &result.v);
  return replace_arguments(sp, n, result.take());
}

svalue* f_printf(svalue* sp, int n) {
  efun_printf(sp - n + 1, n);
  // printf has no result, so the arguments are dropped and nothing takes their place.
  return drop_arguments(sp, n);
}

svalue* f_regexp(svalue* sp, int n) {
  require_type(sp - 1, T_ARRAY, 1, I_REGEXP);
  require_type(sp, T_STRING, 2, I_REGEXP);
  value_guard result(number_value(0));
  // The pattern is passed as a view into the argument, which stays on the stack until the result
  // is complete.
  efun_regexp(sp[-1].u.vec, string_text(sp), &result.v);
  return replace_arguments(sp, n, result.take());
}

svalue* f_regexplode(svalue* sp, int n) {
  require_type(sp - 1, T_STRING, 1, I_REGEXPLODE);
  require_type(sp, T_STRING, 2, I_REGEXPLODE);
  return replace_arguments(sp, n, array_value(efun_regexplode(string_text(sp - 1), string_text(sp))));
}

struct value_efun_entry {
  int code;
  efun_function body;
};

// Each body is registered under its own code, so the order of the rows does not matter; a wrapper
// listed in neither table is never registered here.
const value_efun_entry value_efun_entries[] = {
    {I_TYPEOF, f_typeof},         {I_INTP, f_intp},
    {I_STRINGP, f_stringp},       {I_POINTERP, f_pointerp},
    {I_OBJECTP, f_objectp},       {I_MAPPINGP, f_mappingp},
    {I_FLOATP, f_floatp},         {I_CLOSUREP, f_closurep},
    {I_SYMBOLP, f_symbolp},       {I_REFERENCEP, f_referencep},
    {I_TO_STRING, f_to_string},   {I_QUOTE, f_quote},
    {I_CAPITALIZE, f_capitalize}, {I_LOWER_CASE, f_lower_case},
    {I_STRSTR, f_strstr},         {I_SET_BIT, f_set_bit},
    {I_CLEAR_BIT, f_clear_bit},   {I_TEST_BIT, f_test_bit},
    {I_CRYPT, f_crypt},           {I_SIN, f_sin},
    {I_COS, f_cos},               {I_TAN, f_tan},
    {I_ASIN, f_asin},             {I_ACOS, f_acos},
    {I_ATAN, f_atan},             {I_EXP, f_exp},
    {I_LOG, f_log},               {I_SQRT, f_sqrt},
    {I_RANDOM, f_random},         {I_TIME, f_time},
    {I_CTIME, f_ctime},           {I_RUSAGE, f_rusage},
    {I_TRANSPOSE_ARRAY, f_transpose_array}, {I_SSCANF, f_sscanf},
    {I_SPRINTF, f_sprintf},       {I_PRINTF, f_printf},
    {I_REGEXP, f_regexp},         {I_REGEXPLODE, f_regexplode},
};

// These accept more at run time than their compile-time argument types
// say: to_int of a number and to_float of a float (casts of typed
// expressions emit them), strlen of 0, and get_type_info with its default
// flag this_object(). They check their arguments themselves.
const value_efun_entry self_checking_value_efuns[] = {
    {I_TO_INT, f_to_int},
    {I_TO_FLOAT, f_to_float},
    {I_STRLEN, f_strlen},
    {I_GET_TYPE_INFO, f_get_type_info},
};

}  // namespace

void register_value_efuns() {
  for (const value_efun_entry& e : value_efun_entries) register_efun(e.code, e.body);
  // Kept apart from the first loop because these bodies must also be reached with argument types
  // that the declared ones would rule out.
  for (const value_efun_entry& e : self_checking_value_efuns) register_self_checking_efun(e.code, e.body);
}
