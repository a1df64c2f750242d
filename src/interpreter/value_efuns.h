// The efuns that work on single values: type queries, conversions between
// numbers, floats and strings, string editing, bit strings, search, crypt,
// the floating-point functions, random and the clock efuns.
// Each body checks what it relies on ("Bad argument %d to %s()\n") even
// when the entry layer has checked the types already.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "values/svalue.h"

// Ownership: arguments stay with the caller, which releases them after the
// call; every result is a new value the caller owns. Arguments passed as
// non-const `svalue*` may be taken over for the result (a string changed in
// place, an argument returned as it is): the argument then holds the number
// 0, so releasing it afterwards does nothing. When a body raises an error,
// its arguments are as they were, except that set_bit and clear_bit may have
// replaced a shared or borrowed string by a private copy.

// ---- Type queries -----------------------------------------------------------

int32_t efun_typeof(const svalue* x);
// get_type_info(x, flag): flag a number gives the tag (0), the secondary
// information (1) or -1; any other flag gives ({ tag, secondary }).
svalue efun_get_type_info(const svalue* x, const svalue* flag);
// The type predicates: 1 when x carries the tag.
int32_t efun_has_type(const svalue* x, int16_t tag);
inline int32_t efun_intp(const svalue* x) { return efun_has_type(x, T_NUMBER); }
inline int32_t efun_stringp(const svalue* x) { return efun_has_type(x, T_STRING); }
inline int32_t efun_pointerp(const svalue* x) { return efun_has_type(x, T_ARRAY); }
inline int32_t efun_objectp(const svalue* x) { return efun_has_type(x, T_OBJECT); }
inline int32_t efun_mappingp(const svalue* x) { return efun_has_type(x, T_MAPPING); }
inline int32_t efun_floatp(const svalue* x) { return efun_has_type(x, T_FLOAT); }
inline int32_t efun_closurep(const svalue* x) { return efun_has_type(x, T_CLOSURE); }
inline int32_t efun_symbolp(const svalue* x) { return efun_has_type(x, T_SYMBOL); }
// referencep(&v): x must be the reference itself (T_LVALUE, not read
// through by the entry layer); 1 when the variable it names holds a
// reference.
int32_t efun_referencep(const svalue* x);

// ---- Conversions ------------------------------------------------------------

int32_t efun_to_int(const svalue* x);
svalue efun_to_float(const svalue* x);
// Strings and symbols are taken over; everything else gives a new private
// string.
svalue efun_to_string(svalue* x);
// Arrays, quoted arrays and symbols are taken over with one quote more; a
// string becomes a symbol of its shared text.
svalue efun_quote(svalue* x);

// A decimal number as the conversions read it: white space, one optional
// '+' or '-', decimal digits; the value wraps around in 32 bits. Returns the
// number of characters read, 0 when no digit follows (*value is then 0).
size_t parse_decimal_number(std::string_view text, int32_t* value);
// A float as the conversions read it, in the "C" locale: white space, one
// optional sign, digits with an optional fraction and exponent. Text such as
// "inf", "nan" or hexadecimal forms reads no number. Returns the characters
// read (0 when there is no number; *value is then 0.0). A number beyond the
// float range raises "Floating point overflow\n".
size_t parse_float_number(std::string_view text, double* value);
// A float printed as "%g" prints it in the "C" locale, into buf (at least
// 32 bytes); returns the length.
size_t format_float_g(double d, char* buf, size_t size);

// ---- Strings ----------------------------------------------------------------

// strlen(s): a string's length, 0 for the number 0.
int32_t efun_strlen(const svalue* s);
svalue efun_capitalize(svalue* s);
svalue efun_lower_case(svalue* s);
// strstr(s, sub, start): the position of sub in s at or after start, or -1.
// A start beyond the end searches from the end, a negative one counts from
// the end, and one before the beginning starts at the beginning.
int32_t efun_strstr(const svalue* s, const svalue* sub, const svalue* start);

// ---- Bit strings ------------------------------------------------------------
// Six bits per character: code - 32; bit n is bit n % 6 of character n / 6.

constexpr int32_t MAX_BIT_NUMBER = 1200;

svalue efun_set_bit(svalue* s, const svalue* n);
svalue efun_clear_bit(svalue* s, const svalue* n);
int32_t efun_test_bit(const svalue* s, const svalue* n);

// ---- crypt ------------------------------------------------------------------

// crypt(text, salt): the traditional DES crypt of text, 13 characters. A
// salt string gives its first two characters, mapped into the salt alphabet
// as classic DES crypt read them; a number asks for a random salt.
svalue efun_crypt(const svalue* text, const svalue* salt);
// The salt character that classic DES crypt read `c` as.
char normalized_salt_character(char c);

// ---- Maths ------------------------------------------------------------------

svalue efun_sin(const svalue* x);
svalue efun_cos(const svalue* x);
svalue efun_tan(const svalue* x);
svalue efun_asin(const svalue* x);
svalue efun_acos(const svalue* x);
svalue efun_atan(const svalue* x);
svalue efun_exp(const svalue* x);
svalue efun_log(const svalue* x);
svalue efun_sqrt(const svalue* x);

// random(n): 0..n-1, each equally likely; 0 for n <= 0.
int32_t efun_random(const svalue* n);

// ---- Clock, resources, arrays -------------------------------------------------

int32_t efun_time();
// ctime(t): "Www Mmm dd hh:mm:ss yyyy" in the local time zone.
svalue efun_ctime(const svalue* t);
// rusage(): ({ user ms, system ms, 0 x 14 }), or 0 when the system cannot
// tell.
svalue efun_rusage();
// transpose_array(arr): arr may be taken over (it is the result when it is
// empty, and rows it alone holds are emptied into the result).
svalue efun_transpose_array(svalue* arr);

// ---- Entry from the interpreter -------------------------------------------------

// Installs the bodies of every efun above, of sscanf, of sprintf and printf
// and of the regular-expression efuns regexp and regexplode in the efun
// table; called once at start-up.
void register_value_efuns();
