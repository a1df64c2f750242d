// The operators on every combination of operand types: arithmetic with
// 32-bit wrap-around and floats in double precision, string, array and
// mapping operators, bitwise operators and shifts, comparisons and
// equality, unary minus and complement, increments and the assignment
// operators. The instruction loop handles two numbers inline and calls
// here for everything else; each function finds its operands on the stack
// and leaves its result in the left operand's slot.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "compiler/instructions.h"
#include "interpreter/dispatch.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "values/array.h"
#include "values/heap_lvalue.h"
#include "values/mapping.h"
#include "values/shared_string.h"
#include "values/string_block.h"
#include "world/object.h"

namespace {

inline int32_t wrap_add(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
inline int32_t wrap_sub(int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); }
inline int32_t wrap_mul(int32_t a, int32_t b) { return int32_t(uint32_t(a) * uint32_t(b)); }

// Integer division and modulus truncate toward zero; the one quotient that
// does not fit (INT_MIN / -1) wraps to INT_MIN and its remainder is 0.
inline int32_t int_divide(int32_t a, int32_t b) { return b == -1 ? wrap_sub(0, a) : a / b; }
inline int32_t int_modulus(int32_t a, int32_t b) { return b == -1 ? 0 : a % b; }

inline int32_t shift_left(int32_t a, int32_t count) {
  return uint32_t(count) >= 32 ? 0 : int32_t(uint32_t(a) << count);
}
inline int32_t shift_right(int32_t a, int32_t count) {
  // Arithmetic: the sign fills in.
  return a >> (uint32_t(count) >= 32 ? 31 : count);
}

inline bool is_number(const svalue* v) { return v->type == T_NUMBER; }
inline bool is_float(const svalue* v) { return v->type == T_FLOAT; }
inline bool is_numeric(const svalue* v) { return is_number(v) || is_float(v); }
inline double numeric_value(const svalue* v) { return is_float(v) ? float_value(v) : double(v->u.number); }

// Stores a float result; an infinite or undefined result is an error.
void put_checked_float(svalue* v, double d) {
  if (!std::isfinite(d)) raise_runtime_error("Floating point overflow\n");
  put_float(v, d);
}

// The text of a T_STRING (never a symbol here), its length read inline for
// each string kind.
inline size_t string_length(const svalue* v) {
  switch (v->x) {
    case STRING_MALLOCED:
      return malloced_string_length(v->u.string);
    case STRING_SHARED:
      return shared_string_length(v->u.string);
    default:
      return std::strlen(v->u.string);
  }
}
inline std::string_view text_of(const svalue* v) { return std::string_view(v->u.string, string_length(v)); }

// Drops a T_STRING, as release_value does.
inline void release_string(svalue* v) {
  if (v->x == STRING_MALLOCED)
    free_malloced_string(v->u.string);
  else if (v->x == STRING_SHARED)
    release_shared_string(v->u.string);
}

// A new private string of a followed by b (an error when memory is short).
void put_concatenation(svalue* result, std::string_view a, std::string_view b) {
  if (a.size() + b.size() > UINT32_MAX - 16) raise_runtime_error("Out of memory\n");
  char* text = allocate_malloced_string(a.size() + b.size());
  if (!text) raise_runtime_error("Out of memory\n");
  std::memcpy(text, a.data(), a.size());
  std::memcpy(text + a.size(), b.data(), b.size());
  result->type = T_STRING;
  result->x = STRING_MALLOCED;
  result->u.pointer = nullptr;
  result->u.string = text;
}

// Numbers become text as "%ld" writes them (without the cost of a format
// string), floats with "%g".
std::string_view number_text(const svalue* v, char (&buf)[64]) {
  if (!is_float(v)) {
    std::to_chars_result done = std::to_chars(buf, buf + sizeof buf, long(v->u.number));
    return std::string_view(buf, size_t(done.ptr - buf));
  }
  int n = std::snprintf(buf, sizeof buf, "%g", float_value(v));
  return std::string_view(buf, size_t(n));
}

// Replaces the two operands by result (already counted).
svalue* finish_binary(svalue* sp, svalue* result) {
  release_value(sp);
  release_value(sp - 1);
  sp[-1] = *result;
  stack_top = sp - 1;
  return sp - 1;
}

svalue* number_result(svalue* sp, int32_t n) {
  svalue r = number_value(n);
  return finish_binary(sp, &r);
}

svalue* float_result(svalue* sp, double d) {
  svalue r;
  put_checked_float(&r, d);
  return finish_binary(sp, &r);
}

svalue* array_result(svalue* sp, array* a) {
  svalue r;
  r.type = T_ARRAY;
  r.x = 0;
  r.u.pointer = nullptr;
  r.u.vec = a;
  return finish_binary(sp, &r);
}

svalue* mapping_result(svalue* sp, mapping* m) {
  svalue r;
  r.type = T_MAPPING;
  r.x = 0;
  r.u.pointer = nullptr;
  r.u.map = m;
  return finish_binary(sp, &r);
}

[[noreturn]] void bad_left(int code) { raise_runtime_error("Bad left type to %s.\n", instruction_name(code)); }
[[noreturn]] void bad_right(int code) { raise_runtime_error("Bad right type to %s.\n", instruction_name(code)); }

const char* comparison_text(int code) {
  switch (code) {
    case I_LT:
      return "<";
    case I_GT:
      return ">";
    case I_GE:
      return ">=";
    default:
      return "<=";
  }
}

// The final target of an lvalue chain through references and protected
// element lvalues.
svalue* follow_target(svalue* v) {
  while (v->type == T_LVALUE || v->type == T_PROTECTED_LVALUE) v = v->u.lvalue;
  return v;
}

inline bool is_char_target(const svalue* t) { return t->type == T_CHAR_LVALUE || t->type == T_PROTECTED_CHAR_LVALUE; }

// The character a character target reads as (signed 8-bit).
int32_t read_char_target(svalue* t) {
  svalue v;
  read_special_target(&v, t);
  return v.type == T_NUMBER ? v.u.number : 0;
}

// Stores a number into a character target (the low 8 bits; a protected
// one only while it is valid; a NUL cuts the text there).
void store_char_target(svalue* t, int32_t n) {
  svalue v = number_value(n);
  store_into_special_target(t, &v);
}

// Replaces the value in a plain target (already counted result).
void replace_target(svalue* target, svalue* result) {
  release_value(target);
  *target = *result;
}

}  // namespace

bool values_equal(const svalue* a, const svalue* b) {
  if (a->type != b->type) return false;
  switch (a->type) {
    case T_NUMBER:
      return a->u.number == b->u.number;
    case T_STRING:
      if (a->u.string == b->u.string) return true;
      return std::strcmp(a->u.string, b->u.string) == 0;
    case T_ARRAY:
    case T_MAPPING:
    case T_OBJECT:
      return a->u.pointer == b->u.pointer;
    case T_FLOAT:
      return a->u.mantissa == b->u.mantissa && a->x == b->x;
    case T_CLOSURE:
    case T_SYMBOL:
    case T_QUOTED_ARRAY:
      return a->u.pointer == b->u.pointer && a->x == b->x;
    default:
      return false;
  }
}

svalue* op_add(svalue* sp) {
  svalue* left = sp - 1;
  svalue* right = sp;
  char buf[64];
  svalue r;
  switch (left->type) {
    case T_NUMBER:
      if (is_number(right)) return number_result(sp, wrap_add(left->u.number, right->u.number));
      if (is_float(right)) return float_result(sp, numeric_value(left) + float_value(right));
      if (right->type == T_STRING) {
        put_concatenation(&r, number_text(left, buf), text_of(right));
        return finish_binary(sp, &r);
      }
      break;
    case T_FLOAT:
      if (is_numeric(right)) return float_result(sp, float_value(left) + numeric_value(right));
      if (right->type == T_STRING) {
        put_concatenation(&r, number_text(left, buf), text_of(right));
        return finish_binary(sp, &r);
      }
      break;
    case T_STRING:
      if (right->type == T_STRING) {
        put_concatenation(&r, text_of(left), text_of(right));
        return finish_binary(sp, &r);
      }
      if (is_numeric(right)) {
        put_concatenation(&r, text_of(left), number_text(right, buf));
        return finish_binary(sp, &r);
      }
      break;
    case T_ARRAY:
      if (right->type == T_ARRAY) return array_result(sp, add_arrays(left->u.vec, right->u.vec));
      break;
    case T_MAPPING:
      if (right->type == T_MAPPING) return mapping_result(sp, add_mappings(left->u.map, right->u.map));
      break;
    default:
      break;
  }
  raise_runtime_error("Bad type of arg to '+'\n");
}

svalue* op_subtract(svalue* sp) {
  svalue* left = sp - 1;
  svalue* right = sp;
  switch (left->type) {
    case T_NUMBER:
      if (is_number(right)) return number_result(sp, wrap_sub(left->u.number, right->u.number));
      if (is_float(right)) return float_result(sp, numeric_value(left) - float_value(right));
      raise_bad_argument(2, I_SUBTRACT);
    case T_FLOAT:
      if (is_numeric(right)) return float_result(sp, float_value(left) - numeric_value(right));
      raise_bad_argument(2, I_SUBTRACT);
    case T_ARRAY:
      if (right->type == T_ARRAY) return array_result(sp, subtract_arrays(left->u.vec, right->u.vec));
      break;
    case T_MAPPING:
      if (right->type == T_MAPPING && right->u.map->width == 0)
        return mapping_result(sp, subtract_mappings(left->u.map, right->u.map));
      break;
    default:
      break;
  }
  raise_bad_argument(1, I_SUBTRACT);
}

svalue* op_multiply(svalue* sp) {
  svalue* left = sp - 1;
  svalue* right = sp;
  if (!is_numeric(left)) raise_bad_argument(1, I_MULTIPLY);
  if (!is_numeric(right)) raise_bad_argument(2, I_MULTIPLY);
  if (is_number(left) && is_number(right)) return number_result(sp, wrap_mul(left->u.number, right->u.number));
  return float_result(sp, numeric_value(left) * numeric_value(right));
}

svalue* op_divide(svalue* sp) {
  svalue* left = sp - 1;
  svalue* right = sp;
  if (!is_numeric(left)) raise_bad_argument(1, I_DIVIDE);
  if (!is_numeric(right)) raise_bad_argument(2, I_DIVIDE);
  if (numeric_value(right) == 0.0) raise_runtime_error("Division by zero\n");
  if (is_number(left) && is_number(right)) return number_result(sp, int_divide(left->u.number, right->u.number));
  return float_result(sp, numeric_value(left) / numeric_value(right));
}

svalue* op_mod(svalue* sp) {
  svalue* left = sp - 1;
  svalue* right = sp;
  if (!is_number(left)) raise_bad_argument(1, I_MOD);
  if (!is_number(right)) raise_bad_argument(2, I_MOD);
  if (right->u.number == 0) raise_runtime_error("Modulus by zero.\n");
  return number_result(sp, int_modulus(left->u.number, right->u.number));
}

svalue* op_order(svalue* sp, int code) {
  svalue* left = sp - 1;
  svalue* right = sp;
  auto comparable = [](const svalue* v) { return v->type == T_NUMBER || v->type == T_STRING || v->type == T_FLOAT; };
  if (!comparable(left)) raise_bad_argument(1, code);
  if (!comparable(right)) raise_bad_argument(2, code);
  if (left->type != right->type) raise_runtime_error("Arguments to %s don't match\n", comparison_text(code));
  int c;
  if (left->type == T_STRING) {
    c = std::strcmp(left->u.string, right->u.string);
  } else if (left->type == T_NUMBER) {
    c = left->u.number < right->u.number ? -1 : left->u.number > right->u.number;
  } else {
    double a = float_value(left), b = float_value(right);
    c = a < b ? -1 : a > b;
  }
  bool result;
  switch (code) {
    case I_LT:
      result = c < 0;
      break;
    case I_GT:
      result = c > 0;
      break;
    case I_GE:
      result = c >= 0;
      break;
    default:
      result = c <= 0;
      break;
  }
  return number_result(sp, result);
}

svalue* op_equality(svalue* sp, bool negate) {
  svalue* left = sp - 1;
  svalue* right = sp;
  if (left->type == right->type) {
    switch (left->type) {
      case T_NUMBER:
      case T_STRING:
      case T_ARRAY:
      case T_MAPPING:
      case T_OBJECT:
      case T_FLOAT:
      case T_CLOSURE:
      case T_SYMBOL:
      case T_QUOTED_ARRAY:
        break;
      case T_LVALUE:
        if (negate) raise_runtime_error("Reference passed to !=\n");
        return number_result(sp, 0);
      default:
        // Internal tags never reach here from compiled code.
        if (negate) raise_runtime_error("Illegal type to !=\n");
        return number_result(sp, 0);
    }
  }
  bool equal = values_equal(left, right);
  return number_result(sp, negate ? !equal : equal);
}

svalue* op_bitwise(svalue* sp, int code) {
  svalue* left = sp - 1;
  svalue* right = sp;
  if (code == I_AND && left->type == T_ARRAY) {
    if (right->type != T_ARRAY) raise_bad_argument(2, code);
    return array_result(sp, intersect_arrays(left->u.vec, right->u.vec));
  }
  if (!is_number(left)) raise_bad_argument(1, code);
  if (!is_number(right)) raise_bad_argument(2, code);
  int32_t a = left->u.number, b = right->u.number;
  switch (code) {
    case I_AND:
      return number_result(sp, a & b);
    case I_OR:
      return number_result(sp, a | b);
    case I_XOR:
      return number_result(sp, a ^ b);
    case I_LSH:
      return number_result(sp, shift_left(a, b));
    default:
      return number_result(sp, shift_right(a, b));
  }
}

svalue* op_compl(svalue* sp) {
  if (!is_number(sp)) raise_runtime_error("Bad argument to ~\n");
  sp->u.number = ~sp->u.number;
  return sp;
}

svalue* op_negate(svalue* sp) {
  if (is_number(sp)) {
    sp->u.number = wrap_sub(0, sp->u.number);
  } else if (is_float(sp)) {
    sp->u.mantissa = wrap_sub(0, sp->u.mantissa);
  } else {
    raise_runtime_error("Bad argument to unary minus\n");
  }
  return sp;
}

svalue* op_increment(svalue* sp, int code) {
  bool up = code == I_INC || code == I_PRE_INC || code == I_POST_INC;
  bool statement = code == I_INC || code == I_DEC;
  bool pre = code == I_PRE_INC || code == I_PRE_DEC;
  if (sp->type != T_LVALUE) raise_runtime_error(up ? "++ of non-numeric argument\n" : "-- of non-numeric argument\n");
  svalue* target = sp->u.lvalue;
  bool through_reference = false;
  if (target->type == T_LVALUE || target->type == T_PROTECTED_LVALUE) {
    through_reference = true;
    target = follow_target(target);
  }
  int32_t old_value, new_value;
  if (target->type == T_NUMBER) {
    old_value = target->u.number;
    new_value = up ? wrap_add(old_value, 1) : wrap_sub(old_value, 1);
    target->u.number = new_value;
  } else if (is_char_target(target)) {
    old_value = read_char_target(target);
    // The byte wraps in 8 bits; the yielded value is the character as a
    // signed 8-bit number.
    new_value = int8_t(uint8_t(old_value + (up ? 1 : -1)));
    if (target->type == T_CHAR_LVALUE || protected_string_lvalue_is_valid(target))
      store_char_target(target, new_value);
    else
      new_value = old_value;
  } else if (through_reference || target->type == T_PROTECTED_CHAR_LVALUE) {
    raise_runtime_error("Reference to bad type to ++/--\n");
  } else {
    raise_runtime_error(up ? "++ of non-numeric argument\n" : "-- of non-numeric argument\n");
  }
  release_value(sp);
  if (statement) {
    stack_top = sp - 1;
    return sp - 1;
  }
  put_number(sp, pre ? new_value : old_value);
  stack_top = sp;
  return sp;
}

namespace {

// "+=" and "(void)+=": the rules differ enough to keep them apart.
// s += t: the variable's private string grows in place, with room to
// spare, so a string built by many appends costs linear time, not the
// square of its length. A shared string is replaced by a private one that
// has the room. The tail is copied before any old block is freed.
// The append when the target's block has no room (or is not private): a
// new private block with half as much again to spare replaces it.
[[gnu::noinline]] void append_into_new_block(svalue* target, std::string_view head, std::string_view tail) {
  size_t length = head.size() + tail.size();
  size_t room = length < 32 ? 32 : length + length / 2;
  if (room > UINT32_MAX - 16) room = length;
  char* text = allocate_malloced_string(room);
  if (!text) raise_runtime_error("Out of memory\n");
  std::memcpy(text, head.data(), head.size());
  std::memcpy(text + head.size(), tail.data(), tail.size());
  set_malloced_string_length(text, length);
  svalue r;
  r.type = T_STRING;
  r.x = STRING_MALLOCED;
  r.u.pointer = nullptr;
  r.u.string = text;
  replace_target(target, &r);
}

inline void append_to_string_target(svalue* target, std::string_view tail) {
  std::string_view head = text_of(target);
  size_t length = head.size() + tail.size();
  if (length > UINT32_MAX - 16) raise_runtime_error("Out of memory\n");
  if (target->x == STRING_MALLOCED) {
    malloced_string_header* header = malloced_header(target->u.string);
    if (length <= header->capacity) {
      char* text = target->u.string;
      move_text_bytes(text + head.size(), tail.data(), tail.size());
      header->length = static_cast<uint32_t>(length);
      text[length] = '\0';
      return;
    }
  }
  append_into_new_block(target, head, tail);
}

void add_into_target(svalue* target, svalue* value) {
  char buf[64];
  svalue r;
  switch (target->type) {
    case T_NUMBER:
      if (!is_number(value)) raise_runtime_error("Bad type number to rhs +=.\n");
      target->u.number = wrap_add(target->u.number, value->u.number);
      return;
    case T_STRING:
      if (value->type == T_STRING)
        append_to_string_target(target, text_of(value));
      else if (is_numeric(value))
        append_to_string_target(target, number_text(value, buf));
      else
        raise_bad_argument(2, I_ADD_EQ);
      return;
    case T_ARRAY:
      if (value->type != T_ARRAY) raise_runtime_error("Bad type to rhs +=.\n");
      r.type = T_ARRAY;
      r.x = 0;
      r.u.pointer = nullptr;
      r.u.vec = add_arrays(target->u.vec, value->u.vec);
      replace_target(target, &r);
      return;
    case T_MAPPING:
      if (value->type != T_MAPPING) raise_runtime_error("Bad type to rhs +=.\n");
      add_mapping_into(target->u.map, value->u.map);
      return;
    case T_FLOAT:
      if (!is_float(value)) bad_right(I_ADD_EQ);
      put_checked_float(&r, float_value(target) + float_value(value));
      *target = r;
      return;
    case T_CHAR_LVALUE:
    case T_PROTECTED_CHAR_LVALUE:
      if (!is_number(value)) raise_runtime_error("Bad type number to rhs +=.\n");
      store_char_target(target, wrap_add(read_char_target(target), value->u.number));
      return;
    default:
      raise_runtime_error("Bad type to lhs +=\n");
  }
}

void operate_into_target(svalue* target, svalue* value, int code) {
  svalue r;
  if (is_char_target(target) && (code == I_SUB_EQ)) {
    if (!is_number(value)) bad_right(code);
    store_char_target(target, wrap_sub(read_char_target(target), value->u.number));
    return;
  }
  switch (target->type) {
    case T_NUMBER: {
      if (!is_number(value)) {
        // An array target of "&=" is the only other left type that exists.
        bad_right(code);
      }
      int32_t a = target->u.number, b = value->u.number;
      switch (code) {
        case I_SUB_EQ:
          a = wrap_sub(a, b);
          break;
        case I_MULT_EQ:
          a = wrap_mul(a, b);
          break;
        case I_DIV_EQ:
          if (b == 0) raise_runtime_error("Division by 0\n");
          a = int_divide(a, b);
          break;
        case I_MOD_EQ:
          if (b == 0) raise_runtime_error("Division by 0\n");
          a = int_modulus(a, b);
          break;
        case I_AND_EQ:
          a &= b;
          break;
        case I_OR_EQ:
          a |= b;
          break;
        case I_XOR_EQ:
          a ^= b;
          break;
        case I_LSH_EQ:
          a = shift_left(a, b);
          break;
        default:
          a = shift_right(a, b);
          break;
      }
      target->u.number = a;
      return;
    }
    case T_FLOAT: {
      if (code != I_SUB_EQ && code != I_MULT_EQ && code != I_DIV_EQ) bad_left(code);
      if (!is_float(value)) bad_right(code);
      double a = float_value(target), b = float_value(value);
      if (code == I_DIV_EQ && b == 0.0) raise_runtime_error("Division by 0\n");
      double d = code == I_SUB_EQ ? a - b : code == I_MULT_EQ ? a * b : a / b;
      put_checked_float(&r, d);
      *target = r;
      return;
    }
    case T_ARRAY:
      if (code == I_SUB_EQ) {
        if (value->type != T_ARRAY) bad_right(code);
        r.type = T_ARRAY;
        r.x = 0;
        r.u.pointer = nullptr;
        r.u.vec = subtract_arrays(target->u.vec, value->u.vec);
        replace_target(target, &r);
        return;
      }
      if (code == I_AND_EQ) {
        if (value->type != T_ARRAY) bad_left(code);
        r.type = T_ARRAY;
        r.x = 0;
        r.u.pointer = nullptr;
        r.u.vec = intersect_arrays(target->u.vec, value->u.vec);
        replace_target(target, &r);
        return;
      }
      bad_left(code);
    case T_MAPPING:
      if (code == I_SUB_EQ) {
        if (value->type != T_MAPPING || value->u.map->width != 0) bad_right(code);
        // The keys leave the target mapping itself, so every variable that
        // holds it sees the change (as with +=). Subtracting a mapping from
        // itself walks a copy of it.
        mapping* from = target->u.map;
        mapping* keys = value->u.map == from ? copy_mapping(from) : value->u.map;
        walk_mapping_entries(
            keys, [](svalue* key, svalue*, void* m) { remove_mapping_key(static_cast<mapping*>(m), key); }, from);
        if (keys != value->u.map) free_mapping(keys);
        return;
      }
      bad_left(code);
    default:
      bad_left(code);
  }
}

[[gnu::noinline]] svalue* assign_operator_general(svalue* sp, int code) {
  svalue* value = sp - 1;
  if (sp->type != T_LVALUE) {
    if (code == I_ADD_EQ || code == I_VOID_ADD_EQ) raise_runtime_error("Bad type to lhs +=\n");
    bad_left(code);
  }
  svalue* target = follow_target(sp->u.lvalue);
  if (code == I_ADD_EQ || code == I_VOID_ADD_EQ)
    add_into_target(target, value);
  else
    operate_into_target(target, value, code);
  // The result is the target's new value.
  svalue result;
  if (code != I_VOID_ADD_EQ) {
    put_number(&result, 0);
    if (target->type == T_CHAR_LVALUE || target->type == T_PROTECTED_CHAR_LVALUE)
      put_number(&result, read_char_target(target));
    else
      copy_value_into(&result, target);
  }
  release_value(sp);
  release_value(value);
  if (code == I_VOID_ADD_EQ) {
    stack_top = sp - 2;
    return sp - 2;
  }
  *value = result;
  stack_top = value;
  return value;
}

}  // namespace

svalue* op_assign_operator(svalue* sp, int code) {
  svalue* value = sp - 1;
  if ((code == I_VOID_ADD_EQ || code == I_ADD_EQ) && sp->type == T_LVALUE && sp->u.lvalue->type == T_STRING &&
      value->type == T_STRING) {
    // A string variable += a string: the lvalue points straight at the
    // variable (no reference, no heap lvalue record), so releasing it does
    // nothing; the steps below are the general path's, in its order.
    svalue* target = sp->u.lvalue;
    append_to_string_target(target, text_of(value));
    if (code == I_VOID_ADD_EQ) {
      release_string(value);
      stack_top = sp - 2;
      return sp - 2;
    }
    svalue result;
    put_number(&result, 0);
    copy_value_into(&result, target);
    release_string(value);
    *value = result;
    stack_top = value;
    return value;
  }
  return assign_operator_general(sp, code);
}
