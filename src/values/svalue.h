// The tagged value of the interpreter and its copy/move/release primitives.
// Every datum Vesk code handles is an svalue: a 16-bit type tag, a 16-bit
// secondary field and a payload. The tag numbers are visible to programs
// (typeof), so they are fixed. The payload holds a full host pointer; what
// programs see of numbers stays 32 bits with wrap-around.
#pragma once

#include <cstddef>
#include <cstdint>

struct array;
struct mapping;
struct object;
struct lambda;
struct svalue;

enum : int16_t {
  T_INVALID = 0,
  T_LVALUE = 1,
  T_NUMBER = 2,
  T_STRING = 3,
  T_ARRAY = 4,
  T_OBJECT = 5,
  T_MAPPING = 6,
  T_FLOAT = 7,
  T_CLOSURE = 8,
  T_SYMBOL = 9,
  T_QUOTED_ARRAY = 10,
  T_CHAR_LVALUE = 11,
  T_STRING_RANGE_LVALUE = 12,
  T_ARRAY_RANGE_LVALUE = 13,
  T_PROTECTED_CHAR_LVALUE = 14,
  T_PROTECTED_STRING_RANGE_LVALUE = 15,
  T_PROTECTED_ARRAY_RANGE_LVALUE = 16,
  T_PROTECTED_LVALUE = 17,
  T_PINNED_MAPPING = 18,
  T_CLEANUP_HOOK = 19,
};

// String kinds, kept in the secondary field of a T_STRING.
enum : int16_t {
  STRING_MALLOCED = 0,  // the svalue owns a private block (see string_block.h)
  STRING_BORROWED = 1,  // text owned by someone else; copies become shared
  STRING_SHARED = 2,    // a shared string; the svalue holds one reference
};

union svalue_payload {
  int32_t number;
  int32_t mantissa;  // T_FLOAT: the fraction; the exponent is in `x`
  char* string;      // T_STRING text, T_SYMBOL name (shared)
  array* vec;        // T_ARRAY, T_QUOTED_ARRAY
  object* ob;        // T_OBJECT, T_CLOSURE of negative kind
  mapping* map;      // T_MAPPING, T_PINNED_MAPPING
  struct lambda* lambda;  // T_CLOSURE of kind 0 or more
  svalue* lvalue;    // T_LVALUE, range lvalues (the svalue holding the target)
  char* charp;       // T_CHAR_LVALUE
  int16_t* heap_lvalue;  // T_LVALUE pointing at a heap lvalue record (its tag)
  void* pointer;     // identity of whatever is referenced
};

struct svalue {
  int16_t type;
  int16_t x;  // string kind, closure kind, quote count, float exponent; else 0
  svalue_payload u;
};
static_assert(sizeof(svalue) == 16, "svalue is 16 bytes on the 64-bit host");

// Identity of a value's payload as one number: the 32-bit number itself for
// numbers and floats, the full address for everything referenced.
inline int64_t payload_identity(const svalue* v) {
  switch (v->type) {
    case T_NUMBER:
    case T_FLOAT:
      return v->u.number;
    default:
      return static_cast<int64_t>(reinterpret_cast<intptr_t>(v->u.pointer));
  }
}

// Shared constants: the number 0, the number 1, and an invalid value.
extern const svalue const0;
extern const svalue const1;
extern const svalue const_invalid;

inline svalue number_value(int32_t n) {
  svalue v;
  v.type = T_NUMBER;
  v.x = 0;
  v.u.pointer = nullptr;
  v.u.number = n;
  return v;
}

inline void put_number(svalue* v, int32_t n) { *v = number_value(n); }

// A string value of the given kind (STRING_MALLOCED, STRING_SHARED, ...);
// the caller hands over whatever reference the kind implies.
inline svalue string_value(char* text, int16_t kind) {
  svalue v;
  v.type = T_STRING;
  v.x = kind;
  v.u.pointer = nullptr;
  v.u.string = text;
  return v;
}

// Value primitives. All take pointers to svalues.
void release_value(svalue* v);                        // drop what v holds
void copy_value_into(svalue* to, const svalue* from);  // counted copy into raw storage
void store_value(svalue* dest, const svalue* from);   // copy through lvalues, releasing the old
void move_value_into(svalue* to, svalue* from);       // move into raw storage
void move_value(svalue* dest, svalue* from);          // move through lvalues, releasing the old
size_t string_value_length(const svalue* v);

// Reads a variable for pushing it: copies like copy_value_into, but reads
// through references, turns destructed objects into 0 (also in the
// variable) and makes private copies of malloced strings.
void read_variable_into(svalue* to, svalue* variable);

// Floats: d = mantissa * 2^(exponent - 31), 0.5 <= |mantissa / 2^31| < 1.
void encode_float(double d, int32_t* mantissa, int16_t* exponent);
double decode_float(int32_t mantissa, int16_t exponent);
inline double float_value(const svalue* v) { return decode_float(v->u.mantissa, v->x); }
void put_float(svalue* v, double d);
