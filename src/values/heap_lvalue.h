// Lvalue records outside the variables themselves: the heap records of
// protected lvalues and clean-up hooks, and the one range-lvalue register.
// Every record starts with an svalue whose tag says what it is, so a
// T_LVALUE on the stack can point at it like at any other svalue.
#pragma once

#include <cstdint>

#include "values/svalue.h"

struct mapping;

// The range-lvalue register: the target of every unprotected character or
// range lvalue, overwritten by the next one made.
//   T_CHAR_LVALUE: head.u.charp is the character of a private (malloced)
//     string; start is its index, end = start + 1, size the text length.
//   T_STRING_RANGE_LVALUE / T_ARRAY_RANGE_LVALUE: head.u.lvalue is the
//     svalue holding the string or array; [start, end) the range and size
//     the length or size when the lvalue was made.
struct range_lvalue_record {
  svalue head;
  int32_t start;
  int32_t end;
  int32_t size;
};
extern range_lvalue_record range_lvalue_register;

// T_PROTECTED_CHAR_LVALUE: one character of a variable's private text. While
// the record lives the variable's string kind is STRING_BORROWED: the text
// belongs to the record until it hands it back on release.
struct protected_char_lvalue {
  svalue head;       // u.charp: the character
  svalue protector;  // keeps the variable's container alive, or T_INVALID
  svalue* target;    // the string svalue holding the text
  char* text;        // the text when the record was made
};

// T_PROTECTED_STRING_RANGE_LVALUE: a range of a variable's private text,
// owned by the record as with a protected character.
struct protected_string_range_lvalue {
  svalue head;  // u.string: the text
  svalue protector;
  svalue* target;
  int32_t start;
  int32_t end;  // exclusive
  int32_t size;  // length of the text
};

// T_PROTECTED_ARRAY_RANGE_LVALUE: a range of the array held by an svalue.
struct protected_array_range_lvalue {
  svalue head;  // u.vec: the array (one counted reference)
  svalue protector;
  svalue* target;
  int32_t start;
  int32_t end;  // exclusive
  int32_t size;  // size of the array
};

// T_PROTECTED_LVALUE: an element or mapping value whose container is kept
// alive by the protector (T_ARRAY, T_MAPPING or T_PINNED_MAPPING).
struct protected_lvalue {
  svalue head;  // u.lvalue: the element
  svalue protector;
};

// T_CLEANUP_HOOK: put on the value stack (as a T_LVALUE to the head) so an
// error that unwinds the stack releases a resource. Users embed this record
// as the first member of their own record allocated with allocate_block;
// releasing the stack value calls `function`, which must free the record.
struct cleanup_hook {
  svalue head;  // u.pointer: the record itself
  void (*function)(cleanup_hook* record);
};

// Making records. Each returns the record's head, for a T_LVALUE to point
// at. The protector is moved into the record (T_INVALID for none); when
// memory is short it is released and "Out of memory\n" raised.
//
// The char and string-range records need the target to hold a T_STRING;
// they make it private and mark it STRING_BORROWED while they live. A
// character index outside the text raises "Index out of bounds\n".
svalue* make_protected_char_lvalue(svalue* target, int32_t index, svalue* protector);
svalue* make_protected_string_range_lvalue(svalue* target, int32_t start, int32_t end, svalue* protector);
// The target must hold a T_ARRAY; the record counts it once more.
svalue* make_protected_array_range_lvalue(svalue* target, int32_t start, int32_t end, svalue* protector);
svalue* make_protected_lvalue(svalue* element, svalue* protector);
// Fills a protector for a value of mapping m: one more reference, and a pin
// on the hash part when there is one (T_PINNED_MAPPING).
void make_mapping_protector(svalue* protector, mapping* m);
// Fills the head of a clean-up record.
void init_cleanup_hook(cleanup_hook* record, void (*function)(cleanup_hook* record));

// Setting the range-lvalue register; each returns its head. The character
// form makes the target's string private first (as the protected records
// do) and raises "Index out of bounds\n" for an index outside the text.
svalue* set_char_lvalue_register(svalue* target, int32_t index);
svalue* set_string_range_lvalue_register(svalue* target, int32_t start, int32_t end);
svalue* set_array_range_lvalue_register(svalue* target, int32_t start, int32_t end);

// Makes the T_STRING in target a private STRING_MALLOCED copy unless it
// already is one (a shared string is released; a borrowed text is left to
// its owner). Raises "Out of memory\n" when no copy can be made.
void make_string_private(svalue* target);

// Releasing: a record headed by a heap tag (14..17, 19) and a protector.
bool is_heap_lvalue_tag(int16_t type);
void release_heap_lvalue(svalue* head);
void release_protector(svalue* protector);

// Whether a protected character or string-range record still applies: its
// target still holds the text it was made on.
bool protected_string_lvalue_is_valid(const svalue* head);

// Stores into a character or range target (tags 11 to 16), as store_value
// and move_value do. store_into_special_target copies `from`;
// move_into_special_target takes it over (a value a target cannot use is
// released).
void store_into_special_target(svalue* target, const svalue* from);
void move_into_special_target(svalue* target, svalue* from);
// Reads a character or range target as a value into raw storage: a
// character as a signed 8-bit number, a range as a new string or array.
void read_special_target(svalue* to, svalue* target);
